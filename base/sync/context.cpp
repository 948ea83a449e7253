#include "base/sync/context.h"

#include <mutex>

namespace base {
namespace detail {

// CancelScope is the node of a cancellable context. Its children register a
// watch on its done signal; it registers one on its nearest cancellable
// ancestor (parent_scope), and removes it when cancelled or destroyed.
struct CancelScope final : CtxNode {
  SignalState done;
  std::optional<Clock::WallTime> deadline;
  Error deadline_cause;  // Cause() when the deadline ends the context

  mutable std::mutex mu;
  Error err;    // guarded by mu; set before done closes
  Error cause;  // guarded by mu
  Timer timer;  // guarded by mu; the deadline timer

  CancelScope* parent_scope = nullptr;
  bool registered = false;  // pw is subscribed to parent_scope->done (set before sharing)
  struct ParentWatch : Watch {
    CancelScope* self;
  } pw;

  ~CancelScope() {
    // Waits out a parent firing this watch right now (it holds the parent's
    // signal lock), so the firing never sees a dead scope.
    if (registered) parent_scope->done.Unsubscribe(&pw);
    Timer t;
    {
      std::lock_guard lock(mu);
      t = std::move(timer);
    }
    t.Stop();
  }

  void Cancel(const Error& e, const Error& c, bool remove_from_parent) {
    Timer t;
    {
      std::lock_guard lock(mu);
      if (!err) {
        err = e;
        cause = c ? c : e;
        t = std::move(timer);
        timer = Timer();
      }
    }
    // The first Close fires the children; a later one returns after that.
    done.Close();
    if (remove_from_parent && registered) parent_scope->done.Unsubscribe(&pw);
    t.Stop();
  }

  std::pair<Error, Error> ErrAndCause() const {
    std::lock_guard lock(mu);
    return {err, cause};
  }

  static void OnParentDone(Watch* w) {
    CancelScope* self = static_cast<ParentWatch*>(w)->self;
    auto [e, c] = self->parent_scope->ErrAndCause();
    self->Cancel(e, c, false);  // the parent unlinked us already
  }
};

namespace {

std::shared_ptr<CancelScope> NewScope(const Context& parent, std::optional<Clock::WallTime> deadline) {
  auto s = std::make_shared<CancelScope>();
  s->parent = parent.node();
  s->scope = s.get();
  CancelScope* ps = parent.node() ? parent.node()->scope : nullptr;
  s->deadline = deadline ? deadline : (ps ? ps->deadline : std::nullopt);
  if (ps) {
    s->parent_scope = ps;
    s->pw.self = s.get();
    s->pw.notify = &CancelScope::OnParentDone;
    if (ps->done.Subscribe(&s->pw)) {
      s->registered = true;
    } else {
      auto [e, c] = ps->ErrAndCause();
      s->Cancel(e, c, false);
    }
  }
  return s;
}

}  // namespace

void ParkUntilDone(Parker& p, const Context& ctx) {
  CancelScope* s = ctx.node() ? ctx.node()->scope : nullptr;
  if (!s) {
    p.Park();
    return;
  }
  struct ParkWatch : Watch {
    Parker* parker;
  } w;
  w.parker = &p;
  w.notify = [](Watch* x) { static_cast<ParkWatch*>(x)->parker->Unpark(); };
  if (!s->done.Subscribe(&w)) return;
  p.Park();
  s->done.Unsubscribe(&w);
}

}  // namespace detail

SignalView Context::Done() const {
  if (!node_ || !node_->scope) return SignalView();
  return SignalView(std::shared_ptr<detail::SignalState>(node_, &node_->scope->done));
}

bool Context::IsDone() const { return node_ && node_->scope && node_->scope->done.IsClosed(); }

Error Context::Err() const {
  if (!IsDone()) return {};
  return node_->scope->ErrAndCause().first;
}

std::optional<Clock::WallTime> Context::Deadline() const {
  if (!node_ || !node_->scope) return std::nullopt;
  return node_->scope->deadline;
}

void CancelFunc::operator()(Error cause) const {
  if (scope_) scope_->Cancel(ErrCanceled, cause, true);
}

void CancelFunc::Expire() const {
  if (scope_) scope_->Cancel(ErrDeadlineExceeded, ErrDeadlineExceeded, true);
}

Cancelable WithCancel(const Context& parent) {
  auto s = detail::NewScope(parent, std::nullopt);
  return {Context(s), CancelFunc(s)};
}

Cancelable WithDeadlineCause(const Context& parent, Clock::WallTime deadline, Error cause, Clock& clock) {
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(parent);
  auto s = detail::NewScope(parent, deadline);
  s->deadline_cause = cause;
  auto remaining = deadline - clock.Now();
  if (remaining <= std::chrono::nanoseconds::zero()) {
    s->Cancel(ErrDeadlineExceeded, cause, true);
    return {Context(s), CancelFunc(s)};
  }
  std::weak_ptr<detail::CancelScope> weak = s;
  auto impl = clock.StartTimer(
      remaining,
      [weak](uint64_t) {
        if (auto scope = weak.lock()) scope->Cancel(ErrDeadlineExceeded, scope->deadline_cause, true);
      },
      /*run_inline=*/true);
  Timer t(std::move(impl));
  {
    std::lock_guard lock(s->mu);
    if (!s->err) {
      s->timer = t;
      t = Timer();
    }
  }
  t.Stop();  // ended meanwhile (the parent): the timer is not needed
  return {Context(s), CancelFunc(s)};
}

Cancelable WithDeadline(const Context& parent, Clock::WallTime deadline, Clock& clock) {
  return WithDeadlineCause(parent, deadline, Error(), clock);
}

Cancelable WithTimeoutCause(const Context& parent, std::chrono::nanoseconds timeout, Error cause, Clock& clock) {
  // Far enough to mean "never" without overflowing the time point.
  constexpr std::chrono::nanoseconds kMax = std::chrono::hours(24 * 365 * 100);
  if (timeout > kMax) timeout = kMax;
  return WithDeadlineCause(parent, clock.Now() + std::chrono::duration_cast<Clock::WallTime::duration>(timeout),
                           std::move(cause), clock);
}

Cancelable WithTimeout(const Context& parent, std::chrono::nanoseconds timeout, Clock& clock) {
  return WithTimeoutCause(parent, timeout, Error(), clock);
}

Context WithoutCancel(const Context& parent) {
  if (!parent.node()) return parent;
  auto n = std::make_shared<detail::CtxNode>();
  n->parent = parent.node();
  return Context(std::move(n));
}

Error Cause(const Context& ctx) {
  if (!ctx.IsDone()) return {};
  return ctx.node()->scope->ErrAndCause().second;
}

AfterFuncHandle AfterFunc(const Context& ctx, std::move_only_function<void()> fn) {
  return AfterFunc(ctx.Done(), std::move(fn));
}

}  // namespace base
