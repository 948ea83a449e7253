// The Terminal's public operations, resizing and state descriptions.
#include <algorithm>

#include <fmt/format.h>

#include "base/heap.h"
#include "base/text/format.h"
#include "base/text/utf8.h"
#include "blocks/terminal/internal/emu/impl.h"

namespace blocks::terminal::internal::emu {

namespace {

// Multiplies in 64 bits, since 65536x65536 would wrap to 0 in 32. Refusing zero is what lets the
// resizing code subtract one from either dimension.
base::Error CheckSize(uint32_t cols, uint32_t rows) {
  if (cols == 0 || rows == 0 || uint64_t{cols} * rows > kMaxCells) {
    return base::Errorf("terminal size {}x{} exceeds {} cells", cols, rows, kMaxCells);
  }
  return {};
}

// A wrap flag or a mark keeps a row from counting as blank even without text; a row with no cells
// is blank. rewrap uses this to find the last row worth keeping.
bool BlankRow(const Row& r) {
  if (r.wrapped || r.mark != 0) return false;
  for (const Cell& c : r.cells) {
    if (!BlankCell(c)) return false;
  }
  return true;
}

}  // namespace

Terminal::Terminal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Terminal::~Terminal() {
  // A terminal's rows are most of what the server frees at once.
  size_t held = impl_->history.bytes();
  for (const Screen& s : impl_->screens) {
    for (const Row& r : s.rows) held += r.bytes();
  }
  // The bytes are summed before this, as the rows are gone afterwards, and reported only once they
  // have been released.
  impl_.reset();
  base::NoteFreedMemory(held);
}

base::Result<std::unique_ptr<Terminal>> Terminal::Create(const Options& options) {
  // The size is checked before an Impl exists, so none is built here with zero or too many cells.
  if (base::Error err = CheckSize(options.cols, options.rows)) return base::Unexpected(err);
  return std::unique_ptr<Terminal>(new Terminal(std::make_unique<Impl>(options)));
}

// Passes no stops and drops the parser's result; write_until hands both through to its caller.
void Terminal::write(std::string_view bytes) {
  impl_->parser.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0);
}

WriteResult Terminal::write_until(std::string_view bytes, unsigned stops) {
  return impl_->parser.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), stops);
}

bool Terminal::at_ground() const { return impl_->parser.at_ground(); }
uint32_t Terminal::cols() const { return impl_->cols; }
uint32_t Terminal::rows() const { return impl_->rows; }
SizeReport Terminal::size() const { return {impl_->rows, impl_->cols, impl_->cell_w, impl_->cell_h}; }
// Only the pointer is kept, so the object must outlive its use here or be replaced first. The same
// holds for set_capabilities.
void Terminal::set_effects(Effects* effects) { impl_->effects = effects; }
void Terminal::set_capabilities(const Capabilities* caps) { impl_->caps = caps; }
void Terminal::set_capture_limit(size_t bytes) { impl_->capture_limit = bytes; }
size_t Terminal::capture_limit() const { return impl_->capture_limit; }
void Terminal::set_max_apc_bytes(size_t bytes) { impl_->parser.set_max_apc(bytes); }
size_t Terminal::continuation_max_bytes() const { return impl_->opt.max_continuation_bytes; }
void Terminal::set_pull_history_on_resize(bool on) { impl_->opt.pull_history_on_resize = on; }
void Terminal::set_terminfo_name(std::string name) { impl_->opt.terminfo_name = std::move(name); }
const std::string& Terminal::terminfo_name() const { return impl_->opt.terminfo_name; }
const std::string& Terminal::title() const { return impl_->title; }
const std::string& Terminal::pwd() const { return impl_->pwd; }
Screens Terminal::active_screen() const { return impl_->active == 0 ? Screens::kPrimary : Screens::kAlternate; }
ModeSet Terminal::modes() const { return impl_->modes; }
bool Terminal::mode(unsigned bit) const { return impl_->modes.has(bit); }
// Bits beyond the mode table are ignored.
void Terminal::set_mode(unsigned bit, bool on) {
  if (bit < kModeTable.size()) impl_->modes.set(bit, on);
}
ModeSet Terminal::mode_defaults() const { return impl_->defaults; }
void Terminal::set_mode_defaults(ModeSet defaults) { impl_->defaults = defaults; }
DefaultColorSet Terminal::default_colors() const { return impl_->embedder; }
void Terminal::set_default_colors(const DefaultColorSet& colors) {
  // Both palettes are built before embedder is replaced, since the loop needs old and new side by
  // side. Whether the program changed an entry is judged by value: one that equals its old default
  // moves to the new one.
  std::array<Rgb, 256> old = impl_->embedder.palette.value_or(BuiltinPalette());
  std::array<Rgb, 256> now = colors.palette.value_or(BuiltinPalette());
  // Entries the program did not change follow the new defaults.
  for (size_t i = 0; i < 256; ++i) {
    if (impl_->palette[i] == old[i]) impl_->palette.set(i, now[i]);
  }
  impl_->embedder = colors;
}
uint8_t Terminal::kitty_keyboard_flags() const {
  // Each screen has its own stack, and its last entry is the one in force; an empty stack means no
  // flags.
  const auto& st = impl_->scr().kitty_flags;
  return st.empty() ? 0 : st.back();
}
int Terminal::modify_other_keys() const { return impl_->modify_other_keys; }
bool Terminal::keypad_application() const { return impl_->modes.has(kModeKeypadKeys); }
void Terminal::set_kitty_image_limit(uint64_t bytes) {
  Impl& t = *impl_;
  t.kitty_image_limit = bytes;
  // Zero clears images and placements at once instead of evicting by age.
  if (bytes == 0) {
    t.kitty.clear();
    return;
  }
  // A lower limit drops the oldest images, as storing one would.
  t.kitty_evict(0);
}
uint64_t Terminal::kitty_image_limit() const { return impl_->kitty_image_limit; }
bool Terminal::has_kitty_placements() const {
  // Pruning first lets the answer reflect only what remains. A const method may do this because
  // constness does not reach through the pointer to Impl.
  impl_->kitty_prune();
  return !impl_->kitty.places.empty();
}
bool Terminal::has_kitty_image(uint32_t image_id) const {
  return image_id != 0 && impl_->kitty.images.contains(image_id);
}
std::vector<KittyPlacement> Terminal::kitty_placements() const {
  std::vector<KittyPlacement> out;
  visit_kitty_placements([&](const KittyPlacement& p) { out.push_back(p); });
  return out;
}
uint64_t Terminal::kitty_image_bytes() const { return impl_->kitty.bytes; }

// Does one step of work per call, so a caller can spread the cost and repeat until kDone.
CompressResult Terminal::compress_step() {
  const size_t before = impl_->history.bytes();
  if (!impl_->history.compress_one()) return CompressResult::kDone;
  // The min keeps the unsigned difference from wrapping: if 100 bytes became 120, it reports 0
  // freed.
  base::NoteFreedMemory(before - std::min(before, impl_->history.bytes()));
  return CompressResult::kMore;
}

MemoryReport Terminal::memory() const {
  MemoryReport m;
  const Impl& t = *impl_;
  for (int i = 0; i < 2; ++i) {
    ScreenMemory& s = i == 0 ? m.primary : m.alternate;
    uint64_t screen_bytes = 0;
    for (const Row& r : t.screens[i].rows) screen_bytes += r.bytes();
    // The screen's own rows count as one page, and virtual and resident sizes are the same figure
    // here.
    s.pages = 1;
    s.virtual_bytes = screen_bytes;
    s.resident_bytes = screen_bytes;
    // History and images are charged to the primary screen alone; the alternate reports just its
    // rows.
    if (i == 0) {
      s.pages += t.history.pages();
      s.virtual_bytes += t.history.bytes();
      s.resident_bytes += t.history.bytes();
      s.compressed_pages = t.history.compressed_pages();
      s.compressed_bytes = t.history.compressed_bytes();
      s.image_bytes = t.kitty.bytes;
      s.virtual_bytes += t.kitty.bytes;
      s.resident_bytes += t.kitty.bytes;
    }
  }
  return m;
}

const Screen& Terminal::screen(Screens which) const { return impl_->screens[which == Screens::kPrimary ? 0 : 1]; }
size_t Terminal::history_rows() const { return impl_->history.size(); }
size_t Terminal::history_bytes() const { return impl_->history.bytes(); }

std::string Terminal::cell_text(uint32_t ch) const {
  std::string out;
  // A cell holds one number that stands for a cluster, which may be several code points, so the
  // text of one cell can be longer than one character.
  for (char32_t c : impl_->cluster_of(ch)) base::AppendRune(out, c);
  return out;
}

std::string Terminal::link_uri(uint32_t link) const {
  // Links are numbered from 1, so link n sits at index n - 1 and 0 means no link.
  if (link == 0 || link > impl_->links.size()) return {};
  const std::string& key = impl_->links[link - 1];
  // The address follows the first semicolon and may contain more of them: "a;b;c" gives "b;c".
  // Without one, npos + 1 wraps to 0 and the whole key is returned.
  return key.substr(key.find(';') + 1);
}

void Terminal::encode_snapshot(std::string& out) const { EncodeSnapshot(*impl_, out); }

// Resizing.

void Terminal::Impl::resize_screen(Screen& s, uint32_t old_cols, uint32_t new_cols, uint32_t new_rows) {
  // Every row gets the new width; a wide character cut at the edge goes.
  // An unwritten row has every width, and loses only its wrap.
  auto fit = [&](Row& r) {
    if (r.cells.empty()) {
      if (old_cols != new_cols) r.wrapped = false;
    } else if (r.cells.size() > new_cols) {
      // Going to 4 columns, a wide character in columns 3 and 4 would lose its second half, so
      // column 3 is blanked.
      if (new_cols > 0 && r.cells[new_cols - 1].width == 2) r.cells[new_cols - 1] = Cell{};
      if (new_cols < r.cells.size() && r.cells[new_cols].width == 0 && new_cols > 0 &&
          r.cells[new_cols - 1].width == 2) {
        r.cells[new_cols - 1] = Cell{};
      }
      r.cells.resize(new_cols);
      // A row whose width changed no longer continues into the next one, since this screen is cut
      // or padded and not rewrapped.
      r.wrapped = false;
    } else if (r.cells.size() < new_cols) {
      r.cells.resize(new_cols, Cell{});
      r.wrapped = false;
    }
  };
  CursorState& c = s.cursor;
  uint32_t old_rows = static_cast<uint32_t>(s.rows.size());
  if (old_rows == 0) {
    // An alternate screen not in use has no rows to fit.
  } else if (new_rows < old_rows) {
    // Rows go from the top only as far as the cursor needs. With the cursor in row 20 and 10 new
    // rows, 11 are erased and the cursor lands in row 9; from row 5 none are, and the cut falls at
    // the bottom. Erased rows do not enter history.
    uint32_t keep_top = c.y + 1 > new_rows ? c.y + 1 - new_rows : 0;
    s.rows.erase(s.rows.begin(), s.rows.begin() + keep_top);
    s.rows.resize(new_rows);
    c.y -= keep_top;
  } else {
    s.rows.resize(new_rows, blank_row());
  }
  for (Row& r : s.rows) fit(r);
  // The last column may not be where the cursor stood, so it is clamped and its pending wrap
  // dropped. The subtraction relies on sizes of at least 1.
  c.x = std::min(c.x, new_cols - 1);
  c.y = std::min(c.y, new_rows - 1);
  c.pending_wrap = false;
  s.saved.x = std::min(s.saved.x, new_cols - 1);
  s.saved.y = std::min(s.saved.y, new_rows - 1);
}

// Joins history and the primary screen into unwrapped lines, splits these at the new width, and
// divides the result between history and screen again. Both cursors are followed as offsets into
// their line. The new height is read from the member rows, so it must be stored before the call.
void Terminal::Impl::rewrap(uint32_t new_cols) {
  Screen& s = screens[0];
  std::vector<Row> all = history.take_all();
  const size_t hist = all.size();
  for (Row& r : s.rows) all.push_back(std::move(materialize(r)));
  // Rows are now numbered from the oldest in history: with 100 history rows, screen row 5 is row
  // 105.
  const size_t cursor_row = hist + s.cursor.y;
  const size_t saved_row = hist + s.saved.y;

  std::vector<Row> out;
  size_t new_cy = 0, new_cx = 0, new_sy = 0, new_sx = 0;
  bool new_pending = false;
  size_t first_screen_out = 0;
  size_t i = 0;
  while (i < all.size()) {
    size_t start = i;
    while (i < all.size() && all[i].wrapped) ++i;
    // A line is a run of wrapped rows plus the first unwrapped one, so flags w, w, -, - make rows
    // 0 to 2 one line and row 3 another. The min covers a last row that is itself wrapped.
    size_t end = std::min(i + 1, all.size());
    i = end;
    // The line's cells, with the positions of the cursors in it.
    std::vector<Cell> cells;
    std::optional<size_t> cur_off, saved_off;
    for (size_t k = start; k < end; ++k) {
      std::vector<Cell>& rc = all[k].cells;
      size_t n = rc.size();
      // A wide character that did not fit left an empty last cell behind.
      if (k + 1 < end && n > 0 && BlankCell(rc[n - 1]) && !all[k + 1].cells.empty() &&
          all[k + 1].cells[0].width == 2) {
        --n;
      }
      // A pending wrap puts the cursor after the last cell, not on it: column 79 of 80 gives
      // offset 80.
      if (k == cursor_row) cur_off = cells.size() + s.cursor.x + (s.cursor.pending_wrap ? 1 : 0);
      if (k == saved_row) saved_off = cells.size() + s.saved.x;
      cells.insert(cells.end(), rc.begin(), rc.begin() + n);
    }
    // Trailing blanks are left out, or two letters in an 80-column row would fill two rows at 40.
    size_t len = cells.size();
    while (len > 0 && BlankCell(cells[len - 1])) --len;
    uint8_t mark = all[start].mark;
    // The line's images stay with its first row.
    uint32_t anchor = 0;
    for (size_t k = start; k < end && anchor == 0; ++k) anchor = all[k].anchor;
    // Remembers where the line holding the first screen row begins in the output. If a line starts
    // in history and ends on the screen, this is its beginning.
    if (start <= hist && hist < end) first_screen_out = out.size();
    size_t line_first = out.size();
    Row r;
    r.cells.reserve(new_cols);
    r.mark = mark;
    r.anchor = anchor;
    size_t x = 0;
    auto place_cursor = [&](size_t off, size_t& oy, size_t& ox) {
      (void)off;
      oy = out.size();
      ox = x;
    };
    for (size_t k = 0; k < len; ++k) {
      Cell cell = cells[k];
      // The second half of a wide character is skipped, as it is written again together with its
      // first half. A cursor on it goes to x - 1, the half just written.
      if (cell.width == 0 && k > 0) {
        if (cur_off && *cur_off == k) new_cy = out.size(), new_cx = x > 0 ? x - 1 : 0;
        if (saved_off && *saved_off == k) new_sy = out.size(), new_sx = x > 0 ? x - 1 : 0;
        continue;
      }
      uint8_t w = cell.width == 0 ? 1 : cell.width;
      // A wide character cannot fit a single column, so it becomes a blank there.
      if (w > new_cols) {
        cell = Cell{};
        w = 1;
      }
      // With 5 columns and x at 4, a wide character needs 6, so the row is padded with one blank
      // and marked wrapped. The joining step above drops that blank again on the next resize.
      if (x + w > new_cols && x > 0) {
        while (r.cells.size() < new_cols) r.cells.push_back(Cell{});
        r.wrapped = true;
        out.push_back(std::move(r));
        r = Row{};
        r.cells.reserve(new_cols);
        x = 0;
      }
      // Placed after a possible row break, so that the cursor follows its cell into the new row.
      if (cur_off && *cur_off == k) place_cursor(k, new_cy, new_cx);
      if (saved_off && *saved_off == k) place_cursor(k, new_sy, new_sx);
      r.cells.push_back(cell);
      if (w == 2) r.cells.push_back(Cell{0, 0, cell.style});
      x += w;
    }
    // A cursor at or past the end of the text.
    auto past = [&](std::optional<size_t> off, size_t& oy, size_t& ox) {
      if (!off || *off < len) return;
      // A cursor beyond the text keeps its distance from it, up to the last column: 3 cells of
      // text and offset 10 give column 10, clamped to 7 at width 8.
      size_t extra = *off - len;
      size_t col = x + extra;
      oy = out.size();
      ox = std::min(col, size_t{new_cols} - 1);
      if (col >= new_cols && x == new_cols) ox = new_cols - 1;
    };
    past(cur_off, new_cy, new_cx);
    // A cursor exactly one past the right edge waits there instead of starting a row: after "abcd"
    // at width 4 it stays in column 3 with the wrap pending.
    if (cur_off && *cur_off >= len && x + (*cur_off - len) == new_cols) new_pending = true;
    past(saved_off, new_sy, new_sx);
    while (r.cells.size() < new_cols) r.cells.push_back(Cell{});
    out.push_back(std::move(r));
    (void)line_first;
  }
  if (all.empty()) out.push_back(Row{std::vector<Cell>(new_cols), false, 0});

  // Finds the end of what is worth showing: past the last row that is not blank, but at least past
  // the cursor's row.
  size_t end = new_cy + 1;
  for (size_t k = out.size(); k > end; --k) {
    if (!BlankRow(out[k - 1])) {
      end = k;
      break;
    }
  }
  // With 30 output rows and a height of 24, this gives 6. A cursor in row 10 then lowers it to 0,
  // so rows 24 to 29 fall off the bottom and nothing moves into history.
  size_t start = end > rows ? end - rows : 0;
  // Lines below the cursor go before any line above it moves into history.
  start = std::min(start, new_cy + 1 > rows ? new_cy + 1 - rows : size_t{0});
  // Without pulling, rows that were history stay there even if the screen has room. The cap at
  // new_cy keeps the cursor on the screen.
  if (!opt.pull_history_on_resize) start = std::max(start, std::min(first_screen_out, new_cy));
  // Goes from oldest to newest, which keeps history in order after take_all emptied it.
  for (size_t k = 0; k < start && k < out.size(); ++k) history.push_back(std::move(out[k]));
  s.rows.clear();
  for (size_t k = start; k < out.size() && s.rows.size() < rows; ++k) s.rows.push_back(std::move(out[k]));
  while (s.rows.size() < rows) s.rows.push_back(blank_row());
  // Rows left blank by the rewrap hold no cells, as if never written.
  for (Row& r : s.rows) {
    if (std::all_of(r.cells.begin(), r.cells.end(), [](const Cell& c) { return c == Cell{}; })) {
      // Swapping with an empty vector releases the storage, which clear would keep.
      std::vector<Cell>().swap(r.cells);
    }
  }
  // Cannot wrap, since start does not exceed new_cy at any step above.
  s.cursor.y = static_cast<uint32_t>(new_cy - start);
  s.cursor.x = static_cast<uint32_t>(std::min<size_t>(new_cx, new_cols - 1));
  s.cursor.pending_wrap = new_pending && modes.has(kModeWraparound);
  // A saved position whose row went into history or fell off the bottom has no new place, so its
  // old coordinates are merely clamped.
  if (new_sy >= start && new_sy < start + rows) {
    s.saved.y = static_cast<uint32_t>(new_sy - start);
    s.saved.x = static_cast<uint32_t>(std::min<size_t>(new_sx, new_cols - 1));
  } else {
    s.saved.y = std::min<uint32_t>(s.saved.y, rows - 1);
    s.saved.x = std::min<uint32_t>(s.saved.x, new_cols - 1);
  }
  trim_history();
}

base::Error Terminal::resize(uint32_t cols, uint32_t rows, uint32_t cell_width, uint32_t cell_height) {
  // A refused size returns before anything has changed.
  if (base::Error err = CheckSize(cols, rows)) return err;
  Impl& t = *impl_;
  bool changed = cols != t.cols || rows != t.rows;
  t.cell_w = cell_width;
  t.cell_h = cell_height;
  if (changed) {
    t.view_reset();
    uint32_t old_cols = t.cols;
    // The order matters: rewrap reads the new height from rows, while old_cols preserves the
    // former width for resize_screen after cols is overwritten.
    t.rows = rows;
    t.rewrap(cols);
    t.cols = cols;
    t.resize_screen(t.screens[1], old_cols, cols, rows);
    // History rows keep no other width.
    t.top = 0, t.bottom = rows - 1, t.left = 0, t.right = cols - 1;
    std::vector<bool> tabs(cols, false);
    // Columns that existed keep their stops, and new ones get a stop at every eighth: growing from
    // 80 to 100 adds 80, 88 and 96.
    for (uint32_t x = 0; x < cols; ++x) tabs[x] = x < t.tabs.size() ? t.tabs[x] : (x % 8 == 0 && x > 0);
    t.tabs = std::move(tabs);
    t.forget_last();
  }
  // Sent after the new size is stored, and also when only the cell size was passed anew.
  if (t.modes.has(kModeInBandSizeReports)) t.report_size_2048();
  return {};
}

// Descriptions.

namespace {

// Joins foreground, background, underline colour, flags in hex, underline kind and link with
// slashes. A default colour reads "-", a palette colour "p" and its index, which is held in c.r.
std::string StyleText(const Terminal& term, const Style& s) {
  auto col = [](const Color& c) -> std::string {
    if (c.type == Color::kDefault) return "-";
    if (c.type == Color::kPalette) return fmt::format("p{}", c.r);
    return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b);
  };
  return fmt::format("{}/{}/{}/{:x}/{}/{}", col(s.fg), col(s.bg), col(s.ul), s.flags, static_cast<int>(s.underline),
                     term.link_uri(s.link));
}

std::string CursorText(const Terminal& term, const CursorState& c) {
  return fmt::format("({},{}) wrap={} origin={} pen={} g={}{}{}{} gl={}", c.x, c.y, c.pending_wrap, c.origin,
                     StyleText(term, c.pen), static_cast<int>(c.g[0]), static_cast<int>(c.g[1]),
                     static_cast<int>(c.g[2]), static_cast<int>(c.g[3]), c.gl);
}

// Prints the wrap flag and mark, then the cells: "_" is empty, "^" follows a wide character and
// "~" is its second half, so a wide X before an empty cell reads "X^~_". A style appears only
// where it changes, starting from the default one.
void RowText(const Terminal& term, const Row& r, std::string& out) {
  out += fmt::format("  [{}{}] ", r.wrapped ? "w" : "-", r.mark);
  Style last;
  for (const Cell& c : r.cells) {
    if (!(c.style == last)) {
      out += "{" + StyleText(term, c.style) + "}";
      last = c.style;
    }
    if (c.width == 0) {
      out += "~";
    } else if (c.ch == 0) {
      out += "_";
    } else {
      out += term.cell_text(c.ch);
      if (c.width == 2) out += "^";
    }
  }
  out += "\n";
}

std::string RowPlain(const Terminal& term, const Row& r) {
  // An unwritten row stands for a full width of spaces, which matters when it is joined to another
  // row.
  if (r.cells.empty()) return std::string(term.cols(), ' ');
  std::string s;
  for (const Cell& c : r.cells) {
    if (c.width == 0) continue;
    s += c.ch == 0 ? " " : term.cell_text(c.ch);
  }
  return s;
}

std::string Lines(const Terminal& term, const std::vector<const Row*>& rows) {
  std::string out, line;
  for (size_t i = 0; i < rows.size(); ++i) {
    line += RowPlain(term, *rows[i]);
    // Trimming waits until the whole line is joined, so spaces at a wrap survive: "ab " wrapped
    // into "c" gives "ab c". A wrapped row at the end of the list still closes its line.
    if (rows[i]->wrapped && i + 1 < rows.size()) continue;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += "\n";
    line.clear();
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

std::string Terminal::text(Screens which) const {
  std::vector<const Row*> rows;
  for (const Row& r : screen(which).rows) rows.push_back(&r);
  return Lines(*this, rows);
}

void Terminal::visit_history(const std::function<void(const Row&)>& fn) const {
  const_cast<History&>(impl_->history).visit(fn);
}

std::string Terminal::history_text() const {
  std::vector<Row> copy;
  impl_->history.visit([&](const Row& r) { copy.push_back(r); });
  // Pointers are taken only once copy has stopped growing, as growth could move the rows they
  // point to.
  std::vector<const Row*> rows;
  for (const Row& r : copy) rows.push_back(&r);
  return Lines(*this, rows);
}

// Writes the state as text in a fixed order, one topic per line, leaving out palette entries that
// equal their defaults. Apart from that it goes through both screens, images, placements and
// history in full, so its cost grows with the scrollback.
std::string Terminal::describe() const {
  const Impl& t = *impl_;
  std::string out;
  out += fmt::format("size {}x{} cell {}x{} active {}\n", t.cols, t.rows, t.cell_w, t.cell_h, t.active);
  out += fmt::format("modes {:x} defaults {:x}\n", t.modes.bits, t.defaults.bits);
  out += fmt::format("margins {} {} {} {}\n", t.top, t.bottom, t.left, t.right);
  out += "tabs";
  for (uint32_t x = 0; x < t.cols; ++x) {
    if (t.tabs[x]) out += fmt::format(" {}", x);
  }
  out += "\n";
  out += fmt::format("title {} pwd {}\n", base::Quote(t.title), base::Quote(t.pwd));
  for (const std::string& s : t.title_stack) out += fmt::format("title-stack {}\n", base::Quote(s));
  auto rgb = [](const std::optional<Rgb>& c) {
    return c ? fmt::format("#{:02x}{:02x}{:02x}", c->r, c->g, c->b) : std::string("-");
  };
  out += fmt::format("colors {} {} {} / {} {} {}\n", rgb(t.fg), rgb(t.bg), rgb(t.cursor_color),
                     rgb(t.embedder.foreground), rgb(t.embedder.background), rgb(t.embedder.cursor));
  std::array<Rgb, 256> def = t.embedder.palette.value_or(BuiltinPalette());
  for (size_t i = 0; i < 256; ++i) {
    if (t.palette[i] != def[i]) out += fmt::format("palette {} {}\n", i, rgb(t.palette[i]));
    // Compares the embedder's own palette with the built-in one, while the line above shows what
    // the program changed on top of it.
    if (t.embedder.palette && (*t.embedder.palette)[i] != BuiltinPalette()[i]) {
      out += fmt::format("default-palette {} {}\n", i, rgb((*t.embedder.palette)[i]));
    }
  }
  out += fmt::format("keys mok={} style={} last={}:{},{}:{:x}:{} rep={:x} shift={}:{}\n", t.modify_other_keys,
                     t.cursor_style, t.have_last, t.last_x, t.last_y, static_cast<uint32_t>(t.last_cp), t.gstate,
                     static_cast<uint32_t>(t.rep_cp), t.single_shift, t.shift_set);
  out += fmt::format("parser ground={} overflow={} continuation {}\n", t.parser.at_ground(),
                     t.parser.continuation_overflow(), base::QuoteExcerpt(t.parser.continuation(), 200));
  for (int i = 0; i < 2; ++i) {
    const Screen& s = t.screens[i];
    out += fmt::format("screen {} cursor {}\n", i, CursorText(*this, s.cursor));
    out += fmt::format("  saved {} {}\n", s.has_saved, s.has_saved ? CursorText(*this, s.saved) : "");
    out += "  kitty";
    for (uint8_t f : s.kitty_flags) out += fmt::format(" {}", f);
    out += "\n";
    for (const Row& r : s.rows) {
      if (r.cells.empty()) {
        // An unwritten row reads as the blank cells it stands for.
        Row blank = r;
        // The cells are filled in on a copy, so that describing a screen does not give its
        // unwritten rows storage.
        blank.cells.assign(t.cols, Cell{});
        RowText(*this, blank, out);
      } else {
        RowText(*this, r, out);
      }
    }
    if (s.rows.empty()) {
      // An alternate screen not in use reads as the blank rows it stands for.
      Row blank;
      blank.cells.assign(t.cols, Cell{});
      for (uint32_t y = 0; y < t.rows; ++y) RowText(*this, blank, out);
    }
  }
  for (const auto& [id, img] : t.kitty.images) {
    // Pixels appear as size and hash instead of content. std::hash promises equal values only
    // within one run of a program.
    out += fmt::format("image {} I={} f={} {}x{} bytes {} hash {:x} frames {}\n", id, img.number, img.format,
                       img.width, img.height, img.pixels.size(), std::hash<std::string>{}(img.pixels),
                       img.frames.size());
  }
  visit_kitty_placements([&](const KittyPlacement& p) {
    out += fmt::format("placement {} {} screen {} {} row {} col {}\n", p.image_id, p.placement_id,
                       static_cast<int>(p.screen), p.in_history ? "history" : "screen", p.row, p.col);
  });
  out += fmt::format("history {}\n", t.history.size());
  t.history.size();
  const_cast<History&>(t.history).visit([&](const Row& r) { RowText(*this, r, out); });
  return out;
}

}  // namespace blocks::terminal::internal::emu
