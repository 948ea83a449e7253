// Lua scripts run by luarun (this engine, a context installed) and by lua5.1,
// side by side in one run: the CPU-bound scripts of bench/lua and the whole
// differential corpus. Each iteration runs both, one after the other, so load
// on the machine falls on both alike; the time is the child's CPU time. The
// two outputs must agree, which checks each script's checksum. At the end a
// table gives per-script time ratios ours / lua5.1; the goal is at most 1.0
// (at least as fast), the moonshot 1/1.5.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/exec/exec.h"

namespace {

namespace fs = std::filesystem;

struct Totals {
  double ours = 0;
  double theirs = 0;
  long runs = 0;
};

std::map<std::string, Totals>& totals() {
  static std::map<std::string, Totals> t;
  return t;
}

double childCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs program on the script from the script's folder with empty input, as
// the differential test does; its standard output and CPU time.
bool runScript(const std::string& program, const fs::path& script, std::string* out, double* seconds,
               std::string* why) {
  base::Cmd cmd = base::Command(program, {script.filename().string()});
  cmd.dir = script.parent_path().string();
  cmd.stdout_ = base::Stream::Capture(out);
  double before = childCpuSeconds();
  base::Error err = cmd.Run();
  *seconds = childCpuSeconds() - before;
  if (err) {
    *why = program + " " + script.string() + ": " + err.message();
    return false;
  }
  return true;
}

void BM_LuaScript(benchmark::State& st, const std::string& key, const fs::path& script) {
  Totals& t = totals()[key];
  for (auto _ : st) {
    std::string ours;
    std::string theirs;
    std::string why;
    double a = 0;
    double b = 0;
    if (!runScript(JOV_LUARUN, script, &ours, &a, &why) || !runScript(JOV_LUA51, script, &theirs, &b, &why)) {
      st.SkipWithError(why.c_str());
      return;
    }
    if (ours != theirs) {
      st.SkipWithError("the outputs of luarun and lua5.1 differ");
      return;
    }
    st.SetIterationTime(a);
    t.ours += a;
    t.theirs += b;
    t.runs++;
  }
  if (t.runs > 0) {
    st.counters["lua51_ms"] = t.theirs / static_cast<double>(t.runs) * 1e3;
    st.counters["ratio"] = t.theirs > 0 ? t.ours / t.theirs : 0;
  }
}

// Both engines run on the one CPU the bench starts on (children inherit the
// mask): when the scheduler puts them on different cores, the cores' speed
// and load tell in the ratio, which moved by tens of percent that way.
void pinToCurrentCpu() {
  int cpu = sched_getcpu();
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) == 0) std::printf("pinned to CPU %d\n", cpu);
}

std::vector<fs::path> scripts(const char* dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".lua") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (access(JOV_LUA51, X_OK) != 0) {
    std::printf("lua5.1 (%s) is not installed: nothing to compare with\n", JOV_LUA51);
    return 0;
  }
  pinToCurrentCpu();
  for (const auto& [group, dir] : {std::pair{"bench", JOV_LUA_BENCH_DIR}, std::pair{"corpus", JOV_LUA_CORPUS_DIR}}) {
    for (const fs::path& p : scripts(dir)) {
      std::string key = std::string(group) + "/" + p.stem().string();
      benchmark::RegisterBenchmark(("BM_LuaScript/" + key).c_str(), BM_LuaScript, key, p)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.5);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%-32s %10s %10s %8s  %s\n", "script", "ours ms", "lua5.1 ms", "ratio", "goal (ratio <= 1.0)");
  int missed = 0;
  for (const auto& [key, t] : totals()) {
    if (t.runs == 0) continue;
    double ours = t.ours / static_cast<double>(t.runs) * 1e3;
    double theirs = t.theirs / static_cast<double>(t.runs) * 1e3;
    double ratio = t.theirs > 0 ? t.ours / t.theirs : 0;
    bool met = ratio <= 1.0;
    if (!met) missed++;
    std::printf("%-32s %10.2f %10.2f %8.2f  %s\n", key.c_str(), ours, theirs, ratio,
                met ? (ratio <= 1 / 1.5 ? "met (moonshot too)" : "met") : "MISSED");
  }
  std::printf("%d script(s) miss the goal\n", missed);
  return 0;
}
