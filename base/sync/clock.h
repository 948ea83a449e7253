// Clocks and timers, injectable for tests.
//
// Code that reads the time or waits for it takes a Clock& (defaulting to
// SystemClock()) instead of calling std::chrono directly, so a test can hand it
// a FakeClock and drive time by hand: nothing in a test then sleeps.
//
// A Clock gives the wall time (Now, for timestamps) and a monotonic time
// (Monotonic, for measuring intervals: it never jumps), and starts timers:
//
//   base::Timer t = clock.AfterFunc(250ms, [] { Flush(); });  // fn runs once, later
//   t.Reset(250ms);                                             // push it back
//   base::Timer w = clock.NewTimer(5s);                         // nothing runs ...
//   base::WaitAny({ctx, w.Fired()});                            // ... its signal closes
//   if (auto err = clock.Sleep(ctx, 1s)) return err;            // interruptible sleep
//
// SystemClock's AfterFunc runs fn on a task of its own (base::Go), so fn may
// block. FakeClock runs it inside Advance, on the caller's thread, so a test
// knows every due timer has fired when Advance returns.
//
// A Clock must outlive the timers, contexts and tickers that use it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <utility>

#include "base/error.h"
#include "base/sync/signal.h"

namespace base {

class Context;

namespace detail {

// The callback of a timer: called with the number of the arming that fired
// (each Reset makes a new arming), so late firings can be told from current ones.
using TimerCallback = std::move_only_function<void(uint64_t arming)>;

// TimerImpl is one timer of a Clock implementation.
class TimerImpl {
 public:
  virtual ~TimerImpl() = default;
  // Disarms the timer; true when it was pending.
  virtual bool Stop() = 0;
  // Re-arms the timer to fire after d (pending or not); true when it was
  // pending. *arming receives the number of the new arming (the first arming,
  // made by StartTimer, is number 1).
  virtual bool Reset(std::chrono::nanoseconds d, uint64_t* arming) = 0;
};

struct TimerSignal;  // the signal of a NewTimer timer

}  // namespace detail

// Timer is a handle to a timer made by Clock::AfterFunc or Clock::NewTimer.
// Copies refer to the same timer. Dropping the handle does not stop it.
class Timer {
 public:
  Timer() = default;  // no timer: Stop and Reset return false

  // Stops the timer. True when this call stopped it from firing; false when
  // it had fired (its function may be running) or was stopped already.
  bool Stop() const;
  // Re-arms the timer to fire after d, whether or not it is pending; true
  // when it was pending. For a NewTimer timer, Fired() gives a fresh open
  // signal afterwards if the old one had closed.
  bool Reset(std::chrono::nanoseconds d) const;
  // For a NewTimer timer: a signal that closes when the current arming fires.
  // For an AfterFunc timer: a signal that never closes.
  SignalView Fired() const;

  explicit Timer(std::shared_ptr<detail::TimerImpl> impl, std::shared_ptr<detail::TimerSignal> sig = nullptr)
      : impl_(std::move(impl)), sig_(std::move(sig)) {}

 private:
  std::shared_ptr<detail::TimerImpl> impl_;
  std::shared_ptr<detail::TimerSignal> sig_;
};

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // The wall time.
  virtual WallTime Now() const = 0;
  // The monotonic time: for intervals and deadlines, never jumps.
  virtual MonoTime Monotonic() const = 0;
  std::chrono::nanoseconds Since(MonoTime start) const { return Monotonic() - start; }

  // Runs fn once, d from now (SystemClock: on a task of its own; FakeClock:
  // inside Advance). d <= 0 means as soon as possible. Reset runs it again.
  Timer AfterFunc(std::chrono::nanoseconds d, std::move_only_function<void()> fn);
  // A timer that runs nothing: its Fired() signal closes after d.
  Timer NewTimer(std::chrono::nanoseconds d);
  // Waits for d or until ctx is done; ctx's error in the second case (a done
  // ctx wins over d <= 0).
  Error Sleep(const Context& ctx, std::chrono::nanoseconds d);

  // For Clock implementations: start a timer calling cb after d. A callback
  // marked inline is quick and never blocks (the kit's own: closing a signal,
  // cancelling a context), and may run on the clock's own thread.
  virtual std::shared_ptr<detail::TimerImpl> StartTimer(std::chrono::nanoseconds d, detail::TimerCallback cb,
                                                         bool run_inline) = 0;
};

// The real clock (process-wide, never destroyed).
Clock& SystemClock();

// FakeClock is a Clock that moves only when told to. Its timers fire inside
// Advance, in order of their due time (ties in the order they were armed),
// each with Now() and Monotonic() showing its due time, on the thread that
// calls Advance. Timers armed by those callbacks fire in the same Advance
// when they are due within it.
class FakeClock final : public Clock {
 public:
  // Starts at start (default 2024-01-01T00:00:00Z); the monotonic time starts
  // at a fixed point too.
  FakeClock();
  explicit FakeClock(WallTime start);
  ~FakeClock() override;

  WallTime Now() const override;
  MonoTime Monotonic() const override;

  // Moves time forward by d (d < 0 counts as 0), firing every timer due
  // meanwhile. Advances run one at a time.
  void Advance(std::chrono::nanoseconds d);
  // Number of pending timers (sleepers, context deadlines and tickers included).
  int64_t Waiters() const;
  // Blocks until at least n timers are pending: the test's way to know that
  // the code under test has reached its wait, without sleeping.
  void BlockUntil(int64_t n) const;
  // BlockUntil with a real-time limit; false when it ran out.
  bool BlockUntilFor(int64_t n, std::chrono::nanoseconds real_timeout) const;

  std::shared_ptr<detail::TimerImpl> StartTimer(std::chrono::nanoseconds d, detail::TimerCallback cb,
                                                 bool run_inline) override;

 private:
  struct Entry;
  using Key = std::pair<std::chrono::nanoseconds, uint64_t>;  // due time since the start, arming order

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::mutex advance_mu_;
  std::chrono::nanoseconds elapsed_{0};  // since the start
  WallTime wall_start_;
  MonoTime mono_start_;
  uint64_t seq_ = 0;
  std::map<Key, std::shared_ptr<Entry>> pending_;
};

}  // namespace base
