// Closing whole windows, holding a closed window as a tab that an undo
// brings back where it was, and moving windows within the tab order.
#include <algorithm>
#include <shared_mutex>

#include "internal/session/session.h"

namespace internal::session {

namespace ur = ::internal::undoredo;
using namespace std::chrono_literals;

// Picks the window, claims it through closing_, records what a later undo or transfer needs, and
// then takes it out of the order with its blocks detached. A zero id means the active window, so
// ErrNoWindows can come back only for a zero id and WindowNotFoundError only for a named one.
base::Result<Session::takenWindow> Session::takeWindow(const std::vector<FocusPlace>& recent, const takeCheck& check,
                                                       const WindowID& id) {
  takenWindow out;
  {
    std::unique_lock lock(mu_);
    if (state_ != sessionState::open) return base::Unexpected(ErrSessionClosing);
    std::shared_ptr<Window> w;
    if (id.IsZero()) {
      w = activeWindowLocked();
      if (!w) return base::Unexpected(ErrNoWindows);
    } else {
      for (const auto& o : windows_) {
        if (o->id_ == id) w = o;
      }
      if (!w) return base::Unexpected(base::MakeError<WindowNotFoundError>(id, false));
    }
    // The check runs under mu_ and before closing_ is set, so a refusal leaves the window open, in
    // the list and unchanged.
    if (check) JOV_CHECK_ERR(check(w->snapshot()));
    // Of two closes of one window, exactly one gets past here.
    bool expected = false;
    if (!w->closing_.compare_exchange_strong(expected, true)) {
      return base::Unexpected(base::Errorf("{}: {}", ErrWindowClosing, w->id_.String()));
    }
    // Snapshot, index and active flag must be read while the window is still in windows_. With
    // windows A, B, C and active_ 1, taking B records index 1 and wasActive true; after the
    // removal the search would no longer find B.
    out.window = w;
    out.snapshot = std::make_shared<windowSnapshot>(w->snapshot());
    out.index = int(std::find(windows_.begin(), windows_.end(), w) - windows_.begin());
    out.wasActive = out.index == active_;
    removeWindowForCloseLocked(w, recent);
    std::vector<std::shared_ptr<Block>> closing;
    // Gathers each open block once, even if the layout names it in two panes. Ids missing from
    // blocks_ and blocks that are no longer open are passed over, and returning true keeps the
    // walk going.
    out.snapshot->layout.All([&](layout::PaneRef, const BlockID& b) {
      auto it = blocks_.find(b);
      if (it != blocks_.end() && it->second->state_ == blockState::open &&
          std::find(closing.begin(), closing.end(), it->second) == closing.end()) {
        // handOverBlock erases a record from blocks_ only if it is marked detached.
        it->second->placement_ = blockPlacementState::detached;
        closing.push_back(it->second);
      }
      return true;
    });
    out.set = closeBlocksLocked(closing, {}, lock);
    out.revision = markViewChangedLocked();
    emitActiveWindowChangedLocked();
  }
  reconcileFocusAndEmitViewChange(out.revision);
  return out;
}

// Without an undo stack for the client the blocks are freed at once; with one they stay held for a
// possible undo. The revision returned is the one takeWindow recorded in both cases.
base::Result<uint64_t> Session::CloseWindow(std::vector<CloseOption> options, const WindowID& id) {
  closeConfig cfg;
  for (auto& o : options) {
    if (o) o(cfg);
  }
  auto stack = undoCloseStack(cfg.undoClient);
  JOV_ASSIGN_OR_RETURN(takenWindow taken, takeWindow(cfg.recent, nullptr, id));
  if (auto hook = testHooks_.beforeCloseWindowBlocks) hook();
  uint64_t rev = taken.revision;
  if (stack) {
    holdClosedTab(stack, std::move(taken), cfg.undoClient);
  } else {
    taken.set->free();
  }
  return rev;
}

// Builds a private Window record with the old id, pane limit and layout, so the window that was
// taken can stay removed and closing. Returns null when nothing is left to hold, with the set
// already freed, so callers must test the result but need not clean up.
std::shared_ptr<closedTab> Session::newClosedTab(const Window& w, int index, std::shared_ptr<ClosingBlocks> set,
                                                 const windowSnapshot& snap) {
  // A block still starting is freed now and never held.
  auto unstarted = set->split([](const closingBlock& e) { return e.started; });
  unstarted->free();
  // An uncounted set is freed as well, so a tab that is returned has a counted set with at least
  // one block in it.
  if (set->blocks_.empty() || !set->counted_) {
    set->free();
    return nullptr;
  }
  auto tab = std::make_shared<closedTab>();
  tab->window = std::make_shared<Window>();
  tab->window->id_ = w.id_;
  tab->window->maxPanes_ = w.maxPanes_;
  tab->window->restoreSnapshotLocked(snap);
  tab->index = index;
  tab->blocks = std::move(set);
  // The snapshot still shows panes for the blocks freed above; they go here.
  tab->dropPanesNotHeld();
  return tab;
}

// Runs when the tab is made and again before it is reopened, since the set can shrink in between.
// Ids are gathered first and removed afterwards, so the layout does not change under the walk:
// with panes A, B, C and blocks A and C held, drop becomes just B.
void closedTab::dropPanesNotHeld() {
  std::vector<BlockID> held;
  for (const auto& e : blocks->blocks()) held.push_back(e.sb->ID());
  std::vector<BlockID> drop;
  window->layout_.All([&](layout::PaneRef, const BlockID& b) {
    if (std::find(held.begin(), held.end(), b) == held.end()) drop.push_back(b);
    return true;
  });
  for (const BlockID& b : drop) window->removeBlockPlacementLocked(std::nullopt, {}, b);
  // The private record is in no list: emptying it marks nothing closing.
  window->closing_.store(false);
}

// The undo and release callbacks share the tab, and the undo callback also keeps the session
// object alive for as long as the record exists.
void Session::holdClosedTab(const std::shared_ptr<UndoCloseStack>& stack, takenWindow taken, const ClientID& client) {
  auto tab = newClosedTab(*taken.window, taken.index, taken.set, *taken.snapshot);
  if (!tab) return;
  auto self = shared_from_this();
  recordUndo(
      stack, [self, tab, client]() { return self->undoCloseWindow(tab, client); },
      {ur::WithName("Close Tab"), ur::ExpiresAfter(60s), ur::WithRelease([tab] { tab->blocks->free(); })}, client);
}

// The step given to reopenBlocks touches windows_ and active_ and calls Locked helpers, so it
// depends on mu_ being held when it runs. The window limit is tested first, so a full session
// refuses before the tab or the list is altered.
base::Result<UndoCloseLanding> Session::undoCloseWindow(const std::shared_ptr<closedTab>& tab, const ClientID& client) {
  return reopenBlocks(
      tab->blocks,
      [this, tab](ClosingBlocks&) -> base::Error {
        JOV_CHECK_ERR(windowLimitErrLocked());
        tab->dropPanesNotHeld();
        // A window now in the session may carry the same id; the returning one then gets a fresh
        // id to keep ids unique.
        for (const auto& o : windows_) {
          if (o->id_ == tab->window->id_) tab->window->id_ = apitypes::NewWindowID();
        }
        insertWindowLocked(tab->window, tab->index);
        // Looks for the window itself instead of trusting tab->index, because the list may have
        // become shorter since the close.
        for (size_t i = 0; i < windows_.size(); i++) {
          if (windows_[i] == tab->window) active_ = int(i);
        }
        return {};
      },
      client);
}

// ---------------------------------------------------------------- moving windows

base::Result<uint64_t> Session::MoveWindow(const WindowID& id, const WindowID& before) {
  // Unlike in takeWindow, a zero id is an error here and does not stand for the active window.
  if (id.IsZero()) return base::Unexpected(validationErrorf("window_id is required"));
  if (!before.IsZero() && before == id) {
    return base::Unexpected(validationErrorf("before_window_id must identify a different window"));
  }
  uint64_t rev;
  {
    std::unique_lock lock(mu_);
    if (state_ != sessionState::open) return base::Unexpected(ErrSessionClosing);
    int i = -1;
    for (size_t k = 0; k < windows_.size(); k++) {
      if (windows_[k]->id_ == id) i = int(k);
    }
    if (i < 0) return base::Unexpected(base::MakeError<WindowNotFoundError>(id, false));
    if (windows_[i]->closing_.load()) return base::Unexpected(base::Errorf("{}: {}", ErrWindowClosing, id.String()));
    // A zero before moves the window to the last slot.
    int b = int(windows_.size()) - 1;
    if (!before.IsZero()) {
      int j = -1;
      for (size_t k = 0; k < windows_.size(); k++) {
        if (windows_[k]->id_ == before) j = int(k);
      }
      if (j < 0) return base::Unexpected(base::MakeError<WindowNotFoundError>(before, true));
      if (windows_[j]->closing_.load()) {
        return base::Unexpected(base::Errorf("{}: {}", ErrWindowClosing, before.String()));
      }
      // b is the slot after the window has been erased. In A, B, C, D, moving A before D has i 0
      // and j 3; the erase shifts D to 2, so b is 2 and the result is B, C, A, D. Moving D before
      // B keeps j at 1 and gives A, D, B, C.
      b = i < j ? j - 1 : j;
    }
    // Already in place, for example A before B: the current revision goes back and no event is
    // sent.
    if (b == i) return viewRevision_;
    // Erase and insert shift indexes, so the active window is remembered by pointer and active_ is
    // looked up again afterwards.
    std::shared_ptr<Window> active = activeWindowLocked();
    std::shared_ptr<Window> w = windows_[i];
    windows_.erase(windows_.begin() + i);
    windows_.insert(windows_.begin() + b, w);
    for (size_t k = 0; k < windows_.size(); k++) {
      if (windows_[k] == active) active_ = int(k);
    }
    rev = markViewChangedLocked();
    emitActiveWindowChangedLocked();
  }
  emitSessionViewChanged(rev);
  return rev;
}

}  // namespace internal::session
