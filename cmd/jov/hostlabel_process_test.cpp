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

namespace {

using namespace std::chrono_literals;

class HostLabelProcess : public jovproc::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    privateDir("/run");
    privateDir("/run2");
    localSock_ = dir_ + "/run/jov/server.sock";
    secondSock_ = dir_ + "/run2/second.sock";
    deadSock_ = dir_ + "/run2/dead.sock";
  }
  void startLocal() {
    startServerChild(local_, {}, env(), "local", [&] { return lists(localSock_); });
  }
  void stopLocal() { stopServerChild(local_); }
  // The second server keeps its own state, so its host list is its own.
  void startSecond() {
    startServerChild(second_, {"--listen", secondSock_},
                     env({"XDG_RUNTIME_DIR=" + dir_ + "/run2", "XDG_STATE_HOME=" + dir_ + "/state2"}), "second",
                     [&] { return lists(secondSock_); });
  }
  void stopSecond() { stopServerChild(second_); }
  // Stores a host on the server at endpoint through the API.
  void putHost(const std::string& endpoint, const std::string& label, const std::vector<std::string>& endpoints) {
    std::string list;
    for (const auto& e : endpoints) list += (list.empty() ? "" : ",") + base::Quote(e);
    run r = jov({"-S", endpoint, "api", "call", "hosts.put",
                 fmt::format(R"({{"host":{{"label":{},"endpoints":[{}]}}}})", base::Quote(label), list)});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::string localSock_, secondSock_, deadSock_;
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
  const std::vector<std::string> homeEnv = {"JOV_HOME=" + secondSock_};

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
