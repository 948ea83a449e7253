// Where a block is: detached, being placed, or placed in one window.
#include <shared_mutex>

#include "internal/session/session.h"

namespace internal::session {

// ---------------------------------------------------------------- staged placements

StagedPlacement::StagedPlacement(StagedPlacement&& o) noexcept
    : sess_(std::move(o.sess_)), ids_(std::move(o.ids_)), done_(o.done_.exchange(true)) {}

// The target's own stage is rolled back first, because overwriting ids_ would lose the only list
// of its in-progress blocks. Swapping true into o.done_ marks the source as finished, so its later
// destruction stops at the flag and never touches the moved-out session pointer.
StagedPlacement& StagedPlacement::operator=(StagedPlacement&& o) noexcept {
  if (this != &o) {
    Rollback();
    sess_ = std::move(o.sess_);
    ids_ = std::move(o.ids_);
    done_.store(o.done_.exchange(true));
  }
  return *this;
}

// A stage that goes out of scope uncommitted gives its blocks back. After a commit, a rollback or
// a move, done_ is already true and nothing happens.
StagedPlacement::~StagedPlacement() { Rollback(); }

// Takes the session lock itself, so a caller that already holds mu_ must use commitLocked instead.
// The flag is tested before sess_ is used, since a moved-from stage has no session left.
void StagedPlacement::finish(bool rollback) {
  if (done_.exchange(true)) return;
  std::unique_lock w(sess_->mu_);
  finishLocked(rollback);
}

void StagedPlacement::commitLocked() {
  if (done_.exchange(true)) return;
  finishLocked(false);
}

// Needs mu_ held and done_ already claimed by the caller. Ids that have left the map, or whose
// block is no longer in progress, are skipped rather than treated as errors.
void StagedPlacement::finishLocked(bool rollback) {
  Session& s = *sess_;
  for (const BlockID& id : ids_) {
    auto it = s.blocks_.find(id);
    if (it == s.blocks_.end()) continue;
    Block& b = *it->second;
    if (b.placement_ != blockPlacementState::inProgress) continue;
    if (rollback) {
      b.placement_ = blockPlacementState::detached;
      // A block can close while staged and still sit in the map. With no placement left to keep it
      // there, a rollback drops the record; a commit keeps it, and UnrefSeq erases it later.
      if (b.state_ == blockState::closed) s.blocks_.erase(it);
    } else {
      b.placement_ = blockPlacementState::placed;
    }
  }
  // Wakes whoever waits for a placement to settle, on commit as well as on rollback.
  s.placementCond_.Broadcast(s.mu_);
}

// ---------------------------------------------------------------- sequences

base::Result<std::vector<BlockID>> Session::placeSeqLocked(const std::vector<BlockID>& ids,
                                                           blockPlacementState target) {
  // Remembers what this call changed, so that a failure part way undoes exactly that. For {a, b,
  // missing}, a and b are marked, missing fails, and both go back to detached.
  std::vector<BlockID> taken;
  auto undo = [&] {
    for (const BlockID& t : taken) blocks_.at(t)->placement_ = blockPlacementState::detached;
  };
  for (const BlockID& id : ids) {
    auto it = blocks_.find(id);
    if (it == blocks_.end() || it->second->state_ != blockState::open) {
      undo();
      return base::Unexpected(base::Errorf("unavailable block {}", id.String()));
    }
    // This also catches duplicates: for {a, a} the first pass marks a, the second finds it no
    // longer detached, and undo resets it.
    if (it->second->placement_ != blockPlacementState::detached) {
      undo();
      return base::Unexpected(base::Errorf("block {} already has a placement", id.String()));
    }
    it->second->placement_ = target;
    taken.push_back(id);
  }
  // Holds are released only once the whole list is taken, so a failed sequence starts no deferred
  // close.
  for (const BlockID& id : taken) releasePlacementHoldLocked(*blocks_.at(id));
  return taken;
}

// Ends the hold that made a close wait. Both flags are cleared before the task starts, so a
// deferred close is started once however often this is called.
void Session::releasePlacementHoldLocked(Block& b) {
  if (!b.placementHold_) return;
  b.placementHold_ = false;
  if (!b.closePending_) return;
  b.closePending_ = false;
  // The task gets a copy of the id, not the reference, because the block may be gone from the map
  // by the time it runs.
  BlockID id = b.id_;
  startTask("deferred-close", [this, id] { (void)CloseBlock(id); });
}

base::Result<StagedPlacement> Session::stageSeq(const std::vector<BlockID>& ids) {
  std::vector<BlockID> taken;
  {
    std::unique_lock w(mu_);
    JOV_CHECK_ERR(mutationErrLocked());
    JOV_ASSIGN_OR_RETURN(taken, placeSeqLocked(ids, blockPlacementState::inProgress));
  }
  // The handle is built after the lock is let go, since finishing a handle takes mu_ again.
  return StagedPlacement(shared_from_this(), std::move(taken));
}

// Goes straight to placed, with no in-progress stage for others to wait on. No window is touched
// here.
base::Error Session::RefSeq(const std::vector<BlockID>& ids) {
  std::unique_lock w(mu_);
  JOV_CHECK_ERR(mutationErrLocked());
  auto r = placeSeqLocked(ids, blockPlacementState::placed);
  return r ? base::Error() : r.error();
}

// Tolerant by design of its checks: unknown ids and blocks that aren't placed are passed over, and
// mutationErrLocked isn't consulted. A block already closed loses its record along with its
// placement.
void Session::UnrefSeq(const std::vector<BlockID>& ids) {
  std::unique_lock w(mu_);
  for (const BlockID& id : ids) {
    auto it = blocks_.find(id);
    if (it == blocks_.end() || it->second->placement_ != blockPlacementState::placed) continue;
    it->second->placement_ = blockPlacementState::detached;
    if (it->second->state_ == blockState::closed) blocks_.erase(it);
  }
}

base::Result<StagedPlacement> Session::stageDetachedBlock(const BlockID& id) {
  {
    std::unique_lock w(mu_);
    JOV_CHECK_ERR(mutationErrLocked());
    auto it = blocks_.find(id);
    if (it == blocks_.end() || it->second->state_ != blockState::open) {
      return base::Unexpected(base::MakeError<BlockPlacementError>(id, 0));
    }
    Block& b = *it->second;
    // Unlike placeSeqLocked, this tells a stage still under way from a finished placement, so a
    // caller can match ErrPlacementInProgress.
    switch (b.placement_) {
      case blockPlacementState::inProgress:
        return base::Unexpected(base::Errorf("{}: {}", ErrPlacementInProgress, id.String()));
      case blockPlacementState::placed:
        return base::Unexpected(base::Errorf("block {} already has a placement", id.String()));
      case blockPlacementState::detached:
        break;
    }
    b.placement_ = blockPlacementState::inProgress;
    releasePlacementHoldLocked(b);
  }
  return StagedPlacement(shared_from_this(), {id});
}

// ---------------------------------------------------------------- detaching

base::Error Session::detachBlockStateErrLocked(const BlockID& id) const {
  auto it = blocks_.find(id);
  if (it == blocks_.end()) return base::Errorf("{}: {}", ErrBlockNotFound, id.String());
  return it->second->detachPlacementErrLocked();
}

// Both values are read under one shared lock, so the revision belongs to the state it is returned
// with.
std::pair<uint64_t, base::Error> Session::detachBlockState(const BlockID& id) const {
  std::shared_lock r(mu_);
  return {viewRevision_, detachBlockStateErrLocked(id)};
}

// Decides what a failed detach means by reading the state again. If another caller detached the
// block meanwhile, that counts as success at the current revision; a newer state error replaces
// err; otherwise err stands.
base::Result<uint64_t> Session::detachBlockRaceResult(base::Error err, const BlockID& id) const {
  auto [rev, now] = detachBlockState(id);
  if (base::Is(now, ErrBlockDetached)) return rev;
  if (now) return base::Unexpected(now);
  return base::Unexpected(err);
}

// Locks one window at a time, so the answer may be stale on return. DetachBlock checks it again
// under the locks.
std::optional<Session::Placement> Session::blockPlacement(const BlockID& id) const {
  for (const auto& w : windowsSnapshot()) {
    std::shared_lock r(w->mu_);
    if (auto ref = w->blockRefLocked(id)) return Placement{w, *ref};
  }
  return std::nullopt;
}

base::Result<uint64_t> Session::DetachBlock(const BlockID& id, std::vector<CloseOption> options) {
  closeConfig cfg;
  for (auto& o : options) {
    if (o) o(cfg);
  }
  JOV_CHECK_ERR(mutationErr());
  {
    auto [rev, err] = detachBlockState(id);
    if (base::Is(err, ErrBlockDetached)) return rev;
    if (err) return base::Unexpected(err);
  }
  auto where = blockPlacement(id);
  // The block wasn't detached a moment ago, yet no window has it: it may have moved or been
  // detached in between, so the state is read once more before failing.
  if (!where) return detachBlockRaceResult(base::MakeError<BlockPlacementError>(id, 0), id);
  uint64_t result = 0;
  bool changed = false;
  base::Error err = mutateWindows({where->window}, [&]() -> base::Error {
    // Set before the check, so that finding the block already detached still returns the revision
    // seen under the lock.
    result = viewRevision_;
    if (base::Error e = detachBlockStateErrLocked(id)) {
      if (base::Is(e, ErrBlockDetached)) return {};
      return e;
    }
    // Takes the block out only if it still sits at the ref found earlier. A move since then gives
    // removed == false, and the error goes on to detachBlockRaceResult.
    auto [emptied, removed] = where->window->removeBlockPlacementLocked(where->ref, cfg.recent, id);
    if (!removed) return placementChangedf("block {} moved during the request", id.String());
    blocks_.at(id)->placement_ = blockPlacementState::detached;
    if (emptied && !removeWindowForCloseLocked(where->window, cfg.recent)) {
      internalError("session: emptied detach window unexpectedly disappeared", id);
    }
    result = markViewChangedLocked();
    changed = true;
    return {};
  });
  if (err) return detachBlockRaceResult(err, id);
  // Runs after mutateWindows has returned, and only for the call that made the change; the loser
  // of a race reports a revision without announcing anything.
  if (changed) reconcileFocusAndEmitViewChange(result);
  return result;
}

// Needs the session lock. Returns the former place and a new revision, or no place and the
// unchanged revision when no window holds the block or its removal fails.
std::pair<std::optional<closedPlace>, uint64_t> Session::removeBlockFromWindowsLocked(
    const std::vector<FocusPlace>& recent, const BlockID& id) {
  for (size_t i = 0; i < windows_.size(); i++) {
    // A copy of the pointer, which keeps the window alive after it has left windows_.
    std::shared_ptr<Window> w = windows_[i];
    std::optional<closedPlace> place;
    bool removed = false, emptied = false;
    bool held = false;
    (void)mutateWindowsLocked({w}, [&]() -> base::Error {
      auto ref = w->blockRefLocked(id);
      if (!ref) return {};
      held = true;
      // Must be read before the removal, which takes away the ref that describes the place.
      place = w->closedPlaceLocked(*ref);
      auto [e, r] = w->removeBlockPlacementLocked(*ref, recent, id);
      emptied = e;
      removed = r;
      if (removed && emptied) {
        LayerID tiled;
        // Uses the layer id stored under key 0; without one, tiled keeps its default value.
        if (auto it = w->layerIDs_.find(0); it != w->layerIDs_.end()) tiled = it->second;
        place->window = closedWindow{w->label_, int(i), tiled};
      }
      return {};
    });
    if (!held) continue;
    if (!removed) return {std::nullopt, viewRevision_};
    // The window's lock is let go before the window leaves the list: the
    // session lock alone guards the list, and WindowClosed goes to the
    // listeners under it.
    if (emptied) removeWindowForCloseLocked(w, recent);
    // The record is looked up again, not assumed, because the block may no longer be in the map.
    if (auto it = blocks_.find(id); it != blocks_.end()) it->second->placement_ = blockPlacementState::detached;
    return {place, markViewChangedLocked()};
  }
  return {std::nullopt, viewRevision_};
}

}  // namespace internal::session
