#include "sdk/apiclient/keepalive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/sync/clock.h"

namespace sdk::apiclient {
namespace {

using namespace std::chrono_literals;

// A connection whose pings the test answers (or not) by hand.
class FakePinger final : public Pinger {
 public:
  void StartPing(std::move_only_function<void(base::Error)> done) override {
    std::unique_lock lock(mu);
    pings.push_back(clock->Monotonic());
    if (fail_at_once) {
      lock.unlock();
      done(base::New("broken pipe"));
      return;
    }
    pending = std::move(done);
  }
  void Drop() override { dropped_at = clock->Monotonic(); }
  void Answer() {
    std::move_only_function<void(base::Error)> fn;
    {
      std::lock_guard lock(mu);
      fn = std::move(pending);
      pending = nullptr;
    }
    if (fn) fn({});
  }

  base::FakeClock* clock = nullptr;
  std::mutex mu;
  std::vector<base::Clock::MonoTime> pings;
  std::move_only_function<void(base::Error)> pending;
  bool fail_at_once = false;
  std::optional<base::Clock::MonoTime> dropped_at;
};

struct Fixture {
  base::FakeClock clock;
  std::shared_ptr<FakePinger> pinger = std::make_shared<FakePinger>();
  base::Clock::MonoTime start = clock.Monotonic();
  Fixture() { pinger->clock = &clock; }
  std::chrono::nanoseconds at(size_t i) { return pinger->pings.at(i) - start; }
};

TEST(Keepalive, SilentServerIsDroppedAfter300Seconds) {
  Fixture f;
  auto w = KeepaliveWatch::Start(f.pinger, {}, f.clock);
  f.clock.Advance(119s);
  EXPECT_TRUE(f.pinger->pings.empty());
  f.clock.Advance(1s);
  ASSERT_EQ(f.pinger->pings.size(), 1u);
  EXPECT_EQ(f.at(0), 120s);
  f.clock.Advance(179s);
  EXPECT_FALSE(f.pinger->dropped_at);
  f.clock.Advance(1s);
  ASSERT_TRUE(f.pinger->dropped_at);
  EXPECT_EQ(*f.pinger->dropped_at - f.start, 300s);
  ASSERT_EQ(f.pinger->pings.size(), 3u);
  EXPECT_EQ(f.at(1), 180s);
  EXPECT_EQ(f.at(2), 240s);
  EXPECT_EQ(w->Err().message(), "server did not answer 3 keepalive pings in a row: context deadline exceeded");
}

TEST(Keepalive, TrafficEachIntervalNeverPings) {
  Fixture f;
  auto w = KeepaliveWatch::Start(f.pinger, {}, f.clock);
  for (int i = 0; i < 10; ++i) {
    w->Received();
    f.clock.Advance(120s);
  }
  EXPECT_TRUE(f.pinger->pings.empty());
  EXPECT_FALSE(w->Err());
}

TEST(Keepalive, MessageDuringAPingIsNoMiss) {
  Fixture f;
  auto w = KeepaliveWatch::Start(f.pinger, {}, f.clock);
  f.clock.Advance(120s);
  ASSERT_EQ(f.pinger->pings.size(), 1u);
  w->Received();
  f.clock.Advance(60s);  // the ping times out, but a message came meanwhile
  EXPECT_EQ(f.pinger->pings.size(), 1u);
  f.clock.Advance(119s);
  EXPECT_EQ(f.pinger->pings.size(), 1u);
  f.clock.Advance(1s);
  ASSERT_EQ(f.pinger->pings.size(), 2u);
  EXPECT_EQ(f.at(1), 300s) << "a full interval after the answered one";
}

TEST(Keepalive, AnswerAfterTwoMissesResetsTheCount) {
  Fixture f;
  auto w = KeepaliveWatch::Start(f.pinger, {}, f.clock);
  f.clock.Advance(120s + 60s + 60s);  // two misses; the third ping is out
  ASSERT_EQ(f.pinger->pings.size(), 3u);
  f.pinger->Answer();
  f.clock.Advance(120s + 60s + 60s);  // two more misses
  EXPECT_FALSE(f.pinger->dropped_at);
  EXPECT_FALSE(w->Err());
  f.clock.Advance(60s);
  EXPECT_TRUE(f.pinger->dropped_at);
}

TEST(Keepalive, StopBeforeTheFirstInterval) {
  Fixture f;
  auto w = KeepaliveWatch::Start(f.pinger, {}, f.clock);
  w->Stop();
  w->Stop();
  f.clock.Advance(1000s);
  EXPECT_TRUE(f.pinger->pings.empty());
  EXPECT_FALSE(w->Err());
  EXPECT_EQ(f.clock.Waiters(), 0);
}

TEST(Keepalive, QuickFailuresGiveUpAtOnce) {
  Fixture f;
  f.pinger->fail_at_once = true;
  auto w = KeepaliveWatch::Start(f.pinger, {}, f.clock);
  f.clock.Advance(120s);
  EXPECT_EQ(f.pinger->pings.size(), 3u);
  ASSERT_TRUE(f.pinger->dropped_at);
  EXPECT_EQ(*f.pinger->dropped_at - f.start, 120s);
  EXPECT_EQ(w->Err().message(), "server did not answer 3 keepalive pings in a row: broken pipe");
}

TEST(Keepalive, OverrideKeepsWhatItLeavesAtZero) {
  KeepaliveSchedule s = KeepaliveSchedule{}.With(Keepalive{.Interval = 0s, .Timeout = 5s});
  Fixture f;
  auto w = KeepaliveWatch::Start(f.pinger, s, f.clock);
  f.clock.Advance(120s + 5s + 5s + 5s);
  ASSERT_EQ(f.pinger->pings.size(), 3u);
  EXPECT_EQ(f.at(0), 120s);
  EXPECT_EQ(f.at(1), 125s);
  ASSERT_TRUE(f.pinger->dropped_at);
  EXPECT_EQ(*f.pinger->dropped_at - f.start, 135s);
}

}  // namespace
}  // namespace sdk::apiclient
