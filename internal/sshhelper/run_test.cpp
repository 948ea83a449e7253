// Run in process, with a test driver speaking the JSON lines and a route of
// the test's own: endpoints, stops, states, questions, moved servers.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <thread>

#include "base/sync/signalwatch.h"
#include "base/sync/task.h"
#include "internal/sshhelper/sshhelper.h"
#include "internal/sshhelper/sshhelper_testutil.h"
#include "internal/sshtunnel/errors.h"

namespace internal::sshhelper {
namespace {

using namespace std::chrono_literals;

class fakeRoute final : public helperRoute {
 public:
  lc::SSHMode Mode() const override {
    std::lock_guard lock(mu);
    return mode;
  }
  std::optional<sshtunnel::Addr> Addr() const override {
    std::lock_guard lock(mu);
    return addr;
  }
  std::string RemoteSocket() const override {
    std::lock_guard lock(mu);
    return remote;
  }
  base::Chan<lc::SSHRouteEvent> Events() const override { return events; }
  base::Error Close() override {
    closed = true;
    events.Close();
    return {};
  }
  base::Result<std::unique_ptr<remoteConn>> dial(const base::Context&) override {
    return base::Unexpected(base::New("no host here"));
  }
  void set(lc::SSHMode m, std::optional<sshtunnel::Addr> a, std::string r) {
    std::lock_guard lock(mu);
    mode = m;
    addr = std::move(a);
    remote = std::move(r);
  }
  void emit(sshtunnel::State s, lc::SSHMode m, std::string reason = {}, base::Error err = {}) {
    (void)events.TrySend(lc::SSHRouteEvent{.State = s, .Mode = m, .Reason = std::move(reason), .Err = std::move(err)});
  }

  mutable std::mutex mu;
  lc::SSHMode mode = lc::SSHModeForward;
  std::optional<sshtunnel::Addr> addr = sshtunnel::Addr{"unix", "/tmp/forward.sock"};
  std::string remote = "/run/jov/server.sock";
  base::Chan<lc::SSHRouteEvent> events{32};
  std::atomic<bool> closed{false};
};

// The app's end of the helper's standard input. The read end stays open
// for the process's life: the helper's reader may still be reading it.
struct appInput {
  appInput() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    reader = &keep().emplace_back(fds[0]);
    wfd = fds[1];
  }
  ~appInput() { closeInput(); }
  void send(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(wfd, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  void closeInput() {
    if (wfd >= 0) ::close(wfd);
    wfd = -1;
  }
  static std::deque<base::FdReader>& keep() {
    static auto* d = new std::deque<base::FdReader>;
    return *d;
  }
  base::FdReader* reader;
  int wfd = -1;
};

struct runFixture : ::testing::Test {
  std::string dir;
  testutil::memoryWriter out;
  appInput in;
  std::shared_ptr<fakeRoute> route = std::make_shared<fakeRoute>();
  std::function<base::Result<std::shared_ptr<helperRoute>>(const base::Context&)> open =
      [this](const base::Context&) -> base::Result<std::shared_ptr<helperRoute>> { return route; };
  RunOptions opts{.Endpoint = "ssh://host/run/jov/server.sock", .NoPrompt = true};
  base::Future<int> status;
  bool started = false;

  void SetUp() override {
    char t[] = "/tmp/jovhelper.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir = t;
    ::setenv("JOV_RUNTIME_DIR", dir.c_str(), 1);
    openRouteForTest = [this](const base::Context& ctx, bool, const lc::Endpoint&) { return open(ctx); };
  }
  void TearDown() override {
    in.closeInput();
    if (started) (void)finish();
    openRouteForTest = nullptr;
    lc::SetSSHOptions({});
    ::unsetenv("JOV_RUNTIME_DIR");
    std::filesystem::remove_all(dir);
  }
  void start(base::Context ctx = base::Background()) {
    started = true;
    status = base::Async([this, ctx] { return sshhelper::Run(ctx, *in.reader, out, opts); });
  }
  int finish() {
    auto s = status.Wait(base::WithTimeout(base::Background(), 60s).ctx);
    EXPECT_TRUE(s.has_value()) << "the helper did not end";
    return s ? *s : -1;
  }
  void waitLines(size_t n) {
    for (int i = 0; i < 4000 && out.lines().size() < n; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GE(out.lines().size(), n) << testing::PrintToString(out.lines());
  }
  // A while for a message that must not come.
  void settle() { std::this_thread::sleep_for(100ms); }
};

TEST_F(runFixture, EndpointOfAnotherKind) {
  struct row {
    std::string endpoint;
    std::string reason;  // empty: any parse error
  };
  for (const row& c : {row{"unix:///tmp/x.sock", "unix:///tmp/x.sock is not an ssh:// endpoint"},
                       row{"http://127.0.0.1:80", "http://127.0.0.1:80 is not an ssh:// endpoint"}, row{"", ""}}) {
    testutil::memoryWriter w;
    testutil::stringReader none("");
    EXPECT_EQ(sshhelper::Run(base::Background(), none, w, {.Endpoint = c.endpoint}), 1) << c.endpoint;
    ASSERT_EQ(w.lines().size(), 1u);
    Exit e;
    ASSERT_FALSE(base::json::Unmarshal(w.lines()[0], e));
    EXPECT_EQ(e.Type, "exit");
    EXPECT_EQ(e.ErrorKind, "invalid_endpoint");
    if (!c.reason.empty()) {
      EXPECT_EQ(e.Reason, c.reason);
    }
    EXPECT_FALSE(e.Reason.empty());
  }
}

TEST_F(runFixture, InputClosedBeforeTheRouteOpens) {
  std::atomic<bool> opening{false};
  open = [&](const base::Context& ctx) -> base::Result<std::shared_ptr<helperRoute>> {
    opening = true;
    ctx.Done().Wait();
    return base::Unexpected(ctx.Err());
  };
  start();
  for (int i = 0; i < 2000 && !opening; ++i) std::this_thread::sleep_for(5ms);
  in.closeInput();
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(out.lines(), std::vector<std::string>{R"({"type":"exit","reason":"standard input was closed"})"});
}

TEST_F(runFixture, OpenFailuresAndTheTimeLimit) {
  open = [](const base::Context&) -> base::Result<std::shared_ptr<helperRoute>> {
    return base::Unexpected(sshtunnel::NewError(sshtunnel::KindHostKey, "host", "key changed", {}, {}));
  };
  start();
  EXPECT_EQ(finish(), 1);
  ASSERT_EQ(out.lines().size(), 1u);
  EXPECT_NE(out.lines()[0].find(R"("error_kind":"host_key")"), std::string::npos) << out.lines()[0];

  testutil::memoryWriter w;
  appInput in2;
  open = [](const base::Context& ctx) -> base::Result<std::shared_ptr<helperRoute>> {
    ctx.Done().Wait();
    return base::Unexpected(ctx.Err());
  };
  RunOptions o = opts;
  o.Timeout = 50ms;
  EXPECT_EQ(sshhelper::Run(base::Background(), *in2.reader, w, o), 1);
  ASSERT_EQ(w.lines().size(), 1u);
  EXPECT_EQ(w.lines()[0], R"({"type":"exit","reason":"context deadline exceeded","error_kind":"timeout"})");
}

TEST_F(runFixture, ForwardStatesAndAServerThatMovedToStdio) {
  start();
  waitLines(1);
  EXPECT_EQ(out.lines()[0],
            R"({"type":"ready","version":1,"network":"unix","socket":"/tmp/forward.sock","mode":"forward",)"
            R"("host":"ssh://host/run/jov/server.sock","remote_socket":"/run/jov/server.sock"})");
  const base::Error lost = sshtunnel::NewError(sshtunnel::KindConnect, "host", "connection lost", {}, {});
  route->emit(sshtunnel::StateReady, lc::SSHModeForward);  // repeats "ready"
  route->emit(sshtunnel::StateReconnecting, lc::SSHModeForward, "", lost);
  route->emit(sshtunnel::StateReconnecting, lc::SSHModeForward, "", lost);  // the same again
  route->emit(sshtunnel::StateClosed, lc::SSHModeForward);
  route->emit(sshtunnel::StateReady, lc::SSHModeForward);
  waitLines(3);
  settle();
  ASSERT_EQ(out.lines().size(), 3u) << testing::PrintToString(out.lines());
  EXPECT_EQ(out.lines()[1], R"({"type":"state","state":"reconnecting","mode":"forward","reason":")" + lost.message() +
                                R"(","error_kind":"connect"})");
  EXPECT_EQ(out.lines()[2], R"({"type":"state","state":"ready","mode":"forward"})");

  route->set(lc::SSHModeStdio, std::nullopt, "/run/jov/other.sock");
  route->emit(sshtunnel::StateReady, lc::SSHModeStdio, "the host did not allow forwarding");
  EXPECT_EQ(finish(), 1);
  ASSERT_EQ(out.lines().size(), 4u);
  EXPECT_EQ(out.lines()[3],
            R"({"type":"exit","reason":"the Jov server on the host moved to /run/jov/other.sock, and the host does )"
            R"(not allow forwarding to it","error_kind":"no_server"})");
  EXPECT_TRUE(route->closed);
}

TEST_F(runFixture, ForwardSocketThatMoved) {
  start();
  waitLines(1);
  route->set(lc::SSHModeForward, sshtunnel::Addr{"unix", "/tmp/new.sock"}, "/run/jov/new.sock");
  route->emit(sshtunnel::StateReady, lc::SSHModeForward);
  EXPECT_EQ(finish(), 1);
  ASSERT_EQ(out.lines().size(), 2u);
  EXPECT_EQ(out.lines()[1],
            R"({"type":"exit","reason":"the Jov server on the host moved from /run/jov/server.sock to )"
            R"(/run/jov/new.sock","error_kind":"no_server"})");
}

TEST_F(runFixture, StdioRelayAndTheAppsStop) {
  route->set(lc::SSHModeStdio, std::nullopt, "");
  start();
  waitLines(1);
  Ready r;
  ASSERT_FALSE(base::json::Unmarshal(out.lines()[0], r));
  EXPECT_EQ(r.Network, "unix");
  EXPECT_EQ(r.Mode, "stdio");
  EXPECT_EQ(out.lines()[0].find("remote_socket"), std::string::npos);
  EXPECT_EQ(std::filesystem::path(r.Socket).parent_path(), dir + "/ssh");
  EXPECT_TRUE(std::filesystem::exists(r.Socket));
  route->emit(sshtunnel::StateReady, lc::SSHModeStdio, "");  // only repeats "ready"
  route->emit(sshtunnel::StateReconnecting, lc::SSHModeForward);  // of a forward it does not announce
  in.send(std::string(70000, 'x'));
  in.send("not json");
  in.send(R"({"type":"answer","id":"5","text":"x"})");
  in.send(R"({"type":"stop"})");
  in.send(R"({"type":"stop"})");
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(out.lines().size(), 2u) << testing::PrintToString(out.lines());
  EXPECT_EQ(out.lines().back(), R"({"type":"exit","reason":"the app asked the helper to stop"})");
  EXPECT_FALSE(std::filesystem::exists(r.Socket));
  EXPECT_TRUE(route->closed);
}

TEST_F(runFixture, SignalsAndTheCallersContext) {
  start();
  waitLines(1);
  base::NotifyStopSignalWatchers(SIGTERM);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(out.lines().back(), R"({"type":"exit","reason":"received terminated"})");

  testutil::memoryWriter w;
  appInput in2;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  route = std::make_shared<fakeRoute>();
  auto f = base::Async([&, ctx] { return sshhelper::Run(ctx, *in2.reader, w, opts); });
  for (int i = 0; i < 2000 && w.lines().empty(); ++i) std::this_thread::sleep_for(5ms);
  cancel();
  EXPECT_EQ(*f.Wait(), 0);
  EXPECT_EQ(w.lines().back(), R"({"type":"exit","reason":"the helper was interrupted"})");
}

// The route, as ssh would, asks through the askpass bridge the helper set
// up, and reports a login that waits.
TEST_F(runFixture, QuestionsAndLoginWaitsUnlessNoPrompt) {
  for (bool noPrompt : {false, true}) {
    SCOPED_TRACE(noPrompt);
    testutil::memoryWriter w;
    appInput app;
    std::atomic<bool> asked{false};
    base::Result<std::string> answer = base::Unexpected(base::New("not asked"));
    open = [&](const base::Context& ctx) -> base::Result<std::shared_ptr<helperRoute>> {
      lc::SSHOptions o = lc::sshOptions();
      if (o.LoginWait) o.LoginWait({.ID = 3, .Step = lc::SSHLoginWaitStep::Started, .Lines = {"held"}});
      if (o.Askpass) {
        auto prompt = o.Askpass->Start();
        if (!prompt) return base::Unexpected(prompt.error());
        std::string socket;
        for (const std::string& e : prompt->Env) {
          if (e.starts_with(std::string(sshaskpass::kSocketVar) + "=")) socket = e.substr(sshaskpass::kSocketVar.size() + 1);
        }
        EXPECT_TRUE(prompt->EveryRun);
        asked = true;
        answer = sshaskpass::Ask(ctx, socket, {.Prompt = "Enter passphrase for key: ", .Kind = "secret", .PID = ::getpid()});
      }
      return route;
    };
    RunOptions o = opts;
    o.NoPrompt = noPrompt;
    o.AskpassProgram = "/bin/true";
    auto f = base::Async([&] { return sshhelper::Run(base::Background(), *app.reader, w, o); });
    if (!noPrompt) {
      for (int i = 0; i < 4000 && w.lines().size() < 2; ++i) std::this_thread::sleep_for(5ms);
      ASSERT_GE(w.lines().size(), 2u);
      EXPECT_EQ(w.lines()[0], R"({"type":"login_wait","id":"3","step":"started","lines":["held"]})");
      EXPECT_EQ(w.lines()[1], R"({"type":"prompt","id":"1","kind":"secret","text":"Enter passphrase for key: ","pid":)" +
                                  std::to_string(::getpid()) + "}");
      app.send(R"({"type":"answer","id":"1","text":"hunter2"})");
      app.send(R"({"type":"answer","id":"1","text":"second"})");
    }
    for (int i = 0; i < 4000 && w.lines().size() < (noPrompt ? 1u : 4u); ++i) std::this_thread::sleep_for(5ms);
    app.send(R"({"type":"stop"})");
    EXPECT_EQ(*f.Wait(), 0);
    const std::vector<std::string> lines = w.lines();
    if (noPrompt) {
      EXPECT_FALSE(asked);
      ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
      EXPECT_NE(lines[0].find(R"("type":"ready")"), std::string::npos);
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error().message();
      EXPECT_EQ(*answer, "hunter2");
      ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(lines);
      EXPECT_EQ(lines[2], R"({"type":"done","id":"1","reason":"answered"})");
      EXPECT_NE(lines[3].find(R"("type":"ready")"), std::string::npos);
    }
    EXPECT_EQ(lines.back(), R"({"type":"exit","reason":"the app asked the helper to stop"})");
    (void)lc::CloseSSHTunnels();
    route = std::make_shared<fakeRoute>();
  }
}

}  // namespace
}  // namespace internal::sshhelper
