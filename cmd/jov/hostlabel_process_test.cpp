// `jov -S LABEL` through the built program, against real `jov server run`
// processes: this machine's own server at the default endpoint, which is
// the home and keeps the host list, and a second server at a socket of its
// own. The host studio leads to the second server behind an endpoint where
// nothing listens.
//
// Bare host names that must fail as endpoints are "localhost": any other
// name would be asked of the machine's name server.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/files.h"
#include "base/text/format.h"
#include "cmd/jov/spawn_test_util.h"
#include "internal/server/lifecycle/connect.h"

namespace {

namespace lc = ::internal::server::lifecycle;
using namespace std::chrono_literals;

std::string readText(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string();
}

class HostLabelProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/jovlabel.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    for (const char* sub : {"/run", "/run2"}) {
      std::filesystem::create_directories(dir_ + sub);
      std::filesystem::permissions(dir_ + sub, std::filesystem::perms::owner_all);
    }
    localSock_ = dir_ + "/run/jov/server.sock";
    secondSock_ = dir_ + "/run2/second.sock";
    deadSock_ = dir_ + "/run2/dead.sock";
  }
  void TearDown() override {
    for (auto* c : {&second_, &local_}) {
      if (*c && (*c)->pid > 0) {
        ::kill((*c)->pid, SIGTERM);
        (*c)->wait(60s);
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::vector<std::string> env(const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> v = {{"PATH", "/usr/bin:/bin"},
                                            {"SHELL", "/bin/sh"},
                                            {"ASAN_OPTIONS", "detect_leaks=0"},
                                            {"HOME", dir_},
                                            {"XDG_RUNTIME_DIR", dir_ + "/run"},
                                            {"XDG_STATE_HOME", dir_ + "/state"},
                                            {"XDG_CONFIG_HOME", dir_ + "/config"},
                                            {"JOV_AUTOSTART", "false"}};
    for (const auto& [k, val] : extra) v[k] = val;
    std::vector<std::string> out;
    for (const auto& [k, val] : v) out.push_back(k + "=" + val);
    return out;
  }

  struct run {
    int status = -1;
    std::string out, err;
  };
  run jov(std::vector<std::string> args, const std::map<std::string, std::string>& extra = {}) {
    jovproc::fileChild c;
    args.insert(args.begin(), JOV_BINARY);
    c.start(args, env(extra), dir_ + "/cmd" + std::to_string(++runs_));
    run r;
    r.status = c.wait();
    r.out = readText(c.outPath);
    r.err = readText(c.errPath);
    return r;
  }

  void waitFor(const std::string& endpoint, jovproc::fileChild& child) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      lc::Config c;
      c.Server = endpoint;
      if (auto conn = lc::Connect(base::Background(), c)) {
        (void)conn->Close();
        return;
      }
      int status = 0;
      ASSERT_FALSE(child.exited(&status)) << "the server exited with " << status;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the server at " << endpoint << " never answered";
  }
  void startLocal() {
    local_ = std::make_unique<jovproc::fileChild>();
    local_->start({JOV_BINARY, "server", "run"}, env(), dir_ + "/local");
    waitFor(localSock_, *local_);
  }
  void stopLocal() {
    ASSERT_EQ(::kill(local_->pid, SIGTERM), 0);
    EXPECT_EQ(local_->wait(60s), 0);
    local_.reset();
  }
  // The second server keeps its own state, so its host list is its own.
  void startSecond() {
    second_ = std::make_unique<jovproc::fileChild>();
    second_->start({JOV_BINARY, "server", "run", "--listen", secondSock_},
                   env({{"XDG_RUNTIME_DIR", dir_ + "/run2"}, {"XDG_STATE_HOME", dir_ + "/state2"}}),
                   dir_ + "/second");
    waitFor(secondSock_, *second_);
  }
  void stopSecond() {
    ASSERT_EQ(::kill(second_->pid, SIGTERM), 0);
    EXPECT_EQ(second_->wait(60s), 0);
    second_.reset();
  }
  // Stores a host on the server at endpoint through the API.
  void putHost(const std::string& endpoint, const std::string& label, const std::vector<std::string>& endpoints) {
    std::string list;
    for (const auto& e : endpoints) list += (list.empty() ? "" : ",") + base::Quote(e);
    run r = jov({"-S", endpoint, "api", "call", "hosts.put",
                 fmt::format(R"({{"host":{{"label":{},"endpoints":[{}]}}}})", base::Quote(label), list)});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::string dir_, localSock_, secondSock_, deadSock_;
  int runs_ = 0;
  std::unique_ptr<jovproc::fileChild> local_, second_;
};

TEST_F(HostLabelProcess, ALabelReachesItsHostThroughTheEndpointThatAnswers) {
  ASSERT_NO_FATAL_FAILURE(startLocal());
  ASSERT_NO_FATAL_FAILURE(startSecond());
  ASSERT_NO_FATAL_FAILURE(putHost(localSock_, "studio", {deadSock_, secondSock_}));

  // Found whatever the case; the session is made on the second server.
  run r = jov({"-S", "Studio", "new", "fromlabel"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = jov({"-S", secondSock_, "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("fromlabel"), std::string::npos) << r.out;
  r = jov({"ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("fromlabel"), std::string::npos) << "made on this machine's server:\n" << r.out;

  // With the second server stopped, every endpoint is explained, the one
  // that answered last time first.
  ASSERT_NO_FATAL_FAILURE(stopSecond());
  r = jov({"-S", "studio", "ls"});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("Error: host \"studio\" could not be reached:\n  " + secondSock_ + ": "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\n  " + deadSock_ + ": "), std::string::npos) << r.err;

  // A label that names no host is tried as an endpoint, and its error is
  // the one shown.
  r = jov({"-S", "localhost", "ls"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err.find("could not be reached:"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("looking up"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("localhost"), std::string::npos) << r.err;
}

TEST_F(HostLabelProcess, AHostOfARemoteHomeIsFoundThroughItAndThenInItsCopy) {
  ASSERT_NO_FATAL_FAILURE(startLocal());
  ASSERT_NO_FATAL_FAILURE(startSecond());
  ASSERT_NO_FATAL_FAILURE(putHost(secondSock_, "localhost", {localSock_}));
  ASSERT_EQ(jov({"new", "mine"}).status, 0);
  const std::map<std::string, std::string> homeEnv = {{"JOV_HOME", secondSock_}};

  // No copy of the home's list yet: the label fails as an endpoint, and the
  // home's full list has it.
  run r = jov({"-S", "localhost", "ls"}, homeEnv);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("mine"), std::string::npos) << r.out;

  // The listing saved a copy, which serves with the home stopped.
  ASSERT_NO_FATAL_FAILURE(stopSecond());
  r = jov({"-S", "LOCALHOST", "ls"}, homeEnv);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("mine"), std::string::npos) << r.out;
}

}  // namespace
