// Ordered methods and waits.
//
// A client's ordered methods run one at a time, in arrival order, across all
// its connections: each connection's ordered executor holds the client
// stream's OrderedGate while a request runs, under an OrderedTurn that the
// request finds through its context. A method that waits for a person may
// end its turn early (ReleaseOrderedTurn); the executor then goes on with
// the next ordered request while the released one keeps running.
//
// A concurrently run request that waits on another client steps out of its
// connection's in-flight limits with Request::StartWait; the returned guard
// ends the wait once.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"

namespace internal::netapi {

// OrderedGate is the one-slot gate of a client stream. Waiters get it in the
// order in which they asked. An empty gate is ready; it must not be copied.
class OrderedGate {
 public:
  OrderedGate() = default;
  OrderedGate(const OrderedGate&) = delete;
  OrderedGate& operator=(const OrderedGate&) = delete;

  // Takes the gate, waiting while another task holds it; the context's
  // error (holding nothing) when it ends first, or has ended already.
  base::Error Acquire(const base::Context& ctx);
  // Frees the gate for the longest waiter. Releasing a free gate stops the
  // program.
  void Release();
  // Whether some task holds the gate now (for tests).
  bool Held() const;

 private:
  struct Waiter {
    base::Signal granted;
  };
  mutable std::mutex mu_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// OrderedTurn is the turn of one ordered request.
class OrderedTurn {
 public:
  static constexpr uint32_t kRunning = 0;
  static constexpr uint32_t kReleased = 1;
  static constexpr uint32_t kFinished = 2;

  OrderedTurn(std::string id, std::string after, std::function<void(OrderedTurn&)> on_release)
      : id_(std::move(id)), after_(std::move(after)), on_release_(std::move(on_release)) {}

  const std::string& ID() const { return id_; }
  const std::string& After() const { return after_; }
  // Running to finished; true when the turn had been released early (and
  // then nothing changes).
  bool Finish();
  // Running to released, running the hand-off; false when the turn was no
  // longer running.
  bool Release();
  uint32_t State() const { return state_.load(std::memory_order_acquire); }

 private:
  std::string id_;
  std::string after_;
  std::function<void(OrderedTurn&)> on_release_;
  std::atomic<uint32_t> state_{kRunning};
};

// A context for an ordered request: the parent's deadline, done signal and
// values, plus the turn under a key private to this package.
base::Context WithOrderedTurn(const base::Context& parent, std::shared_ptr<OrderedTurn> turn);
// The turn of the context, or null.
std::shared_ptr<OrderedTurn> OrderedTurnFrom(const base::Context& ctx);

// Ends the turn of the ordered request running under ctx, early; false when
// there is none or it is no longer running.
bool ReleaseOrderedTurn(const base::Context& ctx);
// The id of the ordered request this connection ran before this one.
std::optional<std::string> OrderedAfter(const base::Context& ctx);

// WaitTracker is the in-flight table a waiting request steps out of.
class WaitTracker {
 public:
  virtual ~WaitTracker() = default;
  // The wait is over: an uncounted entry that is still in flight counts again.
  virtual void EndWait(const std::string& id) = 0;
  // Stops counting a counted entry; false (and no change) otherwise.
  virtual bool StartWait(const std::string& id) = 0;
};

// WaitGuard ends one wait, once: at End or at destruction, whichever comes
// first. Moving it hands the wait over; a moved-from guard does nothing.
class WaitGuard {
 public:
  WaitGuard() = default;  // noWait
  WaitGuard(std::shared_ptr<WaitTracker> tracker, std::string id)
      : tracker_(std::move(tracker)), id_(std::move(id)) {}
  WaitGuard(const WaitGuard&) = delete;
  WaitGuard& operator=(const WaitGuard&) = delete;
  WaitGuard(WaitGuard&& o) noexcept : tracker_(std::move(o.tracker_)), id_(std::move(o.id_)) { o.tracker_ = nullptr; }
  WaitGuard& operator=(WaitGuard&& o) noexcept {
    if (this != &o) {
      End();
      tracker_ = std::move(o.tracker_);
      id_ = std::move(o.id_);
      o.tracker_ = nullptr;
    }
    return *this;
  }
  ~WaitGuard() { End(); }

  // Whether a wait was started (the request was counted).
  bool Active() const { return tracker_ != nullptr; }
  void End() {
    if (auto t = std::exchange(tracker_, nullptr)) t->EndWait(id_);
  }

 private:
  std::shared_ptr<WaitTracker> tracker_;
  std::string id_;
};

}  // namespace internal::netapi
