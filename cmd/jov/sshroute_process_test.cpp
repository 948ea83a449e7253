// A server on another host through the built program: `jov -S
// ssh://HOST/SOCKET ...` reaches a real `jov server run` through a real
// loopback sshd (the fixture's host is this machine, so the remote server
// runs here, under the fixture's remote runtime directory). The fixture's
// ssh wrapper is first on PATH; the account's own ~/.ssh is never read.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/atomicfile.h"
#include "base/fs/files.h"
#include "base/fs/removetree.h"
#include "cmd/jov/cutproxy_test_util.h"
#include "cmd/jov/spawn_test_util.h"
#include "cmd/jov/sshroute_test_util.h"
#include "internal/sshtest/sshtest.h"

namespace {

using namespace std::chrono_literals;

using sshroutetest::readText;
using sshroutetest::routeChild;

std::string fmtLine(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "line %05d", i);
  return buf;
}

// The processes whose command line holds needle.
std::vector<pid_t> processesWith(const std::string& needle) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmd = base::ReadFile(e.path().string() + "/cmdline");
    if (cmd && cmd->find(needle) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// How often needle occurs in text.
int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

using jovproc::listenLoopback;

bool waitFor(const std::function<bool()>& cond) { return jovproc::eventually(cond); }

// Answers every connection on fd with "echo: " and what it read first.
class echoServer {
 public:
  explicit echoServer(int fd) : fd_(fd) {
    thread_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ::close(c)) {
        char buf[256];
        const ssize_t n = ::read(c, buf, sizeof buf);
        const std::string answer = "echo: " + std::string(buf, n > 0 ? size_t(n) : 0);
        (void)!::write(c, answer.data(), answer.size());
      }
    });
  }
  ~echoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_;
  std::thread thread_;
};

// What 127.0.0.1:port answers to text, read until it closes; empty when
// the connection fails or is reset.
std::string askLoopback(uint16_t port, const std::string& text) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    (void)!::write(fd, text.data(), text.size());
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

class SSHRouteProcess : public sshroutetest::RouteTest {
 protected:
  std::string url(const std::string& host) const { return "ssh://" + host + remoteSock_; }
  // Stops a server this test did not start itself (autostart's).
  void stopRemoteServer() {
    (void)jov({"server", "stop"}, {"JOV_SERVER=" + remoteSock_, "JOV_AUTOSTART=false"});
  }
  // Waits until path holds needle, or the deadline passes.
  static bool waitForText(const std::string& path, const std::string& needle) {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      if (readText(path).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST_F(SSHRouteProcess, CommandsReachTheRemoteServerThroughTheForwardAndLeaveNoSsh) {
  ASSERT_NO_FATAL_FAILURE(startRemoteServer());
  run r = jov({"-S", url(sshd_->Host()), "new", "work"});
  ASSERT_EQ(r.status, 0) << r.err << "\nsshd:\n" << sshd_->Log();
  r = jov({"-S", url(sshd_->Host()), "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("work"), std::string::npos) << r.out;
  // The remote server's own view.
  r = jov({"ls"}, {"JOV_SERVER=" + remoteSock_, "JOV_AUTOSTART=false"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("work"), std::string::npos) << r.out;

  // -vv shows the route's own lines, without time stamps.
  r = jov({"-vv", "-S", url(sshd_->Host()), "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("INFO ssh tunnel ready"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("DEBUG ssh started"), std::string::npos) << r.err;
  for (size_t at = 0; at < r.err.size();) {
    const size_t end = r.err.find('\n', at);
    const std::string line = r.err.substr(at, end - at);
    EXPECT_TRUE(line.starts_with("DEBUG ") || line.starts_with("INFO ") || line.starts_with("WARN ")) << line;
    at = end == std::string::npos ? r.err.size() : end + 1;
  }

  // Every ssh of those runs ended with its run.
  EXPECT_TRUE(processesWith(":" + remoteSock_).empty()) << "an ssh forward outlived its command";
}

// An ssh:// endpoint whose host ssh would take for an option is refused
// before ssh runs, with the host named.
TEST_F(SSHRouteProcess, AHostThatLooksLikeAnOptionNeverReachesSsh) {
  const std::string ran = dir_ + "/ssh-ran";
  ASSERT_FALSE(base::WriteFileAtomic(sshd_->BinDir() + "/ssh", "#!/bin/sh\necho \"$@\" >> '" + ran + "'\nexit 255\n", 0755));
  run r = jov({"-S", "ssh://-oProxyCommand=x", "ls"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("ssh endpoint \"ssh://-oProxyCommand=x\": the destination \"-oProxyCommand=x\" begins with "
                       "\"-\", which ssh would read as an option"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(ran)) << readText(ran);
}

TEST_F(SSHRouteProcess, AWrongKeyWithoutATerminalSaysWhatSshPrintedAndHowToLetItIn) {
  run r = jov({"-S", url(sshd_->WrongKeyHost()), "ls"});
  // Connection failures exit with 4. ssh printed one line, which is the
  // failure itself, so there is no "ssh printed:" block to add.
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("ssh authentication failed (ssh://" + sshd_->WrongKeyHost() + "): "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Permission denied (publickey)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Add the key to ssh-agent with ssh-add, or run the command in a terminal"), std::string::npos)
      << r.err;
  EXPECT_TRUE(processesWith(":" + remoteSock_).empty());
}

TEST_F(SSHRouteProcess, WithoutASocketTheHostIsAskedAndItsAnswerRemembered) {
  ASSERT_NO_FATAL_FAILURE(installRemoteJov());
  ASSERT_NO_FATAL_FAILURE(startRemoteServer());
  const std::string bare = "ssh://" + sshd_->Host();
  run r = jov({"-S", bare, "new", "work"});
  ASSERT_EQ(r.status, 0) << r.err << "\nsshd:\n" << sshd_->Log();
  // The socket the host named is kept for the next run.
  const std::string remembered = readText(dir_ + "/state/jov/host-endpoints.json");
  EXPECT_NE(remembered.find(remoteSock_), std::string::npos) << remembered;

  r = jov({"-vv", "-S", bare, "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("work"), std::string::npos) << r.out;
  // The remembered socket spares the second run the status command.
  EXPECT_EQ(r.err.find("server status"), std::string::npos) << r.err;
  r = jov({"ls"}, {"JOV_SERVER=" + remoteSock_, "JOV_AUTOSTART=false"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("work"), std::string::npos) << r.out;
  EXPECT_TRUE(processesWith(":" + remoteSock_).empty()) << "an ssh forward outlived its command";
}

TEST_F(SSHRouteProcess, AStoppedRemoteServerIsStartedOnlyWhenAutostartIsAllowed) {
  ASSERT_NO_FATAL_FAILURE(installRemoteJov());
  const std::string bare = "ssh://" + sshd_->Host();
  // Autostart off: the host's status says nothing runs, and nothing is started.
  run r = jov({"-S", bare, "ls"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_FALSE(std::filesystem::exists(remoteSock_)) << r.err;

  r = jov({"-S", bare, "new", "work"}, {});
  ASSERT_EQ(r.status, 0) << r.err << "\nsshd:\n" << sshd_->Log();
  r = jov({"ls"}, {"JOV_SERVER=" + remoteSock_, "JOV_AUTOSTART=false"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("work"), std::string::npos) << r.out;
  stopRemoteServer();
  EXPECT_TRUE(processesWith(":" + remoteSock_).empty()) << "an ssh forward outlived its command";
}

TEST_F(SSHRouteProcess, DialStdioCarriesAConnectionOverSshsStandardStreams) {
  ASSERT_NO_FATAL_FAILURE(installRemoteJov());
  ASSERT_NO_FATAL_FAILURE(startRemoteServer());
  const std::string in = dir_ + "/request";
  ASSERT_FALSE(base::WriteFileAtomic(in, "GET /nowhere HTTP/1.1\r\nHost: jov\r\nConnection: close\r\n\r\n"));
  routeChild c;
  ASSERT_EQ(jovproc::spawnChild(c.pid,
                                {sshd_->SSHPath(), "-T", "--", sshd_->Host(), "jov", "__internal", "dial-stdio",
                                 "--server", remoteSock_},
                                env(), {{0, -1, in, O_RDONLY},
                                        {1, -1, dir_ + "/stdio.out", O_WRONLY | O_CREAT | O_TRUNC},
                                        {2, -1, dir_ + "/stdio.err", O_WRONLY | O_CREAT | O_TRUNC}}),
            0);
  EXPECT_EQ(c.wait(), 0) << readText(dir_ + "/stdio.err");
  EXPECT_TRUE(readText(dir_ + "/stdio.out").starts_with("HTTP/1.1 ")) << readText(dir_ + "/stdio.out");
}

TEST_F(SSHRouteProcess, TwoProcessesAtOnceEachRunTheirOwnTunnel) {
  ASSERT_NO_FATAL_FAILURE(startRemoteServer());
  // The first process holds its route open while it streams events.
  routeChild first;
  first.start({JOV_BINARY, "-vv", "-S", url(sshd_->Host()), "events"}, env({"JOV_AUTOSTART=false"}),
              dir_ + "/first");
  ASSERT_TRUE(waitForText(first.errPath, "ssh tunnel ready")) << readText(first.errPath);

  // The second finds the first one's forward socket taken and runs its own
  // in a directory of its own, which it removes when it ends.
  run r = jov({"-vv", "-S", url(sshd_->Host()), "new", "work"});
  ASSERT_EQ(r.status, 0) << r.err << "\nfirst:\n" << readText(first.errPath);
  EXPECT_NE(r.err.find(dir_ + "/run/ssh/p"), std::string::npos) << r.err;
  EXPECT_EQ(::kill(first.pid, 0), 0) << "the first process ended early: " << readText(first.errPath);
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/run/ssh")) {
    EXPECT_FALSE(e.path().filename().string().starts_with("p")) << e.path() << " outlived its process";
  }
  // The first one's events saw the second one's session.
  EXPECT_TRUE(waitForText(first.outPath, "work")) << readText(first.outPath);

  // Interrupted, it still closes its tunnel on the way out.
  ::kill(first.pid, SIGINT);
  EXPECT_EQ(first.wait(), 130) << readText(first.errPath);
  EXPECT_NE(readText(first.errPath).find("ssh tunnel closed"), std::string::npos) << readText(first.errPath);
  EXPECT_TRUE(processesWith(":" + remoteSock_).empty()) << "an ssh forward outlived its command";
}

// The route's connection cut mid-copy (the host's sshd for it killed, its
// listener kept), each way: the copy says the connection was lost and the
// destination is unchanged, the destination is, and the server closes the
// copy's block, which the command could no longer reach, within the grace.
TEST_F(SSHRouteProcess, ACopyCutWithItsRouteSaysSoAndLeavesNoBlock) {
  ASSERT_NO_FATAL_FAILURE(startRemoteServer({"JOV_TEST_RECONNECT_GRACE=3s"}));
  const std::vector<std::string> direct = {"JOV_SERVER=" + remoteSock_, "JOV_AUTOSTART=false"};
  run r = jov({"-S", url(sshd_->Host()), "new", "work"});
  ASSERT_EQ(r.status, 0) << r.err << "\nsshd:\n" << sshd_->Log();
  // 32 MiB that no compression on the way shortens, on both sides: the
  // remote server's home is the fixture's home, so ":big" is dir_/home/big.
  for (const std::string& d : {dir_ + "/big", dir_ + "/home/big"}) {
    std::filesystem::create_directories(d);
    std::FILE* f = std::fopen((d + "/blob").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::string chunk(1 << 20, '\0');
    uint64_t x = 88172645463325252ull;
    for (int mib = 0; mib < 32; mib++) {
      for (size_t i = 0; i < chunk.size(); i++) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        chunk[i] = char(x);
      }
      ASSERT_EQ(std::fwrite(chunk.data(), 1, chunk.size(), f), chunk.size());
    }
    std::fclose(f);
  }
  // The copies reach the remote server through a proxy there that lets
  // 4 MiB through each way and then holds, so however slow the machine
  // each copy is still in flight, its staging directory filling, when its
  // route is cut.
  jovproc::cutProxy held(sshd_->RuntimeDir() + "/held.sock", remoteSock_);
  ASSERT_TRUE(held.ok());
  held.holdAfter(4 << 20);
  const std::string heldURL = "ssh://" + sshd_->Host() + held.path();
  auto listed = [&] {
    run b = jov({"block", "ls"}, direct);
    EXPECT_EQ(b.status, 0) << b.err;
    return b.out.find("jov cp") != std::string::npos;
  };
  auto namesIn = [](const std::string& d) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };

  struct Case {
    std::string name;
    std::string source, dest;  // as typed
    std::string landing;       // where the staging directory fills
    std::string staging;       // its prefix
  } cases[] = {
      {"upload", dir_ + "/big", ":in/", dir_ + "/home/in", ".jov-fs-"},
      {"download", ":big", dir_ + "/down/", dir_ + "/down", ".jov-cp-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(c.landing);
    ASSERT_FALSE(base::WriteFileAtomic(c.landing + "/kept", "kept\n"));
    routeChild cp;
    cp.start({JOV_BINARY, "-S", heldURL, "cp", "-r", c.source, c.dest}, env({"JOV_AUTOSTART=false"}),
             dir_ + "/cp-" + c.name);
    bool filling = false;
    int status = -1;
    for (int i = 0; i < 6000 && !filling; ++i) {
      for (const auto& e : std::filesystem::directory_iterator(c.landing)) {
        std::error_code ec;
        if (e.path().filename().string().starts_with(c.staging) &&
            std::filesystem::file_size(e.path() / "big" / "blob", ec) > 0) {
          filling = true;
        }
      }
      if (!filling && cp.exited(&status)) break;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(filling) << "the copy never began: " << status << " " << readText(cp.errPath);
    EXPECT_TRUE(listed());

    const auto cut = std::chrono::steady_clock::now();
    for (pid_t pid : sshd_->SessionPIDs()) ::kill(pid, SIGKILL);
    EXPECT_EQ(cp.wait(), 1) << readText(cp.errPath);
    const std::string err = readText(cp.errPath);
    EXPECT_NE(err.find("the connection to the server was lost before the copy finished; the destination is "
                       "unchanged"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("status -1"), std::string::npos) << err;

    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() - cut < 3s + 10s) {
      gone = !listed();
      if (!gone) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(gone) << "the cut copy's block is still there";
    // The server's side removes its staging directory as its stream ends.
    std::vector<std::string> left;
    for (bool clean = false; !clean && std::chrono::steady_clock::now() - cut < 3s + 10s;) {
      left = namesIn(c.landing);
      clean = left == std::vector<std::string>{"kept"};
      if (!clean) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(left, std::vector<std::string>{"kept"}) << "the destination is as it was";
    EXPECT_EQ(readText(c.landing + "/kept"), "kept\n");
  }
}

// A host whose sshd forwards no sockets: every connection is one ssh
// session running `jov __internal dial-stdio` there.
// A forward through ssh outlives sshd going away: once sshd is back, the
// ssh tunnel and then the forward's control connection come back soon
// enough that a person retrying by hand does not notice the wait.
TEST_F(SSHRouteProcess, AForwardCarriesTrafficSoonAfterSshdComesBack) {
  ASSERT_NO_FATAL_FAILURE(startRemoteServer());
  run r = jov({"-S", url(sshd_->Host()), "new", "work"});
  ASSERT_EQ(r.status, 0) << r.err << "\nsshd:\n" << sshd_->Log();
  uint16_t target = 0, local = 0;
  int tfd = listenLoopback(&target);
  ASSERT_GE(tfd, 0);
  echoServer echo(tfd);
  ::close(listenLoopback(&local));  // a port that was free a moment ago

  routeChild fwd;
  fwd.start({JOV_BINARY, "-v", "-S", url(sshd_->Host()), "forward", "new", "-s", "work", "-L",
             std::to_string(local) + ":127.0.0.1:" + std::to_string(target)},
            env({"JOV_AUTOSTART=false"}), dir_ + "/fwd");
  auto flowsWithin = [&](std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (askLoopback(local, "ping") == "echo: ping") return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  ASSERT_TRUE(flowsWithin(60s)) << readText(fwd.errPath);

  // Stopped for 15 s, and then for 10 s, which falls between the tries of
  // a back-off that doubles past a few seconds.
  int losses = 0;
  for (const auto down : {15s, 10s}) {
    SCOPED_TRACE(testing::Message() << "sshd stopped for " << down.count() << "s");
    ASSERT_EQ(sshd_->Stop(), base::Error());
    ++losses;
    ASSERT_TRUE(waitFor([&] { return count(readText(fwd.errPath), "lost the connection to the server; reconnecting") == losses; }))
        << readText(fwd.errPath);
    std::this_thread::sleep_for(down);
    ASSERT_EQ(sshd_->Restart(), base::Error());
    const auto back = std::chrono::steady_clock::now();
    const bool flowed = flowsWithin(5s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
    RecordProperty("ms_to_traffic_after_" + std::to_string(down.count()) + "s_down", std::to_string(took.count()));
    EXPECT_TRUE(flowed && took < 5s) << "no traffic within 5s of sshd's return (" << took.count() << " ms):\n"
                                     << readText(fwd.errPath);
    ASSERT_TRUE(flowsWithin(60s)) << "the forward never came back:\n" << readText(fwd.errPath);
  }

  ::kill(fwd.pid, SIGINT);
  EXPECT_EQ(fwd.wait(), 0) << readText(fwd.errPath);
}

class SSHStdioProcess : public SSHRouteProcess {
 protected:
  internal::sshtest::SshdOptions sshdOptions() const override { return {{"AllowStreamLocalForwarding no"}}; }

  // Waits until no process on this machine runs a bridge any more.
  static bool bridgesGone() {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      if (processesWith("dial-stdio").empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST_F(SSHStdioProcess, CommandsAndALongCaptureGoOverTheBridgeWhenTheHostWillNotForward) {
  ASSERT_NO_FATAL_FAILURE(installRemoteJov());
  ASSERT_NO_FATAL_FAILURE(startRemoteServer());
  // The host as a user would name it: its address and port.
  const std::string target = url("127.0.0.1:" + std::to_string(sshd_->Port()));
  run r = jov({"--timeout", "60s", "-vv", "-S", target, "new", "stdiowork"});
  ASSERT_EQ(r.status, 0) << r.err << "\nsshd:\n" << sshd_->Log();
  // This sshd lets the tunnel up and fails each forwarded connection, so
  // the route gives the forward up after its recoveries.
  EXPECT_NE(r.err.find("INFO ssh host refused the forward, using dial-stdio"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("__internal dial-stdio"), std::string::npos) << "the bridge's ssh command: " << r.err;

  r = jov({"--timeout", "60s", "-vv", "-S", target, "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("stdiowork"), std::string::npos) << r.out;
  // The refusal is remembered: no tunnel is tried again.
  EXPECT_NE(r.err.find("INFO ssh host refused to forward before, using dial-stdio"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("ssh tunnel ready"), std::string::npos) << r.err;
  // The remote server's own view.
  r = jov({"ls"}, {"JOV_SERVER=" + remoteSock_, "JOV_AUTOSTART=false"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("stdiowork"), std::string::npos) << r.out;

  // Ten thousand lines come back whole, in order, through the bridge.
  r = jov({"--timeout", "60s", "-S", target, "run", "-s", "stdiowork", "--shell=none", "--", "sh", "-c",
           "awk 'BEGIN { for (i = 1; i <= 10000; i++) printf \"line %05d\\n\", i }'; exec sleep 1000"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string block = r.out.substr(0, r.out.find('\n'));
  ASSERT_TRUE(block.starts_with("block:")) << r.out;
  bool done = false;
  for (int i = 0; i < 300 && !done; ++i) {
    r = jov({"--timeout", "60s", "-S", target, "capture", "-s", "stdiowork", "-b", block, "--trim"});
    ASSERT_EQ(r.status, 0) << r.err;
    done = r.out.find("line 10000") != std::string::npos;
    if (!done) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(done) << r.out.substr(r.out.size() > 400 ? r.out.size() - 400 : 0);
  int next = 1;
  for (size_t at = 0; at < r.out.size();) {
    size_t nl = r.out.find('\n', at);
    if (nl == std::string::npos) nl = r.out.size();
    const std::string line = r.out.substr(at, nl - at);
    if (line.starts_with("line ")) {
      ASSERT_EQ(line, fmtLine(next)) << "a line went missing or out of order";
      ++next;
    }
    at = nl + 1;
  }
  EXPECT_EQ(next, 10001);

  r = jov({"--timeout", "60s", "-S", target, "kill", "stdiowork"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(bridgesGone()) << "a bridge outlived its command";
}

class SSHStdioBusyHostProcess : public SSHStdioProcess {
 protected:
  // sshd drops every new login while another is still authenticating.
  // Here the client and the host share the same cores, so the client's
  // side of the key exchange also delays the host's one login place; the
  // default post-quantum exchange costs the client about 0.1 s of CPU per
  // login, curve25519 about 0.015 s.
  internal::sshtest::SshdOptions sshdOptions() const override {
    return {{"AllowStreamLocalForwarding no", "MaxStartups 1:100:1", "KexAlgorithms curve25519-sha256"}};
  }
};

// Each command logs in twice (the status run that names the host's jov,
// then the bridge), so the ten commands make 20 logins that this host takes
// one after the other, each holding its one place 130-750 ms depending on
// the load; the rest wait out the login retries' back-off. What this shows
// is that the login retries carry every command through such a host, even
// when the clients share two cores with it.
TEST_F(SSHStdioBusyHostProcess, TenParallelCommandsAllGetThroughAHostThatDropsLogins) {
  ASSERT_NO_FATAL_FAILURE(installRemoteJov());
  ASSERT_NO_FATAL_FAILURE(startRemoteServer());
  run r = jov({"-S", url(sshd_->Host()), "new", "stdiowork"});
  ASSERT_EQ(r.status, 0) << r.err << "\nsshd:\n" << sshd_->Log();
  std::vector<std::unique_ptr<routeChild>> kids;
  for (int i = 0; i < 10; ++i) {
    kids.push_back(std::make_unique<routeChild>());
    kids.back()->start({JOV_BINARY, "--timeout", "120s", "-S", url(sshd_->Host()), "ls"}, env({"JOV_AUTOSTART=false"}),
                       dir_ + "/busy" + std::to_string(i));
  }
  for (auto& k : kids) {
    const int status = k->wait();
    EXPECT_EQ(status, 0) << readText(k->errPath);
    EXPECT_NE(readText(k->outPath).find("stdiowork"), std::string::npos) << readText(k->outPath);
  }
  EXPECT_TRUE(bridgesGone()) << "a bridge outlived its command";
}

// A host whose server listens only on a named pipe, as on Windows: its jov
// reports only an "npipe:" listener, and its dial-stdio is the real one,
// joined to a real server.
TEST_F(SSHRouteProcess, ANamedPipeHostIsReachedOverTheBridgeAndRememberedForADay) {
  ASSERT_NO_FATAL_FAILURE(startRemoteServer());
  const std::string path = sshd_->RemoteBinDir() + "/jov";
  const std::string script = std::string("#!/bin/sh\n") + "echo \"$*\" >> '" + dir_ + "/host.log'\n" +
                             "case \"$*\" in\n"
                             "*dial-stdio*) ASAN_OPTIONS=detect_leaks=0 JOV_SERVER='" + remoteSock_ + "' exec " +
                             JOV_BINARY + " \"$@\";;\n"
                             "*) echo '{\"listeners\":[{\"endpoint\":\"npipe:////./pipe/jov\",\"transport\":"
                             "\"named_pipe\",\"primary\":true}]}';;\n"
                             "esac\n";
  ASSERT_FALSE(base::WriteFileAtomic(path, script, 0755));
  const std::string bare = "ssh://" + sshd_->Host();

  run r = jov({"-vv", "-S", bare, "new", "pipework"});
  ASSERT_EQ(r.status, 0) << r.err << "\nsshd:\n" << sshd_->Log();
  EXPECT_NE(r.err.find("INFO ssh host's server listens only on a named pipe, as on Windows, using dial-stdio"),
            std::string::npos)
      << r.err;
  const std::string stateFile = dir_ + "/state/jov/host-endpoints.json";
  EXPECT_NE(readText(stateFile).find("found_at"), std::string::npos) << readText(stateFile);
  EXPECT_NE(readText(dir_ + "/host.log").find("__internal dial-stdio --autostart=false"), std::string::npos)
      << "the host starts its server through its status, not through the bridge: " << readText(dir_ + "/host.log");

  // Remembered: the next run asks the host nothing before its bridge.
  ASSERT_FALSE(base::WriteFileAtomic(dir_ + "/host.log", ""));
  r = jov({"-vv", "-S", bare, "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("pipework"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("INFO ssh host is remembered as listening only on a named pipe, using dial-stdio"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(readText(dir_ + "/host.log"), "__internal dial-stdio --autostart=false\n");

  // A remembered program that is gone is forgotten and the host asked
  // again, within the same command.
  const std::string remembered = readText(stateFile);
  const std::string moved = std::regex_replace(remembered, std::regex(R"("jov":\s*"jov")"), R"("jov": "~/.local/bin/jov")");
  ASSERT_NE(moved, remembered) << remembered;
  ASSERT_FALSE(base::WriteFileAtomic(stateFile, moved));
  r = jov({"-vv", "-S", bare, "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("pipework"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("INFO ssh host did not run jov as remembered, asking it again"), std::string::npos) << r.err;
  EXPECT_NE(readText(stateFile).find(R"("jov": "jov")"), std::string::npos) << readText(stateFile);
}

}  // namespace
