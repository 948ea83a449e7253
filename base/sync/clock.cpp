#include "base/sync/clock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/sync/clockwatch.h"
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

// The system clock's thread waits in ppoll rather than on a condition
// variable, so that it can also wait for a few descriptors: the process's
// signal watch then needs no thread of its own. Every thread of a short
// command costs its start and, at its exit, a wake-up of the core it sleeps
// on. Its next due time is a timerfd's: a timer armed earlier than that
// moves the timerfd instead of waking the thread, which sleeps on until a
// timer is due (a request's deadline rarely is).
class RealClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }

  struct Entry;
  using Key = std::pair<MonoTime, uint64_t>;

  struct FdWatch {
    uint64_t id = 0;
    int fd = -1;
    std::function<void()> ready;
  };

  std::shared_ptr<detail::TimerImpl> StartTimer(std::chrono::nanoseconds d, detail::TimerCallback cb,
                                                 bool run_inline) override;

  void ArmLocked(const std::shared_ptr<Entry>& e, std::chrono::nanoseconds d);
  void StartLocked();
  void WakeLocked();
  void SetTimerFdLocked(MonoTime due);
  void Loop();
  std::function<void()> Watch(int fd, std::function<void()> ready);

  std::mutex mu;
  // When the timer thread will wake by itself: arming a timer due before
  // that must move the timerfd, or wake the thread when there is none (min
  // while it is awake: it looks before sleeping).
  MonoTime wake_at = MonoTime::min();
  bool started = false;
  int wake_fd = -1;   // an eventfd the thread polls besides the watched descriptors
  int timer_fd = -1;  // a timerfd set to the first due time, or -1 (then ppoll's timeout serves)
  MonoTime timer_fd_due = MonoTime::max();  // guarded by mu: what timer_fd is set to
  uint64_t seq = 0;
  std::map<Key, std::shared_ptr<Entry>> pending;
  std::vector<FdWatch> watches;  // guarded by mu
  uint64_t watch_seq = 0;
  uint64_t calling = 0;          // guarded by mu: the watch whose function runs now, or 0
  std::condition_variable call_done;
  std::thread::id loop_thread;  // guarded by mu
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

void RealClock::StartLocked() {
  if (started) return;
  started = true;
  wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);  // steady_clock's clock
  std::thread([this] { Loop(); }).detach();
}

void RealClock::WakeLocked() {
  wake_at = MonoTime::min();  // one wake-up is enough
  uint64_t one = 1;
  (void)!::write(wake_fd, &one, sizeof one);
}

void RealClock::SetTimerFdLocked(MonoTime due) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
  itimerspec its{};
  its.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
  its.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  if (ns <= 0) its.it_value = timespec{0, 1};  // all zeros would disarm it
  if (::timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &its, nullptr) == 0) {
    timer_fd_due = due;
    return;
  }
  // Never expected: the thread falls back to ppoll's timeout (the descriptor
  // stays open, as the thread may be polling it now).
  timer_fd = -1;
  WakeLocked();
}

void RealClock::ArmLocked(const std::shared_ptr<Entry>& e, std::chrono::nanoseconds d) {
  auto now = std::chrono::steady_clock::now();
  if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
  MonoTime when = d >= MonoTime::max() - now ? MonoTime::max() : now + std::chrono::duration_cast<MonoTime::duration>(d);
  e->key = {when, ++seq};
  e->armed = true;
  ++e->arming;
  pending.emplace(e->key, e);
  if (!started) {
    StartLocked();
  } else if (when < wake_at) {
    if (timer_fd >= 0) {
      wake_at = when;
      SetTimerFdLocked(when);
    } else {
      WakeLocked();
    }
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

std::function<void()> RealClock::Watch(int fd, std::function<void()> ready) {
  std::lock_guard lock(mu);
  const uint64_t id = ++watch_seq;
  watches.push_back(FdWatch{id, fd, std::move(ready)});
  if (!started) {
    StartLocked();
  } else {
    WakeLocked();
  }
  return [this, id] {
    std::unique_lock lock(mu);
    std::erase_if(watches, [id](const FdWatch& w) { return w.id == id; });
    // The thread may hold a copy of the function: removal waits it out,
    // unless the function removes itself.
    if (std::this_thread::get_id() != loop_thread) call_done.wait(lock, [&] { return calling != id; });
    WakeLocked();
  };
}

void RealClock::Loop() {
  std::unique_lock lock(mu);
  loop_thread = std::this_thread::get_id();
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (!pending.empty() && pending.begin()->first.first <= now) {
      auto it = pending.begin();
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
      continue;
    }
    fds.assign({pollfd{wake_fd, POLLIN, 0}, pollfd{timer_fd, POLLIN, 0}});
    ids.assign(2, 0);
    for (const FdWatch& w : watches) {
      fds.push_back(pollfd{w.fd, POLLIN, 0});
      ids.push_back(w.id);
    }
    timespec ts{};
    timespec* timeout = nullptr;
    if (!pending.empty()) {
      // A copy of the due time: the entry may go while we wait.
      wake_at = pending.begin()->first.first;
      if (timer_fd >= 0) {
        // A timerfd set later, or for a timer stopped since, is moved;
        // one set earlier only wakes the thread for nothing once.
        if (wake_at != MonoTime::max() && wake_at != timer_fd_due) SetTimerFdLocked(wake_at);
      } else if (wake_at != MonoTime::max()) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(wake_at - now);
        ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
        ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
        timeout = &ts;
      }
    } else {
      wake_at = MonoTime::max();
    }
    if (wake_fd < 0 && (timeout == nullptr || ts.tv_sec > 0 || ts.tv_nsec > 10000000)) {
      // Without an eventfd nothing can wake the thread early: it looks often.
      ts = timespec{0, 10000000};
      timeout = &ts;
    }
    lock.unlock();
    const int n = ::ppoll(fds.data(), fds.size(), timeout, nullptr);
    if (n > 0 && fds[0].revents) {
      uint64_t count = 0;
      (void)!::read(wake_fd, &count, sizeof count);
    }
    const bool expired = n > 0 && fds[1].revents;
    if (expired) {
      uint64_t count = 0;
      (void)!::read(fds[1].fd, &count, sizeof count);
    }
    lock.lock();
    wake_at = MonoTime::min();
    if (expired) timer_fd_due = MonoTime::max();
    if (n <= 0) continue;
    for (size_t i = 2; i < fds.size(); i++) {
      if (!fds[i].revents) continue;
      auto w = std::find_if(watches.begin(), watches.end(), [&](const FdWatch& x) { return x.id == ids[i]; });
      if (w == watches.end()) continue;  // removed meanwhile
      std::function<void()> ready = w->ready;
      calling = ids[i];
      lock.unlock();
      ready();
      ready = nullptr;
      lock.lock();
      calling = 0;
      call_done.notify_all();
    }
  }
}

}  // namespace

Clock& SystemClock() {
  static RealClock* clock = new RealClock;  // never destroyed: its thread runs to the end
  return *clock;
}

namespace detail {

std::function<void()> WatchOnClockThread(int fd, std::function<void()> ready) {
  return static_cast<RealClock&>(SystemClock()).Watch(fd, std::move(ready));
}

}  // namespace detail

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
