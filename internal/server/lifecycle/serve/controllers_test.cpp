// The pairing controller over fakes of device pairing, the listener groups'
// shutdown, and the built-in creator set.
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "internal/server/lifecycle/dirs.h"
#include "internal/server/lifecycle/serve/creators.h"
#include "internal/server/lifecycle/serve/groups.h"
#include "internal/server/lifecycle/serve/pairing.h"
#include "internal/server/lifecycle/serve/serve_fakes_test.h"

namespace internal::server::lifecycle {
namespace {

using namespace std::chrono_literals;
namespace fakes = servefakes;

// Plays a device tunnel on a local socket: it marks each connection as coming from a paired
// device, answers /pair itself and hands other paths to the wrapped API handler.
class CtlPairingServer final : public PairingServer {
 public:
  explicit CtlPairingServer(std::string path) : path_(std::move(path)) {}
  std::unique_ptr<NetListener> Listener() override {
    auto l = fakes::ListenIn(path_);
    // Ownership goes to the caller; the bare pointer lets a test close the listener under a
    // running server, and holds good only as long as the caller keeps the listener.
    net = l.get();
    return l;
  }
  base::Context ConnContext(const base::Context& ctx, const base::Fd&) override {
    // The descriptor is ignored and each connection gets the same device, so the requests need no
    // real pairing.
    return base::WithValue(ctx, pairingDeviceKey, PairedDevice{"nodekey:" + std::string(64, '1'), "phone", {}});
  }
  httpserver::Handler Handler(httpserver::Handler next) override {
    // next is captured by value because the returned handler outlives this call.
    return [next](httpserver::ResponseWriter& w, const httpserver::Request& r) {
      if (r.Path == "/pair") {
        w.WriteHeader(200);
        (void)w.Write("paired");
        return;
      }
      next(w, r);
    };
  }
  NetListener* net = nullptr;

 private:
  std::string path_;
};

// Does no serving of its own: Resume hands the server to the setup's serve callback and keeps the
// stop function that comes back, and Close runs it. Both add a journal line, from which the tests
// read the order of events.
class CtlPairingController final : public PairingController {
 public:
  CtlPairingController(PairingSetup setup, std::shared_ptr<CtlPairingServer> srv, fakes::Journal* j)
      : setup_(std::move(setup)), srv_(std::move(srv)), journal_(j) {}
  void Resume() override {
    journal_->Add("resume");
    // The callback captures this, so the controller must live as long as the serving it started.
    stop_ = setup_.serve(srv_, [this](base::Error err) { journal_->Add("failed: " + err.message()); });
  }
  base::Error Close() override {
    journal_->Add("close");
    // Without an earlier Resume there is nothing to stop, and Close gives no error.
    return stop_ ? stop_() : base::Error();
  }
  const PairingSetup& setup() const { return setup_; }

 private:
  PairingSetup setup_;
  std::shared_ptr<CtlPairingServer> srv_;
  fakes::Journal* journal_;
  std::function<base::Error()> stop_;
};

// Gives each test its own directory under /tmp, which keeps socket paths short, and an environment
// without variables and with an empty machine key, so that directories do not depend on the host's
// settings.
class CtlFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/jovctl.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    env_.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    env_.machine_key = [] { return std::string(); };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  DirEnv env_;
  fakes::Journal journal_;
};

TEST_F(CtlFixture, PairingDirectories) {
  auto a = ParseListenEndpoint(dir_ + "/a.sock");
  auto b = ParseListenEndpoint(dir_ + "/b.sock");
  PairingConfig given;
  given.Dir = "/given/dir";
  // A configured directory is used as it stands; neither the state directory nor the endpoint is
  // added to it.
  EXPECT_EQ(*pairingDir(given, dir_ + "/state", *a, env_), "/given/dir");
  PairingConfig none;
  auto da = pairingDir(none, dir_ + "/state", *a, env_);
  auto db = pairingDir(none, dir_ + "/state", *b, env_);
  ASSERT_TRUE(da.has_value() && db.has_value());
  // The default lies in the server's state directory, which depends on the endpoint. That
  // dependence is what makes the two results below differ.
  EXPECT_EQ(*da, *ServerStateDir(dir_ + "/state", *a, env_) + "/pairing");
  EXPECT_NE(*da, *db) << "servers on different endpoints keep their pairing files apart";
}

TEST_F(CtlFixture, PairedDevicesReachTheAPIThroughThePairingHandler) {
  auto ep = ParseListenEndpoint(dir_ + "/a.sock");
  auto srv = std::make_shared<CtlPairingServer>(dir_ + "/devices.sock");
  // Keeps the concrete controller beside the interface that newPairingController returns, so the
  // test can look into the setup it was handed.
  std::shared_ptr<CtlPairingController> made;
  PairingConfig cfg;
  cfg.RelayListURL = "https://relays.example";
  cfg.NewController = [&](PairingSetup setup) -> base::Result<std::shared_ptr<PairingController>> {
    made = std::make_shared<CtlPairingController>(std::move(setup), srv, &journal_);
    return std::shared_ptr<PairingController>(made);
  };
  auto pc = newPairingController(base::Background(), cfg, dir_ + "/state", fakes::EchoHandler(), base::Logger(), 1s,
                                 *ep, env_);
  ASSERT_TRUE(pc.has_value()) << pc.error().message();
  EXPECT_EQ(made->setup().relayListURL, "https://relays.example");
  EXPECT_EQ(made->setup().dir, *pairingDir(cfg, dir_ + "/state", *ep, env_));
  (*pc)->Resume();
  // The fake does not claim this path, so the request passes through its handler to the echo
  // handler. The /pair request after it is answered by the fake and never reaches the API.
  EXPECT_NE(fakes::GetOver(dir_ + "/devices.sock", "/api/x").find("ok /api/x"), std::string::npos);
  EXPECT_NE(fakes::GetOver(dir_ + "/devices.sock", "/pair").find("paired"), std::string::npos);
  EXPECT_FALSE((*pc)->Close());
  // Close must have run the stop function and taken the listener down, so a new connection fails.
  EXPECT_EQ(fakes::GetOver(dir_ + "/devices.sock"), "connect failed");
  // There is no "failed: " line: an orderly stop must not be reported as a listener failure.
  EXPECT_EQ(journal_.Lines(), (std::vector<std::string>{"resume", "close"}));

  // A tunnel whose listener fails reports it through the callback.
  auto srv2 = std::make_shared<CtlPairingServer>(dir_ + "/devices2.sock");
  cfg.NewController = [&](PairingSetup setup) -> base::Result<std::shared_ptr<PairingController>> {
    made = std::make_shared<CtlPairingController>(std::move(setup), srv2, &journal_);
    return std::shared_ptr<PairingController>(made);
  };
  auto pc2 = newPairingController(base::Background(), cfg, dir_ + "/state", fakes::EchoHandler(), base::Logger(), 1s,
                                  *ep, env_);
  ASSERT_TRUE(pc2.has_value());
  (*pc2)->Resume();
  (void)srv2->net->Close();
  // The failure arrives from another thread, so this waits at least 2 s for the fourth line:
  // resume, close, resume, failed. If the line never comes, at(3) throws and the test fails
  // instead of hanging.
  for (int i = 0; i < 2000 && journal_.Lines().size() < 4; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(journal_.Lines().at(3).rfind("failed: ", 0), 0u);
  // Closing after the listener has failed is still no error.
  EXPECT_FALSE((*pc2)->Close());

  PairingConfig unbuilt;
  // Without a NewController there is nothing that could build a controller, so the call must give
  // an error.
  EXPECT_FALSE(newPairingController(base::Background(), unbuilt, dir_ + "/state", fakes::EchoHandler(), base::Logger(),
                                    1s, *ep, env_)
                   .has_value());
}

TEST(CtlGroups, AConnectionAfterShutdownBeganIsEndedUnserved) {
  connTracker t;
  int early[2], late[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, early), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, late), 0);
  // The states are fed in by hand: end 0 of each pair is the server's connection and end 1 the
  // client's. A connection counts as active after kActive.
  t.setState(early[0], httpserver::ConnState::kNew);
  t.setState(early[0], httpserver::ConnState::kActive);
  EXPECT_EQ(t.numActive(), 1);
  t.closeNewConns();
  t.setState(late[0], httpserver::ConnState::kNew);
  char c;
  // A read of 0 is end of file. Had the tracker left the late connection open, this read would
  // block.
  EXPECT_EQ(::read(late[1], &c, 1), 0) << "ended at once";
  EXPECT_EQ(t.numActive(), 1) << "an active connection is left to finish";
  t.setState(early[0], httpserver::ConnState::kClosed);
  EXPECT_EQ(t.numActive(), 0);
  for (int fd : {early[0], early[1], late[0], late[1]}) ::close(fd);
}

TEST_F(CtlFixture, ShutdownAtTheDeadlineCountsRunningRequests) {
  auto sink = std::make_shared<base::MemorySink>();
  base::Logger logger(base::LoggerOptions{.sink = sink, .timestamps = false});
  base::Signal release;
  base::Signal entered;
  httpserver::Handler slow = [&](httpserver::ResponseWriter& w, const httpserver::Request&) {
    // entered tells the test that the request is inside the handler, and release holds it there
    // past the shutdown deadline. The 10 s bound lets the handler end even if the test never gets
    // to release it.
    entered.Close();
    release.WaitFor(10s);
    w.WriteHeader(200);
  };
  auto listener = std::make_shared<fakes::Extra>(dir_ + "/g.sock", &journal_);
  auto idleListener = std::make_shared<fakes::Extra>(dir_ + "/h.sock", &journal_);
  listenerGroup g = newListenerGroup(slow, listener, fakes::ListenIn(dir_ + "/g.sock"));
  listenerGroup idle = newListenerGroup(fakes::EchoHandler(), idleListener, fakes::ListenIn(dir_ + "/h.sock"));
  base::Signal served, idleServed;
  std::thread serve([&] {
    // ErrServerClosed is how Serve reports a stop that was asked for, and it is expected even
    // though one group overruns the deadline.
    EXPECT_TRUE(base::Is(g.Serve(), httpserver::ErrServerClosed));
    served.Close();
  });
  std::thread serveIdle([&] {
    EXPECT_TRUE(base::Is(idle.Serve(), httpserver::ErrServerClosed));
    idleServed.Close();
  });
  std::thread client([&] { (void)fakes::GetOver(dir_ + "/g.sock"); });
  // A shutdown before the request is running would find nothing to count.
  ASSERT_TRUE(entered.WaitFor(10s));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  // Both groups share the one 200 ms deadline. The overrun shows in the log and not in the result.
  EXPECT_FALSE(shutdownGroups(ctx, logger, {g, idle}));
  cancel();
  EXPECT_NE(sink->Text().find("shutdown timeout ended with requests still in progress"), std::string::npos);
  // The held request is the one connection counted; the idle group adds nothing to the sum.
  EXPECT_NE(sink->Text().find("connections=1"), std::string::npos) << sink->Text();
  // The handler and the threads use signals on this stack frame, so the request is released and
  // the three threads are joined before the frame goes.
  release.Close();
  client.join();
  serve.join();
  serveIdle.join();
}

// A creator known by its title alone, which tells the test whose maker built it. Creating and
// restoring a block are both refused.
class CtlCreator final : public sdk::block::Creator {
 public:
  explicit CtlCreator(std::string title) : title_(std::move(title)) {}
  base::Result<std::shared_ptr<sdk::block::Block>> Create(const base::Context&, std::string_view,
                                                          const sdk::block::Options&) override {
    return base::Unexpected(base::ErrUnsupported);
  }
  // Names no host, so a HostID seen in the tests comes from the wrapper that BlockCreators adds.
  sdk::block::CreatorInfo Describe() override { return {title_, "d", ""}; }
  sdk::block::api::Descriptor DescribeAPI() override { return {}; }
  sdk::block::Flavors Flavors() override { return {}; }
  base::Result<std::shared_ptr<sdk::block::Block>> Restore(const base::Context&, std::string_view,
                                                           const sdk::block::Options&, sdk::fsx::ReadFS*) override {
    return base::Unexpected(base::ErrUnsupported);
  }

 private:
  std::string title_;
};

TEST(CtlCreators, BuiltinsFillTheNamesNoPluginTook) {
  // The makers stay registered after the test, so they own what they write.
  auto exe_seen_p = std::make_shared<std::string>();
  std::string& exe_seen = *exe_seen_p;
  for (const char* name : {kTerminalCreator, kOnboardingCreator, kTunnelCreator, kFSCreator}) {
    // name is captured by value: the loop variable goes, but the constant it points to stays.
    RegisterBuiltinCreator(name, [name, exe_seen_p](const BlockCreatorOptions& o) {
      if (std::string(name) == kTerminalCreator) *exe_seen_p = o.JovExecutable;
      return std::make_shared<CtlCreator>(std::string("builtin ") + name);
    });
  }
  auto plugin = std::make_shared<CtlCreator>("plugin terminal");
  CreatorMap plugins{{kTerminalCreator, plugin}};
  BlockCreatorOptions opts;
  opts.HostID = "host-1";
  CreatorMap got = BlockCreators(plugins, opts);
  // One plug-in creator and the three built-ins whose names were free.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[kTerminalCreator], plugin) << "the plug-in's own, unwrapped";
  EXPECT_EQ(got[kTunnelCreator]->Describe().HostID, "host-1");
  EXPECT_EQ(got[kFSCreator]->Describe().Title, std::string("builtin ") + kFSCreator);
  EXPECT_EQ(plugins.size(), 1u) << "the input is left alone";

  opts.NoFS = true;
  opts.HostID = "";
  CreatorMap nofs = BlockCreators({}, opts);
  EXPECT_EQ(nofs.count(kFSCreator), 0u);
  EXPECT_EQ(nofs[kOnboardingCreator]->Describe().HostID, "");
  // The first call left the terminal's maker unrun, since a plug-in held that name. The second has
  // no plug-ins, runs the maker and so fills exe_seen.
  EXPECT_FALSE(exe_seen.empty()) << "the terminal creator learns the executable";
  CreatorMap keepfs = BlockCreators({{kFSCreator, plugin}}, opts);
  // NoFS holds back the built-in alone, so the plug-in's creator comes through as the same
  // pointer.
  EXPECT_EQ(keepfs[kFSCreator], plugin) << "a plug-in's file-system creator stays even with NoFS";
}

}  // namespace
}  // namespace internal::server::lifecycle
