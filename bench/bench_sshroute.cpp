// Reaching a jov server on another host through ssh, next to the peer every
// such reach costs at least once: `ssh HOST true`, in the same run against
// the same loopback sshd (the sshtest fixture, its host is this machine).
//
//   BM_SSHTrue              `ssh -T HOST true`, spawn to exit: one login
//   BM_ColdReach            a new route each time: discovery (`jov server
//                           status --json` on the host), the `ssh -L` tunnel,
//                           the API control connection. Goal: <= 3x ssh true
//   BM_WarmReach            the socket already remembered (in-memory cache):
//                           tunnel and control connection. Goal: <= 1.5x
//   BM_ControlOverLiveRoute another control connection over a route that is
//                           already up. Goal: <= 0.1x
//
// Each reach closes its control connection; the cold and warm ones also
// close every route and ssh connection (CloseSSHTunnels), as a command's end
// does. Run all in one invocation, BM_SSHTrue first: the ratios (counter
// over_ssh) use its mean.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/exec/exec.h"
#include "internal/server/lifecycle/dial.h"
#include "internal/server/lifecycle/endpoint.h"
#include "internal/server/lifecycle/ssh_route.h"
#include "internal/sshtest/sshtest.h"

namespace {

namespace lc = ::internal::server::lifecycle;
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 20;

double sshTrueMean = 0;

// Remembers sockets for this process only.
struct memSocketCache final : lc::SSHSocketCache {
  std::mutex mu;
  std::map<std::string, std::string> m;
  std::pair<std::string, bool> Load(const std::string& key) override {
    std::lock_guard lock(mu);
    auto it = m.find(key);
    if (it == m.end()) return {"", false};
    return {it->second, true};
  }
  void Store(const std::string& key, const std::string& socket) override {
    std::lock_guard lock(mu);
    m[key] = socket;
  }
};

// The fixture, a real `jov server run` on the host under the fixture's
// remote runtime directory, and that host's `jov` on its PATH.
struct routeWorld {
  std::unique_ptr<internal::sshtest::Sshd> sshd;
  std::string localRuntime, remoteSock;
  pid_t server = -1;

  routeWorld() {
    auto s = internal::sshtest::Sshd::Start();
    if (!s) {
      std::fprintf(stderr, "sshd fixture: %s\n", s.error().message().c_str());
      std::abort();
    }
    sshd = std::move(*s);
    remoteSock = sshd->RuntimeDir() + "/server.sock";
    localRuntime = sshd->Dir() + "/local-runtime";
    ::mkdir(localRuntime.c_str(), 0700);
    ::setenv("JOV_RUNTIME_DIR", localRuntime.c_str(), 1);
    const std::string jov = sshd->RemoteBinDir() + "/jov";
    if (FILE* f = std::fopen(jov.c_str(), "w")) {
      std::fprintf(f, "#!/bin/sh\nASAN_OPTIONS=detect_leaks=0 exec %s \"$@\"\n", JOV_BINARY);
      std::fclose(f);
      ::chmod(jov.c_str(), 0755);
    }
    server = ::fork();
    if (server == 0) {
      ::setenv("JOV_RUNTIME_DIR", sshd->RuntimeDir().c_str(), 1);
      ::setenv("XDG_STATE_HOME", sshd->StateHome().c_str(), 1);
      ::freopen("/dev/null", "w", stdout);
      ::freopen("/dev/null", "w", stderr);
      ::execl(JOV_BINARY, "jov", "server", "run", "--listen", remoteSock.c_str(), (char*)nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 400 && !std::filesystem::exists(remoteSock); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    lc::SSHOptions o;
    o.SSHPath = sshd->SSHPath();
    o.ShareConnections = true;
    lc::SetSSHOptions(o);
  }
  ~routeWorld() {
    (void)lc::CloseSSHTunnels();
    if (server > 0) {
      ::kill(server, SIGTERM);
      ::waitpid(server, nullptr, 0);
    }
  }
  lc::Endpoint endpoint(bool withSocket) const {
    auto ep = lc::ParseEndpoint("ssh://" + sshd->Host() + (withSocket ? remoteSock : ""));
    if (!ep) std::abort();
    return *ep;
  }
};

routeWorld& world() {
  static routeWorld w;
  return w;
}

// One reach: the control connection, closed again; false when it failed.
bool reach(const lc::Endpoint& ep) {
  auto c = lc::dialSSHServer(base::Background(), false, {}, ep);
  if (!c) {
    std::fprintf(stderr, "reach: %s\n", c.error().message().c_str());
    return false;
  }
  (void)c->Close();
  return true;
}

void finish(benchmark::State& state, double total, bool ratio) {
  const double mean = total / double(state.iterations());
  state.counters["mean_ms"] = mean * 1e3;
  if (ratio && sshTrueMean > 0) state.counters["over_ssh"] = mean / sshTrueMean;
}

void BM_SSHTrue(benchmark::State& state) {
  routeWorld& w = world();
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto cmd = base::Command(w.sshd->SSHPath(), {"-T", "--", w.sshd->Host(), "true"});
    const bool ok = !cmd.Run();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ok) state.SkipWithError("ssh true failed");
    state.SetIterationTime(s);
    total += s;
  }
  finish(state, total, false);
  sshTrueMean = total / double(state.iterations());
}

// A new route per iteration: with no socket in the URL and no cache, each
// one asks the host where its server listens.
void BM_ColdReach(benchmark::State& state) {
  routeWorld& w = world();
  lc::SSHOptions o;
  o.SSHPath = w.sshd->SSHPath();
  o.ShareConnections = true;
  lc::SetSSHOptions(o);
  const lc::Endpoint ep = w.endpoint(false);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool ok = reach(ep);
    (void)lc::CloseSSHTunnels();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ok) state.SkipWithError("cold reach failed");
    state.SetIterationTime(s);
    total += s;
  }
  finish(state, total, true);
}

void BM_WarmReach(benchmark::State& state) {
  routeWorld& w = world();
  auto cache = std::make_shared<memSocketCache>();
  const lc::Endpoint ep = w.endpoint(false);
  cache->Store(ep.String(), w.remoteSock);
  lc::SSHOptions o;
  o.SSHPath = w.sshd->SSHPath();
  o.ShareConnections = true;
  o.SocketCache = cache;
  lc::SetSSHOptions(o);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool ok = reach(ep);
    (void)lc::CloseSSHTunnels();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ok) state.SkipWithError("warm reach failed");
    state.SetIterationTime(s);
    total += s;
  }
  finish(state, total, true);
}

void BM_ControlOverLiveRoute(benchmark::State& state) {
  routeWorld& w = world();
  lc::SSHOptions o;
  o.SSHPath = w.sshd->SSHPath();
  o.ShareConnections = true;
  lc::SetSSHOptions(o);
  const lc::Endpoint ep = w.endpoint(true);
  if (!reach(ep)) {
    state.SkipWithError("the route never came up");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool ok = reach(ep);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ok) state.SkipWithError("control connection failed");
    state.SetIterationTime(s);
    total += s;
  }
  (void)lc::CloseSSHTunnels();
  finish(state, total, true);
}

BENCHMARK(BM_SSHTrue)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdReach)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmReach)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ControlOverLiveRoute)->UseManualTime()->Iterations(kRuns * 5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
