// jov.exec against its peers: PUC lua5.1's io.popen for the same commands,
// and a bare read(2) loop over a pipe from the same cat.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/exec/exec.h"
#include "internal/script/command/library.h"
#include "internal/script/host.h"
#include "internal/script/script.h"

namespace {

using namespace internal::script;

// 67108864 bytes. It is a multiple of 1024, so whole 1024-byte lines fill the file exactly and
// kBig / 1024 * 1024 gives the same number back.
constexpr size_t kBig = size_t{64} << 20;

// The static's initializer runs on the first call only, so one process writes the file once and
// later calls just return the path.
const std::string& bigFile() {
  static const std::string path = [] {
    std::string p = "/tmp/jov-bench-exec-64m";
    std::ofstream f(p, std::ios::binary);
    // 1023 letters and a newline make 1024 bytes, and 65536 such lines make kBig. The stream is
    // closed when the lambda returns, before a caller sees the path.
    std::string line(1023, 'x');
    line += '\n';
    for (size_t i = 0; i < kBig / line.size(); ++i) f << line;
    return p;
  }();
  return path;
}

std::shared_ptr<Script> execScript() {
  auto s = NewContext(base::Background(), WithSandbox(false), WithLibrary(command::NewLibrary()));
  return s ? *s : nullptr;
}

// A chunk checks itself with assert; an error that comes back marks the benchmark as skipped.
void runLua(benchmark::State& state, Script& s, const std::string& code) {
  auto r = loadString(scriptTestAccess::core(s), base::Background(), "bench.lua", code, true, nullptr, false);
  if (!r) state.SkipWithError(r.error().message().c_str());
}

void BM_ExecTrue(benchmark::State& state) {
  auto s = execScript();
  // A hundred commands per chunk spread the cost of loading the chunk. The bound must agree with
  // the 100 in SetItemsProcessed.
  for (auto _ : state) runLua(state, *s, "for i = 1, 100 do jov.exec{'true'} end");
  state.SetItemsProcessed(state.iterations() * 100);
  (void)s->Close();
}
// The work is done in child processes, whose CPU time is not this process's, so rates are taken
// from wall time.
BENCHMARK(BM_ExecTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeerPopenTrue(benchmark::State& state) {
  std::string cmd = std::string("lua5.1 ") + JOV_SOURCE_DIR + "/bench/script/exec_peer.lua true 100";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("lua5.1 failed");
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_PeerPopenTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Capture64MiB(benchmark::State& state) {
  bigFile();  // made before the clock runs
  auto s = execScript();
  // The assert compares the captured length with 67108864 and gives the actual length as its
  // message.
  std::string code = "local r = jov.exec{'cat', '" + bigFile() + "'}\nassert(#r.stdout == " +
                     std::to_string(kBig / 1024 * 1024) + ", #r.stdout)";
  for (auto _ : state) runLua(state, *s, code);
  state.SetBytesProcessed(state.iterations() * kBig);
  (void)s->Close();
}
BENCHMARK(BM_Capture64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Stream64MiB(benchmark::State& state) {
  bigFile();
  auto s = execScript();
  // The callback adds up the chunk lengths. The last assert shows only that some output arrived,
  // not that all of it did.
  std::string code = "local n = 0\nlocal h = jov.exec.start({'cat', '" + bigFile() +
                     "'}, {stdout = function(s) n = n + #s end})\nassert(h:wait().ok)\nassert(n > 0)";
  for (auto _ : state) runLua(state, *s, code);
  state.SetBytesProcessed(state.iterations() * kBig);
  (void)s->Close();
}
BENCHMARK(BM_Stream64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareReadLoop64MiB(benchmark::State& state) {
  bigFile();
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    base::SpawnRequest req;
    req.path = "/bin/cat";
    req.args = {"cat", bigFile()};
    req.env = std::vector<std::string>{};
    req.fds = {-1, fds[1], -1};
    // The parent's copy of the write end must be closed right after the spawn: while it is open,
    // read cannot report end of file and the loop below would hang.
    auto p = base::Spawn(req);
    ::close(fds[1]);
    std::string out;
    char buf[32768];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      // Collecting the bytes makes this loop pay for building the whole string, as a capture does.
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    // Waiting inside the loop makes the child's exit part of the measured time.
    if (p) (*p)->Wait();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * kBig);
}
BENCHMARK(BM_BareReadLoop64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeerPopenCat64MiB(benchmark::State& state) {
  bigFile();
  std::string cmd = std::string("lua5.1 ") + JOV_SOURCE_DIR + "/bench/script/exec_peer.lua cat " + bigFile() + " 1";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("lua5.1 failed");
  state.SetBytesProcessed(state.iterations() * kBig);
}
BENCHMARK(BM_PeerPopenCat64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
