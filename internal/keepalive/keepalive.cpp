/*
 * Two drivers for one ping schedule. Run loops on the caller's task. Loop is a cycle of callbacks:
 * the timer fires ping(), the pinger's completion reaches answered(), and that re-arms the timer,
 * pings again at once or reports the loss. In Loop, mu_ guards the state these callbacks share
 * with Stop(), while StartPing and the lost callback are called with it released.
 */
#include "internal/keepalive/keepalive.h"

#include "base/sync/select.h"
#include "base/sync/task.h"

namespace internal::keepalive {

using namespace std::chrono_literals;

Schedule Schedule::Normalized() const {
  Schedule s = *this;
  if (s.Interval <= 0ns) s.Interval = 120s;
  if (s.Timeout <= 0ns) s.Timeout = 60s;
  if (s.Misses <= 0) s.Misses = 3;
  return s;
}

namespace {
base::Error lostError(int misses, const base::Error& cause) {
  return base::Errorf("keepalive: peer did not answer {} pings in a row: {}", misses, cause);
}
}  // namespace

base::Error Run(const base::Context& ctx, Pinger& pinger, Schedule schedule, base::Clock& clock) {
  Schedule s = schedule.Normalized();
  base::Timer timer = clock.NewTimer(s.Interval);
  int misses = 0;
  bool wait = true;
  for (;;) {
    // Index 0 is ctx, the first entry in the list. After a failed ping this wait is skipped, so an
    // ended ctx is then noticed by the check that follows the ping.
    if (wait && base::WaitAny({ctx, timer.Fired()}) == 0) {
      timer.Stop();
      return {};
    }
    auto [pctx, cancel] = base::WithTimeout(ctx, s.Timeout, clock);
    base::Error err = pinger.Ping(pctx);
    cancel();
    if (!err) {
      misses = 0;
      timer.Reset(s.Interval);
      wait = true;
      continue;
    }
    // Tested before the failure is counted: a ping that failed because ctx ended must give nil,
    // even when Misses is 1.
    if (ctx.IsDone()) {
      timer.Stop();
      return {};
    }
    // Busy restarts the count: with Misses 3, miss, miss, busy, miss leaves it at 1.
    if (base::Is(err, ErrPingBusy)) {
      misses = 0;
    } else if (++misses >= s.Misses) {
      timer.Stop();
      return lostError(misses, err);
    }
    wait = false;  // the next ping goes at once
  }
}

Loop::Loop(const base::Context& ctx, std::shared_ptr<AsyncPinger> pinger, Schedule schedule, base::Clock& clock,
           std::function<void(base::Error)> lost)
    : ctx_(ctx), pinger_(std::move(pinger)), sched_(schedule.Normalized()), clock_(clock), lost_(std::move(lost)) {}

std::shared_ptr<Loop> Loop::Start(const base::Context& ctx, std::shared_ptr<AsyncPinger> pinger, Schedule schedule,
                                  base::Clock& clock, std::function<void(base::Error)> lost) {
  auto l = std::make_shared<Loop>(ctx, std::move(pinger), schedule, clock, std::move(lost));
  std::weak_ptr<Loop> weak = l;
  // Held until timer_ and watch_ are both assigned, so a callback firing early on another thread
  // waits in ping() or Stop(). The weak pointers keep those callbacks from prolonging the loop's
  // life.
  std::lock_guard lock(l->mu_);
  l->timer_ = clock.AfterFunc(l->sched_.Interval, [weak] {
    if (auto self = weak.lock()) self->ping();
  });
  l->watch_ = base::AfterFunc(ctx, [weak] {
    if (auto self = weak.lock()) self->Stop();
  });
  return l;
}

void Loop::Stop() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    timer_.Stop();
    watch_.Stop();
    cancel = ping_cancel_;
  }
  // Called after unlocking, because cancelling can complete the ping and answered() takes mu_
  // itself.
  cancel();
}

void Loop::ping() {
  base::Context pctx;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || ctx_.IsDone()) return;
    auto [c, cancel] = base::WithTimeout(ctx_, sched_.Timeout, clock_);
    pctx = c;
    ping_cancel_ = cancel;
  }
  // Outside the lock, since a pinger may call done before StartPing returns.
  pinger_->StartPing(pctx, [weak = weak_from_this()](base::Error err) {
    if (auto self = weak.lock()) self->answered(std::move(err));
  });
}

void Loop::answered(base::Error err) {
  std::function<void(base::Error)> lost;
  base::Error lost_err;
  bool again = false;
  {
    std::lock_guard lock(mu_);
    ping_cancel_();
    ping_cancel_ = {};
    if (stopped_) return;
    if (!err) {
      misses_ = 0;
      timer_.Reset(sched_.Interval);
      return;
    }
    if (ctx_.IsDone()) return;
    if (base::Is(err, ErrPingBusy)) {
      misses_ = 0;
      again = true;
    } else if (++misses_ >= sched_.Misses) {
      // Setting this under the lock turns a later Stop() or ping() into a no-op, and moving lost_
      // out lets it run unlocked, free to call Stop().
      stopped_ = true;
      lost = std::move(lost_);
      lost_err = lostError(misses_, err);
    } else {
      again = true;
    }
  }
  if (lost) lost(lost_err);
  // Back to back: a missed ping is retried at once, on a task of its own so
  // that a pinger failing at once cannot recurse.
  if (again) base::Go("keepalive ping", [self = shared_from_this()] { self->ping(); });
}

}  // namespace internal::keepalive
