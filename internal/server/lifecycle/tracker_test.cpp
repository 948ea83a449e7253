/*
 * Drives the tracker with a fake clock and a session count set by hand, so grace periods pass
 * without real waiting. Timers fire as the test advances the clock, while the watcher and the task
 * behind an accepted stop run on their own. The Eventually helpers therefore poll in real time for
 * what those must bring about. Tests without a watcher show what the tracker does by itself.
 */
#include "internal/server/lifecycle/tracker.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace internal::server::lifecycle {
namespace {

using namespace std::chrono_literals;

// The registry's activity, changed by hand.
class TrackerSessions final : public ActivitySource {
 public:
  std::pair<int, base::SignalView> Activity() const override {
    std::lock_guard lock(mu_);
    return {count_, changed_};
  }
  void Set(int count) {
    std::lock_guard lock(mu_);
    count_ = count;
    // The new signal is in place before the old one closes, so a woken watcher cannot pick up the
    // closed one again. This happens even when the count stays the same, which is how a test plays
    // a session that came and went.
    base::Signal old = changed_;
    changed_ = base::Signal();
    old.Close();
  }

 private:
  mutable std::mutex mu_;
  int count_ = 0;
  base::Signal changed_;
};

class TrackerFixture : public ::testing::Test {
 protected:
  TrackerFixture()
      : sessions_(std::make_shared<TrackerSessions>()),
        tracker_(sessions_, [this] { cancels_++; }, drained_, clock_) {}
  ~TrackerFixture() override {
    // The watcher uses tracker_, so it must be cancelled and joined before the members are
    // destroyed.
    watch_cancel_();
    if (watcher_.joinable()) watcher_.join();
  }

  void StartWatcher() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    watch_cancel_ = cancel;
    watcher_ = std::thread([this, ctx = ctx] { tracker_.watchSessions(ctx); });
  }
  // The watcher runs on its own thread: wait for the state it must reach.
  bool EventuallyArmed(bool want) {
    // Allows at least two seconds of real time, 2000 naps of 1 ms, before giving up.
    for (int i = 0; i < 2000; i++) {
      if (tracker_.idleTimerArmed() == want) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  bool EventuallyCancelled(int want) {
    for (int i = 0; i < 5000 && cancels_.load() < want; i++) std::this_thread::sleep_for(1ms);
    return cancels_.load() >= want;
  }

  // Declaration order matters: the tracker refers to the clock, and its callback to cancels_, so
  // both must be built before tracker_ and destroyed after it.
  base::FakeClock clock_;
  std::shared_ptr<TrackerSessions> sessions_;
  base::Signal drained_;
  std::atomic<int> cancels_{0};
  activityTracker tracker_;
  base::CancelFunc watch_cancel_;
  std::thread watcher_;
};

TEST_F(TrackerFixture, IdleExitAfterTheGraceAndRestartedBySessions) {
  StartWatcher();
  sessions_->Set(1);
  tracker_.enableIdleShutdown(10s);
  EXPECT_FALSE(tracker_.idleTimerArmed());
  sessions_->Set(0);  // the last session closes
  ASSERT_TRUE(EventuallyArmed(true));
  clock_.Advance(5s);
  sessions_->Set(1);  // a session is made 5 s into the grace
  ASSERT_TRUE(EventuallyArmed(false));
  // Far more than the 5 s that were left; a timer still armed would have cancelled by now.
  clock_.Advance(20s);
  EXPECT_EQ(cancels_.load(), 0);
  sessions_->Set(0);
  ASSERT_TRUE(EventuallyArmed(true));
  // The grace counts anew from the last close: 9 s is short of 10 s, and the 5 s spent earlier do
  // not help.
  clock_.Advance(9s);
  EXPECT_EQ(cancels_.load(), 0);
  clock_.Advance(1s);
  EXPECT_EQ(cancels_.load(), 1);
  EXPECT_TRUE(drained_.IsClosed());
}

TEST_F(TrackerFixture, ActivityDuringTheGraceRestartsItWithoutAWatcher) {
  tracker_.enableIdleShutdown(10s);
  ASSERT_TRUE(tracker_.idleTimerArmed());
  clock_.Advance(6s);
  sessions_->Set(0);  // something was made and closed again: same count, new channel
  clock_.Advance(4s);  // the first timer fires, sees the change and starts over
  EXPECT_EQ(cancels_.load(), 0);
  EXPECT_TRUE(tracker_.idleTimerArmed());
  // The second period began when the first timer fired at 10 s, so it ends at 20 s.
  clock_.Advance(10s);
  EXPECT_EQ(cancels_.load(), 1);
}

TEST_F(TrackerFixture, AControlConnectionRestartsTheGraceFromItsClose) {
  tracker_.enableIdleShutdown(10s);
  clock_.Advance(4s);
  base::Context conn = tracker_.controlOpened(base::Background());
  EXPECT_FALSE(tracker_.idleTimerArmed());
  clock_.Advance(3s);
  tracker_.controlClosed(conn);
  // The connection closed at 7 s, so the grace runs to 17 s; this stops at 16 s.
  clock_.Advance(9s);
  EXPECT_EQ(cancels_.load(), 0);
  clock_.Advance(1s);
  EXPECT_EQ(cancels_.load(), 1);
}

// The grace is still 0 here, so neither session changes nor a closing connection may arm the
// timer.
TEST_F(TrackerFixture, WithoutExitWhenEmptyNoTimerRuns) {
  StartWatcher();
  sessions_->Set(0);
  base::Context conn = tracker_.controlOpened(base::Background());
  tracker_.controlClosed(conn);
  clock_.Advance(1h);
  EXPECT_FALSE(tracker_.idleTimerArmed());
  EXPECT_EQ(cancels_.load(), 0);
}

TEST_F(TrackerFixture, IdleStopRefusals) {
  struct Row {
    int sessions;
    int others;
    bool caller_tracked;
    std::string want;  // empty: accepted
  };
  const Row rows[] = {
      {2, 1, true, "the server has 2 sessions and 1 other client connection"},
      {1, 0, true, "the server has 1 session"},
      {0, 2, false, "the server has 2 other client connections"},
      {0, 1, false, "the server has 1 other client connection"},
      {3, 0, false, "the server has 3 sessions"},
  };
  // A refused stop leaves the tracker open, so one tracker serves all the rows as long as each
  // closes what it opened.
  for (const Row& r : rows) {
    sessions_->Set(r.sessions);
    std::vector<base::Context> conns;
    for (int i = 0; i < r.others; i++) conns.push_back(tracker_.controlOpened(base::Background()));
    // A tracked caller raises the count but must not show in the message: the first row has two
    // connections open and reports one.
    base::Context caller = r.caller_tracked ? tracker_.controlOpened(base::Background()) : base::Background();
    base::Error err = tracker_.Stop(caller, sdk::apitypes::ServerStopInput{true});
    ASSERT_TRUE(err) << r.want;
    EXPECT_EQ(err.message(), r.want);
    EXPECT_EQ(base::CodeOf(err), "conflict");
    for (auto& c : conns) tracker_.controlClosed(c);
    // For an untracked caller this does nothing, as its context carries no mark.
    tracker_.controlClosed(caller);
  }
  EXPECT_EQ(tracker_.controls(), 0);
  EXPECT_FALSE(drained_.IsClosed());
  EXPECT_EQ(cancels_.load(), 0);
}

TEST_F(TrackerFixture, IdleStopWaitsForTheCallersConnection) {
  base::Context caller = tracker_.controlOpened(base::Background());
  // The only connection is the caller's own, so the server counts as idle, yet draining must wait
  // for it.
  EXPECT_FALSE(tracker_.Stop(caller, sdk::apitypes::ServerStopInput{true}));
  EXPECT_FALSE(drained_.IsClosed());
  // A connection after the stop is refused and not counted.
  base::Context late = tracker_.controlOpened(base::Background());
  EXPECT_TRUE(late.IsDone());
  // Had this been counted, controls would drop to 0 and drain the server with the caller still
  // connected.
  tracker_.controlClosed(late);
  EXPECT_EQ(tracker_.controls(), 1);
  EXPECT_EQ(cancels_.load(), 0);
  tracker_.controlClosed(caller);
  EXPECT_TRUE(drained_.IsClosed());
  EXPECT_TRUE(EventuallyCancelled(1));
  // A second stop does nothing.
  EXPECT_FALSE(tracker_.Stop(caller, sdk::apitypes::ServerStopInput{true}));
}

TEST_F(TrackerFixture, StopGivesUpWaitingAfterASecond) {
  base::Context other = tracker_.controlOpened(base::Background());
  // Without IfIdle the stop is accepted although another connection is open.
  EXPECT_FALSE(tracker_.Stop(base::Background(), sdk::apitypes::ServerStopInput{false}));
  clock_.BlockUntil(1);
  EXPECT_EQ(cancels_.load(), 0);
  clock_.Advance(1s);
  EXPECT_TRUE(EventuallyCancelled(1));
  // The run was cancelled by the one-second limit; the open connection still keeps the tracker
  // from being drained.
  EXPECT_FALSE(drained_.IsClosed());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s, clock_);
  // waitForControls blocks this thread, so another one has to move the clock to the context's
  // timeout.
  std::thread adv([&] {
    clock_.BlockUntil(1);
    clock_.Advance(5s);
  });
  EXPECT_EQ(tracker_.waitForControls(ctx), 1);
  adv.join();
  tracker_.controlClosed(other);
  // This context never ends, so the call returns only because the last close has drained the
  // tracker.
  EXPECT_EQ(tracker_.waitForControls(base::Background()), 0);
}

TEST_F(TrackerFixture, BeginShutdownDrainsOnce) {
  tracker_.enableIdleShutdown(10s);
  base::Context c = tracker_.controlOpened(base::Background());
  tracker_.beginShutdown();
  // The second call finds the tracker closing and changes nothing.
  tracker_.beginShutdown();
  EXPECT_FALSE(drained_.IsClosed());
  tracker_.controlClosed(c);
  EXPECT_TRUE(drained_.IsClosed());
  clock_.Advance(1h);
  EXPECT_EQ(cancels_.load(), 0) << "closing turns the idle timer off";
}

}  // namespace
}  // namespace internal::server::lifecycle
