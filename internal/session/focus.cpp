// Focus and zoom inside windows, the active window, and window labels.
#include <shared_mutex>

#include "base/text/format.h"
#include "internal/session/session.h"

namespace internal::session {

using layout::PaneRef;

// ---------------------------------------------------------------- window steps

std::pair<bool, bool> Window::focusChangedLocked(PaneRef ref) {
  // The comparison has to come before setFocusLocked, because that call may overwrite focused_.
  // Setting and recording also run when the pane is already focused, so only the second value of
  // the pair tells a caller whether a new view revision is due.
  bool changed = !(ref == focused_);
  setFocusLocked(ref);
  recordFocusLocked();
  return {true, changed};
}

// The pair is {found, changed}. With no pane in that direction both are false and focused_ stays
// untouched.
std::pair<bool, bool> Window::focusDirectionLocked(layout::Direction d, bool wrap) {
  auto to = layout_.Goto(focused_, d, wrap);
  if (!to) return {false, false};
  return focusChangedLocked(*to);
}

std::pair<bool, bool> Window::focusNextLocked(bool wrap) {
  auto to = layout_.next(focused_, false);
  if (!to) {
    if (!wrap) return {false, false};
    // Wrapping is handled here, not by the layout. With panes A, B, C and focus on C, next finds
    // nothing and First gives A. If A is the sole pane, First gives the focused pane itself, which
    // is reported as nothing found.
    to = layout_.First();
    if (!to || *to == focused_) return {false, false};
  }
  return focusChangedLocked(*to);
}

std::pair<bool, bool> Window::focusPreviousLocked(bool wrap) {
  auto to = layout_.previous(focused_, false);
  if (!to) {
    if (!wrap) return {false, false};
    // Mirror of focusNextLocked: stepping back from the first pane continues at the last one, and
    // a single pane yields {false, false}.
    to = layout_.Last();
    if (!to || *to == focused_) return {false, false};
  }
  return focusChangedLocked(*to);
}

// The block last focused in the layer wins, provided it still resolves to a pane of this same
// layer, since it may have closed or moved since. Otherwise the leftmost leaf is taken. An empty
// layer would yield handle 0, which names no pane, so callers test for emptiness first.
PaneRef Window::layerPaneLocked(const layout::ConstLayer<BlockID>& layer) const {
  if (auto it = lastFocused_.find(layer.ID); it != lastFocused_.end()) {
    if (auto ref = blockRefLocked(it->second); ref && ref->LayerID == layer.ID) return *ref;
  }
  layout::Handle h = 0;
  if (layer.Tiled && !layer.Tiled->IsEmpty()) {
    // Bounded by the node count: a broken tree cannot loop forever.
    for (size_t steps = 0; steps < layer.Tiled->slots(); steps++) {
      const auto& n = layer.Tiled->Get(h);
      const auto* s = std::get_if<layout::Split>(&n);
      if (!s) break;
      // Following Left from the root at 0: if 0 is a split with Left 1, and 1 is a split with Left
      // 3, and 3 is a leaf, the result is handle 3.
      h = s->Left;
    }
  }
  return PaneRef{layer.ID, h};
}

// Scans recentLayers_ from the front and stops at the first layer that still holds panes. Entries
// whose layer has gone or is empty are skipped, so the list may be stale without harm here.
std::optional<PaneRef> Window::recentPaneLocked(layout::LayerID excluded, bool includeMinimized) const {
  for (layout::LayerID l : recentLayers_) {
    if (l == excluded) continue;
    auto layer = layout_.Layer(l);
    if (!layer || !layer->Tiled || layer->Tiled->IsEmpty()) continue;
    if (layer->State == layout::LayerState::minimized && !includeMinimized) continue;
    return layerPaneLocked(*layer);
  }
  return std::nullopt;
}

// Last resort for finding a pane when no visible one is left: recent layers with minimized ones
// allowed, then the tiled layer 0, then the first floating layer that has panes. The result is
// empty only if no layer other than the excluded one holds a pane.
std::optional<PaneRef> Window::minimizedFocusLocked(layout::LayerID excluded) const {
  if (auto r = recentPaneLocked(excluded, true)) return r;
  if (excluded != 0) {
    auto tiled = layout_.Layer(0);
    if (tiled && tiled->Tiled && !tiled->Tiled->IsEmpty()) return layerPaneLocked(*tiled);
  }
  std::optional<PaneRef> out;
  for (layout::LayerID l : layout_.floatingOrder()) {
    if (l == excluded) continue;
    auto layer = layout_.Layer(l);
    if (!layer || !layer->Tiled || layer->Tiled->IsEmpty()) continue;
    out = layerPaneLocked(*layer);
    break;
  }
  return out;
}

// Acts on the focused block alone. A zero b accepts whatever is focused, while any other b must
// match it. The early returns give an empty result, which ZoomBlock reads as not applied.
ZoomResult Window::zoomBlockLocked(std::optional<bool> zoom, const BlockID& b) {
  auto [f, ok] = focusedBlockLocked();
  if (!ok) return {};
  if (!b.IsZero() && b != f) return {};
  // Tiled and floating panes keep separate zoom slots, so zooming in a floating layer leaves the
  // tiled zoom in place.
  BlockID& slot = focused_.LayerID != 0 ? floatingZoom_ : tiledZoom_;
  bool was = slot == f;
  // Without an explicit value this toggles. If the slot already holds f, was is true, want becomes
  // false, and the slot is reset to the zero ID. If it holds another block, f replaces that block.
  bool want = zoom ? *zoom : !was;
  slot = want ? f : BlockID();
  return ZoomResult{f, want, want != was, true};
}

// ---------------------------------------------------------------- the protocol for one chosen window

base::Error Session::mutateChosenWindow(const std::function<base::Result<std::shared_ptr<Window>>()>& choose,
                                        const std::function<base::Error(Window&)>& change) {
  // mu_ stays held from the choice to the end of the change, so the active window cannot switch in
  // between. Since mu_ is already locked exclusively, choose and change must not lock it again,
  // and callers emit their events after this returns.
  std::unique_lock lock(mu_);
  JOV_CHECK_ERR(mutationErrLocked());
  JOV_ASSIGN_OR_RETURN(std::shared_ptr<Window> w, choose());
  return mutateWindowsLocked({w}, [&]() -> base::Error {
    // A window can still be in the list while its closing flag is set, as CloseLayer does before
    // removing it. Such a window is refused here before change runs.
    if (w->closing_.load()) return base::Errorf("{}: {}", ErrWindowClosing, w->id_.String());
    return change(*w);
  });
}

base::Result<std::shared_ptr<Window>> Session::activeWindowOrErrLocked() const {
  auto w = activeWindowLocked();
  if (!w) return base::Unexpected(ErrNoWindows);
  return w;
}

// Both conditions matter, because a block can be known to the session and yet be detached or on
// its way out. CloseLayer, for one, detaches blocks before it marks them closing.
bool Session::blockPlacedLocked(const BlockID& id) const {
  auto it = blocks_.find(id);
  return it != blocks_.end() && it->second->state_ == blockState::open &&
         it->second->placement_ == blockPlacementState::placed;
}

// ---------------------------------------------------------------- labels and the active window

base::Result<uint64_t> Session::SetWindowLabel(std::string_view text, const WindowID& id) {
  // The text is checked before the window is looked up, so a bad label is reported even for an
  // unknown window.
  JOV_ASSIGN_OR_RETURN(Label l, normalizeLabel(text));
  auto w = GetWindow(id);
  if (!w) return base::Unexpected(base::MakeError<WindowNotFoundError>(id, false));
  if (l.empty()) l = defaultWindowLabel(id);
  uint64_t rev = 0;
  bool changed = false;
  base::Error err = mutateWindows({w}, [&]() -> base::Error {
    rev = viewRevision_;
    // Setting the same label again succeeds with the current revision and sends no event.
    if (w->label_ == l) return {};
    w->label_ = l;
    if (state_ == sessionState::open) emitToListeners(apitypes::WindowLabelChanged{w->id_, l});
    rev = markViewChangedLocked();
    changed = true;
    return {};
  });
  if (err) {
    // The window may close between GetWindow and the mutation. The caller then gets the same
    // not-found error as if the lookup had failed.
    if (base::As<windowClosedError>(err) != nullptr) return base::Unexpected(base::MakeError<WindowNotFoundError>(id, false));
    return base::Unexpected(err);
  }
  if (changed) emitSessionViewChanged(rev);
  return rev;
}

base::Result<uint64_t> Session::FocusWindow(const WindowID& id) {
  if (id.IsZero()) return base::Unexpected(validationErrorf("window_id is required"));
  uint64_t rev;
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    JOV_CHECK_ERR(mutationErrLocked());
    int idx = -1;
    for (size_t i = 0; i < windows_.size(); i++) {
      if (windows_[i]->id_ == id) {
        idx = int(i);
        break;
      }
    }
    if (idx < 0) return base::Unexpected(base::MakeError<WindowNotFoundError>(id, false));
    rev = viewRevision_;
    // active_ is an index into windows_, not an ID, so it is valid only as long as the list keeps
    // its order. Focusing the window that is already active returns the current revision without
    // an event.
    if (idx != active_) {
      active_ = idx;
      rev = markViewChangedLocked();
      changed = true;
    }
  }
  // The inner block has released mu_ by now. The revision was taken under the lock, so the event
  // carries the number that belongs to this change.
  if (changed) reconcileFocusAndEmitViewChange(rev);
  return rev;
}

Session::FocusMoveResult Session::focusRelativeWindow(int step, bool wrap) {
  uint64_t rev;
  {
    std::unique_lock lock(mu_);
    int n = int(windows_.size());
    if (n == 0 || active_ < 0 || active_ >= n) return {false, viewRevision_};
    int target = active_ + step;
    if (target < 0 || target >= n) {
      if (!wrap) return {false, viewRevision_};
      // Overshooting lands on the opposite end. With three windows and index 2 active, a step of 1
      // gives 3, which becomes 0. With a single window the target comes back to the active index
      // and the next check reports no change.
      target = step < 0 ? n - 1 : 0;
    }
    if (target == active_) return {false, viewRevision_};
    active_ = target;
    rev = markViewChangedLocked();
  }
  reconcileFocusAndEmitViewChange(rev);
  return {true, rev};
}

Session::FocusMoveResult Session::FocusNextWindow(bool wrap) { return focusRelativeWindow(1, wrap); }
Session::FocusMoveResult Session::FocusPreviousWindow(bool wrap) { return focusRelativeWindow(-1, wrap); }

// ---------------------------------------------------------------- moving focus

base::Result<Session::FocusMoveResult> Session::focusRelativePane(
    const std::function<std::pair<bool, bool>(Window&)>& step) {
  FocusMoveResult out;
  base::Error err = mutateChosenWindow([&] { return activeWindowOrErrLocked(); },
                                       [&](Window& w) -> base::Error {
                                         // A missing neighbour is not an error: the caller gets
                                         // success, the current revision and changed left as it
                                         // was.
                                         auto [found, changed] = step(w);
                                         (void)found;
                                         out.revision = viewRevision_;
                                         if (changed) {
                                           out.revision = markViewChangedLocked();
                                           out.changed = true;
                                         }
                                         return {};
                                       });
  if (err) return base::Unexpected(err);
  if (out.changed) reconcileFocusAndEmitViewChange(out.revision);
  return out;
}

base::Result<Session::FocusMoveResult> Session::FocusDirection(layout::Direction d, bool wrap) {
  // An enum value can be cast from any integer, so the range is checked before the layout sees it.
  if (int(d) < 0 || int(d) > 3) {
    return base::Unexpected(validationErrorf("invalid focus direction {}", base::Quote(layout::String(d))));
  }
  return focusRelativePane([&](Window& w) { return w.focusDirectionLocked(d, wrap); });
}

base::Result<Session::FocusMoveResult> Session::FocusNextPane(bool wrap) {
  return focusRelativePane([&](Window& w) { return w.focusNextLocked(wrap); });
}

base::Result<Session::FocusMoveResult> Session::FocusPreviousPane(bool wrap) {
  return focusRelativePane([&](Window& w) { return w.focusPreviousLocked(wrap); });
}

base::Result<Session::placedBlock> Session::focusPlacedBlock(const BlockID& id) {
  if (id.IsZero()) return base::Unexpected(validationErrorf("block_id is required"));
  JOV_CHECK_ERR(mutationErr());
  // The placement is looked up before the window is locked, so it is just a starting point.
  // Everything it says is tested again inside the mutation.
  auto where = blockPlacement(id);
  if (!where) return base::Unexpected(base::MakeError<BlockPlacementError>(id, 0));
  beforeCommit("focus");
  placedBlock out{where->window, 0};
  bool changed = false;
  base::Error err = mutateWindows({where->window}, [&]() -> base::Error {
    Window& w = *where->window;
    if (!blockPlacedLocked(id)) return placementChangedf("block {} closed or left its window during the request", id.String());
    // The earlier pane reference is passed as a hint, and the pane focused is the one returned
    // now, so a layout change in between cannot send focus to an old handle.
    auto ref = w.blockRefHintLocked(where->ref, id);
    if (!ref) return placementChangedf("block {} moved during the request", id.String());
    auto [ok, focusChanged] = w.focusChangedLocked(*ref);
    (void)ok;
    out.revision = viewRevision_;
    // Focusing a block also activates its window. A pane that already has focus in an inactive
    // window therefore still counts as a change.
    if (focusChanged || activeWindowLocked() != where->window) {
      for (size_t i = 0; i < windows_.size(); i++) {
        if (windows_[i] == where->window) active_ = int(i);
      }
      out.revision = markViewChangedLocked();
      changed = true;
    }
    return {};
  });
  if (err) return base::Unexpected(err);
  if (changed) reconcileFocusAndEmitViewChange(out.revision);
  return out;
}

base::Result<uint64_t> Session::FocusBlock(const BlockID& id) {
  JOV_ASSIGN_OR_RETURN(placedBlock p, focusPlacedBlock(id));
  return p.revision;
}

base::Result<Session::ZoomOutcome> Session::ZoomBlock(const BlockID& block, const WindowID& window,
                                                      std::optional<bool> zoom) {
  if (!block.IsZero() && !window.IsZero()) {
    return base::Unexpected(validationErrorf("block_id and window_id are mutually exclusive"));
  }
  if (!block.IsZero()) {
    // This step commits by itself. If the zoom below fails, the block keeps the focus it was given
    // here.
    auto focused = focusPlacedBlock(block);
    if (!focused) return base::Unexpected(focused.error());
  }
  ZoomOutcome out;
  WindowID chosenID;
  // Runs with mu_ held, so it searches windows_ directly. When a block was given, window is zero
  // and the active window is used, which focusPlacedBlock has just set.
  auto choose = [&]() -> base::Result<std::shared_ptr<Window>> {
    if (window.IsZero()) return activeWindowOrErrLocked();
    for (const auto& w : windows_) {
      if (w->id_ == window) return w;
    }
    return base::Unexpected(base::MakeError<WindowNotFoundError>(window, false));
  };
  base::Error err = mutateChosenWindow(choose, [&](Window& w) -> base::Error {
    chosenID = w.id_;
    out.result = w.zoomBlockLocked(zoom, block);
    out.revision = viewRevision_;
    if (out.result.Changed) out.revision = markViewChangedLocked();
    return {};
  });
  if (err) return base::Unexpected(err);
  // For a given block this means focus moved elsewhere between the two locked steps, so
  // zoomBlockLocked saw a different focused block. Without one, the window had no focused block at
  // all.
  if (!out.result.Applied) {
    if (block.IsZero()) {
      return base::Unexpected(
          base::Errorf("{}: window {} has no focused block to zoom", ErrBlockNotFound, chosenID.String()));
    }
    return base::Unexpected(placementChangedf("block {} lost focus before it was zoomed", block.String()));
  }
  if (out.result.Changed) emitSessionViewChanged(out.revision);
  return out;
}

}  // namespace internal::session
