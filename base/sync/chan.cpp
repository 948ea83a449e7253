/*
 * Holds the part of a channel that needs no element type: readiness checks and subscriptions for
 * either direction, waking of watchers, and closing. The Side methods take mu_ themselves; the
 * notifiers and CloseLocked run with it already held.
 */
#include "base/sync/chan.h"

namespace base::detail {

bool ChanCore::Side::Ready() {
  std::lock_guard lock(core_->mu_);
  return read_ ? core_->ReadableLocked() : core_->WritableLocked();
}

bool ChanCore::Side::Subscribe(Watch* w) {
  std::lock_guard lock(core_->mu_);
  // Tested under the lock that also guards the append, so no change can fall between the two and
  // go unnoticed.
  if (read_ ? core_->ReadableLocked() : core_->WritableLocked()) return false;
  (read_ ? core_->read_watches_ : core_->write_watches_).PushBack(w);
  return true;
}

void ChanCore::Side::Unsubscribe(Watch* w) {
  std::lock_guard lock(core_->mu_);
  (read_ ? core_->read_watches_ : core_->write_watches_).Remove(w);
}

void ChanCore::NotifyReadable() {
  read_watches_.ForEach([](ListNode* n) {
    auto* w = static_cast<Watch*>(n);
    w->notify(w);
  });
}

void ChanCore::NotifyWritable() {
  write_watches_.ForEach([](ListNode* n) {
    auto* w = static_cast<Watch*>(n);
    w->notify(w);
  });
}

bool ChanCore::CloseLocked() {
  if (closed_) return false;
  closed_ = true;
  for (List* list : {&receivers_, &senders_}) {
    while (ListNode* n = list->PopFront()) {
      auto* w = static_cast<ChanWaiter*>(n);
      w->status = ChanWaitStatus::kClosed;
      w->parker.Unpark();
    }
  }
  NotifyReadable();
  NotifyWritable();
  return true;
}

}  // namespace base::detail
