// The window spine the session core stands on: the window record, the one
// protocol that changes windows, publishing and removing windows, the
// public layer and split IDs, pane removal and the focus memory.
#include <algorithm>
#include <shared_mutex>
#include <unordered_map>

#include "base/text/format.h"
#include "internal/session/session.h"

namespace internal::session {

using layout::PaneRef;

// Keeps the session's windows, their panes and the focus consistent while they change. A change
// takes the session lock, then the locks of its windows in ID order, runs, settles the zoom and
// unlocks; a new window is built unshared, its blocks are staged, and it is inserted under the
// session lock. Pane removal updates the layout together with the public IDs and the focus memory
// kept beside it. Once the locks are released, focus is reconciled and the blocks that lost or
// gained it are told. Methods ending in Locked leave the locking to their caller.
CloseOption WithCloseFocusHistory(std::vector<FocusPlace> recent) {
  return [recent = std::move(recent)](closeConfig& c) { c.recent = recent; };
}
CloseOption WithCloseUndo(ClientID client) {
  return [client](closeConfig& c) { c.undoClient = client; };
}

// The text is normalized when the option is applied, so a bad label makes NewWindow fail. A label
// that normalizes to nothing keeps the default already in the config.
WindowOption WithLabel(std::string text) {
  return [text = std::move(text)](windowConfig& c) -> base::Error {
    auto l = normalizeLabel(text);
    if (!l) return l.error();
    if (!l->empty()) c.label = *l;
    return {};
  };
}
WindowOption WithWindowFocus(bool focus) {
  return [focus](windowConfig& c) -> base::Error {
    c.focus = focus;
    return {};
  };
}

// ---------------------------------------------------------------- public IDs

namespace {

// Visits the splits of every layer, each tree in pre-order, the tiled layer first.
void eachSplit(const layout::Layered<BlockID>& l, const std::function<void(layout::SplitID)>& fn) {
  l.Layers([&](const layout::ConstLayer<BlockID>& layer) {
    const auto* t = layer.Tiled;
    if (!t || t->IsEmpty()) return true;
    std::vector<layout::Handle> stack{0};
    while (!stack.empty()) {
      layout::Handle h = stack.back();
      stack.pop_back();
      const auto& n = t->Get(h);
      if (const auto* s = std::get_if<layout::Split>(&n)) {
        fn(s->ID);
        // Right goes on first so that the left child is popped first, which gives the pre-order.
        stack.push_back(s->Right);
        stack.push_back(s->Left);
      }
    }
    return true;
  });
}

}  // namespace

std::map<layout::LayerID, LayerID> newWindowLayerIDs(const layout::Layered<BlockID>& l) {
  std::map<layout::LayerID, LayerID> out;
  l.Layers([&](const layout::ConstLayer<BlockID>& layer) {
    out.emplace(layer.ID, apitypes::NewLayerID());
    return true;
  });
  return out;
}

std::map<layout::SplitID, SplitID> newWindowSplitIDs(const layout::Layered<BlockID>& l) {
  std::map<layout::SplitID, SplitID> out;
  eachSplit(l, [&](layout::SplitID id) { out.emplace(id, NewSplitID()); });
  return out;
}

// Replaces any ID the layer already has, so it is meant for a layer that has just been added; a
// second call would change an ID that clients may hold.
LayerID Window::registerLayerLocked(layout::LayerID layer) {
  LayerID id = apitypes::NewLayerID();
  layerIDs_[layer] = id;
  return id;
}

// Drops the layer from all three places that refer to it. An entry left behind would keep a public
// ID or a focus memory for a layer that is gone.
void Window::unregisterLayerLocked(layout::LayerID layer) {
  layerIDs_.erase(layer);
  lastFocused_.erase(layer);
  std::erase(recentLayers_, layer);
}

// Call after the split structure has changed. With IDs for splits 1 and 2 and a layout that now
// holds 2 and 3, split 2 keeps its public ID, 3 gets a new one and 1 is erased.
void Window::reconcileSplitIDsLocked() {
  std::map<layout::SplitID, bool> live;
  eachSplit(layout_, [&](layout::SplitID id) {
    live[id] = true;
    if (!splitIDs_.contains(id)) splitIDs_.emplace(id, NewSplitID());
  });
  std::erase_if(splitIDs_, [&](const auto& e) { return !live.contains(e.first); });
}

// Checks the pane count as it would be after adding more. With a maximum of 4 and 3 panes, adding
// 1 passes and adding 2 fails. A maximum of 0 means no limit.
base::Error Window::validatePaneLimitLocked(int adding) const {
  if (maxPanes_ == 0) return {};
  int n = layout_.Count() + adding;
  if (n > maxPanes_) {
    return base::Errorf("{}: window {} would have {} panes, more than its maximum of {}; close a pane or use another window",
                        ErrLimitReached, id_.String(), n, maxPanes_);
  }
  return {};
}

// ---------------------------------------------------------------- reading windows

Label Window::GetLabel() const {
  std::shared_lock r(mu_);
  return label_;
}

windowSnapshot Window::snapshotLocked() const {
  // The values go in by position and must follow the field order of windowSnapshot. The two zoom
  // values at the end are both block IDs, so swapping them would go unnoticed.
  return windowSnapshot{label_,   layerIDs_,        splitIDs_,  lastFocused_, recentLayers_,
                        layout_.Clone(), focused_, tiledZoom_, floatingZoom_};
}

windowSnapshot Window::snapshot() const {
  std::shared_lock r(mu_);
  return snapshotLocked();
}

// The bool is false when focused_ names no pane or names a split, so callers must check it before
// they use the ID.
std::pair<BlockID, bool> Window::focusedBlockLocked() const {
  const auto* n = layout_.Get(focused_);
  if (!n) return {BlockID(), false};
  if (const auto* leaf = std::get_if<layout::Leaf<BlockID>>(n)) return {leaf->Value, true};
  return {BlockID(), false};
}

std::pair<BlockID, bool> Window::FocusedBlock() const {
  std::shared_lock r(mu_);
  return focusedBlockLocked();
}

std::optional<PaneRef> Window::blockRefLocked(const BlockID& b) const {
  std::optional<PaneRef> found;
  // All visits the tiled layer first, then the floating layers back to front.
  layout_.All([&](PaneRef ref, const BlockID& v) {
    if (v == b) {
      found = ref;
      // Returning false ends the visit, so the first pane that holds b wins.
      return false;
    }
    return true;
  });
  return found;
}

// A hint can be out of date after a layout edit. It is trusted only if its pane still holds b;
// otherwise all panes are searched.
std::optional<PaneRef> Window::blockRefHintLocked(PaneRef hint, const BlockID& b) const {
  const auto* n = layout_.Get(hint);
  if (n) {
    if (const auto* leaf = std::get_if<layout::Leaf<BlockID>>(n); leaf && leaf->Value == b) return hint;
  }
  return blockRefLocked(b);
}

// ---------------------------------------------------------------- focus memory

void Window::setFocusLocked(PaneRef ref) {
  focused_ = ref;
  // Focusing a pane in a floating layer also restores that layer, so the focus does not land in a
  // minimized one.
  if (ref.LayerID != 0) layout_.SetFloatingState(ref.LayerID, layout::LayerState::normal);
}

// Moves the focused layer to the front of recentLayers_ and keeps the order of the rest: with 2,
// 0, 5 and the focus in layer 5, the result is 5, 2, 0. A layer not yet listed is added at the end
// first and then moved the same way.
void Window::recordFocusLocked() {
  auto [b, ok] = focusedBlockLocked();
  if (!ok) return;
  layout::LayerID l = focused_.LayerID;
  lastFocused_[l] = b;
  if (!recentLayers_.empty() && recentLayers_.front() == l) return;
  auto it = std::find(recentLayers_.begin(), recentLayers_.end(), l);
  if (it == recentLayers_.end()) {
    recentLayers_.push_back(l);
    // push_back may move the storage, so the iterator is taken again.
    it = recentLayers_.end() - 1;
  }
  std::rotate(recentLayers_.begin(), it, it + 1);
}

// Returns the first place in the given order whose block is in this window and passes accept. The
// lookup goes by block ID alone and ignores the place's window, so a block that has since moved
// here from another window still counts.
std::optional<PaneRef> Window::recentFocusLocked(const std::vector<FocusPlace>& recent,
                                                 const std::function<bool(PaneRef)>& accept) const {
  if (recent.empty()) return std::nullopt;
  std::unordered_map<BlockID, PaneRef> panes;
  layout_.All([&](PaneRef ref, const BlockID& v) {
    panes.try_emplace(v, ref);
    return true;
  });
  for (const FocusPlace& p : recent) {
    auto it = panes.find(p.BlockID);
    if (it != panes.end() && accept(it->second)) return it->second;
  }
  return std::nullopt;
}

// While a tiled pane is zoomed, focus bound for another tiled pane goes to the zoomed one instead;
// otherwise settleZoomLocked would end the zoom. The target stands if it is in a floating layer or
// if the zoomed pane is the one being removed.
PaneRef Window::zoomVisibleFocusLocked(PaneRef target, PaneRef leaving) const {
  if (tiledZoom_.IsZero() || target.LayerID != 0) return target;
  auto z = blockRefLocked(tiledZoom_);
  if (!z || *z == leaving || z->LayerID != 0) return target;
  return *z;
}

// Clears a zoom that the focus no longer supports. A floating zoom lasts while its block has the
// focus in a floating layer. A tiled zoom lasts while its block has the focus or a floating pane
// does: with A zoomed, moving to floating B keeps the zoom and moving to tiled C ends it.
void Window::settleZoomLocked() {
  if (tiledZoom_.IsZero() && floatingZoom_.IsZero()) return;
  auto [f, ok] = focusedBlockLocked();
  bool floating = focused_.LayerID != 0;
  if (!(ok && floating && f == floatingZoom_)) floatingZoom_ = BlockID();
  if (tiledZoom_.IsZero()) return;
  auto z = blockRefLocked(tiledZoom_);
  if (!(ok && (floating || f == tiledZoom_) && z && z->LayerID == 0)) tiledZoom_ = BlockID();
}

// ---------------------------------------------------------------- removing panes

bool Window::removeBlockRefLocked(PaneRef ref, std::span<PaneRef* const> refs) {
  const auto* n = layout_.Get(ref);
  if (!n || !std::holds_alternative<layout::Leaf<BlockID>>(*n)) return false;
  // A leaf at handle 0 is the layer's only pane, so a floating layer goes away with it. The tiled
  // layer stays even when empty and keeps its public ID.
  bool layerGone = ref.LayerID != 0 && ref.Handle == 0;
  if (!layout_.RemoveRef(ref, refs)) return false;
  if (layerGone) unregisterLayerLocked(ref.LayerID);
  reconcileSplitIDsLocked();
  return true;
}

// Returns whether the window was emptied and whether the block was removed. Both are false if the
// block is not here, if it is the last pane of a window already closing, or if the layout refuses
// the removal. After an emptying removal closing_ stays set, which makes mutateWindows turn the
// window away.
std::pair<bool, bool> Window::removeBlockPlacementLocked(std::optional<PaneRef> hint,
                                                         const std::vector<FocusPlace>& recent, const BlockID& b) {
  std::optional<PaneRef> ref = hint ? blockRefHintLocked(*hint, b) : blockRefLocked(b);
  if (!ref) return {false, false};
  std::optional<PaneRef> takeOver = layout_.PreviousOrNext(*ref);
  bool emptied = !takeOver;
  if (emptied) {
    bool expected = false;
    // Removing the last pane claims the close of the window. If closing_ is already set, another
    // close holds the claim and this one backs off.
    if (!closing_.compare_exchange_strong(expected, true)) return {false, false};
  }
  bool wasFocused = focused_ == *ref;
  PaneRef next = focused_;
  if (wasFocused) {
    if (takeOver) {
      next = *takeOver;
      PaneRef removed = *ref;
      // The next focus comes from the focus history if it names another pane here, then from the
      // neighbour, which may give way to a zoomed pane.
      auto r = recentFocusLocked(recent, [&](PaneRef p) { return !(p == removed); });
      next = r ? *r : zoomVisibleFocusLocked(*takeOver, removed);
    } else {
      next = PaneRef{};
    }
  }
  // next was chosen before the removal and is passed by pointer, so the layout can adjust it as
  // panes change place.
  PaneRef* keep[] = {&next};
  if (!removeBlockRefLocked(*ref, keep)) {
    // Gives the claim back, since the window keeps its pane and would otherwise refuse every later
    // change.
    if (emptied) closing_.store(false);
    return {false, false};
  }
  // Needed even when another pane was removed, because the ref of the focused pane may have been
  // adjusted.
  if (!emptied) setFocusLocked(next);
  if (wasFocused) recordFocusLocked();
  return {emptied, true};
}

// Records where a pane sits, so it has to run while the pane is still in the layout. A pane under
// a split is described by that split: for A left of B, the sibling is B and the side is before. A
// pane that is the root of its layer is described by the layer itself.
closedPlace Window::closedPlaceLocked(PaneRef ref) const {
  closedPlace p;
  p.windowID = id_;
  auto layer = layout_.Layer(ref.LayerID);
  if (!layer || !layer->Tiled) return p;
  const auto& t = *layer->Tiled;
  if (auto parent = t.Parent(ref.Handle)) {
    bool first = parent->Left == ref.Handle;
    layout::Handle sib = first ? parent->Right : parent->Left;
    closedSplit cs;
    const auto& sn = t.Get(sib);
    if (const auto* leaf = std::get_if<layout::Leaf<BlockID>>(&sn)) {
      cs.sibling = apitypes::BlockAnchorID(leaf->Value);
    } else if (const auto* s = std::get_if<layout::Split>(&sn)) {
      auto it = splitIDs_.find(s->ID);
      if (it != splitIDs_.end()) cs.sibling = apitypes::SplitAnchorID(it->second);
    }
    auto it = splitIDs_.find(parent->ID);
    if (it != splitIDs_.end()) cs.splitID = it->second;
    cs.direction = parent->Direction;
    cs.ratio = parent->Ratio;
    cs.side = first ? layout::Side::before : layout::Side::after;
    p.split = cs;
    return p;
  }
  closedLayer cl;
  if (auto it = layerIDs_.find(ref.LayerID); it != layerIDs_.end()) cl.layerID = it->second;
  cl.tiled = ref.LayerID == 0;
  if (!cl.tiled) {
    cl.rect = layer->Rect;
    cl.state = layer->State;
    // The order runs from back to front. With layers 3, 5, 8 and a pane closing in 5, below gets
    // the public ID of 3 and above that of 8; at either end the missing neighbour stays unset.
    std::vector<layout::LayerID> order = layout_.floatingOrder();
    for (size_t i = 0; i < order.size(); i++) {
      if (order[i] != ref.LayerID) continue;
      if (i > 0) cl.below = layerIDs_.contains(order[i - 1]) ? layerIDs_.at(order[i - 1]) : LayerID();
      if (i + 1 < order.size()) cl.above = layerIDs_.contains(order[i + 1]) ? layerIDs_.at(order[i + 1]) : LayerID();
    }
  }
  p.layer = cl;
  return p;
}

// ---------------------------------------------------------------- the session's windows

std::vector<std::shared_ptr<Window>> Session::windowsSnapshot() const {
  // The list holds shared pointers, so a caller's windows stay alive even if the session removes
  // them after the lock is let go.
  std::shared_lock r(mu_);
  return windows_;
}

std::shared_ptr<Window> Session::GetWindow(const WindowID& id) const {
  std::shared_lock r(mu_);
  for (const auto& w : windows_) {
    if (w->id_ == id) return w;
  }
  return nullptr;
}

std::shared_ptr<Window> Session::activeWindowLocked() const {
  // active_ is -1 while the session has no windows.
  if (active_ < 0 || active_ >= int(windows_.size())) return nullptr;
  return windows_[active_];
}

std::shared_ptr<Window> Session::FocusedWindow() const {
  std::shared_lock r(mu_);
  return activeWindowLocked();
}

base::Error Session::mutateWindowsLocked(const std::vector<std::shared_ptr<Window>>& windows,
                                         const std::function<base::Error()>& change) {
  std::vector<Window*> distinct;
  for (const auto& w : windows) {
    if (!w) return base::New("cannot mutate a nil window");
    // A window named twice must be locked once, since locking a mutex again on the same thread is
    // undefined.
    if (std::find(distinct.begin(), distinct.end(), w.get()) == distinct.end()) distinct.push_back(w.get());
  }
  std::vector<std::pair<std::string, Window*>> ordered;
  ordered.reserve(distinct.size());
  for (Window* w : distinct) ordered.emplace_back(w->id_.String(), w);
  // One fixed order for all callers keeps two changes that share windows from each waiting for a
  // lock the other holds.
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [k, w] : ordered) w->mu_.lock();
  // Zoom is settled and the locks let go on every way out, a throwing
  // change included.
  struct Unlock {
    std::vector<std::pair<std::string, Window*>>& ws;
    ~Unlock() {
      for (auto it = ws.rbegin(); it != ws.rend(); ++it) {
        it->second->settleZoomLocked();
        it->second->mu_.unlock();
      }
    }
  } unlock{ordered};
  try {
    // Nothing here undoes what change did before it failed, so its checks belong ahead of its
    // edits.
    return change();
  } catch (const layout::LogicError& e) {
    // A broken layout invariant fails this change, not the process.
    internalError(e.what());
    return base::Errorf("internal error: {}", std::string_view(e.what()));
  }
}

base::Error Session::mutateWindows(const std::vector<std::shared_ptr<Window>>& windows,
                                   const std::function<base::Error()>& change) {
  std::unique_lock w(mu_);
  return mutateWindowsLocked(windows, [&]() -> base::Error {
    // The checks run with the session and window locks already held, so no window can leave the
    // list between its check and the change.
    JOV_CHECK_ERR(mutationErrLocked());
    for (const auto& win : windows) {
      if (std::find(windows_.begin(), windows_.end(), win) == windows_.end()) {
        return base::MakeError<windowClosedError>(win->id_);
      }
      if (win->closing_.load()) return base::Errorf("{}: {}", ErrWindowClosing, win->id_.String());
    }
    return change();
  });
}

base::Error Session::windowLimitErrLocked() const {
  // The new window is not in the list yet, so a full list already fails: with a maximum of 3, two
  // open windows pass and three do not. Zero or less means no limit.
  if (maxWindowsPerSession_ > 0 && int(windows_.size()) >= maxWindowsPerSession_) {
    return base::Errorf("{}: the session already has its maximum of {} windows; close one before opening another",
                        ErrLimitReached, maxWindowsPerSession_);
  }
  return {};
}

base::Result<Session::NewWindowResult> Session::NewWindow(const layout::Tiled<BlockID>& tiled,
                                                          std::vector<WindowOption> options) {
  auto w = std::make_shared<Window>();
  w->layout_ = layout::Layered<BlockID>::NewLayered(tiled);
  w->id_ = apitypes::NewWindowID();
  // A new window takes the focus unless an option turns that off.
  windowConfig cfg{defaultWindowLabel(w->id_), true};
  for (auto& opt : options) {
    if (!opt) continue;
    JOV_CHECK_ERR(opt(cfg));
  }
  if (auto first = w->layout_.First()) w->focused_ = *first;
  w->maxPanes_ = maxPanesPerWindow_;
  w->label_ = cfg.label;
  w->layerIDs_ = newWindowLayerIDs(w->layout_);
  w->splitIDs_ = newWindowSplitIDs(w->layout_);
  if (w->focused_.LayerID != 0) w->layout_.SetFloatingState(w->focused_.LayerID, layout::LayerState::normal);
  // Called without the window's lock, which is fine only because nothing else can reach w before
  // publishWindow.
  w->recordFocusLocked();
  JOV_ASSIGN_OR_RETURN(uint64_t rev, publishWindow(w, cfg.focus, WindowID()));
  return NewWindowResult{w, rev};
}

// Inserts w ahead of the window named by before, or at the end if before is zero, and returns the
// new view revision.
base::Result<uint64_t> Session::publishWindow(const std::shared_ptr<Window>& w, bool focus, const WindowID& before) {
  std::vector<BlockID> ids;
  {
    std::shared_lock r(w->mu_);
    JOV_CHECK_ERR(w->validatePaneLimitLocked(0));
    w->layout_.Values([&](const BlockID& b) {
      ids.push_back(b);
      return true;
    });
  }
  // Staged before mu_ is taken and committed after the insert, so a failed limit or position check
  // returns before anything is committed.
  JOV_ASSIGN_OR_RETURN(StagedPlacement staged, stageSeq(ids));
  uint64_t rev;
  {
    std::unique_lock lock(mu_);
    JOV_CHECK_ERR(windowLimitErrLocked());
    int pos = int(windows_.size());
    if (!before.IsZero()) {
      pos = -1;
      for (size_t i = 0; i < windows_.size(); i++) {
        // A window that is closing does not count as a position and is reported as not found.
        if (windows_[i]->id_ == before && !windows_[i]->closing_.load()) {
          pos = int(i);
          break;
        }
      }
      if (pos < 0) return base::Unexpected(base::MakeError<WindowNotFoundError>(before, true));
    }
    bool hadActive = active_ >= 0 && active_ < int(windows_.size());
    windows_.insert(windows_.begin() + pos, w);
    // active_ is an index and must keep naming the same window. With A, B, C and B active at 1,
    // inserting X at 1 without focus moves B to 2, so active_ becomes 2. The first window becomes
    // active even without focus.
    if (focus || !hadActive) {
      active_ = pos;
    } else if (pos <= active_) {
      ++active_;
    }
    if (state_ == sessionState::open) emitToListeners(apitypes::WindowCreated{w->id_, w->GetLabel()});
    staged.commitLocked();
    rev = markViewChangedLocked();
    // Comes after WindowCreated, so listeners know the window before it is named as active.
    emitActiveWindowChangedLocked();
  }
  // Runs after the block that holds mu_, because reconcileFocus takes that lock itself.
  reconcileFocusAndEmitViewChange(rev);
  return rev;
}

bool Session::removeWindowLocked(const std::shared_ptr<Window>& w) {
  auto it = std::find(windows_.begin(), windows_.end(), w);
  if (it == windows_.end()) return false;
  int idx = int(it - windows_.begin());
  windows_.erase(it);
  if (state_ == sessionState::open) emitToListeners(apitypes::WindowClosed{w->id_});
  // With A, B, C and C active at 2, removing A makes active_ 1, still C; removing C makes it 1,
  // now B. If the active window was not last, the index stays and the next window moves into it.
  if (windows_.empty()) {
    active_ = -1;
  } else if (idx < active_) {
    --active_;
  } else if (idx == active_ && active_ >= int(windows_.size())) {
    active_ = int(windows_.size()) - 1;
  }
  return true;
}

bool Session::removeWindowForCloseLocked(const std::shared_ptr<Window>& w, const std::vector<FocusPlace>& recent) {
  // Asked before the removal, which already picks a neighbour. The history then overrides that
  // pick, but only if the active window was the one removed.
  bool wasActive = activeWindowLocked() == w;
  if (!removeWindowLocked(w)) return false;
  if (!wasActive) return true;
  for (const FocusPlace& p : recent) {
    for (size_t i = 0; i < windows_.size(); i++) {
      if (windows_[i]->id_ == p.WindowID) {
        active_ = int(i);
        return true;
      }
    }
  }
  return true;
}

void Session::emitActiveWindowChangedLocked() {
  auto a = activeWindowLocked();
  WindowID id = a ? a->id_ : WindowID();
  if (id == publishedActiveWindowID_) return;
  // Stored even if the session is not open and no event goes out, so later calls compare with the
  // current window.
  publishedActiveWindowID_ = id;
  if (state_ == sessionState::open) emitToListeners(apitypes::ActiveWindowChanged{id});
}

// ---------------------------------------------------------------- focus

void Session::reconcileFocus() {
  // focusMu_ is held until both blocks are told, so passes cannot mix their Out and In events. The
  // focus is read afresh here rather than passed in, so the last pass settles on the current
  // state. It is taken before mu_.
  std::lock_guard f(focusMu_);
  std::shared_ptr<Window> w;
  {
    std::shared_lock r(mu_);
    w = activeWindowLocked();
  }
  BlockID now;
  if (w) {
    auto [b, ok] = w->FocusedBlock();
    if (ok) now = b;
  }
  if (now == focusedBlockID_) return;
  BlockID old = focusedBlockID_;
  focusedBlockID_ = now;
  auto tell = [&](const BlockID& id, event::FocusAction a) {
    event::Event ev = event::FocusEvent{{}, a};
    (void)withBlockOrQueue(
        base::Background(), &ev,
        [&](Block& b) {
          // A block that throws must not keep the other block from being told.
          try {
            (void)b.impl_->Event(ev);
          } catch (...) {
          }
        },
        id);
  };
  if (!old.IsZero()) tell(old, event::FocusAction::Out);
  if (!now.IsZero()) tell(now, event::FocusAction::In);
}

void Session::reconcileFocusAndEmitViewChange(uint64_t revision) {
  reconcileFocus();
  emitSessionViewChanged(revision);
}

// Gives the focus as last reconciled, waiting for a pass in progress. FocusedPlace reads the
// windows directly instead.
base::Result<BlockID> Session::FocusedBlock() {
  std::lock_guard f(focusMu_);
  JOV_CHECK_ERR(mutationErr());
  return focusedBlockID_;
}

FocusPlace Session::FocusedPlace() const {
  std::shared_ptr<Window> w;
  {
    std::shared_lock r(mu_);
    w = activeWindowLocked();
  }
  // No active window gives an empty place; a window without a focused pane gives its ID and a zero
  // block, which the focus recorder skips.
  if (!w) return {};
  auto [b, ok] = w->FocusedBlock();
  return FocusPlace{w->id_, ok ? b : BlockID()};
}

}  // namespace internal::session
