/*
 * Writes program bytes to small terminals and checks what Format makes of them as text, escape
 * sequences and HTML. Tables hold exact expected strings, so a change in the output's form shows
 * up there first. Two further checks rest on properties instead: vt output fed to a second
 * terminal must rebuild the same cells and state, and HTML made from random markup must stay well
 * formed. Term builds the terminals and Fmt wraps Format for the tests that expect success.
 */
#include "blocks/terminal/internal/emu/formatter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "base/text/format.h"
#include "blocks/terminal/internal/emu/capabilities.h"
#include "blocks/terminal/internal/emu/screen.h"
#include "blocks/terminal/internal/emu/terminal.h"

namespace blocks::terminal::internal::emu {
namespace {

// Builds a terminal and feeds it all the bytes in one write. The size matters to the expected
// strings, since it decides where lines wrap and how many rows scroll into the history.
std::unique_ptr<Terminal> Term(uint32_t cols, uint32_t rows, std::string_view bytes) {
  Options o;
  o.cols = cols;
  o.rows = rows;
  o.cell_width = 8;
  o.cell_height = 16;
  o.capabilities = &BuiltinCapabilities();
  auto t = Terminal::Create(o).value();
  t->write(bytes);
  return t;
}

// Covers trim, unwrap, history and wide characters in plain text, which is the default kind of
// FormatterOptions.
TEST(FormatterTest, TextTable) {
  struct Case {
    const char* name;
    uint32_t cols, rows;
    std::string bytes;
    bool trim, unwrap;
    std::string want;
  };
  // At 4 columns "abcdef" fills one row and leaves "ef" with two empty cells in the next, so
  // unwrap alone gives "abcdef" and two spaces, and trim cuts them. At 5 columns "ab" and one wide
  // character take 4, the next needs 2 and wraps, and the one empty column left behind must vanish
  // when the rows are joined.
  const Case cases[] = {
      {"untrimmed keeps every cell", 4, 2, "ab", false, false, "ab  \n    "},
      {"trim cuts blanks and blank lines", 4, 3, "ab", true, false, "ab"},
      {"trim keeps inner blank lines", 4, 3, "a\r\n\r\nb", true, false, "a\n\nb"},
      {"soft wrap stays split", 4, 2, "abcdef", true, false, "abcd\nef"},
      {"unwrap joins it", 4, 2, "abcdef", true, true, "abcdef"},
      {"unwrap without trim", 4, 2, "abcdef", false, true, "abcdef  "},
      {"history comes first", 4, 2, "1\r\n2\r\n3", true, false, "1\n2\n3"},
      {"wide characters once", 4, 1, "\xe4\xb8\xad!", true, false, "\xe4\xb8\xad!"},
      // A wide character that met the edge left its column empty: the joined
      // line has no gap there, on the screen and in the history alike.
      {"a wide character's wrap stays split", 5, 2, "ab\xe4\xb8\xad\xe4\xb8\xad", true, false,
       "ab\xe4\xb8\xad\n\xe4\xb8\xad"},
      {"unwrap joins a wide character's wrap", 5, 2, "ab\xe4\xb8\xad\xe4\xb8\xad", true, true,
       "ab\xe4\xb8\xad\xe4\xb8\xad"},
      {"unwrap joins it in the history", 5, 1, "ab\xe4\xb8\xad\xe4\xb8\xadz\r\n", true, true,
       "ab\xe4\xb8\xad\xe4\xb8\xadz"},
      {"a written space before a narrow wrap stays", 4, 2, "abc xy", true, true, "abc xy"},
      {"empty screen", 4, 2, "", true, false, ""},
      // Wider than the eight bytes trim looks at in one step: the spaces
      // a program wrote stay where text follows them, and go at the end
      // however many there are.
      {"trim on a wide line", 40, 1, "a       b         ", true, false, "a       b"},
      {"trim of written spaces", 40, 2, "x\r\n" + std::string(17, ' ') + "y" + std::string(9, ' '), true, false,
       "x\n" + std::string(17, ' ') + "y"},
      {"trim leaves a line of spaces empty", 24, 3, std::string(24, ' ') + "\r\nz", true, false, "\nz"},
  };
  for (const auto& c : cases) {
    auto t = Term(c.cols, c.rows, c.bytes);
    FormatterOptions o;
    o.trim = c.trim;
    o.unwrap = c.unwrap;
    auto got = Format(*t, o);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name << ": " << base::Quote(*got);
  }
}

// The counted size is that of the whole output, though only 5 bytes may be kept.
TEST(FormatterTest, CappedOutputFailsNamingTheCountedSize) {
  auto t = Term(10, 2, "0123456789abc");
  FormatterOptions o;
  o.limit = 5;
  uint64_t counted = 0;
  o.counted = &counted;
  for (FormatKind k : {FormatKind::kText, FormatKind::kVt, FormatKind::kHtml}) {
    o.kind = k;
    auto got = Format(*t, o);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrOutputTooLarge));
    // Text is two rows of 10 cells and a newline, 21 bytes. Vt leaves out the second row's blank
    // end: 10, CR LF and 3 make 15. Html is the 21 bytes of text plus 5 for the opening tag and 6
    // for the closing one, 32.
    uint64_t want = k == FormatKind::kText ? 21 : k == FormatKind::kVt ? 15 : 32;
    EXPECT_EQ(counted, want);
    EXPECT_EQ(got.error().message(), fmt::format("formatted output too large: {} bytes exceed 5 bytes", want));
  }
}

// A failed Format is recorded without stopping the test, and the caller goes on with an empty
// string. The error is read only when the expectation fails, so a success never touches it.
std::string Fmt(const Terminal& t, FormatKind kind, uint32_t extras = 0, bool trim = false, bool unwrap = false) {
  FormatterOptions o;
  o.kind = kind;
  o.extras = extras;
  o.trim = trim;
  o.unwrap = unwrap;
  auto got = Format(t, o);
  EXPECT_TRUE(got) << got.error().message();
  return got ? *got : std::string();
}

// Each extra is tried alone, on a terminal whose program set just the state that extra carries, so
// the expected string is that one sequence after the text.
TEST(FormatterTest, VtTable) {
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t extras;
    bool trim, unwrap;
    std::string want;
  };
  // Untrimmed, the third row is blank but still separated, hence the CR LF after "cd". A style is
  // written in full from a reset, so "1;31" comes back as "0;1;31" and a plain underline as "4:1".
  // Cells the cursor jumped over come back as a cursor move, not as spaces, because they were
  // never written.
  const Case cases[] = {
      {"plain lines", "ab\r\ncd", 0, false, false, "ab\r\ncd\r\n"},
      {"trim drops blank lines at the end", "ab", 0, true, false, "ab"},
      {"styles and their end", "\x1b[1;31mx\x1b[0my", 0, true, false, "\x1b[0;1;31mx\x1b[0my"},
      {"style open at the end is closed", "\x1b[4mu", 0, true, false, "\x1b[0;4:1mu\x1b[0m"},
      {"hyperlinks", "\x1b]8;;http://a/\x1b\\L\x1b]8;;\x1b\\!", 0, true, false,
       "\x1b]8;;http://a/\x1b\\L\x1b]8;;\x1b\\!"},
      {"empty cells inside a line move the cursor", "a\x1b[3Cb", 0, true, false, "a\x1b[3Cb"},
      {"soft wrap split without unwrap", "abcdefg", 0, true, false, "abcdef\r\ng"},
      {"unwrap runs on by autowrap", "abcdefg", 0, true, true, "abcdefg"},
      {"palette extra", "\x1b]4;1;rgb:01/02/03\x1b\\\x1b]10;rgb:aa/bb/cc\x1b\\", kExtraPalette, true, false,
       "\x1b]4;1;rgb:01/02/03\x1b\\\x1b]10;rgb:aa/bb/cc\x1b\\"},
      {"scrolling region extra", "\x1b[2;3r", kExtraScrollingRegion, true, false, "\x1b[2;3r"},
      {"full region writes nothing", "", kExtraScrollingRegion, true, false, ""},
      {"tabstops extra", "\x1b[3g\x1b[3G\x1bH", kExtraTabstops, true, false, "\x1b[3g\x1b[3G\x1bH"},
      {"pwd extra", "\x1b]7;file:///tmp/a%20b\x1b\\", kExtraPwd, true, false, "\x1b]7;file:///tmp/a%20b\x1b\\"},
      {"keyboard extra", "\x1b[>4;2m", kExtraKeyboard, true, false, "\x1b[>4;2m"},
      {"kitty keyboard extra", "\x1b[>5u", kExtraKittyKeyboard, true, false, "\x1b[>5u"},
      {"cursor extra", "ab\x1b[3;4H\x1b[5 q", kExtraCursor, true, false, "ab\x1b[3;4H\x1b[5 q"},
      {"charsets extra", "\x1b)0\x0e", kExtraCharsets, true, false, "\x1b)0\x0e"},
      {"style extra", "\x1b[3;32m", kExtraStyle, true, false, "\x1b[0;3;32m"},
      {"hyperlink extra", "\x1b]8;id=7;http://x/\x1b\\", kExtraHyperlink, true, false,
       "\x1b]8;id=7;http://x/\x1b\\"},
      {"protection extra writes nothing", "a", kExtraProtection, true, false, "a"},
      {"extras apart from vt change nothing", "a", 0, true, false, "a"},
  };
  for (const auto& c : cases) {
    auto t = Term(6, 3, c.bytes);
    // Both sides are quoted so that a mismatch prints readable escapes instead of acting on the
    // reader's terminal.
    EXPECT_EQ(base::Quote(Fmt(*t, FormatKind::kVt, c.extras, c.trim, c.unwrap)), base::Quote(c.want)) << c.name;
  }
  // The modes extra lists every mode but those that switch screens or report.
  auto t = Term(6, 3, "\x1b[?2004h\x1b[4h");
  // The list of modes is long, so only chosen sequences are searched for instead of comparing the
  // whole string.
  std::string modes = Fmt(*t, FormatKind::kVt, kExtraModes, true);
  EXPECT_NE(modes.find("\x1b[?2004h"), std::string::npos);
  EXPECT_NE(modes.find("\x1b[4h"), std::string::npos);
  // The program never touched autowrap, so finding it shows that modes still at their default are
  // written too.
  EXPECT_NE(modes.find("\x1b[?7h"), std::string::npos);
  // The pattern stops before the final letter, so it rules out both setting and resetting the
  // alternate screen mode.
  EXPECT_EQ(modes.find("\x1b[?1049"), std::string::npos);
}

void ExpectSameRows(const std::vector<Row>& want, const std::vector<Row>& got, const std::string& what) {
  // A fatal failure leaves only this helper and the caller continues. It must come first, as the
  // loop indexes both vectors by the length of one.
  ASSERT_EQ(want.size(), got.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i].cells, got[i].cells) << what << " row " << i;
    // Cells alone can't tell a soft-wrapped row from one ended by a newline, so the flag is
    // compared as well.
    EXPECT_EQ(want[i].wrapped, got[i].wrapped) << what << " row " << i;
  }
}

std::vector<Row> HistoryRows(const Terminal& t) {
  std::vector<Row> out;
  t.visit_history([&](const Row& r) { out.push_back(r); });
  return out;
}

// Builds a terminal with many kinds of state, formats it with all extras, and replays the bytes
// into a fresh terminal of the same size.
TEST(FormatterTest, VtWithAllExtrasReplaysTheSameTerminal) {
  std::string program;
  for (int i = 0; i < 30; ++i) {
    // Colors, bold and the background vary with i, so neighbouring lines differ in style. The red
    // part peaks at 29 * 7 = 203, within a byte.
    program += fmt::format("\x1b[{};{}mline {} \x1b[48;2;{};5;9m", 30 + i % 8, i % 3 == 0 ? 1 : 22, i, i * 7);
    program += i % 5 == 0 ? "wraps past the right margin here" : "x";
    program += i % 4 == 0 ? "\x1b]8;;http://h/" + std::to_string(i) + "\x1b\\link\x1b]8;;\x1b\\" : "";
    program += "\x1b[0m\r\n";
  }
  program += "\xe4\xb8\xad\xe6\x96\x87 wide \x1b[9mstruck\x1b[0m";
  program += "\x1b]4;3;rgb:10/20/30\x1b\\\x1b]11;rgb:01/01/01\x1b\\";
  // Insert and newline mode would change how text lands, so they are set after it. The vt output
  // keeps the same order, with its modes following the text.
  program += "\x1b[?2004h\x1b[?1004h\x1b[?1h\x1b[4h\x1b[20h\x1b[?25l";
  program += "\x1b[3g\x1b[5G\x1bH\x1b[2;7r\x1b]7;file:///srv/x\x1b\\\x1b[>4;1m\x1b[>3u\x1b(0\x1b[4 q";
  // Setting the scrolling region moves the cursor home, so the position comes after it. The pen
  // and link stay open at the end to give the style and hyperlink extras something to carry.
  program += "\x1b[4;9H\x1b[1;35m\x1b]8;;http://pen/\x1b\\";
  auto t = Term(20, 8, program);
  // Guards the history comparison below, which would prove little if few rows had scrolled off.
  ASSERT_GT(t->history_rows(), 10u);

  // Unwrap is needed here: written with CR LF, the soft-wrapped rows would lose their wrapped flag
  // in the replay.
  std::string vt = Fmt(*t, FormatKind::kVt, kExtraAll, false, true);
  // The width must match for autowrap to break lines at the same places, and the height for the
  // same number of rows to scroll off.
  auto replay = Term(20, 8, vt);
  ExpectSameRows(HistoryRows(*t), HistoryRows(*replay), "history");
  ExpectSameRows(t->screen(Screens::kPrimary).rows, replay->screen(Screens::kPrimary).rows, "screen");
  EXPECT_EQ(t->modes().bits, replay->modes().bits);
  EXPECT_EQ(t->pwd(), replay->pwd());
  EXPECT_EQ(t->modify_other_keys(), replay->modify_other_keys());
  EXPECT_EQ(t->kitty_keyboard_flags(), replay->kitty_keyboard_flags());
  const CursorState& a = t->screen(Screens::kPrimary).cursor;
  const CursorState& b = replay->screen(Screens::kPrimary).cursor;
  EXPECT_EQ(a.x, b.x);
  EXPECT_EQ(a.y, b.y);
  EXPECT_EQ(a.pen, b.pen);
  EXPECT_EQ(a.g[0], b.g[0]);
  // Formatting the replay again gives the same bytes.
  EXPECT_EQ(base::Quote(Fmt(*replay, FormatKind::kVt, kExtraAll, false, true)), base::Quote(vt));
}

// A string terminator stands between two cells only where the second could
// join the first's cluster: wide characters, U+FFFD, line drawing, links
// and coloured erases come out as plain text and sequences, and still
// replay into the same cells.
TEST(FormatterTest, VtPutsATerminatorOnlyWhereCellsCouldJoin) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // the output when set; always: no stray ESC \ and the same cells when replayed
  };
  // An invalid byte such as 0xff is stored as U+FFFD, and line drawing letters as the box
  // characters they select. Some literals are split because a hex escape would take a following
  // "b" as one more digit.
  const Case cases[] = {
      {"CJK", "\xe6\xbc\xa2\xe5\xad\x97|", "\xe6\xbc\xa2\xe5\xad\x97|"},
      {"replacement character", "a\xff" "b\xef\xbf\xbd\xef\xbf\xbd", "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd"},
      {"line drawing", "\x1b(0lqqk\x1b(B|", "\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x80\xe2\x94\x90|"},
      {"a link around wide text", "\x1b]8;;http://a/\x1b\\\xe6\xbc\xa2\x1b]8;;\x1b\\\xe5\xad\x97", ""},
      {"erase in a colour after wide text", "\xe6\xbc\xa2\x1b[44m\x1b[3X\x1b[0m\xe5\xad\x97", ""},
      {"a mark on a wide character", "\xe6\xbc\xa2\xcc\x81x", "\xe6\xbc\xa2\xcc\x81x"},
  };
  for (const auto& c : cases) {
    auto t = Term(12, 2, c.bytes);
    const std::string vt = Fmt(*t, FormatKind::kVt, 0, true, false);
    // The cases with an empty want are held only to the two checks below.
    if (!c.want.empty()) EXPECT_EQ(base::Quote(vt), base::Quote(c.want)) << c.name;
    std::string without_links = vt;
    for (size_t at; (at = without_links.find("\x1b]8;")) != std::string::npos;) {
      without_links.erase(at, without_links.find("\x1b\\", at) + 2 - at);
    }
    EXPECT_EQ(without_links.find("\x1b\\"), std::string::npos) << c.name << ": " << base::Quote(vt);
    auto replay = Term(12, 2, vt);
    ExpectSameRows(t->screen(Screens::kPrimary).rows, replay->screen(Screens::kPrimary).rows, c.name);
  }
}

// Checks that every tag closes in order and no text holds a raw <, > or
// an & outside an entity.
bool WellFormed(std::string_view s, std::string* why) {
  // Names of the tags still open, innermost last; a closing tag must match the last one.
  std::vector<std::string> open;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '<') {
      size_t end = s.find('>', i);
      // The comma operator stores the reason and then returns false.
      if (end == std::string_view::npos) return *why = "tag never ends", false;
      std::string_view tag = s.substr(i + 1, end - i - 1);
      if (tag.find('<') != std::string_view::npos) return *why = "< inside a tag", false;
      // The tag was taken up to the first >, so a raw > inside an attribute cuts it short: <a
      // href="x>y"> yields one quote, an odd count.
      size_t q = std::count(tag.begin(), tag.end(), '"');
      if (q % 2 != 0) return *why = "unbalanced quotes", false;
      if (tag.starts_with("/")) {
        if (open.empty() || open.back() != tag.substr(1)) return *why = "mismatched close " + std::string(tag), false;
        open.pop_back();
      } else {
        // A tag without a space, such as pre, makes find return npos, and substr then takes the
        // whole tag.
        open.emplace_back(tag.substr(0, tag.find(' ')));
      }
      i = end + 1;
      continue;
    }
    if (c == '>') return *why = "raw >", false;
    if (c == '&') {
      size_t semi = s.find(';', i);
      // With no semicolon left the entity becomes empty, which matches none of the allowed ones
      // and fails.
      std::string_view ent = s.substr(i, semi == std::string_view::npos ? 0 : semi - i + 1);
      if (ent != "&amp;" && ent != "&lt;" && ent != "&gt;" && ent != "&quot;" && ent != "&#39;") {
        return *why = "raw &", false;
      }
    }
    // After a valid entity only the & is passed; the rest, such as "amp;", holds nothing the loop
    // objects to.
    ++i;
  }
  if (!open.empty()) return *why = "unclosed " + open.back(), false;
  return true;
}

TEST(FormatterTest, HtmlTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // With no default colors known, inverse falls back to white on black and swaps them, giving
  // black text on #ffffff. A default color the program sets goes on the pre element, not on a
  // span.
  const Case cases[] = {
      {"plain", "ab", "<pre>ab</pre>"},
      {"escaped", "<&>\"'", "<pre>&lt;&amp;&gt;&quot;&#39;</pre>"},
      {"palette color and bold", "\x1b[1;31mR\x1b[0m", "<pre><span style=\"color: #cd0000;font-weight: bold;\">R</span></pre>"},
      {"rgb background, italic, faint", "\x1b[2;3;48;2;1;2;3mX",
       "<pre><span style=\"background-color: #010203;opacity: 0.5;font-style: italic;\">X</span></pre>"},
      {"underline styles", "\x1b[4:3;58;2;9;9;9mU",
       "<pre><span style=\"text-decoration-line: underline;text-decoration-style: wavy;text-decoration-color: #090909;\">U</span></pre>"},
      {"strike and hidden", "\x1b[8;9mS",
       "<pre><span style=\"text-decoration-line: line-through;visibility: hidden;\">S</span></pre>"},
      {"inverse without known colors", "\x1b[7mI", "<pre><span style=\"color: #000000;background-color: #ffffff;\">I</span></pre>"},
      {"links escaped", "\x1b]8;;http://x/?a=1&b=\"2\"\x1b\\L",
       "<pre><a href=\"http://x/?a=1&amp;b=&quot;2&quot;\">L</a></pre>"},
      {"default colors on the pre", "\x1b]10;rgb:11/22/33\x1b\\t", "<pre style=\"color: #112233;\">t</pre>"},
      {"lines", "a\r\nb", "<pre>a\nb</pre>"},
  };
  for (const auto& c : cases) {
    auto t = Term(8, 2, c.bytes);
    // All extras are requested to show that HTML ignores them.
    std::string got = Fmt(*t, FormatKind::kHtml, kExtraAll, true);
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Unwrapped, a wide character's wrap leaves no gap in html either.
  auto t = Term(5, 2, "ab\xe4\xb8\xad\xe4\xb8\xad");
  EXPECT_EQ(Fmt(*t, FormatKind::kHtml, 0, true, true), "<pre>ab\xe4\xb8\xad\xe4\xb8\xad</pre>");
}

TEST(FormatterTest, HtmlStaysWellFormedWithMarkupInCells) {
  // A fixed seed makes each run produce the same programs, so a failure can be repeated.
  std::mt19937 rng(38);
  // Unescaped, the tags among these would pass for the writer's own, and the link's quotes and
  // brackets would break out of the href attribute.
  const std::string pieces[] = {"<", ">", "&", "\"", "'", "&amp;", "</pre>", "<a href=\"x\">", "\x1b[1m", "\x1b[7m",
                                "\x1b[0m", "\x1b]8;;http://q/\"<>&\x1b\\", "\x1b]8;;\x1b\\", "\r\n", " ", "\xe4\xb8\xad"};
  for (int round = 0; round < 20; ++round) {
    std::string program;
    for (int i = 0; i < 200; ++i) program += pieces[rng() % std::size(pieces)];
    auto t = Term(16, 6, program);
    for (bool trim : {false, true}) {
      // Unwrap alternates by round, so styles and links are also tried across joined rows.
      std::string html = Fmt(*t, FormatKind::kHtml, 0, trim, round % 2 == 0);
      std::string why;
      EXPECT_TRUE(WellFormed(html, &why)) << why << ": " << base::Quote(html);
      EXPECT_TRUE(html.starts_with("<pre>") && html.ends_with("</pre>"));
    }
  }
}

TEST(FormatterTest, SelectionOnly) {
  // The text fills exactly five rows: "wraps over" takes all 10 columns and " here" wraps below
  // it. Nothing scrolls off.
  auto t = Term(10, 5, "first line\r\nsecond  \r\nwraps over here\r\nlast");
  FormatterOptions o;
  o.selection_only = true;
  o.trim = true;
  // Runs before a selection is set, and expects an empty success, not an error.
  EXPECT_EQ(Format(*t, o).value(), "") << "no selection renders nothing";

  // Selections name lines by the terminal's own numbering, so the cases count from the line of the
  // top screen row.
  uint64_t top = t->grid_ref(0, 0)->line;
  struct Case {
    const char* name;
    Selection sel;
    bool unwrap;
    FormatKind kind;
    std::string want;
  };
  // The end column is included: columns 2 to 4 of "first" give "rst". A rectangle applies columns
  // 0 to 2 to both lines, giving "fir" and "sec".
  const Case cases[] = {
      {"inside one line", {{top, 2}, {top, 4}}, false, FormatKind::kText, "rst"},
      {"across lines, trimmed", {{top, 6}, {top + 1, 9}}, false, FormatKind::kText, "line\nsecond"},
      {"backwards is the same", {{top + 1, 9}, {top, 6}}, false, FormatKind::kText, "line\nsecond"},
      {"wrapped lines joined", {{top + 2, 0}, {top + 3, 4}}, true, FormatKind::kText, "wraps over here"},
      {"wrapped lines split", {{top + 2, 0}, {top + 3, 4}}, false, FormatKind::kText, "wraps over\n here"},
      {"rectangle", {{top, 0}, {top + 1, 2}, true}, false, FormatKind::kText, "fir\nsec"},
      {"html", {{top, 0}, {top, 4}}, false, FormatKind::kHtml, "<pre>first</pre>"},
      {"vt", {{top, 0}, {top, 4}}, false, FormatKind::kVt, "first"},
  };
  for (const auto& c : cases) {
    t->set_selection(c.sel);
    o.unwrap = c.unwrap;
    o.kind = c.kind;
    EXPECT_EQ(base::Quote(Format(*t, o).value()), base::Quote(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace blocks::terminal::internal::emu
