/*
 * Exercises GoWhenReady through a consumer that drains a channel and sums what it takes, so a lost
 * value shows as a wrong total. The tests cover racing senders, values or a cancelled context
 * present before the start, and thousands of waiting consumers at once. Results arrive on pool
 * threads, so the tests poll the counters with a deadline and wait for the ended signal before a
 * consumer goes away.
 */
#include "base/sync/parked.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/sync/chan.h"
#include "base/sync/context.h"
#include "base/sync/task.h"
#include "base/sync/waitgroup.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Polls cond for up to limit.
template <class F>
bool parkedSoon(F cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Pool threads running a task now.
int64_t busyPoolThreads() {
  auto st = GetTaskPoolStats();
  return st.threads - st.idle;
}

// A consumer of a channel as the session loop is one: it takes everything,
// one run at a time, and ends with its context.
struct consumer {
  Chan<int> ch;
  Cancelable ctl = WithCancel(Background());
  std::atomic<int> got{0};
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  Signal ended;

  explicit consumer(size_t cap) : ch(cap) {}
  void start() {
    GoWhenReady("parked-test", {ctl.ctx, ch.Readable()}, [this] {
      // A nonzero count before the add means another run is still inside the step.
      if (running.fetch_add(1) != 0) overlapped = true;
      for (;;) {
        auto v = ch.TryRecv();
        if (!v) break;
        got.fetch_add(*v);
      }
      running.fetch_sub(1);
      return !ctl.ctx.IsDone() && !ch.IsClosed();
    }, [this] { ended.Close(); });
  }
};

TEST(GoWhenReadyTest, TakesEverySendOneRunAtATimeAndEndsWithItsContext) {
  for (size_t cap : {size_t(0), size_t(4)}) {
    consumer c(cap);
    c.start();
    constexpr int kSenders = 8, kEach = 500;
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i) {
      senders.emplace_back([&] {
        for (int j = 0; j < kEach; ++j) ASSERT_FALSE(c.ch.Send(Background(), 1));
      });
    }
    for (auto& t : senders) t.join();
    // Every send carries 1, so the sum must reach 8 * 500 = 4000 for each capacity.
    EXPECT_TRUE(parkedSoon([&] { return c.got.load() == kSenders * kEach; })) << "cap " << cap << ": " << c.got.load();
    EXPECT_FALSE(c.overlapped.load());
    EXPECT_FALSE(c.ended.IsClosed());
    c.ctl.cancel();
    EXPECT_TRUE(c.ended.WaitFor(10s));
  }
}

TEST(GoWhenReadyTest, ValuesBufferedBeforeTheStartAreTaken) {
  consumer c(4);
  ASSERT_FALSE(c.ch.TrySend(3));
  ASSERT_FALSE(c.ch.TrySend(4));
  c.start();
  // 3 + 4 = 7 without any send after the start, so the start itself must notice that the channel
  // is ready.
  EXPECT_TRUE(parkedSoon([&] { return c.got.load() == 7; }));
  c.ch.Close();
  EXPECT_TRUE(c.ended.WaitFor(10s));
}

TEST(GoWhenReadyTest, AnEndedContextEndsItAtOnce) {
  consumer c(1);
  c.ctl.cancel();
  c.start();
  EXPECT_TRUE(c.ended.WaitFor(10s));
}

// What the idiom is for: many waiting consumers hold no thread between
// their runs.
TEST(GoWhenReadyTest, ThousandsOfIdleConsumersHoldNoThread) {
  // Waits out tasks left by earlier tests, which would blur the count of busy threads at the end.
  ASSERT_TRUE(parkedSoon([] { return busyPoolThreads() == 0; }));
  constexpr int kConsumers = 2000;
  std::vector<std::unique_ptr<consumer>> all;
  for (int i = 0; i < kConsumers; ++i) {
    // Held by pointer, since the task keeps the consumer's address while the vector grows.
    all.push_back(std::make_unique<consumer>(0));
    all.back()->start();
  }
  for (auto& c : all) ASSERT_FALSE(c->ch.Send(Background(), 2));
  EXPECT_TRUE(parkedSoon([&] {
    for (auto& c : all) {
      if (c->got.load() != 2) return false;
    }
    return true;
  }));
  // No consumer has been cancelled yet, so all 2000 tasks are still alive while no pool thread is
  // busy.
  EXPECT_TRUE(parkedSoon([] { return busyPoolThreads() == 0; })) << busyPoolThreads();
  for (auto& c : all) c->ctl.cancel();
  for (auto& c : all) EXPECT_TRUE(c->ended.WaitFor(10s));
}

}  // namespace
}  // namespace base
