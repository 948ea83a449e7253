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

#include "cmd/jov/spawn_test_util.h"

namespace {

using namespace std::chrono_literals;

using waitProc = jovproc::pipeChild;

class WaitProcess : public jovproc::ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    startServer();
  }
  // Every program here, the server too, knows the test's server as its own.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const override {
    return ProcessTest::env(
        jovproc::mergeEnv({"JOV_RUNTIME_DIR", "JOV_SERVER=" + sock_, "JOV_AUTOSTART=false"}, extra));
  }
  void startJov(waitProc& p, std::vector<std::string> args) {
    args.insert(args.begin(), JOV_BINARY);
    p.start(args, env());
  }
  std::string created(std::vector<std::string> args) {
    run r = jov(std::move(args));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }
  // Until as many clients as wanted are attached to session work; the
  // listing itself attaches to none.
  bool attachedToWork(bool any) {
    for (int i = 0; i < 300; ++i) {
      run r = jov({"client", "ls", "-s", "work", "--all", "-q"});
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
  run r;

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
  run r = jov({"actions"});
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
