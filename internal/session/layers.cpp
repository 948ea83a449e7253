// Floating layers: made, closed with their blocks, moved, resized, stacked,
// minimized and shown. Every operation on an existing layer resolves the
// public ID under read locks, then commits under the protocol after a
// recheck that the window still maps the same internal layer to that ID.
#include <cmath>
#include <shared_mutex>

#include "base/text/format.h"
#include "internal/session/session.h"

namespace internal::session {

using layout::PaneRef;

namespace {

base::Error layerRequired() { return validationErrorf("layer_id is required"); }

// Unlike Window::layerPaneLocked this ignores focus history, which a newly added layer does not
// have. The step count is limited by the slot count, so a damaged tree still ends the walk.
PaneRef firstLeafFrom(const layout::Tiled<BlockID>& t, layout::Handle h, layout::LayerID layer) {
  for (size_t steps = 0; steps < t.slots(); steps++) {
    const auto* s = std::get_if<layout::Split>(&t.Get(h));
    if (!s) break;
    h = s->Left;
  }
  return PaneRef{layer, h};
}

}  // namespace

// ---------------------------------------------------------------- options and checks

LayerOption WithLayerWindow(WindowID id) {
  // The ID is captured by value because the option runs later, inside applyLayerOptions.
  return [id](layerConfig& c) -> base::Error {
    c.windowID = id;
    return {};
  };
}
LayerOption WithLayerFocus() {
  return [](layerConfig& c) -> base::Error {
    c.focus = true;
    return {};
  };
}

// Options run in order, so a later one overrides an earlier one that sets the same field. The
// first failure stops the run and is turned into a validation error.
base::Result<layerConfig> applyLayerOptions(const std::vector<LayerOption>& options) {
  layerConfig cfg;
  for (const auto& o : options) {
    // Calling an empty std::function would throw, so empty options are skipped.
    if (!o) continue;
    if (base::Error err = o(cfg)) return base::Unexpected(asValidationError(err));
  }
  return cfg;
}

base::Result<layout::FloatingRect> floatingLayerRect(double x, double y, double w, double h) {
  layout::FloatingRect r{x, y, w, h};
  if (!r.Valid()) {
    return base::Unexpected(validationErrorf(
        "bounds must be a finite normalized rectangle with positive size contained within the unit square"));
  }
  return r;
}

// Tells whether a stacking request would alter the order, so that repeated requests create no new
// revision. With a relative layer the test is for direct adjacency: in the order 3, 5, 7, raising
// 5 above 3 changes nothing, while raising 7 above 3 does, because 5 lies between them.
bool layerStackChangeNeeded(const layout::Layered<BlockID>& l, layout::LayerID layer, layout::LayerID relative,
                            bool hasRelative, layerStackDirection d) {
  std::vector<layout::LayerID> order = l.floatingOrder();
  auto behind = [&](layout::LayerID id) -> std::optional<layout::LayerID> {
    // Starts at 1 because the front entry has nothing behind it. For that entry, or an ID not in
    // the list, the result is empty and differs from any relative layer, so a change is reported
    // as needed.
    for (size_t i = 1; i < order.size(); i++) {
      if (order[i] == id) return order[i - 1];
    }
    return std::nullopt;
  };
  if (hasRelative) {
    if (d == layerStackDirection::raise) return behind(layer) != relative;
    return behind(relative) != layer;
  }
  if (order.empty()) return false;
  // The last entry is the top of the stack and the first is the bottom.
  if (d == layerStackDirection::raise) return order.back() != layer;
  return order.front() != layer;
}

// ---------------------------------------------------------------- resolve, then commit

std::optional<Session::resolvedLayer> Session::resolveLayer(const LayerID& id) const {
  if (id.IsZero()) return std::nullopt;
  // Locks one window at a time, and only for reading, so the answer can be out of date once it is
  // returned. The result holds a shared pointer, which keeps the window object alive until the
  // commit step.
  for (const auto& w : windowsSnapshot()) {
    std::shared_lock r(w->mu_);
    if (auto l = w->internalLayerLocked(id)) return resolvedLayer{w, *l};
  }
  return std::nullopt;
}

base::Error Session::withResolvedLayerMutation(const resolvedLayer& r, const LayerID& id,
                                               const std::function<base::Error(Window&, layout::LayerID)>& change) {
  // Common commit path for closing, resizing, stacking and changing state. The callback runs
  // inside mutateWindows with the internal layer number already confirmed.
  beforeCommit("layer");
  base::Error err = mutateWindows({r.window}, [&]() -> base::Error {
    Window& w = *r.window;
    auto it = w.layerIDs_.find(r.layer);
    if (it == w.layerIDs_.end() || it->second != id) return base::MakeError<LayerNotFoundError>(id);
    // Because of this check, callbacks may dereference the result of Layer(l) without testing it
    // again, as ResizeLayer and SetLayerState do.
    if (!w.layout_.Layer(r.layer)) return invariantBroken("session: public layer ID has no layout layer");
    return change(w, r.layer);
  });
  // A window that closed took its layers with it, so the caller is told that the layer is gone and
  // not that some window closed.
  if (err && base::As<windowClosedError>(err) != nullptr) return base::MakeError<LayerNotFoundError>(id);
  return err;
}

// Picks the target before any block is staged, under a shared lock that ends on return. The window
// can still close afterwards, which NewLayer handles when its mutation fails.
base::Result<std::shared_ptr<Window>> Session::newLayerWindow(const WindowID& id) const {
  std::shared_lock r(mu_);
  JOV_CHECK_ERR(mutationErrLocked());
  std::shared_ptr<Window> w;
  if (id.IsZero()) {
    JOV_ASSIGN_OR_RETURN(w, activeWindowOrErrLocked());
  } else {
    for (const auto& c : windows_) {
      if (c->id_ == id) {
        w = c;
        break;
      }
    }
    if (!w) return base::Unexpected(base::MakeError<WindowNotFoundError>(id, false));
  }
  if (w->closing_.load()) return base::Unexpected(base::Errorf("{}: {}", ErrWindowClosing, w->id_.String()));
  return w;
}

// ---------------------------------------------------------------- new layers

base::Result<Session::NewLayerResult> Session::NewLayer(const layout::Tiled<BlockID>& tree, double x, double y,
                                                        double w, double h, std::vector<LayerOption> options) {
  // Options, bounds and an empty tree are all rejected before a window is chosen or a block
  // staged.
  JOV_ASSIGN_OR_RETURN(layerConfig cfg, applyLayerOptions(options));
  JOV_ASSIGN_OR_RETURN(layout::FloatingRect rect, floatingLayerRect(x, y, w, h));
  if (tree.IsEmpty()) return base::Unexpected(validationErrorf("layer layout is empty"));
  JOV_ASSIGN_OR_RETURN(std::shared_ptr<Window> win, newLayerWindow(cfg.windowID));
  std::vector<BlockID> ids;
  // Returning true keeps the traversal going, so ids ends up with every block of the tree.
  tree.Values([&](const BlockID& b) {
    ids.push_back(b);
    return true;
  });
  auto staged = stageSeq(ids);
  if (!staged) {
    // A closing session is passed on as it is, so that callers can recognise it. Any other staging
    // failure is reported as a fault in the request.
    if (base::Is(staged.error(), ErrSessionClosing)) return base::Unexpected(staged.error());
    return base::Unexpected(asValidationError(staged.error()));
  }
  beforeCommit("newlayer");
  NewLayerResult out;
  base::Error err = mutateWindows({win}, [&]() -> base::Error {
    Window& wd = *win;
    // A failure here returns before the layer has a public ID and before the staged blocks are
    // committed.
    JOV_ASSIGN_OR_RETURN(layout::LayerID l, wd.addFloatingLocked(tree, rect));
    out.layerID = wd.registerLayerLocked(l);
    wd.reconcileSplitIDsLocked();
    if (cfg.focus) {
      auto layer = wd.layout_.Layer(l);
      // Checked only when focus was asked for, since the leaf search below needs a tree with
      // panes.
      if (!layer || !layer->Tiled || layer->Tiled->IsEmpty()) {
        // Nothing outside the window has changed yet: take the layer back.
        wd.layout_.RemoveLayer(l);
        wd.unregisterLayerLocked(l);
        wd.reconcileSplitIDsLocked();
        return invariantBroken("session: newly added floating layer unexpectedly disappeared");
      }
      // The search starts at handle 0, the root of the new tree, and focuses its leftmost leaf.
      // The loop after it makes the window active too, as focus on a pane in an inactive window
      // would not be the session's focus.
      wd.focusChangedLocked(firstLeafFrom(*layer->Tiled, 0, l));
      for (size_t i = 0; i < windows_.size(); i++) {
        if (windows_[i] == win) active_ = int(i);
      }
    }
    // Comes after every step that can fail, so an earlier return leaves the blocks uncommitted and
    // the revision unchanged.
    staged->commitLocked();
    out.revision = markViewChangedLocked();
    return {};
  });
  if (err) {
    if (const auto* wc = base::As<windowClosedError>(err)) {
      // A caller who named no window is told that the active one is closing. A caller who named
      // one gets a not-found error for that ID.
      if (cfg.windowID.IsZero()) return base::Unexpected(base::Errorf("{}: {}", ErrWindowClosing, wc->WindowID.String()));
      return base::Unexpected(base::MakeError<WindowNotFoundError>(wc->WindowID, false));
    }
    return base::Unexpected(err);
  }
  reconcileFocusAndEmitViewChange(out.revision);
  return out;
}

// ---------------------------------------------------------------- closing layers

bool Window::removeFloatingLayerLocked(layout::LayerID l, const std::vector<FocusPlace>& recent) {
  // Layer 0 is the tiled layer, which is never removed this way. On false the layer and the focus
  // are as they were, because everything before RemoveLayer only reads.
  if (l == 0) return false;
  auto layer = layout_.Layer(l);
  if (!layer || !layer->Tiled) return false;
  PaneRef next = focused_;
  bool held = focused_.LayerID == l;
  // The next focus must be chosen while the layer is still in the layout, since the neighbour
  // search starts from its first and last panes.
  if (held) {
    const auto& t = *layer->Tiled;
    std::optional<PaneRef> first, last;
    t.All([&](layout::Handle h, const BlockID&) {
      if (!first) first = PaneRef{l, h};
      last = PaneRef{l, h};
      return true;
    });
    if (!first) return false;
    // Candidates are tried in order: the caller's recent places outside this layer, then the
    // window's own recent visible layers, then the nearest pane before or after the layer, then a
    // pane in a minimized layer.
    std::optional<PaneRef> chosen = recentFocusLocked(recent, [&](PaneRef p) { return p.LayerID != l; });
    if (!chosen) chosen = recentPaneLocked(l, false);
    if (!chosen) {
      std::optional<PaneRef> found = layout_.previous(*first, false);
      // A neighbour that still belongs to the layer being removed is no use, so it is dropped and
      // the search goes on from the other end.
      if (found && found->LayerID == l) found.reset();
      if (!found) {
        found = layout_.next(*last, false);
        if (found && found->LayerID == l) found.reset();
      }
      if (!found) found = minimizedFocusLocked(l);
      if (found) chosen = zoomVisibleFocusLocked(*found, *first);
    }
    // Reached with no choice only when no other pane was found. PaneRef{0, 0} is then a
    // placeholder and names no live pane.
    next = chosen ? *chosen : PaneRef{0, 0};
  }
  if (!layout_.RemoveLayer(l)) return false;
  unregisterLayerLocked(l);
  reconcileSplitIDsLocked();
  setFocusLocked(next);
  // Focus is recorded only if it had to move. When another layer held it, next is still the old
  // focused pane and the history stays as it is.
  if (held) recordFocusLocked();
  return true;
}

base::Result<uint64_t> Session::CloseLayer(std::vector<CloseOption> options, const LayerID& id) {
  if (id.IsZero()) return base::Unexpected(layerRequired());
  auto r = resolveLayer(id);
  if (!r) return base::Unexpected(base::MakeError<LayerNotFoundError>(id));
  closeConfig cfg;
  // Empty options are skipped, and the rest are applied in order.
  for (auto& o : options) {
    if (o) o(cfg);
  }
  std::vector<std::shared_ptr<Block>> closing;
  uint64_t rev = 0;
  bool counted = false;
  base::Error err = withResolvedLayerMutation(*r, id, [&](Window& w, layout::LayerID l) -> base::Error {
    if (l == 0) return validationErrorf("cannot close tiled layer {}", id.String());
    // Stays true only if no other layer holds a pane, in which case the window has to go with the
    // layer. Returning emptied ends the traversal at the first other layer with panes. Minimized
    // layers count as well, so they keep the window alive.
    bool emptied = true;
    w.layout_.Layers([&](const layout::ConstLayer<BlockID>& layer) {
      if (layer.ID != l && layer.Tiled && !layer.Tiled->IsEmpty()) emptied = false;
      return emptied;
    });
    if (emptied) {
      bool expected = false;
      // The exchange lets a single closer claim the window. If another operation has already set
      // the flag, this one backs out before changing anything.
      if (!w.closing_.compare_exchange_strong(expected, true)) {
        return base::Errorf("{}: {}", ErrWindowClosing, w.id_.String());
      }
    }
    // The IDs are copied now because the tree is no longer reachable through the layout once the
    // layer is removed.
    std::vector<BlockID> ids;
    if (auto layer = w.layout_.Layer(l); layer && layer->Tiled) {
      layer->Tiled->Values([&](const BlockID& b) {
        ids.push_back(b);
        return true;
      });
    }
    // Taken before the first layout change, since the two invariant failures below hand it to
    // invariantBroken.
    windowSnapshot snap = w.snapshotLocked();
    auto undoMark = [&] {
      // Clears the flag only if this call set it. Otherwise a window that survives the failure
      // would be refused by every later mutateChosenWindow.
      if (emptied) w.closing_.store(false);
    };
    if (!w.removeFloatingLayerLocked(l, cfg.recent)) {
      undoMark();
      return invariantBroken("session: validated floating layer could not be removed", &w, &snap);
    }
    // The window must hold panes exactly when emptied is false, so equal values contradict each
    // other. For example, emptied true with panes still present would lead to removing a window
    // that is in use.
    if (w.holdsPanesLocked() == emptied) {
      undoMark();
      return invariantBroken("session: floating layer removal disagreed with window lifetime", &w, &snap);
    }
    // From here on blocks and the window list change: nothing is put back.
    for (const BlockID& bid : ids) {
      auto it = blocks_.find(bid);
      if (it == blocks_.end()) continue;
      auto b = it->second;
      // Set for every block of the layer, including those not open, because none of them has a
      // pane any more.
      b->placement_ = blockPlacementState::detached;
      if (b->state_ != blockState::open) {
        // A block that had already closed was kept only while it was placed, so its entry can go
        // now. One in any other non-open state keeps its entry and is not added to closing, so it
        // is not freed here a second time.
        if (b->state_ == blockState::closed) blocks_.erase(it);
        continue;
      }
      markClosingLocked(*b);
      b->ownerState_ = blockOwnerState{};
      closing.push_back(b);
    }
    if (!closing.empty()) {
      // Session::Close waits for this close as for any other.
      backgroundCloses_.Add(1);
      counted = true;
    }
    // Only a window left without panes is removed. At this point the layer is already gone, so a
    // failure is reported and the close still completes.
    if (emptied && !removeWindowForCloseLocked(r->window, cfg.recent)) {
      internalError("session: emptied close-layer window unexpectedly disappeared");
    }
    rev = markViewChangedLocked();
    return {};
  });
  if (err) return base::Unexpected(err);
  // Events and freeing happen after the mutation has returned. The block events go out before the
  // view change, and the blocks are freed last, while closing keeps them alive through shared
  // pointers.
  for (const auto& b : closing) emitEvent(apitypes::BlockClosed{b->id_});
  reconcileFocusAndEmitViewChange(rev);
  for (const auto& b : closing) freeBlock(b);
  // Matches the Add made under the lock and comes after the last freeBlock, so a waiter is not
  // released while blocks are still being freed.
  if (counted) backgroundCloses_.Done();
  return rev;
}

// ---------------------------------------------------------------- bounds and stacking

base::Result<uint64_t> Session::ResizeLayer(double x, double y, double w, double h, const LayerID& id) {
  if (id.IsZero()) return base::Unexpected(layerRequired());
  JOV_ASSIGN_OR_RETURN(layout::FloatingRect rect, floatingLayerRect(x, y, w, h));
  auto r = resolveLayer(id);
  if (!r) return base::Unexpected(base::MakeError<LayerNotFoundError>(id));
  uint64_t rev = 0;
  bool changed = false;
  base::Error err = withResolvedLayerMutation(*r, id, [&](Window& wd, layout::LayerID l) -> base::Error {
    // Read first so that a request which changes nothing returns the current revision.
    rev = viewRevision_;
    if (l == 0) return validationErrorf("cannot resize tiled layer {}", id.String());
    auto layer = wd.layout_.Layer(l);
    // Identical bounds count as success, with no new revision and no event.
    if (layer->Rect == rect) return {};
    if (!wd.layout_.SetFloatingRect(l, rect)) {
      return invariantBroken("session: validated floating layer bounds could not be replaced");
    }
    rev = markViewChangedLocked();
    changed = true;
    return {};
  });
  if (err) return base::Unexpected(err);
  if (changed) emitSessionViewChanged(rev);
  return rev;
}

base::Result<uint64_t> Session::RaiseLayer(const LayerID& layer, const LayerID& relative) {
  return stackLayer(layerStackDirection::raise, layer, relative);
}

base::Result<uint64_t> Session::LowerLayer(const LayerID& layer, const LayerID& relative) {
  return stackLayer(layerStackDirection::lower, layer, relative);
}

base::Result<uint64_t> Session::stackLayer(layerStackDirection d, const LayerID& id, const LayerID& relative) {
  if (id.IsZero()) return base::Unexpected(layerRequired());
  if (relative == id) return base::Unexpected(validationErrorf("relative_layer_id must identify a different layer"));
  auto r = resolveLayer(id);
  if (!r) return base::Unexpected(base::MakeError<LayerNotFoundError>(id));
  bool hasRelative = !relative.IsZero();
  // This finds the relative layer in any window. Whether it shares a window with the moved layer
  // is decided later, under the lock.
  if (hasRelative && !resolveLayer(relative)) return base::Unexpected(base::MakeError<LayerNotFoundError>(relative));
  uint64_t rev = 0;
  bool changed = false;
  base::Error err = withResolvedLayerMutation(*r, id, [&](Window& w, layout::LayerID l) -> base::Error {
    rev = viewRevision_;
    if (l == 0) return validationErrorf("cannot raise or lower tiled layer {}", id.String());
    // Without a relative layer this stays 0 and is ignored, because hasRelative is passed along
    // with it.
    layout::LayerID rel = 0;
    if (hasRelative) {
      auto found = w.internalLayerLocked(relative);
      if (!found) {
        return validationErrorf("relative layer {} is not in the same window as layer {}", relative.String(),
                                id.String());
      }
      // Internal number 0 is the tiled layer, which has no place in the floating order and so
      // cannot serve as a reference.
      if (*found == 0) {
        return validationErrorf("relative layer {} is a tiled layer, not a floating layer", relative.String());
      }
      rel = *found;
    }
    // Skips the move when the order is already right. Raising the top layer, for example, returns
    // the current revision and sends no event.
    if (!layerStackChangeNeeded(w.layout_, l, rel, hasRelative, d)) return {};
    bool ok;
    if (hasRelative) {
      ok = d == layerStackDirection::raise ? w.layout_.MoveAbove(l, rel) : w.layout_.MoveBelow(l, rel);
    } else {
      ok = d == layerStackDirection::raise ? w.layout_.Raise(l) : w.layout_.Lower(l);
    }
    if (!ok) return invariantBroken("session: validated floating layer could not be reordered");
    rev = markViewChangedLocked();
    changed = true;
    return {};
  });
  if (err) return base::Unexpected(err);
  if (changed) emitSessionViewChanged(rev);
  return rev;
}

// ---------------------------------------------------------------- state and focus

std::optional<PaneRef> Window::focusOutsideLayerLocked(layout::LayerID l) const {
  // Used while focus is still inside layer l, since the neighbour search starts at focused_. A
  // recent visible layer is preferred, and only a neighbour found by traversal is adjusted for
  // zoom.
  if (auto r = recentPaneLocked(l, false)) return r;
  std::optional<PaneRef> found = layout_.previous(focused_, false);
  if (!found) found = layout_.next(focused_, false);
  if (!found) return std::nullopt;
  return zoomVisibleFocusLocked(*found, focused_);
}

bool Window::minimizeLayerLocked(layout::LayerID l) {
  // The state is changed first so that the searches below see the layout as it would be
  // afterwards. If they find nowhere for focus to go, the change is undone at the end.
  if (!layout_.SetFloatingState(l, layout::LayerState::minimized)) return false;
  if (focused_.LayerID == l) {
    if (auto to = focusOutsideLayerLocked(l)) {
      focusChangedLocked(*to);
      return true;
    }
  } else {
    auto layer = layout_.Layer(l);
    // Focus lies elsewhere, so minimizing is fine if the layout still has a first pane, or if this
    // layer had no panes to hide. Otherwise the window would lose its last visible pane.
    if (layout_.First() || !layer || !layer->Tiled || layer->Tiled->IsEmpty()) return true;
  }
  // Restores the normal state, so a false result leaves the layer shown and focus where it was.
  layout_.SetFloatingState(l, layout::LayerState::normal);
  return false;
}

bool Session::focusLayerLocked(Window& w, layout::LayerID l) {
  bool changed = false;
  // Raising applies to floating layers only, and is skipped when the layer is already on top, so
  // focusing the same layer twice reports no change the second time.
  if (l != 0 && layerStackChangeNeeded(w.layout_, l, 0, false, layerStackDirection::raise)) {
    if (w.layout_.Raise(l)) {
      changed = true;
    } else {
      // A failed raise is reported but does not stop the focus change, which does not depend on
      // stacking.
      internalError("session: validated floating layer could not be raised");
    }
  }
  auto layer = w.layout_.Layer(l);
  if (layer && layer->Tiled && !layer->Tiled->IsEmpty()) {
    layout::ConstLayer<BlockID> cl{layer->ID, layer->Rect, layer->State, layer->Tiled};
    // Returns to the pane last focused in this layer if it still exists, or else to the leftmost
    // one.
    auto [ok, c] = w.focusChangedLocked(w.layerPaneLocked(cl));
    (void)ok;
    changed = changed || c;
  }
  // Compares raw pointers because only a reference to the window is at hand. A window that was not
  // active adds a change of its own, even if pane and order were already right.
  for (size_t i = 0; i < windows_.size(); i++) {
    if (windows_[i].get() == &w && active_ != int(i)) {
      active_ = int(i);
      changed = true;
    }
  }
  return changed;
}

base::Result<uint64_t> Session::SetLayerState(std::string_view state, bool focus, const LayerID& id) {
  if (id.IsZero()) return base::Unexpected(layerRequired());
  layout::LayerState want;
  if (state == "normal") {
    want = layout::LayerState::normal;
  } else if (state == "minimized") {
    want = layout::LayerState::minimized;
  } else {
    return base::Unexpected(validationErrorf("unknown layer state {}", base::Quote(state)));
  }
  // Rejected before any lookup, since minimizing moves focus out of the layer and the two requests
  // would contradict each other.
  if (focus && want == layout::LayerState::minimized) {
    return base::Unexpected(validationErrorf("cannot focus layer {} while minimizing it", id.String()));
  }
  auto r = resolveLayer(id);
  if (!r) return base::Unexpected(base::MakeError<LayerNotFoundError>(id));
  uint64_t rev = 0;
  bool changed = false;
  base::Error err = withResolvedLayerMutation(*r, id, [&](Window& w, layout::LayerID l) -> base::Error {
    rev = viewRevision_;
    auto layer = w.layout_.Layer(l);
    // Tested before the state is touched, so a refused focus request does not leave the layer half
    // changed.
    if (focus && (!layer->Tiled || layer->Tiled->IsEmpty())) {
      return validationErrorf("cannot focus layer {}: it has no blocks", id.String());
    }
    // The tiled layer counts as normal. Asking for normal on it is therefore a valid request that
    // changes no state and can still move focus, while minimizing it is an error.
    layout::LayerState now = l == 0 ? layout::LayerState::normal : layer->State;
    if (now != want) {
      if (l == 0) return validationErrorf("cannot change tiled layer state {}", id.String());
      if (want == layout::LayerState::normal) {
        // Showing the layer comes before focusing it, so focus never lands in a layer that is
        // still minimized.
        w.layout_.SetFloatingState(l, layout::LayerState::normal);
      } else if (!w.minimizeLayerLocked(l)) {
        return validationErrorf("cannot minimize layer {}: it has the window's last visible panes", id.String());
      }
      changed = true;
    }
    if (focus && focusLayerLocked(w, l)) changed = true;
    // A state change and a focus change made together share one new revision and one event. If
    // neither altered anything, the revision read at the start is returned.
    if (changed) rev = markViewChangedLocked();
    return {};
  });
  if (err) return base::Unexpected(err);
  if (changed) reconcileFocusAndEmitViewChange(rev);
  return rev;
}

}  // namespace internal::session
