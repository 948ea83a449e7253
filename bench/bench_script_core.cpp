// The cost of a script's whole life: NewContext plus Close of a sandboxed
// ten-line script (a task, a queue, the state with the four safe libraries,
// one load and the finish) against a bare interpreter state with the same
// libraries running the chunk on the caller's task, and against lua5.1 -e
// started as a process in the same run. Goals: at most 3x the bare state,
// at most 1/10 of lua5.1's wall time. The last benchmark prints both ratios.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/script/script.h"
#include "lua/lib/lib.h"
#include "lua/state.h"

extern char** environ;

namespace {

namespace script = ::internal::script;

const char* kChunk =
    "local t = {}\n"
    "for i = 1, 10 do t[i] = i * 2 end\n"
    "local s = 0\n"
    "for _, v in ipairs(t) do s = s + v end\n"
    "local names = {'a', 'b', 'c'}\n"
    "local joined = table.concat(names, ',')\n"
    "local up = string.upper(joined)\n"
    "local f = math.floor(3.7)\n"
    "local m = setmetatable({}, {__index = function(_, k) return k end})\n"
    "assert(s == 110 and up == 'A,B,C' and f == 3 and m.x == 'x')\n";

struct perRun {
  double seconds = 0;
  long runs = 0;
  double mean() const { return runs ? seconds / static_cast<double>(runs) : 0; }
};
perRun scriptRuns, bareRuns, luaRuns;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void BM_ScriptNewContextClose(benchmark::State& state) {
  for (auto _ : state) {
    double t0 = now();
    auto s = script::NewContext(base::Background(), script::WithSource("bench.lua", kChunk));
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    (void)(*s)->Close();
    scriptRuns.seconds += now() - t0;
    scriptRuns.runs++;
  }
}
BENCHMARK(BM_ScriptNewContextClose)->Unit(benchmark::kMicrosecond);

void BM_BareStateDoString(benchmark::State& state) {
  for (auto _ : state) {
    double t0 = now();
    lua::StatePtr st = lua::NewState(lua::Options{.SkipOpenLibs = true});
    lua::LState* L = st.get();
    for (auto [name, open] : {std::pair<const char*, lua::LGFunction>{"", lua::lib::OpenBase},
                              {"table", lua::lib::OpenTable},
                              {"string", lua::lib::OpenString},
                              {"math", lua::lib::OpenMath}}) {
      L->Push(lua::LValue(L->NewFunction(open)));
      L->Push(lua::LValue(L->NewString(name)));
      L->Call(1, 0);
    }
    if (auto err = L->DoString(kChunk)) {
      state.SkipWithError(err->ObjectText.c_str());
      return;
    }
    st.reset();
    bareRuns.seconds += now() - t0;
    bareRuns.runs++;
  }
}
BENCHMARK(BM_BareStateDoString)->Unit(benchmark::kMicrosecond);

void BM_Lua51Process(benchmark::State& state) {
  std::vector<std::string> args = {"lua5.1", "-e", kChunk};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    double t0 = now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "lua5.1", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("lua5.1 is not installed");
      return;
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    luaRuns.seconds += now() - t0;
    luaRuns.runs++;
  }
}
BENCHMARK(BM_Lua51Process)->Unit(benchmark::kMicrosecond);

void BM_Ratios(benchmark::State& state) {
  for (auto _ : state) benchmark::ClobberMemory();
  double script = scriptRuns.mean(), bare = bareRuns.mean(), lua = luaRuns.mean();
  state.counters["script_us"] = script * 1e6;
  state.counters["bare_us"] = bare * 1e6;
  state.counters["lua51_us"] = lua * 1e6;
  state.counters["script_over_bare"] = bare > 0 ? script / bare : 0;
  state.counters["script_over_lua51"] = lua > 0 ? script / lua : 0;
  std::fprintf(stderr, "script %.1f us, bare %.1f us (%.2fx, goal <= 3x), lua5.1 -e %.1f us (%.3f, goal <= 0.1)\n",
               script * 1e6, bare * 1e6, bare > 0 ? script / bare : 0, lua * 1e6, lua > 0 ? script / lua : 0);
}
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
