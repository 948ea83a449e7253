/*
 * Turns presses, drags and releases into selections by walking the terminal's cells, without
 * changing the terminal. A press counts clicks, picks the behaviour and sets the anchor; drags
 * build on both, and a release clears the anchor and returns the last selection. Words and lines
 * come from unit(), which grows outward from a cell and crosses only soft wraps. Character drags
 * compare the pointer's cell with the anchor and step one cell back or forth, depending on where
 * in the cell the pointer is.
 */
#include "blocks/terminal/internal/emu/selection.h"

#include <cmath>

#include "blocks/terminal/internal/emu/screen.h"

namespace blocks::terminal::internal::emu {

bool WordBoundary(char32_t cp) {
  switch (cp) {
    case 0:
    case ' ':
    case '\t':
    case '\'':
    case '"':
    case '`':
    case '|':
    case U'\u2502':
    case ':':
    case ';':
    case ',':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '<':
    case '>':
    case '$':
      return true;
    default:
      return false;
  }
}

namespace {

// 0 for a word character, else the boundary character (blank for empty
// cells, spaces and tabs alike).
char32_t ClassAt(const Terminal& t, GridPoint p) {
  // The right half of a wide character takes the class of its left half, so a run never breaks
  // inside the character. A cluster is tested before WordBoundary() because its ch holds an id,
  // not a code point.
  const Cell* c = t.cell_at(p);
  if (c != nullptr && c->width == 0 && p.col > 0) c = t.cell_at({p.line, p.col - 1});
  if (c == nullptr || c->ch == 0) return ' ';
  if (c->ch & Cell::kClusterBit) return 0;
  char32_t cp = c->ch;
  if (!WordBoundary(cp)) return 0;
  return cp == '\t' ? U' ' : cp;
}

// Goes up a line only if that line is soft-wrapped into this one; after a hard line end there is
// no previous cell and the word stops.
std::optional<GridPoint> Prev(const Terminal& t, GridPoint p) {
  if (p.col > 0) return GridPoint{p.line, p.col - 1};
  if (p.line > t.first_line() && t.line_wrapped(p.line - 1)) return GridPoint{p.line - 1, t.cols() - 1};
  return std::nullopt;
}

std::optional<GridPoint> Next(const Terminal& t, GridPoint p) {
  if (p.col + 1 < t.cols()) return GridPoint{p.line, p.col + 1};
  if (t.line_wrapped(p.line) && p.line + 1 < t.end_line()) return GridPoint{p.line + 1, 0};
  return std::nullopt;
}

// Unlike Prev(), this crosses hard line ends too, since a character selection may span them. The
// very first cell has nothing before it and is returned as it is.
GridPoint Before(const Terminal& t, GridPoint p) {
  if (p.col > 0) return {p.line, p.col - 1};
  return p.line > 0 ? GridPoint{p.line - 1, t.cols() - 1} : p;
}

GridPoint After(const Terminal& t, GridPoint p) {
  if (p.col + 1 < t.cols()) return {p.line, p.col + 1};
  return {p.line + 1, 0};
}

}  // namespace

Selection SelectionGesture::unit(const Terminal& t, GridPoint p) const {
  if (behavior_ == SelectionBehavior::kLine) {
    uint64_t first = p.line, last = p.line;
    while (first > t.first_line() && t.line_wrapped(first - 1)) --first;
    while (last + 1 < t.end_line() && t.line_wrapped(last)) ++last;
    return {{first, 0}, {last, t.cols() - 1}};
  }
  // In "foo bar" a press on column 5 grows to columns 4 to 6, while one on column 3 selects just
  // the space, whose class differs from that of both neighbours.
  char32_t cls = ClassAt(t, p);
  GridPoint start = p, end = p;
  for (auto q = Prev(t, start); q && ClassAt(t, *q) == cls; q = Prev(t, start)) start = *q;
  for (auto q = Next(t, end); q && ClassAt(t, *q) == cls; q = Next(t, end)) end = *q;
  return {start, end};
}

std::optional<Selection> SelectionGesture::press(const Terminal& t, const GesturePress& e) {
  // A time earlier than the last press never counts as a repeat. Both time and distance are
  // measured from the press just before, not from the first of the series.
  bool repeat = has_last_ && e.time_ns >= last_time_ && e.time_ns - last_time_ <= e.repeat_interval_ns &&
                ((std::abs(e.x - last_x_) <= e.repeat_distance && std::abs(e.y - last_y_) <= e.repeat_distance) ||
                 e.ref == last_ref_);
  // Runs 1, 2, 3, 1, so clicks_ - 1 is always a valid index into the three behaviours.
  clicks_ = repeat ? clicks_ % 3 + 1 : 1;
  has_last_ = true;
  last_time_ = e.time_ns;
  last_x_ = e.x;
  last_y_ = e.y;
  last_ref_ = e.ref;
  anchor_ = e.ref;
  behavior_ = e.behaviors[static_cast<size_t>(clicks_ - 1)];
  if (behavior_ > SelectionBehavior::kLine) behavior_ = SelectionBehavior::kChar;
  dragged_ = false;
  current_.reset();
  if (behavior_ != SelectionBehavior::kChar) current_ = unit(t, e.ref);
  return current_;
}

std::optional<Selection> SelectionGesture::drag(const Terminal& t, const GestureDrag& e) {
  if (!anchor_) return std::nullopt;
  const GridPoint a = *anchor_;
  GridPoint p = e.ref;
  if (behavior_ != SelectionBehavior::kChar) {
    // The anchor's unit is part of every result, so it stays whole in either direction: in "foo
    // bar", anchored on column 5 and dragged to column 1, the selection is columns 0 to 6.
    Selection ua = unit(t, a), up = unit(t, p);
    current_ = Selection{std::min(ua.start, up.start), std::max(ua.end, up.end)};
    dragged_ = dragged_ || p != a;
    return current_;
  }
  if (p == a) {
    current_.reset();
    return current_;
  }
  // Where the pointer is inside its cell, 0 at the left edge and 1 at the right.
  double frac = 1;
  // With a cell width of 10, padding of 4 and column 3, a pointer at x = 41 gives (41 - 4 - 30) /
  // 10 = 0.7.
  if (e.cell_width > 0 && std::isfinite(e.x)) {
    frac = (e.x - double(e.padding_left) - double(p.col) * double(e.cell_width)) / double(e.cell_width);
  }
  bool forward = e.rectangle ? p.col >= a.col : a < p;
  Selection s;
  s.rectangle = e.rectangle;
  if (e.rectangle) {
    s.start = a;
    s.end = p;
    // The column checks keep the anchor's column selected and the unsigned column from going below
    // 0.
    if (forward && frac < 0.5 && p.col > a.col) --s.end.col;
    if (!forward && frac >= 0.5 && p.col < a.col) ++s.end.col;
  } else if (forward) {
    s.start = a;
    // Anchored on column 2 with the pointer early in column 3, this steps back to column 2 and
    // selects just the anchor's cell.
    s.end = frac >= 0.5 ? p : std::max(a, Before(t, p));
  } else {
    s.start = frac < 0.5 ? p : std::min(a, After(t, p));
    s.end = a;
  }
  current_ = s;
  dragged_ = true;
  return current_;
}

std::optional<Selection> SelectionGesture::release(const Terminal& t, GridPoint ref) {
  (void)t;
  (void)ref;
  // The gesture ends; its click count stays for the next press.
  anchor_.reset();
  return current_;
}

}  // namespace blocks::terminal::internal::emu
