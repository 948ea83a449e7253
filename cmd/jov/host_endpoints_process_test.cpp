// A host of the host list with several ssh endpoints, through the built
// program and a real loopback sshd: an endpoint that never answers gives
// way to the next one within the command's --timeout, the endpoint that
// answered is tried first next time and named where a command sends the
// person to the host, and a host that will not forward the server's socket
// says so once. This machine's server holds the host list; the host's
// server runs here too, under the fixture's remote runtime directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/atomicfile.h"
#include "base/fs/files.h"
#include "base/fs/removetree.h"
#include "cmd/jov/spawn_test_util.h"
#include "internal/sshtest/sshtest.h"

namespace {

using namespace std::chrono_literals;

struct routeChild : jovproc::fileChild {
  routeChild() { limit = std::chrono::seconds(120); }
};

std::string readText(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string();
}

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

// A loopback port that never lets ssh in, in one of three ways:
// - kDropped: a listener whose accept queue is full, so the kernel drops
//   every further SYN and connect() hangs, as behind a firewall that drops
//   packets;
// - kSilent: a listener that accepts and then never says a word, so ssh
//   hangs waiting for the host's greeting; it counts the connections;
// - kRefused: a port bound but not listening, refused at once.
class deadPort {
 public:
  enum Kind { kDropped, kSilent, kRefused };

  explicit deadPort(Kind kind) : kind_(kind) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback(0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (kind == kDropped) {
      // A backlog of 0 holds one connection; the second one, never
      // accepted either, makes sure the queue is full.
      EXPECT_EQ(::listen(fd_, 0), 0);
      for (int i = 0; i < 2; ++i) fillers_.push_back(connectNonBlocking());
    } else if (kind == kSilent) {
      EXPECT_EQ(::listen(fd_, 16), 0);
      thread_ = std::thread([this] {
        for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
          accepted_.fetch_add(1);
          held_.push_back(c);
        }
      });
    }
  }
  ~deadPort() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    for (int c : held_) ::close(c);
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

  // For kDropped: a new connection does not get through within a while,
  // which a loopback listener that answers SYNs does at once.
  bool dropsSYNs() {
    const int c = connectNonBlocking();
    pollfd p{c, POLLOUT, 0};
    const int ready = ::poll(&p, 1, 300);
    ::close(c);
    return ready == 0;
  }

 private:
  int connectNonBlocking() const {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa = loopback(port_);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return c;
  }

  Kind kind_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
  std::vector<int> held_;  // only the accepting thread touches it until the join
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class HostEndpointsProcess : public ::testing::Test {
 protected:
  virtual internal::sshtest::SshdOptions sshdOptions() const { return {}; }
  void SetUp() override {
    auto sshd = internal::sshtest::Sshd::Start(sshdOptions());
    if (!sshd) GTEST_SKIP() << sshd.error().message();
    sshd_ = std::move(*sshd);
    char t[] = "/tmp/jovhostep.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    std::filesystem::create_directories(dir_ + "/home");
    std::filesystem::create_directories(dir_ + "/run");
    std::filesystem::permissions(dir_ + "/run", std::filesystem::perms::owner_all);
    remoteSock_ = sshd_->RuntimeDir() + "/server.sock";
    // The host's own jov, found on its PATH.
    const std::string path = sshd_->RemoteBinDir() + "/jov";
    const std::string script = std::string("#!/bin/sh\nASAN_OPTIONS=detect_leaks=0 exec ") + JOV_BINARY + " \"$@\"\n";
    ASSERT_FALSE(base::WriteFileAtomic(path, script, 0755));
  }
  void TearDown() override {
    for (auto* s : {&remote_, &local_}) {
      if (*s) (*s)->stop(30s);
      s->reset();
    }
    if (!dir_.empty()) (void)base::RemoveTree(dir_);
  }
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e = {"PATH=" + sshd_->BinDir() + ":/usr/bin:/bin",
                                  "HOME=" + dir_ + "/home",
                                  "SHELL=/bin/sh",
                                  "JOV_RUNTIME_DIR=" + dir_ + "/run",
                                  "XDG_RUNTIME_DIR=" + dir_,
                                  "XDG_STATE_HOME=" + dir_ + "/state",
                                  "XDG_CONFIG_HOME=" + dir_ + "/home/.config",
                                  "JOV_AUTOSTART=false",
                                  "ASAN_OPTIONS=detect_leaks=0"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  struct ran {
    int status = -1;
    std::string out, err;
    std::chrono::steady_clock::duration took{};
  };
  ran jov(std::vector<std::string> args, std::vector<std::string> extra = {}) {
    routeChild c;
    args.insert(args.begin(), JOV_BINARY);
    const auto start = std::chrono::steady_clock::now();
    c.start(args, env(std::move(extra)), dir_ + "/cmd" + std::to_string(++runs_));
    ran r;
    r.status = c.wait();
    r.took = std::chrono::steady_clock::now() - start;
    r.out = readText(c.outPath);
    r.err = readText(c.errPath);
    return r;
  }
  void startServer(std::unique_ptr<routeChild>& slot, std::vector<std::string> args, std::vector<std::string> e,
                   const std::vector<std::string>& probe, const std::string& what) {
    slot = std::make_unique<routeChild>();
    args.insert(args.begin(), {JOV_BINARY, "server", "run"});
    slot->start(args, e, dir_ + "/" + what);
    ASSERT_TRUE(jovproc::eventually([&] { return jov(probe).status == 0; }))
        << what << " never answered: " << readText(slot->errPath);
  }
  // This machine's server, which holds the host list.
  void startLocalServer() { startServer(local_, {}, env(), {"ls", "-q"}, "local"); }
  // The host's server, as the host's own account would run it.
  void startRemoteServer() {
    std::vector<std::string> e = env();
    e[3] = "JOV_RUNTIME_DIR=" + sshd_->RuntimeDir();
    e[5] = "XDG_STATE_HOME=" + sshd_->StateHome();
    startServer(remote_, {"--listen", remoteSock_}, e, {"-S", remoteSock_, "ls", "-q"}, "remote");
  }
  std::string endpointAt(uint16_t port) const { return "ssh://127.0.0.1:" + std::to_string(port) + remoteSock_; }
  std::string goodEndpoint() const { return endpointAt(static_cast<uint16_t>(sshd_->Port())); }
  std::string rememberedFile() const { return dir_ + "/state/jov/host-endpoints.json"; }

  std::unique_ptr<internal::sshtest::Sshd> sshd_;
  std::string dir_, remoteSock_;
  int runs_ = 0;
  std::unique_ptr<routeChild> local_, remote_;
};

TEST_F(HostEndpointsProcess, AnEndpointThatDoesNotAnswerGivesWayToTheNextAndTheOneThatAnsweredIsUsedAfter) {
  ASSERT_NO_FATAL_FAILURE(startLocalServer());
  ASSERT_NO_FATAL_FAILURE(startRemoteServer());
  ASSERT_EQ(jov({"-S", remoteSock_, "new", "there"}).status, 0);
  // Two ssh endpoints share the time: the one that hangs may take half of
  // it before the next one is tried, which leaves the other half to a
  // login on a slow machine.
  constexpr auto kTimeout = 30s;
  struct row {
    const char* name;
    deadPort::Kind kind;
  };
  const row rows[] = {
      {"its packets dropped", deadPort::kDropped},
      {"it never greets", deadPort::kSilent},
      {"it refuses", deadPort::kRefused},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    deadPort dead(r.kind);
    if (r.kind == deadPort::kDropped) {
      ASSERT_TRUE(dead.dropsSYNs()) << "the kernel answered a SYN past a full queue";
    }
    const std::string label = "box" + std::to_string(++n);
    const std::string deadEndpoint = endpointAt(dead.port());
    ran add = jov({"hosts", "add", label, deadEndpoint, goodEndpoint()});
    ASSERT_EQ(add.status, 0) << add.err;

    ran first = jov({"--timeout", "30s", "-S", label, "ls"});
    ASSERT_EQ(first.status, 0) << first.err << "\nsshd:\n" << sshd_->Log();
    EXPECT_NE(first.out.find("there"), std::string::npos) << first.out;
    EXPECT_LT(first.took, kTimeout);
    EXPECT_NE(readText(rememberedFile()).find(goodEndpoint()), std::string::npos) << readText(rememberedFile());

    // The next command goes straight to the endpoint that answered.
    const int before = dead.accepted();
    ran second = jov({"-vv", "--timeout", "30s", "-S", label, "ls"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find("there"), std::string::npos) << second.out;
    EXPECT_EQ(second.err.find(":" + std::to_string(dead.port())), std::string::npos) << second.err;
    EXPECT_EQ(dead.accepted(), before);

    // A command that works only on the host names the way that works.
    ran stop = jov({"-S", label, "server", "stop"});
    EXPECT_EQ(stop.status, 2) << stop.err;
    EXPECT_NE(stop.err.find("Run it on that host instead: ssh ssh://127.0.0.1:" + std::to_string(sshd_->Port()) +
                            " jov server stop\n"),
              std::string::npos)
        << stop.err;
  }
  EXPECT_EQ(jov({"-S", remoteSock_, "ls", "-q"}).status, 0) << "the host's server is still running";
}

TEST_F(HostEndpointsProcess, WithNothingRememberedTheFirstSshEndpointIsNamed) {
  ASSERT_NO_FATAL_FAILURE(startLocalServer());
  deadPort dead(deadPort::kRefused);
  ASSERT_EQ(jov({"hosts", "add", "box", endpointAt(dead.port()), goodEndpoint()}).status, 0);
  ran stop = jov({"-S", "box", "server", "stop"});
  EXPECT_EQ(stop.status, 2) << stop.err;
  EXPECT_NE(stop.err.find("Run it on that host instead: ssh ssh://127.0.0.1:" + std::to_string(dead.port()) +
                          " jov server stop\n"),
            std::string::npos)
      << stop.err;
}

class HostWithoutForwardingProcess : public HostEndpointsProcess {
 protected:
  internal::sshtest::SshdOptions sshdOptions() const override { return {{"AllowStreamLocalForwarding no"}}; }
};

TEST_F(HostWithoutForwardingProcess, TheRefusalIsSaidOnceForEachTimeItIsRemembered) {
  ASSERT_NO_FATAL_FAILURE(startRemoteServer());
  const std::string warning = "warning: " + goodEndpoint().substr(0, goodEndpoint().find(remoteSock_)) +
                              " does not allow forwarding to the server's socket, so Jov reaches that server through "
                              "a bridge over ssh's standard streams instead";
  ran r = jov({"--timeout", "60s", "-S", goodEndpoint(), "new", "bridged"});
  ASSERT_EQ(r.status, 0) << r.err << "\nsshd:\n" << sshd_->Log();
  EXPECT_EQ(count(r.err, warning), 1) << r.err;

  // Remembered: the next commands go straight to the bridge and say nothing.
  for (int i = 0; i < 2; ++i) {
    r = jov({"--timeout", "60s", "-S", goodEndpoint(), "ls"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("bridged"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }

  // Once the remembered refusal is old, the forward is tried again, and the
  // new refusal is said again.
  const std::string remembered = readText(rememberedFile());
  const std::string aged = std::regex_replace(remembered, std::regex(R"re("\d{4}-\d\d-\d\dT[0-9:]+Z")re"),
                                              "\"2020-01-01T00:00:00Z\"");
  ASSERT_NE(aged, remembered) << remembered;
  ASSERT_FALSE(base::WriteFileAtomic(rememberedFile(), aged));
  r = jov({"--timeout", "60s", "-S", goodEndpoint(), "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.err, warning), 1) << r.err;
}

}  // namespace
