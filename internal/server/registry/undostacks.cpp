#include "internal/server/registry/sessions.h"

namespace internal::server {

void undoCloseStacks::add(const ClientID& client) {
  std::lock_guard lock(mu_);
  auto& stack = byClient_[client];
  if (stack) return;
  if (clock_) {
    stack = session::UndoCloseStack::New(::internal::undoredo::WithLimit(kUndoCloseLimit),
                                         ::internal::undoredo::WithClock(*clock_));
  } else {
    stack = session::UndoCloseStack::New(::internal::undoredo::WithLimit(kUndoCloseLimit));
  }
}

std::shared_ptr<session::UndoCloseStack> undoCloseStacks::lookup(const ClientID& client) const {
  std::lock_guard lock(mu_);
  auto it = byClient_.find(client);
  return it == byClient_.end() ? nullptr : it->second;
}

base::Result<session::UndoCloseLanding> undoCloseStacks::undoClose(const ClientID& client) const {
  auto stack = lookup(client);
  if (!stack) return base::Unexpected(session::ErrNothingToUndo);
  for (;;) {
    auto r = stack->Undo();
    if (r) return r;
    if (base::Is(r.error(), ::internal::undoredo::ErrNothingToUndo)) {
      return base::Unexpected(session::ErrNothingToUndo);
    }
    if (base::Is(r.error(), session::ErrNothingToReopen)) continue;
    return r;
  }
}

void undoCloseStacks::release(const ClientID& client) {
  std::shared_ptr<session::UndoCloseStack> stack;
  {
    std::lock_guard lock(mu_);
    auto it = byClient_.find(client);
    if (it == byClient_.end()) return;
    stack = std::move(it->second);
    byClient_.erase(it);
  }
  stack->Close();
}

}  // namespace internal::server
