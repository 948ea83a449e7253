// The node over real tunnel links: loopback relays, the relay library's
// server ends and devices dialling with the node's address.
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync/task.h"
#include "base/sync/waitgroup.h"
#include "internal/pairing/relay/relaytest/relaytest.h"
#include "internal/pairing/tunnel/node.h"
#include "internal/pairing/tunnel/node_fakes_test.h"

namespace internal::pairing::tunnel {
namespace {

using namespace std::chrono_literals;
using relaylist::State;

// The next line of fd, or "" at its end or after 20 s.
std::string readLine(int fd) {
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  return {};
}

class NodeRelayTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_DFL); }

  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("jov-node-relay-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    statePath = (dir / "pairing" / "tunnel.json").string();
    for (int id = 1; id <= 3; ++id) relays.push_back(std::make_unique<relay::relaytest::Relay>(id));
    list = std::make_shared<fake::List>();
    list->set({entry(1), entry(2)});
    // An earlier run chose relays 1 and 2.
    nodeState st = newState();
    st.Relays = {1, 2};
    ASSERT_FALSE(writeState(statePath, st));

    NodeConfig cfg;
    cfg.StatePath = statePath;
    cfg.Relays = list;
    cfg.AllowDevice = [this](const key::NodePublic& k) { return k == device.Public(); };
    cfg.Logf = log.fn();
    cfg.RelayRegion = [this](const relaylist::Relay& r) -> std::optional<relay::Region> { return region(r.ID); };
    auto n = NewNode(std::move(cfg));
    ASSERT_TRUE(n);
    node = *n;
    auto err = node->Start(base::Background());
    ASSERT_FALSE(err) << err.message();
  }
  void TearDown() override {
    if (node) (void)node->Close();
    node.reset();
    relays.clear();
    std::filesystem::remove_all(dir);
  }

  relaylist::Relay entry(int id, State st = State::kActive) {
    relaylist::Relay r;
    r.ID = id;
    r.Name = "loopback " + std::to_string(id);
    r.Host = "127.0.0.1";
    r.Port = relays[size_t(id - 1)]->Port();
    r.State = st;
    return r;
  }
  relay::Region region(int id) { return relays[size_t(id - 1)]->Region(); }
  base::Result<base::Fd> dial(int id, uint16_t port) {
    return relay::Dial(base::Background(), region(id), node->Address(), device, port);
  }

  std::filesystem::path dir;
  std::string statePath;
  std::vector<std::unique_ptr<relay::relaytest::Relay>> relays;
  std::shared_ptr<fake::List> list;
  fake::Log log;
  key::NodePrivate device = key::NodePrivate::Generate();
  std::shared_ptr<Node> node;
};

TEST_F(NodeRelayTest, ADeviceReachesAcceptWithItsKeyThroughEitherRelay) {
  EXPECT_EQ(log.count("tunnel: waiting at relay 1 (127.0.0.1)"), 1) << log.all();
  EXPECT_EQ(log.count("tunnel: waiting at relay 2 (127.0.0.1)"), 1) << log.all();
  for (int id : {1, 2}) {
    SCOPED_TRACE(id);
    auto fd = dial(id, 80);
    ASSERT_TRUE(fd) << fd.error().message();
    auto c = node->Listener()->Accept();
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->DeviceKey, device.Public());
    ASSERT_TRUE(c->End);
    ASSERT_EQ(::send(fd->get(), "ping", 4, MSG_NOSIGNAL), 4);
    char buf[4];
    ASSERT_EQ(::recv(c->Fd.get(), buf, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");

    // Both sides closing ends the tunnel's side, which reports it.
    base::Signal ended;
    c->End->OnEnd([ended] { ended.Close(); });
    c->Fd.Reset();
    fd->Reset();
    EXPECT_TRUE(ended.WaitFor(20s));
  }
}

TEST_F(NodeRelayTest, Port81StreamsTheRelaysAndTheirChange) {
  auto fd = dial(2, 81);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(readLine(fd->get()), R"({"relays":[1,2]})");

  list->set({entry(1, State::kClosing), entry(2), entry(3)});
  nodeTestAccess::check(*node, base::Background());
  EXPECT_EQ(readLine(fd->get()), R"({"relays":[3,2]})");
  EXPECT_EQ(node->Address().Relays, (std::vector<int>{3, 2}));

  // The new relay takes devices; the closing one still does.
  for (int id : {3, 1}) {
    auto c = dial(id, 80);
    ASSERT_TRUE(c) << id << ": " << c.error().message();
    auto got = node->Listener()->Accept();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->DeviceKey, device.Public());
  }
}

TEST_F(NodeRelayTest, AcceptDisconnectChecksAndCloseRace) {
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0}, dialled{0};
  base::WaitGroup wg;
  wg.Go([&] {
    for (;;) {
      auto c = node->Listener()->Accept();
      if (!c) return;
      ++accepted;
    }
  });
  for (int id : {1, 2}) {
    wg.Go([&, id] {
      while (!stop) {
        if (auto fd = dial(id, 80)) ++dialled;
        if (auto fd = dial(id, 81)) (void)readLine(fd->get());
      }
    });
  }
  wg.Go([&] {
    while (!stop) {
      node->DisconnectDevice(device.Public());
      std::this_thread::sleep_for(1ms);
    }
  });
  wg.Go([&] {
    while (!stop) {
      nodeTestAccess::check(*node, base::Background());
      (void)node->Relays();
      (void)node->Address();
    }
  });
  ASSERT_TRUE(fake::waitFor([&] { return accepted >= 3 && dialled >= 3; }, 60s));
  ASSERT_FALSE(node->Close());
  stop = true;
  EXPECT_TRUE(wg.WaitFor(60s));
  EXPECT_TRUE(node->Relays().empty());
  EXPECT_TRUE(fake::waitFor([&] { return relays[0]->OpenLinks() == 0 && relays[1]->OpenLinks() == 0; }, 30s));
}

}  // namespace
}  // namespace internal::pairing::tunnel
