// How long `jov ls` takes to reach the server: from spawn until the server
// holds its session.list request (start, parse, connect, handshake), against
// two baselines in the same process: spawning /bin/true and waiting for it,
// and a small C program that connects to a Unix socket and writes one
// request's bytes, timed until the listener has them.
//
// Goal: jov within 3 times the C program. The ratios are the counters
// "jov_over_c" and "jov_over_true" of BM_JovLs (they use the other two runs'
// means, so run all three in one invocation).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/spawn.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "internal/apitest/apitest.h"

namespace {

using Clock = std::chrono::steady_clock;

double benchTrueMean = 0, benchWriterMean = 0;

std::string benchTempDir() {
  char t[] = "/tmp/jovbench.XXXXXX";
  if (::mkdtemp(t) == nullptr) std::abort();
  return t;
}

void BM_SpawnTrue(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    pid_t pid = spawnQuiet({"/bin/true"}, {});
    ::waitpid(pid, nullptr, 0);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    total += s;
  }
  benchTrueMean = total / double(state.iterations());
}
BENCHMARK(BM_SpawnTrue)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CWriter(benchmark::State& state) {
  const std::string dir = benchTempDir();
  const std::string path = dir + "/s.sock";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 4);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    pid_t pid = spawnQuiet({WRITER_BINARY, path}, {});
    int c = ::accept(lfd, nullptr, nullptr);
    char buf[1024];
    size_t got = 0;
    // The request ends with a blank line.
    std::string seen;
    while (seen.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got += size_t(n);
      seen.append(buf, size_t(n));
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    total += s;
    ::close(c);
    ::waitpid(pid, nullptr, 0);
    benchmark::DoNotOptimize(got);
  }
  benchWriterMean = total / double(state.iterations());
  ::close(lfd);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CWriter)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_JovLs(benchmark::State& state) {
  const std::string dir = benchTempDir();
  std::mutex mu;
  std::condition_variable cv;
  int listed = 0;
  internal::apitest::Server fake;
  fake.OnControl([&](internal::apitest::Peer& p) {
    if (!p.Read()) return;
    if (p.WriteText(internal::apitest::WelcomeJSON())) return;
    for (;;) {
      auto m = p.Read();
      if (!m) return;
      if (m->data.find("\"session.list\"") == std::string::npos) continue;
      {
        std::lock_guard lock(mu);
        ++listed;
      }
      cv.notify_all();
      const size_t at = m->data.find("\"id\":\"") + 6;
      const std::string id = m->data.substr(at, m->data.find('"', at) - at);
      (void)p.WriteText(R"({"type":"response","id":")" + id + R"(","payload":{"sessions":[]}})");
    }
  });
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin",        "HOME=" + dir,
                                        "XDG_RUNTIME_DIR=" + dir,    "XDG_STATE_HOME=" + dir + "/state",
                                        "XDG_CONFIG_HOME=" + dir + "/config", "JOV_AUTOSTART=false",
                                        "JOV_SERVER=" + fake.SocketPath()};
  double total = 0;
  for (auto _ : state) {
    int before;
    {
      std::lock_guard lock(mu);
      before = listed;
    }
    const auto t0 = Clock::now();
    pid_t pid = spawnQuiet({JOV_BINARY, "ls"}, env);
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return listed > before; });
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    total += s;
    ::waitpid(pid, nullptr, 0);
  }
  const double mean = total / double(state.iterations());
  if (benchWriterMean > 0) state.counters["jov_over_c"] = mean / benchWriterMean;
  if (benchTrueMean > 0) state.counters["jov_over_true"] = mean / benchTrueMean;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_JovLs)->UseManualTime()->Unit(benchmark::kMillisecond);

// The session-start hook runs at every start of an agent's session, and the
// agent waits for it: `jov __internal session-start --agent claude` in a
// fake Jov terminal (JOV_BLOCK, a well-formed token, the hook input on
// standard input), from spawn until it has exited, against `jov version` in
// the same run. Goal: within 2 times; the ratio is the counter
// "over_version" of BM_JovSessionStart (run BM_JovVersion first).
double benchVersionMean = 0;

double benchRunJov(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
  const std::string input = R"({"session_id":"5b0e8f8e-6a0f-4c55-9a8e-0c8b3c9f7d21"})";
  if (::write(p[1], input.data(), input.size()) != ssize_t(input.size())) std::abort();
  ::close(p[1]);
  std::vector<std::string> argv{JOV_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto t0 = Clock::now();
  pid_t pid = spawnQuiet(argv, env, p[0]);
  ::waitpid(pid, nullptr, 0);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(p[0]);
  return s;
}

std::vector<std::string> benchTerminalEnv(const std::string& dir) {
  return {"PATH=/usr/bin:/bin", "HOME=" + dir, "XDG_RUNTIME_DIR=" + dir, "JOV_AUTOSTART=false",
          "JOV_BLOCK=B-bench-0001", "JOV_SERVER=unix://" + dir + "/jov.sock",
          "OSC7577_TOKEN=AAAAAAAAAAAAAAAAAAAAAA"};
}

void BM_JovVersion(benchmark::State& state) {
  const std::string dir = benchTempDir();
  const auto env = benchTerminalEnv(dir);
  double total = 0;
  for (auto _ : state) {
    const double s = benchRunJov({"version"}, env);
    state.SetIterationTime(s);
    total += s;
  }
  benchVersionMean = total / double(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_JovVersion)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_JovSessionStart(benchmark::State& state) {
  const std::string dir = benchTempDir();
  const auto env = benchTerminalEnv(dir);
  double total = 0;
  for (auto _ : state) {
    const double s = benchRunJov({"__internal", "session-start", "--agent", "claude"}, env);
    state.SetIterationTime(s);
    total += s;
  }
  if (benchVersionMean > 0) state.counters["over_version"] = total / double(state.iterations()) / benchVersionMean;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_JovSessionStart)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
