#include "internal/netapi/ordered.h"

#include "base/sync/select.h"
#include "internal/netapi/netapi.h"

namespace internal::netapi {

namespace {
// Private: only this package can put a turn into a context or read it.
constexpr base::ContextKey<std::shared_ptr<OrderedTurn>> orderedTurnKey{"netapi.orderedTurn"};
}  // namespace

base::Error OrderedGate::Acquire(const base::Context& ctx) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (!held_ && waiters_.empty()) {
      if (ctx.IsDone()) return ctx.Err();
      held_ = true;
      return {};
    }
    if (ctx.IsDone()) return ctx.Err();
    w = std::make_shared<Waiter>();
    waiters_.push_back(w);
  }
  base::WaitAny({w->granted, ctx});
  if (w->granted.IsClosed()) {
    // Won; a context that ended meanwhile gives the gate back at once.
    if (ctx.IsDone()) {
      Release();
      return ctx.Err();
    }
    return {};
  }
  {
    std::lock_guard lock(mu_);
    if (!w->granted.IsClosed()) {
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (*it == w) {
          waiters_.erase(it);
          break;
        }
      }
      return ctx.Err();
    }
  }
  // Granted between the wait and the lock: pass it on.
  Release();
  return ctx.Err();
}

void OrderedGate::Release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (!held_) Fatal("netapi: Release of an OrderedGate that is not held");
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    // The gate stays held: it passes straight to the longest waiter, so no
    // newcomer can slip in between.
    next->granted.Close();
  }
}

bool OrderedGate::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

bool OrderedTurn::Finish() {
  uint32_t expected = kRunning;
  return !state_.compare_exchange_strong(expected, kFinished, std::memory_order_acq_rel);
}

bool OrderedTurn::Release() {
  uint32_t expected = kRunning;
  if (!state_.compare_exchange_strong(expected, kReleased, std::memory_order_acq_rel)) return false;
  if (on_release_) on_release_(*this);
  return true;
}

base::Context WithOrderedTurn(const base::Context& parent, std::shared_ptr<OrderedTurn> turn) {
  return base::WithValue(parent, orderedTurnKey, std::move(turn));
}

std::shared_ptr<OrderedTurn> OrderedTurnFrom(const base::Context& ctx) {
  if (const auto* t = ctx.Value(orderedTurnKey)) return *t;
  return nullptr;
}

bool ReleaseOrderedTurn(const base::Context& ctx) {
  auto turn = OrderedTurnFrom(ctx);
  return turn && turn->Release();
}

std::optional<std::string> OrderedAfter(const base::Context& ctx) {
  auto turn = OrderedTurnFrom(ctx);
  if (!turn || turn->After().empty()) return std::nullopt;
  return turn->After();
}

}  // namespace internal::netapi
