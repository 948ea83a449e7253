// Contexts: cancellation, deadlines and request-scoped values (Go's context).
//
// A Context is a cheap shared handle to an immutable node of a tree. The root
// is Background() (also what a default-constructed Context is): never done,
// no deadline, no values. Derived contexts add one thing each:
//
//   auto [ctx, cancel] = base::WithCancel(parent);      // cancel(cause) ends ctx
//   auto [tctx, stop] = base::WithTimeout(ctx, 5s);       // ends by itself after 5s
//   base::Context v = base::WithValue(ctx, kCallerKey, caller);
//   if (const Caller* c = v.Value(kCallerKey)) ...
//
// A context is done once it is cancelled, its deadline passes, or its parent
// is done; then Done() is closed, Err() gives ErrCanceled or
// ErrDeadlineExceeded (the sentinels themselves, so compare with base::Is or
// ==), and Cause() gives the cause passed to cancel (Err() when none). A done
// parent ends every descendant before its cancel call returns; ending a child
// leaves the parent alone. After a cancel (or when the last handle to a
// derived context goes), the parent keeps no reference to the child, so
// cancelled children do not pile up under a long-lived parent. Calling
// cancel is still the rule: it releases the deadline timer at once.
//
// Waiting: ctx.Done() is a SignalView, so it can be waited on with a timeout,
// polled, passed to WaitAny (base/select.h), and AfterFunc(ctx, fn) runs fn
// once on its own task when ctx ends.
//
// Values are found by key identity: a ContextKey<T> is declared once (usually
// as an inline constant) and only its own WithValue can put a T under it, so
// lookups are type-safe.
//
//   inline constexpr base::ContextKey<Identity> kIdentityKey{"identity"};
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "base/sync/clock.h"
#include "base/error.h"
#include "base/sync/signal.h"

namespace base {

// Err of a context that was cancelled.
inline constexpr Sentinel ErrCanceled{"context canceled"};
// Err of a context whose deadline passed.
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

// ContextKey<T> names a value of type T in a context; keys compare by address.
template <class T>
class ContextKey {
 public:
  constexpr explicit ContextKey(const char* name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  // For debugging.
  const char* name() const { return name_; }

 private:
  const char* name_;
};

namespace detail {

struct CancelScope;

struct CtxNode {
  std::shared_ptr<const CtxNode> parent;  // values are looked up through it
  CancelScope* scope = nullptr;           // nearest cancellable node (kept alive by parent)
  const void* key = nullptr;              // a value node's key
};

template <class T>
struct ValueNode final : CtxNode {
  template <class V>
  explicit ValueNode(V&& v) : value(std::forward<V>(v)) {}
  T value;
};

}  // namespace detail

class Context {
 public:
  // Background.
  Context() = default;

  // Closed when the context is done; never closed for Background, WithoutCancel
  // and their value children.
  SignalView Done() const;
  // Done().IsClosed(), cheaply.
  bool IsDone() const;
  // Nil until the context is done; then ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  // The wall time at which the context ends by itself, if any.
  std::optional<Clock::WallTime> Deadline() const;
  // The value stored under key by the nearest WithValue, or nullptr. The
  // pointer stays valid while any handle to this context lives.
  template <class T>
  const T* Value(const ContextKey<T>& key) const;

  explicit Context(std::shared_ptr<const detail::CtxNode> node) : node_(std::move(node)) {}
  const std::shared_ptr<const detail::CtxNode>& node() const { return node_; }

 private:
  std::shared_ptr<const detail::CtxNode> node_;
};

// CancelFunc ends its context. Copies share the context; any number of calls
// from any thread; only the first one counts.
class CancelFunc {
 public:
  CancelFunc() = default;  // does nothing
  // Cancels with cause (ErrCanceled when nil): Err() becomes ErrCanceled,
  // Cause() the cause. When it returns, the context and all its descendants
  // are done.
  void operator()(Error cause = {}) const;
  // Ends the context as a deadline would: Err() becomes ErrDeadlineExceeded.
  // For a context whose time is counted by its owner (one that pauses, say).
  void Expire() const;

  explicit CancelFunc(std::shared_ptr<detail::CancelScope> scope) : scope_(std::move(scope)) {}

 private:
  std::shared_ptr<detail::CancelScope> scope_;
};

// A derived context and its cancel function: auto [ctx, cancel] = WithCancel(p);
struct Cancelable {
  Context ctx;
  CancelFunc cancel;
};

// The root context: never done.
inline Context Background() { return Context(); }

// A child that ends when cancel is called or parent ends.
Cancelable WithCancel(const Context& parent);
// A child that also ends, with ErrDeadlineExceeded, when clock reaches
// deadline. A parent with an earlier deadline makes this plain WithCancel; a
// deadline already passed ends the child at once.
Cancelable WithDeadline(const Context& parent, Clock::WallTime deadline, Clock& clock = SystemClock());
// WithDeadline at clock.Now() + timeout.
Cancelable WithTimeout(const Context& parent, std::chrono::nanoseconds timeout, Clock& clock = SystemClock());
// As above; when the deadline ends the context, Cause() gives cause.
Cancelable WithDeadlineCause(const Context& parent, Clock::WallTime deadline, Error cause,
                             Clock& clock = SystemClock());
Cancelable WithTimeoutCause(const Context& parent, std::chrono::nanoseconds timeout, Error cause,
                            Clock& clock = SystemClock());
// A child that keeps parent's values but is never done and has no deadline,
// for work that must outlive the request that started it.
Context WithoutCancel(const Context& parent);
// A child that carries value under key.
template <class T, class V>
Context WithValue(const Context& parent, const ContextKey<T>& key, V&& value);

// The cause of a done context (what cancel was given, the deadline cause, or
// the error of an ended ancestor); nil while not done.
Error Cause(const Context& ctx);

// Runs fn once on a task of its own when ctx is done (at once when done
// already; never for a context that cannot end). Stop() on the handle keeps fn
// from running if it has not started. The registration keeps ctx alive until
// fn starts or is stopped.
AfterFuncHandle AfterFunc(const Context& ctx, std::move_only_function<void()> fn);

namespace detail {
// Blocks until p is unparked or ctx is done (returns at once when it is done).
void ParkUntilDone(Parker& p, const Context& ctx);
}  // namespace detail

template <class T>
const T* Context::Value(const ContextKey<T>& key) const {
  for (const detail::CtxNode* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == &key) return &static_cast<const detail::ValueNode<T>*>(n)->value;
  }
  return nullptr;
}

template <class T, class V>
Context WithValue(const Context& parent, const ContextKey<T>& key, V&& value) {
  auto n = std::make_shared<detail::ValueNode<T>>(std::forward<V>(value));
  n->parent = parent.node();
  n->scope = parent.node() ? parent.node()->scope : nullptr;
  n->key = &key;
  return Context(std::move(n));
}

}  // namespace base
