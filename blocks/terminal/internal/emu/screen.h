// Cells, rows, screens and the history of one terminal.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace blocks::terminal::internal::emu {

struct Color {
  enum Type : uint8_t { kDefault = 0, kPalette = 1, kRgb = 2 };
  uint8_t type = kDefault;
  uint8_t r = 0, g = 0, b = 0;  // r is the index for a palette color
  bool operator==(const Color&) const = default;
  static Color Palette(uint8_t i) { return {kPalette, i, 0, 0}; }
  static Color Rgb(uint8_t r, uint8_t g, uint8_t b) { return {kRgb, r, g, b}; }
};

enum StyleFlag : uint16_t {
  kBold = 1 << 0,
  kFaint = 1 << 1,
  kItalic = 1 << 2,
  kBlink = 1 << 3,
  kRapidBlink = 1 << 4,
  kInverse = 1 << 5,
  kInvisible = 1 << 6,
  kStrike = 1 << 7,
  kOverline = 1 << 8,
  // Set by DECSCA, not by SGR: kept from the selective erases.
  kProtected = 1 << 9,
};

enum class Underline : uint8_t { kNone = 0, kSingle, kDouble, kCurly, kDotted, kDashed };

struct Style {
  Color fg, bg, ul;
  uint16_t flags = 0;
  Underline underline = Underline::kNone;
  uint32_t link = 0;  // 0 none, else an index + 1 into the terminal's link table
  bool operator==(const Style&) const = default;
};

// One cell. ch is a code point, 0 for an empty cell, or (kClusterBit | id)
// for a grapheme cluster of several code points kept in the terminal's pool.
// width is 1 or 2 for a cell that starts a character and 0 for the right half
// of a wide one.
struct Cell {
  static constexpr uint32_t kClusterBit = 0x80000000u;
  uint32_t ch = 0;
  uint8_t width = 1;
  Style style;
  bool operator==(const Cell&) const = default;
  bool empty() const { return ch == 0 && width == 1; }
};

// A screen row that was never written holds no cells: it stands for a row
// of blank cells in the plain style, as many as the screen is wide. Writing
// gives it its cells; an idle terminal's screen then costs next to nothing.
// History rows always hold their cells.
struct Row {
  std::vector<Cell> cells;
  bool wrapped = false;  // the line goes on in the next row (a soft wrap)
  uint8_t mark = 0;      // OSC 133 mark: 1 prompt, 2 input, 3 output
  uint32_t anchor = 0;   // kitty image placements on this line (0: none)
  // Rows are equal when they show the same: an unwritten row equals one
  // whose cells are all blank.
  bool operator==(const Row& o) const;
  size_t bytes() const { return sizeof(Row) + cells.capacity() * sizeof(Cell); }
};

inline bool Row::operator==(const Row& o) const {
  if (wrapped != o.wrapped || mark != o.mark || anchor != o.anchor) return false;
  if (cells.size() == o.cells.size()) return cells == o.cells;
  const std::vector<Cell>& held = cells.empty() ? o.cells : cells;
  if (!cells.empty() && !o.cells.empty()) return false;
  for (const Cell& c : held) {
    if (!(c == Cell{})) return false;
  }
  return true;
}

enum class Charset : uint8_t { kAscii = 0, kDecSpecial = 1, kUk = 2 };

struct CursorState {
  uint32_t x = 0, y = 0;
  bool pending_wrap = false;
  bool origin = false;
  Style pen;
  Charset g[4] = {Charset::kAscii, Charset::kAscii, Charset::kAscii, Charset::kAscii};
  uint8_t gl = 0;
  bool operator==(const CursorState&) const = default;
};

struct Screen {
  std::vector<Row> rows;
  CursorState cursor;
  CursorState saved;   // DECSC
  bool has_saved = false;
  std::vector<uint8_t> kitty_flags;  // kitty keyboard flags stack; back() is current
  bool operator==(const Screen&) const = default;
};

// The history above the primary screen, oldest first, in pages of rows.
//
// A row is kept compact, not as one Cell per column: its code points in the
// smallest width that holds them (a byte each for Latin-1 text), cell widths
// only when some cell is not 1 wide, style runs as (length, index) into its
// page's style table, and no trailing blank cells. A page's rows lie in one
// block, with the offset of each row, so any row decodes on its own. A cold
// page may be held deflated; reading it inflates a copy that lives only until
// another page is read, so the page stays deflated.
//
// Readers get rows decoded into cells: at() returns a row that stays valid
// until four other rows were read; visit() hands every row in turn.
class History {
 public:
  static constexpr size_t kPageRows = 256;

  History();
  ~History();
  History(History&&) noexcept;
  History& operator=(History&&) noexcept;

  size_t size() const { return count_; }
  // The bytes held: the rows' blocks, their offsets, the style tables and
  // each page's bookkeeping (compressed pages by their deflated size).
  size_t bytes() const { return bytes_; }
  // A row without cells (an unwritten screen row) is kept as width blank cells.
  void push_back(const Row& row, size_t width = 0);
  Row pop_back();
  void pop_front();
  // Row i, oldest first; finds its page from the one found last, else by a
  // binary search of page starts.
  const Row& at(size_t i);
  void clear();
  // Deflates one cold page; false when none is left.
  bool compress_one();
  size_t pages() const { return pages_.size(); }
  size_t compressed_pages() const;
  size_t compressed_bytes() const;
  std::vector<Row> take_all();
  // The placement anchors of the rows held, without decoding any row.
  void collect_anchors(std::vector<uint32_t>& out) const;
  // Calls fn(row index, anchor) for every row that has an anchor, oldest first.
  void visit_anchors(const std::function<void(size_t, uint32_t)>& fn) const;
  // Sets row i's anchor.
  void set_anchor(size_t i, uint32_t anchor);
  // Appends row i's text as plain text shows it, without decoding its
  // cells: a space for an empty cell, nothing for the right half of a wide
  // character, a cluster's code points from clusters. Returns whether the
  // row goes on in the next one (a soft wrap).
  bool append_text(size_t i, std::string& out, const std::vector<std::u32string>& clusters);
  // Calls fn for every row, oldest first; a deflated page is inflated only
  // while its rows are visited.
  void visit(const std::function<void(const Row&)>& fn);
  // Frees what reading left behind: decoded rows and an inflated page.
  void drop_caches();

  // The storage's own parts (history.cpp).
  struct Page {
    std::string data;               // the rows' block; while compressed, the deflated page
    std::vector<uint32_t> offsets;  // where each row starts in data (empty while compressed)
    std::vector<Style> styles;      // empty while compressed
    std::vector<std::pair<uint32_t, uint32_t>> anchors;  // (row in page, anchor), by row
    uint64_t first = 0;  // the number of the page's row 0
    uint32_t nrows = 0;  // rows in the page, those dropped from its front included
    uint32_t head = 0;   // rows dropped from its front
    size_t bytes = 0;    // what the page counts in the history's bytes
    bool compressed = false;
  };
  struct Interner;

  // The pages, oldest first. The deque is made with the first page: a
  // deque takes room for its first elements as it is made, and a terminal
  // that never scrolled has no page.
  class Pages {
   public:
    using List = std::deque<Page>;
    bool empty() const { return !list_ || list_->empty(); }
    size_t size() const { return list_ ? list_->size() : 0; }
    Page& front() { return list_->front(); }
    Page& back() { return list_->back(); }
    Page& operator[](size_t i) { return (*list_)[i]; }
    const Page& operator[](size_t i) const { return (*list_)[i]; }
    Page& emplace_back() {
      if (!list_) list_.emplace();
      return list_->emplace_back();
    }
    void pop_front() { list_->pop_front(); }
    void pop_back() { list_->pop_back(); }
    void clear() { list_.reset(); }
    List::iterator begin() { return list_ ? list_->begin() : none().begin(); }
    List::iterator end() { return list_ ? list_->end() : none().end(); }
    List::const_iterator begin() const { return list_ ? list_->cbegin() : none().cbegin(); }
    List::const_iterator end() const { return list_ ? list_->cend() : none().cend(); }

   private:
    // Never written: what an empty list's iterators point into.
    static List& none() {
      static List* empty = new List;
      return *empty;
    }
    std::optional<List> list_;
  };

 private:
  Page& find(size_t i, uint32_t& row);
  const Page& readable(Page& p);
  void decode(const Page& view, const Page& p, uint32_t row, Row& out) const;
  size_t page_bytes(const Page& p) const;
  void account(Page& p);
  void invalidate();
  Pages pages_;
  std::unique_ptr<Interner> interner_;  // the styles of the page being filled
  std::unique_ptr<Page> scratch_;       // an inflated copy of one deflated page
  uint64_t scratch_first_ = ~uint64_t{0};
  size_t find_hint_ = 0;  // the index of the page find() found last
  std::array<Row, 4> cache_;
  std::array<uint64_t, 4> cache_abs_;
  uint64_t next_abs_ = 0;  // the number of the next row pushed, counted since creation
  size_t last_full_ = 0;   // the block bytes of the last page that filled
  size_t count_ = 0;
  size_t bytes_ = 0;
};

}  // namespace blocks::terminal::internal::emu
