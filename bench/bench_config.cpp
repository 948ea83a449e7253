// Loading a generated init.lua (300 bindings, 50 actions with argument
// schemas, 20 hosts, 20 settings) through the configuration loader, against
// running the same file on our Lua VM in this process with plain-Lua
// stand-ins for jov.bind, jov.action, jov.host and jov.set, and against
// lua5.1 running it with the same stand-ins as a process. Goal: Load at most
// 2x the bare VM; the first load of a loader and a reload of the unchanged
// file are measured apart, in process CPU time (the script runs on a task of
// its own). The last benchmark prints the ratios.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/config/config.h"
#include "lua/lib/lib.h"
#include "lua/code/compile.h"
#include "lua/state.h"

extern char** environ;

namespace {

namespace config = ::internal::config;

std::string generated() {
  std::string s;
  for (int i = 0; i < 300; i++) {
    const char letter = static_cast<char>('a' + i % 26);
    const std::string mods = i / 26 % 2 == 0 ? "ctrl+" : "ctrl+shift+";
    const std::string keys = mods + letter + ">" + static_cast<char>('a' + i / 52 % 26);
    if (i % 10 == 0) {
      s += "jov.bind('" + keys + "', function(ctx) return true end)\n";
    } else {
      s += "jov.bind('" + keys + "', 'act" + std::to_string(i % 50) + "', {n = " + std::to_string(i) + "})\n";
    }
  }
  for (int i = 0; i < 50; i++) {
    s += "jov.action{name = 'act" + std::to_string(i) + "', title = 'Action " + std::to_string(i) +
         "', args = {n" + std::to_string(i) + " = 'number?', label = 'string?', flag = 'boolean'}, run = function(ctx, args) return args end}\n";
  }
  for (int i = 0; i < 20; i++) {
    s += "jov.host{label = 'host" + std::to_string(i) + "', endpoints = {'ssh://h" + std::to_string(i) +
         ".example', 'ssh://10.0.0." + std::to_string(i) + "'}}\n";
  }
  s += "jov.set('resume.defaults', false)\n";
  for (int i = 1; i < 20; i++) {
    s += "jov.set('resume.trust.tool" + std::to_string(i) + "', {command = {'tool" + std::to_string(i) + "'}})\n";
  }
  return s;
}

// What a bare interpreter gets instead of the libraries: each call only
// keeps its arguments.
const char* kStandIns =
    "local kept = {}\n"
    "jov = {}\n"
    "function jov.bind(keys, target, args) kept[#kept + 1] = {keys, target, args} end\n"
    "function jov.action(spec) kept[#kept + 1] = spec end\n"
    "function jov.host(spec) kept[#kept + 1] = spec end\n"
    "function jov.set(path, value) kept[#kept + 1] = {path, value} end\n";

struct perRun {
  double seconds = 0;
  long runs = 0;
  double mean() const { return runs ? seconds / static_cast<double>(runs) : 0; }
};
perRun loadRuns, reloadRuns, bareRuns, luaRuns;

bool complete(benchmark::State& state, const config::State& st) {
  if (st.Layer.Diagnostics.empty() && st.Layer.Entries.size() == 300 && st.Actions.size() == 50 && st.Hosts.size() == 20 &&
      st.ActionSchemas && st.ActionSchemas->size() == 50) {
    return true;
  }
  state.SkipWithError(st.Layer.Diagnostics.empty() ? "the load lost declarations" : st.Layer.Diagnostics[0].Message.c_str());
  return false;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The CPU time of the whole process, the script's task included: on a
// shared machine wall time mostly measures the other programs.
double cpuNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct files {
  std::string dir, init, standalone;
  files() {
    char t[] = "/tmp/jovbenchcfg.XXXXXX";
    dir = ::mkdtemp(t) ? t : "/tmp";
    init = dir + "/init.lua";
    standalone = dir + "/standalone.lua";
    std::ofstream(init) << generated();
    std::ofstream(standalone) << kStandIns << generated();
  }
  ~files() { std::filesystem::remove_all(dir); }
};
const files& benchFiles() {
  static files f;
  return f;
}

// The script host installs the interpreter's compiler with its first
// script; the bare runs need it too when they run alone.
void installCompiler() {
  static bool done = [] {
    (void)config::NewLoader(benchFiles().init, nullptr)->Load(base::Background());
    return true;
  }();
  (void)done;
}

// The first load of a new loader: nothing known from an earlier load.
void BM_ConfigLoad(benchmark::State& state) {
  for (auto _ : state) {
    auto loader = config::NewLoader(benchFiles().init, nullptr);
    double t0 = cpuNow();
    config::State st = loader->Load(base::Background());
    loadRuns.seconds += cpuNow() - t0;
    loadRuns.runs++;
    state.PauseTiming();
    (void)loader->Close();
    state.ResumeTiming();
    if (!complete(state, st)) break;
  }
}
BENCHMARK(BM_ConfigLoad)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// A reload of the unchanged file, as server.config_reload does it.
void BM_ConfigReload(benchmark::State& state) {
  auto loader = config::NewLoader(benchFiles().init, nullptr);
  (void)loader->Load(base::Background());
  for (auto _ : state) {
    double t0 = cpuNow();
    config::State st = loader->Load(base::Background());
    reloadRuns.seconds += cpuNow() - t0;
    reloadRuns.runs++;
    if (!complete(state, st)) break;
  }
  (void)loader->Close();
}
BENCHMARK(BM_ConfigReload)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_BareVM(benchmark::State& state) {
  installCompiler();
  const std::string text = generated();
  for (auto _ : state) {
    double t0 = cpuNow();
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
    if (auto err = L->DoString(std::string(kStandIns) + text)) {
      state.SkipWithError(err->ObjectText.c_str());
      return;
    }
    st.reset();
    bareRuns.seconds += cpuNow() - t0;
    bareRuns.runs++;
  }
}
BENCHMARK(BM_BareVM)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// What of the bare run is compiling the file: the script host compiles it
// the same way.
void BM_CompileOnly(benchmark::State& state) {
  installCompiler();
  const std::string text = std::string(kStandIns) + generated();
  lua::StatePtr st = lua::NewState(lua::Options{.SkipOpenLibs = true});
  for (auto _ : state) {
    auto c = lua::code::CompileString(st->G, text, "x");
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CompileOnly)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_Lua51Process(benchmark::State& state) {
  std::vector<std::string> args = {"lua5.1", benchFiles().standalone};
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
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      state.SkipWithError("lua5.1 failed on the generated file");
      return;
    }
    luaRuns.seconds += now() - t0;
    luaRuns.runs++;
  }
}
BENCHMARK(BM_Lua51Process)->Unit(benchmark::kMicrosecond);

void BM_Ratios(benchmark::State& state) {
  for (auto _ : state) benchmark::ClobberMemory();
  const double load = loadRuns.mean(), reload = reloadRuns.mean(), bare = bareRuns.mean(), lua = luaRuns.mean();
  state.counters["load_us"] = load * 1e6;
  state.counters["reload_us"] = reload * 1e6;
  state.counters["bare_us"] = bare * 1e6;
  state.counters["lua51_us"] = lua * 1e6;
  state.counters["load_over_bare"] = bare > 0 ? load / bare : 0;
  std::fprintf(stderr,
               "process CPU: first Load %.1f us (%.2fx the bare VM, goal <= 2x), reload %.1f us (%.2fx), bare VM %.1f "
               "us; wall: lua5.1 process %.1f us (first Load %.2fx of it)\n",
               load * 1e6, bare > 0 ? load / bare : 0, reload * 1e6, bare > 0 ? reload / bare : 0, bare * 1e6, lua * 1e6,
               lua > 0 ? load / lua : 0);
}
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
