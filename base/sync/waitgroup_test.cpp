/*
 * Checks counting and waiting on WaitGroup, then the single result that Promise, Future and Async
 * carry between threads. Several tests pit a result against a cancelled context to pin down which
 * one wins. A count raised by hand is brought back with Done, as Go does for its own tasks.
 */
#include "base/sync/waitgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroup, WaitsForManyTasks) {
  WaitGroup wg;
  std::atomic<int> ran{0};
  constexpr int kTasks = 1000;
  for (int i = 0; i < kTasks; ++i) wg.Go([&] { ran.fetch_add(1); });
  wg.Wait();
  EXPECT_EQ(ran.load(), kTasks);
  EXPECT_EQ(wg.Count(), 0);
}

TEST(WaitGroup, ManyBlockedTasksAllRun) {
  // All tasks wait on one signal: the pool grows instead of starving.
  WaitGroup wg;
  Signal release;
  for (int i = 0; i < 200; ++i) wg.Go([release] { release.Wait(); });
  // No task can finish before release is closed, so the count is still 200 and the short wait must
  // time out.
  EXPECT_FALSE(wg.WaitFor(1ms));
  release.Close();
  EXPECT_TRUE(wg.WaitFor(30s));
}

TEST(WaitGroup, ZeroCountDoesNotBlockAndCanBeReused) {
  WaitGroup wg;
  wg.Wait();
  EXPECT_TRUE(wg.WaitFor(0ns));
  EXPECT_TRUE(wg.Zero().IsClosed());
  wg.Add(2);
  SignalView first = wg.Zero();
  EXPECT_FALSE(first.IsClosed());
  wg.Done();
  EXPECT_FALSE(wg.WaitFor(1ms));
  wg.Done();
  EXPECT_TRUE(first.IsClosed());
  // Leaving zero again makes a new signal, while first still refers to the one closed above.
  wg.Add();
  EXPECT_FALSE(wg.Zero().IsClosed());
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(0ns));
}

TEST(WaitGroup, WaitWithContext) {
  WaitGroup wg;
  wg.Add();
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([cancel] { cancel(); });
  EXPECT_EQ(wg.Wait(ctx), ErrCanceled);
  t.join();
  wg.Done();
  EXPECT_FALSE(wg.Wait(ctx));  // zero wins over a done context
}

TEST(WaitGroupDeathTest, NegativeCountAborts) {
  // The threadsafe style runs the test binary afresh for the child, which matters once other tests
  // have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        WaitGroup wg;
        wg.Done();
      },
      "WaitGroup count below zero");
}

TEST(Promise, SetOnce) {
  Promise<std::string> p;
  Future<std::string> f = p.GetFuture();
  EXPECT_FALSE(f.Ready());
  EXPECT_TRUE(p.Set("first"));
  EXPECT_FALSE(p.Set("second"));
  EXPECT_TRUE(p.IsSet());
  EXPECT_TRUE(f.Ready());
  EXPECT_EQ(*f.Wait(), "first");
  EXPECT_EQ(*f.Wait(), "first");  // any number of waiters
  Future<std::string> copy = f;
  EXPECT_EQ(*copy.Wait(Background()), "first");
}

TEST(Promise, WaitEndsWithTheContext) {
  Promise<int> p;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([cancel] { cancel(); });
  EXPECT_EQ(p.GetFuture().Wait(ctx).error(), ErrCanceled);
  t.join();
  // A set value wins over a done context.
  p.Set(3);
  EXPECT_EQ(*p.GetFuture().Wait(ctx), 3);
}

TEST(Promise, DroppedWithoutAValueBreaks) {
  Future<int> f;
  {
    Promise<int> p;
    f = p.GetFuture();
    // Both copies hold the same token, and the promise breaks when the last of them is destroyed
    // at the end of this scope.
    Promise<int> copy = p;  // copies share the promise
  }
  EXPECT_EQ(f.Wait().error(), ErrBrokenPromise);
  // A default Future has no state and never becomes ready, so the 1ms deadline is what ends this
  // wait.
  EXPECT_EQ(Future<int>().Wait(WithTimeout(Background(), 1ms).ctx).error(), ErrDeadlineExceeded);
}

TEST(Promise, MoveOnlyValuesAreTaken) {
  Promise<std::unique_ptr<int>> p;
  auto f = p.GetFuture();
  p.Set(std::make_unique<int>(4));
  auto v = f.Take();
  ASSERT_TRUE(v);
  EXPECT_EQ(**v, 4);
  EXPECT_EQ(f.Take().error(), ErrFutureTaken);
}

TEST(Promise, Void) {
  Promise<void> p;
  auto f = p.GetFuture();
  EXPECT_FALSE(f.Ready());
  EXPECT_TRUE(p.Set());
  EXPECT_FALSE(p.Set());
  EXPECT_TRUE(f.Wait().has_value());
}

TEST(Promise, CompletionRacingCancellation) {
  // The waiter sees the value or the context's error, never nothing, and the
  // value when it was set before the wait began.
  for (int i = 0; i < 3000; ++i) {
    Promise<int> p;
    auto [ctx, cancel] = WithCancel(Background());
    std::thread setter([p, i] { p.Set(i); });
    std::thread canceller([cancel] { cancel(); });
    auto r = p.GetFuture().Wait(ctx);
    setter.join();
    canceller.join();
    if (r) EXPECT_EQ(*r, i);
    else EXPECT_EQ(r.error(), ErrCanceled);
    // After both joins the value is set and ctx has ended. The wait looks at the promise's done
    // signal before it turns to ctx, so this gives i in each round.
    EXPECT_EQ(*p.GetFuture().Wait(ctx), i);
  }
}

TEST(Async, GivesTheResult) {
  auto f = Async([] { return 6 * 7; });
  EXPECT_EQ(*f.Wait(), 42);
  std::atomic<bool> ran{false};
  auto g = Async([&] { ran = true; });
  EXPECT_TRUE(g.Wait().has_value());
  EXPECT_TRUE(ran.load());
  auto h = Async([]() -> Result<int> { return Unexpected(New("failed")); });
  auto r = h.Wait();
  // The outer Result holds because the task finished; the failure it returned sits in the inner
  // Result.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error().message(), "failed");
}

}  // namespace
}  // namespace base
