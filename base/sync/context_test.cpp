/*
 * Exercises contexts end to end: cancellation, causes, deadlines, values and AfterFunc, checked
 * mostly through the public handles. Trees of contexts are built, one node is ended, and Err(),
 * Cause() and Done() are read on it and its relatives. Deadline tests mostly use a FakeClock,
 * where time moves by Advance() and Waiters() shows whether a timer is still held. The race tests
 * repeat a short interleaving many times and accept whichever side wins, as long as the outcome is
 * consistent. AfterFunc bodies run on other tasks, so those tests wait on a Signal before they
 * look at results.
 */
#include "base/sync/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/select.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// WithValue stores the key's address, so keys need static storage. Two of them share the type
// std::string, so a lookup that matched by type instead of by address would be caught.
inline constexpr ContextKey<std::string> kUserKey{"user"};
inline constexpr ContextKey<std::string> kOtherStringKey{"other"};
inline constexpr ContextKey<int> kCountKey{"count"};

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Background();
  EXPECT_FALSE(bg.IsDone());
  EXPECT_FALSE(bg.Err());
  // Background has no node, so Done() returns an empty view, which can never close.
  EXPECT_FALSE(bg.Done().CanClose());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_EQ(bg.Value(kUserKey), nullptr);
  EXPECT_FALSE(Cause(bg));
  EXPECT_FALSE(Context().IsDone());
}

TEST(Context, SentinelTexts) {
  EXPECT_EQ(ErrCanceled.message(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded.message(), "context deadline exceeded");
}

TEST(Context, CancelEndsTheContext) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_FALSE(ctx.IsDone());
  EXPECT_FALSE(ctx.Err());
  EXPECT_FALSE(Cause(ctx));
  SignalView done = ctx.Done();
  EXPECT_TRUE(done.CanClose());
  EXPECT_FALSE(done.WaitFor(1ms));
  cancel();
  EXPECT_TRUE(done.IsClosed());
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_EQ(ctx.Err(), ErrCanceled);
  // cancel() passed a nil cause, and Cancel() then stores the error itself as the cause.
  EXPECT_EQ(Cause(ctx), ErrCanceled);
  // Later calls change nothing.
  cancel(New("late"));
  EXPECT_EQ(Cause(ctx), ErrCanceled);
}

TEST(Context, CancelWithACause) {
  const Error kShutdown = New("server shutting down");
  auto [ctx, cancel] = WithCancel(Background());
  auto [child, child_cancel] = WithCancel(ctx);
  // Wrap keeps kShutdown in the chain, so Is() still finds it although the message now has a
  // prefix.
  cancel(Wrap(kShutdown, "stopping"));
  EXPECT_EQ(ctx.Err(), ErrCanceled);
  EXPECT_TRUE(Is(Cause(ctx), kShutdown));
  EXPECT_EQ(Cause(ctx).message(), "stopping: server shutting down");
  // Children inherit the parent's error and cause.
  EXPECT_EQ(child.Err(), ErrCanceled);
  EXPECT_TRUE(Is(Cause(child), kShutdown));
}

TEST(Context, ExpireEndsTheContextAsItsDeadlineWould) {
  auto [ctx, cancel] = WithCancel(Background());
  auto [child, child_cancel] = WithCancel(ctx);
  EXPECT_FALSE(ctx.Deadline().has_value());
  // Expire() takes the same path as cancel but with the other sentinel, so no deadline has to be
  // set. The child copies the error from its parent's scope when the parent's signal fires.
  cancel.Expire();
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded);
  // Only the first end counts.
  cancel();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  child_cancel();
}

TEST(Context, CancellingAChildLeavesTheParentAlone) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [sibling, cancel_sibling] = WithCancel(parent);
  // This removes only the child's own watch from the parent's signal; the sibling stays
  // registered, so cancel_parent() still reaches it.
  cancel_child();
  EXPECT_TRUE(child.IsDone());
  EXPECT_FALSE(parent.IsDone());
  EXPECT_FALSE(sibling.IsDone());
  cancel_parent();
  EXPECT_TRUE(sibling.IsDone());
}

TEST(Context, ChildOfADoneParentIsDoneAtOnce) {
  auto [parent, cancel] = WithCancel(Background());
  cancel(New("gone"));
  // Subscribing to a closed signal fails, so NewScope copies the parent's error and cause and
  // cancels the child before returning it.
  auto [child, child_cancel] = WithCancel(parent);
  EXPECT_TRUE(child.IsDone());
  EXPECT_EQ(child.Err(), ErrCanceled);
  EXPECT_EQ(Cause(child).message(), "gone");
}

// Cancellation holds one lock per level while it descends (as Go's does);
// ThreadSanitizer tracks at most 64 held locks, so it gets a shallower tree.
#if defined(__SANITIZE_THREAD__)
constexpr int kDeepTree = 40;
#else
constexpr int kDeepTree = 2000;
#endif

TEST(Context, ParentCancelReachesADeepTreeBeforeCancelReturns) {
  auto [root, cancel] = WithCancel(Background());
  std::vector<Context> all;
  std::vector<CancelFunc> cancels;  // kept alive, never called
  // A deep chain, mixing value nodes in.
  Context c = root;
  for (int i = 0; i < kDeepTree; ++i) {
    // A value node carries its parent's scope pointer, so the next WithCancel registers on the
    // nearest cancellable node above it and the chain of watches has no gap.
    if (i % 3 == 0) c = WithValue(c, kCountKey, i);
    auto [next, next_cancel] = WithCancel(c);
    c = next;
    all.push_back(c);
    cancels.push_back(next_cancel);
  }
  // A wide fan under a node in the middle.
  for (int i = 0; i < 2000; ++i) {
    // With a depth of 2000 the leaves hang under all[1000], so the cancel has to descend through
    // half the chain before it fans out.
    auto [leaf, leaf_cancel] = WithCancel(all[kDeepTree / 2]);
    all.push_back(leaf);
    cancels.push_back(leaf_cancel);
  }
  for (auto& x : all) ASSERT_FALSE(x.IsDone());
  cancel(New("root gone"));
  for (auto& x : all) {
    ASSERT_TRUE(x.IsDone());
    ASSERT_EQ(x.Err(), ErrCanceled);
    ASSERT_EQ(Cause(x).message(), "root gone");
  }
}

TEST(Context, DroppedAndCancelledChildrenDoNotLinger) {
  // Children that are cancelled or simply dropped unregister from the
  // parent: cancelling the parent afterwards must not touch them (ASan would
  // catch a dangling registration).
  auto [parent, cancel] = WithCancel(Background());
  // The view returned by Done() is a temporary, but the state lives inside parent's node, so the
  // reference stays good while parent is held.
  detail::SignalState& registry = *parent.Done().state();
  std::weak_ptr<const detail::CtxNode> weak_dropped, weak_cancelled;
  for (int i = 0; i < 10000; ++i) {
    auto [child, child_cancel] = WithCancel(parent);
    // Odd children are cancelled and even ones merely dropped, so both ways of unregistering are
    // covered: Cancel() and the scope's destructor.
    if (i % 2) child_cancel();
    // Weak pointers, so that the test itself does not keep the nodes alive; they expire only if
    // the parent holds no strong reference.
    if (i == 0) weak_dropped = child.node();
    if (i == 1) weak_cancelled = child.node();
  }
  EXPECT_TRUE(weak_dropped.expired());
  EXPECT_TRUE(weak_cancelled.expired());
  EXPECT_EQ(registry.WatchCount(), 0u);

  // Cancelled children that are still held are unregistered too.
  std::vector<Context> kept;
  for (int i = 0; i < 100; ++i) {
    auto [child, child_cancel] = WithCancel(WithValue(parent, kCountKey, i));
    kept.push_back(child);
    if (i % 2) child_cancel();
  }
  // Of 100 held children the 50 odd ones were cancelled; the 50 even ones are still watching.
  EXPECT_EQ(registry.WatchCount(), 50u);
  cancel();
  EXPECT_TRUE(parent.IsDone());
  EXPECT_EQ(registry.WatchCount(), 0u);
  for (auto& c : kept) EXPECT_TRUE(c.IsDone());
}

TEST(Context, ConcurrentCancelsAllSeeTheTreeDone) {
  for (int i = 0; i < 500; ++i) {
    auto [root, cancel_root] = WithCancel(Background());
    auto [mid, cancel_mid] = WithCancel(root);
    auto [leaf, cancel_leaf] = WithCancel(mid);
    std::atomic<int> bad{0};
    std::thread a([&, cancel_root] {
      // Whichever thread closes a signal first fires the children, and a later Close returns after
      // that. Each thread may therefore expect its descendants to be done once its own cancel
      // returns, even if it lost the race.
      cancel_root();
      if (!leaf.IsDone() || !mid.IsDone()) bad.fetch_add(1);
    });
    std::thread b([&, cancel_mid] {
      cancel_mid(New("mid"));
      if (!leaf.IsDone()) bad.fetch_add(1);
    });
    std::thread c([&, cancel_leaf] { cancel_leaf(); });
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_TRUE(leaf.IsDone());
    // The cause is not checked, since it depends on the winner: ErrCanceled or "mid". Err() is the
    // same either way.
    EXPECT_EQ(leaf.Err(), ErrCanceled);
  }
}

TEST(Context, CreatingChildrenRacesParentCancel) {
  for (int i = 0; i < 200; ++i) {
    auto [root, cancel] = WithCancel(Background());
    std::vector<Context> made;
    std::thread maker([&, root] {
      // Each child either subscribes in time and is fired by the cancel, or finds the signal
      // closed and is ended on creation. Only ctx is kept; it holds the scope alive without its
      // CancelFunc.
      for (int j = 0; j < 50; ++j) made.push_back(WithCancel(root).ctx);
    });
    cancel();
    maker.join();
    for (auto& c : made) ASSERT_TRUE(c.IsDone());
  }
}

TEST(Context, TimeoutOnTheFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), 5s, clock);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(*ctx.Deadline(), clock.Now() + 5s);
  EXPECT_EQ(clock.Waiters(), 1);
  clock.Advance(4999ms);
  EXPECT_FALSE(ctx.IsDone());
  // 4999ms + 1ms is exactly the 5s deadline, so reaching it is enough. The timer callback is
  // started to run inline, so the result can be checked right after Advance() returns.
  clock.Advance(1ms);
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(Cause(ctx), ErrDeadlineExceeded);
  cancel();  // no change
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
}

TEST(Context, DeadlineReachesChildren) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), 1s, clock);
  auto [child, child_cancel] = WithCancel(WithValue(ctx, kCountKey, 1));
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  clock.Advance(1s);
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded);
}

TEST(Context, TimeoutCause) {
  FakeClock clock;
  const Error kSlow = New("block took too long to start");
  auto [ctx, cancel] = WithTimeoutCause(Background(), 1s, kSlow, clock);
  clock.Advance(1s);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(Cause(ctx), kSlow);

  auto [ctx2, cancel2] = WithTimeoutCause(Background(), 1s, kSlow, clock);
  // The deadline's cause is kept apart in the scope and used only when the timer ends the context.
  cancel2();  // cancelled before the deadline: the cause is the cancel's
  EXPECT_EQ(ctx2.Err(), ErrCanceled);
  EXPECT_EQ(Cause(ctx2), ErrCanceled);
}

TEST(Context, EarlierParentDeadlineWins) {
  FakeClock clock;
  auto [parent, cancel] = WithTimeout(Background(), 1s, clock);
  // 1h is not before the parent's 1s, so this becomes a plain WithCancel that inherits the
  // parent's deadline.
  auto [child, child_cancel] = WithTimeout(parent, 1h, clock);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_EQ(clock.Waiters(), 1);  // no timer for the child
  auto [sooner, sooner_cancel] = WithTimeout(parent, 10ms, clock);
  EXPECT_EQ(*sooner.Deadline(), clock.Now() + 10ms);
  clock.Advance(10ms);
  EXPECT_EQ(sooner.Err(), ErrDeadlineExceeded);
  EXPECT_FALSE(parent.IsDone());
  // The clock is now at 1010ms, past the parent's 1s; the child ends through the parent.
  clock.Advance(1s);
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded);
}

TEST(Context, PassedDeadlineEndsAtOnce) {
  FakeClock clock;
  auto [ctx, cancel] = WithDeadline(Background(), clock.Now() - 1s, clock);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  // A remaining time of zero counts as passed, just like the -1s above. Both contexts end before a
  // timer is started, hence no waiters.
  auto [zero, zero_cancel] = WithTimeout(Background(), 0s, clock);
  EXPECT_EQ(zero.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST(Context, CancelOrDropReleasesTheDeadlineTimer) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), 1h, clock);
  EXPECT_EQ(clock.Waiters(), 1);
  cancel();
  EXPECT_EQ(clock.Waiters(), 0);
  { auto dropped = WithTimeout(Background(), 1h, clock); }
  // The timer callback holds only a weak pointer to the scope, so dropping the handles destroys
  // the scope, and its destructor stops the timer.
  EXPECT_EQ(clock.Waiters(), 0);
  // A parent's cancel stops the children's timers too.
  auto [p, pc] = WithCancel(Background());
  auto [c, cc] = WithTimeout(p, 1h, clock);
  EXPECT_EQ(clock.Waiters(), 1);
  pc();
  EXPECT_EQ(clock.Waiters(), 0);
  EXPECT_EQ(c.Err(), ErrCanceled);
}

TEST(Context, TimeoutOnTheSystemClock) {
  auto [ctx, cancel] = WithTimeout(Background(), 10ms);
  // The 10s limit is only there to fail instead of hanging; the wait normally ends after about
  // 10ms.
  EXPECT_TRUE(ctx.Done().WaitFor(10s));
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  // About 292 years, which would overflow when added to the current time. WithTimeoutCause clamps
  // it to 100 years first, so the context does not end at once.
  auto [huge, huge_cancel] = WithTimeout(Background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(huge.IsDone());
  huge_cancel();
}

TEST(Context, Values) {
  Context base = WithValue(Background(), kUserKey, std::string("ann"));
  Context more = WithValue(base, kCountKey, 7);
  auto [cancellable, cancel] = WithCancel(more);
  // T comes from the key, not from the argument, so the literal is stored as a std::string.
  Context shadow = WithValue(cancellable, kUserKey, "bob");

  ASSERT_NE(more.Value(kUserKey), nullptr);
  EXPECT_EQ(*more.Value(kUserKey), "ann");
  EXPECT_EQ(*cancellable.Value(kCountKey), 7);
  EXPECT_EQ(*shadow.Value(kUserKey), "bob");
  EXPECT_EQ(*cancellable.Value(kUserKey), "ann");
  // Same value type, other key: not found.
  EXPECT_EQ(shadow.Value(kOtherStringKey), nullptr);
  EXPECT_EQ(Background().Value(kCountKey), nullptr);
  // Values do not change cancellation.
  cancel();
  // shadow sits below the cancelled scope and shares it; more sits above it and has no scope at
  // all.
  EXPECT_TRUE(shadow.IsDone());
  EXPECT_FALSE(more.IsDone());
}

TEST(Context, WithoutCancelKeepsValuesButNotCancellation) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(WithValue(Background(), kCountKey, 3), 1s, clock);
  // The new node links to its parent for value lookups but has no scope, so cancellation, deadline
  // and cause all stop here, and child below it registers with nobody.
  Context detached = WithoutCancel(ctx);
  auto [child, child_cancel] = WithCancel(detached);
  EXPECT_FALSE(detached.Deadline());
  EXPECT_EQ(*detached.Value(kCountKey), 3);
  cancel();
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_FALSE(detached.IsDone());
  EXPECT_FALSE(detached.Done().CanClose());
  EXPECT_FALSE(detached.Err());
  EXPECT_FALSE(Cause(detached));
  EXPECT_FALSE(child.IsDone());
  child_cancel();
  EXPECT_TRUE(child.IsDone());
}

TEST(ContextAfterFunc, RunsOnceWhenCancelled) {
  auto [ctx, cancel] = WithCancel(Background());
  // Shared and captured by value, because the task may outlive the test body if an assertion
  // returns early.
  auto runs = std::make_shared<std::atomic<int>>(0);
  Signal ran;
  // The returned handle is dropped here; that does not stop fn, only Stop() does.
  AfterFunc(ctx, [runs, ran] {
    runs->fetch_add(1);
    ran.Close();
  });
  cancel();
  cancel();
  ASSERT_TRUE(ran.WaitFor(10s));
  // A second AfterFunc proves the tasks of the first cancel have run.
  Signal probe;
  AfterFunc(ctx, [probe] { probe.Close(); });
  ASSERT_TRUE(probe.WaitFor(10s));
  EXPECT_EQ(runs->load(), 1);
}

TEST(ContextAfterFunc, StopAndCancelRaceHasOneOutcome) {
  for (int i = 0; i < 2000; ++i) {
    auto [parent, cancel] = WithCancel(Background());
    auto [ctx, child_cancel] = WithCancel(parent);
    auto runs = std::make_shared<std::atomic<int>>(0);
    Signal ran;
    auto h = AfterFunc(ctx, [runs, ran] {
      runs->fetch_add(1);
      ran.Close();
    });
    std::thread t([cancel] { cancel(); });
    // True means fn was kept from running, false that it has started or will. In the second case
    // the wait below is needed before reading runs, which is raised before ran closes.
    bool stopped = h.Stop();
    t.join();
    if (!stopped) {
      ASSERT_TRUE(ran.WaitFor(10s));
    }
    EXPECT_EQ(runs->load(), stopped ? 0 : 1);
    // A second Stop() is false in both outcomes: fn was already stopped or already released to
    // run.
    EXPECT_FALSE(h.Stop());
  }
}

TEST(ContextAfterFunc, FiresForADroppedChildWhenTheParentEnds) {
  auto [parent, cancel] = WithCancel(Background());
  Signal ran;
  {
    auto [child, child_cancel] = WithCancel(parent);
    // The registration holds the child's scope after both handles go, so the scope stays
    // subscribed to the parent and the parent's cancel still reaches fn.
    AfterFunc(child, [ran] { ran.Close(); });
  }
  cancel();
  EXPECT_TRUE(ran.WaitFor(10s));
}

TEST(ContextAfterFunc, BackgroundNeverFires) {
  auto h = AfterFunc(Background(), [] { ADD_FAILURE(); });
  // Nothing can ever start fn here, so Stop() still reports that it prevented the run.
  EXPECT_TRUE(h.Stop());
}

TEST(ContextAfterFunc, DoneContextRunsAtOnce) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Signal ran;
  AfterFunc(ctx, [ran] { ran.Close(); });
  EXPECT_TRUE(ran.WaitFor(10s));
}

TEST(ContextAfterFunc, MayCancelOtherContextsAndBlock) {
  // fn runs on its own task: it may take locks and wait.
  auto [a, cancel_a] = WithCancel(Background());
  auto [b, cancel_b] = WithCancel(Background());
  Signal ran;
  AfterFunc(a, [cancel_b, b, ran] {
    cancel_b();
    // Returns at once, since cancel_b() closes b's signal before it returns.
    b.Done().Wait();
    ran.Close();
  });
  cancel_a();
  EXPECT_TRUE(ran.WaitFor(10s));
  EXPECT_TRUE(b.IsDone());
}

}  // namespace
}  // namespace base
