// jov home and jov hosts as a person types them, against two real
// `jov server run` processes in a temporary directory: this machine's own
// server at the default endpoint, and the home at a socket of its own,
// chosen with jov home set. The home is stopped and started again to hold
// a change and deliver it, and jov hosts check meets a reachable host, a
// socket nothing listens on and a listener that speaks no HTTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/jov/spawn_test_util.h"

namespace {

using namespace std::chrono_literals;

using Ran = jovproc::run;

// Accepts TCP connections on loopback and answers each with a line that is
// no HTTP, then closes it.
class Babbler {
 public:
  Babbler() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR) continue;
          return;
        }
        char buf[1024];
        (void)::recv(c, buf, sizeof buf, 0);
        const char line[] = "SSH-2.0-OpenSSH_9.2\r\n";
        (void)::send(c, line, sizeof line - 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~Babbler() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class HostsProcess : public jovproc::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    privateDir("/run");
    privateDir("/runhome");
    homeSock_ = dir_ + "/runhome/home.sock";
    localSock_ = dir_ + "/run/jov/server.sock";
    limit_ = 90s;
  }
  void startLocal() {
    startServerChild(local_, {}, env(), "local", [&] { return lists(localSock_); });
  }
  void startHome() {
    startServerChild(home_, {"--listen", homeSock_},
                     env({"XDG_RUNTIME_DIR=" + dir_ + "/runhome", "XDG_STATE_HOME=" + dir_ + "/statehome"}), "home",
                     [&] { return lists(homeSock_); });
  }
  void stopHome() { stopServerChild(home_); }
  // A Unix socket file that nothing listens on.
  std::string deadSocket() {
    const std::string path = dir_ + "/dead.sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
    return path;
  }

  std::string homeSock_, localSock_;
  std::unique_ptr<jovproc::fileChild> home_, local_;
};

TEST_F(HostsProcess, AHomeChosenAwayAndBackWithItsHostsHeldDeliveredAndChecked) {
  startLocal();
  startHome();

  Ran r = jov({"home", "set", "unix://" + homeSock_, "--label", "studio"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("Home is now studio \\(host [0-9a-f-]{8}…\\), reached at unix://" +
                                                 homeSock_ + "\\.\n")))
      << r.out;

  r = jov({"hosts", "add", "web", "unix://" + localSock_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Added web to studio.\n");

  r = jov({"home"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("home:      studio                             unix://" + homeSock_ + "\n")) << r.out;
  EXPECT_NE(r.out.find("\nhost:      "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nyou:       "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nconfig:    "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nfrom:      " + dir_ + "/state/jov/home.json\n"), std::string::npos) << r.out;
  r = jov({"home", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"source\": \"file\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"principal\": {"), std::string::npos) << r.out;

  // The home away: the copy with its age, and a held addition.
  stopHome();
  r = jov({"hosts", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("^studio is not reachable\\. Showing its hosts as of \\d+s ago\\.\n")))
      << r.err;
  EXPECT_NE(r.out.find("web "), std::string::npos) << r.out;

  const std::string dead = deadSocket();
  r = jov({"hosts", "add", "db", "unix://" + dead});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "studio is not reachable. Holding \"db\" on this machine. It will be sent to studio the next time jov hosts "
            "can reach it.\n");
  r = jov({"hosts"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\ndb +unix://" + dead + " +studio +held\n"))) << r.out;

  // Back: the next listing sends the held change, and the home keeps it.
  startHome();
  r = jov({"hosts"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Sent 1 held change to studio.\n");
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\ndb +unix://" + dead + " +studio +stored\n"))) << r.out;
  r = jov({"hosts", "--json"}, {"JOV_HOME=" + homeSock_});
  EXPECT_NE(r.out.find("\"label\": \"db\""), std::string::npos) << r.out;

  // The check: reachable, not reachable from here, down.
  Babbler babbler;
  r = jov({"hosts", "add", "box", babbler.url()});
  ASSERT_EQ(r.status, 0) << r.err;
  r = jov({"hosts", "check"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("LABEL  STATUS")) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nbox +down +" + babbler.url() + " +\\S"))) << r.out;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\ndb +not reachable from here +unix://" + dead + " +nothing listens on the socket\n")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nweb +reachable +unix://" + localSock_ + "\n"))) << r.out;
  r = jov({"hosts", "check", "--json", "WEB"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"status\": \"reachable\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\"label\": \"db\""), std::string::npos) << r.out;

  // JOV_HOME wins for one command and blocks both changes.
  r = jov({"home"}, {"JOV_HOME=" + homeSock_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nfrom:      JOV_HOME\n"), std::string::npos) << r.out;
  for (const auto& args : std::vector<std::vector<std::string>>{{"home", "set", localSock_}, {"home", "unset"}}) {
    r = jov(args, {"JOV_HOME=" + homeSock_});
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_NE(r.err.find("the home is set by JOV_HOME, unset it to change home.json"), std::string::npos) << r.err;
  }

  // The home's machine identity replaced: it now reports another host ID.
  stopHome();
  const std::string idFile = dir_ + "/statehome/jov/host-id";
  ASSERT_TRUE(std::filesystem::exists(idFile)) << idFile;
  {
    std::ofstream f(idFile, std::ios::trunc);
    f << "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b\n";
  }
  startHome();
  r = jov({"home"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.err, std::regex("warning: home studio now reports host ID "
                                                 "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b, but reported \\S+ when it "
                                                 "was chosen\\. It may be a different machine\\. Run jov home set to "
                                                 "follow it\\.\n")))
      << r.err;
  r = jov({"home", "--json"});
  EXPECT_NE(r.err.find("warning: home studio now reports host ID"), std::string::npos) << "also with --json";

  r = jov({"home", "unset"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Home is this machine again.\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/state/jov/home.json"));
}

}  // namespace
