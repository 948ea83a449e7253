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

pid_t benchSpawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::string benchTempDir() {
  char t[] = "/tmp/jovbench.XXXXXX";
  if (::mkdtemp(t) == nullptr) std::abort();
  return t;
}

void BM_SpawnTrue(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    pid_t pid = benchSpawn({"/bin/true"}, {});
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
    pid_t pid = benchSpawn({WRITER_BINARY, path}, {});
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
    pid_t pid = benchSpawn({JOV_BINARY, "ls"}, env);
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

}  // namespace

BENCHMARK_MAIN();
