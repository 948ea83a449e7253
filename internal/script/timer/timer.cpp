/*
 * Keeps a limited group of timers on a clock and reports each one that goes off, leaving the
 * consumer to run the callback through Deliver. start puts a timer in live_ and arms it, fired
 * passes it to fire_, and Deliver or Cancel takes it out. One mutex in the set guards the timers'
 * state as well, so a Cancel before the delivery still stops the callback.
 */
#include "internal/script/timer/timer.h"

#include <any>
#include <cmath>

#include "base/text/format.h"
#include "lua/object.h"

namespace internal::script::timer {

constinit const base::Sentinel ErrTooMany{"too many timers: a script may have at most 1024 at once"};
constinit const base::Sentinel ErrClosed{"timers are closed"};

// --- Set and Timer

namespace {

// A firing only marks its timer and posts, so it runs on the clock's own
// thread instead of a task of its own.
base::Timer afterInline(base::Clock& clock, std::chrono::nanoseconds d, std::function<void()> fn) {
  return base::Timer(clock.StartTimer(d, [fn = std::move(fn)](uint64_t) { fn(); }, /*run_inline=*/true));
}

}  // namespace

Set::Set(PassKey, FireFunc fire, base::Clock& clock) : fire_(std::move(fire)), clock_(clock) { idle_.Close(); }

std::shared_ptr<Set> Set::New(FireFunc fire, base::Clock& clock) {
  return std::make_shared<Set>(PassKey(), std::move(fire), clock);
}

base::Result<std::shared_ptr<Timer>> Set::After(std::chrono::nanoseconds d) { return start(d, false); }

base::Result<std::shared_ptr<Timer>> Set::Every(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero())
    return base::Unexpected(base::Errorf("interval must be greater than zero, got {}", base::FormatDuration(d)));
  return start(d, true);
}

int Set::Len() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(live_.size());
}

base::SignalView Set::Idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

void Set::armLocked(const std::shared_ptr<Timer>& t, std::chrono::nanoseconds d) {
  std::weak_ptr<Timer> weak = t;
  uint64_t k = t->tick_;
  t->clockTimer_ = afterInline(clock_, d, [weak, k] {
    if (auto self = weak.lock()) self->fired(k);
  });
}

base::Result<std::shared_ptr<Timer>> Set::start(std::chrono::nanoseconds d, bool every) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Unexpected(ErrClosed);
  if (live_.size() >= static_cast<size_t>(kMaxTimers)) return base::Unexpected(ErrTooMany);
  std::shared_ptr<Timer> t(new Timer(shared_from_this(), ++nextID_, every, d));
  // Must come before the insert below: only a timer entering an empty set replaces the closed idle
  // signal.
  if (live_.empty()) idle_ = base::Signal();
  live_[t->id_] = t;
  t->start_ = clock_.Monotonic();
  t->tick_ = 1;
  armLocked(t, d);
  return t;
}

void Set::removeLocked(const Timer& t) {
  auto it = live_.find(t.id_);
  if (it != live_.end() && it->second.get() == &t) live_.erase(it);
  if (live_.empty()) idle_.Close();
}

void Set::Close() {
  std::unique_lock lock(mu_);
  if (!closed_) {
    closed_ = true;
    for (auto& [id, t] : live_) {
      t->active_ = false;
      t->clockTimer_.Stop();
    }
    live_.clear();
    idle_.Close();
  }
  // The wait gives up mu_, which fired needs to lower firing_. Calling Close from inside fire_
  // would wait for itself.
  firingDone_.wait(lock, [&] { return firing_ == 0; });
}

void Timer::fired(uint64_t k) {
  Set& s = *set_;
  {
    std::lock_guard lock(s.mu_);
    if (!active_ || s.closed_ || k != tick_) return;
    // Raised under the same lock as the closed_ check, so Close either waits for this firing or
    // has already made it return.
    ++s.firing_;
    if (every_) {
      // The next tick keeps to start + k*period: a late firing shifts
      // nothing, and ticks already missed are skipped, not queued.
      auto now = s.clock_.Monotonic();
      // With a 1 s period, a firing at 3.4 s gives next = 4 and a wait of 0.6 s. If tick 3 reads
      // 2.999 s, the division gives 3 again and the next line makes it 4.
      uint64_t next = static_cast<uint64_t>((now - start_) / period_) + 1;
      if (next <= k) next = k + 1;
      tick_ = next;
      std::weak_ptr<Timer> weak = weak_from_this();
      clockTimer_ = afterInline(s.clock_, start_ + period_ * static_cast<int64_t>(next) - now, [weak, next] {
        if (auto self = weak.lock()) self->fired(next);
      });
    }
  }
  // A repeating timer whose last firing is still undelivered drops the tick.
  if (!pending_.exchange(true)) s.fire_(shared_from_this());
  {
    std::lock_guard lock(s.mu_);
    --s.firing_;
  }
  s.firingDone_.notify_all();
}

bool Timer::Active() const {
  std::lock_guard lock(set_->mu_);
  return active_;
}

void Timer::Cancel() {
  std::lock_guard lock(set_->mu_);
  if (!active_) return;
  active_ = false;
  clockTimer_.Stop();
  set_->removeLocked(*this);
}

void Timer::Deliver(const std::function<void()>& fn) {
  // Cleared before fn runs, so a tick that goes off during fn is reported, not dropped.
  pending_ = false;
  {
    std::lock_guard lock(set_->mu_);
    if (!active_) return;
    if (!every_) active_ = false;
  }
  if (every_) {
    fn();
    return;
  }
  // Removing in a destructor takes the timer out even when fn throws.
  struct remove {
    Timer* t;
    ~remove() {
      std::lock_guard lock(t->set_->mu_);
      t->set_->removeLocked(*t);
    }
  } r{this};
  fn();
}

}  // namespace internal::script::timer
