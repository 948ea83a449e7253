// `jov server status` against a running `jov server run`, spawn to exit,
// next to its peer `tmux -L NAME ls` against a running tmux server with one
// session, in the same run and on the same machine.
//
//   BM_TmuxLs            `tmux -L NAME ls`
//   BM_JovServerStatus   `jov server status` (connect, server.status,
//                        server.version and server.whoami, the text lines)
//   Goal: jov within 1.5 times tmux (counter jov_over_tmux).
//
// Run both in one invocation, tmux first: the ratio uses its mean.
// 50 runs each: --benchmark_filter=. runs them with the fixed count below.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/spawn.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 50;

double statusTmuxMean = 0;

int statusWait(pid_t pid) {
  int st = 0;
  if (pid < 0 || ::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A jov server and a tmux server, each on a socket of its own below one
// temporary directory, for the whole run.
struct statusWorld {
  std::string dir, sock, tmuxName;
  pid_t server = -1;

  std::vector<std::string> env() const {
    return {"PATH=/usr/bin:/bin",
            "HOME=" + dir,
            "TERM=xterm-256color",
            "TMUX_TMPDIR=" + dir,
            "XDG_RUNTIME_DIR=" + dir,
            "XDG_STATE_HOME=" + dir + "/state",
            "XDG_CONFIG_HOME=" + dir + "/config",
            "JOV_SERVER=" + sock,
            "JOV_AUTOSTART=false"};
  }

  statusWorld() {
    char t[] = "/tmp/jovstatusbench.XXXXXX";
    if (::mkdtemp(t) == nullptr) std::abort();
    dir = t;
    sock = dir + "/server.sock";
    tmuxName = "jovbench" + std::to_string(::getpid());
    server = spawnQuiet({JOV_BINARY, "server", "run", "--listen", sock}, env());
    bool up = false;
    for (int i = 0; i < 400 && !up; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      up = statusWait(spawnQuiet({JOV_BINARY, "server", "status"}, env())) == 0;
    }
    if (!up) std::abort();
    if (statusWait(spawnQuiet({"/usr/bin/tmux", "-L", tmuxName, "-f", "/dev/null", "new-session", "-d", "-s", "one",
                                "sleep", "3600"},
                               env())) != 0) {
      std::abort();
    }
  }
  ~statusWorld() {
    (void)statusWait(spawnQuiet({"/usr/bin/tmux", "-L", tmuxName, "kill-server"}, env()));
    (void)statusWait(spawnQuiet({JOV_BINARY, "server", "stop"}, env()));
    if (server > 0) (void)statusWait(server);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

statusWorld& world() {
  static statusWorld w;
  return w;
}

// Spawn to exit of argv, kRuns times; the mean in seconds.
double timeRuns(benchmark::State& state, const std::vector<std::string>& argv, const char* what) {
  statusWorld& w = world();
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const int status = statusWait(spawnQuiet(argv, w.env()));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (status != 0) state.SkipWithError(what);
    state.SetIterationTime(s);
    total += s;
  }
  const double mean = total / double(state.iterations());
  state.counters["mean_ms"] = mean * 1e3;
  return mean;
}

void BM_TmuxLs(benchmark::State& state) {
  statusTmuxMean = timeRuns(state, {"/usr/bin/tmux", "-L", world().tmuxName, "ls"}, "tmux ls failed");
}

void BM_JovServerStatus(benchmark::State& state) {
  const double mean = timeRuns(state, {JOV_BINARY, "server", "status"}, "jov server status failed");
  if (statusTmuxMean > 0) state.counters["jov_over_tmux"] = mean / statusTmuxMean;
}

BENCHMARK(BM_TmuxLs)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JovServerStatus)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
