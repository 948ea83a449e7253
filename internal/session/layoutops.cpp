// Finding and inserting panes in a window's layered layout while its public
// ID tables and its focus stay consistent. The caller holds the window's
// lock; none of these raises the view revision.
#include "internal/session/session.h"

namespace internal::session {

using layout::PaneRef;

// splitIDs_ runs from internal to public IDs, so a public ID is found by scanning the values, and
// then the layers are searched for the tree that holds the split. The result is empty for a zero
// ID, an unknown ID, or an ID whose split is in no tree.
std::optional<PaneRef> Window::splitRefLocked(const SplitID& id) const {
  if (id.IsZero()) return std::nullopt;
  std::optional<layout::SplitID> internal;
  for (const auto& [k, v] : splitIDs_) {
    if (v == id) {
      internal = k;
      break;
    }
  }
  if (!internal) return std::nullopt;
  std::optional<PaneRef> found;
  layout_.Layers([&](const layout::ConstLayer<BlockID>& layer) {
    if (!layer.Tiled || layer.Tiled->IsEmpty()) return true;
    // Returning false ends the walk at the first layer that knows the split.
    if (auto h = layer.Tiled->SplitHandle(*internal)) {
      found = PaneRef{layer.ID, *h};
      return false;
    }
    return true;
  });
  return found;
}

// commitBlockMoveLocked asks this before it removes a focused pane, while the pane's handle still
// resolves, to learn which block takes over the focus.
std::optional<BlockID> Window::neighboringBlockIDLocked(PaneRef ref) const {
  auto next = layout_.PreviousOrNext(ref);
  if (!next) return std::nullopt;
  const auto* n = layout_.Get(*next);
  if (!n) return std::nullopt;
  if (const auto* leaf = std::get_if<layout::Leaf<BlockID>>(n)) return leaf->Value;
  return std::nullopt;
}

bool Window::restoreFocusLocked(const BlockID& b) {
  auto ref = blockRefLocked(b);
  if (!ref) return false;
  setFocusLocked(*ref);
  return true;
}

base::Result<PaneRef> Window::insertLayoutLocked(PaneRef at, const layout::Tiled<BlockID>& tree, const Anchor* anchor,
                                                 layout::SplitDirection d, layout::Side side, double ratio) {
  auto layer = layout_.Layer(at.LayerID);
  if (!layer || !layer->Tiled || !anchor) return base::Unexpected(ErrStaleSplit);
  layout::Tiled<BlockID>& t = *layer->Tiled;
  const auto* node = t.validHandle(at.Handle) ? t.liveNode(at.Handle) : nullptr;
  // The node now at the handle must still match the anchor, since the layout may have changed
  // after the caller found it.
  if (!node || !anchor->matchesLocked(*this, *node)) return base::Unexpected(ErrStaleSplit);
  if (tree.IsEmpty()) return base::Unexpected(ErrStaleSplit);
  JOV_CHECK_ERR(validatePaneLimitLocked(tree.Count()));
  layout::Handle h = at.Handle;
  layout::Handle focusHandle = focused_.Handle;
  std::vector<layout::Handle*> refs{&h};
  // A handle has meaning within its own layer, so the focus is passed along for updating when it
  // lies in the layer being split; a focus elsewhere stays as it is.
  if (focused_.LayerID == at.LayerID) refs.push_back(&focusHandle);
  auto root = t.SplitAt(h, d, tree, ratio, refs);
  if (!root) return base::Unexpected(base::Errorf("{}: the layer has no room for the new panes", ErrStaleSplit));
  if (focused_.LayerID == at.LayerID) focused_.Handle = focusHandle;
  if (side == layout::Side::before) t.swapChildren(h);
  // Until this runs the new split has no public ID, and publicSplitIDLocked would answer zero for
  // it.
  reconcileSplitIDsLocked();
  return PaneRef{at.LayerID, *root};
}

// The focus option is validated with the others but goes no further: insertLayoutLocked does not
// receive it, so the caller settles the focus afterwards.
base::Result<PaneRef> Window::insertLayoutCheckedLocked(PaneRef at, const layout::Tiled<BlockID>& tree,
                                                        const Anchor* anchor, layout::SplitDirection d,
                                                        layout::Side side, double ratio, bool focus) {
  splitConfig cfg;
  cfg.direction = d;
  cfg.side = side;
  cfg.ratio = ratio;
  cfg.focus = focus;
  if (cfg.validate() || tree.IsEmpty()) return base::Unexpected(ErrStaleSplit);
  return insertLayoutLocked(at, tree, anchor, cfg.direction, cfg.side, cfg.ratio);
}

base::Result<layout::LayerID> Window::addFloatingLocked(const layout::Tiled<BlockID>& tree, layout::FloatingRect rect) {
  JOV_CHECK_ERR(validatePaneLimitLocked(tree.Count()));
  auto id = layout_.AddFloating(tree, rect);
  if (!id) return base::Unexpected(base::New("could not allocate floating layer"));
  return *id;
}

std::optional<layout::LayerID> Window::internalLayerLocked(const LayerID& id) const {
  if (id.IsZero()) return std::nullopt;
  for (const auto& [k, v] : layerIDs_) {
    if (v == id) return k;
  }
  return std::nullopt;
}

// An unregistered layer gives the zero ID, which callers test with IsZero instead of handling an
// error.
LayerID Window::publicLayerIDLocked(layout::LayerID layer) const {
  auto it = layerIDs_.find(layer);
  return it == layerIDs_.end() ? LayerID() : it->second;
}

SplitID Window::publicSplitIDLocked(layout::SplitID id) const {
  auto it = splitIDs_.find(id);
  return it == splitIDs_.end() ? SplitID() : it->second;
}

// IDs, focus and zoom refer to panes and layers of the layout, so they go back together with it;
// restoring a part would leave handles that point into a different tree.
void Window::restoreSnapshotLocked(const windowSnapshot& snap) {
  label_ = snap.label;
  layerIDs_ = snap.layerIDs;
  splitIDs_ = snap.splitIDs;
  lastFocused_ = snap.lastFocused;
  recentLayers_ = snap.recentLayers;
  layout_ = snap.layout.Clone();
  focused_ = snap.focused;
  tiledZoom_ = snap.tiledZoom;
  floatingZoom_ = snap.floatingZoom;
  // Layer 0 is the base layer. A focused floating layer is set to normal whatever state the
  // snapshot's layout holds for it.
  if (focused_.LayerID != 0) layout_.SetFloatingState(focused_.LayerID, layout::LayerState::normal);
}

// The window is put back before the report when both w and snap are given. Callers that changed
// two windows restore them first and pass the text alone.
base::Error Session::invariantBroken(std::string_view text, Window* w, const windowSnapshot* snap) {
  if (w && snap) {
    w->restoreSnapshotLocked(*snap);
  }
  internalError(text);
  return base::Errorf("internal error: {}", text);
}

}  // namespace internal::session
