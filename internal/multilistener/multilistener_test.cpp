/*
 * Drives the fan-in with listeners whose accepts come from a channel the test fills, so
 * connections and failures arrive exactly when wanted. The descriptors are ends of real socket
 * pairs, which lets a test see from the other end whether a connection was closed. A fixture joins
 * two such listeners and keeps plain pointers to them for feeding and for reading their close
 * counts. Waits are bounded by short timeouts where a result is expected.
 */
#include "internal/multilistener/multilistener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync/chan.h"

namespace internal::multilistener {
namespace {

// A listener whose accepts are fed by the test.
class feedListener final : public NetListener {
 public:
  explicit feedListener(std::string addr) : addr_(std::move(addr)) {}
  base::Result<base::Fd> Accept(const base::Context& ctx) override {
    auto r = feed.Recv(ctx);
    if (!r) return base::Unexpected(closed.load() ? ErrClosed : r.error());
    if (r->err) return base::Unexpected(r->err);
    return base::Fd(r->fd);
  }
  base::Error Close() override {
    closes.fetch_add(1);
    // Set before the channel closes, so that an Accept woken by the closing already sees it and
    // reports ErrClosed.
    closed.store(true);
    feed.Close();
    return closeErr;
  }
  std::string Addr() const override { return addr_; }

  struct item {
    int fd = -1;
    base::Error err;
  };
  // The buffer lets TrySend succeed whether or not the accepting task is waiting yet. Items hold a
  // bare descriptor; it gains an owner only when Accept wraps it.
  base::Chan<item> feed{8};
  std::atomic<int> closes{0};
  std::atomic<bool> closed{false};
  base::Error closeErr;

 private:
  std::string addr_;
};

class temporary final : public TemporaryError {
 public:
  std::string message() const override { return "try again"; }
};

// A connected pair: the fd to feed and the peer that sees it close.
std::pair<int, int> pair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {sv[0], sv[1]};
}

struct fixture {
  feedListener* a;
  feedListener* b;
  std::unique_ptr<NetListener> l;
  fixture() {
    auto la = std::make_unique<feedListener>("a:1");
    auto lb = std::make_unique<feedListener>("b:2");
    // The fan-in takes ownership below, so a and b stay valid only as long as l does.
    a = la.get();
    b = lb.get();
    std::vector<std::unique_ptr<NetListener>> ls;
    ls.push_back(std::move(la));
    ls.push_back(std::move(lb));
    l = *New(std::move(ls));
  }
};

base::Context soon() { return base::WithTimeout(base::Background(), std::chrono::seconds(5)).ctx; }

TEST(MultiListener, AcceptsFromAnyListener) {
  fixture f;
  auto [fd, peer] = pair();
  ASSERT_FALSE(f.b->feed.TrySend({fd, {}}));
  auto got = f.l->Accept(soon());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->get(), fd);
  ::close(peer);
  EXPECT_EQ(f.l->Addr(), "a:1");
  EXPECT_EQ(Addrs(*f.l), (std::vector<std::string>{"a:1", "b:2"}));
}

TEST(MultiListener, TemporaryAndPermanentFailures) {
  fixture f;
  ASSERT_FALSE(f.a->feed.TrySend({-1, base::MakeError<temporary>()}));
  auto got = f.l->Accept(soon());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "try again");
  // The listener keeps accepting after a temporary failure.
  auto [fd, peer] = pair();
  ASSERT_FALSE(f.a->feed.TrySend({fd, {}}));
  got = f.l->Accept(soon());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get(), fd);

  // A permanent failure reaches one caller; that listener is then left alone.
  ASSERT_FALSE(f.a->feed.TrySend({-1, base::New("broken")}));
  // The task for the first listener ends after handing over this error, and nothing reads that
  // listener's channel any more.
  got = f.l->Accept(soon());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "broken");
  auto [fd2, peer2] = pair();
  ASSERT_FALSE(f.a->feed.TrySend({fd2, {}}));
  auto [fd3, peer3] = pair();
  ASSERT_FALSE(f.b->feed.TrySend({fd3, {}}));
  got = f.l->Accept(soon());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get(), fd3);
  // The connection fed to the failed listener must stay untaken. Since it never got an owner, the
  // test closes fd2 itself.
  auto none = f.l->Accept(base::WithTimeout(base::Background(), std::chrono::milliseconds(100)).ctx);
  EXPECT_FALSE(none.has_value());
  ::close(fd2);
  for (int p : {peer, peer2, peer3}) ::close(p);
}

TEST(MultiListener, CloseEndsAcceptsClosesUntakenConnectionsAndKeepsItsResult) {
  fixture f;
  f.b->closeErr = base::New("b would not close");
  std::atomic<bool> returned{false};
  base::Error waitErr;
  std::thread waiter([&] {
    auto r = f.l->Accept(base::Background());
    if (!r) waitErr = r.error();
    returned.store(true);
  });
  // Gives the waiter time to block inside Accept, so that Close has a waiting caller to release.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  base::Error first = f.l->Close();
  waiter.join();
  EXPECT_TRUE(base::Is(waitErr, ErrClosed)) << waitErr.message();
  EXPECT_EQ(first.message(), "b would not close");
  // The second Close returns the stored error without closing the listeners again, as the counts
  // of 1 below confirm.
  EXPECT_TRUE(f.l->Close() == first);
  EXPECT_EQ(f.a->closes.load(), 1);
  EXPECT_EQ(f.b->closes.load(), 1);
  auto after = f.l->Accept(soon());
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(base::Is(after.error(), ErrClosed));
}

TEST(MultiListener, ConnectionAcceptedDuringCloseIsNotLeaked) {
  auto la = std::make_unique<feedListener>("a:1");
  feedListener* a = la.get();
  auto [fd, peer] = pair();
  ASSERT_FALSE(a->feed.TrySend({fd, {}}));
  std::vector<std::unique_ptr<NetListener>> ls;
  ls.push_back(std::move(la));
  auto l = *New(std::move(ls));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the worker holds the connection, offering it
  // Close waits for the task, whose untaken result is destroyed on the way out, so the descriptor
  // is already closed when the peer reads. The read then gives 0, end of stream.
  EXPECT_FALSE(l->Close());
  char c;
  EXPECT_EQ(::read(peer, &c, 1), 0) << "the untaken connection is closed";
  ::close(peer);
}

TEST(MultiListener, NeedsAListener) { EXPECT_FALSE(New({}).has_value()); }

}  // namespace
}  // namespace internal::multilistener
