#include "base/sync/clock.h"

#include <thread>

#include "base/sync/context.h"
#include "base/sync/select.h"
#include "base/sync/task.h"

namespace base {
namespace detail {

struct TimerSignal {
  std::mutex mu;
  Signal sig;           // guarded by mu
  uint64_t arming = 1;  // guarded by mu: the arming whose firing closes sig
};

}  // namespace detail

// --- Timer ---

bool Timer::Stop() const { return impl_ && impl_->Stop(); }

bool Timer::Reset(std::chrono::nanoseconds d) const {
  if (!impl_) return false;
  uint64_t arming = 0;
  if (!sig_) return impl_->Reset(d, &arming);
  // Under the signal's lock, so a firing of the new arming waits until it is
  // recorded, and a late firing of an old one is told apart.
  std::lock_guard lock(sig_->mu);
  if (sig_->sig.IsClosed()) sig_->sig = Signal();
  bool was = impl_->Reset(d, &arming);
  sig_->arming = arming;
  return was;
}

SignalView Timer::Fired() const {
  if (!sig_) return SignalView();
  std::lock_guard lock(sig_->mu);
  return sig_->sig;
}

// --- Clock ---

Timer Clock::AfterFunc(std::chrono::nanoseconds d, std::move_only_function<void()> fn) {
  return Timer(StartTimer(d, [fn = std::move(fn)](uint64_t) mutable { fn(); }, /*run_inline=*/false));
}

Timer Clock::NewTimer(std::chrono::nanoseconds d) {
  auto sig = std::make_shared<detail::TimerSignal>();
  auto impl = StartTimer(
      d,
      [sig](uint64_t arming) {
        Signal s;
        {
          std::lock_guard lock(sig->mu);
          if (arming != sig->arming) return;
          s = sig->sig;
        }
        s.Close();
      },
      /*run_inline=*/true);
  return Timer(std::move(impl), std::move(sig));
}

Error Clock::Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.IsDone()) return ctx.Err();
  if (d <= std::chrono::nanoseconds::zero()) return {};
  Timer t = NewTimer(d);
  if (WaitAny({ctx, t.Fired()}) == 0) {
    t.Stop();
    return ctx.Err();
  }
  return {};
}

// --- SystemClock ---

namespace {

class RealClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }

  struct Entry;
  using Key = std::pair<MonoTime, uint64_t>;

  std::shared_ptr<detail::TimerImpl> StartTimer(std::chrono::nanoseconds d, detail::TimerCallback cb,
                                                 bool run_inline) override;

  void ArmLocked(const std::shared_ptr<Entry>& e, std::chrono::nanoseconds d);
  void Loop();

  std::mutex mu;
  std::condition_variable cv;
  // When the timer thread will wake by itself: arming a timer due before
  // that must wake it (min while it is awake: it looks before sleeping).
  MonoTime wake_at = MonoTime::min();
  bool started = false;
  uint64_t seq = 0;
  std::map<Key, std::shared_ptr<Entry>> pending;
};

struct RealClock::Entry final : detail::TimerImpl, std::enable_shared_from_this<Entry> {
  RealClock* clock = nullptr;
  detail::TimerCallback cb;
  bool run_inline = false;
  bool armed = false;  // guarded by clock->mu
  Key key;             // guarded by clock->mu
  uint64_t arming = 0;

  bool Stop() override {
    std::lock_guard lock(clock->mu);
    if (!armed) return false;
    clock->pending.erase(key);
    armed = false;
    return true;
  }
  bool Reset(std::chrono::nanoseconds d, uint64_t* out) override {
    std::lock_guard lock(clock->mu);
    bool was = armed;
    if (armed) clock->pending.erase(key);
    clock->ArmLocked(shared_from_this(), d);
    *out = arming;
    return was;
  }
};

void RealClock::ArmLocked(const std::shared_ptr<Entry>& e, std::chrono::nanoseconds d) {
  auto now = std::chrono::steady_clock::now();
  if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
  MonoTime when = d >= MonoTime::max() - now ? MonoTime::max() : now + std::chrono::duration_cast<MonoTime::duration>(d);
  e->key = {when, ++seq};
  e->armed = true;
  ++e->arming;
  pending.emplace(e->key, e);
  if (!started) {
    started = true;
    std::thread([this] { Loop(); }).detach();
  } else if (when < wake_at) {
    wake_at = MonoTime::min();  // one wake-up is enough
    cv.notify_one();
  }
}

std::shared_ptr<detail::TimerImpl> RealClock::StartTimer(std::chrono::nanoseconds d, detail::TimerCallback cb,
                                                          bool run_inline) {
  auto e = std::make_shared<Entry>();
  e->clock = this;
  e->cb = std::move(cb);
  e->run_inline = run_inline;
  std::lock_guard lock(mu);
  ArmLocked(e, d);
  return e;
}

void RealClock::Loop() {
  std::unique_lock lock(mu);
  for (;;) {
    if (pending.empty()) {
      wake_at = MonoTime::max();
      cv.wait(lock);
      wake_at = MonoTime::min();
      continue;
    }
    auto it = pending.begin();
    const MonoTime due = it->first.first;  // a copy: the entry may go while we wait
    if (due > std::chrono::steady_clock::now()) {
      wake_at = due;
      cv.wait_until(lock, due);
      wake_at = MonoTime::min();
      continue;
    }
    std::shared_ptr<Entry> e = std::move(it->second);
    pending.erase(it);
    e->armed = false;
    uint64_t arming = e->arming;
    lock.unlock();
    if (e->run_inline) {
      e->cb(arming);
    } else {
      Go([e = std::move(e), arming]() mutable { e->cb(arming); });
    }
    e.reset();  // release outside the lock (it may end a context)
    lock.lock();
  }
}

}  // namespace

Clock& SystemClock() {
  static RealClock* clock = new RealClock;  // never destroyed: its thread runs to the end
  return *clock;
}

// --- FakeClock ---

struct FakeClock::Entry final : detail::TimerImpl, std::enable_shared_from_this<Entry> {
  FakeClock* clock = nullptr;
  detail::TimerCallback cb;
  bool armed = false;  // guarded by clock->mu_
  Key key;             // guarded by clock->mu_
  uint64_t arming = 0;

  bool Stop() override {
    std::lock_guard lock(clock->mu_);
    if (!armed) return false;
    clock->pending_.erase(key);
    armed = false;
    clock->changed_.notify_all();
    return true;
  }
  bool Reset(std::chrono::nanoseconds d, uint64_t* out) override {
    std::lock_guard lock(clock->mu_);
    bool was = armed;
    if (armed) clock->pending_.erase(key);
    Arm(d);
    *out = arming;
    return was;
  }
  // Under clock->mu_.
  void Arm(std::chrono::nanoseconds d) {
    if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
    key = {clock->elapsed_ + d, ++clock->seq_};
    armed = true;
    ++arming;
    clock->pending_.emplace(key, shared_from_this());
    clock->changed_.notify_all();
  }
};

FakeClock::FakeClock() : FakeClock(WallTime(std::chrono::seconds(1704067200))) {}  // 2024-01-01T00:00:00Z

FakeClock::FakeClock(WallTime start) : wall_start_(start), mono_start_(MonoTime(std::chrono::hours(1))) {}

FakeClock::~FakeClock() = default;

Clock::WallTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(elapsed_);
}

Clock::MonoTime FakeClock::Monotonic() const {
  std::lock_guard lock(mu_);
  return mono_start_ + std::chrono::duration_cast<MonoTime::duration>(elapsed_);
}

std::shared_ptr<detail::TimerImpl> FakeClock::StartTimer(std::chrono::nanoseconds d, detail::TimerCallback cb, bool) {
  auto e = std::make_shared<Entry>();
  e->clock = this;
  e->cb = std::move(cb);
  std::lock_guard lock(mu_);
  e->Arm(d);
  return e;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
  std::lock_guard advancing(advance_mu_);
  std::unique_lock lock(mu_);
  const auto target = elapsed_ + d;
  while (!pending_.empty() && pending_.begin()->first.first <= target) {
    auto it = pending_.begin();
    std::shared_ptr<Entry> e = std::move(it->second);
    if (it->first.first > elapsed_) elapsed_ = it->first.first;
    pending_.erase(it);
    e->armed = false;
    uint64_t arming = e->arming;
    changed_.notify_all();
    lock.unlock();
    e->cb(arming);
    e.reset();
    lock.lock();
  }
  elapsed_ = target;
}

int64_t FakeClock::Waiters() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(pending_.size());
}

void FakeClock::BlockUntil(int64_t n) const {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return static_cast<int64_t>(pending_.size()) >= n; });
}

bool FakeClock::BlockUntilFor(int64_t n, std::chrono::nanoseconds real_timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, real_timeout, [&] { return static_cast<int64_t>(pending_.size()) >= n; });
}

}  // namespace base
