// The server's one live rule set.
#include "internal/programresume/resumerules/resumerules.h"

namespace internal::programresume::resumerules {

// Subscribers live in a shared block of their own, so a cancel function can outlast this object.
Current::Current() : subs_(std::make_shared<subscribers>()) {}

std::shared_ptr<const Set> Current::Load() const {
  std::lock_guard lock(setMu_);
  // The caller shares ownership, so its set survives a later Store.
  return set_;
}

void Current::Store(std::shared_ptr<const Set> set) {
  {
    std::lock_guard lock(setMu_);
    set_.swap(set);
  }
  set.reset();  // the previous set, freed outside the lock
  std::vector<std::shared_ptr<const std::function<void()>>> fns;
  {
    std::lock_guard lock(subs_->mu);
    fns.reserve(subs_->subs.size());
    for (const auto& [id, fn] : subs_->subs) fns.push_back(fn);
  }
  // Called with no lock held, so a callback may load, subscribe or cancel without deadlock. One
  // cancelled after the copy was taken can still run.
  for (const auto& fn : fns) (*fn)();
}

std::function<void()> Current::Subscribe(std::function<void()> fn) {
  uint64_t id = 0;
  {
    std::lock_guard lock(subs_->mu);
    // Ids aren't reused, so cancelling twice can't remove someone else's callback.
    id = ++subs_->next;
    subs_->subs.emplace(id, std::make_shared<const std::function<void()>>(std::move(fn)));
  }
  // Held weakly: a block that outlives the server's holder cancels nothing.
  return [weak = std::weak_ptr<subscribers>(subs_), id] {
    auto subs = weak.lock();
    if (!subs) return;
    std::lock_guard lock(subs->mu);
    subs->subs.erase(id);
  };
}

std::shared_ptr<const Set> Load(const Current* current) { return current ? current->Load() : nullptr; }

std::function<void()> Subscribe(Current* current, std::function<void()> fn) {
  // Still returns something callable, so callers can cancel without a check.
  if (!current) return [] {};
  return current->Subscribe(std::move(fn));
}

}  // namespace internal::programresume::resumerules
