/*
 * Keeps the terminal's grid of cells and applies printed characters, control bytes and escape
 * sequences to it. Characters go through print or print_ascii into the active screen at the
 * cursor; execute, esc_dispatch and csi_dispatch turn control input into calls to the same few
 * primitives that write, erase or scroll rows. They share the cursor, the inclusive margins top,
 * bottom, left and right, the mode bits, and the position of the last printed character, which
 * lets a combining mark join it later. A row may have no cells until it is first written, so code
 * that indexes cells must materialize the row first or test for emptiness. A wide character is a
 * cell of width 2 followed by one of width 0, and whatever overwrites one half must blank the
 * other through fix_wide.
 */
#include "blocks/terminal/internal/emu/terminal.h"

#include <algorithm>
#include <cstring>

#include <iterator>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/text/utf8.h"
#include "blocks/terminal/internal/emu/impl.h"

namespace blocks::terminal::internal::emu {

namespace {

// DEC special graphics for 0x5F..0x7E.
constexpr char32_t kDecSpecial[32] = {
    0x00A0, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
    0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C,
    0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

// Printable ASCII is answered without the Unicode tables: a terminal that
// only ever printed ASCII then never reads them, and their pages do not stay
// resident in the server from its first such character.
constexpr bool PrintableASCII(char32_t cp) { return cp >= 0x20 && cp < 0x7F; }

// A character that takes no column and starts no cluster of its own (a mark,
// U+200B, a ZWJ, a variation selector): printed, it rides along with the
// character before it, or is dropped when there is none.
bool RidesAlong(char32_t cp) {
  const auto c = static_cast<utf8proc_int32_t>(cp);
  // Prepend-class characters can have zero width too, but they attach to the character after them,
  // so they must not be glued to the one before.
  return cp >= 0x80 && utf8proc_charwidth(c) == 0 &&
         utf8proc_get_property(c)->boundclass != UTF8PROC_BOUNDCLASS_PREPEND;
}

// The result is 0, 1 or 2: a negative table width becomes 0. Callers about to give the character a
// cell must turn 0 into 1 themselves.
uint8_t CodeWidth(char32_t cp) {
  if (PrintableASCII(cp)) return 1;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w < 0 ? 0 : static_cast<uint8_t>(w > 2 ? 2 : w);
}

// Rows top..bottom move up one, the top one to the bottom, each by one move
// of its cells' vector: std::rotate swaps rows, three moves each, and a
// scrolling program does this on every line.
void RotateUp(std::vector<Row>& rows, uint32_t top, uint32_t bottom) {
  // The top row is moved out first because the range move overwrites its slot. With rows A B C D,
  // top 1 and bottom 3, the result is A C D B.
  Row leaving = std::move(rows[top]);
  std::move(rows.begin() + top + 1, rows.begin() + bottom + 1, rows.begin() + top);
  rows[bottom] = std::move(leaving);
}

// Rows top..bottom move down one, the bottom one to the top.
void RotateDown(std::vector<Row>& rows, uint32_t top, uint32_t bottom) {
  Row entering = std::move(rows[bottom]);
  // Source and target overlap with the target one further on, so the move has to run from the end;
  // a forward move would overwrite rows not yet moved.
  std::move_backward(rows.begin() + top, rows.begin() + bottom, rows.begin() + bottom + 1);
  rows[top] = std::move(entering);
}

}  // namespace

// Fills the 256 entries in three blocks: 16 fixed colours at 0, a 6x6x6 colour cube at 16 and 24
// greys at 232.
std::array<Rgb, 256> BuiltinPalette() {
  std::array<Rgb, 256> p{};
  constexpr Rgb base16[16] = {{0, 0, 0},       {205, 0, 0},     {0, 205, 0},   {205, 205, 0},
                              {0, 0, 238},     {205, 0, 205},   {0, 205, 205}, {229, 229, 229},
                              {127, 127, 127}, {255, 0, 0},     {0, 255, 0},   {255, 255, 0},
                              {92, 92, 255},   {255, 0, 255},   {0, 255, 255}, {255, 255, 255}};
  for (int i = 0; i < 16; ++i) p[i] = base16[i];
  constexpr uint8_t steps[6] = {0, 95, 135, 175, 215, 255};
  // The cube index is read as three base-6 digits, red first. For i = 123 the digits are 3, 2, 3,
  // so entry 139 is {175, 135, 175}.
  for (int i = 0; i < 216; ++i) p[16 + i] = {steps[i / 36], steps[(i / 6) % 6], steps[i % 6]};
  for (int i = 0; i < 24; ++i) {
    // The greys run from 8 to 8 + 10 * 23 = 238, so the cast never loses bits.
    uint8_t v = static_cast<uint8_t>(8 + 10 * i);
    p[232 + i] = {v, v, v};
  }
  return p;
}

// The table is built once, on the first call, and the reference stays valid for as long as the
// program runs.
const std::array<Rgb, 256>& BuiltinPaletteRef() {
  static const std::array<Rgb, 256> builtin = BuiltinPalette();
  return builtin;
}

Terminal::Impl::Impl(const Options& o)
    : opt(o),
      parser(this),
      effects(o.effects),
      caps(o.capabilities),
      cols(o.cols),
      rows(o.rows),
      cell_w(o.cell_width),
      cell_h(o.cell_height),
      modes(o.mode_defaults),
      defaults(o.mode_defaults),
      palette() {
  // The alternate screen gets its rows when a program first switches to it;
  // a row gets its cells when it is first written.
  screens[0].rows.assign(rows, blank_row());
  // The margins are inclusive, so rows and cols must be at least 1; with 0 the unsigned
  // subtraction would wrap round to a huge margin.
  bottom = rows - 1;
  right = cols - 1;
  reset_tabs();
}

// The cell that erasing and scrolling leave behind: the pen's background and no other attribute.
// It equals Cell{} only while the pen has the default background, which is what the shortcuts for
// unwritten rows test.
Cell Terminal::Impl::blank() const {
  Cell c;
  c.style.bg = scr().cursor.pen.bg;
  return c;
}

// The last column the cursor may write to. A cursor already past the right margin is not held by
// it and can go on to the screen's edge.
uint32_t Terminal::Impl::right_limit() const { return cur().x <= right ? right : cols - 1; }

void Terminal::Impl::reset_tabs() {
  tabs.assign(cols, false);
  // Columns count from 0 and column 0 gets no stop: with 80 columns the stops are 8, 16 and so on
  // up to 72.
  for (uint32_t x = 8; x < cols; x += 8) tabs[x] = true;
}

// Splits the wide character that has a half at x into two blank cells, each keeping its own
// background. Called before a write, it prevents a head without a tail or a tail without a head.
// An x past the last column and an unwritten row are ignored, so callers may pass one past the
// end.
void Terminal::Impl::fix_wide(Row& r, uint32_t x) {
  if (x >= cols || r.cells.empty()) return;
  Cell& c = r.cells[x];
  if (c.width == 0 && x > 0) {
    r.cells[x - 1] = Cell{0, 1, Style{.bg = r.cells[x - 1].style.bg}};
    c = Cell{0, 1, Style{.bg = c.style.bg}};
  } else if (c.width == 2 && x + 1 < cols) {
    r.cells[x + 1] = Cell{0, 1, Style{.bg = r.cells[x + 1].style.bg}};
    c = Cell{0, 1, Style{.bg = c.style.bg}};
  }
}

// Erases the half-open range from..to. The row stops counting as wrapped only when the range
// reaches the last column and keep_wrap is false.
void Terminal::Impl::erase_cells(Row& r, uint32_t from, uint32_t to, bool keep_wrap) {
  if (from >= to) return;
  Cell b = blank();
  // An unwritten row already reads as default blanks, so it stays without cells. With a coloured
  // background the cells must exist to hold the colour.
  if (r.cells.empty() && b == Cell{}) {
    // Blank already: only the wrap goes.
    if (!keep_wrap && to >= cols) r.wrapped = false;
    return;
  }
  materialize(r);
  // If from is the second half of a wide character, its first half lies outside the range and the
  // fill below would miss it.
  fix_wide(r, from);
  // Only a wide character the range cuts in two is broken: one that starts
  // right after the range stays whole.
  if (to < cols && r.cells[to].width == 0) fix_wide(r, to);
  if (to > from && to - 1 < cols && r.cells[to - 1].width == 2) fix_wide(r, to - 1);
  for (uint32_t x = from; x < to && x < cols; ++x) r.cells[x] = b;
  if (!keep_wrap && to >= cols) r.wrapped = false;
}

// Carries out a wrap that an earlier character left pending, or one that a wide character needs at
// the edge.
void Terminal::Impl::wrap_now() {
  Screen& s = scr();
  // The flag is set before index(), which may scroll: the row then takes the flag with it as it
  // moves up or into the history.
  s.rows[s.cursor.y].wrapped = true;
  s.cursor.pending_wrap = false;
  index();
  s.cursor.x = s.cursor.x <= right ? left : 0;
}

// Writes one character of width 1 or 2 at the cursor and advances. It also records where the
// character went, so that print can join later marks to that cell.
void Terminal::Impl::put(uint32_t ch, uint8_t width) {
  CursorState& c = cur();
  bool autowrap = modes.has(kModeWraparound);
  // Filling the last column does not move to the next line; the move waits for the next character.
  // A line exactly as wide as the screen thus causes no empty line when a line break follows.
  if (c.pending_wrap && autowrap) wrap_now();
  c.pending_wrap = false;
  uint32_t limit = right_limit();
  if (width == 2 && c.x >= limit) {
    // Without autowrap a wide character that does not fit is dropped, and likewise on a one-column
    // screen, where wrapping could not help.
    if (!autowrap || limit == 0) return;
    // A wide character never straddles the edge: the last column stays empty.
    Row& r = row(c.y);
    erase_cells(r, c.x, c.x + 1, true);
    wrap_now();
    // The wrap may have brought the cursor from beyond the right margin back to column 0, so the
    // limit is worked out again.
    limit = right_limit();
    if (c.x >= limit) return;
  }
  // The row is looked up only now because a wrap changes c.y and may move the rows themselves.
  Row& r = written(c.y);
  if (modes.has(kModeInsert)) {
    // Insert mode shifts the rest of the line right by the character's width first. With the
    // cursor at 2, width 1 and limit 9, end is 10: cells 2..8 move to 3..9 and the old cell 9 is
    // lost.
    uint32_t end = limit + 1;
    fix_wide(r, c.x);
    if (end > c.x + width) {
      if (end < cols) fix_wide(r, end - 1);
      std::move_backward(r.cells.begin() + c.x, r.cells.begin() + (end - width), r.cells.begin() + end);
    }
    // The shift can leave the first half of a wide character in the last column with its second
    // half pushed out; a lone half is replaced by a blank.
    if (end - 1 < cols && r.cells[end - 1].width == 2) r.cells[end - 1] = blank();
  }
  fix_wide(r, c.x);
  if (width == 2) fix_wide(r, c.x + 1);
  r.cells[c.x] = Cell{ch, width, c.pen};
  // The second half has width 0 and no character, which is how fix_wide and print tell it from a
  // cell that owns a character.
  if (width == 2) r.cells[c.x + 1] = Cell{0, 0, c.pen};
  last_x = c.x;
  last_y = c.y;
  have_last = true;
  uint32_t nx = c.x + width;
  // At the edge the cursor stays on the last column and only notes that a wrap is due. With limit
  // 79, a narrow character at 79 and a wide one at 78 both leave x at 79.
  if (nx > limit) {
    c.x = limit;
    c.pending_wrap = autowrap;
  } else {
    c.x = nx;
  }
}

// Takes the first character's width, at least 1, and raises it to 2 for a regional indicator with
// something after it or for a U+FE0F after the first character. s must not be empty.
uint8_t Terminal::Impl::cluster_width(const std::u32string& s) const {
  uint8_t w = CodeWidth(s[0]);
  if (w == 0) w = 1;
  if (s.size() >= 2 && s[0] >= 0x1F1E6 && s[0] <= 0x1F1FF) w = 2;  // a flag
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == 0xFE0F) w = 2;
  }
  return w;
}

// Gives a multi-character cluster a number that fits in a cell: its index in clusters with
// kClusterBit set. Equal clusters share one entry. Cells hold the index, so entries must not be
// reordered while cells refer to them.
uint32_t Terminal::Impl::intern_cluster(const std::u32string& s) {
  auto it = cluster_ids.find(s);
  if (it != cluster_ids.end()) return it->second | Cell::kClusterBit;
  // With the table full the cell keeps just the first character, and the marks on it are lost.
  if (clusters.size() >= kMaxClusters) return s[0];
  uint32_t id = static_cast<uint32_t>(clusters.size());
  clusters.push_back(s);
  cluster_ids.emplace(s, id);
  return id | Cell::kClusterBit;
}

// Reverses intern_cluster and also accepts a plain character. An empty cell, with ch 0, gives an
// empty string.
std::u32string Terminal::Impl::cluster_of(uint32_t ch) const {
  if (ch & Cell::kClusterBit) return clusters[ch & ~Cell::kClusterBit];
  if (ch == 0) return {};
  return std::u32string(1, static_cast<char32_t>(ch));
}

// Returns the key's index plus one, so the first link gets 1 and 0 is left to mean no link. A full
// table also gives 0: the text still prints, without its link.
uint32_t Terminal::Impl::intern_link(const std::string& key) {
  auto it = link_ids.find(key);
  if (it != link_ids.end()) return it->second + 1;
  if (links.size() >= kMaxLinks) return 0;
  uint32_t id = static_cast<uint32_t>(links.size());
  links.push_back(key);
  link_ids.emplace(key, id);
  return id + 1;
}

// Maps the character through the active character set, then either appends it to the previous
// character's cell or passes it to put for a cell of its own.
void Terminal::Impl::print(char32_t cp) {
  CursorState& c = cur();
  // A single shift lasts for exactly one character and is used up here even if that character lies
  // outside the range the sets translate.
  uint8_t g = single_shift ? shift_set : c.gl;
  single_shift = false;
  if (cp >= 0x20 && cp < 0x7F) {
    if (c.g[g] == Charset::kDecSpecial && cp >= 0x5F) {
      // The table starts at 0x5F: 0x71 reads entry 18, which is 0x2500.
      cp = kDecSpecial[cp - 0x5F];
    } else if (c.g[g] == Charset::kUk && cp == '#') {
      cp = 0xA3;
    }
  }
  bool grapheme = modes.has(kModeGraphemeCluster);
  // Zero-width characters never take a column. Those that start a cluster
  // of their own (U+200B, a ZWJ after a break) ride along with the
  // character before, and with none before they are dropped, as xterm does:
  // text pasted with them keeps every later cell where the program put it.
  const bool zero = !PrintableASCII(cp) && RidesAlong(cp);
  // REP repeats the character that took the column, not what rode along.
  if (!zero) rep_cp = cp;
  // The remembered position must still lie on the screen before it is used as an index.
  if (have_last && last_y < rows && last_x < cols) {
    bool join;
    if (grapheme) {
      // Printable ASCII after printable ASCII always breaks: neither extends,
      // joins, prepends or pairs.
      join = !(PrintableASCII(last_cp) && PrintableASCII(cp)) &&
             !utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(last_cp),
                                               static_cast<utf8proc_int32_t>(cp), &gstate);
    } else {
      // Outside grapheme mode zero-width characters from U+0300 on join, and no multi-character
      // sequence is formed from characters that have a width.
      join = CodeWidth(cp) == 0 && cp >= 0x300;
    }
    join = join || zero;
    // An unwritten row holds no character to join.
    if (join && !row(last_y).cells.empty()) {
      Row& r = row(last_y);
      Cell& cell = r.cells[last_x];
      // The remembered cell may have been blanked since. Then there is nothing to join: a
      // character with a width goes on to a cell of its own, a zero-width one is dropped.
      if (cell.width != 0 && cell.ch != 0) {
        std::u32string s = cluster_of(cell.ch);
        // A cluster stores at most 32 characters. Further ones are swallowed, but last_cp still
        // follows them so that the next break check compares with the right neighbour.
        if (s.size() < 32) {
          s.push_back(cp);
          uint8_t old_w = cell.width;
          // A joined character can change the width in grapheme mode only; otherwise the cell
          // keeps the width it was printed with.
          uint8_t w = grapheme ? cluster_width(s) : old_w;
          cell.ch = intern_cluster(s);
          // A narrow character can turn wide after it was printed, for instance when U+FE0F
          // arrives. It then takes the next column as well, provided that column is inside the
          // limit; without room it stays narrow.
          if (w == 2 && old_w == 1 && last_x + 1 <= right_limit() && last_x + 1 < cols) {
            fix_wide(r, last_x + 1);
            cell.width = 2;
            r.cells[last_x + 1] = Cell{0, 0, cell.style};
            CursorState& cc = cur();
            // The cursor moves only if it stands right behind the character, where it would now be
            // on the second half. With the character at 4 the cursor goes from 5 to 6.
            if (cc.y == last_y && cc.x == last_x + 1) {
              // If the second half fills the last column, the cursor stays on it with a wrap due,
              // just as put would have left it. With limit 79 and the character at 78, x becomes
              // 79.
              if (last_x + 2 > right_limit()) {
                cc.x = last_x + 1;
                cc.pending_wrap = modes.has(kModeWraparound);
              } else {
                cc.x = last_x + 2;
              }
            }
          }
        }
        last_cp = cp;
        return;
      }
    }
  }
  if (zero) return;
  if (!grapheme) gstate = 0;
  uint8_t w = CodeWidth(cp);
  // A character that has no width but does not ride along, such as one of the prepend class, still
  // needs a cell.
  if (w == 0) w = 1;
  if (grapheme) {
    // Start the break state afresh at each cluster start. A printable ASCII
    // character's state is the empty one, as print_ascii leaves it: the next
    // check then reads the character's own class.
    gstate = 0;
    // The call's answer is not used; it is made to load this character's class into gstate for the
    // next check.
    if (!PrintableASCII(cp)) utf8proc_grapheme_break_stateful(0, static_cast<utf8proc_int32_t>(cp), &gstate);
  }
  put(cp, w);
  last_cp = cp;
}

// Writes runs of printable ASCII straight into the cells and leaves every special case to print.
// The bytes are stored without any test, so the caller must pass nothing but printable ASCII.
void Terminal::Impl::print_ascii(const uint8_t* p, size_t n) {
  while (n > 0) {
    CursorState& c = cur();
    // A due wrap, insert mode, a translated character set or a single shift each need print's full
    // handling. The test is repeated every round because print may clear the condition, after
    // which the fast path resumes.
    if (c.pending_wrap || modes.has(kModeInsert) || c.g[c.gl] != Charset::kAscii || single_shift) {
      print(*p++);
      --n;
      continue;
    }
    uint32_t limit = right_limit();
    // The last column is left out so that print fills it and sets the pending wrap. With limit 79,
    // x 70 and 20 bytes, 9 go in at once, print handles the tenth at column 79 and the eleventh
    // after the wrap, and the other 9 are again written together.
    size_t room = limit > c.x ? limit - c.x : 0;
    size_t m = std::min(n, room);
    if (m == 0) {
      print(*p++);
      --n;
      continue;
    }
    Row& r = written(c.y);
    fix_wide(r, c.x);
    if (c.x + m < cols) fix_wide(r, static_cast<uint32_t>(c.x + m));
    Cell* cell = r.cells.data() + c.x;
    const Style pen = c.pen;
    for (size_t k = 0; k < m; ++k) {
      cell[k].ch = p[k];
      cell[k].width = 1;
      cell[k].style = pen;
    }
    c.x += static_cast<uint32_t>(m);
    // From here the state is set as print would leave it after the last byte, so a following mark
    // joins the right cell and REP repeats the right character.
    last_x = c.x - 1;
    last_y = c.y;
    last_cp = p[m - 1];
    rep_cp = last_cp;
    have_last = true;
    gstate = 0;
    p += m;
    n -= m;
  }
}

void Terminal::Impl::push_history(const Row& r) {
  if (opt.max_history_bytes == 0) {
    lines_dropped(1);
    return;
  }
  history.push_back(r, cols);
  trim_history();
}

// Drops the oldest rows until the history fits its byte limit and reports them in one call. A
// single row larger than the limit is dropped as well, since the loop runs until the history is
// empty if need be.
void Terminal::Impl::trim_history() {
  uint64_t n = 0;
  while (history.size() > 0 && history.bytes() > opt.max_history_bytes) history.pop_front(), ++n;
  if (n != 0) lines_dropped(n);
}

// Moves the region between the margins up by n rows and fills the bottom with blanks. n is cut to
// the region's height, so a huge count just clears the region.
void Terminal::Impl::scroll_up(uint32_t n) {
  Screen& s = scr();
  uint32_t height = bottom - top + 1;
  n = std::min(n, height);
  // Rows can be moved whole only if the margins span the full width; otherwise the columns between
  // them are copied cell by cell.
  bool full_width = left == 0 && right == cols - 1;
  if (full_width) {
    // Rows enter the history only from the main screen and only when the region starts at the top
    // row. Rows leaving a lower region or the alternate screen are gone.
    const bool into_history = active == 0 && top == 0 && opt.max_history_bytes > 0;
    const Cell b = blank();
    for (uint32_t i = 0; i < n; ++i) {
      // Rotate the region up one row; the row that leaves either goes to the
      // history or is blanked and reused at the bottom.
      // The history keeps its own compact copy, so the row's cells are
      // reused rather than given away.
      if (into_history) push_history(s.rows[top]);
      RotateUp(s.rows, top, bottom);
      Row& fresh = s.rows[bottom];
      fill_row(fresh, b);
      // The reused row still carries the flags of the line that left, and they do not belong to
      // the new blank one.
      fresh.wrapped = false;
      fresh.mark = 0;
      fresh.anchor = 0;
    }
  } else {
    // Going downwards reads each source row before it is overwritten. With top 0, bottom 9 and n =
    // 3, rows 3..9 are copied to 0..6 and rows 7..9 are erased. Only cells move here; wrap flags,
    // marks and anchors stay with their rows.
    for (uint32_t y = top; y <= bottom; ++y) {
      Row& dst = s.rows[y];
      if (y + n <= bottom) {
        Row& src = s.rows[y + n];
        if (src.cells.empty() && dst.cells.empty()) continue;
        materialize(src);
        materialize(dst);
        // A wide character lying across a margin would be cut by the column copy, so it is split
        // into blanks first, in the source as well as in the target.
        fix_wide(src, left);
        fix_wide(src, right);
        fix_wide(dst, left);
        fix_wide(dst, right);
        std::copy(src.cells.begin() + left, src.cells.begin() + right + 1, dst.cells.begin() + left);
      } else {
        erase_cells(dst, left, right + 1, true);
      }
    }
  }
}

// The mirror of scroll_up: blanks enter at the top, and rows pushed out at the bottom are lost.
// Nothing is fetched back from the history.
void Terminal::Impl::scroll_down(uint32_t n) {
  Screen& s = scr();
  uint32_t height = bottom - top + 1;
  n = std::min(n, height);
  bool full_width = left == 0 && right == cols - 1;
  if (full_width) {
    const Cell b = blank();
    for (uint32_t i = 0; i < n; ++i) {
      RotateDown(s.rows, top, bottom);
      Row& fresh = s.rows[top];
      fill_row(fresh, b);
      fresh.wrapped = false;
      fresh.mark = 0;
      fresh.anchor = 0;
    }
  } else {
    // Runs from the bottom up so that sources are read before they are overwritten; testing before
    // the decrement lets the unsigned counter stop correctly at top 0. With top 0, bottom 9 and n
    // = 3, rows 6..0 go to 9..3 and rows 2..0 are erased.
    for (uint32_t y = bottom + 1; y-- > top;) {
      Row& dst = s.rows[y];
      if (y >= top + n) {
        Row& src = s.rows[y - n];
        if (src.cells.empty() && dst.cells.empty()) continue;
        materialize(src);
        materialize(dst);
        fix_wide(src, left);
        fix_wide(src, right);
        fix_wide(dst, left);
        fix_wide(dst, right);
        std::copy(src.cells.begin() + left, src.cells.begin() + right + 1, dst.cells.begin() + left);
      } else {
        erase_cells(dst, left, right + 1, true);
      }
    }
  }
}

// Moves down one line and scrolls only when the cursor is on the bottom margin and between the
// side margins. Below the region it stops at the last row without scrolling.
void Terminal::Impl::index() {
  CursorState& c = cur();
  c.pending_wrap = false;
  if (c.y == bottom && in_lr_margins()) {
    scroll_up(1);
  } else if (c.y + 1 < rows) {
    ++c.y;
  }
}

void Terminal::Impl::linefeed() {
  index();
  if (modes.has(kModeLinefeed)) carriage_return();
}

// The mirror of index: it scrolls down only from the top margin, and above the region it stops at
// row 0.
void Terminal::Impl::reverse_index() {
  CursorState& c = cur();
  c.pending_wrap = false;
  if (c.y == top && in_lr_margins()) {
    scroll_down(1);
  } else if (c.y > 0) {
    --c.y;
  }
}

void Terminal::Impl::carriage_return() {
  CursorState& c = cur();
  c.pending_wrap = false;
  // A cursor left of the left margin is not bound by it and goes to column 0.
  c.x = (c.x >= left) ? left : 0;
}

void Terminal::Impl::backspace() {
  CursorState& c = cur();
  // Stepping back onto the previous line needs wraparound as well as one of the two reverse-wrap
  // modes.
  bool rw = modes.has(kModeWraparound) && (modes.has(kModeReverseWrap) || modes.has(kModeReverseWrapExtended));
  // From the last column with a wrap pending, BS moves back from the last
  // column as from any other (xterm, and the shells' line editors count on it).
  c.pending_wrap = false;
  uint32_t lm = c.x >= left ? left : 0;
  if (c.x > lm) {
    --c.x;
    return;
  }
  if (!rw) return;
  // At the left limit the cursor goes to the right margin of the row above. On the top margin only
  // the extended mode continues, from the bottom margin.
  if (c.y > top) {
    --c.y;
    c.x = right;
  } else if (modes.has(kModeReverseWrapExtended)) {
    c.y = bottom;
    c.x = right;
  }
}

// Moves n stops forward, or back when n is negative, and halts at the margin if the stops run out.
// With the default stops, n = 2 takes column 3 to 16, and n = -1 takes column 20 to 16.
void Terminal::Impl::tab(int n) {
  CursorState& c = cur();
  // With a wrap pending a tab leaves the cursor, and the wrap, as they are:
  // text that follows goes on in the next line, as in xterm.
  if (c.pending_wrap) return;
  uint32_t limit = c.x <= right ? right : cols - 1;
  while (n > 0 && c.x < limit) {
    ++c.x;
    if (tabs[c.x]) --n;
  }
  uint32_t lm = c.x >= left ? left : 0;
  while (n < 0 && c.x > lm) {
    --c.x;
    if (tabs[c.x]) ++n;
  }
}

// Takes absolute screen coordinates and clamps them to the screen. Callers add the origin-mode
// offset and apply the margins themselves.
void Terminal::Impl::move_to(uint32_t x, uint32_t y) {
  CursorState& c = cur();
  c.pending_wrap = false;
  c.x = std::min(x, cols - 1);
  c.y = std::min(y, rows - 1);
}

// Splits the range into runs of unprotected cells and erases each one. With cells 3..5 protected,
// the range 0..10 becomes 0..3 and 6..10.
void Terminal::Impl::erase_unprotected(Row& r, uint32_t from, uint32_t to, bool keep_wrap) {
  // An unwritten row holds nothing protected.
  if (r.cells.empty()) return erase_cells(r, from, to, keep_wrap);
  to = std::min(to, cols);
  for (uint32_t x = from; x < to;) {
    if (r.cells[x].style.flags & kProtected) {
      ++x;
      continue;
    }
    uint32_t end = x + 1;
    while (end < to && !(r.cells[end].style.flags & kProtected)) ++end;
    // The wrap flag can go only with a run that reaches the end of the range, so a protected last
    // cell keeps it.
    erase_cells(r, x, end, keep_wrap || end < to);
    x = end;
  }
}

// Mode 0 erases from the cursor to the end, 1 from the start through the cursor, 2 the whole
// screen and 3 the history alone. The cursor stays where it is, but a pending wrap is cancelled.
void Terminal::Impl::erase_display(unsigned mode, bool selective) {
  CursorState& c = cur();
  Screen& s = scr();
  c.pending_wrap = false;
  // The selective forms (DECSED) leave what DECSCA protected, and the
  // row's marks and images with it.
  auto erase = [&](uint32_t y, uint32_t from, uint32_t to, bool keep_wrap, bool whole) {
    if (selective) return erase_unprotected(s.rows[y], from, to, keep_wrap);
    erase_cells(s.rows[y], from, to, keep_wrap);
    if (whole) s.rows[y].anchor = 0;
  };
  switch (mode) {
    // A line erased whole loses its images.
    case 0:
      erase(c.y, c.x, cols, false, c.x == 0);
      for (uint32_t y = c.y + 1; y < rows; ++y) erase(y, 0, cols, false, true);
      break;
    case 1:
      for (uint32_t y = 0; y < c.y; ++y) erase(y, 0, cols, false, true);
      erase(c.y, 0, c.x + 1, true, c.x + 1 >= cols);
      break;
    case 2:
      for (uint32_t y = 0; y < rows; ++y) {
        erase(y, 0, cols, false, true);
        if (!selective) s.rows[y].mark = 0;
      }
      break;
    case 3:
      // The history belongs to the main screen, so mode 3 does nothing on the alternate one. The
      // size has to be reported before clear() makes it 0.
      if (active == 0 && !selective) {
        lines_dropped(history.size());
        history.clear();
        view_reset();
      }
      break;
  }
}

void Terminal::Impl::erase_line(unsigned mode, bool selective) {
  CursorState& c = cur();
  Row& r = row(c.y);
  c.pending_wrap = false;
  if (selective) {
    if (mode == 0) erase_unprotected(r, c.x, cols, false);
    if (mode == 1) erase_unprotected(r, 0, c.x + 1, true);
    if (mode == 2) erase_unprotected(r, 0, cols, false);
    return;
  }
  if (mode == 0) erase_cells(r, c.x, cols);
  if (mode == 1) erase_cells(r, 0, c.x + 1, true);
  if (mode == 2) erase_cells(r, 0, cols);
  // As in erase_display, the anchor goes only when the whole row was erased, which modes 0 and 1
  // do when the cursor is in the first or last column.
  if (mode == 2 || (mode == 0 && c.x == 0) || (mode == 1 && c.x + 1 >= cols)) r.anchor = 0;
}

// Shifts the cells from the cursor to the right margin by n and blanks the gap; cells pushed past
// the margin are lost. Outside the side margins it has no effect.
void Terminal::Impl::insert_chars(uint32_t n) {
  CursorState& c = cur();
  if (!in_lr_margins()) return;
  c.pending_wrap = false;
  Row& r = row(c.y);
  uint32_t end = right + 1;
  // The subtraction relies on the margin check above: with the cursor past the right margin it
  // would wrap. With right 79 and x 70, a count of 50 becomes 10.
  n = std::min(n, end - c.x);
  if (r.cells.empty() && blank() == Cell{}) {
    // Blanks moved over blanks.
    r.wrapped = r.wrapped && end < cols;
    return;
  }
  materialize(r);
  fix_wide(r, c.x);
  if (end < cols) fix_wide(r, end - 1 + (r.cells[end - 1].width == 2 ? 0 : 0));
  // The last cell to survive the shift must not be the first half of a wide character. With x 2, n
  // 2 and end 10, cells 2..7 move to 4..9, and a wide character at 7 and 8 would lose its second
  // half.
  if (end - n > c.x && r.cells[end - n - 1].width == 2) fix_wide(r, end - n - 1);
  std::move_backward(r.cells.begin() + c.x, r.cells.begin() + (end - n), r.cells.begin() + end);
  Cell b = blank();
  for (uint32_t x = c.x; x < c.x + n; ++x) r.cells[x] = b;
  if (end < cols && r.cells[end].width == 0) fix_wide(r, end);
  r.wrapped = r.wrapped && end < cols;
}

void Terminal::Impl::delete_chars(uint32_t n) {
  CursorState& c = cur();
  if (!in_lr_margins()) return;
  c.pending_wrap = false;
  Row& r = row(c.y);
  uint32_t end = right + 1;
  n = std::min(n, end - c.x);
  if (r.cells.empty() && blank() == Cell{}) {
    if (end == cols) r.wrapped = false;
    return;
  }
  materialize(r);
  fix_wide(r, c.x);
  // If the first kept cell is the second half of a wide character, its first half is among the
  // deleted cells, so the pair is blanked.
  if (c.x + n < end) fix_wide(r, c.x + n);
  if (end < cols) fix_wide(r, end);
  // Moving left allows a plain forward move. With x 2, n 3 and end 10, cells 5..9 go to 2..6 and
  // cells 7..9 are blanked.
  std::move(r.cells.begin() + c.x + n, r.cells.begin() + end, r.cells.begin() + c.x);
  Cell b = blank();
  for (uint32_t x = end - n; x < end; ++x) r.cells[x] = b;
  if (end == cols) r.wrapped = false;
}

void Terminal::Impl::insert_lines(uint32_t n) {
  CursorState& c = cur();
  if (c.y < top || c.y > bottom || !in_lr_margins()) return;
  uint32_t saved_top = top;
  // The region is narrowed to start at the cursor's row so that scroll_down leaves the rows above
  // alone. top is shared by all handlers and must be put back afterwards.
  top = c.y;
  scroll_down(n);
  top = saved_top;
  c.x = left;
  c.pending_wrap = false;
}

void Terminal::Impl::delete_lines(uint32_t n) {
  CursorState& c = cur();
  if (c.y < top || c.y > bottom || !in_lr_margins()) return;
  uint32_t saved_top = top;
  top = c.y;
  // Lines deleted inside the screen never enter the history.
  int saved_active = active;
  active = saved_active;
  Screen& s = scr();
  bool full_width = left == 0 && right == cols - 1;
  // scroll_up is avoided for full-width margins because, with the cursor on row 0 of the main
  // screen, it would add the deleted rows to the history.
  if (full_width) {
    uint32_t height = bottom - top + 1;
    n = std::min(n, height);
    for (uint32_t i = 0; i < n; ++i) {
      // Removing a row shifts all later ones up, and inserting at bottom puts those below the
      // region back in place. In a region 5..9, old rows 6..9 end at 5..8 and the blank row
      // becomes 9.
      s.rows.erase(s.rows.begin() + top);
      Row fresh = blank_row();
      fill_row(fresh, blank());
      s.rows.insert(s.rows.begin() + bottom, std::move(fresh));
    }
  } else {
    // With side margins scroll_up only copies cells and never touches the history, so it can be
    // used here.
    scroll_up(n);
  }
  top = saved_top;
  c.x = left;
  c.pending_wrap = false;
}

// Saves position, pen and character sets for the active screen; each screen has its own slot.
// Origin mode lives in the mode bits and is copied in separately.
void Terminal::Impl::save_cursor() {
  Screen& s = scr();
  s.saved = s.cursor;
  s.saved.origin = modes.has(kModeOrigin);
  s.has_saved = true;
}

void Terminal::Impl::restore_cursor() {
  Screen& s = scr();
  // With nothing saved, the cursor returns to its default state and origin mode is switched off.
  if (!s.has_saved) {
    CursorState fresh;
    s.cursor = fresh;
    modes.set(kModeOrigin, false);
    return;
  }
  s.cursor = s.saved;
  // The live origin setting is the mode bit; the field carries a value only in the saved copy.
  s.cursor.origin = false;
  modes.set(kModeOrigin, s.saved.origin);
  // The position is clamped because the screen's size may differ from the one it was saved under.
  s.cursor.x = std::min(s.cursor.x, cols - 1);
  s.cursor.y = std::min(s.cursor.y, rows - 1);
}

// Changes the active screen and does nothing if it is already the wanted one. The cursor is not
// carried over here; dec_mode does that where a mode calls for it.
void Terminal::Impl::switch_screen(bool alternate, bool clear_alt) {
  int want = alternate ? 1 : 0;
  if (active == want) return;
  view_reset();
  if (alternate) {
    Screen& s = screens[1];
    if (s.rows.empty()) s.rows.assign(rows, blank_row());
    active = 1;
    if (clear_alt) {
      for (Row& r : s.rows) r = blank_row();
    }
  } else {
    active = 0;
    // The rows may be freed only after active is 0, since the current screen must keep its rows.
    release_blank_alt();
  }
  // The remembered position refers to the other screen; a mark arriving next would join an
  // unrelated cell.
  forget_last();
}

void Terminal::Impl::release_blank_alt() {
  // Most programs leave the alternate screen blank (or clear it on the way
  // out); its rows are then a screenful of cells holding nothing, which an
  // idle terminal need not keep. Switching back makes them anew.
  std::vector<Row>& alt = screens[1].rows;
  for (const Row& r : alt) {
    if (r.wrapped || r.mark != 0 || r.anchor != 0) return;
    for (const Cell& c : r.cells) {
      if (!BlankCell(c)) return;
    }
  }
  // Swapping with an empty vector gives the memory back, whereas clear() would keep the capacity.
  std::vector<Row>().swap(alt);
}

void Terminal::Impl::set_mode_bit(unsigned bit, bool on) { modes.set(bit, on); }

void Terminal::Impl::report_size_2048() {
  SizeReport sz;
  // During a replay the embedder is not asked; the terminal's own dimensions serve instead, as
  // they do when the embedder has no answer.
  std::optional<SizeReport> got = replaying || effects == nullptr ? std::nullopt : effects->size();
  sz = got.value_or(SizeReport{rows, cols, cell_w, cell_h});
  // The order is rows, columns, pixel height, pixel width. For 24 rows, 80 columns and cells 8
  // wide and 16 high the numbers are 24, 80, 384, 640. The products are computed in 64 bits so
  // they cannot overflow.
  reply(fmt::format("\x1b[48;{};{};{};{}t", sz.rows, sz.cols, uint64_t{sz.rows} * sz.cell_height,
                    uint64_t{sz.cols} * sz.cell_width));
}

// Sets or clears a private mode and runs whatever goes with the change. Numbers FindMode does not
// know are ignored.
void Terminal::Impl::dec_mode(unsigned number, bool on) {
  std::optional<unsigned> bit = FindMode(ModeKind::kDec, number);
  if (!bit) return;
  switch (*bit) {
    case kMode132Column:
      if (!modes.has(kModeEnableMode3)) return;
      modes.set(*bit, on);
      // The clients own the size: the column mode only clears.
      top = 0, bottom = rows - 1, left = 0, right = cols - 1;
      erase_display(2);
      move_to(0, 0);
      return;
    case kModeOrigin:
      modes.set(*bit, on);
      // Switching origin mode either way sends the cursor home: to the corner of the margins when
      // on, to the corner of the screen when off.
      cur().x = on ? left : 0;
      cur().y = on ? top : 0;
      cur().pending_wrap = false;
      return;
    case kModeWraparound:
      modes.set(*bit, on);
      if (!on) cur().pending_wrap = false;
      return;
    case kModeLeftRightMargin:
      modes.set(*bit, on);
      // Without the mode the side margins must span the full width, or they would go on confining
      // text.
      if (!on) left = 0, right = cols - 1;
      return;
    case kModeAltScreenLegacy:
    case kModeAltScreen:
      modes.set(*bit, on);
      {
        // Only 1048 and 1049 save and restore the cursor: with 47 and 1047
        // the one cursor moves between the screens as it stands, as xterm's
        // does, so text written after the switch back continues from there.
        // A snapshot's replay switches with 47 to set each screen's own
        // cursor, which it must then keep.
        const CursorState carried = cur();
        const bool carry = !replaying;
        if (on) {
          switch_screen(true, false);
        } else {
          // Leaving through this mode clears the alternate screen. That happens before the switch
          // so that release_blank_alt finds the rows blank and can free them.
          if (*bit == kModeAltScreen && active == 1) {
            for (Row& r : screens[1].rows) r = blank_row();
          }
          switch_screen(false, false);
        }
        if (carry) cur() = carried;
      }
      return;
    case kModeSaveCursor:
      modes.set(*bit, on);
      if (on) {
        save_cursor();
      } else {
        restore_cursor();
      }
      return;
    case kModeAltScreen1049:
      modes.set(*bit, on);
      if (on) {
        // The cursor is saved only when coming from the main screen, so a repeated request leaves
        // the saved one as it is.
        if (active == 0) save_cursor();
        switch_screen(true, true);
        screens[1].cursor = screens[0].cursor;
      } else {
        switch_screen(false, false);
        // This must follow the switch, because restore_cursor reads the slot of the active screen,
        // and the main screen's slot is the one that was filled on entry.
        restore_cursor();
      }
      return;
    case kModeInBandSizeReports:
      modes.set(*bit, on);
      if (on) report_size_2048();
      return;
    default:
      modes.set(*bit, on);
  }
}

void Terminal::Impl::ansi_mode(unsigned number, bool on) {
  std::optional<unsigned> bit = FindMode(ModeKind::kAnsi, number);
  if (bit) modes.set(*bit, on);
}

// Resets modes, margins, pen, character sets and the saved cursor, but leaves the text, the
// cursor's position and the tab stops alone. Wraparound returns to the embedder's default rather
// than to a fixed value.
void Terminal::Impl::soft_reset() {
  modes.set(kModeInsert, false);
  modes.set(kModeOrigin, false);
  modes.set(kModeWraparound, defaults.has(kModeWraparound));
  modes.set(kModeCursorVisible, true);
  modes.set(kModeCursorKeys, false);
  modes.set(kModeKeypadKeys, false);
  top = 0, bottom = rows - 1, left = 0, right = cols - 1;
  CursorState& c = cur();
  c.pen = Style{};
  for (Charset& g : c.g) g = Charset::kAscii;
  c.gl = 0;
  c.pending_wrap = false;
  Screen& s = scr();
  s.saved = CursorState{};
  s.has_saved = false;
  single_shift = false;
}

void Terminal::Impl::full_reset() {
  view_reset();
  screens[1] = Screen{};
  active = 0;
  screens[0] = Screen{};
  screens[0].rows.assign(rows, blank_row());
  modes = defaults;
  top = 0, bottom = rows - 1, left = 0, right = cols - 1;
  reset_tabs();
  title.clear();
  title_stack.clear();
  // The embedder's palette wins over the built-in one, so colours a program changed go back to
  // what the embedder chose.
  palette = embedder.palette.value_or(BuiltinPalette());
  fg.reset();
  bg.reset();
  cursor_color.reset();
  have_last = false;
  rep_cp = 0;
  single_shift = false;
  modify_other_keys = 0;
  cursor_style = 0;
  kitty.clear();
}

void Terminal::Impl::execute(uint8_t c) {
  // A control byte ends the current cluster: a mark that follows must not join the character
  // before it.
  forget_last();
  switch (c) {
    case 0x07:
      fx().bell();
      break;
    case 0x08:
      backspace();
      break;
    case 0x09:
      tab(1);
      break;
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x84:  // IND
      if (c == 0x84) {
        index();
      } else {
        linefeed();
      }
      break;
    case 0x0D:
      carriage_return();
      break;
    case 0x0E:
      cur().gl = 1;
      break;
    case 0x0F:
      cur().gl = 0;
      break;
    case 0x85:  // NEL
      index();
      carriage_return();
      break;
    case 0x88:  // HTS
      tabs[cur().x] = true;
      break;
    case 0x8D:  // RI
      reverse_index();
      break;
    case 0x8E:
      single_shift = true, shift_set = 2;
      break;
    case 0x8F:
      single_shift = true, shift_set = 3;
      break;
    default:
      break;  // ENQ and the rest are never answered
  }
}

void Terminal::Impl::esc_dispatch(const Sequence& s) {
  bool after_record = st_after_record;
  st_after_record = false;
  // The terminator of a snapshot record leaves the last character as the record set it.
  if (after_record && s.final == '\\' && s.ninter == 0) return;
  forget_last();
  if (s.ninter == 1) {
    uint8_t i = s.inter[0];
    // The intermediate byte selects which of the four sets, G0 to G3, is assigned. A final byte
    // other than '0' or 'A' selects ASCII.
    int slot = i == '(' ? 0 : i == ')' ? 1 : i == '*' ? 2 : i == '+' ? 3 : -1;
    if (slot >= 0) {
      Charset cs = s.final == '0' ? Charset::kDecSpecial : s.final == 'A' ? Charset::kUk : Charset::kAscii;
      cur().g[slot] = cs;
      return;
    }
    // Fills the screen with E, which gives every row its cells, then resets the margins and sends
    // the cursor home.
    if (i == '#' && s.final == '8') {  // DECALN
      for (Row& r : scr().rows) {
        r.cells.assign(cols, Cell{'E', 1, Style{}});
        r.wrapped = false;
      }
      top = 0, bottom = rows - 1, left = 0, right = cols - 1;
      move_to(0, 0);
    }
    return;
  }
  if (s.ninter != 0) return;
  switch (s.final) {
    case '7':
      save_cursor();
      break;
    case '8':
      restore_cursor();
      break;
    case 'D':
      index();
      break;
    case 'E':
      index();
      carriage_return();
      break;
    case 'H':
      tabs[cur().x] = true;
      break;
    case 'M':
      reverse_index();
      break;
    case 'N':
      single_shift = true, shift_set = 2;
      break;
    case 'O':
      single_shift = true, shift_set = 3;
      break;
    case 'n':
      cur().gl = 2;
      break;
    case 'o':
      cur().gl = 3;
      break;
    case '=':
      modes.set(kModeKeypadKeys, true);
      break;
    case '>':
      modes.set(kModeKeypadKeys, false);
      break;
    case 'c':
      full_reset();
      // The embedder is told last, when the terminal is already in its fresh state.
      fx().reset();
      break;
    default:
      break;
  }
}

void Terminal::Impl::sgr(const Sequence& s) {
  Style& st = cur().pen;
  // SGR 0 ends the attributes, not the protection DECSCA set.
  auto reset = [&st] {
    Style plain;
    plain.link = st.link;
    plain.flags = st.flags & kProtected;
    st = plain;
  };
  if (s.count == 0) return reset();
  // Reads an extended colour after 38, 48 or 58 and advances i past what it used, so the colour's
  // numbers are not taken for attributes. out stays unchanged if the values are incomplete.
  auto ext_color = [&](size_t& i, Color& out) {
    auto byte = [&](size_t k) { return static_cast<uint8_t>(std::min(s.raw(k, 0), 255u)); };
    if (s.is_sub(i + 1)) {  // 38:5:n, 38:2::r:g:b, 38:2:r:g:b
      // n counts the colon-separated values. Five or more include a colour space slot, which is
      // skipped: 38:2::10:20:30 has n = 5 and takes 10, 20, 30 from i + 3 on. With four, as in
      // 38:2:10:20:30, they start at i + 2.
      size_t n = 0;
      while (s.is_sub(i + 1 + n)) ++n;
      unsigned kind = s.raw(i + 1, 0);
      if (kind == 5 && n >= 2) out = Color::Palette(byte(i + 2));
      if (kind == 2 && n >= 5) out = Color::Rgb(byte(i + 3), byte(i + 4), byte(i + 5));
      if (kind == 2 && n == 4) out = Color::Rgb(byte(i + 2), byte(i + 3), byte(i + 4));
      i += n;
      return;
    }
    unsigned kind = s.raw(i + 1, 0);
    // In the semicolon form the values are ordinary parameters. A cut-off sequence still advances
    // i beyond the count, which ends the loop.
    if (kind == 5) {
      if (i + 2 < s.count) out = Color::Palette(byte(i + 2));
      i += 2;
    } else if (kind == 2) {
      if (i + 4 < s.count) out = Color::Rgb(byte(i + 2), byte(i + 3), byte(i + 4));
      i += 4;
    } else {
      i += 1;
    }
  };
  for (size_t i = 0; i < s.count; ++i) {
    unsigned p = s.raw(i, 0);
    if (s.is_sub(i)) continue;  // a stray sub-parameter
    switch (p) {
      case 0: reset(); break;
      case 1: st.flags |= kBold; break;
      case 2: st.flags |= kFaint; break;
      case 3: st.flags |= kItalic; break;
      case 4:
        if (s.is_sub(i + 1)) {
          // The sub-parameter picks the underline style: a missing value counts as 1, and one
          // above 5 falls back to a single line.
          unsigned u = s.raw(i + 1, 1);
          st.underline = u <= 5 ? static_cast<Underline>(u) : Underline::kSingle;
          ++i;
          while (s.is_sub(i + 1)) ++i;
        } else {
          st.underline = Underline::kSingle;
        }
        break;
      case 5: st.flags |= kBlink; break;
      case 6: st.flags |= kRapidBlink; break;
      case 7: st.flags |= kInverse; break;
      case 8: st.flags |= kInvisible; break;
      case 9: st.flags |= kStrike; break;
      case 21: st.underline = Underline::kDouble; break;
      case 22: st.flags &= ~(kBold | kFaint); break;
      case 23: st.flags &= ~kItalic; break;
      case 24: st.underline = Underline::kNone; break;
      case 25: st.flags &= ~(kBlink | kRapidBlink); break;
      case 27: st.flags &= ~kInverse; break;
      case 28: st.flags &= ~kInvisible; break;
      case 29: st.flags &= ~kStrike; break;
      case 38: ext_color(i, st.fg); break;
      case 39: st.fg = Color{}; break;
      case 48: ext_color(i, st.bg); break;
      case 49: st.bg = Color{}; break;
      case 53: st.flags |= kOverline; break;
      case 55: st.flags &= ~kOverline; break;
      case 58: ext_color(i, st.ul); break;
      case 59: st.ul = Color{}; break;
      default:
        // The bright ranges map to palette entries 8..15; 91, for example, gives 91 - 90 + 8 = 9.
        if (p >= 30 && p <= 37) st.fg = Color::Palette(static_cast<uint8_t>(p - 30));
        if (p >= 40 && p <= 47) st.bg = Color::Palette(static_cast<uint8_t>(p - 40));
        if (p >= 90 && p <= 97) st.fg = Color::Palette(static_cast<uint8_t>(p - 90 + 8));
        if (p >= 100 && p <= 107) st.bg = Color::Palette(static_cast<uint8_t>(p - 100 + 8));
        break;
    }
    while (s.is_sub(i + 1)) ++i;
  }
}

namespace {

// Appends straight into out: styles change every few cells in busy output,
// and snapshots and formatting write one of these per change.
void AppendSgrText(std::string& out, const Style& st) {
  // Starting with 0 clears what was set before, so the text describes the style completely,
  // whatever came earlier. Bold with palette colour 1 gives 0;1;31. Protection and link are not
  // written.
  out += '0';
  // Numbers below 1000, written without a formatting library.
  auto num = [&](unsigned n) {
    // The digits come out lowest first and are appended in reverse; three places are enough for
    // values below 1000.
    char b[3];
    int k = 0;
    do {
      b[k++] = char('0' + n % 10);
      n /= 10;
    } while (n != 0 && k < 3);
    while (k > 0) out += b[--k];
  };
  auto color = [&](const Color& c, unsigned base, unsigned ext) {
    if (c.type == Color::kPalette) {
      out += ';';
      // The first 16 entries use the short codes: with base 30, entry 1 gives 31 and entry 9 gives
      // 30 + 60 + 9 - 8 = 91. A base of 0 means there is no short code, as for the underline
      // colour. A default colour writes nothing.
      if (base != 0 && c.r < 8) {
        num(base + c.r);
      } else if (base != 0 && c.r < 16) {
        num(base + 60 + c.r - 8);
      } else {
        num(ext);
        out += ":5:";
        num(c.r);
      }
    } else if (c.type == Color::kRgb) {
      out += ';';
      num(ext);
      out += ":2::";
      num(c.r);
      out += ':';
      num(c.g);
      out += ':';
      num(c.b);
    }
  };
  if (st.flags & kBold) out += ";1";
  if (st.flags & kFaint) out += ";2";
  if (st.flags & kItalic) out += ";3";
  if (st.underline != Underline::kNone) {
    out += ";4:";
    num(static_cast<unsigned>(st.underline));
  }
  if (st.flags & kBlink) out += ";5";
  if (st.flags & kRapidBlink) out += ";6";
  if (st.flags & kInverse) out += ";7";
  if (st.flags & kInvisible) out += ";8";
  if (st.flags & kStrike) out += ";9";
  if (st.flags & kOverline) out += ";53";
  color(st.fg, 30, 38);
  color(st.bg, 40, 48);
  color(st.ul, 0, 58);
}

}  // namespace

void AppendSgrSequence(std::string& out, const Style& st) {
  out += "\x1b[";
  AppendSgrText(out, st);
  out += 'm';
}

std::string SgrSequence(const Style& st) {
  std::string out;
  AppendSgrSequence(out, st);
  return out;
}

// Chooses the action by final byte; marker and intermediate byte must match as well, and a
// combination not handled here is ignored. Parameters count positions from 1, the cursor from 0.
void Terminal::Impl::csi_dispatch(const Sequence& s) {
  forget_last();
  CursorState& c = cur();
  const uint8_t m = s.marker;
  const uint8_t in = s.ninter == 1 ? s.inter[0] : 0;
  if (s.ninter > 1) return;
  auto origin_top = [&] { return modes.has(kModeOrigin) ? top : 0; };
  auto origin_left = [&] { return modes.has(kModeOrigin) ? left : 0; };
  switch (s.final) {
    case '@':
      if (m == 0 && in == 0) insert_chars(s.arg(0, 1));
      return;
    case 'A':
    case 'k': {
      if (m || in) return;
      uint32_t n = s.arg(0, 1);
      // The top margin stops the cursor only if it starts at or below it; from above it can reach
      // row 0. With y 10, top 5 and n 20 it moves 5 rows. The other relative moves follow the same
      // rule.
      uint32_t lim = c.y >= top ? top : 0;
      c.y = c.y - std::min(n, c.y - lim);
      c.pending_wrap = false;
      return;
    }
    case 'B':
    case 'e': {
      if (m || in) return;
      uint32_t n = s.arg(0, 1);
      uint32_t lim = c.y <= bottom ? bottom : rows - 1;
      c.y = c.y + std::min(n, lim - c.y);
      c.pending_wrap = false;
      return;
    }
    case 'C':
    case 'a': {
      if (m || in) return;
      uint32_t n = s.arg(0, 1);
      uint32_t lim = c.x <= right ? right : cols - 1;
      c.x = c.x + std::min(n, lim - std::min(c.x, lim));
      c.pending_wrap = false;
      return;
    }
    case 'D': {
      if (m || in) return;
      uint32_t n = s.arg(0, 1);
      uint32_t lim = c.x >= left ? left : 0;
      c.x = c.x - std::min(n, c.x - lim);
      c.pending_wrap = false;
      return;
    }
    case 'E':
    case 'F': {
      if (m || in) return;
      uint32_t n = s.arg(0, 1);
      if (s.final == 'E') {
        uint32_t lim = c.y <= bottom ? bottom : rows - 1;
        c.y = c.y + std::min(n, lim - c.y);
      } else {
        uint32_t lim = c.y >= top ? top : 0;
        c.y = c.y - std::min(n, c.y - lim);
      }
      c.x = c.x >= left ? left : 0;
      c.pending_wrap = false;
      return;
    }
    case 'G':
    case '`':
      if (m || in) return;
      move_to(origin_left() + s.arg(0, 1) - 1, c.y);
      if (modes.has(kModeOrigin)) c.x = std::min(c.x, right);
      return;
    case 'H':
    case 'f': {
      if (m || in) return;
      uint32_t y = origin_top() + s.arg(0, 1) - 1;
      uint32_t x = origin_left() + s.arg(1, 1) - 1;
      if (modes.has(kModeOrigin)) {
        y = std::min(y, bottom);
        x = std::min(x, right);
      }
      move_to(x, y);
      return;
    }
    case 'I':
      if (m || in) return;
      // There cannot be more stops than columns, and the cap keeps the conversion to int and the
      // negation below in range.
      tab(static_cast<int>(std::min(s.arg(0, 1), cols)));
      return;
    case 'Z':
      if (m || in) return;
      tab(-static_cast<int>(std::min(s.arg(0, 1), cols)));
      return;
    case 'J':
      if (in || (m != 0 && m != '?')) return;
      erase_display(s.raw(0, 0), m == '?');
      return;
    case 'K':
      if (in || (m != 0 && m != '?')) return;
      erase_line(s.raw(0, 0), m == '?');
      return;
    case 'L':
      if (m || in) return;
      insert_lines(s.arg(0, 1));
      return;
    case 'M':
      if (m || in) return;
      delete_lines(s.arg(0, 1));
      return;
    case 'P':
      if (m || in) return;
      delete_chars(s.arg(0, 1));
      return;
    case 'S':
      if (m || in) return;
      scroll_up(s.arg(0, 1));
      return;
    case 'T':
      if (m || in || s.count > 1) return;
      scroll_down(s.arg(0, 1));
      return;
    case 'X': {
      if (m || in) return;
      // Erasing characters shifts nothing and ignores the right margin; it stops only at the end
      // of the row.
      uint32_t n = std::min(s.arg(0, 1), cols - c.x);
      erase_cells(row(c.y), c.x, c.x + n, true);
      c.pending_wrap = false;
      return;
    }
    case 'b': {
      if (m || in || rep_cp == 0) return;
      // The repeat count is capped at one screenful, 1920 for 80 by 24, so a huge parameter cannot
      // keep the terminal busy.
      uint32_t n = std::min<uint32_t>(s.arg(0, 1), cols * rows);
      char32_t cp = rep_cp;
      for (uint32_t i = 0; i < n; ++i) {
        uint8_t w = CodeWidth(cp);
        put(cp, w == 0 ? 1 : w);
      }
      // put records a position but not last_cp, so the pair would not match for a join.
      forget_last();
      return;
    }
    case 'c':
      if (in) return;
      if (m == 0 && s.raw(0, 0) == 0) reply("\x1b[?62;22;52c");
      if (m == '>' && s.raw(0, 0) == 0) reply("\x1b[>1;10;0c");
      return;
    case 'd':
      if (m || in) return;
      move_to(c.x, origin_top() + s.arg(0, 1) - 1);
      if (modes.has(kModeOrigin)) c.y = std::min(c.y, bottom);
      return;
    case 'g':
      if (m || in) return;
      if (s.raw(0, 0) == 0) tabs[c.x] = false;
      if (s.raw(0, 0) == 3) std::fill(tabs.begin(), tabs.end(), false);
      return;
    case 'h':
    case 'l': {
      if (in) return;
      bool on = s.final == 'h';
      // The modes are applied from left to right, and each one acts on the state the earlier ones
      // left.
      for (size_t i = 0; i < s.count; ++i) {
        if (m == '?') dec_mode(s.raw(i, 0), on);
        if (m == 0) ansi_mode(s.raw(i, 0), on);
      }
      return;
    }
    case 'm':
      if (in) return;
      if (m == 0) sgr(s);
      if (m == '>' && s.raw(0, 0) == 4) modify_other_keys = static_cast<int>(std::min(s.raw(1, 0), 2u));
      if (m == '>' && s.count == 0) modify_other_keys = 0;
      return;
    case 'n':
      if (in) return;
      if (m == 0 && s.raw(0, 0) == 5) reply("\x1b[0n");
      if (s.raw(0, 0) == 6 && (m == 0 || m == '?')) {
        // In origin mode the reported position counts from the margins: y 5 with top 2 is reported
        // as 4.
        uint32_t y = c.y - (modes.has(kModeOrigin) ? top : 0) + 1;
        uint32_t x = c.x - (modes.has(kModeOrigin) ? left : 0) + 1;
        // DECXCPR names the page too; there is only ever the first.
        reply(m == '?' ? fmt::format("\x1b[?{};{};1R", y, x) : fmt::format("\x1b[{};{}R", y, x));
      }
      if (m == '?' && s.raw(0, 0) == 996 && !replaying && effects) {
        if (std::optional<ColorScheme> sc = effects->color_scheme()) {
          reply(*sc == ColorScheme::kDark ? "\x1b[?997;1n" : "\x1b[?997;2n");
        }
      }
      return;
    case 'p':
      if (in == '!' && m == 0) {
        soft_reset();
        return;
      }
      if (in == '$' && (m == 0 || m == '?')) {
        unsigned n = s.raw(0, 0);
        std::optional<unsigned> bit = FindMode(m == '?' ? ModeKind::kDec : ModeKind::kAnsi, n);
        // The answer is 1 for a mode that is set, 2 for one that is reset and 0 for one that is
        // not known.
        int v = bit ? (modes.has(*bit) ? 1 : 2) : 0;
        reply(fmt::format("\x1b[{}{};{}$y", m == '?' ? "?" : "", n, v));
      }
      return;
    case 'q':
      if (in == ' ' && m == 0) cursor_style = static_cast<uint8_t>(std::min(s.raw(0, 0), 6u));
      if (in == '"' && m == 0) {
        // DECSCA: what is written next is kept from the selective erases.
        const unsigned ps = s.raw(0, 0);
        if (ps == 1) c.pen.flags |= kProtected;
        if (ps == 0 || ps == 2) c.pen.flags &= ~kProtected;
      }
      if (m == '>' && in == 0 && s.raw(0, 0) == 0 && !replaying && effects) {
        if (std::optional<std::string> v = effects->xtversion()) reply("\x1bP>|" + *v + "\x1b\\");
      }
      return;
    case 'r': {
      if (m || in) return;
      uint32_t t = s.arg(0, 1) - 1;
      uint32_t b = std::min(s.arg(1, rows), rows) - 1;
      // A region needs at least two rows; otherwise the old margins stay and the cursor does not
      // move. Parameters 5 and 10 give top 4 and bottom 9.
      if (t >= b) return;
      top = t, bottom = b;
      move_to(modes.has(kModeOrigin) ? left : 0, modes.has(kModeOrigin) ? top : 0);
      return;
    }
    case 's':
      if (m || in) return;
      // The same final byte has two meanings: it sets the side margins while their mode is on and
      // saves the cursor otherwise.
      if (modes.has(kModeLeftRightMargin)) {
        uint32_t l = s.arg(0, 1) - 1;
        uint32_t r = std::min(s.arg(1, cols), cols) - 1;
        if (l >= r) return;
        left = l, right = r;
        move_to(modes.has(kModeOrigin) ? left : 0, modes.has(kModeOrigin) ? top : 0);
      } else {
        save_cursor();
      }
      return;
    case 't': {
      if (m || in) return;
      unsigned op = s.raw(0, 0);
      if (op == 14 || op == 16 || op == 18) {
        std::optional<SizeReport> got = replaying || effects == nullptr ? std::nullopt : effects->size();
        SizeReport sz = got.value_or(SizeReport{rows, cols, cell_w, cell_h});
        if (op == 14) {
          reply(fmt::format("\x1b[4;{};{}t", uint64_t{sz.rows} * sz.cell_height, uint64_t{sz.cols} * sz.cell_width));
        } else if (op == 16) {
          reply(fmt::format("\x1b[6;{};{}t", sz.cell_height, sz.cell_width));
        } else {
          reply(fmt::format("\x1b[8;{};{}t", sz.rows, sz.cols));
        }
      } else if (op == 22) {
        // A full stack loses its oldest title to make room for the new one.
        if (title_stack.size() >= kMaxTitleStack) title_stack.erase(title_stack.begin());
        title_stack.push_back(title);
      } else if (op == 23 && !title_stack.empty()) {
        title = std::move(title_stack.back());
        title_stack.pop_back();
        fx().title_changed();
      }
      return;
    }
    case 'u': {
      if (in) return;
      // Each screen has its own stack of keyboard flags; the last entry is in force, and an empty
      // stack counts as 0.
      std::vector<uint8_t>& st = scr().kitty_flags;
      if (m == 0 && s.count == 0) {
        restore_cursor();
      } else if (m == '?') {
        reply(fmt::format("\x1b[?{}u", st.empty() ? 0 : st.back()));
      } else if (m == '>') {
        if (st.size() >= kMaxKittyFlags) st.erase(st.begin());
        st.push_back(static_cast<uint8_t>(s.raw(0, 0) & 0x1F));
      } else if (m == '<') {
        // Popping more entries than there are empties the stack instead of wrapping the unsigned
        // size.
        size_t n = std::min<size_t>(s.arg(0, 1), st.size());
        st.resize(st.size() - n);
      } else if (m == '=') {
        uint8_t f = static_cast<uint8_t>(s.raw(0, 0) & 0x1F);
        unsigned how = s.arg(1, 1);
        // Setting flags changes the top entry in place, so an empty stack first gets one. With 5
        // on top and f = 1, how 1 gives 1, how 2 gives 5 and how 3 gives 4.
        if (st.empty()) st.push_back(0);
        if (how == 1) st.back() = f;
        if (how == 2) st.back() |= f;
        if (how == 3) st.back() &= static_cast<uint8_t>(~f);
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace blocks::terminal::internal::emu
