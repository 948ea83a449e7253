// Parsing and compiling a generated Lua program of about 5 MB, against
// luac5.1 -p reading the same file in the same run (when it is installed),
// which parses and generates code too (and starts a process).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "lua/code/compile.h"
#include "lua/object.h"
#include "lua/parse/parser.h"
#include "lua/state.h"

// POSIX leaves this declaration to the program; the spawned luac5.1 gets this process's
// environment through it.
extern char** environ;

namespace {

// Functions of locals, loops, branches, tables, calls, strings and
// comments, repeated with fresh names until the text is about 5 MB.
const std::string& Program() {
  // Built once, on the first call, and then shared. The size is tested before each append, so the
  // text ends at or just past 5242880 bytes, on a whole function.
  static const std::string text = [] {
    std::string s;
    for (int i = 0; s.size() < (5u << 20); ++i) {
      // Doubled braces are fmt's escape for literal ones, and {0} is the counter: for i = 7 the
      // text declares f7 and the key "k7".
      s += fmt::format(
          "-- function number {0}\n"
          "do local function f{0}(a, b, ...)\n"
          "  local t = {{1, 2, 3, x = a, [\"k{0}\"] = b, {{a + b * 2, a .. \"s\"}}}}\n"
          "  for i = 1, #t do\n"
          "    if t[i] and t[i] > {0} or not b then t.x = t.x + i * 0.5 elseif a == b then break else a = -a end\n"
          "  end\n"
          "  while a < b do a = a + 1; b = b - (a % 3) ^ 2 end\n"
          "  local s = string.format('%d: %s', {0}, tostring(a)) .. [[long string {0}]]\n"
          "  for k, v in pairs(t) do print(k, v, select('#', ...)) end\n"
          "  repeat a = a * 2 until a > 1e6 or a ~= a\n"
          "  return obj:method(a, b).field[{0}], function(x) return x + {0} end\n"
          "end end\n",
          i);
    }
    return s;
  }();
  return text;
}

void BM_Parse(benchmark::State& state) {
  // Fetched ahead of the loop, so generating the text is not timed.
  const std::string& src = Program();
  for (auto _ : state) {
    auto chunk = lua::parse::Parse(src, "@bench.lua");
    if (!chunk) state.SkipWithError(chunk.error().message().c_str());
    // The result dies at the end of each pass, so destroying it counts in the time.
    benchmark::DoNotOptimize(chunk);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Compile(benchmark::State& state) {
  const std::string& src = Program();
  lua::StatePtr L = lua::NewState();
  for (auto _ : state) {
    auto compiled = lua::code::CompileString(L->G, src, "@bench.lua");
    if (!compiled) {
      state.SkipWithError(compiled.error().message().c_str());
      // Leaves before the failed result is dereferenced below.
      break;
    }
    state.counters["functions"] = double(compiled->Proto->FunctionPrototypes.size());
    benchmark::DoNotOptimize(compiled);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_Compile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Luac51(benchmark::State& state) {
  if (std::system("command -v luac5.1 >/dev/null 2>&1") != 0) {
    state.SkipWithError("luac5.1 is not installed");
    return;
  }
  const std::string& src = Program();
  // A writable array, since mkstemp puts the chosen name over the X's.
  char path[] = "/tmp/jov-bench-luac-XXXXXX";
  int fd = mkstemp(path);
  // The temporary stream is destroyed at the end of this statement, which flushes the text to disk
  // before any child reads it.
  std::ofstream(path, std::ios::binary) << src;
  close(fd);
  char luac[] = "luac5.1", p[] = "-p";
  char* argv[] = {luac, p, path, nullptr};
  for (auto _ : state) {
    pid_t pid;
    // Returns an error number directly, not -1 with errno. The name is looked up in PATH.
    if (posix_spawnp(&pid, "luac5.1", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot run luac5.1");
      // A break and not a return, so the temporary file is still unlinked.
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit code means something only after a normal exit, so a child killed by a signal is
    // caught by the first test.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("luac5.1 refused the program");
  }
  unlink(path);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
// The work happens in a child, whose CPU time is not in this process's own, so wall time is
// measured; the two benchmarks above use it too, which keeps the figures comparable.
BENCHMARK(BM_Luac51)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
