#include "internal/server/lifecycle/serve/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "base/json/json.h"
#include "internal/server/lifecycle/readiness.h"
#include "internal/server/lifecycle/serve/serve_fakes_test.h"

namespace internal::server::lifecycle {
namespace {

using namespace std::chrono_literals;
namespace fakes = servefakes;

// One run of the server loop in a scratch directory, with its readiness
// record on a pipe and its log in memory.
class RunFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/jovrun.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    sink_ = std::make_shared<base::MemorySink>();
    logger_ = base::Logger(base::LoggerOptions{.sink = sink_, .level = base::Level::kDebug, .timestamps = false});
    cfg_ = Config{};
    onFactory = nullptr;
    cfg_.Listen = dir_ + "/server.sock";
    cfg_.StateDir = dir_ + "/state";
    cfg_.ShutdownTimeout = 2s;
    cfg_.Environment.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    cfg_.Environment.machine_key = [] { return std::string(); };
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ready_read_ = base::Fd(p[0]);
    auto write_end = std::make_shared<base::Fd>(p[1]);
    testing::SetReadinessReporter([write_end]() -> base::Result<std::unique_ptr<readinessReporter>> {
      return std::make_unique<readinessReporter>(base::Fd(write_end->Release()));
    });
    testing::SetRunTrace([this](std::string_view s) { trace_.Add(std::string(s)); });
    server_ = std::make_shared<fakes::Server>(&journal_);
    factory_ = [this](const base::Context& ctx, const base::Logger&) {
      journal_.Add("factory");
      if (onFactory) return onFactory(ctx);
      return BuiltServer{server_, [this] {
                           journal_.Add("cleanup");
                           return base::Error();
                         },
                         {}};
    };
  }
  void TearDown() override {
    testing::SetReadinessReporter(nullptr);
    testing::SetRunTrace(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // The one readiness record, or "none".
  std::string Readiness() {
    testing::SetReadinessReporter(nullptr);  // drops the write end a run never took
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(ready_read_.get(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    if (out.empty()) return "none";
    ReadinessMessage m;
    if (base::json::Unmarshal(out, m)) return "unreadable: " + out;
    return m.Error.empty() ? "ready " + m.Endpoint : "failed: " + m.Error;
  }
  std::string Log() const { return sink_->Text(); }

  // Runs in the background; the server is ready when it returns true.
  void Start(const base::Context& ctx) {
    runner_ = std::thread([this, ctx] { result_ = lifecycle::Run(ctx, &logger_, factory_, cfg_); });
  }
  base::Error Join() {
    runner_.join();
    return result_;
  }

  std::string dir_;
  Config cfg_;
  std::shared_ptr<base::MemorySink> sink_;
  base::Logger logger_;
  base::Fd ready_read_;
  fakes::Journal journal_;
  fakes::Journal trace_;
  std::shared_ptr<fakes::Server> server_;
  ServerFactory factory_;
  std::function<BuiltServer(const base::Context&)> onFactory;
  std::thread runner_;
  base::Error result_;
};

TEST(RunStopRule, OnlyCanceled) {
  class Canceledish final : public base::ErrorNode {
   public:
    std::string message() const override { return "like a cancel"; }
    bool is(const base::Error& t) const override { return t == base::ErrCanceled; }
  };
  base::Error other = base::New("other");
  struct Row {
    const char* name;
    base::Error err;
    bool want;
  };
  const Row rows[] = {
      {"none", base::Error(), false},
      {"canceled", base::ErrCanceled, true},
      {"deadline", base::ErrDeadlineExceeded, false},
      {"wrapped", base::Wrap(base::ErrCanceled, "binding"), true},
      {"wrapped twice", base::Errorf("a: {}", base::Wrap(base::ErrCanceled, "b")), true},
      {"joined cancels", base::Join(base::ErrCanceled, base::Wrap(base::ErrCanceled, "x")), true},
      {"joined with another", base::Join(base::ErrCanceled, other), false},
      {"own equality", base::MakeError<Canceledish>(), true},
      {"plain", other, false},
      {"wraps another", base::Wrap(other, "x"), false},
  };
  for (const Row& r : rows) EXPECT_EQ(onlyCanceled(r.err), r.want) << r.name;

  auto [ctx, cancel] = base::WithCancel(base::Background());
  EXPECT_FALSE(stoppedDuringStartup(ctx, base::ErrCanceled)) << "not stopped yet";
  cancel();
  EXPECT_TRUE(stoppedDuringStartup(ctx, base::ErrCanceled));
  EXPECT_FALSE(stoppedDuringStartup(ctx, other));
  auto [dctx, dcancel] = base::WithTimeout(base::Background(), 0ns);
  dctx.Done().Wait();
  EXPECT_FALSE(stoppedDuringStartup(dctx, base::ErrCanceled)) << "a deadline is no stop";
  dcancel();
}

TEST_F(RunFixture, FailureRows) {
  struct Row {
    std::string name;
    std::function<void()> setup;
    std::string want;        // the error's text begins so
    std::string readiness;   // "none", or what the record says
  };
  const std::string file = "/tmp/jovrun-plain-file-" + std::to_string(::getpid());
  const Row rows[] = {
      {"bad listen", [&] { cfg_.Listen = "tailnet://:7297"; },
       "--listen tailnet://:7297 requires --extra-listen instead", "none"},
      {"no factory", [&] { factory_ = nullptr; }, "server factory is required", "none"},
      {"primary cannot bind",
       [&] {
         int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         ::close(fd);
         cfg_.Listen = file;
       },
       "refusing to replace non-socket path " + file, "failed: refusing to replace non-socket path " + file},
      {"unmatched socket",
       [&] {
         sdlisten::Socket s{.File = nullptr, .FD = 9, .Name = "", .Addr = "", .Listening = true, .Network = ""};
         cfg_.InheritedSockets = {s};
       },
       "jov server run: systemd passed descriptor 9, which is not a socket", "failed: jov server run: systemd passed"},
      {"extra listener",
       [&] {
         auto a = std::make_shared<fakes::Extra>(dir_ + "/a.sock", &journal_);
         auto b = std::make_shared<fakes::Extra>(dir_ + "/b.sock", &journal_);
         b->onListen = [](const base::Context&) { return base::New("boom"); };
         cfg_.ExtraListeners = {a, b};
       },
       "binding extra listener 1: boom", "failed: binding extra listener 1: boom"},
      {"factory fails with a server",
       [&] {
         onFactory = [this](const base::Context&) {
           return BuiltServer{server_, [this] {
                                journal_.Add("cleanup");
                                return base::Error();
                              },
                              base::New("boom")};
         };
       },
       "constructing Jov server: boom", "failed: constructing Jov server: boom"},
      {"factory gives nothing",
       [&] {
         onFactory = [](const base::Context&) { return BuiltServer{}; };
       },
       "constructing Jov server: factory returned a nil server",
       "failed: constructing Jov server: factory returned a nil server"},
      {"tailscale enable fails",
       [&] {
         auto ts = std::make_shared<TailscaleConfig>();
         ts->Enabled = true;
         ts->New = [](const TailscaleNodeOptions&) -> base::Result<std::shared_ptr<TailscaleNode>> {
           return base::Unexpected(base::New("no tailnet"));
         };
         cfg_.Tailscale = ts;
       },
       "enabling tailscale: constructing tailscale node: no tailnet",
       "failed: enabling tailscale: constructing tailscale node: no tailnet"},
      {"ready hook fails", [&] { cfg_.Ready = [](const base::Context&) { return base::New("no manager"); }; },
       "reporting readiness: no manager", "failed: reporting readiness: no manager"},
  };
  for (const Row& r : rows) {
    TearDown();
    SetUp();
    r.setup();
    base::Error err = lifecycle::Run(base::Background(), &logger_, factory_, cfg_);
    ASSERT_TRUE(err) << r.name;
    EXPECT_EQ(err.message().rfind(r.want, 0), 0u) << r.name << ": " << err.message();
    std::string rec = Readiness();
    EXPECT_EQ(rec.rfind(r.readiness, 0), 0u) << r.name << ": " << rec;
    if (r.name == "factory fails with a server") {
      EXPECT_TRUE(journal_.Has("server close"));
      EXPECT_TRUE(journal_.Has("cleanup"));
    }
    struct stat st{};
    if (r.name != "primary cannot bind") {
      EXPECT_NE(::stat(cfg_.Listen.c_str(), &st), 0) << r.name << ": the socket is gone";
    }
  }
  EXPECT_EQ(lifecycle::Run(base::Background(), nullptr, factory_, cfg_).message(), "server logger is required");
  ::unlink(file.c_str());
}

TEST_F(RunFixture, AStopAtEachWaitOfStartUpIsNoError) {
  struct Row {
    std::string name;
    std::function<void(base::CancelFunc)> setup;
  };
  const Row rows[] = {
      {"before start", [&](base::CancelFunc cancel) { cancel(); }},
      {"binding",
       [&](base::CancelFunc cancel) {
         auto a = std::make_shared<fakes::Extra>(dir_ + "/a.sock", &journal_);
         a->onListen = [cancel](const base::Context& ctx) {
           cancel();
           return ctx.Err();
         };
         cfg_.ExtraListeners = {a};
       }},
      {"bound, then stopped",
       [&](base::CancelFunc cancel) {
         auto a = std::make_shared<fakes::Extra>(dir_ + "/a.sock", &journal_);
         a->onListen = [cancel](const base::Context&) {
           cancel();
           return base::Error();
         };
         cfg_.ExtraListeners = {a};
       }},
      {"building the server",
       [&](base::CancelFunc cancel) {
         onFactory = [this, cancel](const base::Context& ctx) {
           cancel();
           return BuiltServer{server_, nullptr, base::Wrap(ctx.Err(), "restoring sessions")};
         };
       }},
      {"enabling tailscale",
       [&](base::CancelFunc cancel) {
         auto ts = std::make_shared<TailscaleConfig>();
         ts->Enabled = true;
         ts->New = [cancel](const TailscaleNodeOptions&) -> base::Result<std::shared_ptr<TailscaleNode>> {
           cancel();
           return base::Unexpected(base::ErrCanceled);
         };
         cfg_.Tailscale = ts;
       }},
      {"reporting readiness",
       [&](base::CancelFunc cancel) {
         cfg_.Ready = [cancel](const base::Context& ctx) {
           cancel();
           return ctx.Err();
         };
       }},
  };
  for (const Row& r : rows) {
    TearDown();
    SetUp();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    r.setup(cancel);
    base::Error err = lifecycle::Run(ctx, &logger_, factory_, cfg_);
    EXPECT_FALSE(err) << r.name << ": " << err.message();
    EXPECT_EQ(Readiness(), "failed: the server was stopped before it was ready") << r.name;
    EXPECT_NE(Log().find("stopping before the server is ready"), std::string::npos) << r.name << "\n" << Log();
    EXPECT_FALSE(journal_.Has("mark ready")) << r.name;
  }
  // A failure for another reason while stopped is a failure.
  TearDown();
  SetUp();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cfg_.Ready = [cancel = cancel](const base::Context&) {
    cancel();
    return base::New("manager gone");
  };
  EXPECT_EQ(lifecycle::Run(ctx, &logger_, factory_, cfg_).message(), "reporting readiness: manager gone");
  // A cancellation while the run goes on is a failure too.
  TearDown();
  SetUp();
  cfg_.Ready = [](const base::Context&) -> base::Error { return base::ErrCanceled; };
  EXPECT_EQ(lifecycle::Run(base::Background(), &logger_, factory_, cfg_).message(), "reporting readiness: context canceled");
}

TEST_F(RunFixture, ServesUntilStoppedAndCleansUpInOrder) {
  auto extra = std::make_shared<fakes::Extra>(dir_ + "/extra.sock", &journal_);
  cfg_.ExtraListeners = {extra};
  cfg_.ExitEmpty = false;
  auto ts = std::make_shared<TailscaleConfig>();  // installed, not enabled
  cfg_.Tailscale = ts;
  int readyCalls = 0;
  cfg_.Ready = [&](const base::Context&) {
    readyCalls++;
    return base::Error();
  };
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Start(ctx);
  ASSERT_TRUE(server_->ready_.WaitFor(10s));
  EXPECT_EQ(fakes::GetOver(cfg_.Listen).rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(fakes::GetOver(dir_ + "/extra.sock").rfind("HTTP/1.1 200", 0), 0u);
  RuntimeFacts facts = server_->RuntimeInfo();
  EXPECT_EQ(facts.PID, ::getpid());
  ASSERT_EQ(facts.Listeners.size(), 2u);
  EXPECT_EQ(facts.Listeners[0].Endpoint, "unix://" + cfg_.Listen);
  EXPECT_TRUE(facts.Listeners[0].Primary);
  EXPECT_EQ(facts.Listeners[0].Admission.String(), "peer_credentials");
  EXPECT_FALSE(facts.Listeners[1].Primary);
  EXPECT_FALSE(facts.HostID.empty());
  EXPECT_EQ(server_->tailscale()->TailscaleStatus().State.String(), "disabled");
  EXPECT_NE(Log().find("Jov server ready"), std::string::npos);
  EXPECT_NE(Log().find("raised the open-file limit"), std::string::npos);
  cancel();
  EXPECT_FALSE(Join()) << result_.message();
  EXPECT_EQ(readyCalls, 1);
  EXPECT_EQ(Readiness(), "ready unix://" + cfg_.Listen) << "one record, the success";
  EXPECT_EQ(trace_.Lines(),
            (std::vector<std::string>{"stop signal", "close tailscale", "begin tracker shutdown", "close server",
                                      "clean up", "close extra listeners", "release primary listener",
                                      "remove hang-up watch", "cancel run context", "final readiness report"}));
  struct stat st{};
  EXPECT_NE(::stat(cfg_.Listen.c_str(), &st), 0) << "the server removes its own socket";
}

TEST_F(RunFixture, AListenerThatStopsServingEndsTheRun) {
  auto extra = std::make_shared<fakes::Extra>(dir_ + "/extra.sock", &journal_);
  cfg_.ExtraListeners = {extra};
  Start(base::Background());
  ASSERT_TRUE(server_->ready_.WaitFor(10s));
  ASSERT_NE(extra->net.load(), nullptr);
  (void)extra->net.load()->Close();
  base::Error err = Join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("serving Jov HTTP endpoint: ", 0), 0u) << err.message();
  EXPECT_EQ(Readiness(), "ready unix://" + cfg_.Listen) << "the success record stays the only one";
}

TEST_F(RunFixture, EarlyReturnsRunOnlyTheStepsSetUp) {
  auto a = std::make_shared<fakes::Extra>(dir_ + "/a.sock", &journal_);
  cfg_.ExtraListeners = {a};
  onFactory = [](const base::Context&) { return BuiltServer{nullptr, nullptr, base::New("boom")}; };
  EXPECT_TRUE(lifecycle::Run(base::Background(), &logger_, factory_, cfg_));
  EXPECT_EQ(trace_.Lines(), (std::vector<std::string>{"close extra listeners", "release primary listener",
                                                      "remove hang-up watch", "cancel run context",
                                                      "final readiness report"}));
}

TEST_F(RunFixture, ServerStopAndIdleExit) {
  // server.stop through the installed controller ends the run.
  Start(base::Background());
  ASSERT_TRUE(server_->ready_.WaitFor(10s));
  EXPECT_FALSE(server_->stopController()(base::Background(), sdk::apitypes::ServerStopInput{false}));
  EXPECT_FALSE(Join());

  // Exit-when-empty: idle from the start, it stops after its grace.
  TearDown();
  SetUp();
  cfg_.ExitEmpty = true;
  cfg_.IdleGrace = 100ms;
  Start(base::Background());
  ASSERT_TRUE(server_->ready_.WaitFor(10s));
  EXPECT_FALSE(Join());
  EXPECT_EQ(Readiness(), "ready unix://" + cfg_.Listen);
}

TEST_F(RunFixture, TheStartDeadlineVariableIsGoneAfterStartUp) {
  ::setenv("JOV_SERVER_START_DEADLINE", "not a number", 1);
  ::setenv("JOV_SERVER_LOG_PATH", "/nowhere/log", 1);
  base::Context seen;
  onFactory = [&](const base::Context& ctx) {
    seen = ctx;
    return BuiltServer{server_, nullptr, {}};
  };
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Start(ctx);
  ASSERT_TRUE(server_->ready_.WaitFor(10s));
  EXPECT_EQ(std::getenv("JOV_SERVER_START_DEADLINE"), nullptr);
  EXPECT_EQ(std::getenv("JOV_SERVER_LOG_PATH"), nullptr);
  auto [deadline, ok] = StartupDeadline(seen);
  EXPECT_TRUE(ok);
  EXPECT_GT(deadline, base::Now());
  cancel();
  EXPECT_FALSE(Join());
}

}  // namespace
}  // namespace internal::server::lifecycle
