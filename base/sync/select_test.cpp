/*
 * Checks the index WaitAny and PollAny give back when an item is ready beforehand, when another
 * thread makes it ready during the wait, and when nothing does. Helper threads capture copies of
 * signals and channels, which act on the same event or queue as the test's own handles. Where a
 * wake-up from another thread is expected, a 10s timeout turns a lost one into a kTimedOut
 * mismatch instead of a hang.
 */
#include "base/sync/select.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/sync/chan.h"
#include "base/sync/waitgroup.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(WaitAny, ReturnsTheReadyIndex) {
  Signal a, b, c;
  b.Close();
  EXPECT_EQ(WaitAny({a, b, c}), 1);
  EXPECT_EQ(PollAny({a, b, c}), 1);
  EXPECT_EQ(PollAny({a, c}), kTimedOut);
}

TEST(WaitAny, LowestIndexWinsWhenSeveralAreReady) {
  Signal a, b;
  a.Close();
  b.Close();
  EXPECT_EQ(WaitAny({b, a}), 0);
  EXPECT_EQ(WaitAny({a, b}), 0);
}

TEST(WaitAny, WakesWhenOneCloses) {
  Signal a, b;
  std::thread t([b] {
    std::this_thread::sleep_for(5ms);
    b.Close();
  });
  EXPECT_EQ(WaitAny({a, b}, 10s), 1);
  t.join();
}

TEST(WaitAny, TimesOut) {
  Signal a;
  // The default view has no state, so its Waitable carries a null source that must be passed over,
  // not subscribed to.
  EXPECT_EQ(WaitAny({a, SignalView()}, 2ms), kTimedOut);
  EXPECT_EQ(WaitAny({a}, 0ns), kTimedOut);
  EXPECT_EQ(WaitAny({}, 1ms), kTimedOut);
}

TEST(WaitAny, TimesOutOnTheFakeClock) {
  FakeClock clock;
  Signal a;
  Promise<int> result;
  Go([&clock, a, result] { result.Set(WaitAny({a}, 5s, clock)); });
  // Holds Advance back until the task is waiting on the clock; advancing earlier would put its 5s
  // deadline beyond the only step made.
  clock.BlockUntil(1);
  clock.Advance(5s);
  auto r = result.GetFuture().Wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, kTimedOut);

  // A ready item wins over the timeout and the timer is released.
  Signal b;
  b.Close();
  EXPECT_EQ(WaitAny({a, b}, 5s, clock), 1);
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST(WaitAny, Contexts) {
  auto [ctx, cancel] = WithCancel(Background());
  Signal stop;
  std::thread t([cancel] { cancel(); });
  EXPECT_EQ(WaitAny({stop, ctx}, 10s), 1);
  t.join();
  EXPECT_EQ(WaitAny({Background(), stop}, 1ms), kTimedOut);
}

TEST(WaitAny, ManyItems) {
  std::vector<Signal> sigs(40);
  std::vector<Waitable> items(sigs.begin(), sigs.end());
  std::thread t([s = sigs[33]] { s.Close(); });
  EXPECT_EQ(WaitAny(items, 10s), 33);
  t.join();
}

TEST(WaitAny, NoLostWakeups) {
  // The closing races the subscription; the waiter must always see it.
  for (int i = 0; i < 3000; ++i) {
    Signal a, b, c;
    // For i = 4, 4 % 3 = 1 picks b, so index 1 is expected whether Close lands before or after
    // WaitAny subscribes.
    Signal target = (i % 3 == 0) ? a : (i % 3 == 1) ? b : c;
    std::thread t([target] { target.Close(); });
    int r = WaitAny({a, b, c}, 10s);
    t.join();
    EXPECT_EQ(r, i % 3);
  }
}

TEST(WaitAny, ChannelSides) {
  Chan<int> buffered(1);
  EXPECT_EQ(PollAny({buffered.Readable()}), kTimedOut);
  EXPECT_EQ(PollAny({buffered.Writable()}), 0);
  // False means no error: the value fills the single slot, which swaps the two sides' readiness.
  ASSERT_FALSE(buffered.TrySend(1));
  EXPECT_EQ(PollAny({buffered.Readable()}), 0);
  EXPECT_EQ(PollAny({buffered.Writable()}), kTimedOut);

  // Rendezvous: readable once a sender blocks, writable once a receiver does.
  Chan<int> ch;
  EXPECT_EQ(PollAny({ch.Readable(), ch.Writable()}), kTimedOut);
  std::thread sender([ch] { EXPECT_FALSE(ch.Send(Background(), 7)); });
  ASSERT_EQ(WaitAny({ch.Readable()}, 10s), 0);
  // No other receiver exists to take the value first, so one TryRecv is enough here.
  auto v = ch.TryRecv();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);
  sender.join();

  std::thread receiver([ch] {
    auto r = ch.Recv(Background());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 8);
  });
  ASSERT_EQ(WaitAny({ch.Writable()}, 10s), 0);
  EXPECT_FALSE(ch.TrySend(8));
  receiver.join();

  // Closed: both sides ready.
  ch.Close();
  EXPECT_EQ(PollAny({ch.Readable()}), 0);
  EXPECT_EQ(PollAny({ch.Writable()}), 0);
}

TEST(WaitAny, WakesOnChannelActivity) {
  Chan<int> a(4), b(4);
  Signal stop;
  // Capacity 4 lets Send finish with no receiver present.
  std::thread t([b] { ASSERT_FALSE(b.Send(Background(), 1)); });
  EXPECT_EQ(WaitAny({stop, a.Readable(), b.Readable()}, 10s), 2);
  t.join();
  std::thread closer([a] { a.Close(); });
  EXPECT_EQ(WaitAny({stop, a.Readable()}, 10s), 1);
  closer.join();
}

}  // namespace
}  // namespace base
