// One foreground check of a terminal running 50 processes (a shell and 49
// sleeps) against a bare read of the same 50 /proc/<pid>/stat files and one
// cwd link, in the same run. Compare the two times per iteration: the goal
// is a check within 1.5 times the bare read.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "blocks/terminal/block.h"

namespace {

namespace term = blocks::terminal::internal::term;

struct Fixture {
  std::shared_ptr<blocks::terminal::Block> block;
  std::vector<int> pids;  // the terminal's processes
  int child = 0;
  std::string error;

  Fixture() {
    base::Cmd cmd;
    cmd.path = "/bin/sh";
    cmd.args = {"sh", "-c", "i=0; while [ $i -lt 49 ]; do sleep 1000 & i=$((i+1)); done; wait"};
    cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/tmp"};
    auto local = term::Terminal::NewLocal(std::move(cmd), {});
    if (!local) {
      error = local.error().message();
      return;
    }
    block = blocks::terminal::Block::New(std::move(*local), {});
    child = block->terminal()->ChildPID();
    block->foregroundForTest().setManual(true);  // only the benchmark checks
    for (int tries = 0; tries < 500 && pids.size() < 50; ++tries) {
      pids = Members();
      if (pids.size() < 50) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pids.size() != 50) error = "the terminal has " + std::to_string(pids.size()) + " processes, not 50";
  }
  ~Fixture() {
    if (block) (void)block->Close();
  }
  // The processes of the shell's session.
  std::vector<int> Members() {
    std::vector<int> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "stat");
      std::string line;
      std::getline(in, line);
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      int pid, ppid, pgrp, session;
      char state;
      if (sscanf(line.c_str() + close + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4) continue;
      pid = std::stoi(name);
      if (session == child) out.push_back(pid);
    }
    return out;
  }
};

Fixture& Shared() {
  static Fixture* f = new Fixture();  // kept to the end of the process
  return *f;
}

void BM_ForegroundCheck(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  auto& tracker = f.block->foregroundForTest();
  for (auto _ : state) tracker.checkForeground();
  state.counters["processes"] = double(f.pids.size());
}

void BM_BareProcRead(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  std::vector<std::string> paths;
  for (int pid : f.pids) paths.push_back("/proc/" + std::to_string(pid) + "/stat");
  const std::string cwd = "/proc/" + std::to_string(f.child) + "/cwd";
  char buf[1024];
  for (auto _ : state) {
    for (const auto& p : paths) {
      int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      benchmark::DoNotOptimize(read(fd, buf, sizeof buf));
      close(fd);
    }
    benchmark::DoNotOptimize(readlink(cwd.c_str(), buf, sizeof buf));
  }
  state.counters["processes"] = double(f.pids.size());
}

// The reads the walk falls back on when it cannot start from a live
// foreground leader: the foreground lookup and the session's entries, which
// scan every process on the machine.
void BM_ForegroundPID(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(f.block->terminal()->ForegroundPID());
}

void BM_ProcessEntries(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  std::vector<internal::pty::ProcessEntry> entries;
  for (auto _ : state) {
    entries.clear();
    benchmark::DoNotOptimize(f.block->terminal()->AppendProcessEntries(entries));
  }
}

BENCHMARK(BM_ForegroundPID)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessEntries)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareProcRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ForegroundCheck)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
