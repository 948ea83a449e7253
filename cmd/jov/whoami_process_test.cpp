// jov whoami typed into a terminal of a real server, and the Tailscale
// commands against a real Linux server, which runs no Tailscale node.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/removetree.h"
#include "cmd/jov/spawn_test_util.h"

namespace {

using namespace std::chrono_literals;

struct whoamiRun {
  int status = -1;
  std::string out, err;
};

// A child with its standard output and error on pipes.
struct whoamiChild {
  pid_t pid = -1;
  int outFd = -1, errFd = -1;
  std::string out, err;

  void start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int op[2], ep[2];
    ASSERT_EQ(::pipe2(op, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(ep, O_CLOEXEC), 0);
    const int rc = jovproc::spawnChild(pid, argv, env, {jovproc::devNull(0), {1, op[1]}, {2, ep[1]}});
    ::close(op[1]);
    ::close(ep[1]);
    outFd = op[0];
    errFd = ep[0];
    ASSERT_EQ(rc, 0);
  }
  // Reads both pipes until the child ends or limit passes; the status, or -1.
  int finish(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (outFd >= 0 || errFd >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
      if (::poll(p, 2, int(left.count())) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        int& fd = i == 0 ? outFd : errFd;
        if (fd < 0 || p[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fd);
          fd = -1;
        } else {
          (i == 0 ? out : err).append(buf, size_t(n));
        }
      }
    }
    if (outFd >= 0 || errFd >= 0) ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  ~whoamiChild() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 500 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
  }
};

class WhoamiProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/jovwho.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    sock_ = dir_ + "/server.sock";
  }
  void TearDown() override {
    server_.reset();
    (void)base::RemoveTree(dir_);
  }
  std::vector<std::string> env() const {
    return {"PATH=/usr/bin:/bin",
            "HOME=" + dir_,
            "SHELL=/bin/sh",
            "JOV_RUNTIME_DIR=" + dir_ + "/run",
            "XDG_RUNTIME_DIR=" + dir_,
            "XDG_STATE_HOME=" + dir_ + "/state",
            "XDG_CONFIG_HOME=" + dir_ + "/config",
            "ASAN_OPTIONS=detect_leaks=0"};
  }
  whoamiRun jov(std::vector<std::string> args, std::vector<std::string> extra = {"JOV_AUTOSTART=false"}) {
    whoamiChild c;
    args.insert(args.begin(), JOV_BINARY);
    std::vector<std::string> e = env();
    e.push_back("JOV_SERVER=" + sock_);
    e.insert(e.end(), extra.begin(), extra.end());
    c.start(args, e);
    whoamiRun r;
    r.status = c.finish(60s);
    r.out = c.out;
    r.err = c.err;
    return r;
  }
  void startServer() {
    server_ = std::make_unique<whoamiChild>();
    // As a server that jov started has it: JOV_SERVER names the server in
    // its own environment, and so in every terminal's.
    std::vector<std::string> e = env();
    e.push_back("JOV_SERVER=" + sock_);
    e.push_back("JOV_AUTOSTART=false");
    server_->start({JOV_BINARY, "server", "run", "--listen", sock_}, e);
    for (int i = 0; i < 600; ++i) {
      if (jov({"ls", "-q"}).status == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the server never answered";
  }

  std::string dir_, sock_;
  std::unique_ptr<whoamiChild> server_;
};

std::string whoamiFirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// The value of the last line of text that begins with key.
std::string whoamiLineValue(const std::string& text, const std::string& key) {
  const size_t at = text.rfind("\n" + key);
  if (at == std::string::npos) return "";
  const size_t from = at + 1 + key.size();
  std::string v = text.substr(from, text.find('\n', from) - from);
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

TEST_F(WhoamiProcess, InsideATerminalOfARealServer) {
  startServer();
  whoamiRun r = jov({"new", "work"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string session = whoamiFirstLine(r.out);
  ASSERT_TRUE(session.starts_with("session:")) << r.out;
  r = jov({"split", "-s", "work", "--", "sh"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string block = whoamiFirstLine(r.out);
  ASSERT_TRUE(block.starts_with("block:")) << r.out;
  r = jov({"window", "ls", "-s", "work", "-q", "--short=false"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string window = whoamiFirstLine(r.out);
  ASSERT_TRUE(window.starts_with("window:")) << r.out;

  // As a person would: the command typed into the terminal, the screen read.
  r = jov({"send", "-s", "work", "-b", block, "clear; " + std::string(JOV_BINARY) + " whoami; echo whoami-done-$((6*7))"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = jov({"send-key", "-s", "work", "-b", block, "enter"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string screen;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    r = jov({"capture", "-s", "work", "-b", block});
    ASSERT_EQ(r.status, 0) << r.err;
    screen = "\n" + r.out;
    if (screen.find("whoami-done-42") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(screen.find("whoami-done-42"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\nyou: "), std::string::npos) << screen;
  EXPECT_EQ(whoamiLineValue(screen, "endpoint: "), "unix://" + sock_) << screen;
  EXPECT_EQ(whoamiLineValue(screen, "session: "), session) << screen;
  EXPECT_EQ(whoamiLineValue(screen, "window: "), window) << screen;
  EXPECT_EQ(whoamiLineValue(screen, "block: "), block) << screen;

  // Outside any terminal the place is empty.
  r = jov({"whoami"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("session: -\nwindow: -\nblock: -\n")) << r.out;
}

TEST_F(WhoamiProcess, TailscaleOnALinuxServer) {
  startServer();
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"on"}, {"off"}, {"login"}, {"rename", "studio"}}) {
    std::vector<std::string> args = {"server", "tailscale"};
    args.insert(args.end(), words.begin(), words.end());
    whoamiRun r = jov(args);
    EXPECT_EQ(r.status, 1) << words.front() << ": " << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    EXPECT_NE(r.err.find("this server does not support Tailscale"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  whoamiRun r = jov({"server", "tailscale", "pair"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: this server does not support Tailscale\n");
  EXPECT_EQ(r.out, "");
  // The status says nothing of a Tailscale the server cannot run.
  r = jov({"server", "status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("tailscale"), std::string::npos) << r.out;
}

TEST_F(WhoamiProcess, TailscaleStartsNoServer) {
  // Autostart on, as a person has it: still no server is started.
  for (const std::vector<std::string>& words : {std::vector<std::string>{"on"}, {"off"}, {"pair"}}) {
    std::vector<std::string> args = {"server", "tailscale"};
    args.insert(args.end(), words.begin(), words.end());
    whoamiRun r = jov(args, {});
    EXPECT_EQ(r.status, 1) << words.front() << ": " << r.err;
    EXPECT_NE(r.err.find("not running"), std::string::npos) << words.front() << ": " << r.err;
  }
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(sock_, ec));
}

}  // namespace
