// The viewport, grid references and the selection.
#include <algorithm>

#include "blocks/terminal/internal/emu/impl.h"

namespace blocks::terminal::internal::emu {

// A rectangle takes its corners per axis, while a linear selection swaps whole points. From {2, 7}
// to {1, 9} the rectangle becomes {1, 7} to {2, 9}, but the linear one {1, 9} to {2, 7}.
Selection Selection::ordered() const {
  Selection s = *this;
  if (rectangle) {
    s.start = {std::min(start.line, end.line), std::min(start.col, end.col)};
    s.end = {std::max(start.line, end.line), std::max(start.col, end.col)};
  } else if (end < start) {
    std::swap(s.start, s.end);
  }
  return s;
}

void Terminal::Impl::lines_dropped(uint64_t n) {
  dropped += n;
  if (active == 0 && selected && selected->ordered().start.line < dropped) selected.reset();
}

// An empty viewport_top means that the view follows the bottom.
void Terminal::Impl::view_reset() {
  selected.reset();
  viewport_top.reset();
}

const Row* Terminal::Impl::line_row(uint64_t line) const {
  uint64_t first = active == 0 ? dropped : 0;
  if (line < first) return nullptr;
  uint64_t i = line - first;
  if (active == 0) {
    if (i < history.size()) return &const_cast<History&>(history).at(static_cast<size_t>(i));
    i -= history.size();
  }
  if (i >= scr().rows.size()) return nullptr;
  return &scr().rows[static_cast<size_t>(i)];
}

size_t Terminal::viewport_offset() const {
  const Impl& t = *impl_;
  if (!t.viewport_top || t.active != 0) return 0;
  // A view pinned to a line that has been dropped counts as pinned to the oldest one. The min
  // below keeps the unsigned subtraction from wrapping.
  uint64_t top = std::max(*t.viewport_top, t.dropped);
  return static_cast<size_t>(t.screen_line0() - std::min(top, t.screen_line0()));
}

bool Terminal::viewport_at_bottom() const { return viewport_offset() == 0; }

void Terminal::scroll_viewport_to_bottom() { impl_->viewport_top.reset(); }

void Terminal::scroll_viewport(int64_t rows) {
  Impl& t = *impl_;
  if (t.active != 0 || rows == 0) return;
  const int64_t hist = static_cast<int64_t>(t.history.size());
  int64_t offset = static_cast<int64_t>(viewport_offset());
  // Clamped before the subtraction so a huge request cannot overflow.
  rows = std::clamp<int64_t>(rows, -hist - 1, hist + 1);
  // Negative rows move up and so raise the offset: offset 5 and rows -2 give 7. At 0 the pin is
  // removed, so the view follows new output again.
  offset = std::clamp<int64_t>(offset - rows, 0, hist);
  if (offset == 0) {
    t.viewport_top.reset();
  } else {
    t.viewport_top = t.screen_line0() - static_cast<uint64_t>(offset);
  }
}

std::optional<GridPoint> Terminal::grid_ref(uint32_t col, uint32_t row) const {
  const Impl& t = *impl_;
  if (col >= t.cols || row >= t.rows) return std::nullopt;
  return GridPoint{t.screen_line0() - viewport_offset() + row, col};
}

const Cell* Terminal::cell_at(GridPoint p) const {
  static const Cell kBlank{};
  const Row* r = impl_->line_row(p.line);
  // A row without stored cells is blank over the full width, so a shared blank cell stands in for
  // each of its columns.
  if (r != nullptr && r->cells.empty()) return p.col < impl_->cols ? &kBlank : nullptr;
  if (r == nullptr || p.col >= r->cells.size()) return nullptr;
  return &r->cells[p.col];
}

std::string Terminal::hyperlink_uri(GridPoint p) const {
  const Cell* c = cell_at(p);
  if (c == nullptr || c->style.link == 0) return "";
  return link_uri(c->style.link);
}

uint64_t Terminal::first_line() const { return impl_->active == 0 ? impl_->dropped : 0; }

uint64_t Terminal::end_line() const { return impl_->screen_line0() + impl_->rows; }

bool Terminal::line_wrapped(uint64_t line) const {
  const Row* r = impl_->line_row(line);
  return r != nullptr && r->wrapped;
}

std::optional<Selection> Terminal::selection() const { return impl_->selected; }

void Terminal::set_selection(std::optional<Selection> s) {
  Impl& t = *impl_;
  if (!s) {
    t.selected.reset();
    return;
  }
  Selection o = s->ordered();
  // A selection wholly outside the held lines is dropped; one that overlaps them is cut to fit
  // below.
  if (o.end.line < first_line() || o.start.line >= end_line()) {
    t.selected.reset();
    return;
  }
  auto clamp = [&](GridPoint& p, bool start) {
    if (p.line < first_line()) p = {first_line(), 0};
    if (p.line >= end_line()) p = {end_line() - 1, t.cols - 1};
    p.col = std::min(p.col, t.cols - 1);
    (void)start;
  };
  clamp(o.start, true);
  clamp(o.end, false);
  t.selected = o;
}

}  // namespace blocks::terminal::internal::emu
