// Timers of standalone scripts: jov.after, jov.every and jov.sleep.
//
// A Set is a plain group of timers on a Clock's heap (no task per timer):
// a firing only marks the timer pending and reports it, and the consumer
// delivers it on its own task. The Library binds a Set to one script and
// runs each timer's Lua function on the script's task.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/sync/clock.h"
#include "base/sync/signal.h"
#include "internal/script/lualib/lualib.h"

namespace internal::script::timer {

inline constexpr int kMaxTimers = 1024;

// "too many timers: a script may have at most 1024 at once".
extern const base::Sentinel ErrTooMany;
// "timers are closed".
extern const base::Sentinel ErrClosed;

class Set;

class Timer : public std::enable_shared_from_this<Timer> {
 public:
  uint64_t ID() const { return id_; }
  bool Every() const { return every_; }
  bool Active() const;
  // Stops it; an inactive timer stays as it is.
  void Cancel();
  // Called by the consumer once per firing: runs fn when the firing still
  // counts (the timer is active). A one-shot timer counts as live until fn
  // has returned.
  void Deliver(const std::function<void()>& fn);

 private:
  friend class Set;
  Timer(std::shared_ptr<Set> set, uint64_t id, bool every, std::chrono::nanoseconds period)
      : set_(std::move(set)), id_(id), every_(every), period_(period) {}
  void fired(uint64_t k);

  std::shared_ptr<Set> set_;
  const uint64_t id_;
  const bool every_;
  const std::chrono::nanoseconds period_;
  base::Clock::MonoTime start_{};
  base::Timer clockTimer_;
  uint64_t tick_ = 0;          // the last tick armed, under the set's lock
  bool active_ = true;         // under the set's lock
  std::atomic<bool> pending_{false};
};

class Set : public std::enable_shared_from_this<Set> {
 public:
  using FireFunc = std::function<void(const std::shared_ptr<Timer>&)>;
  struct PassKey {
    explicit PassKey() = default;
  };
  Set(PassKey, FireFunc fire, base::Clock& clock);

  // A set with no timers, idle. fire runs when a timer goes off, possibly on
  // the clock's own thread, so it must be quick and never block.
  static std::shared_ptr<Set> New(FireFunc fire, base::Clock& clock = base::SystemClock());

  // A one-shot timer, off after d (at once for d <= 0).
  base::Result<std::shared_ptr<Timer>> After(std::chrono::nanoseconds d);
  // A repeating timer with period d, its ticks at start + k*d.
  base::Result<std::shared_ptr<Timer>> Every(std::chrono::nanoseconds d);
  int Len() const;
  // Closed while no timer is live; a new open one replaces it when a timer
  // starts in an empty set, so a waiter reads Idle again after each wait.
  base::SignalView Idle() const;
  // Stops every timer and waits for firings in flight; twice only waits.
  void Close();

 private:
  friend class Timer;
  base::Result<std::shared_ptr<Timer>> start(std::chrono::nanoseconds d, bool every);
  void removeLocked(const Timer& t);
  void armLocked(const std::shared_ptr<Timer>& t, std::chrono::nanoseconds d);

  FireFunc fire_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable firingDone_;
  int firing_ = 0;
  bool closed_ = false;
  uint64_t nextID_ = 0;
  std::map<uint64_t, std::shared_ptr<Timer>> live_;
  base::Signal idle_;
};

// jov.after and jov.every for one script, with the jov.timer.handle
// metatable. onError receives every error of a timer; without one they are
// logged as warnings.
class Library final : public lualib::Library, public lualib::Stopper, public std::enable_shared_from_this<Library> {
 public:
  using ErrorFunc = std::function<void(const base::Error&)>;
  struct PassKey {
    explicit PassKey() = default;
  };
  Library(PassKey, ErrorFunc onError, base::Clock& clock);
  ~Library() override;

  // From now on firings wait, in the order they went off, until Release.
  void Hold();
  void Release();
  int Len() const { return set_->Len(); }
  base::SignalView Idle() const { return set_->Idle(); }
  base::Error Install(lualib::Runtime& rt) override;
  // Closes the set: no callback runs afterwards, new timers fail.
  void Stop() override;

  // Lua side; on the script's task.
  int create(lua::LState* L, bool every);
  void forget(const Timer* t) { funcs_.erase(t); }
  void deliver(const std::shared_ptr<Timer>& t);

 private:
  void fire(const std::shared_ptr<Timer>& t);
  void post(const std::shared_ptr<Timer>& t);
  void report(const base::Error& err);

  ErrorFunc onError_;
  std::shared_ptr<Set> set_;
  std::atomic<bool> installed_{false};
  std::atomic<bool> stopped_{false};
  lualib::Runtime* rt_ = nullptr;
  std::map<const Timer*, lua::Pinned> funcs_;
  std::mutex mu_;
  bool held_ = false;
  std::vector<std::shared_ptr<Timer>> waiting_;
};

std::shared_ptr<Library> NewLibrary(Library::ErrorFunc onError = nullptr, base::Clock& clock = base::SystemClock());

// jov.sleep: blocks the script's task on the clock until the time passes or
// the state's context ends.
class SleepLibrary final : public lualib::Library {
 public:
  explicit SleepLibrary(base::Clock& clock = base::SystemClock()) : clock_(clock) {}
  base::Error Install(lualib::Runtime& rt) override;

 private:
  base::Clock& clock_;
};

}  // namespace internal::script::timer
