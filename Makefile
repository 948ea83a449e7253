# make test: install dependencies, configure, build and run every test (with sanitizers).
# make run ARGS='...': install dependencies, build and run build/jov with ARGS.
# make bench: build and run the benchmarks (optimised build).
# make tsan: configure build-tsan/ (ThreadSanitizer), build and run every test there.
# make tsan-ci: in build-tsan/, build jov and the tests CI runs under ThreadSanitizer
#   (TSAN_PROCESS_TESTS, TSAN_UNIT_TESTS), and run them.
# make bench-build: compile every benchmark in the test build's tree, without running one.
# make fuzz: build the fuzzers and run each for FUZZ_SECONDS (FUZZ_TARGETS='json ...' picks some).
# make dist JOV_RELEASE_SIGNING_KEY=key.pem: build the release program in build-dist/ and pack,
#   checksum and sign a release into dist/ (DIST_CHANNEL, DIST_PACKAGE_HOST, VERSION pick its
#   channel, package host and version text).

JOBS ?= $(shell nproc)
# Most process tests wait on servers, shells and sockets rather than compute,
# so a machine of two cores runs four at once (the test phase takes about
# half as long); larger machines run one per core.
TEST_JOBS ?= $(shell n=$(JOBS); echo $$(( n < 4 ? 4 : n )))
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# pch_defines: the test units include precompiled headers, which ccache caches only so.
export CCACHE_SLOPPINESS := time_macros,include_file_mtime,include_file_ctime,pch_defines

FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= $(sort $(filter-out replay_main coverage,$(basename $(notdir $(wildcard fuzz/*.cpp)))))

.PHONY: all deps test tsan tsan-ci run bench bench-build fuzz build build-test build-tsan dist clean

all: build

deps:
	@bash scripts/install-deps

build/build.ninja: | deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build-test/build.ninja: | deps
	cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DJOV_SANITIZE=ON -DJOV_TESTS=ON

build: deps build/build.ninja
	cmake --build build --target jov -j $(JOBS)

build-test: deps build-test/build.ninja
	cmake --build build-test -j $(JOBS)

test: build-test
	cd build-test && ctest -j $(TEST_JOBS) --output-on-failure --timeout 600

build-tsan/build.ninja: | deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DJOV_TSAN=ON -DJOV_TESTS=ON -DJOV_BENCH=OFF

build-tsan: deps build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS)

# Every test process, and every server or helper a test starts (whose stderr
# is often thrown away), writes its ThreadSanitizer reports below
# build-tsan/tsan-reports/; a test fails on its own reports and on those of
# the processes it started, and the run fails on any report left there.
tsan: build-tsan
	$(call tsan_ctest)

# The process tests that CI runs under ThreadSanitizer. Races that matter
# show where a real server runs many threads at once: sessions and their
# terminals made, restored and streamed (workspace, blocks, stress), saved and
# killed (persist), plug-in processes (plugins), copies and forwards over the
# data plane and a real sshd (cp, forward, forward_run, sshroute). Beside them
# the terminal block's unit tests, which hold its threads at known points, so
# that a race there fails on any machine, not only where the timing shows it.
# The set is what a cold CI run on two cores has time for after make test.
TSAN_PROCESS_TESTS ?= stress blocks workspace persist plugins cp forward forward_run sshroute server_limits
TSAN_UNIT_TESTS ?= blocks_terminal_test
tsan_ci_programs = $(TSAN_PROCESS_TESTS:%=jov_%_process_test) $(TSAN_UNIT_TESTS)
tsan-ci: deps build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS) --target jov $(tsan_ci_programs)
	$(call tsan_ctest,-L '^($(subst $(space),|,$(strip $(tsan_ci_programs))))$$')

empty :=
space := $(empty) $(empty)

# Runs ctest in build-tsan/ with $(1) and fails on any ThreadSanitizer report
# its processes left, even when every test passed.
define tsan_ctest
rm -rf build-tsan/tsan-reports && mkdir -p build-tsan/tsan-reports
cd build-tsan && ctest -j $(TEST_JOBS) --output-on-failure --timeout 900 $(1); status=$$?; \
  if [ -n "$$(find tsan-reports -type f)" ]; then \
    echo "ThreadSanitizer reports in build-tsan/tsan-reports:"; find tsan-reports -type f; status=1; fi; \
  exit $$status
endef

run: build
	./build/jov $(ARGS)

bench: deps build/build.ninja
	cmake --build build -j $(JOBS) --target benchmarks
	@for b in build/bench/bench_*; do echo "== $$b"; "$$b" $(BENCH_ARGS); done

# The test build's tree has every library built already, so compiling the
# benchmarks there costs only their own units and links.
bench-build: build-test
	cmake --build build-test -j $(JOBS) --target benchmarks

build-fuzz/build.ninja: | deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJOV_SANITIZE=ON -DJOV_FUZZ=ON

fuzz: deps build-fuzz/build.ninja
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	bash fuzz/run.sh $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# The release key pair belongs to whoever publishes releases: the private
# key is read from the file JOV_RELEASE_SIGNING_KEY names and never enters
# the tree; the program is built to trust its public half.
DIST_CHANNEL ?= stable
DIST_PACKAGE_HOST ?= pkg.jov.dev
VERSION ?=

dist: deps
	@if [ -z "$(JOV_RELEASE_SIGNING_KEY)" ]; then \
	  echo "make dist: set JOV_RELEASE_SIGNING_KEY to the file of the release signing key (Ed25519, PEM)" >&2; exit 2; fi
	mkdir -p build-dist
	openssl pkey -in "$(JOV_RELEASE_SIGNING_KEY)" -pubout -out build-dist/release.pub.pem.new
	cmp -s build-dist/release.pub.pem.new build-dist/release.pub.pem || mv build-dist/release.pub.pem.new build-dist/release.pub.pem
	rm -f build-dist/release.pub.pem.new
	cmake -S . -B build-dist -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJOV_TESTS=OFF -DJOV_BENCH=OFF \
	  -DJOV_RELEASE_PUBLIC_KEY=$(CURDIR)/build-dist/release.pub.pem -DJOV_VERSION="$(VERSION)"
	cmake --build build-dist --target jov -j $(JOBS)
	sh scripts/dist --jov build-dist/jov --key "$(JOV_RELEASE_SIGNING_KEY)" --out dist \
	  --channel "$(DIST_CHANNEL)" --package-host "$(DIST_PACKAGE_HOST)"

clean:
	rm -rf build build-test build-tsan build-fuzz build-dist dist
