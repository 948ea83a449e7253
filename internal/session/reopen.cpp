// Putting an undone pane close back: beside its old sibling, alone in its
// old layer, in its window made again when the close took the window too,
// and else in a new window at the end of the list. Runs inside reopenBlocks
// with the session's write lock held.
#include <algorithm>
#include <shared_mutex>

#include "internal/session/session.h"

namespace internal::session {

using layout::PaneRef;

namespace {

// Keeps the cause in the message while base::Is still finds ErrPlaceGone, the one error on which
// reopenBlockLocked falls back to a new window.
base::Error placeGone(base::Error cause) { return base::Errorf("{}: {}", ErrPlaceGone, cause); }

}  // namespace

base::Error Session::reopenBlockLocked(const closedPlace& place, const BlockID& b) {
  base::Error err = reopenInPlaceLocked(place, b);
  if (!err) return {};
  // Only a place that is gone sends the pane to a window of its own; the
  // window limit, say, must keep the entry for a later try instead.
  if (!base::Is(err, ErrPlaceGone)) return err;
  // The empty label and zero IDs make reopenInWindowLocked choose a default label and new IDs, and
  // windows_.size() is the position after the last window.
  return reopenInWindowLocked(Label(), int(windows_.size()), std::nullopt, b, WindowID(), LayerID());
}

// With place.window set the window itself is made again. Otherwise the old window must still be
// listed and not be closing, and the pane returns beside its sibling or in its old layer.
base::Error Session::reopenInPlaceLocked(const closedPlace& place, const BlockID& b) {
  if (place.window) {
    return reopenInWindowLocked(place.window->label, place.window->index, place.layer, b, place.windowID,
                                place.window->tiledLayerID);
  }
  std::shared_ptr<Window> w;
  for (const auto& o : windows_) {
    if (o->id_ == place.windowID) w = o;
  }
  if (!w || w->closing_.load()) return ErrPlaceGone;
  return mutateWindowsLocked({w}, [&]() -> base::Error {
    if (place.split) return w->reopenBesideLocked(*this, *place.split, b);
    if (place.layer) return w->reopenLayerLocked(*place.layer, b);
    return ErrPlaceGone;
  });
}

// The sibling, a pane or a whole split, is the anchor, and the saved direction, side and ratio
// rebuild the split around it.
base::Error Window::reopenBesideLocked(const Session& s, const closedSplit& split, const BlockID& b) {
  auto anchor = anchorFor(split.sibling);
  if (!anchor) return ErrPlaceGone;
  auto at = anchor->resolveLocked(s, *this);
  if (!at) return placeGone(at.error());
  // Remembered by block and looked up again after the insertion, since the insertion may change
  // the focus and the pane's place in the tree.
  auto [focusedBefore, hadFocus] = focusedBlockLocked();
  auto root = insertLayoutCheckedLocked(*at, layout::New(b), anchor.get(), split.direction, split.side, split.ratio,
                                        false);
  if (!root) return placeGone(root.error());
  // The parent of the inserted pane is the split just made. It takes its old ID back unless a
  // split in this window already has that ID, as two must not share one.
  if (!split.splitID.IsZero() && !splitRefLocked(split.splitID)) {
    auto layer = layout_.Layer(root->LayerID);
    if (layer && layer->Tiled) {
      if (auto parent = layer->Tiled->Parent(root->Handle)) splitIDs_[parent->ID] = split.splitID;
    }
  }
  if (hadFocus) {
    if (auto ref = blockRefLocked(focusedBefore)) focused_ = *ref;
  }
  return {};
}

base::Error Window::reopenLayerLocked(const closedLayer& rec, const BlockID& b) {
  if (rec.tiled) {
    auto layer = layout_.Layer(0);
    // The tiled layer takes the pane back only while it is empty; otherwise the pane goes to a
    // window of its own.
    if (!layer || !layer->Tiled || !layer->Tiled->IsEmpty()) return ErrPlaceGone;
    // A full window counts as a lost place, so the pane gets a new window and does not wait for
    // room here.
    if (base::Error err = validatePaneLimitLocked(1)) return placeGone(err);
    *layer->Tiled = layout::New(b);
    return {};
  }
  auto added = addFloatingLocked(layout::New(b), rec.rect);
  if (!added) return placeGone(added.error());
  layout::LayerID id = *added;
  layout_.SetFloatingState(id, rec.state);
  // A zero below means the layer was the lowest. With B, C, D and C reopened, C goes above B, or
  // below D if B is gone; with both gone it stays where addFloatingLocked put it.
  if (rec.below.IsZero()) {
    layout_.Lower(id);
  } else if (auto below = internalLayerLocked(rec.below)) {
    layout_.MoveAbove(id, *below);
  } else if (auto above = rec.above.IsZero() ? std::nullopt : internalLayerLocked(rec.above)) {
    layout_.MoveBelow(id, *above);
  }
  // The old ID is used again only if no layer of the window has it now.
  if (!rec.layerID.IsZero() && !internalLayerLocked(rec.layerID)) {
    layerIDs_[id] = rec.layerID;
  } else {
    registerLayerLocked(id);
  }
  return {};
}

base::Error Session::reopenInWindowLocked(const Label& label, int index, const std::optional<closedLayer>& layer,
                                          const BlockID& b, const WindowID& windowID, const LayerID& tiledLayerID) {
  // Checked before anything is built, so a refusal leaves the session as it was.
  JOV_CHECK_ERR(windowLimitErrLocked());
  auto w = std::make_shared<Window>();
  bool taken = std::any_of(windows_.begin(), windows_.end(),
                           [&](const std::shared_ptr<Window>& o) { return o->id_ == windowID; });
  // A zero ID, or one that a listed window already has, is replaced by a new one.
  w->id_ = !windowID.IsZero() && !taken ? windowID : apitypes::NewWindowID();
  w->label_ = label.empty() ? defaultWindowLabel(w->id_) : label;
  w->layerIDs_ = {{0, tiledLayerID.IsZero() ? apitypes::NewLayerID() : tiledLayerID}};
  w->maxPanes_ = maxPanesPerWindow_;
  bool placed = false;
  if (layer && !layer->tiled) {
    w->layout_ = layout::Layered<BlockID>::NewLayered(layout::Tiled<BlockID>());
    // If the layout refuses the floating layer, placed stays false and the pane goes into the
    // tiled layer.
    if (auto id = w->layout_.AddFloating(layout::New(b), layer->rect)) {
      w->layout_.SetFloatingState(*id, layer->state);
      w->layerIDs_[*id] = layer->layerID.IsZero() ? apitypes::NewLayerID() : layer->layerID;
      placed = true;
    }
  }
  if (!placed) w->layout_ = layout::Layered<BlockID>::NewLayered(layout::New(b));
  // The first pane takes the focus; a layer that was minimized comes back
  // shown.
  if (auto first = w->layout_.First()) w->setFocusLocked(*first);
  w->recordFocusLocked();
  insertWindowLocked(w, index);
  return {};
}

// Tries the windows in list order and stops at the first that holds the block. If none does,
// active_ stays as it is.
void Session::focusReopenedBlockLocked(const BlockID& b) {
  for (size_t i = 0; i < windows_.size(); i++) {
    std::shared_ptr<Window> w = windows_[i];
    bool found = false;
    (void)mutateWindowsLocked({w}, [&]() -> base::Error {
      auto ref = w->blockRefLocked(b);
      if (!ref) return {};
      found = true;
      w->focusChangedLocked(*ref);
      return {};
    });
    if (found) {
      active_ = int(i);
      return;
    }
  }
}

int Window::PaneCount() const {
  // Takes the window's own lock, so a caller that already holds it must not come here.
  std::shared_lock r(mu_);
  return layout_.Count();
}

}  // namespace internal::session
