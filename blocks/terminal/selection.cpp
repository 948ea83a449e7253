// Mouse selection and links: when the program is not using the mouse (or
// the user holds exactly Shift, or a selection is already being made), the
// left button selects text in the server's emulator; a finished selection
// goes to the clients as selection_copied, a plain click on a link as
// url_clicked. The server never touches a clipboard or opens a link.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "blocks/terminal/block.h"
#include "blocks/terminal/internal/emu/formatter.h"
#include "blocks/terminal/internal/emu/terminal.h"

namespace blocks::terminal {

namespace in = ::sdk::block::input;
namespace emu = internal::emu;
namespace action = ::sdk::block::action;

namespace {

// One enabled mode out of the four is enough. A number that FindMode does not know is skipped, so
// it counts as off.
bool TracksMouse(const emu::Terminal& e) {
  for (unsigned n : {9u, 1000u, 1002u, 1003u}) {
    auto row = emu::FindMode(emu::ModeKind::kDec, n);
    if (row && e.mode(*row)) return true;
  }
  return false;
}

// An event without a button map, or whose map has no entry for Left, counts as not held.
bool LeftHeld(const in::MouseEvent& ev) {
  if (!ev.Buttons) return false;
  auto it = ev.Buttons->find(in::MouseButton::Left);
  return it != ev.Buttons->end() && it->second;
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Runs inside term_->Lock, before the gesture is looked at, so that progress recorded against one
// terminal generation is never applied to another. The anchor cell stays as it was until the next
// press overwrites it.
void Block::dropStaleGestureLocked(term::Terminal& local) {
  if (local.Generation() == selection_.generation) return;
  selection_.generation = local.Generation();
  selection_.gesture.reset();
}

void Block::closeSelectionGestureLocked() {
  // The gesture holds no emulator state, so a stale one and a live one go
  // the same way.
  selection_.gesture.reset();
}

// Sizes are raised to at least 1, so a zero size yields cell 0 instead of a clamp whose upper
// bound lies below its lower one. On an 80 by 24 grid, X=95, Y=-2 becomes (79, 0).
Block::selectionState::point Block::clampCellLocked(const in::MouseEvent& ev) const {
  const int64_t cols = std::max<int64_t>(applied_.size.Cols, 1), rows = std::max<int64_t>(applied_.size.Rows, 1);
  return {std::clamp<int64_t>(ev.X, 0, cols - 1), std::clamp<int64_t>(ev.Y, 0, rows - 1)};
}

// Pixel coordinates from the client win when present; otherwise a position is made up from the
// cell. Only x uses the clamped cell: y comes from the raw row, so a pointer above or below the
// grid still gives a y outside it.
std::pair<double, double> Block::selectionSurfacePosition(const in::MouseEvent& ev, gestureKind kind,
                                                          selectionState::point cell) const {
  if (ev.Pixel) return {double(ev.Pixel->X), double(ev.Pixel->Y)};
  const double cw = applied_.size.CellWidth, ch = applied_.size.CellHeight;
  const double y = (double(ev.Y) + 0.5) * ch;
  if (kind == gestureKind::press) return {(double(ev.X) + 0.5) * cw, y};
  const selectionState::point& a = selection_.anchor;
  // Reading order decides the direction, and the anchor cell itself counts as forward. With cells
  // 10 wide and the anchor at column 3 of the same row, column 5 gives x = 59.9 and column 1 gives
  // x = 10.
  const bool forward = cell.Y > a.Y || (cell.Y == a.Y && cell.X >= a.X);
  // Just inside the cell's right edge going forward, so the cell is taken;
  // its left edge going back.
  return {forward ? double(cell.X + 1) * cw - 0.1 : double(cell.X) * cw, y};
}

// Feeds one step to the gesture and stores the outcome as the emulator's selection. True means the
// step ran; false means a non-finite position, no emulator or no grid reference for the cell.
// Takes the terminal lock itself, so callers must not hold it.
bool Block::applySelectionGestureLocked(const in::MouseEvent& ev, gestureKind kind) {
  const selectionState::point cell = clampCellLocked(ev);
  if (kind == gestureKind::press) selection_.anchor = cell;
  auto [x, y] = selectionSurfacePosition(ev, kind, cell);
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  bool ok = false;
  (void)term_->Lock([&](term::Terminal& t) -> base::Error {
    dropStaleGestureLocked(t);
    emu::Terminal* e = t.Emulator();
    if (e == nullptr) return {};
    // Created on demand, after the stale check, so the first step in a new generation starts from
    // an empty gesture.
    if (!selection_.gesture) selection_.gesture = std::make_unique<emu::SelectionGesture>();
    auto ref = e->grid_ref(uint32_t(cell.X), uint32_t(cell.Y));
    if (!ref) return {};
    switch (kind) {
      case gestureKind::press:
        e->set_selection(selection_.gesture->press(*e, {.time_ns = NowNanos(), .x = x, .y = y, .ref = *ref}));
        break;
      case gestureKind::drag:
        e->set_selection(selection_.gesture->drag(
            *e, {.x = x,
                 .y = y,
                 .ref = *ref,
                 .cols = applied_.size.Cols,
                 .cell_width = applied_.size.CellWidth,
                 .padding_left = 0,
                 .screen_height = uint32_t(applied_.size.Rows) * applied_.size.CellHeight,
                 .rectangle = false}));
        break;
      case gestureKind::release:
        // Unlike press and drag, whose results are always stored, a release without a result
        // leaves the current selection in place.
        if (auto s = selection_.gesture->release(*e, *ref)) e->set_selection(s);
        break;
    }
    ok = true;
    return {};
  });
  return ok;
}

// An empty string covers several cases alike: no emulator, no selection, or a failed format.
std::string Block::selectedTextLocked() {
  std::string text;
  (void)term_->Lock([&](term::Terminal& t) -> base::Error {
    emu::Terminal* e = t.Emulator();
    if (e == nullptr || !e->selection()) return {};
    auto r = emu::Format(*e, {.trim = true, .unwrap = true, .selection_only = true});
    if (r) text = std::move(*r);
    return {};
  });
  return text;
}

// The cell is clamped, so a click beyond the grid looks up the nearest edge cell. Empty means
// there is nothing to open.
std::string Block::hyperlinkURIAtLocked(const in::MouseEvent& ev) {
  const selectionState::point cell = clampCellLocked(ev);
  std::string uri;
  (void)term_->Lock([&](term::Terminal& t) -> base::Error {
    emu::Terminal* e = t.Emulator();
    if (e == nullptr) return {};
    if (auto ref = e->grid_ref(uint32_t(cell.X), uint32_t(cell.Y))) uri = e->hyperlink_uri(*ref);
    return {};
  });
  return uri;
}

// Removes only the emulator's selection; the gesture keeps its state. The result tells whether
// there was one to remove.
bool Block::clearSelectionLocked() {
  bool removed = false;
  (void)term_->Lock([&](term::Terminal& t) -> base::Error {
    emu::Terminal* e = t.Emulator();
    if (e != nullptr && e->selection()) {
      e->set_selection(std::nullopt);
      removed = true;
    }
    return {};
  });
  return removed;
}

// Takes eventMu_ itself; code that already holds it, such as handleMouseSelection, calls the
// Locked form instead.
void Block::clearSelection() {
  std::lock_guard lock(eventMu_);
  (void)clearSelectionLocked();
}

// A default result (handled false) means the event was not taken as a selection. The state is read
// under one terminal lock, which is released before the helpers below take it again.
Block::selectionResult Block::handleMouseSelection(const in::MouseEvent& ev) {
  std::lock_guard lock(eventMu_);
  bool tracking = false, active = false;
  base::Error err = term_->Lock([&](term::Terminal& t) -> base::Error {
    dropStaleGestureLocked(t);
    emu::Terminal* e = t.Emulator();
    if (e == nullptr) return base::New("terminal is suspended");
    tracking = TracksMouse(*e);
    // A selection still present in the emulator counts as active too, not just a gesture in
    // progress.
    active = e->selection().has_value() || (selection_.gesture && selection_.gesture->has_anchor());
    return {};
  });
  if (err) return {};
  if (tracking && ev.Mods != in::Mods::Shift && !active) return {};
  switch (ev.Action) {
    case in::MouseAction::Press:
      if (ev.Button != in::MouseButton::Left) return {};
      return {.handled = applySelectionGestureLocked(ev, gestureKind::press)};
    case in::MouseAction::Release: {
      if (ev.Button != in::MouseButton::Left || !active) return {};
      // The release may land in a cell that no motion event reported, so a last drag extends the
      // selection there first. It is skipped in the anchor cell, so a plain click does not become
      // a drag.
      if (!(clampCellLocked(ev) == selection_.anchor) && !applySelectionGestureLocked(ev, gestureKind::drag)) {
        return {.handled = true};
      }
      if (!applySelectionGestureLocked(ev, gestureKind::release)) return {.handled = true};
      bool dragged = false;
      emu::SelectionBehavior behavior = emu::SelectionBehavior::kChar;
      (void)term_->Lock([&](term::Terminal&) -> base::Error {
        if (selection_.gesture) {
          dragged = selection_.gesture->dragged();
          behavior = selection_.gesture->behavior();
        }
        return {};
      });
      // Text is returned after a drag, or without movement when the gesture's behavior is not
      // kChar. Anything else is a plain click, which clears the selection and then looks for a
      // link.
      if (dragged || behavior != emu::SelectionBehavior::kChar) return {.handled = true, .text = selectedTextLocked()};
      (void)clearSelectionLocked();
      std::string uri = hyperlinkURIAtLocked(ev);
      if (uri.empty()) return {.handled = true};
      return {.handled = true, .action = action::Action(action::EventAction<URLClicked>{"url_clicked", {uri}})};
    }
    case in::MouseAction::Motion:
      if (!active || !LeftHeld(ev)) return {};
      (void)applySelectionGestureLocked(ev, gestureKind::drag);
      // Handled even if the drag step could not run, since the motion belongs to the selection
      // either way.
      return {.handled = true};
  }
  return {};
}

// Picks one of three forms: text inline, a spool id when the event would be too big, or the byte
// count alone when storing fails. Bytes is set in each of them and counts bytes, not characters.
std::optional<action::Action> Block::reportSelection(const std::string& text) {
  const int64_t bytes = int64_t(text.size());
  if (FitsInEvent(text, SelectionCopied{.Text = text, .Bytes = bytes})) {
    return action::Action(action::EventAction<SelectionCopied>{"selection_copied", {.Text = text, .Bytes = bytes}});
  }
  auto blob = resultSpool().PutBytes("text/plain", text);
  if (!blob) {
    logger()->Warn("storing selection failed", base::Field("bytes", bytes), base::Err(blob.error()));
    return action::Action(action::EventAction<SelectionCopied>{"selection_copied", {.Bytes = bytes}});
  }
  return action::Action(
      action::EventAction<SelectionCopied>{"selection_copied", {.Id = blob->id, .Bytes = bytes}});
}

}  // namespace blocks::terminal
