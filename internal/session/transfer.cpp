// Moving a window with its running blocks to another session. The source
// lets the window go like a closed tab, hands its blocks over as new
// records (the implementations keep running), and the destination registers
// them and publishes the window; a failed phase gives the window back or
// closes it. No step holds two sessions' locks.
#include <algorithm>
#include <shared_mutex>

#include "base/sync/task.h"
#include "base/sync/waitgroup.h"
#include "internal/session/session.h"

namespace internal::session {

namespace {

// The answer to a null transfer and to one whose done_ is set, in AdoptWindow and ReturnWindow
// alike.
base::Error spentErr() { return validationErrorf("the window has already been placed or closed"); }

// Runs fn(i) for every index on a task of its own and waits for all.
void eachAtOnce(size_t n, const std::function<void(size_t)>& fn) {
  // The tasks refer to wg and fn on this stack, which works because Wait holds the function here
  // until each has called Done. The index is copied, since i changes while the tasks run. Add
  // comes before Go so the count cannot drop to zero early.
  base::WaitGroup wg;
  for (size_t i = 0; i < n; i++) {
    wg.Add(1);
    base::Go("hand-over-block", [&, i] {
      fn(i);
      wg.Done();
    });
  }
  wg.Wait();
}

}  // namespace

// Takes the window out but hands nothing over yet: the blocks stay with this session, held like a
// closed tab, until AdoptWindow calls releaseHeld. Up to then ReturnWindow can simply reopen the
// tab.
base::Result<Session::ReleasedWindow> Session::ReleaseWindow(const WindowID& id) {
  if (id.IsZero()) return base::Unexpected(validationErrorf("window_id is required"));
  BlockID focused;
  {
    // Read before takeWindow, which reconciles the focus and may move it elsewhere. focusMu_ is
    // let go before mu_ is taken.
    std::lock_guard f(focusMu_);
    focused = focusedBlockID_;
  }
  // Runs inside takeWindow with mu_ held, so it reads blocks_ without locking. A single block that
  // is unregistered, not open, unattached, still has start_ set, has no implementation or is not
  // placed stops the walk and refuses the whole window.
  auto check = [this](const windowSnapshot& snap) -> base::Error {
    base::Error err;
    snap.layout.All([&](layout::PaneRef, const BlockID& b) {
      auto it = blocks_.find(b);
      const Block* sb = it == blocks_.end() ? nullptr : it->second.get();
      if (!sb || sb->state_ != blockState::open || !sb->attached_ || sb->start_ || !sb->impl_ ||
          sb->placement_ != blockPlacementState::placed) {
        err = base::Errorf("{}: {}", ErrPlacementInProgress, b.String());
        return false;
      }
      return true;
    });
    return err;
  };
  JOV_ASSIGN_OR_RETURN(takenWindow taken, takeWindow({}, check, id));
  focusOutHeld(*taken.set, focused);
  auto tw = std::make_shared<TransferredWindow>();
  tw->from_ = shared_from_this();
  tw->id_ = taken.window->id_;
  tw->wasActive_ = taken.wasActive;
  {
    std::shared_lock r(mu_);
    // After the removal the old index points at the window that followed. Taking B from A, B, C
    // leaves C at index 1, so next_ is C; taking C leaves index 2 past the end, so next_ stays
    // zero, which ReturnWindow treats as the last place.
    if (taken.index < int(windows_.size())) tw->next_ = windows_[taken.index]->id_;
  }
  tw->held_ = newClosedTab(*taken.window, taken.index, taken.set, *taken.snapshot);
  // newClosedTab has already freed the set here, so the transfer is marked done and its Close will
  // do nothing.
  if (!tw->held_) {
    tw->done_ = true;
    return base::Unexpected(base::Errorf("{}: {}", ErrWindowClosing, tw->id_.String()));
  }
  return ReleasedWindow{tw, taken.revision};
}

// Tells the block that had the focus before the window was taken that it has lost it. Nothing is
// sent if the focus is on that block again, or if it never started or has no implementation.
void Session::focusOutHeld(const ClosingBlocks& set, const BlockID& focused) {
  if (focused.IsZero()) return;
  std::lock_guard f(focusMu_);
  if (focusedBlockID_ == focused) return;
  for (const auto& e : set.blocks_) {
    if (e.sb->id_ != focused || !e.started || !e.sb->impl_) continue;
    try {
      (void)e.sb->impl_->Event(event::FocusEvent{{}, event::FocusAction::Out});
    } catch (...) {
      // A block that throws on an event has still lost the focus.
    }
  }
}

base::Error Session::CheckAdoptWindow(int paneCount, const WindowID& before) const {
  std::shared_lock r(mu_);
  return checkAdoptWindowLocked(paneCount, before);
}

// Needs mu_ held, and the answer holds only as long as the lock does. CheckAdoptWindow drops it on
// return, so publishWindow can still refuse a window that passed here.
base::Error Session::checkAdoptWindowLocked(int paneCount, const WindowID& before) const {
  if (state_ != sessionState::open) return ErrSessionClosing;
  if (maxWindowsPerSession_ > 0 && int(windows_.size()) >= maxWindowsPerSession_) {
    return base::Errorf("{}: the session already has its maximum of {} windows; close one before moving another in",
                        ErrLimitReached, maxWindowsPerSession_);
  }
  // A limit of zero or less means no limit. The window being moved adds one to the window count,
  // so a full session is refused, while a pane count equal to the maximum is accepted: with a
  // maximum of 4, 4 panes pass and 5 do not.
  if (maxPanesPerWindow_ > 0 && maxPanesPerWindow_ < paneCount) {
    return base::Errorf("{}: the window has {} panes, more than the session's maximum of {} per window",
                        ErrLimitReached, paneCount, maxPanesPerWindow_);
  }
  // A closing window does not count as a place to insert before.
  if (!before.IsZero()) {
    bool found = std::any_of(windows_.begin(), windows_.end(), [&](const std::shared_ptr<Window>& w) {
      return w->id_ == before && !w->closing_.load();
    });
    if (!found) return base::MakeError<WindowNotFoundError>(before, true);
  }
  return {};
}

// Runs on the source session and ends the closed-tab stage: held_ is emptied, and from then on the
// blocks live in tw.blocks_ as new records. Even a return to this session must then go through
// AdoptWindow.
void Session::releaseHeld(TransferredWindow& tw) {
  std::shared_ptr<closedTab> tab = std::move(tw.held_);
  tw.held_.reset();
  std::shared_ptr<ClosingBlocks> asked;
  {
    // Blocks that were asked to close while held are split off and freed, not moved. The free
    // happens outside mu_, and their panes are dropped before the snapshot for the destination is
    // made.
    std::unique_lock w(mu_);
    asked = tab->blocks->split([](const closingBlock& e) { return !e.sb->closeAsked_; });
  }
  asked->free();
  {
    std::unique_lock w(mu_);
    tab->dropPanesNotHeld();
  }
  tw.snapshot_ = std::make_shared<windowSnapshot>(tab->window->snapshot());
  ClosingBlocks& set = *tab->blocks;
  (void)set.settle();
  // For this session the blocks are gone; they are handed over, not closed.
  for (const auto& e : set.blocks_) emitEvent(apitypes::BlockClosed{.BlockID = e.sb->id_, .HandedOver = true});
  // The blocks still occupy slots in this session's limiter; AdoptWindow trades them for the
  // destination's, or Close releases them.
  tw.limiter_ = blockLimiter_;
  // Sized before the tasks start, so each can write its own element without a lock or a
  // reallocation.
  tw.blocks_.assign(set.blocks_.size(), nullptr);
  eachAtOnce(set.blocks_.size(), [&](size_t i) { tw.blocks_[i] = handOverBlock(set.blocks_[i].sb); });
  // The set is handed over and not freed, so its place in the count is given up here, after the
  // last block is done.
  if (set.counted_) backgroundCloses_.Done();
}

// Brings everything that uses the old record to a halt, then copies its identity and settings to a
// new record around the same implementation, which keeps running. Leases, a waiting snapshot and
// the action loop must be finished first, or the old record could still drive the implementation
// after another session has it.
std::shared_ptr<Block> Session::handOverBlock(const std::shared_ptr<Block>& b) {
  b->waitLeases();
  {
    std::unique_lock w(mu_);
    waitSnapshotLocked(*b, w);
  }
  // Every block that passed the release check, and every block this session
  // registered, runs its action loop.
  b->loopStop_();
  // mu_ is not held while waiting, so loop work that needs it can still finish.
  b->loopDone_.Wait();
  syncActions();
  b->ctxCancel_();
  auto nb = std::make_shared<Block>();
  std::unique_lock w(mu_);
  nb->id_ = b->id_;
  nb->impl_ = b->impl_;
  nb->label_ = b->label_;
  nb->creatorName_ = b->creatorName_;
  nb->flavor_ = b->flavor_;
  nb->hostID_ = b->hostID_;
  nb->options_ = b->options_;
  // A close asked for on the old record is carried over as pending, so the request is not lost in
  // the move.
  nb->closePending_ = b->closeAsked_ || b->closePending_;
  auto it = blocks_.find(b->id_);
  // Erases the entry only if the id still leads to this very record, so another block registered
  // under the same id is left alone.
  if (it != blocks_.end() && it->second == b) {
    b->state_ = blockState::closed;
    if (b->placement_ == blockPlacementState::detached) blocks_.erase(it);
  }
  return nb;
}

// Until the first block is registered, a failed check or a full limiter leaves the transfer usable
// for another try. From there on, each error goes through abandonAdoption, which decides whether
// the transfer survives.
base::Result<Session::AdoptedWindow> Session::AdoptWindow(const std::shared_ptr<TransferredWindow>& tw, bool focus,
                                                          const WindowID& before, const ClientID& client) {
  if (!tw || tw->done_) return base::Unexpected(spentErr());
  if (tw->held_) {
    if (tw->from_.get() == this) {
      return base::Unexpected(validationErrorf("the window is already this session's; use ReturnWindow"));
    }
    // Asked before releaseHeld, because afterwards the source can no longer just reopen its tab.
    JOV_CHECK_ERR(CheckAdoptWindow(tw->held_->window->PaneCount(), before));
    tw->from_->releaseHeld(*tw);
  }
  // Every block was asked to close while held, so there is no window left to place.
  if (tw->blocks_.empty()) {
    tw->done_ = true;
    return base::Unexpected(base::Errorf("{}: {}", ErrWindowClosing, tw->id_.String()));
  }
  JOV_CHECK_ERR(mutationErr());
  // All new slots are taken before any old one is released. With 3 blocks and 2 free slots the
  // third acquire fails, the 2 are given back, and the transfer still owns its slots in the old
  // limiter. Sessions that share a limiter skip the exchange.
  if (blockLimiter_ != tw->limiter_) {
    size_t taken = 0;
    for (; taken < tw->blocks_.size(); taken++) {
      if (base::Error err = acquire(blockLimiter_.get())) {
        for (size_t i = 0; i < taken; i++) release(blockLimiter_.get());
        return base::Unexpected(err);
      }
    }
    for (size_t i = 0; i < tw->blocks_.size(); i++) release(tw->limiter_.get());
    // Remembers where the slots now are, so a second attempt does not acquire them again and Close
    // releases them to the right limiter.
    tw->limiter_ = blockLimiter_;
  }
  for (size_t k = 0; k < tw->blocks_.size(); k++) {
    base::Error err;
    if (auto hook = testHooks_.beforeAdoptRegister) err = hook(k);
    if (!err) {
      // Set before registerBlock makes the record reachable by others in this session.
      tw->blocks_[k]->placementHold_ = true;
      auto r = registerBlock(tw->blocks_[k], client);
      if (!r) err = r.error();
    }
    // Block k itself did not get in, so exactly the k blocks before it have to be taken out again.
    if (err) return base::Unexpected(abandonAdoption(*tw, k, err));
  }
  auto w = std::make_shared<Window>();
  w->id_ = tw->id_;
  // The pane limit is this session's own; the id and layout come from the transfer.
  w->maxPanes_ = maxPanesPerWindow_;
  w->restoreSnapshotLocked(*tw->snapshot_);
  base::Error err;
  if (auto hook = testHooks_.beforeAdoptPublish) err = hook();
  uint64_t rev = 0;
  if (!err) {
    auto r = publishWindow(w, focus, before);
    if (r) {
      rev = *r;
    } else {
      err = r.error();
    }
  }
  if (err) return base::Unexpected(abandonAdoption(*tw, tw->blocks_.size(), err));
  // The blocks now belong to this session. Emptying the list and setting done_ keeps a later Close
  // of the transfer from closing them.
  tw->blocks_.clear();
  tw->done_ = true;
  return AdoptedWindow{w, rev};
}

// Closes the first k blocks in this session without ending their implementations, and hands them
// back to the transfer as new records. If all k return, the cause is passed on and the transfer
// can be tried again; otherwise what remains is closed and the transfer is spent.
base::Error Session::abandonAdoption(TransferredWindow& tw, size_t k, base::Error cause) {
  std::vector<BlockID> ids;
  for (size_t i = 0; i < k; i++) ids.push_back(tw.blocks_[i]->id_);
  auto closed = closeBlocks(ids, false, false, false, {});
  std::shared_ptr<ClosingBlocks> set = closed ? closed->set : std::make_shared<ClosingBlocks>(shared_from_this());
  // Only the very implementation that came in counts as taken back.
  std::vector<std::pair<size_t, std::shared_ptr<Block>>> back;
  for (const auto& e : set->blocks_) {
    for (size_t i = 0; i < k; i++) {
      if (tw.blocks_[i] && tw.blocks_[i]->id_ == e.sb->id_ && tw.blocks_[i]->impl_ == e.sb->impl_) {
        back.emplace_back(i, e.sb);
      }
    }
  }
  (void)set->settle();
  for (const auto& e : set->blocks_) {
    // A block taken back goes home to the session it came from.
    const bool home = std::any_of(back.begin(), back.end(), [&](const auto& p) { return p.second == e.sb; });
    emitEvent(apitypes::BlockClosed{.BlockID = e.sb->id_, .HandedOver = home});
  }
  std::vector<bool> takenBack(k, false);
  for (const auto& [i, b] : back) takenBack[i] = true;
  // Each task writes its own element of blocks_ and nothing else.
  eachAtOnce(back.size(), [&](size_t j) { tw.blocks_[back[j].first] = handOverBlock(back[j].second); });
  if (set->counted_) backgroundCloses_.Done();
  if (back.size() == k) return cause;
  std::vector<std::shared_ptr<Block>> kept;
  // Blocks from k on were never registered, so they are still the transfer's. With 5 blocks, k 3
  // and block 1 not taken back, kept holds 0, 2, 3 and 4; Close then ends those four and releases
  // one slot for each.
  for (size_t i = 0; i < tw.blocks_.size(); i++) {
    if (i >= k || takenBack[i]) kept.push_back(tw.blocks_[i]);
  }
  tw.blocks_ = std::move(kept);
  tw.Close();
  return base::Errorf("{}: {}", ErrTransferTargetClosed, cause);
}

// A window still held is reopened like a closed tab. One already handed over comes back through
// AdoptWindow, whose refusal of the source session applies only while held_ is set.
base::Error Session::ReturnWindow(const std::shared_ptr<TransferredWindow>& tw) {
  if (!tw || tw->done_) return spentErr();
  if (tw->from_.get() != this) return validationErrorf("the window did not come from this session");
  if (tw->held_) {
    std::shared_ptr<closedTab> tab = tw->held_;
    // Kept outside the step to tell a full session from other failures: on a window limit the
    // transfer stays intact for another try, while any other outcome of reopenBlocks marks it
    // done.
    base::Error limitErr;
    auto r = reopenBlocks(
        tab->blocks,
        [&](ClosingBlocks&) -> base::Error {
          limitErr = windowLimitErrLocked();
          if (limitErr) return limitErr;
          tab->dropPanesNotHeld();
          for (const auto& o : windows_) {
            if (o->id_ == tab->window->id_) tab->window->id_ = apitypes::NewWindowID();
          }
          insertWindowLocked(tab->window, tab->index);
          // Unlike an undone close, a return makes the window active only if it was active when
          // released.
          if (tw->wasActive_) {
            for (size_t i = 0; i < windows_.size(); i++) {
              if (windows_[i] == tab->window) active_ = int(i);
            }
          }
          return {};
        },
        ClientID());
    if (limitErr) return limitErr;
    tw->held_.reset();
    tw->done_ = true;
    // The step may have given the window a new id, so callers read the current one from the
    // transfer.
    tw->id_ = tab->window->id_;
    return r ? base::Error() : r.error();
  }
  auto r = AdoptWindow(tw, tw->wasActive_, tw->next_, ClientID());
  // The neighbour may have closed or moved away meanwhile, so a second try puts the window last.
  // It is skipped once the transfer is done, as it would replace the real error with the spent
  // one.
  if (!r && !tw->next_.IsZero() && !tw->done_) r = AdoptWindow(tw, tw->wasActive_, WindowID(), ClientID());
  return r ? base::Error() : r.error();
}

// Ends whatever stage the transfer is in: held blocks are freed through their set, handed-over
// ones have their implementations closed here. done_ is set first, so a second call returns at
// once and later adopt or return calls are refused.
void TransferredWindow::Close() {
  if (done_) return;
  done_ = true;
  if (held_) {
    held_->blocks->free();
    held_.reset();
  }
  forEachBounded(int(blocks_.size()), 64, [this](int i) {
    const auto& b = blocks_[size_t(i)];
    if (b && b->impl_) {
      try {
        (void)b->impl_->Close();
      } catch (...) {
        // A failed Close is ignored, as for any freed block.
      }
    }
    // One slot is released for each record, also when its Close threw or it has no implementation.
    release(limiter_.get());
  });
  blocks_.clear();
}

}  // namespace internal::session
