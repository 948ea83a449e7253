// The registry over real tunnel connections: a node at a loopback relay,
// its listener wrapped, devices dialling in.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/pairing/conns.h"
#include "internal/pairing/relay/relaytest/relaytest.h"
#include "internal/pairing/tunnel/node_fakes_test.h"

namespace internal::pairing {
namespace {

using namespace std::chrono_literals;

bool readsEnd(int fd) {
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[64];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) continue;
    return n == 0;
  }
}

TEST(DeviceConnsRelayTest, ClosingADeviceEndsItsTunnelConnectionsAndTheirEndUnregisters) {
  std::signal(SIGPIPE, SIG_DFL);
  relay::relaytest::Relay relay(1);
  auto dir = std::filesystem::temp_directory_path() / ("jov-conns-relay-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto list = std::make_shared<tunnel::fake::List>();
  relaylist::Relay entry;
  entry.ID = 1;
  entry.Host = "127.0.0.1";
  entry.Port = relay.Port();
  list->set({entry});
  key::NodePrivate device = key::NodePrivate::Generate();
  tunnel::NodeConfig cfg;
  cfg.StatePath = (dir / "tunnel.json").string();
  cfg.Relays = list;
  cfg.AllowDevice = [&](const key::NodePublic& k) { return k == device.Public(); };
  cfg.RelayRegion = [&](const relaylist::Relay&) -> std::optional<relay::Region> { return relay.Region(); };
  auto node = tunnel::NewNode(std::move(cfg));
  ASSERT_TRUE(node);
  ASSERT_FALSE((*node)->Start(base::Background()));

  std::atomic<int> changed{0};
  auto reg = std::make_shared<deviceConns>([&] { ++changed; });
  deviceListener ln((*node)->Listener(), reg);

  std::vector<base::Fd> devices, served;
  for (int i = 0; i < 2; ++i) {
    auto fd = relay::Dial(base::Background(), relay.Region(), (*node)->Address(), device, 80);
    ASSERT_TRUE(fd) << fd.error().message();
    devices.push_back(std::move(*fd));
    auto got = ln.Accept(base::Background());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(reg->deviceOf(got->get()), device.Public());
    EXPECT_TRUE(reg->sinkOf(got->get()));  // for a WebSocket over the connection
    served.push_back(std::move(*got));
  }
  EXPECT_EQ(reg->count(device.Public()), 2);
  EXPECT_EQ(changed, 1);

  // The HTTP server and the device both close one connection: its end
  // unregisters it.
  served[0].Reset();
  devices[0].Reset();
  ASSERT_TRUE(tunnel::fake::waitFor([&] { return reg->count(device.Public()) == 1; }));
  EXPECT_EQ(changed, 1);

  // Removing the device: the HTTP server's descriptor reads the end, and so
  // does the device once the server closes its own.
  EXPECT_EQ(reg->closeDevice(device.Public()), 1);
  EXPECT_EQ(changed, 2);
  EXPECT_TRUE(readsEnd(served[1].get()));
  served[1].Reset();
  EXPECT_TRUE(readsEnd(devices[1].get()));

  ASSERT_FALSE((*node)->Close());
  auto after = ln.Accept(base::Background());
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), base::ErrNetClosed));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace internal::pairing
