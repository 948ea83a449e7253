// Waiting for tasks: wait groups and one-shot results.
//
// WaitGroup counts work in flight and lets others wait until none is left:
//
//   base::WaitGroup wg;
//   for (auto& item : items) wg.Go([&item] { Process(item); });
//   wg.Wait();
//
// Promise<T> and Future<T> carry one result from the task that makes it to
// those that wait for it. The first Set wins; later ones are refused. When
// every copy of a Promise is gone without a Set, waiters get ErrBrokenPromise
// instead of blocking for good. Async runs a function on a task and gives the
// Future of its result.
//
//   base::Future<int> f = base::Async([] { return Compute(); });
//   base::Result<int> r = f.Wait(ctx);  // ctx.Err() if ctx ends first
//
// For a result that is itself fallible use Future<Result<U>>: Wait then gives
// Result<Result<U>>, the outer error being about the waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/sync/context.h"
#include "base/error.h"
#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"

namespace base {

// WaitGroup waits for a count of tasks to reach zero. Not copyable; share it
// by reference and keep it alive until Wait returns.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds n (which may be negative) to the count. A count below zero is a bug
  // and aborts. Add before starting the work, not inside it.
  void Add(int64_t n = 1);
  void Done() { Add(-1); }
  // Add(1), then fn on a task, then Done.
  void Go(TaskFn fn);
  // Blocks until the count is zero.
  void Wait();
  // True when the count reached zero within the timeout.
  bool WaitFor(std::chrono::nanoseconds timeout);
  // Waits until the count is zero (nil) or ctx ends (ctx.Err()).
  Error Wait(const Context& ctx);
  // Closed when the count is zero; a count that rises again makes a new one.
  SignalView Zero();
  int64_t Count() const;

 private:
  mutable std::mutex mu_;
  int64_t count_ = 0;
  std::optional<Signal> zero_;  // open while count_ > 0
};

// The error of waiting on a Future whose Promise went away without a value.
inline constexpr Sentinel ErrBrokenPromise{"promise dropped without a value"};
// The error of Take on a Future whose value was taken already.
inline constexpr Sentinel ErrFutureTaken{"future value already taken"};

namespace detail {

template <class T>
using FutureValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct FutureState {
  std::mutex mu;
  Signal done;                           // closed once value or error is set
  std::optional<FutureValue<T>> value;   // guarded by mu
  Error error;                           // guarded by mu: ErrBrokenPromise
  bool taken = false;                    // guarded by mu

  template <class... A>
  bool Set(A&&... a) {
    {
      std::lock_guard lock(mu);
      if (value || error) return false;
      value.emplace(std::forward<A>(a)...);
    }
    done.Close();
    return true;
  }
  void Break() {
    {
      std::lock_guard lock(mu);
      if (value || error) return;
      error = ErrBrokenPromise;
    }
    done.Close();
  }
};

// Breaks the promise when the last Promise copy goes.
template <class T>
struct PromiseToken {
  explicit PromiseToken(std::shared_ptr<FutureState<T>> s) : state(std::move(s)) {}
  ~PromiseToken() { state->Break(); }
  std::shared_ptr<FutureState<T>> state;
};

}  // namespace detail

template <class T>
class Future;

// Promise<T> sets the value of its futures once. Copies share the promise.
template <class T>
class Promise {
 public:
  Promise()
      : token_(std::make_shared<detail::PromiseToken<T>>(std::make_shared<detail::FutureState<T>>())) {}

  // Sets the value; true for the first call, false (and no effect) after.
  template <class... A>
    requires(std::is_void_v<T> ? sizeof...(A) == 0 : std::is_constructible_v<detail::FutureValue<T>, A...>)
  bool Set(A&&... a) const {
    return token_->state->Set(std::forward<A>(a)...);
  }
  bool IsSet() const { return token_->state->done.IsClosed(); }
  Future<T> GetFuture() const;

 private:
  std::shared_ptr<detail::PromiseToken<T>> token_;
};

// Future<T> waits for a Promise's value. Copies share it; any number of
// threads may wait. T = void carries no value, only completion.
template <class T>
class Future {
 public:
  using Value = detail::FutureValue<T>;
  // Result of waiting: Result<T> (Result<void> for T = void).
  using WaitResult = Result<T>;

  Future() = default;  // no promise: never ready

  // Closed once the value is set or the promise is broken.
  SignalView Done() const { return state_ ? SignalView(state_->done) : SignalView(); }
  bool Ready() const { return Done().IsClosed(); }

  // Waits for the value and returns a copy of it; ctx.Err() when ctx ends
  // first; ErrBrokenPromise; ErrFutureTaken after a Take.
  WaitResult Wait(const Context& ctx = Context()) const
    requires(std::is_void_v<T> || std::is_copy_constructible_v<T>)
  {
    if (Error err = WaitDone(ctx)) return Unexpected(err);
    std::lock_guard lock(state_->mu);
    if (state_->error) return Unexpected(state_->error);
    if (state_->taken) return Unexpected(ErrFutureTaken);
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return *state_->value;
    }
  }
  // Waits like Wait, then moves the value out: for one consumer of a
  // move-only value. Later Wait and Take calls get ErrFutureTaken.
  WaitResult Take(const Context& ctx = Context()) const {
    if (Error err = WaitDone(ctx)) return Unexpected(err);
    std::lock_guard lock(state_->mu);
    if (state_->error) return Unexpected(state_->error);
    if (state_->taken) return Unexpected(ErrFutureTaken);
    state_->taken = true;
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*state_->value);
    }
  }

  explicit Future(std::shared_ptr<detail::FutureState<T>> s) : state_(std::move(s)) {}

 private:
  Error WaitDone(const Context& ctx) const {
    if (!state_) {
      ctx.Done().Wait();
      return ctx.Err();
    }
    if (state_->done.IsClosed()) return {};
    // A set value wins over a context that ends at the same time.
    if (WaitAny({state_->done, ctx}) == 0) return {};
    return ctx.Err();
  }

  std::shared_ptr<detail::FutureState<T>> state_;
};

template <class T>
Future<T> Promise<T>::GetFuture() const {
  return Future<T>(token_->state);
}

// Runs fn on a task; the Future gets its result (completion for void). If
// the task ends without a result (it cannot, short of a crash), waiters get
// ErrBrokenPromise.
template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
Future<R> Async(F&& fn) {
  Promise<R> p;
  Future<R> f = p.GetFuture();
  Go([p = std::move(p), fn = std::forward<F>(fn)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      p.Set();
    } else {
      p.Set(fn());
    }
  });
  return f;
}

}  // namespace base
