/*
 * Drives a Ticker mostly on a fake clock, where a tick falls due only when Advance reaches it, and
 * once on the system clock. In the fake-clock checks, ErrWouldBlock from C() means no tick is
 * buffered.
 */
#include "base/sync/ticker.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, TicksAtItsPeriodOnTheFakeClock) {
  FakeClock clock;
  Ticker t(clock, 1s);
  EXPECT_EQ(t.C().TryRecv().error(), ErrWouldBlock);
  clock.Advance(999ms);
  EXPECT_EQ(t.C().TryRecv().error(), ErrWouldBlock);
  clock.Advance(1ms);
  auto tick = t.C().TryRecv();
  ASSERT_TRUE(tick);
  EXPECT_EQ(*tick, clock.Now());
  clock.Advance(1s);
  EXPECT_TRUE(t.C().TryRecv());
}

TEST(Ticker, DropsTicksForASlowReader) {
  FakeClock clock;
  Ticker t(clock, 1s);
  auto start = clock.Now();
  clock.Advance(5s);
  auto tick = t.C().TryRecv();
  ASSERT_TRUE(tick);
  EXPECT_EQ(*tick, start + 1s);  // the first one stayed, the rest were dropped
  EXPECT_EQ(t.C().TryRecv().error(), ErrWouldBlock);
  // The ticks for 2s to 5s found the one-slot buffer full, but each still moved the due time on,
  // so the next is 6s after start.
  clock.Advance(1s);  // the schedule keeps its phase
  EXPECT_EQ(*t.C().TryRecv(), start + 6s);
}

TEST(Ticker, StopAndReset) {
  FakeClock clock;
  Ticker t(clock, 1s);
  t.Stop();
  EXPECT_EQ(clock.Waiters(), 0);
  clock.Advance(5s);
  EXPECT_EQ(t.C().TryRecv().error(), ErrWouldBlock);
  t.Reset(2s);
  clock.Advance(1s);
  EXPECT_EQ(t.C().TryRecv().error(), ErrWouldBlock);
  clock.Advance(1s);
  EXPECT_TRUE(t.C().TryRecv());
}

TEST(Ticker, DestroyingStops) {
  FakeClock clock;
  { Ticker t(clock, 1s); }
  // The destructor calls Stop, which takes the pending timer off the clock.
  EXPECT_EQ(clock.Waiters(), 0);
  clock.Advance(5s);
}

TEST(Ticker, RealClock) {
  Ticker t(2ms);
  for (int i = 0; i < 3; ++i) {
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    ASSERT_TRUE(t.C().Recv(ctx));
  }
}

}  // namespace
}  // namespace base
