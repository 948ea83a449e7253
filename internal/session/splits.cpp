// Requested layouts of new blocks, anchors, new splits beside a block or a
// split, and resizing the split between two blocks.
#include <cmath>
#include <shared_mutex>

#include "base/text/format.h"
#include "internal/session/session.h"

namespace internal::session {

using layout::PaneRef;

// ---------------------------------------------------------------- requested layouts

base::Result<double> normalizedSplitRatio(double ratio) {
  // Zero means the ratio was not given, and becomes an even split.
  if (ratio == 0) return 0.5;
  // Both ends are excluded, since 0 or 1 would leave one side without space. NaN passes neither
  // range test, so isfinite is what catches it.
  if (!std::isfinite(ratio) || ratio <= 0 || ratio >= 1) {
    return base::Unexpected(validationErrorf("split ratio must be greater than 0 and less than 1"));
  }
  return ratio;
}

namespace {

base::Error invalidDirection(layout::SplitDirection d) {
  return validationErrorf("invalid split direction {}", base::Quote(layout::String(d)));
}

}  // namespace

base::Error validateLayoutReq(const LayoutReq* req) {
  if (!req) return validationErrorf("layout is required");
  return req->Validate();
}

bool LayoutReq::operator==(const LayoutReq& o) const { return Block == o.Block && Split == o.Split; }

base::Error LayoutReq::Validate() const {
  // The two flags are equal when both or neither are set, so one comparison refuses both cases.
  if (Block.has_value() == Split.has_value()) return validationErrorf("layout must contain exactly one of block or split");
  if (Block) return asValidationError(Block->Validate());
  return Split->Validate();
}

base::Error LayoutSplitReq::Validate() const {
  // The direction may hold a number outside the enum; 0 and 1 are the valid values.
  if (static_cast<uint8_t>(Direction) > 1) return invalidDirection(Direction);
  if (auto r = normalizedSplitRatio(Ratio); !r) return r.error();
  if (!Before) return validationErrorf("layout split before child is required");
  if (!After) return validationErrorf("layout split after child is required");
  // Recursion wraps the child's error at each level, so a bad ratio deep in the request reads as a
  // path, such as before, then after, then the ratio message.
  if (base::Error err = Before->Validate()) return validationErrorf("layout split before: {}", err);
  if (base::Error err = After->Validate()) return validationErrorf("layout split after: {}", err);
  return {};
}

// Collects the leaves depth first, before side first. blockLayout hands out ids in this same
// order, so the two walks must change together. The pointers refer into req, which has to outlive
// them.
void layoutBlocks(const LayoutReq& req, std::vector<const BlockCreateReq*>& out) {
  if (req.Block) {
    out.push_back(&*req.Block);
    return;
  }
  if (!req.Split) return;
  if (req.Split->Before) layoutBlocks(*req.Split->Before, out);
  if (req.Split->After) layoutBlocks(*req.Split->After, out);
}

namespace {

// Rebuilds the requested shape by splitting a tree that starts as one leaf. For ((A, B), C) with
// ids a, b, c, it starts with a, splits that with b, then splits the pair with c.
struct layoutFiller {
  layout::Tiled<BlockID>& t;
  const std::vector<BlockID>& ids;
  // ids[0] is already in the tree as its first leaf.
  size_t next = 1;

  base::Error fill(const LayoutReq& req, layout::Handle h) {
    // A block request needs no work, as its leaf was placed by the caller.
    if (!req.Split) return {};
    const LayoutSplitReq& s = *req.Split;
    // The before side must be complete first: h then stands for that whole subtree, and the split
    // below puts the after side next to all of it. This also uses up the before side's ids first.
    if (s.Before) JOV_CHECK_ERR(fill(*s.Before, h));
    if (next >= ids.size()) return base::New("layout block id stream ended early");
    BlockID id = ids[next++];
    auto ratio = normalizedSplitRatio(s.Ratio);
    if (!ratio) return ratio.error();
    // The new leaf carries the first id of the after side; if that side is itself a split, the
    // next fill grows it from this leaf.
    auto leaf = t.SplitAt(h, s.Direction, layout::New(id), *ratio);
    if (!leaf) return base::New("layout has more blocks than a layer can hold");
    if (s.After) JOV_CHECK_ERR(fill(*s.After, *leaf));
    return {};
  }
};

}  // namespace

base::Result<layout::Tiled<BlockID>> blockLayout(const LayoutReq& req, const std::vector<BlockID>& ids) {
  if (ids.empty()) return base::Unexpected(base::New("layout has no block ids"));
  auto t = layout::New(ids[0]);
  layoutFiller f{t, ids};
  JOV_CHECK_ERR(f.fill(req, 0));
  // Each id must end up in exactly one leaf. Two leaves with three ids stop at next = 2 and are
  // refused.
  if (f.next != ids.size()) return base::Unexpected(base::New("layout has extra block ids"));
  return t;
}

// Makes the blocks one by one, then arranges their ids in a tree. On success the blocks are
// running but not yet part of a window layout, so the caller has to place the tree or close it
// with CloseBlockTiled.
base::Result<layout::Tiled<BlockID>> Session::NewBlockTiled(const base::Context& ctx, const LayoutReq& req) {
  JOV_CHECK_ERR(req.Validate());
  std::vector<const BlockCreateReq*> reqs;
  layoutBlocks(req, reqs);
  std::vector<BlockID> ids;
  ids.reserve(reqs.size());
  base::Error err;
  for (const BlockCreateReq* b : reqs) {
    blk::Options opts;
    if (!b->Options.text.empty()) opts = blk::Options(b->Options);
    auto made = NewBlock(ctx, b->Flavor, {WithBlockLabel(b->Label.String()), WithBlockOptions(opts), withPlacementHold()});
    if (!made) {
      err = made.error();
      // Leaves the loop instead of returning, so the blocks made so far are torn down below. If
      // the third of three fails, ids holds the first two.
      break;
    }
    ids.push_back(made->id);
  }
  if (!err) {
    auto t = blockLayout(req, ids);
    if (t) return t;
    err = t.error();
  }
  closeBlocksTeardown(ids);
  return base::Unexpected(err);
}

void Session::CloseBlockTiled(const layout::Tiled<BlockID>& tree) {
  std::vector<BlockID> ids;
  tree.Values([&](const BlockID& b) {
    ids.push_back(b);
    return true;
  });
  closeBlocksTeardown(ids);
}

// ---------------------------------------------------------------- anchors

bool blockAnchor::matchesLocked(const Window&, const layout::Node<BlockID>& node) const {
  const auto* leaf = std::get_if<layout::Leaf<BlockID>>(&node);
  return leaf && leaf->Value == id_;
}

base::Result<PaneRef> blockAnchor::resolveLocked(const Session& s, const Window& w) const {
  // The request found its window without keeping a lock, so the anchor is looked up again at
  // commit. This first test asks the session whether the block is still placed; the next one asks
  // whether it is in this window, which fails if it moved to another.
  if (!s.blockPlacedLocked(id_)) {
    return base::Unexpected(placementChangedf("anchor block {} closed or left its window during the request", id_.String()));
  }
  auto ref = w.blockRefLocked(id_);
  if (!ref) return base::Unexpected(placementChangedf("anchor block {} moved during the request", id_.String()));
  return *ref;
}

base::Result<std::shared_ptr<Window>> blockAnchor::window(const Session& s) const {
  auto where = s.blockPlacement(id_);
  if (!where) return base::Unexpected(base::MakeError<BlockPlacementError>(id_, 0));
  return where->window;
}

bool splitAnchor::matchesLocked(const Window& w, const layout::Node<BlockID>& node) const {
  const auto* sp = std::get_if<layout::Split>(&node);
  // Layout splits have their own ids, so the node's id is translated to the public one before
  // comparing.
  return sp && w.publicSplitIDLocked(sp->ID) == id_;
}

base::Result<PaneRef> splitAnchor::resolveLocked(const Session&, const Window& w) const {
  auto ref = w.splitRefLocked(id_);
  if (!ref) {
    return base::Unexpected(
        placementChangedf("anchor split {} was removed or left its window during the request", id_.String()));
  }
  return *ref;
}

base::Result<std::shared_ptr<Window>> splitAnchor::window(const Session& s) const {
  // The answer may be out of date as soon as it is returned; resolveLocked checks it again under
  // the commit's locks.
  auto w = s.windowWithSplit(id_);
  if (!w) return base::Unexpected(base::MakeError<SplitNotFoundError>(id_));
  return w;
}

// Gives null when the id names neither a block nor a split. NewSplit treats a null anchor as a
// request to use the focused block.
std::shared_ptr<const Anchor> anchorFor(const apitypes::AnchorID& id) {
  if (auto b = id.Block()) return std::make_shared<blockAnchor>(*b);
  if (auto s = id.Split()) return std::make_shared<splitAnchor>(*s);
  return nullptr;
}

base::Result<std::shared_ptr<Window>> Session::AnchorWindow(const Anchor& anchor) const { return anchor.window(*this); }

std::shared_ptr<Window> Session::windowWithSplit(const SplitID& id) const {
  for (const auto& w : windowsSnapshot()) {
    // Locks one window at a time, for the length of one test, so no two window locks are held
    // together.
    std::shared_lock r(w->mu_);
    if (w->splitRefLocked(id)) return w;
  }
  return nullptr;
}

// ---------------------------------------------------------------- split settings

base::Error splitConfig::validate() {
  if (static_cast<uint8_t>(direction) > 1) return invalidDirection(direction);
  if (side != layout::Side::before && side != layout::Side::after) {
    return validationErrorf("invalid split side {}", base::Quote(layout::String(side)));
  }
  // Writes the ratio back, so later code sees 0.5 where the option was left at 0.
  JOV_ASSIGN_OR_RETURN(ratio, normalizedSplitRatio(ratio));
  return {};
}

SplitOption WithSplitAnchor(std::shared_ptr<const Anchor> anchor) {
  return [anchor = std::move(anchor)](splitConfig& c) -> base::Error {
    c.anchor = anchor;
    return {};
  };
}
SplitOption WithSplitDirection(layout::SplitDirection d) {
  return [d](splitConfig& c) -> base::Error {
    c.direction = d;
    return {};
  };
}
SplitOption WithSplitSide(layout::Side side) {
  return [side](splitConfig& c) -> base::Error {
    c.side = side;
    return {};
  };
}
SplitOption WithSplitRatio(double ratio) {
  return [ratio](splitConfig& c) -> base::Error {
    c.ratio = ratio;
    return {};
  };
}
SplitOption WithSplitFocus() {
  return [](splitConfig& c) -> base::Error {
    c.focus = true;
    return {};
  };
}

// Options run in order and a later one overwrites an earlier one for the same field. Checks on the
// values wait until all have run, so just the final settings count. Empty options are skipped.
base::Result<splitConfig> applySplitOptions(const std::vector<SplitOption>& options) {
  splitConfig cfg;
  for (const auto& o : options) {
    if (!o) continue;
    if (base::Error err = o(cfg)) return base::Unexpected(asValidationError(err));
  }
  JOV_CHECK_ERR(cfg.validate());
  return cfg;
}

// Moves share the split settings, and with them the same default ratio and checks.
MoveBlockOption WithMoveBlockDirection(layout::SplitDirection d) { return WithSplitDirection(d); }
MoveBlockOption WithMoveBlockSide(layout::Side side) { return WithSplitSide(side); }
MoveBlockOption WithMoveBlockRatio(double ratio) { return WithSplitRatio(ratio); }
base::Result<splitConfig> applyMoveBlockOptions(const std::vector<MoveBlockOption>& options) {
  return applySplitOptions(options);
}

// ---------------------------------------------------------------- new splits

base::Result<Session::NewSplitResult> Session::NewSplit(const layout::Tiled<BlockID>& tree,
                                                        std::vector<SplitOption> options) {
  // Settings and tree are checked first, then the window is found, the blocks are staged, and the
  // layout changes inside mutateWindows. Focus and view events follow after that.
  JOV_ASSIGN_OR_RETURN(splitConfig cfg, applySplitOptions(options));
  if (tree.IsEmpty()) return base::Unexpected(validationErrorf("split layout is empty"));
  std::shared_ptr<Window> w;
  if (cfg.anchor) {
    JOV_ASSIGN_OR_RETURN(w, cfg.anchor->window(*this));
  } else {
    // Session lock first, then the window's. Both are released at the end of this branch, before
    // staging.
    std::shared_lock r(mu_);
    JOV_CHECK_ERR(mutationErrLocked());
    JOV_ASSIGN_OR_RETURN(w, activeWindowOrErrLocked());
    std::shared_lock wr(w->mu_);
    auto [b, ok] = w->focusedBlockLocked();
    if (!ok) return base::Unexpected(base::New("focused pane not found"));
    // Pins the block focused now; if focus moves before the commit, the split still lands beside
    // this one.
    cfg.anchor = std::make_shared<blockAnchor>(b);
  }
  if (w->closing_.load()) return base::Unexpected(base::Errorf("{}: {}", ErrWindowClosing, w->id_.String()));
  std::vector<BlockID> ids;
  tree.Values([&](const BlockID& b) {
    ids.push_back(b);
    return true;
  });
  auto staged = stageSeq(ids);
  if (!staged) {
    // A closing session is not the caller's mistake, so this error keeps its kind while others
    // become validation errors.
    if (base::Is(staged.error(), ErrSessionClosing)) return base::Unexpected(staged.error());
    return base::Unexpected(asValidationError(staged.error()));
  }
  beforeCommit("split");
  NewSplitResult out;
  base::Error err = mutateWindows({w}, [&]() -> base::Error {
    auto rev = commitNewSplit(w, tree, cfg, *staged, out.splitIDs);
    if (!rev) return rev.error();
    out.revision = *rev;
    return {};
  });
  if (err) return base::Unexpected(err);
  reconcileFocusAndEmitViewChange(out.revision);
  return out;
}

base::Result<uint64_t> Session::commitNewSplit(const std::shared_ptr<Window>& win, const layout::Tiled<BlockID>& tree,
                                               const splitConfig& cfg, StagedPlacement& staged,
                                               std::vector<SplitID>& ids) {
  Window& w = *win;
  // Resolved before anything is changed, so a lost anchor leaves the window as it was.
  JOV_ASSIGN_OR_RETURN(PaneRef at, cfg.anchor->resolveLocked(*this, w));
  // Remembered as a block id, because inserting the tree can change which handle a pane has.
  // Without the focus option, focus is put back on this block below.
  auto [focusedBefore, ok] = w.focusedBlockLocked();
  if (!ok) return base::Unexpected(base::New("split window has no valid focused block"));
  // The state before the insertion, passed along with the window when an invariant turns out to be
  // broken.
  windowSnapshot snap = w.snapshotLocked();
  JOV_ASSIGN_OR_RETURN(PaneRef root, w.insertLayoutCheckedLocked(at, tree, cfg.anchor.get(), cfg.direction, cfg.side,
                                                                  cfg.ratio, cfg.focus));
  auto layer = w.layout_.Layer(at.LayerID);
  if (!layer || !layer->Tiled) return base::Unexpected(invariantBroken("session: inserted split layer unexpectedly disappeared", &w, &snap));
  // After the insertion the anchor's handle holds the new split, with the old content beneath it.
  const auto* sp = std::get_if<layout::Split>(&layer->Tiled->Get(at.Handle));
  if (!sp) return base::Unexpected(invariantBroken("session: inserted split layer unexpectedly disappeared", &w, &snap));
  ids.clear();
  // The joining split comes first, followed by those inside the grafted tree. A tree of three
  // blocks has two splits, so ids ends with three entries.
  ids.push_back(w.publicSplitIDLocked(sp->ID));
  layer->Tiled->SplitsFrom(root.Handle, [&](const layout::Split& s) {
    ids.push_back(w.publicSplitIDLocked(s.ID));
    return true;
  });
  if (cfg.focus) {
    // The grafted tree's first leaf, not the layer's.
    layout::Handle h = root.Handle;
    // Follows the left child down to a leaf. The slot count bounds the walk, so a damaged tree
    // cannot make it endless.
    for (size_t steps = 0; steps < layer->Tiled->slots(); steps++) {
      const auto* s = std::get_if<layout::Split>(&layer->Tiled->Get(h));
      if (!s) break;
      h = s->Left;
    }
    w.focusChangedLocked(PaneRef{root.LayerID, h});
    // Focusing the new split also makes its window the active one.
    for (size_t i = 0; i < windows_.size(); i++) {
      if (windows_[i] == win) active_ = int(i);
    }
  } else if (!w.restoreFocusLocked(focusedBefore)) {
    return base::Unexpected(invariantBroken("session: focused block disappeared while inserting split", &w, &snap));
  }
  // Reached after every check has passed; an earlier return leaves the placement uncommitted.
  staged.commitLocked();
  return markViewChangedLocked();
}

// ---------------------------------------------------------------- resizing

base::Result<uint64_t> Session::ResizeSplit(layout::SplitDirection d, double ratio, const BlockID& before,
                                            const BlockID& after) {
  // Finds both blocks without keeping a lock, then checks their places again inside mutateWindows
  // before touching the ratio. Returns the view revision that holds afterwards.
  if (before.IsZero()) return base::Unexpected(validationErrorf("before_block_id is required"));
  if (after.IsZero()) return base::Unexpected(validationErrorf("after_block_id is required"));
  if (before == after) return base::Unexpected(validationErrorf("before_block_id and after_block_id must differ"));
  if (static_cast<uint8_t>(d) > 1) return base::Unexpected(validationErrorf("direction must be horizontal or vertical"));
  // Zero is refused here, unlike for a new split, where it stands for the default.
  if (!std::isfinite(ratio) || ratio <= 0 || ratio >= 1) {
    return base::Unexpected(validationErrorf("ratio must be finite, greater than 0, and less than 1"));
  }
  JOV_CHECK_ERR(mutationErr());
  auto pb = blockPlacement(before);
  if (!pb) return base::Unexpected(base::MakeError<BlockPlacementError>(before, 0));
  auto pa = blockPlacement(after);
  if (!pa) return base::Unexpected(base::MakeError<BlockPlacementError>(after, 0));
  beforeCommit("resize");
  uint64_t rev = 0;
  bool changed = false;
  base::Error err = mutateWindows({pb->window, pa->window}, [&]() -> base::Error {
    // Set first, so a resize that changes nothing returns the current revision.
    rev = viewRevision_;
    if (pb->window != pa->window) {
      return validationErrorf("blocks {} and {} are not in the same window", before.String(), after.String());
    }
    if (!blockPlacedLocked(before)) {
      return placementChangedf("before block {} closed or left its window during the request", before.String());
    }
    if (!blockPlacedLocked(after)) {
      return placementChangedf("after block {} closed or left its window during the request", after.String());
    }
    Window& w = *pb->window;
    // The pane found earlier serves as a hint only; the block id decides, so a block that changed
    // panes within the window can still be found.
    auto rb = w.blockRefHintLocked(pb->ref, before);
    if (!rb) return placementChangedf("before block {} moved during the request", before.String());
    auto ra = w.blockRefHintLocked(pa->ref, after);
    if (!ra) return placementChangedf("after block {} moved during the request", after.String());
    if (rb->LayerID != ra->LayerID) {
      return validationErrorf("blocks {} and {} are not in the same layer", before.String(), after.String());
    }
    if (w.layout_.IsEmpty()) return base::New("window layout is empty");
    auto layer = w.layout_.Layer(rb->LayerID);
    if (!layer || !layer->Tiled) return base::Errorf("layout layer {} not found", rb->LayerID);
    // The order of the two blocks matters: a split in direction d must have one on its before side
    // and the other on its after side. Swapped ids end in the error below.
    auto res = layer->Tiled->ResizeSplitBetween(d, rb->Handle, ra->Handle, ratio);
    if (!res) {
      return validationErrorf("no {} split has block {} before it and block {} after it", layout::String(d),
                              before.String(), after.String());
    }
    // Setting 0.5 on a split already at 0.5 neither marks the view changed nor sends an event.
    if (res->OldRatio == res->NewRatio) return {};
    rev = markViewChangedLocked();
    changed = true;
    return {};
  });
  if (err) return base::Unexpected(err);
  // Sent once mutateWindows has returned, and only for a real change.
  if (changed) emitSessionViewChanged(rev);
  return rev;
}

}  // namespace internal::session
