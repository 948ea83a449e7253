/*
 * Derives two decisions from the session count and the open control connections: when the idle
 * timer runs and when shutdown has drained. Every change re-evaluates the timer under mu_. Expiry,
 * an accepted stop and beginShutdown all lead to closeLocked, after which closing_ stays set. The
 * drained signal closes once the tracker is closing and no control is left. The cancel callback is
 * called without holding mu_.
 */
#include "internal/server/lifecycle/tracker.h"

#include <fmt/format.h>

#include "base/sync/select.h"
#include "base/sync/task.h"

namespace internal::server::lifecycle {
namespace {

struct trackedControl {};
const base::ContextKey<trackedControl> trackedControlKey("lifecycle.trackedControl");

std::string phrase(int n, const char* one, const char* many) {
  if (n == 1) return fmt::format("1 {}", one);
  return fmt::format("{} {}", n, many);
}

}  // namespace

// At least one count must be above 0, as Stop ensures; a zero count is left out of the text.
base::Error busyError(int sessions, int connections) {
  std::string s = sessions ? phrase(sessions, "session", "sessions") : "";
  std::string c = connections ? phrase(connections, "other client connection", "other client connections") : "";
  if (!s.empty() && !c.empty()) return base::Errorf("the server has {} and {}", s, c);
  return base::Errorf("the server has {}", s.empty() ? c : s);
}

activityTracker::activityTracker(std::shared_ptr<const ActivitySource> sessions, std::function<void()> cancel,
                                 base::Signal drained, base::Clock& clock)
    : sessions_(std::move(sessions)), cancel_(std::move(cancel)), drained_(std::move(drained)), clock_(clock) {}

activityTracker::~activityTracker() {
  std::lock_guard lock(mu_);
  stopIdleTimerLocked();
}

void activityTracker::stopIdleTimerLocked() {
  if (!timerArmed_) return;
  idleTimer_.Stop();
  idleTimer_ = base::Timer();
  timerArmed_ = false;
  // A callback that has already fired and is waiting for mu_ then finds another generation and
  // returns without closing.
  timerGeneration_++;
}

// The signal returned belongs to the same reading as the count judged here, so a watcher waiting
// on it misses no later change.
base::SignalView activityTracker::updateIdleTimerLocked() {
  auto [count, changed] = sessions_->Activity();
  if (idleGrace_.count() == 0 || closing_ || controls_ > 0 || count > 0) {
    stopIdleTimerLocked();
    return changed;
  }
  // Activity since the timer was armed starts the idle period again.
  if (timerArmed_ && !(changed == sessionChanged_)) stopIdleTimerLocked();
  if (timerArmed_) return changed;
  uint64_t gen = ++timerGeneration_;
  sessionChanged_ = changed;
  timerArmed_ = true;
  idleTimer_ = clock_.AfterFunc(idleGrace_, [this, gen] { idleExpired(gen); });
  return changed;
}

void activityTracker::closeLocked() {
  closing_ = true;
  stopIdleTimerLocked();
  if (controls_ == 0) drained_.Close();
}

void activityTracker::idleExpired(uint64_t generation) {
  // Called on a copy: once cancel has ended the run, the tracker may be
  // gone before this call returns.
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    if (!timerArmed_ || generation != timerGeneration_) return;
    auto [count, changed] = sessions_->Activity();
    // A count of 0 is not enough: a session opened and closed since arming leaves 0 again but
    // another signal, and earns a full new grace.
    if (count > 0 || !(changed == sessionChanged_)) {
      stopIdleTimerLocked();
      updateIdleTimerLocked();
      return;
    }
    if (closing_) return;
    closeLocked();
    cancel = cancel_;
  }
  cancel();
}

base::Context activityTracker::controlOpened(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (closing_) {
    // The refused context gets no tracked mark, so a later controlClosed on it leaves controls_
    // alone.
    auto [refused, cancel] = base::WithCancel(ctx);
    cancel();
    return refused;
  }
  controls_++;
  stopIdleTimerLocked();
  return base::WithValue(ctx, trackedControlKey, trackedControl{});
}

void activityTracker::controlClosed(const base::Context& ctx) {
  if (!ctx.Value(trackedControlKey)) return;
  std::lock_guard lock(mu_);
  controls_--;
  if (closing_ && controls_ == 0) drained_.Close();
  // With the last control gone, a full grace starts from now, unless the tracker is closing.
  updateIdleTimerLocked();
}

void activityTracker::enableIdleShutdown(std::chrono::nanoseconds grace) {
  std::lock_guard lock(mu_);
  // A grace of 0 keeps the timer off; any other arms it at once if the server is already idle.
  idleGrace_ = grace;
  updateIdleTimerLocked();
}

base::Error activityTracker::Stop(const base::Context& ctx, const sdk::apitypes::ServerStopInput& input) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return {};
    if (input.IfIdle) {
      int count = sessions_->Activity().first;
      // The caller's own connection does not make the server busy: with controls_ at 2 and a
      // tracked caller, others is 1.
      int others = controls_ - (ctx.Value(trackedControlKey) ? 1 : 0);
      if (count > 0 || others > 0) return base::WithCode(busyError(count, others), "conflict", 409);
    }
    closeLocked();
  }
  // The reply goes out first; the server stops once every tracked
  // connection, the caller's included, has closed, or a second later.
  base::Timer wait = clock_.NewTimer(kStopDrainWait);
  // The task holds copies and not the tracker itself, so it may outlast it.
  base::Go("stop-drain", [drained = drained_, wait, cancel = cancel_] {
    base::Waitable items[] = {drained, wait.Fired()};
    base::WaitAny(items);
    wait.Stop();
    cancel();
  });
  return {};
}

void activityTracker::beginShutdown() {
  std::lock_guard lock(mu_);
  if (!closing_) closeLocked();
}

int activityTracker::waitForControls(const base::Context& ctx) {
  if (drained_.IsClosed()) return 0;
  base::Waitable items[] = {drained_, ctx};
  base::WaitAny(items);
  // Both may be ready when the wait ends; being drained then wins over an ended context.
  if (drained_.IsClosed()) return 0;
  std::lock_guard lock(mu_);
  return controls_;
}

void activityTracker::watchSessions(const base::Context& ctx) {
  for (;;) {
    base::SignalView changed;
    {
      std::lock_guard lock(mu_);
      // Each round fetches a fresh signal, since the one that woke the loop stays closed.
      changed = updateIdleTimerLocked();
    }
    base::Waitable items[] = {changed, ctx};
    base::WaitAny(items);
    if (ctx.IsDone()) return;
  }
}

bool activityTracker::idleTimerArmed() const {
  std::lock_guard lock(mu_);
  return timerArmed_;
}

int activityTracker::controls() const {
  std::lock_guard lock(mu_);
  return controls_;
}

}  // namespace internal::server::lifecycle
