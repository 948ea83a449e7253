/*
 * Writes output into a small Terminal and checks which text the viewport and the selection show
 * while lines scroll, drop out of the history or give way to another screen. Grid references taken
 * from the viewport become selections, either directly or through SelectionGesture, and the
 * formatter turns those back into text to compare. A long random run then checks the bounds after
 * every step, and a last test reads hyperlinks by cell.
 */
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "blocks/terminal/internal/emu/formatter.h"
#include "blocks/terminal/internal/emu/screen.h"
#include "blocks/terminal/internal/emu/selection.h"
#include "blocks/terminal/internal/emu/terminal.h"

namespace blocks::terminal::internal::emu {
namespace {

// The cell size of 10 by 20 pixels is what the gesture tests count on: column c covers x from c *
// 10 and its middle is c * 10 + 5. A failed Create makes value() fail the test.
std::unique_ptr<Terminal> Term(uint32_t cols, uint32_t rows, size_t history_bytes = kDefaultHistoryBytes) {
  Options o;
  o.cols = cols;
  o.rows = rows;
  o.cell_width = 10;
  o.cell_height = 20;
  o.max_history_bytes = history_bytes;
  return Terminal::Create(o).value();
}

// The break comes before each line, so the last one stays on the bottom row with no empty row
// after it. The end is exclusive: Lines(1, 3) adds line1 and line2.
std::string Lines(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += fmt::format("\r\nline{}", i);
  return s;
}

// The row counts from the top of the viewport, not of the screen, because it goes through
// grid_ref. It must be below rows(), as the optional is used unchecked. Empty cells read as
// spaces, and trailing spaces are cut.
std::string TextAt(const Terminal& t, uint32_t row) {
  std::string s;
  for (uint32_t c = 0; c < t.cols(); ++c) {
    const Cell* cell = t.cell_at(*t.grid_ref(c, row));
    s += cell == nullptr || cell->ch == 0 ? std::string(" ") : t.cell_text(cell->ch);
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Unwrapping joins soft-wrapped rows into one line. Without a selection the text is empty, which
// is what the cases that want "" rely on.
std::string Selected(const Terminal& t) {
  FormatterOptions o;
  o.selection_only = true;
  o.trim = true;
  o.unwrap = true;
  return Format(t, o).value();
}

TEST(ViewportTest, ScrollsClampsAndStaysOnItsLines) {
  auto t = Term(10, 3);
  t->write("line0" + Lines(1, 10));  // line7..9 on screen, 7 in history
  EXPECT_TRUE(t->viewport_at_bottom());
  EXPECT_EQ(TextAt(*t, 0), "line7");

  t->scroll_viewport(-2);
  EXPECT_EQ(t->viewport_offset(), 2u);
  EXPECT_FALSE(t->viewport_at_bottom());
  EXPECT_EQ(TextAt(*t, 0), "line5");

  t->write(Lines(10, 13));  // output keeps the view where it was
  EXPECT_EQ(TextAt(*t, 0), "line5");
  // Three more lines put line10 at the top of the screen while the view stays on line5, so the
  // offset grows from 2 to 10 - 5.
  EXPECT_EQ(t->viewport_offset(), 5u);

  t->scroll_viewport(-1000);  // clamped to the oldest line
  EXPECT_EQ(t->viewport_offset(), t->history_rows());
  EXPECT_EQ(TextAt(*t, 0), "line0");
  // This request and INT64_MIN below are extreme enough to overflow a plain subtraction from the
  // offset; both must simply reach the end of the range.
  t->scroll_viewport(int64_t{1} << 62);
  EXPECT_TRUE(t->viewport_at_bottom());
  t->scroll_viewport(INT64_MIN);
  EXPECT_EQ(TextAt(*t, 0), "line0");
  t->scroll_viewport_to_bottom();
  // Thirteen lines were written and three fit, so the bottom view starts at line10.
  EXPECT_EQ(TextAt(*t, 0), "line10");
  // Column 10 and row 3 are each one past the last of a 10 by 3 screen.
  EXPECT_FALSE(t->grid_ref(10, 0));
  EXPECT_FALSE(t->grid_ref(0, 3));
}

TEST(ViewportTest, ViewOnLinesThatLeaveTheHistoryMovesToTheOldest) {
  // The history is limited to 4000 bytes, so the 760 lines written later push out the one the view
  // was pinned to. The view then has to move to the oldest line left.
  auto t = Term(10, 2, 4000);
  t->write("line0" + Lines(1, 40));
  t->scroll_viewport(-1000);
  std::string oldest = TextAt(*t, 0);
  t->write(Lines(40, 800));
  EXPECT_NE(TextAt(*t, 0), oldest);
  EXPECT_EQ(t->viewport_offset(), t->history_rows());
}

TEST(ViewportTest, SelectionIsPinnedToItsLinesAndDroppedWithThem) {
  auto t = Term(10, 3, 4000);
  t->write("line0" + Lines(1, 3));
  // Both points hold absolute line numbers, which is why the same selection still gives the same
  // text after the writes below.
  GridPoint a = *t->grid_ref(0, 0), b = *t->grid_ref(4, 1);
  t->set_selection(Selection{a, b});
  EXPECT_EQ(Selected(*t), "line0\nline1");
  t->write(Lines(3, 6));  // scrolled into history, still the same text
  EXPECT_EQ(Selected(*t), "line0\nline1");
  t->write(Lines(6, 2000));  // gone from the history
  EXPECT_FALSE(t->selection());

  t->set_selection(Selection{*t->grid_ref(0, 0), *t->grid_ref(2, 0)});
  ASSERT_TRUE(t->selection());
  t->write("\x1b[?1049h");
  EXPECT_FALSE(t->selection()) << "a screen switch drops it";
  t->write("\x1b[?1049l");
  // Returning to the first screen does not bring the old selection back, so the resize check needs
  // a new one.
  t->set_selection(Selection{*t->grid_ref(0, 0), *t->grid_ref(2, 0)});
  // resize returns an error when it fails, so false means success.
  ASSERT_FALSE(t->resize(12, 3, 10, 20));
  EXPECT_FALSE(t->selection()) << "a resize drops it";
  t->set_selection(Selection{{0, 0}, {1, 1}});
  EXPECT_FALSE(t->selection()) << "lines no longer held";
}

// Milliseconds to the nanoseconds of time_ns.
int64_t Ms(int n) { return int64_t{n} * 1'000'000; }

TEST(SelectionGestureTest, ClicksWordsAndLines) {
  auto t = Term(20, 3);
  // The second line has 19 characters in 20 columns. The next write puts its "u" in the last
  // column and wraps the rest, so "runs" lies across rows 1 and 2, with "r" in column 18 and "u"
  // in column 19.
  t->write("foo bar(baz) $qux\r\nwrapped line that r");
  t->write("uns on");
  uint64_t l0 = t->grid_ref(0, 0)->line;
  struct Case {
    const char* name;
    // Number of press and release pairs, gap_ms apart. The cases show that 100 ms continues a
    // series of clicks and 600 ms starts a new one.
    int clicks;
    int64_t gap_ms;
    uint32_t col, row;
    std::string want;
  };
  const Case cases[] = {
      {"single click selects nothing", 1, 0, 5, 0, ""},
      {"double click on a word", 2, 100, 5, 0, "bar"},
      {"double click inside brackets", 2, 100, 9, 0, "baz"},
      {"double click on a boundary character", 2, 100, 7, 0, "("},
      {"dollar ends a word", 2, 100, 15, 0, "qux"},
      {"triple click takes the line", 3, 100, 2, 0, "foo bar(baz) $qux"},
      {"triple click takes wrapped rows", 3, 100, 2, 2, "wrapped line that runs on"},
      {"a word across a soft wrap", 2, 100, 19, 1, "runs"},
      {"presses too far apart count once", 2, 600, 5, 0, ""},
      {"a fourth click starts again", 4, 100, 5, 0, ""},
  };
  for (const auto& c : cases) {
    // A fresh gesture per case, so that clicks of the case before are not counted.
    SelectionGesture g;
    std::optional<Selection> sel;
    for (int i = 0; i < c.clicks; ++i) {
      GridPoint ref = *t->grid_ref(c.col, c.row);
      sel = g.press(*t, {.time_ns = Ms(1000 + i * int(c.gap_ms)), .x = c.col * 10 + 5.0, .y = c.row * 20 + 10.0,
                         .ref = ref});
      // The release's answer replaces the one from the press, so what is compared is the selection
      // left after the last click.
      sel = g.release(*t, ref);
    }
    t->set_selection(sel);
    EXPECT_EQ(Selected(*t), c.want) << c.name;
    EXPECT_FALSE(g.dragged()) << c.name;
  }
  (void)l0;
}

TEST(SelectionGestureTest, DragIncludesTheCellByThePointersSide) {
  // Each case presses at x = 35, the middle of column 3. The far cell is taken when the pointer
  // has crossed enough of it: going right to column 6, x = 69.9 includes the "6" and x = 61 does
  // not; going left to column 1, x = 10 includes the "1" and x = 18 does not. The anchor cell
  // belongs to the selection in both directions, unless the pointer is back on it.
  auto t = Term(20, 2);
  t->write("0123456789");
  struct Case {
    const char* name;
    uint32_t col;
    double x;  // pixels
    std::string want;
  };
  const Case cases[] = {
      {"forward, past the middle", 6, 6 * 10 + 9.9, "3456"},
      {"forward, before the middle", 6, 6 * 10 + 1, "345"},
      {"backward, before the middle", 1, 1 * 10 + 0.0, "123"},
      {"backward, past the middle", 1, 1 * 10 + 8, "23"},
      {"back on the anchor", 3, 35, ""},
  };
  for (const auto& c : cases) {
    SelectionGesture g;
    GridPoint a = *t->grid_ref(3, 0);
    g.press(*t, {.time_ns = Ms(1), .x = 35, .y = 10, .ref = a});
    auto sel = g.drag(*t, {.x = c.x, .y = 10, .ref = *t->grid_ref(c.col, 0), .cols = 20, .cell_width = 10,
                           .screen_height = 40});
    EXPECT_EQ(g.dragged(), c.col != 3) << c.name;
    EXPECT_TRUE(g.has_anchor());
    g.release(*t, *t->grid_ref(c.col, 0));
    EXPECT_FALSE(g.has_anchor()) << "a release ends the gesture";
    // sel comes from the drag, so ending the gesture does not take it away.
    t->set_selection(sel);
    EXPECT_EQ(Selected(*t), c.want) << c.name;
  }
}

// Random gestures, scrolls and output under a fixed seed keep every
// selection inside the lines the terminal holds.
TEST(SelectionGestureTest, RandomGesturesStayInBounds) {
  // Values are taken as remainders of the raw engine output, not through a distribution, so the
  // same steps run with every standard library.
  std::mt19937_64 rng(20261215);
  auto t = Term(16, 5, 6000);
  SelectionGesture g;
  int64_t now = Ms(1);
  for (int step = 0; step < 3000; ++step) {
    uint32_t col = rng() % 16, row = rng() % 5;
    switch (rng() % 7) {
      case 0:
        t->write(fmt::format("word{} and (more) {}\r\n", step, std::string(rng() % 20, 'x')));
        break;
      case 1:
        t->scroll_viewport(int64_t(rng() % 21) - 10);
        break;
      case 2:
        // Presses come 0 to 699 ms apart, so some continue a series of clicks and others begin a
        // new one.
        now += Ms(int(rng() % 700));
        t->set_selection(g.press(*t, {.time_ns = now, .x = col * 10 + 5.0, .y = row * 20 + 10.0,
                                      .ref = *t->grid_ref(col, row)}));
        break;
      case 3:
      case 4:
        // No press is required first, so drags without an anchor are covered too. An empty result
        // clears the selection.
        t->set_selection(g.drag(*t, {.x = col * 10.0 + double(rng() % 10), .y = row * 20.0,
                                     .ref = *t->grid_ref(col, row), .cols = 16, .cell_width = 10,
                                     .screen_height = 100, .rectangle = rng() % 5 == 0}));
        break;
      case 5:
        // Unlike a press or a drag, a release that gives nothing leaves the current selection in
        // place.
        if (auto s = g.release(*t, *t->grid_ref(col, row))) t->set_selection(s);
        break;
      case 6:
        // One draw in ten of this case, so that long stretches run on the same screen. It may ask
        // for the screen already shown.
        if (rng() % 10 == 0) t->write(rng() % 2 ? "\x1b[?1049h" : "\x1b[?1049l");
        break;
    }
    // Checked after every step, since a write, a scroll or a screen switch can make an older
    // selection invalid. The step number in the messages tells where a run broke.
    if (auto s = t->selection()) {
      Selection o = s->ordered();
      ASSERT_GE(o.start.line, t->first_line()) << step;
      ASSERT_LT(o.end.line, t->end_line()) << step;
      ASSERT_LT(o.end.col, t->cols()) << step;
      ASSERT_FALSE(o.end < o.start) << step;
      ASSERT_TRUE(Format(*t, FormatterOptions{.selection_only = true}).has_value());
    }
    ASSERT_LE(t->viewport_offset(), t->history_rows());
  }
}

TEST(GridRefTest, HyperlinkAtACell) {
  auto t = Term(20, 2);
  // "a " fills columns 0 and 1, so the link covers columns 2 to 5. The characters <&> in the
  // address show that it comes back as written, not escaped.
  t->write("a \x1b]8;id=1;http://ex.am/ple?q=<&>\x1b\\link\x1b]8;;\x1b\\ b");
  EXPECT_EQ(t->hyperlink_uri(*t->grid_ref(3, 0)), "http://ex.am/ple?q=<&>");
  EXPECT_EQ(t->hyperlink_uri(*t->grid_ref(0, 0)), "");
  EXPECT_EQ(t->hyperlink_uri(*t->grid_ref(19, 1)), "");
  // A line that is not held gives an empty string rather than a failure.
  EXPECT_EQ(t->hyperlink_uri({999, 0}), "");
}

}  // namespace
}  // namespace blocks::terminal::internal::emu
