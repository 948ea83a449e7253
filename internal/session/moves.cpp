// Moving a block beside another, floating it into a layer of its own and
// swapping two blocks, within a window or across windows. A move that fails
// after it began changing a window puts the window back from a snapshot.
#include <shared_mutex>

#include "base/text/format.h"
#include "internal/session/session.h"

namespace internal::session {

using layout::PaneRef;

namespace {

// If w is not in the list, active keeps its value.
void makeActive(std::vector<std::shared_ptr<Window>>& windows, int& active, const Window* w) {
  for (size_t i = 0; i < windows.size(); i++) {
    if (windows[i].get() == w) active = int(i);
  }
}

// Gives the zero ID when the layer is gone, the handle is out of use, or a leaf rather than a
// split sits there.
SplitID splitAt(const Window& w, PaneRef ref, const layout::Layered<BlockID>& l) {
  auto layer = l.Layer(ref.LayerID);
  if (!layer || !layer->Tiled || !layer->Tiled->validHandle(ref.Handle)) return {};
  const auto* s = std::get_if<layout::Split>(&layer->Tiled->Get(ref.Handle));
  return s ? w.publicSplitIDLocked(s->ID) : SplitID();
}

}  // namespace

// Windows are locked one after another, not together, so the answer can be out of date on return;
// the commit steps treat the refs as hints and resolve them again.
std::pair<Session::blockCount, Session::blockCount> Session::countPlacements(const BlockID& block,
                                                                              const BlockID& anchor) const {
  blockCount b, a;
  for (const auto& w : windowsSnapshot()) {
    std::shared_lock r(w->mu_);
    w->layout_.All([&](PaneRef ref, const BlockID& v) {
      blockCount* c = v == block ? &b : v == anchor ? &a : nullptr;
      if (c) {
        // The first pane found supplies the window and ref, and later ones raise the count. A
        // block with two panes gives count 2 and the place of the first, and callers refuse such a
        // count.
        if (c->count++ == 0) {
          c->window = w;
          c->ref = ref;
        }
      }
      return true;
    });
  }
  return {b, a};
}

// ---------------------------------------------------------------- MoveBlock

base::Result<Session::MoveBlockOutcome> Session::MoveBlock(std::vector<MoveBlockOption> options, const BlockID& block,
                                                           const BlockID& anchor) {
  if (block.IsZero()) return base::Unexpected(validationErrorf("block_id is required"));
  if (anchor.IsZero()) return base::Unexpected(validationErrorf("anchor_block_id is required"));
  if (block == anchor) return base::Unexpected(validationErrorf("block_id and anchor_block_id must differ"));
  JOV_ASSIGN_OR_RETURN(splitConfig cfg, applyMoveBlockOptions(options));
  auto [b, a] = countPlacements(block, anchor);
  // A source count of 0 is allowed and means a block without a pane, which is staged below. The
  // anchor needs exactly one pane, or the target would be missing or ambiguous.
  if (b.count > 1) return base::Unexpected(base::MakeError<BlockPlacementError>(block, b.count));
  if (a.count != 1) return base::Unexpected(base::MakeError<BlockPlacementError>(anchor, a.count));
  std::optional<StagedPlacement> staged;
  if (b.count == 0) {
    auto s = stageDetachedBlock(block);
    if (!s) return base::Unexpected(s.error());
    staged.emplace(std::move(*s));
  }
  // When both blocks share a window, the list names it twice.
  std::vector<std::shared_ptr<Window>> locked{a.window};
  if (b.window) locked.push_back(b.window);
  beforeCommit("move");
  MoveBlockOutcome out;
  base::Error err = mutateWindows(locked, [&]() -> base::Error {
    base::Result<MoveBlockResult> r = staged ? commitDetachedBlockMoveLocked(a.window, a.ref, cfg, *staged, block, anchor)
                                             : commitBlockMoveLocked(b.window, b.ref, a.window, a.ref, cfg, block, anchor);
    if (!r) return r.error();
    out.result = *r;
    // The revision is raised inside the mutation, after the commit succeeded, so a failed move
    // leaves it alone. The event that carries it goes out after mutateWindows has returned.
    out.revision = markViewChangedLocked();
    return {};
  });
  if (err) return base::Unexpected(err);
  reconcileFocusAndEmitViewChange(out.revision);
  return out;
}

// Checks and lookups come first, then the snapshots, and then removal, insertion and focus. After
// the removal each failing step must call restore, because by then the block has left its old
// pane.
base::Result<MoveBlockResult> Session::commitBlockMoveLocked(const std::shared_ptr<Window>& srcw, PaneRef srcHint,
                                                             const std::shared_ptr<Window>& dstw, PaneRef anchorHint,
                                                             const splitConfig& cfg, const BlockID& block,
                                                             const BlockID& anchor) {
  Window& S = *srcw;
  Window& D = *dstw;
  bool same = &S == &D;
  if (std::find(windows_.begin(), windows_.end(), dstw) == windows_.end()) {
    return base::Unexpected(invariantBroken("session: validated move destination unexpectedly disappeared"));
  }
  if (!blockPlacedLocked(block)) {
    return base::Unexpected(placementChangedf("source block {} closed or left its window during the request", block.String()));
  }
  if (!blockPlacedLocked(anchor)) {
    return base::Unexpected(placementChangedf("anchor block {} closed or left its window during the request", anchor.String()));
  }
  auto src = S.blockRefHintLocked(srcHint, block);
  if (!src) return base::Unexpected(placementChangedf("source block {} moved during the request", block.String()));
  auto at = D.blockRefHintLocked(anchorHint, anchor);
  if (!at) return base::Unexpected(placementChangedf("anchor block {} moved during the request", anchor.String()));
  MoveBlockResult res;
  // The parent split has to be read before the removal, which takes it out of the tree. A pane
  // that is alone in its layer has no parent, and RemovedSplitID stays zero.
  if (auto layer = S.layout_.Layer(src->LayerID); layer && layer->Tiled) {
    if (auto parent = layer->Tiled->Parent(src->Handle)) res.RemovedSplitID = S.publicSplitIDLocked(parent->ID);
  }
  auto [sf, sok] = S.focusedBlockLocked();
  auto [df, dok] = D.focusedBlockLocked();
  if (!sok || !dok) return base::Unexpected(base::New("move window has no valid focused block"));
  windowSnapshot ss = S.snapshotLocked();
  std::optional<windowSnapshot> ds;
  // Within one window a single snapshot covers both ends, and a second restore would be redundant.
  if (!same) ds = D.snapshotLocked();
  auto restore = [&] {
    S.restoreSnapshotLocked(ss);
    if (ds) D.restoreSnapshotLocked(*ds);
  };
  // This compares with the focus of the source window, which need not be the session's active
  // window.
  bool movingFocused = sf == block;
  BlockID takeOver;
  if (movingFocused && !same) takeOver = S.neighboringBlockIDLocked(*src).value_or(BlockID());
  PaneRef anchorRef = *at;
  // Removing a pane can shift the handles of its tree, so an anchor in the same window is passed
  // along to be updated. An anchor in another window is untouched by the removal, and nothing is
  // passed.
  PaneRef* keep[] = {&anchorRef};
  if (!S.removeBlockRefLocked(*src, same ? std::span<PaneRef* const>(keep) : std::span<PaneRef* const>())) {
    restore();
    return base::Unexpected(base::Errorf("source block {} could not be removed", block.String()));
  }
  blockAnchor ba(anchor);
  auto inserted = D.insertLayoutCheckedLocked(anchorRef, layout::New(block), &ba, cfg.direction, cfg.side, cfg.ratio, false);
  if (!inserted) {
    restore();
    return base::Unexpected(inserted.error());
  }
  if (same) {
    // The focus is restored by block ID, as the handles from before the move may now name other
    // nodes. This also covers sf being the moved block itself.
    if (!S.restoreFocusLocked(sf)) {
      restore();
      return base::Unexpected(base::New("focused block disappeared during move"));
    }
  } else {
    // An emptied source has no pane to focus and is closed further down. Otherwise, if A is
    // focused beside B and A moves away, B takes the focus here and A gets it in the destination;
    // if B moves instead, A keeps it here and the destination keeps its own.
    if (S.holdsPanesLocked()) {
      BlockID want = movingFocused ? takeOver : sf;
      if (want.IsZero() || !S.restoreFocusLocked(want)) {
        restore();
        return base::Unexpected(base::New("source focus could not be restored after move"));
      }
    }
    if (!D.restoreFocusLocked(movingFocused ? block : df)) {
      restore();
      return base::Unexpected(base::New("destination focus could not be restored after move"));
    }
  }
  // anchorRef still holds the handle from before the insertion, and the new split is looked up at
  // that place. This must follow the insertion, which gives the split its public ID.
  res.CreatedSplitID = splitAt(D, anchorRef, D.layout_);
  if (!same && !S.holdsPanesLocked()) {
    bool expected = false;
    // The exchange lets one caller turn closing_ from false to true; finding it already true means
    // that another path is closing this window.
    if (!S.closing_.compare_exchange_strong(expected, true)) {
      restore();
      return base::Unexpected(invariantBroken("session: emptied move source unexpectedly entered closing twice"));
    }
    // The destination becomes active before the source leaves the list, so that the removal can
    // correct the index. With windows S and D, active_ becomes 1 here and 0 once S is gone.
    if (movingFocused) makeActive(windows_, active_, &D);
    if (!removeWindowLocked(srcw)) {
      // The snapshot does not include closing_, so the flag is cleared by hand.
      S.closing_.store(false);
      restore();
      return base::Unexpected(invariantBroken("session: committed move source window unexpectedly disappeared"));
    }
    // The window left the list: the active index was corrected by the removal.
    return res;
  }
  if (movingFocused) makeActive(windows_, active_, &D);
  return res;
}

base::Result<MoveBlockResult> Session::commitDetachedBlockMoveLocked(const std::shared_ptr<Window>& dstw,
                                                                     PaneRef anchorHint, const splitConfig& cfg,
                                                                     StagedPlacement& staged, const BlockID& block,
                                                                     const BlockID& anchor) {
  Window& D = *dstw;
  // Between staging and this point the block may have been closed, so it must still be registered,
  // open and marked as being placed.
  auto it = blocks_.find(block);
  if (it == blocks_.end() || it->second->state_ != blockState::open ||
      it->second->placement_ != blockPlacementState::inProgress) {
    return base::Unexpected(placementChangedf("source block {} closed during the request", block.String()));
  }
  if (!blockPlacedLocked(anchor)) {
    return base::Unexpected(placementChangedf("anchor block {} closed or left its window during the request", anchor.String()));
  }
  auto at = D.blockRefHintLocked(anchorHint, anchor);
  if (!at) return base::Unexpected(placementChangedf("anchor block {} moved during the request", anchor.String()));
  auto [df, dok] = D.focusedBlockLocked();
  if (!dok) return base::Unexpected(base::New("move destination has no valid focused block"));
  windowSnapshot ds = D.snapshotLocked();
  blockAnchor ba(anchor);
  PaneRef anchorRef = *at;
  auto inserted = D.insertLayoutCheckedLocked(anchorRef, layout::New(block), &ba, cfg.direction, cfg.side, cfg.ratio, false);
  if (!inserted) return base::Unexpected(inserted.error());
  // The destination's focus stays on the block that had it; attaching a block does not focus it.
  if (!D.restoreFocusLocked(df)) {
    D.restoreSnapshotLocked(ds);
    return base::Unexpected(base::New("destination focus could not be restored after attach"));
  }
  // The staged placement is committed after the last step that can fail, so every error return
  // above leaves it uncommitted. RemovedSplitID stays zero, as the block had no pane to leave.
  staged.commitLocked();
  MoveBlockResult res;
  res.CreatedSplitID = splitAt(D, anchorRef, D.layout_);
  return res;
}

// ---------------------------------------------------------------- FloatBlock

base::Result<Session::NewLayerResult> Session::FloatBlock(double x, double y, double w, double h, const BlockID& block) {
  if (block.IsZero()) return base::Unexpected(validationErrorf("block_id is required"));
  JOV_ASSIGN_OR_RETURN(layout::FloatingRect rect, floatingLayerRect(x, y, w, h));
  // Just one block matters here, so the zero ID fills the anchor's place and its count is ignored.
  // Unlike MoveBlock, a block without a pane is refused.
  auto [b, unused] = countPlacements(block, BlockID());
  (void)unused;
  if (b.count != 1) return base::Unexpected(base::MakeError<BlockPlacementError>(block, b.count));
  beforeCommit("float");
  NewLayerResult out;
  base::Error err = mutateWindows({b.window}, [&]() -> base::Error {
    Window& W = *b.window;
    if (!blockPlacedLocked(block)) return placementChangedf("block {} closed or left its window during the request", block.String());
    auto ref = W.blockRefHintLocked(b.ref, block);
    if (!ref) return placementChangedf("block {} moved during the request", block.String());
    // Layer 0 is the base layer, so any other ID means that the block already floats.
    if (ref->LayerID != 0) {
      LayerID pub = W.publicLayerIDLocked(ref->LayerID);
      if (pub.IsZero()) return invariantBroken("session: floating layout layer has no public identity");
      return validationErrorf("block {} is already in floating layer {}", block.String(), pub.String());
    }
    auto [f, ok] = W.focusedBlockLocked();
    if (!ok) return base::Errorf("block {} window has no valid focused block", block.String());
    windowSnapshot snap = W.snapshotLocked();
    PaneRef focus = W.focused_;
    // Float changes the base tree and adds a layer, so a copy of the focus is passed along for
    // updating and then set again. The check below demands that it still names the same block as
    // before.
    PaneRef* keep[] = {&focus};
    auto moved = W.layout_.Float(*ref, keep, rect);
    if (!moved) return base::Errorf("block {} could not be moved into a floating layer", block.String());
    W.setFocusLocked(focus);
    if (W.focusedBlockLocked() != std::pair<BlockID, bool>{f, true}) {
      W.restoreSnapshotLocked(snap);
      return placementChangedf("focus changed while floating block {}", block.String());
    }
    // The public ID is registered once the focus check has passed. Taking the pane out can also
    // remove a split from the base tree, hence the reconciling after it.
    out.layerID = W.registerLayerLocked(moved->LayerID);
    W.reconcileSplitIDsLocked();
    out.revision = markViewChangedLocked();
    return {};
  });
  if (err) return base::Unexpected(err);
  reconcileFocusAndEmitViewChange(out.revision);
  return out;
}

// ---------------------------------------------------------------- SwapBlocks

base::Result<uint64_t> Session::SwapBlocks(const BlockID& block, const BlockID& other) {
  if (block.IsZero()) return base::Unexpected(validationErrorf("block_id is required"));
  if (other.IsZero()) return base::Unexpected(validationErrorf("other_block_id is required"));
  if (block == other) return base::Unexpected(validationErrorf("block_id and other_block_id must differ"));
  auto pb = blockPlacement(block);
  if (!pb) return base::Unexpected(base::MakeError<BlockPlacementError>(block, 0));
  auto po = blockPlacement(other);
  if (!po) return base::Unexpected(base::MakeError<BlockPlacementError>(other, 0));
  beforeCommit("swap");
  uint64_t rev = 0;
  base::Error err = mutateWindows({pb->window, po->window}, [&]() -> base::Error {
    for (const BlockID& id : {block, other}) {
      if (!blockPlacedLocked(id)) return placementChangedf("block {} closed or left its window during the request", id.String());
    }
    auto rb = pb->window->blockRefHintLocked(pb->ref, block);
    if (!rb) return placementChangedf("block {} moved during the request", block.String());
    auto ro = po->window->blockRefHintLocked(po->ref, other);
    if (!ro) return placementChangedf("block {} moved during the request", other.String());
    BlockID f;
    auto active = activeWindowLocked();
    // f stays zero when the active window holds neither block, and the focus step below then does
    // nothing, because both IDs were checked to be non-zero.
    if (active == pb->window || active == po->window) f = active->focusedBlockLocked().first;
    // The two leaves trade values and the tree keeps its shape, so rb, ro, the ratios and the
    // split IDs all stay valid and nothing needs reconciling.
    auto setLeaf = [](Window& w, PaneRef ref, const BlockID& v) {
      auto layer = w.layout_.Layer(ref.LayerID);
      return layer && layer->Tiled && layer->Tiled->SetLeafValue(ref.Handle, v);
    };
    if (!setLeaf(*pb->window, *rb, other)) {
      return invariantBroken("session: checked swap panes could not take their blocks");
    }
    if (!setLeaf(*po->window, *ro, block)) {
      // The first pane has already taken the other block, so it gets its own back; otherwise one
      // block would be shown twice and the other nowhere.
      setLeaf(*pb->window, *rb, block);
      return invariantBroken("session: checked swap panes could not take their blocks");
    }
    // The focus follows the block, not the pane. If A is focused in the active window W1 and
    // trades places with B in W2, A now sits at ro, so W2 focuses that pane and becomes active.
    if (f == block) {
      po->window->focusChangedLocked(*ro);
      makeActive(windows_, active_, po->window.get());
    } else if (f == other) {
      pb->window->focusChangedLocked(*rb);
      makeActive(windows_, active_, pb->window.get());
    }
    rev = markViewChangedLocked();
    return {};
  });
  if (err) return base::Unexpected(err);
  reconcileFocusAndEmitViewChange(rev);
  return rev;
}

}  // namespace internal::session
