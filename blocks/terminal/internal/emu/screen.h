// Cells, rows, screens and the history of one terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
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

struct Row {
  std::vector<Cell> cells;
  bool wrapped = false;  // the line goes on in the next row (a soft wrap)
  uint8_t mark = 0;      // OSC 133 mark: 1 prompt, 2 input, 3 output
  uint32_t anchor = 0;   // kitty image placements on this line (0: none)
  bool operator==(const Row&) const = default;
  size_t bytes() const { return sizeof(Row) + cells.size() * sizeof(Cell); }
};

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

// The history above the primary screen, oldest first, in pages of rows. A
// cold page may be held deflated; it is inflated when it is used.
class History {
 public:
  static constexpr size_t kPageRows = 256;

  size_t size() const { return count_; }
  size_t bytes() const { return bytes_; }
  void push_back(Row row);
  Row pop_back();
  void pop_front();
  // Row i, oldest first; inflates its page when needed.
  const Row& at(size_t i);
  void clear();
  // Deflates one cold page; false when none is left.
  bool compress_one();
  size_t pages() const { return pages_.size(); }
  size_t compressed_pages() const;
  size_t compressed_bytes() const;
  std::vector<Row> take_all();
  // The placement anchors of the rows held, without inflating any page.
  void collect_anchors(std::vector<uint32_t>& out) const;
  // Sets row i's anchor (keeping the page's anchor list right).
  void set_anchor(size_t i, uint32_t anchor);
  // Calls fn for every row, oldest first, inflating pages on the way.
  void visit(const std::function<void(const Row&)>& fn);

 private:
  struct Page {
    std::deque<Row> rows;
    std::string deflated;  // the page's rows while compressed (rows empty then)
    std::vector<uint32_t> anchors;  // the rows' anchors, kept while compressed
    size_t nrows = 0;
    size_t bytes = 0;  // accounted bytes: rows' or the deflated size
    bool compressed = false;
  };
  void inflate(Page& p);
  std::deque<Page> pages_;
  size_t count_ = 0;
  size_t bytes_ = 0;
};

}  // namespace blocks::terminal::internal::emu
