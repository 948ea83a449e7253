#include "base/sync/signal.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "base/sync/cpus.h"
#include "base/sync/task.h"

namespace base {
namespace detail {
namespace {

constexpr int64_t kSpinMinNs = 10'000;
constexpr int64_t kSpinMaxNs = 20'000;
// A wait at least this long counts towards sleeping without the spin: the
// gap between two short commands, not a hand-over. A hand-over that a
// sleeping waiter sees late, for its wake-up's sake (tens of microseconds
// on a loaded machine or in a virtual machine), stays well below it.
constexpr int64_t kLongWaitNs = 250'000;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

thread_local SpinBudget thread_spin_budget;
thread_local bool skip_next_spin = false;

}  // namespace

SpinBudget* ThreadSpinBudget() { return &thread_spin_budget; }

bool Spinner::SpinImpl(bool (*ready)(void*), void* arg) {
  // Asked for this thread's next wait, whether or not it needs the spin.
  const bool skip = std::exchange(skip_next_spin, false);
  if (ready(arg)) return true;
  // Without a start, Slept learns nothing from this wait.
  if (skip) return ready(arg);
  start_ns_ = NowNs();
  // The CPUs the process may run on, not the machine's: pinned to one, the
  // thread it waits for cannot run while it spins.
  if (UsableCPUs() <= 1) return ready(arg);
  SpinBudget& b = *budget_;
  if (b.long_waits >= kLongWaitsToSleep && ++b.skipped < kProbeEvery) return ready(arg);
  b.skipped = 0;
  const int64_t budget = b.ns;
  for (unsigned i = 1;; ++i) {
    CpuRelax();
    if (ready(arg)) {
      // Served while spinning: keep a spin that covers this wait twice over.
      const int64_t spun = NowNs() - start_ns_;
      if (2 * spun > b.ns) b.ns = std::min(kSpinMaxNs, 2 * spun);
      b.long_waits = 0;
      return true;
    }
    if (i % 8 == 0 && NowNs() - start_ns_ > budget) return ready(arg);
  }
}

void Spinner::Slept() {
  if (start_ns_ == 0) return;
  SpinBudget& b = *budget_;
  const int64_t waited = NowNs() - start_ns_;
  if (waited <= 2 * kSpinMaxNs) {
    // Served soon after the spin gave up (or would have begun): a longer
    // one might have caught it.
    b.ns = std::min(kSpinMaxNs, b.ns + b.ns / 4);
    b.long_waits = 0;
  } else {
    // Far longer than any spin: back towards the shortest one.
    b.ns = std::max(kSpinMinNs, b.ns / 2);
    if (waited >= kLongWaitNs && b.long_waits < kLongWaitsToSleep) ++b.long_waits;
  }
}

void FutexWait(std::atomic<int32_t>* word, int32_t expected, const std::chrono::steady_clock::time_point* deadline) {
  timespec abs{};
  if (deadline) {
    // steady_clock is CLOCK_MONOTONIC, the clock FUTEX_WAIT_BITSET measures
    // when FUTEX_CLOCK_REALTIME is not set.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    if (ns <= 0) return;
    abs.tv_sec = time_t(ns / 1'000'000'000);
    abs.tv_nsec = long(ns % 1'000'000'000);
  }
  syscall(SYS_futex, reinterpret_cast<int32_t*>(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected,
          deadline ? &abs : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void FutexWakeOne(std::atomic<int32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<int32_t*>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, 0);
}

void Parker::Unpark() {
  // Once the word says woken, the parked thread may return and free this
  // object, so nothing after the exchange reads or writes it: a private
  // futex wake hands the kernel only the address, which it does not touch.
  // Were that memory reused by another futex meanwhile, its waiter would see
  // one spurious wake-up, which every futex waiter allows for.
  if (state_.exchange(kWoken, std::memory_order_acq_rel) == kSleeping) FutexWakeOne(&state_);
}

bool Parker::SpinOrPrepare(Spinner& spin) {
  if (spin.Spin([this] { return state_.load(std::memory_order_acquire) == kWoken; })) return true;
  int32_t expected = kEmpty;
  return !state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel, std::memory_order_acquire);
}

void Parker::Park() {
  Spinner spin(ThreadSpinBudget());
  if (SpinOrPrepare(spin)) return;
  while (state_.load(std::memory_order_acquire) != kWoken) FutexWait(&state_, kSleeping, nullptr);
  spin.Slept();
}

bool Parker::ParkUntil(std::chrono::steady_clock::time_point deadline) {
  Spinner spin(ThreadSpinBudget());
  if (SpinOrPrepare(spin)) return true;
  for (;;) {
    if (state_.load(std::memory_order_acquire) == kWoken) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      // Give up, unless Unpark came just now; the word goes back to empty,
      // so a later Unpark is kept for a later Park.
      int32_t expected = kSleeping;
      if (state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acq_rel, std::memory_order_acquire)) {
        spin.Slept();
        return false;
      }
      break;
    }
    FutexWait(&state_, kSleeping, &deadline);
  }
  spin.Slept();
  return true;
}

SignalState::~SignalState() {
  // Watches hold the state alive (or are unlinked before their owner goes),
  // so a dying signal has none.
  if (!watches_.empty()) std::abort();
}

bool SignalState::Close() {
  std::lock_guard lock(mu_);
  if (closed_.load(std::memory_order_relaxed)) return false;
  closed_.store(true, std::memory_order_release);
  // Fired under the lock, so Unsubscribe can promise that a watch's notify is
  // over; each watch is unlinked before its notify runs (which may free it).
  while (ListNode* n = watches_.PopFront()) {
    auto* w = static_cast<Watch*>(n);
    w->notify(w);
  }
  cv_.notify_all();
  return true;
}

void SignalState::Wait() {
  if (IsClosed()) return;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_.load(std::memory_order_relaxed); });
}

bool SignalState::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  if (IsClosed()) return true;
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return closed_.load(std::memory_order_relaxed); });
}

bool SignalState::Subscribe(Watch* w) {
  std::lock_guard lock(mu_);
  if (closed_.load(std::memory_order_relaxed)) return false;
  watches_.PushBack(w);
  return true;
}

void SignalState::Unsubscribe(Watch* w) {
  std::lock_guard lock(mu_);
  watches_.Remove(w);
}

size_t SignalState::WatchCount() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  watches_.ForEach([&](ListNode*) { ++n; });
  return n;
}

}  // namespace detail

void SleepWithoutSpin() { detail::skip_next_spin = true; }

void SignalView::Wait() const {
  if (!state_) {
    // Never closes: block for good, as a nil channel does.
    detail::Parker forever;
    forever.Park();
  }
  state_->Wait();
}

bool SignalView::WaitFor(std::chrono::nanoseconds timeout) const {
  if (IsClosed()) return true;
  if (timeout <= std::chrono::nanoseconds::zero()) return false;
  auto now = std::chrono::steady_clock::now();
  auto max = std::chrono::steady_clock::time_point::max();
  return WaitUntil(timeout >= max - now ? max : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

bool SignalView::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  if (!state_) {
    detail::Parker never;
    return never.ParkUntil(deadline);
  }
  return state_->WaitUntil(deadline);
}

Signal::Signal() : SignalView(std::make_shared<detail::SignalState>()) {}

bool Signal::Close() const {
  // Keep the state alive for the whole call, whatever the watches release.
  std::shared_ptr<detail::SignalState> keep = state_;
  return keep->Close();
}

// --- AfterFunc ---

struct AfterFuncHandle::State : detail::Watch {
  enum : int { kArmed, kStarted, kStopped };
  std::atomic<int> phase{kArmed};
  std::shared_ptr<detail::SignalState> signal;  // keeps the source alive while armed
  std::move_only_function<void()> fn;
  std::shared_ptr<State> self;  // the registration's own reference while armed

  // Claims the function for running; true for the one claim that wins.
  bool Claim(int to) {
    int expected = kArmed;
    return phase.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
  }
  static void Start(std::shared_ptr<State> st) {
    Go([st = std::move(st)]() mutable {
      auto fn = std::move(st->fn);
      st->signal.reset();
      st.reset();
      fn();
    });
  }
  static void OnClose(detail::Watch* w) {
    auto* st = static_cast<State*>(w);
    if (st->Claim(kStarted)) Start(std::move(st->self));
  }
};

bool AfterFuncHandle::Stop() const {
  if (!state_ || !state_->Claim(State::kStopped)) return false;
  if (state_->signal) state_->signal->Unsubscribe(state_.get());
  // Only the winner of Claim touches self, fn and signal.
  state_->self.reset();
  state_->fn = nullptr;
  state_->signal.reset();
  return true;
}

AfterFuncHandle AfterFunc(const SignalView& sig, std::move_only_function<void()> fn) {
  auto st = std::make_shared<AfterFuncHandle::State>();
  st->notify = &AfterFuncHandle::State::OnClose;
  st->fn = std::move(fn);
  if (!sig.CanClose()) return AfterFuncHandle(st);  // never runs; Stop still reports true once
  st->signal = sig.state();
  st->self = st;
  if (!st->signal->Subscribe(st.get())) {
    // Closed already: run at once.
    if (st->Claim(AfterFuncHandle::State::kStarted)) AfterFuncHandle::State::Start(std::move(st->self));
  }
  return AfterFuncHandle(st);
}

}  // namespace base
