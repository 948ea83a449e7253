// The workspace commands as processes: against a real server, and an
// interrupt while a request is waiting.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/removetree.h"
#include "cmd/jov/spawn_test_util.h"
#include "internal/apitest/apitest.h"

namespace {

using namespace std::chrono_literals;

struct workspaceRun {
  int status = -1;
  std::string out, err;
};

// A child with its standard output and error on pipes.
struct workspaceChild {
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
    if (outFd >= 0 || errFd >= 0) {
      ::kill(pid, SIGKILL);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  ~workspaceChild() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
  }
};

class WorkspaceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/jovws.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    sock_ = dir_ + "/server.sock";
  }
  void TearDown() override {
    server_.reset();
    (void)base::RemoveTree(dir_);
  }
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e = {"PATH=/usr/bin:/bin",
                                  "HOME=" + dir_,
                                  "SHELL=/bin/sh",
                                  "JOV_RUNTIME_DIR=" + dir_ + "/run",
                                  "XDG_RUNTIME_DIR=" + dir_,
                                  "XDG_STATE_HOME=" + dir_ + "/state",
                                  "XDG_CONFIG_HOME=" + dir_ + "/config",
                                  "ASAN_OPTIONS=detect_leaks=0"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  workspaceRun jov(std::vector<std::string> args, std::vector<std::string> extra = {}) {
    workspaceChild c;
    args.insert(args.begin(), JOV_BINARY);
    std::vector<std::string> e = env({"JOV_SERVER=" + sock_, "JOV_AUTOSTART=false"});
    e.insert(e.end(), extra.begin(), extra.end());
    c.start(args, e);
    workspaceRun r;
    r.status = c.finish(60s);
    r.out = c.out;
    r.err = c.err;
    return r;
  }
  void startServer() {
    server_ = std::make_unique<workspaceChild>();
    server_->start({JOV_BINARY, "server", "run", "--listen", sock_}, env());
    for (int i = 0; i < 600; ++i) {
      if (jov({"ls", "-q"}).status == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the server never answered";
  }

  std::string dir_, sock_;
  std::unique_ptr<workspaceChild> server_;
};

std::string workspaceFirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

TEST_F(WorkspaceProcess, AgainstARealServer) {
  startServer();
  workspaceRun r = jov({"new", "work"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("session:")) << r.out;
  const std::string session = workspaceFirstLine(r.out);

  r = jov({"ls", "--short=false"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("work"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(session), std::string::npos) << r.out;

  r = jov({"window", "new", "-s", "work", "logs"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("window:")) << r.out;

  r = jov({"split", "-s", "work"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("block:")) << r.out;

  r = jov({"run", "-s", "work", "--wait", "--", "sh", "-c", "exit 3"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_TRUE(r.out.starts_with("block:")) << r.out;

  r = jov({"focus", "-s", "work", "next", "--wrap"});
  EXPECT_EQ(r.status, 0) << r.err;

  r = jov({"window", "ls", "-s", "work"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("logs"), std::string::npos) << r.out;

  // The block side: type into the new terminal and read its screen back.
  r = jov({"split", "-s", "work", "--", "sh"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string block = workspaceFirstLine(r.out);
  r = jov({"block", "ls", "-s", "work", "-q", "--short=false"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(block), std::string::npos) << r.out;
  r = jov({"block", "inspect", "-s", "work", block});
  EXPECT_EQ(r.status, 0) << r.err;
  r = jov({"send", "-s", "work", "-b", block, "echo sent-by-jov-$((6*7))"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = jov({"send-key", "-s", "work", "-b", block, "enter"});
  EXPECT_EQ(r.status, 0) << r.err;
  bool shown = false;
  for (int i = 0; i < 100 && !shown; ++i) {
    r = jov({"capture", "-s", "work", "-b", block});
    ASSERT_EQ(r.status, 0) << r.err;
    shown = r.out.find("sent-by-jov-42") != std::string::npos;
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(shown) << r.out;
  r = jov({"block", "close", "-s", "work", block, block});
  EXPECT_EQ(r.status, 0) << r.err;

  // Destroying the session closes its terminals before it answers, which
  // took more than the default 10 s once on two loaded cores.
  r = jov({"--timeout", "60s", "kill", "work"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = jov({"ls", "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(session), std::string::npos) << r.out;
}

// An interactive command runs after the hooks of the shell's first prompt:
// what the user's PROMPT_COMMAND or precmd function exports reaches it.
TEST_F(WorkspaceProcess, InteractiveRunSeesFirstPromptHooks) {
  {
    // A login bash reads ~/.profile, which reads ~/.bashrc as Debian's does.
    std::ofstream(dir_ + "/.profile") << ". ~/.bashrc\n";
    std::ofstream(dir_ + "/.bashrc") << "PROMPT_COMMAND='export HOOKED=set-by-prompt-command'\n";
    std::ofstream(dir_ + "/.zshrc") << "hook() { export HOOKED=set-by-precmd }\nprecmd_functions=(hook)\n";
  }
  startServer();
  workspaceRun r = jov({"new", "hooks"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& [shell, want] : std::vector<std::pair<std::string, std::string>>{
           {"/bin/bash", "set-by-prompt-command"}, {"/usr/bin/zsh", "set-by-precmd"}}) {
    SCOPED_TRACE(shell);
    r = jov({"run", "-s", "hooks", "--interactive", "--keep-open", "--shell", shell, "--", "printenv", "HOOKED"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string block = workspaceFirstLine(r.out);
    ASSERT_TRUE(block.starts_with("block:")) << r.out;
    bool shown = false;
    for (int i = 0; i < 300 && !shown; ++i) {
      r = jov({"capture", "-s", "hooks", "-b", block});
      ASSERT_EQ(r.status, 0) << r.err << "\nblock " << block;
      shown = r.out.find(want) != std::string::npos;
      if (!shown) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(shown) << r.out;
  }
}

// The capture help's promise: 64 MiB of scrollback holds at least the last
// 100,000 lines of plain 80-column text.
TEST_F(WorkspaceProcess, CaptureReturnsTheLastHundredThousandOf150000Lines) {
  startServer();
  workspaceRun r = jov({"new", "big"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = jov({"run", "-s", "big", "--shell=none", "--", "sh", "-c",
           "awk 'BEGIN { for (i = 1; i <= 150000; i++) printf \"%08d %071d\\n\", i, 0 }'; exec sleep 1000"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string block = workspaceFirstLine(r.out);
  bool done = false;
  for (int i = 0; i < 600 && !done; ++i) {
    r = jov({"capture", "-s", "big", "-b", block, "--trim"});
    ASSERT_EQ(r.status, 0) << r.err;
    done = r.out.find("00150000 ") != std::string::npos;
    if (!done) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(done) << r.out.substr(r.out.size() > 400 ? r.out.size() - 400 : 0);
  size_t lines = 0, first = 0;
  for (size_t at = 0; at < r.out.size();) {
    size_t nl = r.out.find('\n', at);
    if (nl == std::string::npos) nl = r.out.size();
    if (nl - at == 80 && r.out[at + 8] == ' ') {
      if (lines++ == 0) first = std::stoul(r.out.substr(at, 8));
    }
    at = nl + 1;
  }
  EXPECT_GE(lines, 100000u);
  EXPECT_LE(first, 50001u);
  r = jov({"kill", "big"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(WorkspaceProcess, InterruptWhileARequestWaits) {
  internal::apitest::Server silent;
  std::atomic<bool> asked{false};
  silent.OnControl([&](internal::apitest::Peer& p) {
    if (!p.Read()) return;
    if (p.WriteText(internal::apitest::WelcomeJSON())) return;
    while (p.Read()) asked = true;  // never answers
  });
  workspaceChild c;
  c.start({JOV_BINARY, "ls"}, env({"JOV_SERVER=" + silent.SocketPath(), "JOV_AUTOSTART=false"}));
  for (int i = 0; i < 600 && !asked; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(asked);
  ::kill(c.pid, SIGINT);
  EXPECT_EQ(c.finish(30s), 130);
  EXPECT_EQ(c.err, "Error: interrupted\n");
  EXPECT_EQ(c.out, "");
}

TEST_F(WorkspaceProcess, AutostartThenReuse) {
  // No JOV_SERVER: the account's own endpoint below the private runtime
  // directory, started on demand.
  auto autostarted = [&] {
    workspaceChild c;
    c.start({JOV_BINARY, "ls", "-q"}, env());
    workspaceRun r;
    r.status = c.finish(60s);
    r.out = c.out;
    r.err = c.err;
    return r;
  };
  workspaceRun first = autostarted();
  if (first.status != 0) {
    // A server that cannot start yet ends the attempt as a start failure.
    EXPECT_EQ(first.status, 4) << first.err;
    EXPECT_TRUE(first.err.starts_with("Error: starting Jov server: ")) << first.err;
    return;
  }
  workspaceRun second = autostarted();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
}

}  // namespace
