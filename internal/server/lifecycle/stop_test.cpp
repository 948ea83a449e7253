/*
 * Tests stopping against a real second process, since pidfds, signals and socket credentials
 * cannot be checked within one. The fixture starts this same test binary again, filtered to one
 * test that turns into a fake server when two environment variables are set. The mode passed in
 * the environment selects how that server answers or reacts, and a link at the endpoint's path
 * tells the parent that it is up. Tests then call the stop functions and poll the child's pidfd to
 * see whether it ended.
 */
#include "internal/server/lifecycle/stop.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/exec/exec.h"
#include "base/fs/files.h"
#include "base/fs/removetree.h"
#include "base/json/json.h"
#include "base/text/format.h"
#include "internal/apitest/apitest.h"
#include "internal/processlock/processlock.h"
#include "internal/server/lifecycle/claim.h"
#include "internal/server/lifecycle/dirs.h"
#include "sdk/apitypes/control.h"

namespace internal::server::lifecycle {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- the fake server

// Answers server.status (with the pid and instance its mode says) and
// server.stop on a socket linked at the given path. "serve" exits at
// SIGTERM; "stubborn" ignores it; "busy" refuses idle stops.
void StopChildServe(const std::string& socket, const std::string& mode) {
  // An ignored SIGTERM leaves the process running, so the caller's wait has to run out.
  if (mode == "stubborn") ::signal(SIGTERM, SIG_IGN);
  // The test kills this process: its socket's directory goes with the test's.
  apitest::Server srv({.Dir = std::filesystem::path(socket).parent_path().string()});
  std::atomic<bool> stop{false};
  // Pid 1 is neither the child that owns the socket nor a process whose parent is that child, so
  // the identity check fails.
  const int64_t pid = mode == "unrelated" ? 1 : ::getpid();
  const std::string instance = mode == "noinstance" ? "" : "inst-" + std::to_string(::getpid());
  srv.OnControl([&](apitest::Peer& p) {
    if (!p.Read()) return;
    if (p.WriteText(apitest::WelcomeJSON())) return;
    for (;;) {
      auto m = p.Read();
      if (!m) return;
      sdk::apitypes::StreamRequest req;
      // A frame that does not parse is skipped without an answer, and the loop goes on reading.
      if (base::json::Unmarshal(m->data, req)) continue;
      if (req.Method == "server.stop" && mode == "busy") {
        (void)p.WriteText(fmt::format(
            R"({{"type":"response","id":{},"error":{{"code":"conflict","message":"the server has 1 session","status":409}}}})",
            base::Quote(req.ID)));
        continue;
      }
      // Methods without a case of their own get an empty object as a successful answer.
      std::string payload = "{}";
      if (req.Method == "server.status") {
        payload = fmt::format(R"({{"pid":{},"instance_id":"{}","started_at":"2026-01-02T03:04:05Z","exit_empty":false,)"
                              R"("session_count":0,"config":{{"generation":1,"hash":""}}}})",
                              pid, instance);
      } else if (req.Method == "server.stop") {
        // Set before the answer is written, so the main thread may leave its loop first; the short
        // sleep after that loop covers the gap.
        stop = true;
      }
      (void)p.WriteText(fmt::format(R"({{"type":"response","id":{},"payload":{}}})", base::Quote(req.ID), payload));
    }
  });
  ::unlink(socket.c_str());
  // The server listens on its own path, and the endpoint's path is only a link to it. The link is
  // made after the handler is installed, so whoever finds it can already be answered.
  if (::symlink(srv.SocketPath().c_str(), socket.c_str()) != 0) _exit(3);
  std::printf("ready\n");
  std::fflush(stdout);
  // Ends by itself after about 30 seconds (600 rounds of 50 ms) if neither a stop nor a signal
  // arrives, so a lost child does not linger.
  for (int i = 0; i < 600 && !stop; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(100ms);  // the stop's answer goes out
  ::unlink(socket.c_str());
}

TEST(StopChild, Run) {
  const char* mode = std::getenv("JOV_STOP_CHILD");
  const char* socket = std::getenv("JOV_STOP_SOCKET");
  // In an ordinary run the variables are unset and this test is skipped; it serves only in the
  // child.
  if (!mode || !socket) GTEST_SKIP() << "only as a fake server";
  StopChildServe(socket, mode);
  // Leaves at once, without going back into the test runner.
  _exit(0);
}

// ---------------------------------------------------------------- the tests

class StopFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/jovstop.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    ASSERT_FALSE(base::MkdirAll(dir_ + "/run", 0700));
    cfg_.RuntimeDir = dir_ + "/run";
    cfg_.StateDir = dir_ + "/state";
    cfg_.ShutdownTimeout = 5s;
    // Hides the real environment, so a JOV_SERVER set where the tests run can neither pick the
    // server nor add a prefix to the compared messages.
    cfg_.Environment.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    cfg_.Environment.machine_key = [] { return std::string(); };
    ep_ = *defaultEndpoint(cfg_.RuntimeDir);
    cfg_.Server = ep_.String();
  }
  void TearDown() override {
    // The child must be dead before its directory is removed. Tests that have already reaped
    // theirs reset the pointer or start another.
    if (child_) {
      (void)child_->Kill();
      (void)child_->Wait();
    }
    (void)base::RemoveTree(dir_);
  }

  // Starts the fake server and waits until it answers.
  void StartServer(const std::string& mode) {
    char buf[4096];
    // readlink writes no terminating zero, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string exe(buf, static_cast<size_t>(n));
    base::Cmd cmd;
    cmd.path = exe;
    cmd.args = {exe, "--gtest_filter=StopChild.Run"};
    std::vector<std::string> env = base::Environ();
    env.push_back("JOV_STOP_CHILD=" + mode);
    env.push_back("JOV_STOP_SOCKET=" + ep_.Address());
    cmd.env = env;
    ASSERT_FALSE(cmd.Start());
    child_ = cmd.process;
    for (int i = 0; i < 500; i++) {
      struct stat st{};
      // stat follows the link, so this succeeds only when both the link and the socket behind it
      // exist. The wait lasts about 5 seconds at most (500 rounds of 10 ms).
      if (::stat(ep_.Address().c_str(), &st) == 0) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the fake server did not come up";
  }
  bool ChildExited() {
    pollfd p{.fd = child_->Pidfd(), .events = POLLIN, .revents = 0};
    // A pidfd turns readable when its process ends. The zero timeout makes this a snapshot, and
    // the child is not reaped by it.
    return ::poll(&p, 1, 0) == 1;
  }

  std::string dir_;
  Config cfg_;
  Endpoint ep_;
  std::shared_ptr<base::Process> child_;
};

TEST_F(StopFixture, StopEndsTheServer) {
  StartServer("serve");
  EXPECT_FALSE(Stop(base::Background(), cfg_));
  // No extra wait is needed: Stop returns success only after it has seen the process end.
  EXPECT_TRUE(ChildExited());
}

TEST_F(StopFixture, IdleStopEndsAnIdleServerAndLeavesABusyOne) {
  StartServer("serve");
  EXPECT_FALSE(StopIfIdle(base::Background(), cfg_));
  EXPECT_TRUE(ChildExited());
  (void)child_->Wait();
  // The first server removed its link on the way out; otherwise the readiness check could be met
  // by the old one.
  StartServer("busy");
  base::Error busy = StopIfIdle(base::Background(), cfg_);
  ASSERT_TRUE(busy);
  // The server's own error code must survive the trip through StopIfIdle, so callers can tell a
  // busy server from a failed stop.
  EXPECT_EQ(base::CodeOf(busy), "conflict");
  EXPECT_NE(busy.message().find("the server has 1 session"), std::string::npos) << busy.message();
  EXPECT_FALSE(ChildExited());
}

TEST_F(StopFixture, Refusals) {
  struct Row {
    std::string mode;
    bool if_idle;
    std::string want;  // empty: succeeds
  };
  // An unrelated pid is refused either way. A missing instance id blocks only the signalling stop;
  // the idle stop asks the server itself and goes through.
  const Row rows[] = {
      {"unrelated", false, "refusing to signal server: runtime identity does not match endpoint "},
      {"unrelated", true, "refusing to stop server: runtime identity does not match endpoint "},
      {"noinstance", false, "refusing to signal server: runtime identity does not match endpoint "},
      {"noinstance", true, ""},
  };
  for (const Row& r : rows) {
    StartServer(r.mode);
    base::Error err = r.if_idle ? StopIfIdle(base::Background(), cfg_) : Stop(base::Background(), cfg_);
    if (r.want.empty()) {
      EXPECT_FALSE(err) << r.mode << ": " << err.message();
      EXPECT_TRUE(ChildExited());
    } else {
      ASSERT_TRUE(err) << r.mode;
      EXPECT_EQ(err.message(), r.want + ep_.String());
      EXPECT_FALSE(ChildExited()) << r.mode << ": nothing was signalled";
    }
    (void)child_->Kill();
    (void)child_->Wait();
    // Dropped once reaped, so TearDown does not kill it again. The link is removed as well,
    // because a killed server leaves it behind and the next start would take it for its own.
    child_.reset();
    ::unlink(ep_.Address().c_str());
  }
}

TEST_F(StopFixture, AServerThatIgnoresTheStopTimesOut) {
  StartServer("stubborn");
  // Short, because the child never ends and the whole timeout is spent.
  cfg_.ShutdownTimeout = 300ms;
  base::Error err = Stop(base::Background(), cfg_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "waiting for Jov server shutdown: context deadline exceeded");
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded));
}

TEST_F(StopFixture, NothingToStop) {
  base::Error err = Stop(base::Background(), cfg_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrNotRunning)) << err.message();
  EXPECT_TRUE(base::Is(StopIfIdle(base::Background(), cfg_), ErrNotRunning));
  // Refused while the configuration is prepared, before anything is dialled; a loopback web
  // address does not count as local either.
  for (const char* server : {"http://127.0.0.1:7297", "https://example.com"}) {
    Config c = cfg_;
    c.Server = server;
    EXPECT_TRUE(base::Is(Stop(base::Background(), c), ErrNeedLocalEndpoint)) << server;
    EXPECT_TRUE(base::Is(StopIfIdle(base::Background(), c), ErrNeedLocalEndpoint)) << server;
    EXPECT_TRUE(base::Is(WhileStopped(base::Background(), [] { return base::Error(); }, c), ErrNeedLocalEndpoint));
  }
}

TEST_F(StopFixture, WhileStopped) {
  base::Error mine = base::New("the action's own result");
  int runs = 0;
  auto action = [&] {
    runs++;
    return mine;
  };
  // The action's error comes back as it is, without the prefix step that other failures pass
  // through.
  EXPECT_EQ(WhileStopped(base::Background(), action, cfg_), mine);
  EXPECT_EQ(runs, 1);

  // A server answering.
  StartServer("serve");
  base::Error answering = WhileStopped(base::Background(), action, cfg_);
  EXPECT_TRUE(base::Is(answering, ErrEndpointInUse)) << answering.message();
  (void)child_->Kill();
  (void)child_->Wait();
  child_.reset();
  ::unlink(ep_.Address().c_str());

  // A server that holds its endpoint but does not answer yet.
  auto held = processlock::Acquire(base::Background(), ep_.Address() + ".lock", 10ms);
  ASSERT_TRUE(held.has_value());
  // The caller's context has no deadline here, so it is the inner wait for the socket lock that
  // runs out, and that is reported as an endpoint in use.
  EXPECT_TRUE(base::Is(WhileStopped(base::Background(), action, cfg_), ErrEndpointInUse));
  (void)held->Close();

  // An autostart in progress: the action waits for the start lock.
  auto paths = runtimePathsFor(cfg_.RuntimeDir, ep_, cfg_.Environment);
  ASSERT_TRUE(paths.has_value());
  auto start = processlock::Acquire(base::Background(), paths->start_lock, 10ms);
  ASSERT_TRUE(start.has_value());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  // Here the caller's own 200 ms end while waiting for the start lock, so the deadline error
  // itself comes back, not the in-use one.
  EXPECT_TRUE(base::Is(WhileStopped(ctx, action, cfg_), base::ErrDeadlineExceeded));
  cancel();
  // Still 1 from the first call: none of the three refused calls ran the action.
  EXPECT_EQ(runs, 1);
  (void)start->Close();
  EXPECT_EQ(WhileStopped(base::Background(), action, cfg_), mine);
  EXPECT_EQ(runs, 2);
}

TEST(StopParent, ParentPid) {
  EXPECT_EQ(parentPid(::getpid()), ::getppid());
  // There is no /proc entry for a negative pid, so the read fails and gives 0.
  EXPECT_EQ(parentPid(-5), 0);
}

}  // namespace
}  // namespace internal::server::lifecycle
