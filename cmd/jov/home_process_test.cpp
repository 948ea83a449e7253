// Choosing a home and connecting to it against real `jov server run`
// processes: the chosen server's own host ID lands in home.json, a stopped
// home is reported and never started, and with no home this machine's own
// server is started when autostart allows it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/context.h"
#include "cmd/jov/spawn_test_util.h"
#include "internal/home/home.h"
#include "internal/server/lifecycle/connect.h"
#include "sdk/apiclient/api.h"

namespace {

namespace home = ::internal::home;
namespace lc = ::internal::server::lifecycle;
using namespace std::chrono_literals;

// Takes the whole file and strips newlines and spaces from its end only. A file that cannot be
// opened gives an empty string rather than an error, so a caller has to check for empty before
// comparing.
std::string ReadTrimmed(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  std::string out = s.str();
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Keeps two pretend machines under one temporary tree: this one uses run and state, the second
// uses run2 and state2. They share HOME, so only the runtime and state directories keep their
// sockets and host IDs apart.
class HomeProcess : public jovproc::ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    // These two must match the XDG_RUNTIME_DIR values given in vars() and startSecond().
    privateDir("/run");
    privateDir("/run2");
  }

  // This account: the directories the library reads through its DirEnv and
  // a started server gets as its environment.
  std::map<std::string, std::string> vars() const {
    return {{"HOME", dir_}, {"XDG_RUNTIME_DIR", dir_ + "/run"}, {"XDG_STATE_HOME", dir_ + "/state"}};
  }
  // The pairs in v are appended after the fixed entries without looking for duplicates, so a key
  // such as PATH in v would appear twice instead of replacing the first.
  std::vector<std::string> childEnv(const std::map<std::string, std::string>& v) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "SHELL=/bin/sh", "ASAN_OPTIONS=detect_leaks=0",
                                    "XDG_CONFIG_HOME=" + dir_ + "/config"};
    for (const auto& [k, val] : v) env.push_back(k + "=" + val);
    return env;
  }
  home::ConnectConfig config() const {
    home::ConnectConfig cfg;
    auto v = vars();
    // The lambda holds its own copy of the map, so it stays valid after config() returns. A name
    // outside the map reads as unset and never falls through to the test process's real
    // environment.
    cfg.Environment.getenv = [v](std::string_view name) -> std::optional<std::string> {
      auto it = v.find(std::string(name));
      if (it == v.end()) return std::nullopt;
      return it->second;
    };
    return cfg;
  }
  std::string stateRoot() const { return dir_ + "/state/jov"; }

  // A second machine's server: its own runtime and state directories.
  void startSecond() {
    // Set before the child starts, because the readiness probe below reads it by reference. The
    // file name matters too: the tests expect it as the home's label.
    secondSock_ = dir_ + "/run2/second.sock";
    startServerChild(second_, {"--listen", secondSock_},
                     childEnv({{"HOME", dir_}, {"XDG_RUNTIME_DIR", dir_ + "/run2"}, {"XDG_STATE_HOME", dir_ + "/state2"}}),
                     "second", [&] {
                       // The server counts as ready once a real client connection succeeds, not
                       // merely when its socket file appears. The probe's connection is closed at
                       // once.
                       lc::Config c;
                       c.Server = secondSock_;
                       auto conn = lc::Connect(base::Background(), c);
                       if (conn) (void)conn->Close();
                       return conn.has_value();
                     });
  }
  void stopSecond() { stopServerChild(second_); }

  std::string secondSock_;
  std::unique_ptr<jovproc::fileChild> second_;
};

TEST_F(HomeProcess, ChooseASecondServerThenConnectWhileItIsDown) {
  startSecond();
  auto rec = home::Choose(base::Background(), config(), secondSock_, "");
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  // The host ID is the chosen server's own, not this machine's.
  const std::string secondID = ReadTrimmed(dir_ + "/state2/jov/host-id");
  ASSERT_FALSE(secondID.empty());
  EXPECT_EQ(rec->HostID, secondID);
  EXPECT_FALSE(std::filesystem::exists(stateRoot() + "/host-id"));
  // Resolve gets a newly built config, so what it returns can only come from what Choose stored
  // under this account's directories.
  auto back = home::Resolve(config().Environment);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->Endpoint, secondSock_);
  EXPECT_EQ(back->HostID, secondID);
  EXPECT_EQ(back->Label, "second.sock");
  // The data directory lies under this machine's state root but is keyed by the other server's ID,
  // as in state/jov/homes/<secondID>.
  EXPECT_EQ(*home::DataDir(*back, config().Environment), stateRoot() + "/homes/" + secondID);

  // While it answers, Connect reaches it.
  {
    home::Record r;
    auto conn = home::Connect(base::Background(), config(), &r);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto status = sdk::apiclient::ServerStatus(base::Background(), conn->Control->Api());
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(status->HostID, secondID);
    (void)conn->Close();
  }

  stopSecond();
  // Down: reported by name, and nothing is started, here or there.
  std::atomic<int> factoryCalls{0};
  home::ConnectConfig cfg = config();
  // Autostart is on so that a factory count of zero shows a chosen home is left down even where
  // starting is allowed.
  cfg.Autostart = true;
  cfg.CommandFactory = [&](const lc::Endpoint&, bool) -> base::Result<base::Cmd> {
    ++factoryCalls;
    return base::Unexpected(base::New("not to be called"));
  };
  home::Record r;
  auto down = home::Connect(base::Background(), cfg, &r);
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().message().starts_with("home second.sock is unreachable: ")) << down.error().message();
  EXPECT_NE(base::As<home::UnreachableError>(down.error()), nullptr);
  // The record is filled in even when Connect fails, so a caller can still tell which home was
  // meant.
  EXPECT_EQ(r.HostID, secondID);
  EXPECT_EQ(factoryCalls.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(secondSock_));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/run/jov/server.sock"));
}

TEST_F(HomeProcess, WithNoHomeThisMachinesServerIsStartedWhenAllowed) {
  home::ConnectConfig cfg = config();
  // Not allowed: this machine is named, and nothing runs afterwards.
  {
    home::Record r;
    auto off = home::Connect(base::Background(), cfg, &r);
    ASSERT_FALSE(off.has_value());
    EXPECT_TRUE(off.error().message().starts_with("home this machine is unreachable: ")) << off.error().message();
    EXPECT_EQ(home::String(r.Source), "default");
  }

  cfg.Autostart = true;
  const std::vector<std::string> env = childEnv(vars());
  // The environment is captured by value and built from the same vars() as config(), so the
  // started server and the library agree on the socket and state paths.
  cfg.CommandFactory = [env](const lc::Endpoint& endpoint, bool exitEmpty) -> base::Result<base::Cmd> {
    base::Cmd cmd;
    cmd.path = JOV_BINARY;
    cmd.args = {"jov", "server", "run", "--listen", endpoint.String()};
    if (exitEmpty) cmd.args.emplace_back("--exit-empty");
    cmd.env = env;
    return cmd;
  };
  home::Record r;
  auto conn = home::Connect(base::Background(), cfg, &r);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_TRUE(conn->Started);
  EXPECT_EQ(conn->Endpoint.String(), "unix://" + dir_ + "/run/jov/server.sock");
  EXPECT_EQ(home::String(r.Source), "default");
  auto status = sdk::apiclient::ServerStatus(base::Background(), conn->Control->Api());
  ASSERT_TRUE(status.has_value()) << status.error().message();
  // This machine's data directory is named by the server's own host ID.
  EXPECT_EQ(*home::DataDir(r, cfg.Environment), stateRoot() + "/homes/" + status->HostID);
  // Read while the server still answers, since it cannot be asked for its PID after the stop.
  const int64_t pid = status->PID;
  (void)sdk::apiclient::ServerStop(base::Background(), conn->Control->Api(), {});
  (void)conn->Close();
  const auto until = std::chrono::steady_clock::now() + 60s;
  // Signal 0 delivers nothing and only tests that the process exists. An exited child that has not
  // been reaped still counts as existing, so the wait covers reaping too.
  while (::kill(static_cast<pid_t>(pid), 0) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  // The loop also ends at the deadline, so the process is tested once more to tell an exit from a
  // timeout.
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "the started server still runs";
}

}  // namespace
