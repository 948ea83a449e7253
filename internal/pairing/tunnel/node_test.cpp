#include "internal/pairing/tunnel/node.h"

#include <csignal>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "base/sync/clock.h"
#include "internal/pairing/tunnel/node_fakes_test.h"

namespace internal::pairing::tunnel {
namespace {

using namespace std::chrono_literals;
using fake::relayOf;
using relaylist::State;

class NodeTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("jov-node-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    statePath = (dir / "pairing" / "tunnel.json").string();
    list = std::make_shared<fake::List>();
    lib = std::make_shared<fake::Library>();
    std::lock_guard lock(log.mu);
    log.lines.clear();
  }
  void TearDown() override {
    if (node) (void)node->Close();
    node.reset();
    EXPECT_TRUE(fake::waitFor([&] { return lib->handlersRunning.load() == 0; }));
    std::filesystem::remove_all(dir);
  }

  NodeConfig config() {
    NodeConfig c;
    c.StatePath = statePath;
    c.Relays = list;
    c.AllowDevice = [this](const key::NodePublic& k) { return k == allowed; };
    c.Logf = log.fn();
    c.Library = lib;
    c.Clock = &clock;
    c.RandN = [](uint64_t) { return uint64_t(0); };
    return c;
  }
  void makeNode(NodeConfig c) {
    auto n = NewNode(std::move(c));
    ASSERT_TRUE(n) << n.error().message();
    node = *n;
  }
  void startNode() {
    makeNode(config());
    auto err = node->Start(base::Background());
    ASSERT_FALSE(err) << err.message();
  }
  // A state file naming these relays, as an earlier run left it.
  void writeStateWith(std::vector<int> relays, std::vector<int> closing = {}) {
    nodeState st = newState();
    st.Relays = std::move(relays);
    st.Closing = std::move(closing);
    ASSERT_FALSE(writeState(statePath, st));
  }
  void check() { nodeTestAccess::check(*node, base::Background()); }
  std::vector<int> relayIDs() {
    std::vector<int> ids;
    for (auto& r : node->Relays()) ids.push_back(r.ID);
    return ids;
  }

  static inline int counter = 0;
  std::filesystem::path dir;
  std::string statePath;
  std::shared_ptr<fake::List> list;
  std::shared_ptr<fake::Library> lib;
  fake::Log log;
  base::FakeClock clock;
  key::NodePublic allowed = key::NodePrivate::Generate().Public();
  std::shared_ptr<Node> node;
};

TEST_F(NodeTest, NewNodeChecksItsConfigurationInOrder) {
  struct Case {
    bool path, relays;
    std::string want;
  } cases[] = {
      {false, false, "tunnel: NodeConfig.StatePath is empty"},
      {false, true, "tunnel: NodeConfig.StatePath is empty"},
      {true, false, "tunnel: NodeConfig.Relays is nil"},
  };
  for (auto& c : cases) {
    NodeConfig cfg;
    if (c.path) cfg.StatePath = statePath;
    if (c.relays) cfg.Relays = list;
    auto n = NewNode(cfg);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), c.want);
  }
  makeNode(config());
  EXPECT_TRUE(node->Address().IsZero());
  EXPECT_EQ(list->getCount(), 0);  // NewNode reads nothing
  EXPECT_FALSE(std::filesystem::exists(statePath));
}

TEST_F(NodeTest, FirstStartMakesKeysPicksTwoMeasuredRelaysAndWritesTheFile) {
  list->set({relayOf(1), relayOf(2, State::kClosing), relayOf(3), relayOf(4)});
  lib->prefer = {4, 1};
  startNode();
  EXPECT_EQ(relayIDs(), (std::vector<int>{4, 1}));
  // Two places filled: two measurements, the second without the first choice.
  ASSERT_EQ(lib->measured.size(), 2u);
  EXPECT_EQ(lib->measured[0], (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(lib->measured[1], (std::vector<int>{1, 3}));

  auto st = readState(statePath);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Relays, (std::vector<int>{4, 1}));
  auto addr = node->Address();
  EXPECT_EQ(addr.ServerKey, st->Key.Public());
  EXPECT_EQ(addr.DiscoveryKey, relay::DiscoveryKey(st->Key));
  EXPECT_EQ(addr.Relays, (std::vector<int>{4, 1}));
  EXPECT_TRUE(addr.Encode()) << "a complete address";
  EXPECT_EQ(log.count("tunnel: waiting at relay 4 (r4.example)"), 1) << log.all();
  EXPECT_EQ(log.count("tunnel: waiting at relay 1 (r1.example)"), 1) << log.all();

  // The server ends got the identity, the ports and the admission test.
  auto s = lib->running(4);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cfg.NodeKey, st->Key);
  EXPECT_EQ(s->cfg.PresharedKey, st->PresharedKey);
  EXPECT_EQ(s->cfg.TCPPorts, (std::vector<uint16_t>{80, 81}));
  EXPECT_EQ(s->cfg.Region.RegionCode, "jov4");
  EXPECT_TRUE(s->cfg.AllowDevice(allowed));
  EXPECT_FALSE(s->cfg.AllowDevice(key::NodePrivate::Generate().Public()));
  EXPECT_FALSE(s->cfg.HandlerFor(22));

  // A restart keeps the identity and plans without measuring.
  ASSERT_FALSE(node->Close());
  auto before = std::filesystem::last_write_time(statePath);
  lib->measured.clear();
  startNode();
  EXPECT_EQ(node->Address().ServerKey, addr.ServerKey);
  EXPECT_TRUE(node->Address().Equal(addr));
  EXPECT_TRUE(lib->measured.empty());
  EXPECT_EQ(std::filesystem::last_write_time(statePath), before) << "an unchanged plan writes nothing";
}

TEST_F(NodeTest, StartFailuresLeaveTheNodeNotStarted) {
  struct Case {
    std::string name;
    std::function<void(NodeTest&)> setup;
    std::string want;
    bool fileAfter;
  } cases[] = {
      {"no active relay", [](NodeTest& t) { t.list->set({relayOf(1, State::kClosing), relayOf(2, State::kRetired)}); },
       "the relay list has no relay that accepts new servers", false},
      {"list unavailable", [](NodeTest& t) { t.list->getErr = base::New("offline"); },
       "reading the relay list: offline", false},
      {"no slot starts",
       [](NodeTest& t) {
         t.list->set({relayOf(1)});
         t.lib->startFail[1] = base::New("refused");
       },
       "starting the tunnel at relay 1: refused", true},
      {"relay without a node",
       [](NodeTest& t) { t.list->set({relayOf(1)}); },
       "relay 1 has no node to connect to", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.setup(*this);
    auto cfg = config();
    if (c.name == "relay without a node") {
      cfg.RelayRegion = [](const relaylist::Relay& r) -> std::optional<relay::Region> {
        auto region = RelayRegion(r);
        region.Nodes.clear();
        return region;
      };
    }
    makeNode(cfg);
    auto err = node->Start(base::Background());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(std::filesystem::exists(statePath), c.fileAfter);
    if (c.name == "no active relay") { EXPECT_TRUE(base::Is(err, ErrNoAcceptingRelay)); }
    // The state was set before the slots failed: the address is known.
    EXPECT_EQ(node->Address().IsZero(), !c.fileAfter);
    if (c.name == "no slot starts") {
      // Not started: a later Start tries again and succeeds.
      lib->startFail.clear();
      EXPECT_FALSE(node->Start(base::Background()));
      EXPECT_EQ(relayIDs(), (std::vector<int>{1}));
    }
  }
}

TEST_F(NodeTest, StartTwiceAndAfterCloseAcceptAfterCloseDisconnectWithoutSlots) {
  makeNode(config());
  EXPECT_FALSE(node->DisconnectDevice(allowed));
  list->set({relayOf(1), relayOf(2)});
  ASSERT_FALSE(node->Start(base::Background()));
  int gets = list->getCount();
  EXPECT_FALSE(node->Start(base::Background()));
  EXPECT_EQ(list->getCount(), gets) << "a second Start reads nothing";

  ASSERT_FALSE(node->Close());
  ASSERT_FALSE(node->Close());
  auto err = node->Start(base::Background());
  EXPECT_TRUE(base::Is(err, base::ErrNetClosed)) << err.message();
  EXPECT_EQ(err.message(), "use of closed network connection");
  auto c = node->Listener()->Accept();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrNetClosed));
  EXPECT_TRUE(relayIDs().empty());
  EXPECT_FALSE(node->Address().IsZero()) << "Close keeps the address";
  EXPECT_FALSE(lib->running(1));
  EXPECT_FALSE(lib->running(2));
  EXPECT_EQ(log.count("stopped waiting"), 0) << "Close logs nothing";

  // Start after Close on a node that never started.
  makeNode(config());
  ASSERT_FALSE(node->Close());
  EXPECT_TRUE(base::Is(node->Start(base::Background()), base::ErrNetClosed));
}

TEST_F(NodeTest, Port80HandsConnectionsToAcceptWithTheirDeviceKey) {
  list->set({relayOf(1), relayOf(2)});
  startNode();

  auto dev = lib->dial(1, 80, allowed);
  ASSERT_TRUE(dev) << dev.error().message();
  auto c = node->Listener()->Accept();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->DeviceKey, allowed);
  ASSERT_EQ(::write(dev->fd.get(), "hi", 2), 2);
  char buf[2];
  ASSERT_EQ(::read(c->Fd.get(), buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "hi");
  EXPECT_EQ(node->Listener()->Addr(), "tunnel");
  EXPECT_EQ(node->Listener()->Network(), "tunnel");

  // The admission test is the node's.
  EXPECT_FALSE(lib->dial(1, 80, key::NodePrivate::Generate().Public()));

  // DisconnectDevice asks every slot; the fake drops the tunnel's side.
  EXPECT_TRUE(node->DisconnectDevice(allowed));
  EXPECT_FALSE(node->DisconnectDevice(allowed));
  EXPECT_TRUE(dev->endsWithin(20000ms));

  // A connection whose key cannot be named is closed at once.
  auto unnamed = lib->dial(2, 80, {}, true);
  ASSERT_TRUE(unnamed);
  EXPECT_TRUE(unnamed->endsWithin(20000ms));

  // One waiting for Accept when the node closes is closed.
  auto waiting = lib->dial(2, 80, allowed);
  ASSERT_TRUE(waiting);
  ASSERT_FALSE(node->Close());
  EXPECT_TRUE(waiting->endsWithin(20000ms));
  EXPECT_TRUE(base::Is(node->Listener()->Accept().error(), base::ErrNetClosed));
}

TEST_F(NodeTest, AcceptWaitingWhenTheListenerClosesFails) {
  makeNode(config());
  base::Signal done;
  base::Error got;
  base::Go([&] {
    got = node->Listener()->Accept().error();
    done.Close();
  });
  EXPECT_FALSE(done.WaitFor(50ms));
  ASSERT_FALSE(node->Close());
  ASSERT_TRUE(done.WaitFor(20s));
  EXPECT_TRUE(base::Is(got, base::ErrNetClosed));
}

TEST_F(NodeTest, RelayMovedToAnotherHostReplacesItsSlotAndLeavesTheAddress) {
  list->set({relayOf(1), relayOf(2)});
  startNode();
  auto addr = node->Address();
  auto updates = lib->dial(2, 81, allowed);
  ASSERT_TRUE(updates);
  EXPECT_EQ(updates->readLine(), R"({"relays":[1,2]})");
  auto oldServer = lib->running(1);

  list->set({relayOf(1, State::kActive, "new1.example"), relayOf(2)});
  check();
  EXPECT_EQ(log.count("tunnel: relay 1 moved from r1.example to new1.example"), 1) << log.all();
  {
    std::lock_guard lock(oldServer->mu);
    EXPECT_TRUE(oldServer->closed);
  }
  EXPECT_EQ(lib->startedAt(1), 2);
  EXPECT_TRUE(node->Address().Equal(addr));
  EXPECT_EQ(node->Relays()[0].Host, "new1.example");

  // A name or state change alone restarts nothing.
  auto renamed = relayOf(1, State::kActive, "new1.example");
  renamed.Name = "elsewhere";
  list->set({renamed, relayOf(2)});
  check();
  EXPECT_EQ(lib->startedAt(1), 2);

  // The stream wrote nothing for the move: its next line is the next change.
  list->set({renamed, relayOf(2, State::kClosing), relayOf(3)});
  check();
  EXPECT_EQ(updates->readLine(), R"({"relays":[1,3]})");
}

TEST_F(NodeTest, ClosingRelayIsReplacedStillServedThenDroppedWhenRetired) {
  list->set({relayOf(1), relayOf(2)});
  startNode();
  auto via1 = lib->dial(1, 81, allowed);
  auto via2 = lib->dial(2, 81, allowed);
  ASSERT_TRUE(via1 && via2);
  EXPECT_EQ(via1->readLine(), R"({"relays":[1,2]})");
  EXPECT_EQ(via2->readLine(), R"({"relays":[1,2]})");

  list->set({relayOf(1, State::kClosing), relayOf(2), relayOf(3)});
  check();
  EXPECT_EQ(log.count("tunnel: relays are now [3 2] (closing: [1]), were [1 2] (closing: [])"), 1) << log.all();
  EXPECT_EQ(relayIDs(), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(node->Address().Relays, (std::vector<int>{3, 2}));
  EXPECT_EQ(readState(statePath)->Closing, (std::vector<int>{1}));
  // Devices at either relay learn the new relays, never the closing one.
  EXPECT_EQ(via1->readLine(), R"({"relays":[3,2]})");
  EXPECT_EQ(via2->readLine(), R"({"relays":[3,2]})");
  EXPECT_TRUE(lib->running(1)) << "a closing relay is still served";

  list->set({relayOf(1, State::kRetired), relayOf(2), relayOf(3)});
  check();
  EXPECT_EQ(log.count("tunnel: stopped waiting at relay 1 (r1.example): it is retired"), 1) << log.all();
  EXPECT_EQ(relayIDs(), (std::vector<int>{3, 2}));
  EXPECT_FALSE(lib->running(1));
  EXPECT_TRUE(readState(statePath)->Closing.empty());
  // The slot's stream ends with it; the other one stays quiet.
  EXPECT_TRUE(via1->endsWithin(20000ms));
  EXPECT_EQ(via2->readLine(300ms), "");
}

TEST_F(NodeTest, Port81StreamEndsWhenTheDeviceGoesOrTheListenerCloses) {
  list->set({relayOf(1), relayOf(2)});
  startNode();
  {
    auto gone = lib->dial(1, 81, allowed);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->readLine(), R"({"relays":[1,2]})");
  }
  // Without waiting for the next change of the address.
  EXPECT_TRUE(fake::waitFor([&] { return lib->handlersRunning.load() == 0; }));

  auto kept = lib->dial(2, 81, allowed);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->readLine(), R"({"relays":[1,2]})");
  node->Listener()->Close();
  EXPECT_TRUE(kept->endsWithin(20000ms));
}

TEST_F(NodeTest, Port81StreamOfADeviceThatReadsNothingEndsAfterTheWriteLimit) {
  list->set({relayOf(1), relayOf(2)});
  startNode();
  auto stuck = lib->dial(1, 81, allowed, false, 1);  // the smallest send buffer
  ASSERT_TRUE(stuck);
  ASSERT_TRUE(fake::waitFor([&] { return lib->handlersRunning.load() == 1; }));
  // Changes until a line no longer fits; the stream then gives up within
  // the write limit instead of holding its task.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000 && lib->handlersRunning.load() == 1; ++i) {
    nodeTestAccess::setRelays(*node, {1 + i % 2, 2 + i % 2});
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(fake::waitFor([&] { return lib->handlersRunning.load() == 0; }, 40s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kUpdateWriteTimeout - 1s);
}

TEST_F(NodeTest, RetiredRelays) {
  // With a free replacement it is replaced and not kept.
  list->set({relayOf(1), relayOf(2)});
  startNode();
  list->set({relayOf(1, State::kRetired), relayOf(2), relayOf(3)});
  check();
  EXPECT_EQ(relayIDs(), (std::vector<int>{3, 2}));
  EXPECT_TRUE(readState(statePath)->Closing.empty());
  EXPECT_EQ(log.count("tunnel: stopped waiting at relay 1 (r1.example): it is retired"), 1) << log.all();

  // The only relay, without one: kept in the address, its slot stopped,
  // the error at every check.
  TearDown();
  SetUp();
  list->set({relayOf(1)});
  startNode();
  list->set({relayOf(1, State::kRetired), relayOf(2, State::kClosing)});
  check();
  check();
  EXPECT_EQ(node->Address().Relays, (std::vector<int>{1}));
  EXPECT_EQ(readState(statePath)->Relays, (std::vector<int>{1}));
  EXPECT_TRUE(relayIDs().empty());
  EXPECT_FALSE(lib->running(1));
  EXPECT_EQ(log.count("tunnel: stopped waiting at relay 1 (r1.example): it is retired"), 1) << log.all();
  EXPECT_EQ(log.count("tunnel: relay 1: relay is retired"), 2) << log.all();
}

TEST_F(NodeTest, UnlistedRelayKeepsItsSlotAndAsksForARefresh) {
  list->set({relayOf(1), relayOf(2)});
  startNode();
  list->set({relayOf(2)});
  int refreshes = list->refreshCount();
  check();
  EXPECT_EQ(list->refreshCount(), refreshes + 1) << "the known-ID rule";
  EXPECT_EQ(relayIDs(), (std::vector<int>{1, 2}));
  EXPECT_EQ(log.count("tunnel: relay 1: relay list has no relay with this number"), 1) << log.all();

  // A refresh that names it again is the list used.
  relaylist::List again;
  again.Relays = {relayOf(1), relayOf(2)};
  list->refreshed = again;
  check();
  EXPECT_EQ(log.count("relay list has no relay with this number"), 1) << log.all();
}

TEST_F(NodeTest, FailedProbeRefreshesTheListAndAFailedSlotIsTriedAgain) {
  list->set({relayOf(1), relayOf(2)});
  lib->startFail[2] = base::New("busy");
  startNode();
  EXPECT_EQ(log.count("tunnel: starting the tunnel at relay 2: busy"), 1) << log.all();
  EXPECT_EQ(relayIDs(), (std::vector<int>{1}));

  lib->probeFail[1] = base::New("timed out");
  lib->startFail.clear();
  int refreshes = list->refreshCount();
  check();
  EXPECT_EQ(log.count("tunnel: relay 1 (r1.example) did not answer: timed out"), 1) << log.all();
  EXPECT_EQ(list->refreshCount(), refreshes + 1);
  EXPECT_EQ(relayIDs(), (std::vector<int>{1, 2}));
  EXPECT_EQ(lib->probeTimeout, 15s);

  // Everything answers and runs: the list is read without a refresh.
  lib->probeFail.clear();
  refreshes = list->refreshCount();
  check();
  EXPECT_EQ(list->refreshCount(), refreshes);

  // A state that cannot be saved leaves everything as it was.
  list->set({relayOf(1, State::kClosing), relayOf(2), relayOf(3)});
  std::filesystem::permissions(dir / "pairing", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  check();
  std::filesystem::permissions(dir / "pairing", std::filesystem::perms::owner_all);
  if (::geteuid() != 0) {
    EXPECT_EQ(log.count("tunnel: saving tunnel state: "), 1) << log.all();
    EXPECT_EQ(node->Address().Relays, (std::vector<int>{1, 2}));
    EXPECT_EQ(relayIDs(), (std::vector<int>{1, 2}));
  }
}

TEST_F(NodeTest, CustomRelayRegionWithoutANodeNeverGetsASlot) {
  writeStateWith({1, 2});
  list->set({relayOf(1), relayOf(2)});
  auto cfg = config();
  cfg.RelayRegion = [](const relaylist::Relay& r) -> std::optional<relay::Region> {
    if (r.ID == 2) return std::nullopt;
    auto region = RelayRegion(r);
    region.RegionID = 99;  // the node puts the relay's ID back
    region.Nodes[0].RegionID = 98;
    return region;
  };
  makeNode(cfg);
  ASSERT_FALSE(node->Start(base::Background()));
  EXPECT_EQ(relayIDs(), (std::vector<int>{1}));
  EXPECT_EQ(log.count("tunnel: relay 2 has no node to connect to"), 1) << log.all();
  auto s = lib->running(1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cfg.Region.RegionID, 1);
  EXPECT_EQ(s->cfg.Region.Nodes[0].RegionID, 1);
}

TEST_F(NodeTest, NearestPickerMeasuresOnlyAmongSeveralAndFallsBackToTheFirst) {
  // One candidate: no measurement.
  list->set({relayOf(5), relayOf(6, State::kClosing)});
  startNode();
  EXPECT_TRUE(lib->measured.empty());
  EXPECT_EQ(relayIDs(), (std::vector<int>{5}));

  // A failed measurement: the first candidate in list order.
  TearDown();
  SetUp();
  list->set({relayOf(7), relayOf(8), relayOf(9)});
  lib->nearestErr = base::New("no relay answered");
  startNode();
  EXPECT_EQ(relayIDs(), (std::vector<int>{7, 8}));
  EXPECT_EQ(log.count("tunnel: measuring the distance to relays: no relay answered"), 2) << log.all();
}

TEST(RelayRegionTest, DescribesOneNode) {
  relaylist::Relay r = relayOf(7);
  r.Port = 8443;
  r.STUNPort = 3479;
  auto region = RelayRegion(r);
  EXPECT_EQ(region.RegionID, 7);
  EXPECT_EQ(region.RegionCode, "jov7");
  EXPECT_EQ(region.RegionName, "relay 7");
  ASSERT_EQ(region.Nodes.size(), 1u);
  EXPECT_EQ(region.Nodes[0].Name, "7a");
  EXPECT_EQ(region.Nodes[0].RegionID, 7);
  EXPECT_EQ(region.Nodes[0].HostName, "r7.example");
  EXPECT_EQ(region.Nodes[0].DERPPort, 8443);
  EXPECT_EQ(region.Nodes[0].STUNPort, 3479);
  EXPECT_TRUE(region.Nodes[0].TestRootsPEM.empty());

  RelayError e(7, ErrRelayRetired);
  EXPECT_EQ(e.message(), "relay 7: relay is retired");
  base::Error err = base::MakeError<RelayError>(7, ErrRelayNotListed);
  EXPECT_TRUE(base::Is(err, ErrRelayNotListed));
  EXPECT_FALSE(base::Is(err, ErrRelayRetired));
  ASSERT_TRUE(base::As<RelayError>(err));
  EXPECT_EQ(base::As<RelayError>(err)->ID, 7);
}

TEST_F(NodeTest, WatchChecksAtJitteredIntervalsOnTheClock) {
  list->set({relayOf(1), relayOf(2)});
  auto cfg = config();
  cfg.CheckInterval = 60s;
  std::mutex mu;
  std::vector<uint64_t> asked;
  uint64_t next = 0;
  cfg.RandN = [&](uint64_t n) {
    std::lock_guard lock(mu);
    asked.push_back(n);
    return next;
  };
  makeNode(cfg);
  ASSERT_FALSE(node->Start(base::Background()));
  auto probes = [&] {
    std::lock_guard lock(lib->mu);
    return lib->probes;
  };
  ASSERT_TRUE(clock.BlockUntilFor(1, 20s));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], uint64_t(std::chrono::nanoseconds(60s).count()));
    next = uint64_t(std::chrono::nanoseconds(20s).count());  // the next one: 30 s + 20 s
  }
  clock.Advance(29s);
  EXPECT_EQ(probes(), 0);
  clock.Advance(1s);  // half the interval, plus nothing
  ASSERT_TRUE(fake::waitFor([&] { return probes() == 2; }));
  ASSERT_TRUE(fake::waitFor([&] { return clock.Waiters() >= 1; }));
  clock.Advance(49s);
  EXPECT_EQ(probes(), 2);
  clock.Advance(1s);
  ASSERT_TRUE(fake::waitFor([&] { return probes() == 4; }));

  // Close ends the watch task; no check runs afterwards.
  ASSERT_FALSE(node->Close());
  clock.Advance(10min);
  EXPECT_EQ(probes(), 4);
}

TEST_F(NodeTest, DefaultJitterSpreadsChecksOverHalfToOneAndAHalfIntervals) {
  auto cfg = config();
  cfg.RandN = nullptr;
  makeNode(cfg);
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    auto d = nodeTestAccess::jitter(*node, 60s);
    ASSERT_GE(d, 30s);
    ASSERT_LT(d, 90s);
    seen.insert(d.count() / std::chrono::nanoseconds(6s).count());
  }
  EXPECT_EQ(seen.size(), 10u) << "every sixth of the range is reached";
}

}  // namespace
}  // namespace internal::pairing::tunnel
