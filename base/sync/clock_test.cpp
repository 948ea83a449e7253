/*
 * Exercises timers, sleeps and descriptor watches on both clocks. The fake-clock tests move time
 * with Advance, which runs due callbacks on the calling thread, so plain locals captured by
 * reference are enough; where a task sleeps on that clock, BlockUntil has to come before Advance.
 * The system-clock tests share one process-wide clock and its thread, wait in real time, and pass
 * results through signals and atomics because callbacks run on other threads. Their lower time
 * bounds are strict, while the upper limits leave room for a slow machine.
 */
#include "base/sync/clock.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/sync/clockwatch.h"
#include "base/sync/context.h"
#include "base/sync/select.h"
#include "base/sync/waitgroup.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, StartsAtAFixedTimeAndMovesOnlyWhenAdvanced) {
  FakeClock clock;
  EXPECT_EQ(clock.Now(), Clock::WallTime(std::chrono::seconds(1704067200)));
  auto mono = clock.Monotonic();
  clock.Advance(1500ms);
  EXPECT_EQ(clock.Now(), Clock::WallTime(std::chrono::seconds(1704067200) + 1500ms));
  EXPECT_EQ(clock.Monotonic() - mono, 1500ms);
  EXPECT_EQ(clock.Since(mono), 1500ms);
  clock.Advance(-5s);  // never backwards
  EXPECT_EQ(clock.Since(mono), 1500ms);

  FakeClock other(Clock::WallTime(std::chrono::seconds(42)));
  EXPECT_EQ(other.Now(), Clock::WallTime(std::chrono::seconds(42)));
}

TEST(FakeClock, TimersFireInDueOrderAtTheirDueTime) {
  FakeClock clock;
  auto start = clock.Monotonic();
  std::vector<std::pair<int, std::chrono::nanoseconds>> fired;
  // id is copied because the parameter ends when record returns; the other captures refer to the
  // test's locals, which outlive the callbacks.
  auto record = [&](int id) { return [&, id] { fired.emplace_back(id, clock.Since(start)); }; };
  clock.AfterFunc(3s, record(3));
  clock.AfterFunc(1s, record(1));
  clock.AfterFunc(2s, record(2));
  clock.AfterFunc(2s, record(22));  // same due time: arming order
  EXPECT_EQ(clock.Waiters(), 4);

  // 999ms and then 1ms reach exactly 1s, which pins the inclusive bound: a timer due at the target
  // time fires.
  clock.Advance(999ms);
  EXPECT_TRUE(fired.empty());
  clock.Advance(1ms);
  ASSERT_EQ(fired.size(), 1u);
  // The target is 11s, but elapsed time steps to 2s, 2s and 3s before the callbacks, so each
  // records its own due time and not 11s.
  clock.Advance(10s);
  ASSERT_EQ(fired.size(), 4u);
  EXPECT_EQ(fired[0], std::make_pair(1, std::chrono::nanoseconds(1s)));
  EXPECT_EQ(fired[1], std::make_pair(2, std::chrono::nanoseconds(2s)));
  EXPECT_EQ(fired[2], std::make_pair(22, std::chrono::nanoseconds(2s)));
  EXPECT_EQ(fired[3], std::make_pair(3, std::chrono::nanoseconds(3s)));
  EXPECT_EQ(clock.Since(start), 11s);
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST(FakeClock, TimersArmedByCallbacksFireInTheSameAdvance) {
  FakeClock clock;
  int count = 0;
  // Declared before it is assigned so that the callback can name it; the callback reads it only
  // inside Advance, when it holds the timer.
  Timer t;
  t = clock.AfterFunc(1s, [&] {
    if (++count < 5) t.Reset(1s);
  });
  // Each Reset counts from the due time being fired, so this runs the callback at 1s, 2s and 3s
  // and leaves one armed for 4s. The next Advance runs it at 4s and 5s, where the count of 5 ends
  // the chain.
  clock.Advance(3s);
  EXPECT_EQ(count, 3);
  clock.Advance(10s);
  EXPECT_EQ(count, 5);
}

TEST(FakeClock, ZeroDelayFiresOnTheNextAdvance) {
  FakeClock clock;
  bool ran = false;
  clock.AfterFunc(0s, [&] { ran = true; });
  EXPECT_FALSE(ran);
  clock.Advance(0s);
  EXPECT_TRUE(ran);
}

TEST(Timer, StopAndReset) {
  FakeClock clock;
  int runs = 0;
  Timer t = clock.AfterFunc(1s, [&] { ++runs; });
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  clock.Advance(2s);
  EXPECT_EQ(runs, 0);

  EXPECT_FALSE(t.Reset(1s));  // was not pending
  // Time stands at 2s, so this moves the due time from 3s to 4s: the first 1s step below runs
  // nothing, the second runs it once.
  EXPECT_TRUE(t.Reset(2s));   // was pending; pushed back
  clock.Advance(1s);
  EXPECT_EQ(runs, 0);
  clock.Advance(1s);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(t.Stop());  // fired already

  EXPECT_FALSE(t.Reset(1s));  // a fired timer runs again after Reset
  clock.Advance(1s);
  EXPECT_EQ(runs, 2);

  Timer none;
  EXPECT_FALSE(none.Stop());
  EXPECT_FALSE(none.Reset(1s));
  EXPECT_FALSE(none.Fired().CanClose());
}

TEST(Timer, DroppingTheHandleDoesNotStopIt) {
  FakeClock clock;
  bool ran = false;
  { clock.AfterFunc(1s, [&] { ran = true; }); }
  // The clock's pending map holds its own reference to the entry, and the entry owns the callback.
  clock.Advance(1s);
  EXPECT_TRUE(ran);
}

TEST(Timer, NewTimerClosesItsSignal) {
  FakeClock clock;
  Timer t = clock.NewTimer(5s);
  SignalView fired = t.Fired();
  clock.Advance(4s);
  EXPECT_FALSE(fired.IsClosed());
  clock.Advance(1s);
  EXPECT_TRUE(fired.IsClosed());

  // Reset after firing: a fresh signal.
  EXPECT_FALSE(t.Reset(1s));
  // Views taken earlier stay on the closed signal, so a caller has to ask for Fired() again after
  // such a Reset.
  SignalView again = t.Fired();
  EXPECT_FALSE(again.IsClosed());
  EXPECT_FALSE(again == fired);
  clock.Advance(1s);
  EXPECT_TRUE(again.IsClosed());

  // Reset while pending keeps the signal; Stop keeps it open.
  EXPECT_FALSE(t.Reset(1s));
  SignalView third = t.Fired();
  EXPECT_TRUE(t.Reset(2s));
  // Keeping the open signal matters to a waiter that took its view before the Reset: the new
  // arming still wakes it.
  EXPECT_TRUE(third == t.Fired());
  EXPECT_TRUE(t.Stop());
  clock.Advance(5s);
  EXPECT_FALSE(third.IsClosed());
}

TEST(Timer, NewTimerTemporaryStillFires) {
  FakeClock clock;
  // The Timer is gone after this statement; the pending callback keeps the signal's state alive
  // and closes it.
  SignalView fired = clock.NewTimer(1s).Fired();
  clock.Advance(1s);
  EXPECT_TRUE(fired.IsClosed());
}

TEST(FakeClock, SleepWakesOnAdvanceAndBlockUntilNeverSleeps) {
  FakeClock clock;
  Promise<Error> result;
  Go([&clock, result] { result.Set(clock.Sleep(Background(), 5s)); });
  // Without this wait, Advance could run first: a sleep begun at 4s would be due at 9s, and the
  // clock stops at 5s, so the Wait below would hang.
  clock.BlockUntil(1);  // the sleeper's timer is armed
  EXPECT_FALSE(result.IsSet());
  clock.Advance(4s);
  // A short real wait gives a sleeper that woke too early the chance to show it.
  EXPECT_FALSE(result.GetFuture().Done().WaitFor(1ms));
  clock.Advance(1s);
  auto r = result.GetFuture().Wait();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST(FakeClock, SleepEndsWithTheContext) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  Promise<Error> result;
  Go([&clock, ctx, result] { result.Set(clock.Sleep(ctx, 1h)); });
  clock.BlockUntil(1);
  cancel();
  auto r = result.GetFuture().Wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ErrCanceled);
  EXPECT_EQ(clock.Waiters(), 0);  // the sleep's timer was stopped
  // Sleep looks at the context before the duration, so a done context wins even over a zero wait.
  EXPECT_EQ(clock.Sleep(ctx, 0s), ErrCanceled);
  EXPECT_FALSE(clock.Sleep(Background(), 0s));
  EXPECT_FALSE(clock.Sleep(Background(), -1s));
}

TEST(FakeClock, BlockUntilForGivesUp) {
  FakeClock clock;
  EXPECT_FALSE(clock.BlockUntilFor(1, 1ms));
  clock.NewTimer(1s);
  EXPECT_TRUE(clock.BlockUntilFor(1, 1ms));
}

TEST(SystemClock, AfterFuncRunsOnATask) {
  Clock& clock = SystemClock();
  auto start = clock.Monotonic();
  Signal ran;
  // The signal is captured by copy, so a callback that runs after a failed assertion has ended the
  // test touches no dead local.
  clock.AfterFunc(10ms, [ran] { ran.Close(); });
  ASSERT_TRUE(ran.WaitFor(10s));
  EXPECT_GE(clock.Since(start), 10ms);
}

TEST(SystemClock, ManyTimersAllFire) {
  Clock& clock = SystemClock();
  constexpr int kTimers = 200;
  std::atomic<int> left{kTimers};
  Signal done;
  for (int i = 0; i < kTimers; ++i) {
    // Scatters the delays below 5ms, out of arming order: i = 1 gives 2919us and i = 2 gives
    // 838us, so later timers often have to bring the thread's wake-up forward.
    clock.AfterFunc(std::chrono::microseconds((i * 7919) % 5000), [&] {
      // fetch_sub returns the value before the subtraction, so exactly one callback sees 1 and
      // closes the signal.
      if (left.fetch_sub(1) == 1) done.Close();
    });
  }
  ASSERT_TRUE(done.WaitFor(30s));
}

TEST(SystemClock, StoppedTimerNeverRuns) {
  Clock& clock = SystemClock();
  std::atomic<bool> ran{false};
  Timer t = clock.AfterFunc(20ms, [&] { ran = true; });
  EXPECT_TRUE(t.Stop());
  // Waits on the same clock until well past the stopped timer's due time, so a wrong firing would
  // have had time to happen.
  Timer later = clock.NewTimer(60ms);
  ASSERT_TRUE(later.Fired().WaitFor(10s));
  EXPECT_FALSE(ran.load());
}

TEST(SystemClock, ResetPushesBack) {
  Clock& clock = SystemClock();
  auto start = clock.Monotonic();
  Timer t = clock.NewTimer(10ms);
  EXPECT_TRUE(t.Reset(50ms));
  ASSERT_TRUE(t.Fired().WaitFor(10s));
  EXPECT_GE(clock.Since(start), 50ms);
}

TEST(SystemClock, SleepWaitsAndEndsWithContext) {
  Clock& clock = SystemClock();
  auto start = clock.Monotonic();
  EXPECT_FALSE(clock.Sleep(Background(), 20ms));
  EXPECT_GE(clock.Since(start), 20ms);

  auto [ctx, cancel] = WithCancel(Background());
  clock.AfterFunc(5ms, [cancel] { cancel(); });
  EXPECT_EQ(clock.Sleep(ctx, 1h), ErrCanceled);
}

TEST(SystemClock, WallAndMonotonic) {
  Clock& clock = SystemClock();
  auto wall = std::chrono::system_clock::now();
  EXPECT_LE(std::chrono::abs(clock.Now() - wall), 1s);
  auto m1 = clock.Monotonic();
  auto m2 = clock.Monotonic();
  EXPECT_LE(m1, m2);
}

// The thread sleeps until its first due time: a timer armed earlier than
// that while it sleeps still fires on time, and so does one armed after the
// first was stopped, later than it.
TEST(SystemClock, TimersArmedWhileTheThreadSleepsFireOnTime) {
  Clock& clock = SystemClock();
  Timer far = clock.NewTimer(1h);
  std::this_thread::sleep_for(20ms);  // the thread is asleep until far's due time
  auto start = clock.Monotonic();
  // Due before far, so arming it has to move the sleeping thread's wake-up forward.
  Timer soon = clock.NewTimer(30ms);
  ASSERT_TRUE(soon.Fired().WaitFor(10s));
  EXPECT_GE(clock.Since(start), 30ms);
  EXPECT_LT(clock.Since(start), 5s);

  Timer first = clock.NewTimer(40ms);
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(first.Stop());
  // Stopping first leaves the wake-up set for 40ms. This timer is due about 90ms after first was
  // armed, so the thread wakes once for nothing and must then set the later time.
  Timer second = clock.NewTimer(80ms);
  ASSERT_TRUE(second.Fired().WaitFor(10s));
  EXPECT_FALSE(first.Fired().IsClosed());
  EXPECT_FALSE(far.Fired().IsClosed());
  // The clock outlives the test, so far would otherwise stay pending for an hour.
  far.Stop();
}

// The clock's thread waits for watched descriptors besides its timers: a
// readable one runs its function there, timers keep firing meanwhile, and
// removing a watch waits out a call in progress and ends the calls.
TEST(SystemClock, WatchedDescriptorRunsOnTheClockThread) {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  std::atomic<int> calls{0};
  Signal first;
  std::function<void()> unwatch = detail::WatchOnClockThread(fd, [&] {
    // Reading resets the eventfd's counter; left unread, it would stay readable and the thread
    // would call this again and again.
    uint64_t n = 0;
    (void)!::read(fd, &n, sizeof n);
    if (calls.fetch_add(1) == 0) first.Close();
  });
  Timer early = SystemClock().NewTimer(5ms);
  ASSERT_TRUE(early.Fired().WaitFor(10s));
  EXPECT_EQ(calls.load(), 0);  // not readable yet

  uint64_t one = 1;
  ASSERT_EQ(::write(fd, &one, sizeof one), ssize_t(sizeof one));
  ASSERT_TRUE(first.WaitFor(10s));
  Timer later = SystemClock().NewTimer(5ms);
  ASSERT_TRUE(later.Fired().WaitFor(10s));

  unwatch();
  // Once unwatch has returned, no call is running or can start, so this count is final even though
  // the write below makes the descriptor readable again.
  const int seen = calls.load();
  ASSERT_EQ(::write(fd, &one, sizeof one), ssize_t(sizeof one));
  Timer after = SystemClock().NewTimer(20ms);
  ASSERT_TRUE(after.Fired().WaitFor(10s));
  EXPECT_EQ(calls.load(), seen);
  ::close(fd);
}

TEST(SystemClock, WatchRemovalWaitsForTheCallInProgress) {
  int fd = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);  // readable at once
  ASSERT_GE(fd, 0);
  Signal entered, release;
  std::atomic<bool> returned{false};
  std::function<void()> unwatch = detail::WatchOnClockThread(fd, [&] {
    uint64_t n = 0;
    (void)!::read(fd, &n, sizeof n);
    entered.Close();
    // Blocks the clock's own thread, so no system timer can fire until the release. That is why a
    // plain thread with sleep_for does the releasing: a timer of this clock would deadlock.
    release.Wait();
    returned = true;
  });
  // The call has to be in progress before the removal, or unwatch might find nothing to wait for.
  ASSERT_TRUE(entered.WaitFor(10s));
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release.Close();
  });
  unwatch();
  EXPECT_TRUE(returned.load());
  releaser.join();
  ::close(fd);
}

}  // namespace
}  // namespace base
