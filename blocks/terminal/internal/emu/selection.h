// Mouse selection gestures: presses, drags and releases of one button made
// into selections of characters, words or lines.
//
//   SelectionGesture g;
//   auto sel = g.press(term, {.time_ns = now, .x = px, .y = py, .ref = *term.grid_ref(col, row)});
//   term.set_selection(sel);
//   ... g.drag(term, {...}) ... g.release(term, ref)
//
// Click counting: a press is a repeat of the one before when it comes at
// most the repeat interval later and lands within the repeat distance of it
// in pixels on both axes, or on the same cell. Repeats count 1, 2, 3 and
// then start at 1 again; the behaviour of the press is the one configured
// for its count: characters, words or lines.
//
// Characters: the press only sets the anchor; a drag to another cell
// selects from the anchor to the cell under the pointer, including that cell
// when the pointer is past its middle in the direction of the drag (for a
// drag back, when the pointer is before its middle). A drag that comes back
// to the anchor's cell selects nothing.
// Words: the press selects the word under it, a drag extends the selection
// to whole words. A word is a run of cells that are all not word boundaries
// or all the same boundary character, running on across soft wraps. Word
// boundaries are the empty cell, space, tab and  ' " ` | │ : ; , ( ) [ ] { }
// < > $.
// Lines: the press selects its whole line, soft-wrapped rows included; a
// drag extends it by whole lines.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "blocks/terminal/internal/emu/terminal.h"

namespace blocks::terminal::internal::emu {

enum class SelectionBehavior : uint8_t { kChar = 0, kWord = 1, kLine = 2 };

struct GesturePress {
  int64_t time_ns = 0;  // since the Unix epoch
  double x = 0, y = 0;  // the pointer on the surface, pixels
  GridPoint ref;
  int64_t repeat_interval_ns = 500'000'000;
  double repeat_distance = 0;
  std::array<SelectionBehavior, 3> behaviors = {SelectionBehavior::kChar, SelectionBehavior::kWord,
                                                SelectionBehavior::kLine};
};

struct GestureDrag {
  double x = 0, y = 0;
  GridPoint ref;
  uint32_t cols = 0;
  uint32_t cell_width = 0;  // pixels; 0 takes every cell whole
  uint32_t padding_left = 0;
  uint32_t screen_height = 0;
  bool rectangle = false;
};

// True for the characters that end a word.
bool WordBoundary(char32_t cp);

class SelectionGesture {
 public:
  std::optional<Selection> press(const Terminal& t, const GesturePress& e);
  std::optional<Selection> drag(const Terminal& t, const GestureDrag& e);
  // The selection the gesture made, if any. The gesture ends (it has no
  // anchor until the next press) and keeps its click count.
  std::optional<Selection> release(const Terminal& t, GridPoint ref);

  bool dragged() const { return dragged_; }
  SelectionBehavior behavior() const { return behavior_; }
  bool has_anchor() const { return anchor_.has_value(); }

 private:
  Selection unit(const Terminal& t, GridPoint p) const;  // the word or line at p

  int clicks_ = 0;
  bool has_last_ = false;
  int64_t last_time_ = 0;
  double last_x_ = 0, last_y_ = 0;
  GridPoint last_ref_;
  std::optional<GridPoint> anchor_;
  SelectionBehavior behavior_ = SelectionBehavior::kChar;
  bool dragged_ = false;
  std::optional<Selection> current_;
};

}  // namespace blocks::terminal::internal::emu
