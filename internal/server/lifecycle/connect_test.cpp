/*
 * Exercises connecting to a server and autostarting one, using a real child process instead of a
 * mock. A Fixture builds a Config whose command factory launches this same binary filtered to
 * LifecycleChild.Run, and an environment variable picks which branch of RunChild the child takes.
 * The child prints facts about itself to stdout, which ends up in the server log, and reports
 * readiness over an inherited file. Tests then judge both the result of Connect or RunDetached and
 * the log text, so the exact wording of the child's lines is part of the contract. Races are run
 * twice, once between threads and once between processes.
 */
#include "internal/server/lifecycle/connect.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "base/fs/removetree.h"
#include "base/json/json.h"
#include "base/sync/context.h"
#include "internal/apitest/apitest.h"
#include "internal/server/lifecycle/log.h"
#include "sdk/apiclient/control.h"
#include "sdk/apitypes/control.h"

namespace internal::server::lifecycle {
namespace {

// ---------------------------------------------------------------- the scripted child
//
// The test binary re-runs itself as the started server: JOV_LIFECYCLE_CHILD
// names what it does.

bool HoldsStartLock() {
  // Each entry in this directory is a symlink to what the descriptor has open, so a lock file
  // inherited from the parent shows up by its path even though this process never opened it.
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return false;
  bool held = false;
  while (dirent* e = ::readdir(d)) {
    char link[4096];
    std::string p = std::string("/proc/self/fd/") + e->d_name;
    // readlink writes no terminating NUL, so the result is only read through its length n. For the
    // "." and ".." entries it fails with -1, and the n > 0 check skips them.
    ssize_t n = ::readlink(p.c_str(), link, sizeof link - 1);
    if (n > 0 && std::string_view(link, static_cast<size_t>(n)).find("start.lock") != std::string_view::npos) held = true;
  }
  ::closedir(d);
  return held;
}

// Sends one JSON message over the file inherited from the starter. Without such a file it returns
// silently, and the write's result is ignored, so a lost report shows up only on the starter's
// side.
void WriteReady(const ReadinessMessage& m) {
  auto f = InheritedReadinessFile();
  if (!f || !f->valid()) return;
  std::string data = base::json::Marshal(m).value_or("");
  (void)::write(f->get(), data.data(), data.size());
}

// Serves control connections as a server that answers status, version and
// whoami, and exits after a stop.
void Serve(const std::string& socket, const std::string& instance, bool report = true, std::string saving = "") {
  // The test kills this process: its socket's directory goes with the test's.
  apitest::Server srv({.Dir = std::filesystem::path(socket).parent_path().string()});
  // Set by the control handler and polled by the loop at the end of Serve, which runs at the same
  // time, hence the atomic.
  std::atomic<bool> stop{false};
  const int64_t pid = ::getpid();
  srv.OnControl([&](apitest::Peer& p) {
    if (!p.Read()) return;
    if (p.WriteText(apitest::WelcomeJSON())) return;
    for (;;) {
      auto m = p.Read();
      if (!m) return;
      sdk::apitypes::StreamRequest req;
      // Unmarshal yields an error on failure, so a message that does not parse is skipped without
      // an answer and the connection stays open.
      if (base::json::Unmarshal(m->data, req)) continue;
      // Written before the answer, so a caller that has the answer finds it.
      std::printf("child request %s\n", req.Method.c_str());
      // Stdout is not a terminal here and is buffered in blocks. Without the flush the line could
      // still sit in memory when a test counts requests in the log.
      std::fflush(stdout);
      std::string payload;
      // The instance comes from the caller, which lets the "other" mode answer with an identity
      // different from the one it reported. The saving text is a ready-made JSON member and gets
      // its leading comma here only when present.
      if (req.Method == "server.status") {
        payload = fmt::format(R"({{"pid":{},"instance_id":"{}","started_at":"2026-01-02T03:04:05Z","exit_empty":true,)"
                              R"("session_count":0,"config":{{"generation":1,"hash":""}}{}}})",
                              pid, instance, saving.empty() ? "" : "," + saving);
      } else if (req.Method == "server.version") {
        payload = R"({"jov_version":"1.2.3","platform":"linux_amd64","dirty":false,"api_revision":31})";
      } else if (req.Method == "server.whoami") {
        payload = R"({"principal":{"kind":"peer","transport":"unix","display":"uid 0","uid":0,"gid":0}})";
      } else if (req.Method == "server.stop") {
        payload = "{}";
        stop = true;
      }
      (void)p.WriteText(fmt::format(R"({{"type":"response","id":{},"payload":{}}})", base::Quote(req.ID),
                                    payload.empty() ? "null" : payload));
      // Checked after the answer is written, so the client that asked for the stop still receives
      // its reply before the connection ends.
      if (stop) return;
    }
  });
  ::unlink(socket.c_str());
  // The test server listens at a path of its own, and this link makes the endpoint's path lead to
  // it. It has to exist before readiness is reported, because the starter may dial as soon as it
  // reads the report.
  if (::symlink(srv.SocketPath().c_str(), socket.c_str()) != 0) _exit(3);
  if (report) WriteReady({pid, std::getenv("JOV_SERVER"), instance, ""});
  // Bounds the child's life when nobody stops it: 400 rounds of 50 ms are 20 seconds. A stop ends
  // the loop within about one round.
  for (int i = 0; i < 400 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::unlink(socket.c_str());
}

// Prints the facts the tests look for, then acts out one mode. The first line holds " started: ",
// which Fixture::Starts counts, so it must be printed exactly once per process and no other line
// may contain that text. Returns 2 when the endpoint variable is absent or does not parse.
int RunChild(std::string_view mode) {
  const char* server = std::getenv("JOV_SERVER");
  if (server == nullptr) return 2;
  auto ep = ParseEndpoint(server);
  if (!ep) return 2;
  std::printf("child %d started: %s\n", ::getpid(), HoldsStartLock() ? "holds start.lock" : "no lock");
  // A test body has no argv, so the arguments are read from /proc. They are separated by NUL
  // bytes, which std::string and find handle because they work by length.
  std::string cmdline = base::ReadFile("/proc/self/cmdline").value_or("");
  std::printf("child args %s\n", cmdline.find("--exit-empty") != std::string::npos ? "exit-empty" : "keep");
  std::printf("child env %s\n", std::getenv("JOV_SERVER_START_DEADLINE") ? "has deadline" : "no deadline");
  std::fflush(stdout);
  const int64_t pid = ::getpid();
  if (mode == "serve") {
    Serve(ep->Address(), "inst-" + std::to_string(pid));
  } else if (mode == "unsaved") {
    Serve(ep->Address(), "inst-" + std::to_string(pid), true,
          R"("saving":{"state":"disabled","error":"damaged","message":"not saving sessions"})");
  } else if (mode == "silent") {
    // Leaves with success and without a report, which the starter must treat as a failed start
    // despite the zero status.
    return 0;
  } else if (mode == "fail") {
    // The reason goes out twice, as a log line and in the readiness message, and the test expects
    // both in the error. The child then stays alive, so the failure has to come from the message
    // and not from an exit.
    std::printf("cannot bind: address taken\n");
    std::fflush(stdout);
    WriteReady({0, "", "", "listening on the socket: address taken"});
    std::this_thread::sleep_for(std::chrono::seconds(20));
  } else if (mode == "wrongpid") {
    // The report is well formed and names the right endpoint, but a child with pid 4321 claims to
    // be 104321, so only the pid comparison can reject it.
    WriteReady({pid + 100000, server, "x", ""});
    std::this_thread::sleep_for(std::chrono::seconds(20));
  } else if (mode == "other") {
    // Reports one instance, while status shows another.
    const std::string socket = ep->Address();
    // Serves in the background without reporting, so that this thread can send a report with a
    // different instance. The socket path is captured by value because the thread is detached.
    std::thread([socket] { Serve(socket, "someone-else", false); }).detach();
    // Gives the background server time to put its link in place before the report invites the
    // starter to dial.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    WriteReady({pid, server, "mine", ""});
    std::this_thread::sleep_for(std::chrono::seconds(20));
  } else if (mode == "slow") {
    // Outlasts the two-second startup timeout its test case sets, and never reports.
    std::this_thread::sleep_for(std::chrono::seconds(30));
  }
  return 0;
}

// Entry point of the started server. In an ordinary run the variable is unset and it skips.
TEST(LifecycleChild, Run) {
  const char* mode = std::getenv("JOV_LIFECYCLE_CHILD");
  if (mode == nullptr) GTEST_SKIP() << "only as a started server";
  // _exit discards buffered stdio, so what the test framework has printed so far is flushed first;
  // RunChild flushes its own lines. Leaving through _exit also keeps the framework's closing
  // output and static destructors out of the child.
  std::fflush(stdout);
  _exit(RunChild(mode));
}

// ---------------------------------------------------------------- the tests

std::string SelfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, static_cast<size_t>(n));
}

// A private runtime and state directory with a Config that starts this binary in the given mode.
// Nothing is started until a test connects.
struct Fixture {
  std::string dir;
  Config cfg;
  Endpoint ep;

  // Only the fixture that made the directory removes it. One built on an existing path shares it
  // with another process that may still be using it.
  bool owned = true;
  explicit Fixture(std::string_view mode, const char* existing = nullptr) {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/jovc.XXXXXX";
    if (existing != nullptr) {
      dir = existing;
      owned = false;
    } else {
      EXPECT_NE(::mkdtemp(t), nullptr);
      dir = t;
    }
    EXPECT_FALSE(base::MkdirAll(dir + "/run", 0700));
    cfg.RuntimeDir = dir + "/run";
    cfg.StateDir = dir + "/state";
    cfg.Autostart = true;
    cfg.Env = {"JOV_LIFECYCLE_CHILD=" + std::string(mode)};
    // Hides the real environment from endpoint selection, so a JOV_SERVER set by whoever runs the
    // tests cannot redirect them.
    cfg.Environment.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    cfg.Environment.machine_key = [] { return std::string(); };
    const std::string exe = SelfExe();
    // The exit_empty choice is turned into an argument that RunChild finds in its command line and
    // logs, which lets a test see what the starter asked for. The executable path is captured by
    // value because the factory is stored in the Config.
    cfg.CommandFactory = [exe](const Endpoint&, bool exit_empty) -> base::Result<base::Cmd> {
      base::Cmd cmd;
      cmd.path = exe;
      cmd.args = {exe, "--gtest_filter=LifecycleChild.Run", exit_empty ? "--exit-empty" : "--keep"};
      return cmd;
    };
    ep = *defaultEndpoint(cfg.RuntimeDir);
  }
  ~Fixture() {
    // A stopped server may still be removing its own socket directory below
    // this one while the test ends: the walk must not trip over what it took.
    if (owned) {
      EXPECT_FALSE(base::RemoveTree(dir)) << dir;
    }
  }

  // A log that cannot be read yields an empty string, so a test that expects no start sees a count
  // of 0 instead of an error.
  std::string Log() const {
    auto path = logPathFor(cfg.StateDir, ep, cfg.Environment);
    auto data = base::ReadFile(*path);
    return data ? *data : "";
  }
  int Starts() const {
    std::string log = Log();
    int n = 0;
    // The ++at moves one character past the start of a match, so the next search cannot find the
    // same one again.
    for (size_t at = 0; (at = log.find(" started: ", at)) != std::string::npos; ++at) ++n;
    return n;
  }
};

base::Context Ctx() { return base::Background(); }

TEST(Connect, AutostartsOneServerThatRunsExitEmptyAndHoldsNoLock) {
  Fixture f("serve");
  auto conn = Connect(Ctx(), f.cfg);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_TRUE(conn->Started);
  EXPECT_EQ(conn->Endpoint, f.ep);
  auto st = conn->Status(Ctx(), f.cfg.StateDir);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(st->ExitEmpty);
  EXPECT_EQ(st->JovVersion, "1.2.3");
  EXPECT_FALSE(st->LogPath.empty());
  // Another connect reaches the same server without starting one.
  auto again = Connect(Ctx(), f.cfg);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_FALSE(again->Started);
  std::string log = f.Log();
  // The child's own account of its descriptors: the lock file taken for the start must not have
  // leaked into the long-lived server.
  EXPECT_NE(log.find("started: no lock"), std::string::npos) << log;
  EXPECT_NE(log.find("child args exit-empty"), std::string::npos) << log;
  EXPECT_NE(log.find("has deadline"), std::string::npos) << log;
  // Two connects, one launch: the second found the running server.
  EXPECT_EQ(f.Starts(), 1);
  (void)stopIfIdle(Ctx(), *again->Control);
  again->Control->CloseNow();
  conn->Control->CloseNow();
}

// What the started server said of saving reaches the one connect that
// started it, for its command to warn of; a server that saves says nothing.
TEST(Connect, OnlyTheConnectThatStartedTheServerHearsThatItSavesNothing) {
  // "serve" is the counter-case: its status carries no saving member, so the same checks must see
  // an empty value.
  for (const std::string mode : {"unsaved", "serve"}) {
    SCOPED_TRACE(mode);
    Fixture f(mode);
    auto conn = Connect(Ctx(), f.cfg);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    EXPECT_TRUE(conn->Started);
    // Must match, field by field, the JSON that RunChild passes to Serve in its "unsaved" mode.
    const sdk::apitypes::ServerSavingStatus off{.State = "disabled", .Error = "damaged", .Message = "not saving sessions"};
    EXPECT_EQ(conn->StartedSaving, mode == "unsaved" ? off : sdk::apitypes::ServerSavingStatus{});
    auto again = Connect(Ctx(), f.cfg);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_FALSE(again->Started);
    EXPECT_TRUE(again->StartedSaving.IsZero());
    // The status of every later command still says it.
    auto st = again->Status(Ctx(), f.cfg.StateDir);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(st->Saving, mode == "unsaved" ? off : sdk::apitypes::ServerSavingStatus{});
    (void)stopIfIdle(Ctx(), *again->Control);
    again->Control->CloseNow();
    conn->Control->CloseNow();
  }
}

TEST(Connect, TwoAutostartsAtOnceStartOneServer) {
  Fixture f("serve");
  std::vector<std::thread> ts;
  std::atomic<int> started{0}, ok{0};
  // Sized up front, and each thread writes only its own slot, so no lock is needed.
  std::vector<std::shared_ptr<sdk::apiclient::ControlClient>> keep(4);
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      auto c = Connect(Ctx(), f.cfg);
      if (!c) {
        ADD_FAILURE() << c.error().message();
        return;
      }
      ++ok;
      if (c->Started) ++started;
      keep[i] = c->Control;
    });
  }
  // The counters and the kept clients are read only after all threads have finished.
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 4);
  // Whichever thread wins, exactly one may claim the start; the other three must report that they
  // reached a running server.
  EXPECT_EQ(started, 1);
  EXPECT_EQ(f.Starts(), 1);
  for (auto& c : keep) {
    if (c) c->CloseNow();
  }
  if (keep[0]) {
    // The clients were closed just above, so stopping the server takes a fresh connection.
    // Otherwise the child would linger until its own 20-second limit.
    auto c = dial(Ctx(), {}, f.ep);
    if (c) (void)stopIfIdle(Ctx(), **c);
  }
}

TEST(Connect, AutostartFailures) {
  struct Case {
    std::string mode;
    std::vector<std::string> want;  // substrings of the error
    bool exited_early = false;
    // Zero selects the long timeout in the loop below; only "slow" sets its own.
    std::chrono::seconds startup{0};
  } cases[] = {
      {"silent", {"server process exited before readiness: server process exited successfully without reporting readiness"}, true},
      {"fail", {"starting Jov server: listening on the socket: address taken\n", "cannot bind: address taken"}},
      {"wrongpid", {"does not match launched pid"}},
      {"other",
       {"validating ready child: ready child identity changed: got pid=", "instance=\"someone-else\"",
        "instance=\"mine\""}},
      {"slow", {"context deadline exceeded"}, false, std::chrono::seconds(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Fixture f(c.mode);
    // A failure must end the start at once: the others get a startup
    // timeout far beyond any load, so one that waited for it shows as a
    // deadline error rather than a flaky wall-clock bound.
    const bool slow = c.startup.count() != 0;
    f.cfg.StartupTimeout = slow ? std::chrono::nanoseconds(c.startup) : std::chrono::nanoseconds(std::chrono::minutes(5));
    f.cfg.ShutdownTimeout = std::chrono::milliseconds(300);
    auto conn = Connect(Ctx(), f.cfg);
    ASSERT_FALSE(conn.has_value());
    const std::string msg = conn.error().message();
    for (const auto& w : c.want) EXPECT_NE(msg.find(w), std::string::npos) << msg;
    // Whatever the cause, the error must be a StartupError. The two sentinels then separate the
    // cases: only "silent" counts as an early exit, and only "slow" as an expired deadline.
    EXPECT_NE(base::As<StartupError>(conn.error()), nullptr) << msg;
    EXPECT_EQ(base::Is(conn.error(), ErrChildExitedEarly), c.exited_early) << msg;
    EXPECT_EQ(base::Is(conn.error(), base::ErrDeadlineExceeded), slow) << msg;
    // One launch per failure, so a failed start is not quietly retried.
    EXPECT_EQ(f.Starts(), 1);
  }
}

// A connection that writes server.status behind its hello: the check of
// the server it started takes that call's answer, which the caller still
// gets in its turn, so the server is asked once; an answer that names
// another instance is refused as before.
TEST(Connect, AutostartCheckTakesTheStatusWrittenBehindTheHello) {
  struct Case {
    std::string mode;
    std::string err;  // a substring of the error; empty: started
  } cases[] = {
      {"serve", ""},
      {"other", "validating ready child: ready child identity changed: got pid="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Fixture f(c.mode);
    f.cfg.ShutdownTimeout = std::chrono::milliseconds(300);
    auto args = sdk::apiclient::detail::EncodeArgs(sdk::apiclient::NoArgs{});
    ASSERT_TRUE(args);
    // Queues the status call to travel with the hello, so it is already on its way when the check
    // of the new server needs a status.
    f.cfg.ControlOptions.push_back(sdk::apiclient::WithEarlyCalls({{"server.status", *args}}));
    auto conn = Connect(Ctx(), f.cfg);
    if (!c.err.empty()) {
      ASSERT_FALSE(conn.has_value());
      EXPECT_NE(conn.error().message().find(c.err), std::string::npos) << conn.error().message();
      // A refused start leaves no connection, so there is no early call to collect.
      continue;
    }
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    EXPECT_TRUE(conn->Started);
    // Hands back the early call with the handle AwaitRaw needs. The starter's check has already
    // looked at this answer, and the caller must still be able to read it.
    auto taken = conn->Control->TakeEarly();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].call.method, "server.status");
    auto [ctx, cancel] = base::WithTimeout(Ctx(), std::chrono::seconds(10));
    auto answer = conn->Control->AwaitRaw(ctx, taken[0].started);
    cancel();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_NE(answer->find(R"("instance_id":"inst-)"), std::string::npos) << *answer;
    const std::string log = f.Log();
    size_t asked = 0;
    // The child logs a request before answering it, so by now each status request is in the log. A
    // second one would mean the check had asked on its own.
    for (size_t at = 0; (at = log.find("child request server.status", at)) != std::string::npos; ++at) ++asked;
    EXPECT_EQ(asked, 1u) << log;
    (void)stopIfIdle(Ctx(), *conn->Control);
    conn->Control->CloseNow();
  }
}

TEST(Connect, NoAutostartAndRefusals) {
  Fixture f("serve");
  f.cfg.Autostart = false;
  auto conn = Connect(Ctx(), f.cfg);
  ASSERT_FALSE(conn.has_value());
  // One error answers to both sentinels, so callers can test either for "nothing runs" or for
  // "autostart is off".
  EXPECT_TRUE(base::Is(conn.error(), ErrNotRunning));
  EXPECT_TRUE(base::Is(conn.error(), ErrAutostartDisabled));
  // The bare socket path, not the canonical unix:// text.
  EXPECT_EQ(conn.error().message(),
            "no Jov server is running at " + f.dir + "/run/server.sock, and autostart is disabled");

  // A socket outside the runtime root is never autostarted.
  f.cfg.Autostart = true;
  // The runtime root is the "run" directory, and this path lies beside it, not below it.
  f.cfg.Server = f.dir + "/elsewhere.sock";
  conn = Connect(Ctx(), f.cfg);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(base::Is(conn.error(), ErrAutostartRefused)) << conn.error().message();
  EXPECT_EQ(f.Starts(), 0);

  // Something listening that does not speak the protocol: the dial error, nothing started.
  f.cfg.Server = "";
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // On Linux sun_path holds 108 bytes with the terminating NUL. The fixture's path takes 32
  // characters, 16 for the temporary directory and 16 for "/run/server.sock", so a much longer
  // base directory would not fit.
  std::strcpy(sa.sun_path, f.ep.Address().c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(s, 8), 0);
  // Accepts and closes at once, so the connection itself succeeds and only the hello fails. That
  // must not be mistaken for an absent server, which would trigger a start.
  std::thread closer([s] {
    for (int i = 0; i < 3; ++i) {
      int c = ::accept(s, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  });
  conn = Connect(Ctx(), f.cfg);
  ASSERT_FALSE(conn.has_value());
  EXPECT_NE(conn.error().message().find("connecting to Jov server"), std::string::npos) << conn.error().message();
  EXPECT_EQ(f.Starts(), 0);
  ::shutdown(s, SHUT_RDWR);
  ::close(s);
  closer.detach();
}

TEST(Connect, ServerEnvChoosesAndPrefixesErrors) {
  Fixture f("serve");
  f.cfg.Autostart = false;
  const std::string other = "unix://" + f.dir + "/run/other.sock";
  f.cfg.Environment.getenv = [other](std::string_view n) -> std::optional<std::string> {
    if (n == "JOV_SERVER") return other;
    return std::nullopt;
  };
  auto conn = Connect(Ctx(), f.cfg);
  ASSERT_FALSE(conn.has_value());
  // The prefix tells the person that the endpoint came from the variable and not from their
  // configuration.
  EXPECT_TRUE(conn.error().message().starts_with("JOV_SERVER: no Jov server is running at " + f.dir +
                                                 "/run/other.sock, "))
      << conn.error().message();
  // Server set: the variable is not read.
  f.cfg.Server = f.ep.String();
  conn = Connect(Ctx(), f.cfg);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().message().starts_with("no Jov server is running at " + f.ep.Address() + ", "));
  // A value that does not parse is ignored.
  f.cfg.Server = "";
  f.cfg.Environment.getenv = [](std::string_view n) -> std::optional<std::string> {
    // "%zz" is not a valid percent escape, so the value cannot be parsed and the default endpoint
    // is used, with no prefix on the error.
    if (n == "JOV_SERVER") return std::string("unix://%zz");
    return std::nullopt;
  };
  conn = Connect(Ctx(), f.cfg);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().message().starts_with("no Jov server is running at " + f.ep.Address() + ", "));
  // ConnectLocal ignores a remote JOV_SERVER and refuses a remote Server.
  f.cfg.Environment.getenv = [](std::string_view n) -> std::optional<std::string> {
    if (n == "JOV_SERVER") return std::string("https://example.invalid");
    return std::nullopt;
  };
  conn = ConnectLocal(Ctx(), f.cfg);
  ASSERT_FALSE(conn.has_value());
  // Getting the autostart error shows that the default local endpoint was tried and the remote one
  // was never dialed.
  EXPECT_TRUE(base::Is(conn.error(), ErrAutostartDisabled)) << conn.error().message();
  f.cfg.Server = "https://example.invalid";
  conn = ConnectLocal(Ctx(), f.cfg);
  ASSERT_FALSE(conn.has_value());
  // An explicit remote Server is refused, unlike the remote variable above, which is only passed
  // over.
  EXPECT_TRUE(base::Is(conn.error(), ErrNeedLocalEndpoint));
  EXPECT_EQ(conn.error().message(), "operation requires a local Unix server endpoint: https://example.invalid");
}

TEST(Connect, RunDetachedStartsOnceAndReportsStatus) {
  Fixture f("serve");
  auto got = RunDetached(Ctx(), f.cfg);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->second);
  EXPECT_GT(got->first.PID, 0);
  // The child builds its instance from its own pid, so a match ties the reported status to one
  // process: pid 4321 must come with "inst-4321".
  EXPECT_EQ(got->first.InstanceID, "inst-" + std::to_string(got->first.PID));
  auto again = RunDetached(Ctx(), f.cfg);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_FALSE(again->second);
  EXPECT_EQ(again->first.PID, got->first.PID);
  auto c = dial(Ctx(), {}, f.ep);
  ASSERT_TRUE(c.has_value());
  // A null error means the server accepted the stop. Here the stop is part of the test, while
  // elsewhere it is mere cleanup.
  EXPECT_FALSE(stopIfIdle(Ctx(), **c));
  (*c)->CloseNow();
}


// A client in a process of its own: JOV_LIFECYCLE_CONNECT names the
// fixture's directory; the exit status says whether it started the server.
TEST(LifecycleChild, Connect) {
  const char* dir = std::getenv("JOV_LIFECYCLE_CONNECT");
  if (dir == nullptr) GTEST_SKIP() << "only as a racing client";
  // Joins the parent's directory, so all racing clients compute the same endpoint and lock.
  Fixture f("serve", dir);
  auto conn = Connect(Ctx(), f.cfg);
  std::fflush(stdout);
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().message().c_str());
    _exit(1);
  }
  conn->Control->CloseNow();
  // The exit status is the only result the parent reads: 11 for started, 10 for reached, and 1
  // above for a failed connect.
  _exit(conn->Started ? 11 : 10);
}

// Complements the thread race: separate processes share no memory, so the single start has to be
// settled through the file system.
TEST(Connect, AutostartsFromRacingProcessesStartOneServer) {
  Fixture f("serve");
  std::vector<base::Cmd> cmds(3);
  for (auto& c : cmds) {
    c.path = SelfExe();
    c.args = {c.path, "--gtest_filter=LifecycleChild.Connect"};
    auto env = base::Environ();
    env.push_back("JOV_LIFECYCLE_CONNECT=" + f.dir);
    c.env = env;
    // All three are started before any is waited for, otherwise they would run one after another
    // and never race.
    ASSERT_FALSE(c.Start());
  }
  int started = 0, reached = 0;
  for (auto& c : cmds) {
    (void)c.Wait();
    // An 11 counts towards both totals, so exits of 11, 10 and 10 give one started and three
    // reached.
    if (c.ExitCode() == 11) ++started;
    if (c.ExitCode() == 10 || c.ExitCode() == 11) ++reached;
  }
  EXPECT_EQ(reached, 3);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(f.Starts(), 1);
  // The parent never connected itself, so it dials only to stop the server the winner left behind.
  if (auto c = dial(Ctx(), {}, f.ep)) {
    (void)stopIfIdle(Ctx(), **c);
    (*c)->CloseNow();
  }
}

TEST(ParseAutostartEnv, Values) {
  // The pair compares the error too, so these spellings must be accepted without complaint.
  for (auto v : {"", "1", "t", "T", "true", "True", "TRUE"}) EXPECT_EQ(ParseAutostartEnv(v), std::pair(true, base::Error())) << v;
  for (auto v : {"0", "f", "F", "false", "False", "FALSE"}) {
    auto [on, err] = ParseAutostartEnv(v);
    EXPECT_FALSE(on);
    EXPECT_FALSE(err);
  }
  // Unknown text falls to the cautious side, off, and the error quotes the value so that the
  // person can find it.
  auto [on, err] = ParseAutostartEnv("yes");
  EXPECT_FALSE(on);
  EXPECT_EQ(err.message(), "JOV_AUTOSTART=\"yes\" is not true or false, so autostart is off");
}

TEST(CheckAutostartEndpoint, RootAndLinks) {
  char t[] = "/tmp/jovr.XXXXXX";
  ASSERT_NE(::mkdtemp(t), nullptr);
  std::string dir = t;
  ASSERT_FALSE(base::MkdirAll(dir + "/root/sub", 0700));
  // A second name for the root. The last case goes through it and must be accepted, so links are
  // resolved before paths are compared.
  ASSERT_EQ(::symlink((dir + "/root").c_str(), (dir + "/link").c_str()), 0);
  struct Case {
    std::string sock;
    bool ok;
  } cases[] = {
      {dir + "/root/server.sock", true},  {dir + "/root/sub/x.sock", true}, {dir + "/root", false},
      {dir + "/other.sock", false},       {dir + "/link/server.sock", true},
  };
  for (const auto& c : cases) {
    auto ep = ParseEndpoint(c.sock);
    ASSERT_TRUE(ep.has_value());
    // The dial error passed in is arbitrary; a null result means autostart may go ahead.
    base::Error err = checkAutostartEndpoint(dir + "/root", base::New("dial"), *ep);
    EXPECT_EQ(!err, c.ok) << c.sock << ": " << err.message();
    if (err) {
      EXPECT_TRUE(base::Is(err, ErrAutostartRefused));
      EXPECT_EQ(err.message(), "no Jov server is running at " + ep->String() +
                                   ", and Jov starts one on its own only below " + dir + "/root");
    }
  }
  // Containment is strict, so the root is not within itself.
  EXPECT_FALSE(pathWithin("/a", "/a"));
  // A shared prefix is not enough: the match has to end at a path separator.
  EXPECT_FALSE(pathWithin("/a", "/ab"));
  // The path reduces to "/a/c", which lies outside "/a/b" although the text begins with it.
  EXPECT_FALSE(pathWithin("/a/b", "/a/b/../c"));
  // The root already ends in a slash, so adding another before comparing would wrongly reject
  // "/x".
  EXPECT_TRUE(pathWithin("/", "/x"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace internal::server::lifecycle
