// Closing blocks: choosing and marking them under the lock, taking them out
// of their windows, and freeing them off the lock, at most 64 at once.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <shared_mutex>

#include "base/sync/task.h"
#include "base/sync/waitgroup.h"
#include "internal/session/session.h"

namespace internal::session {

// Runs fn for each index from 0 to count - 1 and returns once the calls have finished, so fn may
// use the caller's locals by reference. A count of zero or less does nothing, and a single item
// runs on the calling task without starting another.
void forEachBounded(int count, int bound, const std::function<void(int)>& fn) {
  if (count <= 0) return;
  if (count == 1) {
    fn(0);
    return;
  }
  // A bound of zero would leave the first acquire with no slot to take, so at least one slot
  // exists.
  std::counting_semaphore<> slots(std::max(bound, 1));
  base::WaitGroup wg;
  for (int i = 0; i < count; i++) {
    // Taking the slot before the task starts makes this loop the throttle: with count 100 and
    // bound 64, the 65th task is not started until an earlier one gives its slot back.
    slots.acquire();
    wg.Add(1);
    base::Go("close-block", [&, i] {
      fn(i);
      // The slot goes back before Done, because slots lives on the caller's stack and may be
      // destroyed as soon as the last Done lets Wait return.
      slots.release();
      wg.Done();
    });
  }
  wg.Wait();
}

// ---------------------------------------------------------------- choosing and marking

bool Session::markClosingLocked(Block& b) {
  // The state changes first, so later lookups under the lock that ask for an open block refuse
  // this one. Whether it had started is read before the abort, so the answer describes the block
  // as the close found it.
  b.state_ = blockState::closing;
  bool started = !b.start_;
  abortStartLocked(b);
  // Its channels end now; its Close waits for their leases.
  (void)cancelDataChannelsLocked([&](const dataChannelKey& k) { return k.blockID == b.id_; },
                                 blk::data::ErrBlockClosed);
  return started;
}

// Turns ids into the blocks to close without marking them closing. Duplicates collapse: for ids A,
// A and an unknown B, the result is A alone, or with mustExist the not-found failure for B.
base::Result<std::vector<std::shared_ptr<Block>>> Session::selectClosingLocked(const std::vector<BlockID>& ids,
                                                                               bool strict, bool mustExist,
                                                                               bool askClose,
                                                                               std::unique_lock<base::RWMutex>& lock) {
  (void)lock;
  // Waits until no open block among the ids is still unattached. Each wake-up looks up every id
  // again, since blocks may have closed or left the map while the wait had given up the lock.
  for (;;) {
    bool unattached = false;
    for (const BlockID& id : ids) {
      auto it = blocks_.find(id);
      if (it != blocks_.end() && it->second->state_ == blockState::open && !it->second->attached_) unattached = true;
    }
    if (!unattached) break;
    placementCond_.Wait(mu_);
  }
  // Checked after the wait, because the session's state can change during it.
  if (strict) JOV_CHECK_ERR(mutationErrLocked());
  std::vector<std::shared_ptr<Block>> out;
  for (const BlockID& id : ids) {
    auto it = blocks_.find(id);
    if (it == blocks_.end() || it->second->state_ != blockState::open) {
      // The block is already being closed by another call, so it is not chosen again; the request
      // is only noted on it.
      if (askClose && it != blocks_.end() && it->second->state_ == blockState::closing) it->second->closeAsked_ = true;
      if (mustExist) return base::Unexpected(base::Errorf("{}: {}", ErrBlockNotFound, id.String()));
      continue;
    }
    if (std::find(out.begin(), out.end(), it->second) == out.end()) out.push_back(it->second);
  }
  if (strict) {
    // A strict close does not take a block whose placement is held. It records the wish in
    // closePending_ and drops the block from the result, so the call can succeed with an empty
    // list. A close that is not strict takes held blocks too.
    std::erase_if(out, [](const std::shared_ptr<Block>& b) {
      if (!b->placementHold_) return false;
      b->closePending_ = true;
      return true;
    });
  }
  return out;
}

std::shared_ptr<ClosingBlocks> Session::closeBlocksLocked(const std::vector<std::shared_ptr<Block>>& blocks,
                                                          const std::vector<FocusPlace>& recent,
                                                          std::unique_lock<base::RWMutex>& lock) {
  (void)lock;
  auto set = std::make_shared<ClosingBlocks>(shared_from_this());
  // Every block is marked before the wait below, so no other task can choose one of them while the
  // lock is given up.
  for (const auto& b : blocks) set->blocks_.push_back(closingBlock{b, markClosingLocked(*b), std::nullopt});
  for (;;) {
    bool staged = std::any_of(blocks.begin(), blocks.end(),
                              [](const auto& b) { return b->placement_ == blockPlacementState::inProgress; });
    if (!staged) break;
    placementCond_.Wait(mu_);
  }
  // Placements are settled now, so a block is either in a window and taken out here, or has no
  // place to record. A block closed before it started keeps no place in the set.
  for (auto& e : set->blocks_) {
    if (e.sb->placement_ == blockPlacementState::placed) {
      auto [place, rev] = removeBlockFromWindowsLocked(recent, e.sb->id_);
      (void)rev;
      e.place = std::move(place);
    }
    if (!e.started) e.place.reset();
    // A closing block takes part in no ownership; a reopened one starts
    // without owner. No owner-change event is sent for this.
    e.sb->ownerState_ = blockOwnerState{};
  }
  // Counting happens under the lock that also guards state_, so a set is counted only while the
  // session is open. Each counted set owes backgroundCloses_ one Done.
  if (!set->blocks_.empty() && state_ == sessionState::open) {
    set->counted_ = true;
    backgroundCloses_.Add(1);
  }
  return set;
}

base::Result<Session::CloseResult> Session::closeBlocks(const std::vector<BlockID>& ids, bool strict, bool mustExist,
                                                        bool askClose, const std::vector<FocusPlace>& recent) {
  CloseResult out;
  uint64_t before;
  {
    std::unique_lock lock(mu_);
    JOV_ASSIGN_OR_RETURN(auto chosen, selectClosingLocked(ids, strict, mustExist, askClose, lock));
    // Read after the selection, which may have waited while others changed the view. If the
    // revision goes from 12 to 13 during the close, focus is reconciled for 13, after the lock is
    // released; if it stays 12, nothing is sent.
    before = viewRevision_;
    out.set = closeBlocksLocked(chosen, recent, lock);
    out.revision = viewRevision_;
  }
  if (out.revision != before) reconcileFocusAndEmitViewChange(out.revision);
  return out;
}

// Closes one block strictly: an unknown or already closing id is a failure. Null options are
// skipped. When holdClosingBlock declines the set, the block is freed here, and the call returns
// after its Close has ended.
base::Result<uint64_t> Session::CloseBlock(const BlockID& id, std::vector<CloseOption> options) {
  closeConfig cfg;
  for (auto& o : options) {
    if (o) o(cfg);
  }
  JOV_ASSIGN_OR_RETURN(CloseResult r, closeBlocks({id}, true, true, false, cfg.recent));
  if (!holdClosingBlock(r.set, cfg.undoClient)) r.set->free();
  return r.revision;
}

// Unknown ids and blocks already closing are skipped, and placement holds do not delay the close.
void Session::closeBlocksTeardown(const std::vector<BlockID>& ids) {
  auto r = closeBlocks(ids, false, false, false, {});
  if (r) r->set->free();
}

// ---------------------------------------------------------------- freeing

bool ClosingBlocks::settle() {
  // The exchange lets exactly one caller win, even when two race, so a block is not freed twice
  // and its limiter slot not returned twice.
  if (settled_.exchange(true)) {
    s_->internalError("session: a block close settled twice");
    return false;
  }
  return true;
}

// Frees on the calling task and waits for it. BlockClosed is sent before the freeing starts, so
// listeners may hear of it while the block's own Close is still running.
void ClosingBlocks::free() {
  if (!settle()) return;
  for (const auto& e : blocks_) s_->emitEvent(apitypes::BlockClosed{e.sb->id_});
  forEachBounded(int(blocks_.size()), 64, [this](int i) { s_->freeBlock(blocks_[i].sb); });
  if (counted_) s_->backgroundCloses_.Done();
}

void ClosingBlocks::freeAsync() {
  if (!settle()) return;
  if (blocks_.empty()) return;
  if (!counted_) {
    s_->internalError("session: freeAsync of a block close Session.Close can't wait for");
    // Freeing on the calling task keeps the blocks from outliving the session.
    for (const auto& e : blocks_) s_->emitEvent(apitypes::BlockClosed{e.sb->id_});
    forEachBounded(int(blocks_.size()), 64, [this](int i) { s_->freeBlock(blocks_[i].sb); });
    return;
  }
  for (const auto& e : blocks_) s_->emitEvent(apitypes::BlockClosed{e.sb->id_});
  // The task outlives this call, so it holds a reference to the set. Done comes after the last
  // block is freed.
  base::Go("free-blocks", [self = shared_from_this()] {
    forEachBounded(int(self->blocks_.size()), 64, [&](int i) { self->s_->freeBlock(self->blocks_[i].sb); });
    self->s_->backgroundCloses_.Done();
  });
}

// Leaves the blocks that keep accepts here and moves the rest to a new set with its own settled_
// flag, so each set is settled separately.
std::shared_ptr<ClosingBlocks> ClosingBlocks::split(const std::function<bool(const closingBlock&)>& keep) {
  auto out = std::make_shared<ClosingBlocks>(s_);
  std::vector<closingBlock> kept;
  for (auto& e : blocks_) {
    if (keep(e)) {
      kept.push_back(std::move(e));
    } else {
      out->blocks_.push_back(std::move(e));
    }
  }
  blocks_ = std::move(kept);
  // The new set will call Done for itself, so it needs its own Add: one counted set split in two
  // raises the count from 1 to 2.
  if (counted_ && !out->blocks_.empty()) {
    out->counted_ = true;
    s_->backgroundCloses_.Add(1);
  }
  return out;
}

void Session::freeBlock(const std::shared_ptr<Block>& b) {
  // The token goes first: a method in flight runs on a token derived from
  // it and holds a lease, so waiting for leases before cancelling would let
  // one hung call pin this close, and the session's Close, for good.
  b->ctxCancel_();
  b->waitLeases();
  {
    // The block must not close under a snapshot writing its state.
    std::unique_lock w(mu_);
    waitSnapshotLocked(*b, w);
  }
  // A start still under way may yet set impl_, so it must end before impl_ is read.
  if (b->ready_) b->ready_->Wait();
  if (b->impl_) {
    try {
      (void)b->impl_->Close();
    } catch (...) {
      // A throwing Close is a failed Close, and failures are ignored.
    }
  }
  // The slot is returned only after Close, so a block counts against the limit while it shuts
  // down. It is done outside mu_, as the limiter's mutex is not taken under a session lock.
  release(blockLimiter_.get());
  std::unique_lock w(mu_);
  auto it = blocks_.find(b->id_);
  // The id may be gone or name another block by now, so the pointer is compared too. A block that
  // is not detached stays in the map as closed.
  if (it != blocks_.end() && it->second == b) {
    b->state_ = blockState::closed;
    if (b->placement_ == blockPlacementState::detached) blocks_.erase(it);
  }
}

}  // namespace internal::session
