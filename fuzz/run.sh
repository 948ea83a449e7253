#!/usr/bin/env bash
# Runs fuzz targets built in build-fuzz/ (make fuzz builds them and calls this).
#
#   fuzz/run.sh SECONDS TARGET...
#
# Each target fuzzes for SECONDS from fuzz/corpus/<target>/ in a scratch corpus
# under build-fuzz/corpus/; then the inputs that reach edges the saved corpus
# does not are merged into fuzz/corpus/<target>/ (edges alone, not how often
# they run, so the saved corpus stays small). An
# input that fails a check, crashes or runs too long stops that target and is
# kept in fuzz/findings/<target>/ (not in the corpus, which the replay tests
# must pass). The full logs are build-fuzz/fuzz-<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=$1
shift
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
# UBSan ends the process with exit() unless it aborts, and libFuzzer keeps
# the input only of a process that crashes.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:abort_on_error=1}

status=0
for t in "$@"; do
  bin=build-fuzz/fuzz/fuzz_$t
  if [ ! -x "$bin" ]; then
    echo "fuzz: no target $t (built: $(ls build-fuzz/fuzz | sed -n 's/^fuzz_//p' | tr '\n' ' '))" >&2
    exit 2
  fi
  work=build-fuzz/corpus/$t
  log=build-fuzz/fuzz-$t.log
  mkdir -p "$work" "fuzz/corpus/$t" "fuzz/findings/$t"
  dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=("-dict=fuzz/dict/$t.dict")
  echo "== fuzz $t for ${seconds}s (log: $log)"
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="fuzz/findings/$t/" "${dict[@]}" "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    grep -E '^(#[0-9]+ +DONE|Done |stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added)' "$log" || true
  else
    status=1
    tail -n 60 "$log"
    echo "fuzz: $t stopped on a finding, kept in fuzz/findings/$t/" >&2
  fi
  if ! "$bin" -merge=1 -use_counters=0 -timeout=10 -artifact_prefix="fuzz/findings/$t/" "fuzz/corpus/$t" "$work" >>"$log" 2>&1; then
    echo "fuzz: merging $t's new inputs failed; see $log" >&2
    status=1
  fi
  echo "   corpus: $(ls "fuzz/corpus/$t" | wc -l) files, $(du -sh "fuzz/corpus/$t" | cut -f1)"
done
exit $status
