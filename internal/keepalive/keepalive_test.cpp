/*
 * Tests Run and Loop on a fake clock, so schedule time passes only when a test advances it. The
 * Run tests start it on a task, wait until its timer is pending, advance the clock and read the
 * result once the done signal closes. The Loop tests drive the callbacks through Advance, with one
 * pinger that never answers and one that answers at once.
 */
#include "internal/keepalive/keepalive.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync/signal.h"
#include "base/sync/task.h"

namespace internal::keepalive {
namespace {

using namespace std::chrono_literals;

TEST(Schedule, ZerosMeanTheDefaults) {
  Schedule s = Schedule{}.Normalized();
  EXPECT_EQ(s.Interval, 120s);
  EXPECT_EQ(s.Timeout, 60s);
  EXPECT_EQ(s.Misses, 3);
  s = Schedule{-1s, -1s, -1}.Normalized();
  EXPECT_EQ(s.Interval, 120s);
}

class FuncPinger final : public Pinger {
 public:
  explicit FuncPinger(std::function<base::Error(const base::Context&)> f) : f_(std::move(f)) {}
  base::Error Ping(const base::Context& ctx) override {
    // Counted before f_ runs, so a callback reading calls sees its own ping included.
    ++calls;
    return f_(ctx);
  }
  std::atomic<int> calls = 0;

 private:
  std::function<base::Error(const base::Context&)> f_;
};

TEST(Run, ThreeFailuresInARowBackToBack) {
  base::FakeClock clock;
  FuncPinger p([](const base::Context&) { return base::New("no pong"); });
  base::Error got;
  base::Signal done;
  base::Go([&] {
    got = keepalive::Run(base::Background(), p, Schedule{10s, 1s, 3}, clock);
    done.Close();
  });
  clock.BlockUntil(1);
  clock.Advance(10s);  // the first ping; the other two follow without waiting for Interval
  ASSERT_TRUE(done.WaitFor(5s));
  EXPECT_EQ(got.message(), "keepalive: peer did not answer 3 pings in a row: no pong");
  EXPECT_EQ(p.calls, 3);
}

TEST(Run, BusyFailuresNeverEndIt) {
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The lambda is built before p exists, so it reaches the counter through this pointer, which is
  // set before the task starts.
  FuncPinger* pp = nullptr;
  FuncPinger p([&](const base::Context&) {
    // Fifty busy failures are far beyond Misses 3; if they counted as misses, Run would return an
    // error at the third.
    if (pp->calls >= 50) cancel();
    return base::Errorf("{}: {}", ErrPingBusy, base::New("timeout"));
  });
  pp = &p;
  // Starts as an error, so the final EXPECT_FALSE passes only if Run really returned nil.
  base::Error got = base::New("not run");
  base::Signal done;
  base::Go([&, ctx = ctx] {
    got = keepalive::Run(ctx, p, Schedule{1s, 1s, 3}, clock);
    done.Close();
  });
  clock.BlockUntil(1);
  clock.Advance(1s);
  ASSERT_TRUE(done.WaitFor(5s));
  EXPECT_FALSE(got);
  EXPECT_GE(p.calls, 50);
}

TEST(Run, EndedContextDuringAPingIsNoError) {
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  FuncPinger p([&](const base::Context& pctx) {
    cancel();
    return pctx.Err() ? pctx.Err() : base::New("failed");
  });
  base::Error got = base::New("not run");
  base::Signal done;
  base::Go([&, ctx = ctx] {
    // With Misses 1 a single counted failure would lose the peer, so a nil result shows that the
    // ended ctx is looked at first.
    got = keepalive::Run(ctx, p, Schedule{1s, 1s, 1}, clock);
    done.Close();
  });
  clock.BlockUntil(1);
  clock.Advance(1s);
  ASSERT_TRUE(done.WaitFor(5s));
  EXPECT_FALSE(got);
}

// A pinger that never answers: its pings fail when their context ends.
class SilentPinger final : public AsyncPinger {
 public:
  void StartPing(const base::Context& ctx, std::move_only_function<void(base::Error)> done) override {
    ++calls;
    // A move_only_function cannot be copied; behind a shared_ptr it can sit in a lambda that can.
    auto fn = std::make_shared<std::move_only_function<void(base::Error)>>(std::move(done));
    (void)base::AfterFunc(ctx, [fn, ctx] { (*fn)(ctx.Err()); });
  }
  std::atomic<int> calls = 0;
};

TEST(Loop, SilentPeerIsLostAfterIntervalPlusThreeTimeouts) {
  base::FakeClock clock;
  auto pinger = std::make_shared<SilentPinger>();
  std::atomic<int> lost_calls = 0;
  base::Signal lost;
  std::string text;
  auto loop = Loop::Start(base::Background(), pinger, Schedule{1s, 1s, 3}, clock, [&](base::Error err) {
    text = err.message();
    ++lost_calls;
    lost.Close();
  });
  // Second 1 ends the interval and starts the first ping; seconds 2, 3 and 4 each time one ping
  // out, and the third timeout loses the peer. Each retry starts on its own task, so the loop
  // waits for a pending timer before advancing, or the step could pass before the new timeout is
  // set.
  for (int second = 1; second <= 4; ++second) {
    ASSERT_TRUE(clock.BlockUntilFor(1, 5s)) << "second " << second;
    EXPECT_FALSE(lost.IsClosed()) << "second " << second;
    clock.Advance(1s);
  }
  ASSERT_TRUE(lost.WaitFor(5s));
  EXPECT_EQ(text, "keepalive: peer did not answer 3 pings in a row: context deadline exceeded");
  EXPECT_EQ(pinger->calls, 3);
  loop->Stop();
  EXPECT_EQ(lost_calls, 1);
}

class AnsweringPinger final : public AsyncPinger {
 public:
  void StartPing(const base::Context&, std::move_only_function<void(base::Error)> done) override {
    ++calls;
    // Completes inside StartPing, so answered() runs while ping() is still on the stack; this
    // would deadlock if ping() held mu_ across the call.
    done({});
  }
  std::atomic<int> calls = 0;
};

TEST(Loop, AnsweredPingsWaitTheIntervalAndStopEndsIt) {
  base::FakeClock clock;
  auto pinger = std::make_shared<AnsweringPinger>();
  auto loop = Loop::Start(base::Background(), pinger, Schedule{2s, 1s, 3}, clock, [](base::Error) { FAIL(); });
  // Half the interval, so no ping yet. The pings come at 2 s and 4 s, and the counts are read
  // right after each Advance, which relies on due callbacks having run by then.
  clock.Advance(1s);
  EXPECT_EQ(pinger->calls, 0);
  clock.Advance(1s);
  EXPECT_EQ(pinger->calls, 1);
  clock.Advance(2s);
  EXPECT_EQ(pinger->calls, 2);
  loop->Stop();
  // Five intervals' worth of time, in which a timer still armed would have raised the count.
  clock.Advance(10s);
  EXPECT_EQ(pinger->calls, 2);
}

}  // namespace
}  // namespace internal::keepalive
