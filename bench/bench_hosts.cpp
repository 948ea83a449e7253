// Reaching a server by host label against reaching it by its socket, on one
// real `jov server run` that is this machine's server and the home, with the
// host studio leading back to its own socket:
// - BM_JovLs/label runs `jov -S studio ls`, BM_JovLs/socket `jov -S SOCKET ls`
//   (goal: label ≤ 1.5× socket; the label costs one more local connection
//   and one hosts.list);
// - BM_Connect/host is ConnectHost with the remembered endpoint,
//   BM_Connect/lifecycle the lifecycle's Connect to that endpoint (goal ≤ 1.1×);
// - BM_CheckHosts/32 is CheckHosts of 32 hosts that all lead to that socket,
//   BM_CheckHosts/1 the check of one of them by its label (goal ≤ 3×: the
//   checks run together).
// Compare real_time of the two rows of each pair.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/spawn.h"
#include "internal/home/check.h"
#include "internal/home/dial.h"
#include "internal/home/lookup.h"
#include "internal/server/lifecycle/connect.h"

namespace {

namespace fs = std::filesystem;
namespace home = ::internal::home;
namespace lc = ::internal::server::lifecycle;

struct World {
  std::string root, sock;
  pid_t server = -1;
  home::Host host;

  std::vector<std::string> env() const {
    return {"PATH=/usr/bin:/bin",
            "HOME=" + root,
            "SHELL=/bin/sh",
            "XDG_RUNTIME_DIR=" + root + "/run",
            "XDG_STATE_HOME=" + root + "/state",
            "XDG_CONFIG_HOME=" + root + "/config",
            "JOV_AUTOSTART=false"};
  }
  lc::DirEnv dirEnv() const {
    lc::DirEnv e;
    const std::string r = root;
    e.getenv = [r](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return r;
      if (name == "XDG_RUNTIME_DIR") return r + "/run";
      if (name == "XDG_STATE_HOME") return r + "/state";
      return std::nullopt;
    };
    return e;
  }
  bool runJov(std::vector<std::string> args) const {
    args.insert(args.begin(), JOV_BINARY);
    pid_t pid = spawnQuiet(args, env());
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

World& world() {
  static World* w = [] {
    auto* w = new World;
    std::string t = (fs::exists("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/jovbenchhosts.XXXXXX");
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    w->root = t;
    fs::create_directories(w->root + "/run");
    fs::permissions(w->root + "/run", fs::perms::owner_all);
    w->sock = w->root + "/run/jov/server.sock";
    w->server = spawnQuiet({JOV_BINARY, "server", "run"}, w->env());
    bool up = false;
    for (int i = 0; i < 600 && !up; ++i) {
      up = w->runJov({"ls"});
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!up || !w->runJov({"api", "call", "hosts.put",
                           R"({"host":{"label":"studio","endpoints":[")" + w->sock + R"("]}})"})) {
      std::abort();
    }
    home::HostsConfig cfg;
    cfg.Connect.Environment = w->dirEnv();
    cfg.Timeout = std::chrono::seconds(10);
    auto found = home::FindHost(base::Background(), cfg, "studio");
    if (!found || !found->second) std::abort();
    w->host = found->first;
    std::atexit([] {
      ::kill(world().server, SIGTERM);
      ::waitpid(world().server, nullptr, 0);
      std::error_code ec;
      fs::remove_all(world().root, ec);
    });
    return w;
  }();
  return *w;
}

void BM_JovLs(benchmark::State& state) {
  World& w = world();
  const std::string server = state.range(0) == 0 ? "studio" : w.sock;
  state.SetLabel(state.range(0) == 0 ? "label" : "socket");
  for (auto _ : state) {
    if (!w.runJov({"-S", server, "ls"})) {
      state.SkipWithError("jov ls failed");
      return;
    }
  }
}
BENCHMARK(BM_JovLs)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Connect(benchmark::State& state) {
  World& w = world();
  home::ConnectConfig cfg;
  cfg.Environment = w.dirEnv();
  const bool viaHost = state.range(0) == 0;
  state.SetLabel(viaHost ? "host" : "lifecycle");
  if (viaHost) {
    // Remembered from the first success, as after any earlier run.
    auto first = home::ConnectHost(base::Background(), cfg, w.host);
    if (!first) {
      state.SkipWithError(first.error().message().c_str());
      return;
    }
    (void)first->Close();
  }
  for (auto _ : state) {
    base::Result<lc::Connection> conn;
    if (viaHost) {
      conn = home::ConnectHost(base::Background(), cfg, w.host);
    } else {
      lc::Config c;
      c.Server = w.sock;
      c.Environment = cfg.Environment;
      conn = lc::Connect(base::Background(), c);
    }
    if (!conn) {
      state.SkipWithError(conn.error().message().c_str());
      return;
    }
    (void)conn->Close();
  }
}
BENCHMARK(BM_Connect)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CheckHosts(benchmark::State& state) {
  World& w = world();
  home::HostsConfig cfg;
  cfg.Connect.Environment = w.dirEnv();
  cfg.Timeout = std::chrono::seconds(10);
  // 32 more hosts on the same socket, added once for both rows.
  static const bool added = [&] {
    for (int i = 0; i < 32; ++i) {
      if (!home::AddHost(base::Background(), cfg, "check" + std::to_string(i), {w.sock}, "", "")) return false;
    }
    return true;
  }();
  if (!added) {
    state.SkipWithError("adding the hosts failed");
    return;
  }
  const bool all = state.range(0) == 32;
  std::vector<std::string> labels;
  if (all) {
    for (int i = 0; i < 32; ++i) labels.push_back("check" + std::to_string(i));
  } else {
    labels.push_back("check0");
  }
  for (auto _ : state) {
    auto got = home::CheckHosts(base::Background(), cfg, labels);
    if (!got || got->Checks.size() != labels.size()) {
      state.SkipWithError(got ? "wrong number of checks" : got.error().message().c_str());
      return;
    }
    for (const auto& c : got->Checks) {
      if (c.Status != home::HostReachable) {
        state.SkipWithError(c.Detail.c_str());
        return;
      }
    }
  }
}
BENCHMARK(BM_CheckHosts)->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
