#include "internal/pairing/conns.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

namespace internal::pairing {
namespace {

// One tunnel connection as the node hands it out: the descriptor the HTTP
// server gets, and the tunnel's end of the socket pair.
struct pair {
  tunnel::Conn conn;
  base::Fd tunnelSide;
  std::shared_ptr<relay::ConnEnd> end;
};

pair makeConn(const key::NodePublic& k) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  pair p;
  p.end = std::make_shared<relay::ConnEnd>(sv[1]);
  p.tunnelSide = base::Fd(sv[1]);
  p.conn = tunnel::Conn{base::Fd(sv[0]), k, p.end};
  return p;
}

// True when the HTTP server's descriptor reads the end of the stream.
bool readsEnd(const base::Fd& fd) {
  timeval tv{20, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  return ::read(fd.get(), &c, 1) == 0;
}

class DeviceConnsTest : public ::testing::Test {
 public:
  std::atomic<int> changed{0};
  std::shared_ptr<deviceConns> reg = std::make_shared<deviceConns>([this] { ++changed; });
  key::NodePublic k1 = key::NodePrivate::Generate().Public();
  key::NodePublic k2 = key::NodePrivate::Generate().Public();
};

TEST_F(DeviceConnsTest, ChangedRunsOnAFirstConnectionAndWhenTheLastEnds) {
  std::vector<pair> ps;
  std::vector<base::Fd> served;
  for (int i = 0; i < 3; ++i) {
    ps.push_back(makeConn(k1));
    served.push_back(reg->add(std::move(ps.back().conn)));
    EXPECT_TRUE(served.back().valid());
  }
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(reg->count(k1), 3);
  EXPECT_EQ(reg->count(k2), 0);
  ASSERT_EQ(reg->keys().size(), 1u);
  EXPECT_EQ(reg->keys()[0], k1);
  EXPECT_EQ(reg->deviceOf(served[1].get()), k1);
  EXPECT_FALSE(reg->deviceOf(ps[1].tunnelSide.get()));

  ps[0].end->End();
  ps[1].end->End();
  ps[1].end->End();  // ending twice unregisters once
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(reg->count(k1), 1);
  ps[2].end->End();
  EXPECT_EQ(changed, 2);
  EXPECT_EQ(reg->count(k1), 0);
  EXPECT_TRUE(reg->keys().empty());
}

TEST_F(DeviceConnsTest, CloseDeviceEndsEveryConnectionOfThatDeviceOnly) {
  std::vector<pair> ps;
  std::vector<base::Fd> served;
  for (auto& k : {k1, k1, k1, k2}) {
    ps.push_back(makeConn(k));
    served.push_back(reg->add(std::move(ps.back().conn)));
  }
  EXPECT_EQ(changed, 2);
  EXPECT_EQ(reg->closeDevice(k1), 3);
  EXPECT_EQ(changed, 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(readsEnd(served[size_t(i)])) << i;
  EXPECT_EQ(reg->count(k1), 0);
  EXPECT_EQ(reg->count(k2), 1);
  // Their ends ending afterwards find nothing to unregister.
  for (int i = 0; i < 3; ++i) ps[size_t(i)].end->End();
  EXPECT_EQ(changed, 3);
  EXPECT_EQ(reg->closeDevice(k1), 0);
  EXPECT_EQ(changed, 3);
  EXPECT_EQ(reg->count(k2), 1);
}

TEST_F(DeviceConnsTest, AfterCloseAllNewConnectionsAreEndedAtOnce) {
  auto a = makeConn(k1);
  auto b = makeConn(k2);
  auto fa = reg->add(std::move(a.conn));
  auto fb = reg->add(std::move(b.conn));
  EXPECT_EQ(changed, 2);
  reg->closeAll();
  EXPECT_EQ(changed, 3);
  EXPECT_TRUE(readsEnd(fa));
  EXPECT_TRUE(readsEnd(fb));
  EXPECT_TRUE(reg->keys().empty());

  auto late = makeConn(k1);
  auto fl = reg->add(std::move(late.conn));
  ASSERT_TRUE(fl.valid());
  EXPECT_TRUE(readsEnd(fl));
  EXPECT_EQ(reg->count(k1), 0);
  EXPECT_EQ(changed, 3);
  reg->closeAll();
  EXPECT_EQ(changed, 3) << "nothing was registered";
}

TEST_F(DeviceConnsTest, AReusedDescriptorNumberKeepsItsNewEntry) {
  auto a = makeConn(k1);
  base::Fd fa = reg->add(std::move(a.conn));
  int number = fa.get();
  // The HTTP server closes its descriptor; the tunnel's end has not ended yet.
  fa.Reset();
  auto b = makeConn(k2);
  if (b.conn.Fd.get() != number) {
    ASSERT_EQ(::dup2(b.conn.Fd.get(), number), number);
    b.conn.Fd = base::Fd(number);
  }
  base::Fd fb = reg->add(std::move(b.conn));
  ASSERT_EQ(fb.get(), number);
  EXPECT_EQ(reg->deviceOf(number), k2);
  // The old connection's late end removes only its own entry.
  a.end->End();
  EXPECT_EQ(reg->count(k1), 0);
  EXPECT_EQ(reg->count(k2), 1);
  EXPECT_EQ(reg->deviceOf(number), k2);
  EXPECT_EQ(changed, 3);
}

// A descriptor number handed out again belongs to the new connection alone,
// even once that one is gone: a request still queued on it must not be
// served as the device of an older connection that had the same number and
// whose tunnel end lives on.
TEST_F(DeviceConnsTest, AReusedDescriptorNumberNeverNamesTheOldDevice) {
  auto a = makeConn(k1);
  base::Fd fa = reg->add(std::move(a.conn));
  int number = fa.get();
  fa.Reset();
  auto b = makeConn(k2);
  if (b.conn.Fd.get() != number) {
    ASSERT_EQ(::dup2(b.conn.Fd.get(), number), number);
    b.conn.Fd = base::Fd(number);
  }
  // Its link dropped before the HTTP server took it: registered and gone.
  b.end->End();
  base::Fd fb = reg->add(std::move(b.conn));
  ASSERT_EQ(fb.get(), number);
  EXPECT_EQ(reg->count(k1), 1) << "the old connection's tunnel end lives on";
  EXPECT_EQ(reg->count(k2), 0);
  EXPECT_FALSE(reg->deviceOf(number));
  EXPECT_FALSE(reg->sinkOf(number));
  a.end->End();
  EXPECT_EQ(reg->count(k1), 0);
}

TEST_F(DeviceConnsTest, AConnectionThatEndedBeforeItWasAddedIsNotKept) {
  auto a = makeConn(k1);
  a.end->End();
  auto fa = reg->add(std::move(a.conn));
  EXPECT_TRUE(fa.valid());
  EXPECT_EQ(reg->count(k1), 0);
  EXPECT_EQ(changed, 2) << "it came and went";
}

TEST_F(DeviceConnsTest, DeviceListenerPassesTheTunnelListenersErrors) {
  auto ln = std::make_shared<tunnel::Listener>();
  deviceListener dl(ln, reg);
  EXPECT_EQ(dl.Addr(), "tunnel");
  auto ctx = base::WithCancel(base::Background());
  ctx.cancel();
  auto r = dl.Accept(ctx.ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().message();
  EXPECT_FALSE(dl.Close());
  r = dl.Accept(base::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrNetClosed));
}

}  // namespace
}  // namespace internal::pairing
