/*
 * Drives the gate and the turns with real tasks, checking order of entry, cancellation and single
 * release, and then the wait guard through Request::StartWait. An Error that tests false means
 * success, so ASSERT_FALSE around Acquire states that the gate was obtained. A task that got the
 * gate must release it once, and one that got an error must not. Final checks run after the tasks
 * have reported back.
 */
#include "internal/netapi/ordered.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/task.h"
#include "base/sync/waitgroup.h"
#include "internal/netapi/netapi.h"

namespace internal::netapi {
namespace {

using namespace std::chrono_literals;

TEST(OrderedGate, WaitersGetTheGateInArrivalOrder) {
  OrderedGate gate;
  ASSERT_FALSE(gate.Acquire(base::Background()));
  std::mutex mu;
  std::vector<int> order;
  base::WaitGroup wg;
  for (int i = 0; i < 8; ++i) {
    wg.Add(1);
    // The task writes this flag by reference, which works because the iteration does not end until
    // the flag reads true.
    std::atomic<bool> queued = false;
    base::Go([&, i] {
      // The waiter is queued once Acquire is inside its wait; the test sees
      // that by the waiter count only indirectly, so give it a moment.
      queued = true;
      ASSERT_FALSE(gate.Acquire(base::Background()));
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      gate.Release();
      wg.Done();
    });
    while (!queued) std::this_thread::yield();
    // The flag is set before Acquire is called, so without the pause task 1 could join the queue
    // ahead of task 0.
    std::this_thread::sleep_for(5ms);
  }
  // One release starts the chain: a task's own Release passes the gate to the next, and the last
  // finds the queue empty and frees it.
  gate.Release();
  wg.Wait();
  std::vector<int> want = {0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(order, want);
  EXPECT_FALSE(gate.Held());
}

TEST(OrderedGate, EndedContextGetsItsErrorAndLeavesTheGateFree) {
  OrderedGate gate;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(gate.Acquire(ctx), base::ErrCanceled);
  EXPECT_FALSE(gate.Held());

  // A waiter whose context ends while the gate is held gives up and is not
  // handed the gate later.
  ASSERT_FALSE(gate.Acquire(base::Background()));
  auto [c2, cancel2] = base::WithCancel(base::Background());
  base::Signal done;
  base::Error got;
  base::Go([&, c2 = c2] {
    got = gate.Acquire(c2);
    done.Close();
  });
  std::this_thread::sleep_for(5ms);
  cancel2();
  done.Wait();
  EXPECT_EQ(got, base::ErrCanceled);
  // A cancelled waiter still in the queue would be given the gate here, and Held would stay true.
  gate.Release();
  EXPECT_FALSE(gate.Held());
}

TEST(OrderedGateDeathTest, ReleaseOfAFreeGateStops) {
  EXPECT_DEATH({ OrderedGate g; g.Release(); }, "netapi: Release of an OrderedGate that is not held");
}

// Acquire racing Release and cancellation: every win is matched by exactly
// one release, and the gate ends free.
TEST(OrderedGate, AcquireRacesReleaseAndCancellation) {
  OrderedGate gate;
  std::atomic<int> holders = 0;
  std::atomic<int> wins = 0;
  base::WaitGroup wg;
  for (int t = 0; t < 8; ++t) {
    wg.Add(1);
    base::Go([&, t] {
      for (int i = 0; i < 300; ++i) {
        auto [ctx, cancel] = base::WithCancel(base::Background());
        // A third of the rounds, 100 of 300 per task, race a cancel against Acquire; the other 200
        // have to win, which makes the last check certain.
        if ((i + t) % 3 == 0) base::Go([cancel = cancel] { cancel(); });
        if (!gate.Acquire(ctx)) {
          // fetch_add gives the count before the addition, so 0 means no other task was inside.
          EXPECT_EQ(holders.fetch_add(1), 0);
          ++wins;
          holders.fetch_sub(1);
          gate.Release();
        }
        cancel();
      }
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_FALSE(gate.Held());
  EXPECT_GT(wins.load(), 0);
}

TEST(OrderedTurn, ReleaseAndFinishHappenOnce) {
  std::atomic<int> handoffs = 0;
  auto turn = std::make_shared<OrderedTurn>("2", "1", [&](OrderedTurn& t) {
    EXPECT_EQ(t.ID(), "2");
    ++handoffs;
  });
  base::Context ctx = WithOrderedTurn(base::Background(), turn);
  auto [child, cancel] = base::WithCancel(ctx);  // a derived context finds the same turn
  EXPECT_EQ(OrderedAfter(child), "1");
  EXPECT_TRUE(ReleaseOrderedTurn(child));
  EXPECT_FALSE(ReleaseOrderedTurn(child));
  EXPECT_EQ(handoffs, 1);
  EXPECT_TRUE(turn->Finish());  // already released
  EXPECT_EQ(turn->State(), OrderedTurn::kReleased);
  cancel();

  auto first = std::make_shared<OrderedTurn>("1", "", nullptr);
  base::Context c1 = WithOrderedTurn(base::Background(), first);
  EXPECT_FALSE(OrderedAfter(c1));
  EXPECT_FALSE(first->Finish());
  EXPECT_FALSE(ReleaseOrderedTurn(c1));
  EXPECT_FALSE(ReleaseOrderedTurn(base::Background()));
  EXPECT_FALSE(OrderedAfter(base::Background()));
}

// A release racing the executor's finish: exactly one wins, and the gate is
// freed exactly once.
TEST(OrderedTurn, ReleaseRacingFinishFreesTheGateOnce) {
  for (int i = 0; i < 500; ++i) {
    OrderedGate gate;
    ASSERT_FALSE(gate.Acquire(base::Background()));
    std::atomic<int> frees = 0;
    auto turn = std::make_shared<OrderedTurn>("x", "", [&](OrderedTurn&) {
      ++frees;
      gate.Release();
    });
    base::Context ctx = WithOrderedTurn(base::Background(), turn);
    base::Signal go, released;
    base::Go([&, ctx] {
      go.Wait();
      ReleaseOrderedTurn(ctx);
      released.Close();
    });
    go.Close();
    // False means this side ended the turn and must free the gate; true means the hand-off does
    // it.
    if (!turn->Finish()) {
      ++frees;
      gate.Release();
    }
    // The other task uses gate and frees by reference, so they must not go out of scope before it
    // is done.
    released.Wait();
    EXPECT_EQ(frees, 1);
    EXPECT_FALSE(gate.Held());
  }
}

class CountingTracker final : public WaitTracker {
 public:
  void EndWait(const std::string&) override { ++ends; }
  bool StartWait(const std::string&) override {
    ++starts;
    return counted;
  }
  bool counted = true;
  int starts = 0, ends = 0;
};

TEST(StartWait, GuardEndsTheWaitOnce) {
  auto t = std::make_shared<CountingTracker>();
  Request req{.Method = "m", .ID = "7", .WaitTracker = t};
  {
    WaitGuard g = req.StartWait();
    EXPECT_TRUE(g.Active());
    // The move leaves g without a tracker and the first End empties moved, so the second End and
    // both destructors do nothing.
    WaitGuard moved = std::move(g);
    moved.End();
    moved.End();
  }
  EXPECT_EQ(t->ends, 1);
  t->counted = false;
  { WaitGuard g = req.StartWait(); EXPECT_FALSE(g.Active()); }
  EXPECT_EQ(t->ends, 1);
  Request plain{.Method = "m"};
  EXPECT_FALSE(plain.StartWait().Active());
}

}  // namespace
}  // namespace internal::netapi
