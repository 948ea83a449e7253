// The compact history against rows kept whole: after every step of random
// pushes, pops, compression, anchors and rewraps both hold the same rows.
#include <algorithm>
#include <deque>
#include <random>

#include <gtest/gtest.h>

#include "base/text/utf8.h"
#include "blocks/terminal/internal/emu/capabilities.h"
#include "blocks/terminal/internal/emu/screen.h"
#include "blocks/terminal/internal/emu/terminal.h"
#include "blocks/terminal/internal/emu/testing.h"

namespace blocks::terminal::internal::emu {
namespace {

class RowMaker {
 public:
  explicit RowMaker(uint64_t seed) : rng_(seed) {}
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  Style style() {
    Style s;
    switch (pick(8)) {
      case 0: s.fg = Color::Palette(static_cast<uint8_t>(pick(256))); break;
      case 1: s.bg = Color::Rgb(static_cast<uint8_t>(pick(256)), 2, static_cast<uint8_t>(pick(4))); break;
      case 2: s.flags = static_cast<uint16_t>(pick(512)); break;
      case 3: s.underline = static_cast<Underline>(pick(6)), s.ul = Color::Palette(3); break;
      case 4: s.link = static_cast<uint32_t>(1 + pick(5)); break;
      default: break;
    }
    return s;
  }

  uint32_t ch() {
    switch (pick(10)) {
      case 0: return 0;
      case 1: return static_cast<uint32_t>(0x80 + pick(0x80));
      case 2: return static_cast<uint32_t>(0x100 + pick(0xFF00));
      case 3: return static_cast<uint32_t>(0x10000 + pick(0x100000));
      case 4: return Cell::kClusterBit | static_cast<uint32_t>(pick(70000));
      default: return static_cast<uint32_t>(' ' + pick(95));
    }
  }

  Row row() {
    Row r;
    const size_t cols = pick(4) == 0 ? 1 + pick(200) : 80;
    const unsigned kind = static_cast<unsigned>(pick(5));  // plain, styled, wide, blank, sparse
    Style run = kind == 1 ? style() : Style{};
    const size_t text = kind == 3 ? 0 : pick(cols + 1);
    for (size_t x = 0; x < cols; ++x) {
      Cell c;
      if (x < text) {
        c.ch = kind == 0 ? static_cast<uint32_t>('a' + pick(26)) : ch();
        if (kind == 1 && pick(6) == 0) run = style();
        c.style = run;
        if (kind == 2 && x + 1 < text && pick(3) == 0) {
          c.width = 2;
          r.cells.push_back(c);
          c = Cell{};
          c.width = 0;
          c.style = run;
          ++x;
        }
      } else if (kind == 4 && pick(10) == 0) {
        c.style = style();  // an erased cell keeps the pen's background
      }
      r.cells.push_back(c);
    }
    r.wrapped = pick(3) == 0;
    r.mark = pick(5) == 0 ? static_cast<uint8_t>(pick(256)) : 0;
    r.anchor = pick(20) == 0 ? static_cast<uint32_t>(1 + pick(1000000)) : 0;
    return r;
  }

 private:
  std::mt19937_64 rng_;
};

// Clusters for every id RowMaker makes: a letter and a combining mark.
const std::vector<std::u32string>& Clusters() {
  static const std::vector<std::u32string> table = [] {
    std::vector<std::u32string> t(70000);
    for (size_t i = 0; i < t.size(); ++i) t[i] = {char32_t(U'a' + i % 26), char32_t(0x300 + i % 16)};
    return t;
  }();
  return table;
}

// A row as plain text, from its cells: what the text formatter wrote
// before it read the history's own text.
std::string CellText(const Row& r) {
  std::string out;
  for (const Cell& c : r.cells) {
    if (c.width == 0) continue;
    if (c.ch == 0) {
      out += ' ';
    } else if (c.ch < 0x80) {
      out += char(c.ch);
    } else if (!(c.ch & Cell::kClusterBit)) {
      base::AppendRune(out, char32_t(c.ch));
    } else {
      for (char32_t cp : Clusters()[c.ch & ~Cell::kClusterBit]) base::AppendRune(out, cp);
    }
  }
  return out;
}

void ExpectSame(History& h, const std::deque<Row>& want, const std::string& step, bool walk = false) {
  ASSERT_EQ(h.size(), want.size()) << step;
  size_t i = 0;
  bool same = true;
  h.visit([&](const Row& r) {
    if (same && !(r == want[i])) {
      ADD_FAILURE() << step << ": visit row " << i << " of " << want.size();
      same = false;
    }
    ++i;
  });
  ASSERT_TRUE(same);
  // Random access, in an order that crosses pages both ways.
  for (size_t k = 0; k < want.size(); k += 7) {
    size_t j = (k * 2654435761u) % want.size();
    ASSERT_EQ(h.at(j), want[j]) << step << ": at " << j;
    std::string text;
    ASSERT_EQ(h.append_text(j, text, Clusters()), want[j].wrapped) << step << ": text of " << j;
    ASSERT_EQ(text, CellText(want[j])) << step << ": text of " << j;
  }
  if (walk) {
    // Row after row, as a capture reads, and back: each row's page is
    // found from the one before.
    for (size_t j = 0; j < want.size(); ++j) {
      std::string text;
      h.append_text(j, text, Clusters());
      ASSERT_EQ(text, CellText(want[j])) << step << ": walking, text of " << j;
    }
    for (size_t j = want.size(); j-- > 0;) ASSERT_EQ(h.at(j), want[j]) << step << ": walking back, at " << j;
  }
  if (!want.empty()) {
    ASSERT_EQ(h.at(0), want.front()) << step;
    ASSERT_EQ(h.at(want.size() - 1), want.back()) << step;
  }
  std::vector<uint32_t> got, anchors;
  h.collect_anchors(got);
  for (const Row& r : want) {
    if (r.anchor != 0) anchors.push_back(r.anchor);
  }
  ASSERT_EQ(got, anchors) << step;
  ASSERT_EQ(h.bytes() == 0, want.empty()) << step;
}

TEST(CompactHistory, HoldsWhatWholeRowsHoldAfterEveryStep) {
  for (uint64_t seed : {1, 2, 3, 4}) {
    SCOPED_TRACE(seed);
    RowMaker g(seed);
    History h;
    std::deque<Row> want;
    for (int step = 0; step < 3000; ++step) {
      std::string what;
      size_t op = g.pick(100);
      if (want.size() > 900) op = 60;  // keep it to a few pages
      if (op < 50) {
        Row r = g.row();
        h.push_back(r);
        want.push_back(r);
        what = "push";
      } else if (op < 58 && !want.empty()) {
        Row r = h.pop_back();
        ASSERT_EQ(r, want.back()) << "pop_back at step " << step;
        want.pop_back();
        what = "pop_back";
      } else if (op < 70 && !want.empty()) {
        for (size_t n = 1 + g.pick(40); n > 0 && !want.empty(); --n) {
          h.pop_front();
          want.pop_front();
        }
        what = "pop_front";
      } else if (op < 82) {
        size_t before = h.bytes();
        bool more = h.compress_one();
        if (more) { EXPECT_LT(h.bytes(), before); }
        what = "compress";
      } else if (op < 90 && !want.empty()) {
        size_t i = g.pick(want.size());
        uint32_t a = g.pick(3) == 0 ? 0 : static_cast<uint32_t>(1 + g.pick(1000000));
        h.set_anchor(i, a);
        want[i].anchor = a;
        what = "set_anchor";
      } else if (op < 93) {
        // What a rewrap does: everything out, then back in.
        std::vector<Row> all = h.take_all();
        ASSERT_EQ(all.size(), want.size());
        ASSERT_EQ(h.size(), 0u);
        for (size_t i = 0; i < all.size(); ++i) {
          ASSERT_EQ(all[i], want[i]) << "take_all at step " << step;
          h.push_back(all[i]);
        }
        what = "take_all";
      } else if (op < 94) {
        h.clear();
        want.clear();
        what = "clear";
      } else {
        h.drop_caches();
        what = "drop_caches";
      }
      ExpectSame(h, want, fmt::format("step {} ({})", step, what), step % 16 == 0);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(CompactHistory, PlainLinesCostLittleMoreThanTheirText) {
  History h;
  Row r;
  r.cells.resize(80);
  for (int i = 0; i < 10000; ++i) {
    for (size_t x = 0; x < 80; ++x) r.cells[x].ch = static_cast<uint32_t>('!' + (i + x) % 90);
    h.push_back(r);
  }
  // 80 bytes of text, a few of bookkeeping.
  EXPECT_LT(h.bytes(), 10000u * 90);
  EXPECT_GT(h.bytes(), 10000u * 80);
  while (h.compress_one()) {
  }
  EXPECT_LT(h.bytes(), 10000u * 40);
  EXPECT_EQ(h.at(4321).cells[5].ch, static_cast<uint32_t>('!' + (4321 + 5) % 90));
}

// Rows of one byte per cell are read sixteen cells at a time: an empty cell
// or a Latin-1 letter on either side of each step's edge, in the last
// partial step, or in a row shorter than a step, reads as from its cells.
TEST(CompactHistory, ByteRowsReadTheSameAcrossEachStepOfSixteen) {
  struct odd {
    size_t at;
    uint32_t ch;
  };
  struct row {
    size_t cols;
    std::vector<odd> odds;
  };
  const std::vector<row> rows = {
      {80, {}},
      {80, {{0, 0}}},
      {80, {{15, 0}, {16, 0}}},
      {80, {{79, 0}}},
      {80, {{0, 0xe9}}},
      {80, {{15, 0xe9}}},
      {80, {{16, 0xff}}},
      {80, {{79, 0x80}}},
      {80, {{3, 0}, {40, 0xe4}, {41, 0}}},
      {15, {{14, 0xe9}}},
      {16, {{15, 0}}},
      {17, {{16, 0xe9}}},
      {33, {{31, 0}, {32, 0xfc}}},
      {1, {{0, 0}}},
  };
  History h;
  std::vector<Row> want;
  for (size_t k = 0; k < rows.size(); ++k) {
    Row r;
    r.cells.resize(rows[k].cols);
    for (size_t x = 0; x < r.cells.size(); ++x) r.cells[x].ch = static_cast<uint32_t>('!' + (k + x) % 90);
    for (const odd& o : rows[k].odds) r.cells[o.at].ch = o.ch;
    h.push_back(r);
    want.push_back(r);
  }
  for (size_t k = 0; k < want.size(); ++k) {
    std::string text = "before ";
    h.append_text(k, text, Clusters());
    EXPECT_EQ(text, "before " + CellText(want[k])) << "row " << k;
  }
}

// Where two long texts first differ, briefly.
std::string Difference(const std::string& a, const std::string& b) {
  if (a == b) return "";
  size_t i = std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first - a.begin();
  size_t from = i > 80 ? i - 80 : 0;
  return fmt::format("at {}: {:?} vs {:?}", i, a.substr(from, 160), b.substr(from, 160));
}

// Whole terminals: one whose history is compressed after every write reads
// the same everywhere as one whose history never is, through every reader.
TEST(CompactHistory, CompressedAndWarmPagesReadTheSameThroughTheTerminal) {
  for (uint64_t seed : {1, 2}) {
    SCOPED_TRACE(seed);
    testing::Generator gen(seed);
    std::mt19937_64 rng(seed);
    Options o;
    o.cols = 60;
    o.rows = 10;
    // Compressed pages count less, so a budget reached would keep more lines
    // in one than in the other.
    o.max_history_bytes = kDefaultHistoryBytes;
    o.capabilities = &BuiltinCapabilities();
    auto warm = Terminal::Create(o).value();
    auto cold = Terminal::Create(o).value();
    bool compressed = false;
    for (int step = 0; step < 20; ++step) {
      std::string out = gen.stream(30);
      // Enough lines to fill pages between the generator's resets, on the
      // primary screen with full margins.
      out += "\x1b[?1049l\x1b[?47l\x1b[?69l\x1b[r";
      for (int i = 0; i < 80; ++i) {
        out += fmt::format("\x1b[3{}m{} \x1b[0m\xe4\xbd\xa0" "e\xcc\x81 \x1b]8;;http://x/{}\x1b\\link\x1b]8;;\x1b\\\r\n",
                           i % 8, std::string(rng() % 90, 'a' + i % 26), i);
      }
      warm->write(out);
      cold->write(out);
      if (rng() % 5 == 0) {
        uint32_t c = 20 + static_cast<uint32_t>(rng() % 100), r = 5 + static_cast<uint32_t>(rng() % 20);
        ASSERT_FALSE(warm->resize(c, r, 8, 16));
        ASSERT_FALSE(cold->resize(c, r, 8, 16));
      }
      while (cold->compress_step() == CompressResult::kMore) {
      }
      compressed = compressed || cold->memory().primary.compressed_pages > 0;
      ASSERT_EQ(Difference(warm->describe(), cold->describe()), "") << "step " << step;
      if (step % 5 == 4) {
        std::string a, b;
        warm->encode_snapshot(a);
        cold->encode_snapshot(b);
        ASSERT_EQ(Difference(a, b), "") << "step " << step;
      }
      for (uint64_t line = cold->first_line(); line < cold->end_line(); line += 3) {
        for (uint32_t col = 0; col < cold->cols(); col += 11) {
          const Cell* x = warm->cell_at({line, col});
          const Cell* y = cold->cell_at({line, col});
          ASSERT_EQ(x == nullptr, y == nullptr);
          if (x != nullptr) { ASSERT_EQ(*x, *y) << "line " << line << " col " << col; }
        }
        ASSERT_EQ(warm->line_wrapped(line), cold->line_wrapped(line));
      }
    }
    EXPECT_TRUE(compressed);
  }
}

}  // namespace
}  // namespace blocks::terminal::internal::emu
