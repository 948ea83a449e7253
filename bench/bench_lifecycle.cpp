// Starting a server, side by side in one run: a client's Connect that finds
// no server, autostarts the built jov (`server run --exit-empty`) and calls
// server.version, against spawning a tiny program that binds a Unix socket,
// reports on a pipe and answers one connection once. Each iteration gets a
// fresh runtime directory; making it and stopping the server are untimed.
// The state and config directories stay, as a person's do: the host
// identity is made once (with its fsyncs), not per start.
// The goal is autostart at most 3x the tiny program. `jov version` from
// start to exit is reported beside them.
//
// The assembled server against tmux, same run: `jov new` that autostarts
// the whole server (plug-in discovery over the data directories, an empty
// snapshot store in a fresh server directory, the agent directory, the
// configuration load) and spawns a shell, then `jov ls` that lists it;
// against `tmux -L NAME new-session -d` then `tmux -L NAME ls` on a fresh
// socket directory. Stopping either server is untimed. Goal at most 1.2x.
// BM_NewUntilListedInterleaved runs one of each per iteration, in turn, and
// reports the medians and their ratio: the figure to trust on a shared
// machine, where the two benches above run seconds apart.
// What the server's part costs on this machine class (probes, load 5 to
// 60): discovery over three absent data directories under 0.2 ms; the new
// store two flushes side by side, the lock record's and the database's,
// about 1 ms when the disk is calm (it was eight one after the other, the
// rollback journal that turns on WAL, the database, a new log and the
// directory among them: 4 to 25 ms), opened on a task while the server
// object is built; the flushes, the rename into place and the connection
// to the placed file now run after that, beside readiness, and only the
// first commit waits for them, so a loaded disk (one flush 10 to 100 ms and
// more) no longer holds the server's answer back; the configuration load
// without a file 1 to 2 ms (the built-in settings and resume rules made
// the first time: warm, in a loop, they take
// 0.55 ms, so most of it is first-touch cost, code and heap paged in); the
// API history and the method tables of the session API and of the built-in
// blocks, compiled on a task beside the composition, in a heap made ready at
// once (grown a page at a time it cost them a third more). A table's method
// schemas are resolved at each method's first call, not when it is made;
// that took about half of each table's CPU at start; medians of `jov new`
// plus `jov ls` in an interleaved driver (posix_spawn, random order, 60 to
// 80 rounds, load 8 to 20) went from 33.7-36.7 to 31.4-35.8 ms. Nothing
// waits for that task as a whole: the first session waits for the tables it
// needs, if they are not made yet. From `jov new`'s main, load about 35: the
// server's main at 4.9 ms, its endpoint taken at 8.2, the server object
// built at 10.0, the store attached at 15.0 (opened ahead since 7.8, about
// 2 ms of CPU on two busy cores), ready at 15.7, the client's dial and
// status check 2.6 ms, the session with its terminal made at 22.3; then the
// client's close and exit and `jov ls`, 8 to 13 ms, most of it their own
// starts. With three heap arenas instead of two (the method tables' thread
// had shared the composition's, and each waited on the other's lock) and
// the store placed after readiness, load about 5: the server's main at 3.2
// ms, the settings checked at 4.4, its endpoint taken at 5.3, the server
// object built at 6.6, the new store built at 7.7 (its task starts only as
// the object is done: two cores, one of them the tables'), ready at 8.5;
// the client's dial and status check 2.0 ms; session.create 1.6 ms in the
// server (0.6 of it the terminal's pty and spawn), answered at 13.1; the
// client's close 0.9 ms, then 5 to 6 ms to `jov ls`'s main (the exit of a
// large process and a new one's start, beside the shell's own start).
// Scheduler traces of that stretch (cores 10,11, load 8 to 11): the exit
// itself is short, 0.2 ms from exit_group to the last thread's end and about
// 0.75 ms of CPU to tear the address space down, but the server's threads
// run beside it. The port watcher polls the new terminal at once, as it
// must for a terminal no poll has answered yet: the terminal's trees, the
// children list of each possible adopter's main thread (the server's
// ancestors and process 1; an adopter's orphans hang on its main thread
// while that lives) and their stat lines, about 15 files for one terminal.
// Reading every thread's list, 63 of them in process 1 on this machine
// class, made it about 95; dropping them took the walk (bench_pty's
// BM_TerminalProcessIDs) from 0.54 to 0.24 ms but nothing the pair's
// median shows, 1.72x before and after over 16 interleaved runs each at
// load 1 to 3. In a quarter to a half of the rounds the first poll then
// still read the whole table, some 220 stat lines (bench_pty's whole-table
// case 2.8 ms of CPU against the walk's 0.35): the server's parent, the
// `jov new` that started it, was exiting, and its main thread read as a
// zombie while its other threads ran on, which hold its children until
// they are gone too. The walk now waits for that parent to go (its pidfd,
// at most 50 ms, once per server) and goes on from the server's new parent:
// no whole table in 60 rounds against 21 of 60 before; the pair's median
// moved within the noise, 1.739x to 1.723x over 16 alternating runs each
// at load 2 to 5. With every thread's lists read, the
// poll ran 1.3 to 5.9 ms of CPU per round between `session.create`'s
// answer and `jov ls`'s exit;
// in one round it held `jov ls` off its core for 4 ms while the other core
// stood idle. Holding its first poll back 300 ms, as an experiment only
// (the poll is due at once, so it was not kept), took 1.0 to 4.1 ms off
// the pair's median in 5 of 6 interleaved runs of 30 to 40 rounds at load
// 9 to 11 (the sixth went 4.3 ms the other way), and 1.1 to 2.2 ms off
// `jov ls` in 4 of them: the poll's share of the gap, not a way to close it.
// What keeps the ratio above its goal is structural: three starts of a
// large executable (about 3 ms each, mostly the kernel's: of a start's
// ~360 page faults some 160 are the copy-on-write of the 860 KB of
// relocated read-only data a position-independent executable carries) where
// tmux execs twice and forks its server. The shell's own start (its
// profile runs `id`) costs either side about 7 ms of CPU on the same cores.
// Uprobes on the server's steps (cores 10,11, load 3 to 8, 30 rounds):
// from its main, the settings check 1.1 ms, the claim 0.7, the server
// object 1.5 (most of it the configuration load), then attach waited 1.6
// to 2.1 ms with 0.35 of CPU: the store's task, begun just before the
// object, found both cores held by the composition and the table task and
// began only once the object was done. The store is now begun right after
// the plug-ins load and offered to the table task too, which takes it
// before the terminal's table unless its own task got a core first: attach
// 1.6 to 0.54 ms, main to readiness 6.8 to 5.8 ms (40 alternating pairs,
// load 7.6); no session.create in 20 rounds waited for the terminal's
// table, which now ends after readiness in some. The pair's medians, 22
// alternating runs of 60 rounds at load 3.6 to 17: 1.70x to 1.63x, new
// better in 16 (jov 40.1 to 38.5 ms, tmux 23.4).
// A first start has nothing to read, so a new store now builds its
// database at the first save, 250 ms after the first session, instead of
// during the start (the schema, the run record, the switch to WAL: about a
// millisecond of CPU on two busy cores, and a build beside the first
// requests): 24 alternating runs each of 60 rounds at load 2.5 to 9, 1.215x
// to 1.109x, lower in 12 of 12 groups, by 0.10 +- 0.01. Running with no
// persistence at all, an upper bound, had been 1.159x against 1.098x.
// JOV_BENCH_JOV names another jov to run (an older build, for runs that
// alternate between two).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/exec/exec.h"
#include "base/sync/context.h"
#include "internal/server/lifecycle/config.h"
#include "internal/server/lifecycle/connect.h"
#include "internal/server/lifecycle/stop.h"
#include "sdk/apiclient/api.h"

namespace {

namespace lc = ::internal::server::lifecycle;
using namespace std::chrono_literals;

const char* jovBinary() {
  static const char* bin = std::getenv("JOV_BENCH_JOV") ? std::getenv("JOV_BENCH_JOV") : JOV_BINARY;
  return bin;
}

// A directory removed at the end of the iteration, outside the timing.
struct scratchDir {
  std::string path;
  scratchDir() {
    char t[] = "/tmp/jovbench.XXXXXX";
    if (::mkdtemp(t) == nullptr) std::abort();
    path = t;
  }
  ~scratchDir() { std::filesystem::remove_all(path); }
};

// The directories that outlive an iteration.
const std::string& homeDir() {
  static scratchDir* home = new scratchDir;
  return home->path;
}

std::vector<std::string> serverEnv(const std::string& dir) {
  return {"PATH=/usr/bin:/bin",
          "HOME=" + homeDir(),
          "JOV_RUNTIME_DIR=" + dir + "/run",
          "XDG_RUNTIME_DIR=" + dir,
          "XDG_STATE_HOME=" + homeDir() + "/state",
          "XDG_CONFIG_HOME=" + homeDir() + "/config"};
}

lc::Config autostartConfig(const std::string& dir) {
  lc::Config cfg;
  cfg.RuntimeDir = dir + "/run";
  cfg.StateDir = homeDir() + "/state";
  cfg.Autostart = true;
  cfg.Environment.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  cfg.CommandFactory = [env = serverEnv(dir)](const lc::Endpoint& ep, bool exitEmpty) -> base::Result<base::Cmd> {
    base::Cmd cmd;
    cmd.path = jovBinary();
    cmd.args = {"jov", "server", "run", "--listen", ep.String()};
    if (exitEmpty) cmd.args.push_back("--exit-empty");
    cmd.env = env;
    return cmd;
  };
  return cfg;
}

void BM_AutostartUntilVersion(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    scratchDir dir;
    const lc::Config cfg = autostartConfig(dir.path);
    state.ResumeTiming();

    auto conn = lc::Connect(base::Background(), cfg);
    if (!conn) {
      state.SkipWithError(conn.error().message().c_str());
      break;
    }
    auto version = sdk::apiclient::ServerVersion(base::Background(), conn->Control->Api());

    state.PauseTiming();
    if (!version) state.SkipWithError(version.error().message().c_str());
    (void)conn->Close();
    if (base::Error err = lc::Stop(base::Background(), cfg)) state.SkipWithError(err.message().c_str());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AutostartUntilVersion)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The same steps with nothing in them: spawn, wait for the pipe, connect,
// one request and its answer.
void BM_TinyServerUntilAnswer(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    scratchDir dir;
    const std::string sock = dir.path + "/server.sock";
    state.ResumeTiming();

    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    base::Cmd cmd;
    cmd.path = JOV_TINY_SERVER;
    cmd.args = {"tiny_unix_server", sock};
    cmd.env = serverEnv(dir.path);
    cmd.extra_files = {p[1]};
    cmd.attr.setsid = true;
    if (base::Error err = cmd.Start()) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    ::close(p[1]);
    char ready[32];
    ssize_t n = ::read(p[0], ready, sizeof ready);
    ::close(p[0]);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    bool ok = n > 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::write(fd, "server.version\n", 15) == 15;
    char answer[64];
    ok = ok && ::read(fd, answer, sizeof answer) > 0;
    ::close(fd);

    state.PauseTiming();
    if (!ok) state.SkipWithError("the tiny server did not answer");
    (void)cmd.Wait();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TinyServerUntilAnswer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Runs argv with env to its end; false when it failed.
bool runQuiet(const std::string& path, std::vector<std::string> args, std::vector<std::string> env,
              std::string* out = nullptr) {
  base::Cmd cmd;
  cmd.path = path;
  cmd.args = std::move(args);
  cmd.env = std::move(env);
  if (out != nullptr) cmd.stdout_ = base::Stream::Capture(out);
  return !cmd.Run();
}

// One round of either flow in a fresh runtime directory: true when the
// session was listed. Only the two commands are timed (*ms); making the
// directory and stopping the server are not.
bool jovNewRound(double* ms) {
  scratchDir dir;
  std::vector<std::string> env = serverEnv(dir.path);
  env.push_back("SHELL=/bin/sh");
  std::string listed;
  const auto t0 = std::chrono::steady_clock::now();
  bool ok = runQuiet(jovBinary(), {"jov", "new", "bench"}, env) &&
            runQuiet(jovBinary(), {"jov", "ls"}, env, &listed) && listed.find("bench") != std::string::npos;
  *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (base::Error err = lc::Stop(base::Background(), autostartConfig(dir.path))) ok = false;
  return ok;
}

bool tmuxNewRound(double* ms) {
  scratchDir dir;
  std::vector<std::string> env = serverEnv(dir.path);
  env.push_back("SHELL=/bin/sh");
  env.push_back("TMUX_TMPDIR=" + dir.path);
  std::string listed;
  const auto t0 = std::chrono::steady_clock::now();
  bool ok = runQuiet("/usr/bin/tmux", {"tmux", "-L", "bench", "new-session", "-d", "-s", "bench"}, env) &&
            runQuiet("/usr/bin/tmux", {"tmux", "-L", "bench", "ls"}, env, &listed) &&
            listed.find("bench") != std::string::npos;
  *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  (void)runQuiet("/usr/bin/tmux", {"tmux", "-L", "bench", "kill-server"}, env);
  return ok;
}

void BM_JovNewUntilListed(benchmark::State& state) {
  for (auto _ : state) {
    double ms = 0;
    if (!jovNewRound(&ms)) {
      state.SkipWithError("jov new, jov ls or stopping the server failed");
      break;
    }
    state.SetIterationTime(ms / 1e3);
  }
}
BENCHMARK(BM_JovNewUntilListed)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_TmuxNewUntilListed(benchmark::State& state) {
  if (::access("/usr/bin/tmux", X_OK) != 0) {
    state.SkipWithError("tmux is not installed");
    return;
  }
  for (auto _ : state) {
    double ms = 0;
    if (!tmuxNewRound(&ms)) {
      state.SkipWithError("tmux new-session or tmux ls failed");
      break;
    }
    state.SetIterationTime(ms / 1e3);
  }
}
BENCHMARK(BM_TmuxNewUntilListed)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Both flows in each iteration, their order swapped every time, so that the
// machine's drift (other builds and benches share it) falls on both alike;
// the counters are the medians and their ratio, the iteration time jov's.
void BM_NewUntilListedInterleaved(benchmark::State& state) {
  if (::access("/usr/bin/tmux", X_OK) != 0) {
    state.SkipWithError("tmux is not installed");
    return;
  }
  std::vector<double> jov, tmux;
  bool jovFirst = true;
  for (auto _ : state) {
    double j = 0, t = 0;
    const bool ok = jovFirst ? jovNewRound(&j) && tmuxNewRound(&t) : tmuxNewRound(&t) && jovNewRound(&j);
    jovFirst = !jovFirst;
    if (!ok) {
      state.SkipWithError("a round of jov new + ls or tmux new-session + ls failed");
      break;
    }
    jov.push_back(j);
    tmux.push_back(t);
    state.SetIterationTime(j / 1e3);
  }
  state.counters["jov_ms"] = median(jov);
  state.counters["tmux_ms"] = median(tmux);
  if (median(tmux) > 0) state.counters["jov_over_tmux"] = median(jov) / median(tmux);
}
BENCHMARK(BM_NewUntilListedInterleaved)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

void BM_JovVersion(benchmark::State& state) {
  scratchDir dir;
  for (auto _ : state) {
    base::Cmd cmd;
    cmd.path = jovBinary();
    cmd.args = {"jov", "version"};
    cmd.env = serverEnv(dir.path);
    if (base::Error err = cmd.Run()) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_JovVersion)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// Prints the ratio with its goal after the table.
class ratioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // With repetitions the mean, median, spread and variation rows follow
      // the repetitions: the ratio is of the medians, never of the last row.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      const double ms = r.GetAdjustedRealTime();
      if (r.benchmark_name().starts_with("BM_AutostartUntilVersion")) autostart_ = ms;
      if (r.benchmark_name().starts_with("BM_TinyServerUntilAnswer")) tiny_ = ms;
      if (r.benchmark_name().starts_with("BM_JovNewUntilListed")) jovNew_ = ms;
      if (r.benchmark_name().starts_with("BM_TmuxNewUntilListed")) tmuxNew_ = ms;
      if (r.benchmark_name().starts_with("BM_NewUntilListedInterleaved")) {
        auto it = r.counters.find("jov_over_tmux");
        if (it != r.counters.end()) interleaved_ = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (autostart_ > 0 && tiny_ > 0) {
      std::printf("autostart / tiny server: %.2fx (goal at most 3x)\n", autostart_ / tiny_);
    }
    if (jovNew_ > 0 && tmuxNew_ > 0) {
      std::printf("jov new + ls / tmux new-session + ls: %.2fx (goal at most 1.2x)\n", jovNew_ / tmuxNew_);
    }
    if (interleaved_ > 0) {
      std::printf("the same, interleaved, medians: %.2fx (goal at most 1.2x)\n", interleaved_);
    }
  }

 private:
  double autostart_ = 0;
  double tiny_ = 0;
  double jovNew_ = 0;
  double tmuxNew_ = 0;
  double interleaved_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(homeDir());
  return 0;
}
