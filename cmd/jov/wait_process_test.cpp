// jov wait and jov actions as a person types them, against a real
// `jov server run`: terminals whose programs exit, a time limit, a session
// killed and a server killed while a wait follows its events.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/removetree.h"
#include "cmd/jov/spawn_test_util.h"

namespace {

using namespace std::chrono_literals;

// A child with its standard output and error on pipes.
struct waitProc {
  pid_t pid = -1;
  int fds[2] = {-1, -1};
  std::string out, err;

  void start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int op[2], ep[2];
    ASSERT_EQ(::pipe2(op, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(ep, O_CLOEXEC), 0);
    const int rc = jovproc::spawnChild(pid, argv, env, {jovproc::devNull(0), {1, op[1]}, {2, ep[1]}});
    ::close(op[1]);
    ::close(ep[1]);
    fds[0] = op[0];
    fds[1] = ep[0];
    ASSERT_EQ(rc, 0);
  }
  // Reads both pipes until the child ends (killed after limit); its exit
  // status, or -1 when a signal ended it.
  int finish(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (fds[0] >= 0 || fds[1] >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
      if (::poll(p, 2, int(left.count())) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i] < 0 || p[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i], buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i]);
          fds[i] = -1;
        } else {
          (i == 0 ? out : err).append(buf, size_t(n));
        }
      }
    }
    if (fds[0] >= 0 || fds[1] >= 0) ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  ~waitProc() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

struct waitRun {
  int status = -1;
  std::string out, err;
};

class WaitProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/jovwait.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    sock_ = dir_ + "/server.sock";
    server_ = std::make_unique<waitProc>();
    server_->start({JOV_BINARY, "server", "run", "--listen", sock_}, env());
    for (int i = 0; i < 600; ++i) {
      if (jov({"ls", "-q"}).status == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the server never answered";
  }
  void TearDown() override {
    server_.reset();
    (void)base::RemoveTree(dir_);
  }
  std::vector<std::string> env() const {
    return {"PATH=/usr/bin:/bin",
            "HOME=" + dir_,
            "SHELL=/bin/sh",
            "XDG_RUNTIME_DIR=" + dir_,
            "XDG_STATE_HOME=" + dir_ + "/state",
            "XDG_CONFIG_HOME=" + dir_ + "/config",
            "ASAN_OPTIONS=detect_leaks=0",
            "JOV_SERVER=" + sock_,
            "JOV_AUTOSTART=false"};
  }
  void startJov(waitProc& p, std::vector<std::string> args) {
    args.insert(args.begin(), JOV_BINARY);
    p.start(args, env());
  }
  waitRun jov(std::vector<std::string> args) {
    waitProc p;
    startJov(p, std::move(args));
    waitRun r;
    r.status = p.finish(60s);
    r.out = p.out;
    r.err = p.err;
    return r;
  }
  std::string created(std::vector<std::string> args) {
    waitRun r = jov(std::move(args));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }
  // Until as many clients as wanted are attached to session work; the
  // listing itself attaches to none.
  bool attachedToWork(bool any) {
    for (int i = 0; i < 300; ++i) {
      waitRun r = jov({"client", "ls", "-s", "work", "--all", "-q"});
      if (r.status == 0 && r.out.empty() != any) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Starts the wait once the commands before it have left the session, and
  // returns once it is attached.
  void startAttachedWait(waitProc& p, std::vector<std::string> args) {
    ASSERT_TRUE(attachedToWork(false));
    startJov(p, std::move(args));
    ASSERT_TRUE(attachedToWork(true));
  }

  std::string dir_, sock_;
  std::unique_ptr<waitProc> server_;
};

TEST_F(WaitProcess, TerminalsWindowsAndSessions) {
  ASSERT_EQ(jov({"new", "work"}).status, 0);

  // The program exits while the wait follows the terminal's events: it
  // waits for a file that the test makes once the wait is attached.
  const std::string go = dir_ + "/go";
  const std::string b = created(
      {"run", "-s", "work", "--", "sh", "-c", "while [ ! -e '" + go + "' ]; do sleep 0.05; done; exit 3"});
  ASSERT_TRUE(b.starts_with("block:")) << b;
  {
    waitProc exiting;
    startAttachedWait(exiting, {"wait", b});
    std::ofstream(go).put('\n');
    EXPECT_EQ(exiting.finish(60s), 3) << exiting.err;
    EXPECT_EQ(exiting.out, "");
    EXPECT_EQ(exiting.err, "Error: exit status 3\n");
  }
  waitRun r;

  // A terminal kept open after its program exited: the recorded exit, at once.
  r = jov({"run", "-s", "work", "--keep-open", "--wait", "--", "sh", "-c", "exit 3"});
  ASSERT_EQ(r.status, 3) << r.err;
  const std::string kept = r.out.substr(0, r.out.find('\n'));
  const auto started = std::chrono::steady_clock::now();
  r = jov({"wait", "--json", kept});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "{\"exit_code\":3,\"error\":\"exit status 3\"}\n");
  EXPECT_EQ(r.err, "Error: exit status 3\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  const std::string sleeping = created({"run", "-s", "work", "--", "sleep", "100"});
  r = jov({"wait", "--for", "1s", sleeping});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.err.starts_with("Error: wait timed out after 1s")) << r.err;

  r = jov({"wait", "block:00000000-0000-4000-8000-000000000000"});
  EXPECT_EQ(r.status, 3) << r.err;

  // The first window of work ends with its session.
  waitProc window;
  startAttachedWait(window, {"wait", "--json", "-s", "work", "1"});
  r = jov({"kill", "work"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(window.finish(60s), 0) << window.err;
  EXPECT_TRUE(window.out.starts_with("{\"session_id\":\"session:") || window.out.starts_with("{\"window_id\":"))
      << window.out;
  EXPECT_EQ(window.err, "");
}

TEST_F(WaitProcess, ServerKilledDuringAWait) {
  // A session's wait sends nothing after its attach, so once it is attached
  // it follows the events; a request still in flight would fail as a
  // request (status 1) instead.
  ASSERT_EQ(jov({"new", "work"}).status, 0);
  ASSERT_EQ(jov({"run", "-s", "work", "--", "sleep", "100"}).status, 0);
  waitProc waiting;
  startAttachedWait(waiting, {"wait", "--json", "work"});
  ASSERT_EQ(::kill(server_->pid, SIGKILL), 0);
  EXPECT_EQ(waiting.finish(60s), 4) << waiting.err;
  EXPECT_EQ(waiting.out, "");
  EXPECT_TRUE(waiting.err.starts_with("Error: server went away: ") ||
              waiting.err.starts_with("Error: server closed the event stream: "))
      << waiting.err;
}

TEST_F(WaitProcess, Actions) {
  waitRun r = jov({"actions"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("NAME ")) << r.out;
  for (std::string_view row : {"com.brindlewharf.terminal.clear", "com.brindlewharf.terminal.reset"}) {
    const size_t at = r.out.find("\n" + std::string(row) + " ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string line = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
    EXPECT_NE(line.find(row.ends_with("clear") ? "Clear Terminal" : "Reset Terminal"), std::string::npos) << line;
  }

  r = jov({"actions", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\n  \"actions\": [\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n  ]\n}\n")) << r.out;
  EXPECT_NE(r.out.find("\"title\": \"Clear Terminal\""), std::string::npos);
  // One object with one member: no other member starts at its first level.
  EXPECT_EQ(r.out.find("\n  \"", 2), std::string::npos) << r.out;
}

}  // namespace
