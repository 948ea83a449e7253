/*
 * Feeds byte strings to terminals and checks what comes out: cells on the screens, replies and
 * effects, history, modes and snapshots. Fixture pairs one terminal with a Recorder that logs each
 * effect as a line of text, so a table case is an input and the rows or log lines it must give.
 * Table tests build a new Fixture for each case, because colors, margins and modes outlive a
 * write. The snapshot tests encode a terminal, decode the bytes into a second one and compare
 * describe(), some also encoding again to compare bytes.
 */
#include "blocks/terminal/internal/emu/terminal.h"

#include <gtest/gtest.h>

#include "base/text/format.h"
#include "blocks/terminal/internal/emu/capabilities.h"
#include "blocks/terminal/internal/emu/formatter.h"
#include "blocks/terminal/internal/emu/screen.h"
#include "blocks/terminal/internal/emu/testing.h"

namespace blocks::terminal::internal::emu {
namespace {

using testing::Recorder;

// The terminal holds a pointer to rec, so a Fixture must stay where it was built. Members are
// destroyed in reverse order: term goes first, while the effects it points at still exist.
struct Fixture {
  Recorder rec;
  std::unique_ptr<Terminal> term;
  // The size, cell size, effects, capabilities and terminfo name overwrite whatever o carries; its
  // other options, such as mode_defaults or max_history_bytes, reach the terminal as given. Cells
  // of 8 by 16 pixels make the default screen 640 by 384 pixels, the numbers the size replies
  // quote. A size that Create refuses ends in value() on an error, so callers pass valid ones.
  explicit Fixture(uint32_t cols = 80, uint32_t rows = 24, Options o = {}) {
    o.cols = cols;
    o.rows = rows;
    o.cell_width = 8;
    o.cell_height = 16;
    o.effects = &rec;
    o.capabilities = &BuiltinCapabilities();
    o.terminfo_name = "xterm-jov";
    term = Terminal::Create(o).value();
    // Set last, because the options need the recorder before there is a terminal to point back to.
    rec.term = term.get();
  }
  // Returns only what these bytes raised: the log is emptied first, and effects arrive inside
  // write, so it is complete when write returns.
  std::vector<std::string> run(std::string_view bytes) {
    rec.log.clear();
    term->write(bytes);
    return rec.log;
  }
  // Reads the active screen. A row without cells gives an empty string, and trailing spaces are
  // cut, so a written space at the end looks the same as a blank. y must be below the number of
  // rows the screen holds, which is 0 for an alternate screen that is not in use.
  std::string row(uint32_t y) const {
    std::string s;
    for (const Cell& c : term->screen(term->active_screen()).rows[y].cells) {
      // The second column of a wide character has width 0; skipping it keeps a false space from
      // following the character.
      if (c.width == 0) continue;
      s += c.ch == 0 ? " " : term->cell_text(c.ch);
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  // A reference into the screen that is active at the time of the call; ask again after a switch,
  // since each screen has its own cursor.
  const CursorState& cursor() const { return term->screen(term->active_screen()).cursor; }
};

using Log = std::vector<std::string>;

TEST(Size, CreationAndResizeRefuseEmptyOrHugeSizesAndChangeNothing) {
  struct Case {
    uint32_t cols, rows;
    bool ok;
  };
  // 2048 x 2048 is 4,194,304, exactly kMaxCells, and is accepted; one more column makes 4,196,352
  // and is refused.
  const Case cases[] = {{0, 24, false}, {80, 0, false}, {2048, 2048, true}, {2049, 2048, false},
                        {65535, 65535, false}, {1, 1, true}};
  for (const Case& c : cases) {
    Options o;
    o.cols = c.cols;
    o.rows = c.rows;
    auto t = Terminal::Create(o);
    EXPECT_EQ(t.has_value(), c.ok) << c.cols << "x" << c.rows;
    // Each size is tried on creation and again as a resize of a small live terminal, which must
    // keep its size and text when the resize is refused.
    Fixture f(10, 5);
    f.term->write("keep");
    base::Error err = f.term->resize(c.cols, c.rows, 8, 16);
    // An Error tests true when it holds a failure, so !err means the resize was done. The
    // ASSERT_FALSE around later resizes reads the same way.
    EXPECT_EQ(!err, c.ok);
    if (!c.ok) {
      // Zero columns or rows are refused with the same message as too many cells.
      EXPECT_EQ(err.message(), fmt::format("terminal size {}x{} exceeds 4194304 cells", c.cols, c.rows));
      EXPECT_EQ(f.term->cols(), 10u);
      EXPECT_EQ(f.row(0), "keep");
    }
  }
}

TEST(Modes, TableDefaultsAndReports) {
  // The positions are bit indexes within ModeSet, not the mode numbers that programs send.
  EXPECT_EQ(DefaultModes().bits, (1ull << 2) | (1ull << 9) | (1ull << 13) | (1ull << 26) | (1ull << 29) |
                                     (1ull << 30) | (1ull << 38));
  // All 64 bits are set here, so only a range check can make bit 64 read as off; shifting a 64-bit
  // value by 64 is undefined in C++.
  EXPECT_FALSE(ModeSet{~0ull}.has(64));
  struct Case {
    std::string_view input, reply;
  };
  // In a mode report the number after the semicolon is 1 for set, 2 for reset and 0 for a mode the
  // terminal does not know. Setting unknown mode 9999 first must not make it known. With several
  // modes in one sequence, as in 1000;1006, the later one has to take effect too.
  const Case cases[] = {
      {"\x1b[?2004$p", "\x1b[?2004;2$y"},
      {"\x1b[?2004h\x1b[?2004$p", "\x1b[?2004;1$y"},
      {"\x1b[?2027$p", "\x1b[?2027;1$y"},
      {"\x1b[?2027l\x1b[?2027$p", "\x1b[?2027;2$y"},
      {"\x1b[?9999h\x1b[?9999$p", "\x1b[?9999;0$y"},
      {"\x1b[4h\x1b[4$p", "\x1b[4;1$y"},
      {"\x1b[12$p", "\x1b[12;1$y"},
      {"\x1b[?4$p", "\x1b[?4;2$y"},  // DEC 4 is not ANSI 4
      {"\x1b[99$p", "\x1b[99;0$y"},
      {"\x1b[?1049h\x1b[?1049$p", "\x1b[?1049;1$y"},
      {"\x1b[?1000;1006h\x1b[?1006$p", "\x1b[?1006;1$y"},
  };
  for (const Case& c : cases) {
    Fixture f;
    EXPECT_EQ(f.run(c.input), (Log{"reply " + std::string(c.reply)})) << base::Quote(c.input);
  }
}

TEST(Modes, SettableDefaultsAreWhatResetRestores) {
  Options o;
  o.mode_defaults = DefaultModes();
  o.mode_defaults.set(kModeGraphemeCluster, false);
  Fixture f(80, 24, o);
  EXPECT_FALSE(f.term->mode(kModeGraphemeCluster));
  // The literal is split before the c because C++ would otherwise read it as one more hex digit of
  // the escape. The input turns two modes on and then resets, so both must fall back to the
  // defaults given at creation.
  f.term->write("\x1b[?2027h\x1b[?2004h\x1b" "c");
  EXPECT_FALSE(f.term->mode(kModeGraphemeCluster));
  // Bit 36 is not among the default bits listed in the test above, so it must be off after the
  // reset.
  EXPECT_FALSE(f.term->mode(36));
  // New defaults are what the next full reset applies, here turning grapheme clusters on without a
  // program asking for them.
  f.term->set_mode_defaults(DefaultModes());
  f.term->write("\x1b" "c");
  EXPECT_TRUE(f.term->mode(kModeGraphemeCluster));
}

TEST(Modes, KeyEncoderState) {
  Fixture f;
  // Pushes keyboard flags 1 and then 5, turns on the application keypad and sets modifyOtherKeys
  // to 2. The top of the stack, 5, is what counts until the pop below uncovers the 1.
  f.term->write("\x1b[>1u\x1b[>5u\x1b=\x1b[>4;2m");
  EXPECT_EQ(f.term->kitty_keyboard_flags(), 5);
  EXPECT_TRUE(f.term->keypad_application());
  EXPECT_EQ(f.term->modify_other_keys(), 2);
  EXPECT_EQ(f.run("\x1b[?u"), (Log{"reply \x1b[?5u"}));
  f.term->write("\x1b[<u");
  EXPECT_EQ(f.term->kitty_keyboard_flags(), 1);
  // Each screen has its own stack.
  f.term->write("\x1b[?1049h");
  // The alternate screen's stack is empty, which reads as no flags; the 1 is still there on
  // returning to the primary screen.
  EXPECT_EQ(f.term->kitty_keyboard_flags(), 0);
  f.term->write("\x1b[?1049l\x1b>");
  EXPECT_EQ(f.term->kitty_keyboard_flags(), 1);
  EXPECT_FALSE(f.term->keypad_application());
}

// Replies are compared with their terminators, since programs match them as exact bytes.
TEST(Replies, ByteForByte) {
  struct Case {
    std::string_view input;
    Log want;
  };
  // Pixel sizes give height first: 24 rows of 16 are 384 and 80 columns of 8 are 640. With origin
  // mode on and margins 5 to 10, the cursor report counts from the top margin, so screen row 6 is
  // reported as 2. Color replies widen each 8-bit part to 16 bits by repeating it, so 80 becomes
  // 8080. One sequence asking for two entries gives two replies, in order.
  const Case cases[] = {
      {"\x1b[c", {"reply \x1b[?62;22;52c"}},
      {"\x1b[0c", {"reply \x1b[?62;22;52c"}},
      {"\x1b[>c", {"reply \x1b[>1;10;0c"}},
      {"\x1b[5n", {"reply \x1b[0n"}},
      {"\x1b[3;7H\x1b[6n", {"reply \x1b[3;7R"}},
      {"\x1b[3;7H\x1b[?6n", {"reply \x1b[?3;7;1R"}},
      {"\x1b[5;10r\x1b[?6h\x1b[2;3H\x1b[6n", {"reply \x1b[2;3R"}},
      {"\x1b[1;31m\x1bP$qm\x1b\\", {"reply \x1bP1$r0;1;31m\x1b\\"}},
      {"\x1b[2;20r\x1bP$qr\x1b\\", {"reply \x1bP1$r2;20r\x1b\\"}},
      {"\x1bP$qx\x1b\\", {"reply \x1bP0$r\x1b\\"}},
      {"\x1b[>q", {"reply \x1bP>|jov 1.2.3\x1b\\"}},
      {"\x1b[14t", {"reply \x1b[4;384;640t"}},
      {"\x1b[16t", {"reply \x1b[6;16;8t"}},
      {"\x1b[18t", {"reply \x1b[8;24;80t"}},
      {"\x1b[?2048h", {"reply \x1b[48;24;80;384;640t"}},
      {"\x1b[?996n", {"reply \x1b[?997;1n"}},
      {"\x1b]4;1;?\x07", {"reply \x1b]4;1;rgb:cdcd/0000/0000\x07"}},
      {"\x1b]4;1;#102030\x1b\\\x1b]4;1;?\x1b\\", {"reply \x1b]4;1;rgb:1010/2020/3030\x1b\\"}},
      // An entry set back to the built-in color, reset alone, or reset with the rest.
      {"\x1b]4;1;#102030\x07\x1b]4;1;#cd0000\x07\x1b]4;1;?\x07", {"reply \x1b]4;1;rgb:cdcd/0000/0000\x07"}},
      {"\x1b]4;1;#102030;2;#405060\x07\x1b]104;1\x07\x1b]4;1;?;2;?\x07",
       {"reply \x1b]4;1;rgb:cdcd/0000/0000\x07", "reply \x1b]4;2;rgb:4040/5050/6060\x07"}},
      {"\x1b]4;2;#405060\x07\x1b]104\x07\x1b]4;2;?\x07", {"reply \x1b]4;2;rgb:0000/cdcd/0000\x07"}},
      {"\x1b]11;rgb:ff/80/00\x07\x1b]11;?\x07", {"reply \x1b]11;rgb:ffff/8080/0000\x07"}},
      {"\x1b]10;?\x07", {"reply \x1b]10;rgb:ffff/ffff/ffff\x07"}},
      {"\x1bP+q636f6c6f7273\x1b\\", {"reply \x1bP1+r636f6c6f7273=323536\x1b\\"}},
      {"\x1bP+q544e\x1b\\", {"reply \x1bP1+r544e=787465726D2D6A6F76\x1b\\"}},
      {"\x1bP+q616d\x1b\\", {"reply \x1bP1+r616d\x1b\\"}},
      {"\x1bP+q7a7a;536d756c78\x1b\\", {"reply \x1bP0+r7a7a\x1b\\", "reply \x1bP1+r536d756c78=1B5B343A25703125646D\x1b\\"}},
      {"\x1b]7501;?\x1b\\", {"reply \x1b]7501;version=1\x1b\\"}},
      // A reply ends the way its query did: an 8-bit ST and ESC-backslash both give ST.
      {"\x1b]10;?\x9c", {"reply \x1b]10;rgb:ffff/ffff/ffff\x1b\\"}},
      {"\x1b]11;?\x1b\\", {"reply \x1b]11;rgb:0000/0000/0000\x1b\\"}},
      // Never answered.
      {"\x05", {}},
      {"\x1b]52;c;?\x07", {}},
      {"\x1b[21t\x1b[11t\x1b[13t\x1b[9;1t", {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    EXPECT_EQ(f.run(c.input), c.want) << base::Quote(c.input);
  }
}

// The embedder's palette changes the entries the program left alone, back
// to the built-in ones too, and never one the program set.
TEST(Replies, PaletteEntriesTheProgramLeftFollowTheEmbedder) {
  Fixture f;
  DefaultColorSet themed;
  // The braces zero the whole array, so under this theme every entry but 3 is black. That is what
  // makes the later change of entry 5 visible.
  std::array<Rgb, 256> pal{};
  pal[3] = Rgb{1, 2, 3};
  themed.palette = pal;
  f.term->set_default_colors(themed);
  // Setting entry 4 raises nothing, so the log holds just the answer for entry 3.
  EXPECT_EQ(f.run("\x1b]4;4;#0a0b0c\x07\x1b]4;3;?\x07"),
            (std::vector<std::string>{"reply \x1b]4;3;rgb:0101/0202/0303\x07"}));
  // An empty set withdraws the theme. Entries 3 and 5 go back to the built-in colors, while 4
  // keeps the 0a0b0c that the program gave it.
  f.term->set_default_colors(DefaultColorSet{});
  EXPECT_EQ(f.run("\x1b]4;3;?;4;?;5;?\x07"),
            (std::vector<std::string>{"reply \x1b]4;3;rgb:cdcd/cdcd/0000\x07", "reply \x1b]4;4;rgb:0a0a/0b0b/0c0c\x07",
                                      "reply \x1b]4;5;rgb:cdcd/0000/cdcd\x07"}));
}

TEST(Replies, WithoutAnEmbedderAnswerTheOptionalQueriesNot) {
  Fixture f;
  // With no version or color scheme to offer, the queries get silence and not an empty or invented
  // reply. Once a scheme is set the same query is answered, with 2 for light.
  f.rec.version.reset();
  f.rec.scheme.reset();
  EXPECT_EQ(f.run("\x1b[>q\x1b[?996n"), Log{});
  f.rec.scheme = ColorScheme::kLight;
  EXPECT_EQ(f.run("\x1b[?996n"), (Log{"reply \x1b[?997;2n"}));
}

TEST(Effects, Cases) {
  struct Case {
    std::string_view input;
    Log want;
  };
  // A missing value must stay distinct from zero. Progress without a percentage is -1, and a
  // command end logs whether an exit code was given before the code itself, so D alone gives false
  // 0 and D;127 gives true 127. Input that does not decode raises nothing: bad base64, or a path
  // whose %FF is not UTF-8. A status report with progress 101 keeps its state and loses only the
  // number, but one with an unknown state or none is dropped whole.
  const Case cases[] = {
      {"\x1b]0;one\x07\x1b]2;two\x1b\\", {"title one", "title two"}},
      {"\x07", {"bell"}},
      {"\x1b]52;c;aGVsbG8=\x07", {"clipboard c text/plain=hello"}},
      {"\x1b]52;;aGk=\x07", {"clipboard c text/plain=hi"}},
      {"\x1b]52;c;!!!\x07", {}},
      {"\x1b]7;file://host/tmp/a%20b%C3%A9\x07", {"pwd /tmp/a b\xc3\xa9"}},
      {"\x1b]7;file://host/x%FF\x07", {}},
      {"\x1b]7;http://host/x\x07", {}},
      {"\x1b]9;9;\"/srv/q\"\x07", {"pwd /srv/q"}},
      {"\x1b]1337;CurrentDir=/home/u\x07", {"pwd /home/u"}},
      {"\x1b]9;build done\x07", {"notify |build done"}},
      {"\x1b]777;notify;Title;Body text\x07", {"notify Title|Body text"}},
      {"\x1b]9;4;1\x07", {"progress 1 -1"}},
      {"\x1b]9;4;1;50\x07", {"progress 1 50"}},
      {"\x1b]9;4;0\x07", {"progress 0 -1"}},
      {"\x1b]9;4;3;\x07", {"progress 3 -1"}},
      {"\x1b]133;A\x07", {"prompt 1 0 false 0 |"}},
      {"\x1b]133;A;k=s\x07", {"prompt 1 2 false 0 |"}},
      {"\x1b]133;B\x07", {"prompt 2 0 false 0 |"}},
      {"\x1b]133;C;cmdline_url=ls%20-l\x07", {"prompt 3 0 false 0 ls -l|"}},
      {"\x1b]133;D;127;err=CMD_NOT_FOUND\x07", {"prompt 4 0 true 127 |CMD_NOT_FOUND"}},
      {"\x1b]133;D\x07", {"prompt 4 0 false 0 |"}},
      {"\x1b]7501;state=working;progress=40;app=make;title=Build%3B%20all\x07", {"status 1 0 40 |make|Build; all|"}},
      {"\x1b]7501;state=clear\x07", {"status 5 0 -1 |||"}},
      {"\x1b]7501;state=clear;id=7\x07", {"status 5 0 -1 7|||"}},
      {"\x1b]7501;state=blocked;kind=permission;msg=ok%3F;zz=1\x07", {"status 3 1 -1 |||ok?"}},
      {"\x1b]7501;state=sleeping\x07", {}},
      {"\x1b]7501;progress=5\x07", {}},
      {"\x1b]7501;state=done;progress=101\x07", {"status 2 0 -1 |||"}},
      {"\x1b" "c", {"reset"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    EXPECT_EQ(f.run(c.input), c.want) << base::Quote(c.input);
  }
  Fixture f;
  // A report this long is dropped entirely, not cut to fit.
  std::string big = "\x1b]7501;state=idle;msg=" + std::string(4100, 'm') + "\x07";
  EXPECT_EQ(f.run(big), Log{});
}

TEST(Effects, UnhandledSequencesUpToTheCaptureLimit) {
  Fixture f;
  EXPECT_EQ(f.run("\x1b]7577;abc\x07"), Log{});  // limit 0: nothing captured
  // The limit counts bytes of the body, after the introducer and without the terminator. 7577;abcd
  // is exactly 9 bytes and arrives whole; one byte more gives the first 9 with the truncated flag
  // set.
  f.term->set_capture_limit(9);
  EXPECT_EQ(f.run("\x1b]7577;abcd\x07"), (Log{"unhandled 1 false 7577;abcd"}));  // exactly the limit
  EXPECT_EQ(f.run("\x1b]7577;abcde\x07"), (Log{"unhandled 1 true 7577;abcd"}));
  EXPECT_EQ(f.run("\x1b]7577;\x07"), (Log{"unhandled 1 false 7577;"}));
  EXPECT_EQ(f.run("\x1b_7577;x\x1b\\"), (Log{"unhandled 3 false 7577;x"}));
  // In the DCS the first z is the final byte that ends its header, so only the second z is body.
  // The leading number tells the string types apart: 1 OSC, 2 DCS, 3 APC, 4 PM.
  EXPECT_EQ(f.run("\x1bPzz\x1b\\\x1b^pm\x1b\\"), (Log{"unhandled 2 false z", "unhandled 4 false pm"}));
  // Decoding raises none of them.
  std::string snap;
  f.term->encode_snapshot(snap);
  Recorder quiet;
  Options o;
  o.effects = &quiet;
  ASSERT_TRUE(Terminal::Decode(snap, o).has_value());
  EXPECT_EQ(quiet.log, Log{});
}

TEST(Widths, ClustersAndModes) {
  struct Case {
    std::string_view text;
    bool grapheme;
    std::vector<uint8_t> widths;  // of the cells that start a character
  };
  // The first two cases are the same bytes, three emoji joined by ZWJ: one cluster of two columns
  // with grapheme clusters on, three wide characters with them off. The variation selector after
  // the heart widens it only when clusters are on. A byte that is not UTF-8 takes one column of
  // its own.
  const Case cases[] = {
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", true, {2}},
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", false, {2, 2, 2}},
      {"e\xcc\x81x", true, {1, 1}},
      {"e\xcc\x81x", false, {1, 1}},
      {"\xe4\xbd\xa0\xe5\xa5\xbd", true, {2, 2}},
      {"\xe2\x9d\xa4\xef\xb8\x8f", true, {2}},
      {"\xe2\x9d\xa4\xef\xb8\x8f", false, {1}},
      {"\xf0\x9f\x87\xba\xf0\x9f\x87\xb8", true, {2}},
      // Zero-width characters take no column, in either mode: U+200B and a
      // ZWJ after a break ride along with the character before; a mark or a
      // ZWJ with nothing before is dropped.
      {"\xcc\x81", true, {}},
      {"\xcc\x81" "b", false, {1}},
      {"a\xe2\x80\x8b" "b", true, {1, 1}},
      {"a\xe2\x80\x8b" "b", false, {1, 1}},
      {"\xe2\x80\x8d" "b", true, {1}},
      {"\xe2\x80\x8d" "b", false, {1}},
      {"a\xff" "b", true, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Grapheme clusters are on by default, so only the other mode needs a sequence.
    if (!c.grapheme) f.term->write("\x1b[?2027l");
    f.term->write(c.text);
    std::vector<uint8_t> got;
    for (const Cell& cell : f.term->screen(Screens::kPrimary).rows[0].cells) {
      // Blank cells and the second half of a wide character have ch 0, which leaves one width for
      // each character.
      if (cell.ch != 0) got.push_back(cell.width);
    }
    EXPECT_EQ(got, c.widths) << base::Quote(c.text) << " grapheme " << c.grapheme;
  }
}

TEST(Widths, PrintableASCIIOneAtATimeTakesOneColumnAndJoinsNothing) {
  // Insert mode, a pending wrap and a non-ASCII character before it send each
  // character through the one-at-a-time path, in both cluster modes.
  const std::string_view prefixes[] = {"", "\x1b[?2027l", "\x1b[4h", "\x1b[?2027l\x1b[4h"};
  for (std::string_view prefix : prefixes) {
    for (char ch = 0x20; ch < 0x7F; ++ch) {
      // Three columns are filled exactly by the accented e, ch and x, so the last ch meets a
      // pending wrap and must start the second row.
      Fixture f(3, 2);
      f.term->write(prefix);
      // A combining mark joins the e before it; the ASCII character after it
      // never does, and the one after the wrap lands on the next row.
      f.term->write(std::string("e\xcc\x81") + ch + "x" + ch);
      const auto& rows = f.term->screen(Screens::kPrimary).rows;
      std::vector<uint8_t> widths;
      for (const Cell& cell : rows[0].cells) widths.push_back(cell.width);
      EXPECT_EQ(widths, (std::vector<uint8_t>{1, 1, 1})) << base::Quote(prefix) << " " << int(ch);
      EXPECT_EQ(f.term->cell_text(rows[0].cells[0].ch), "e\xcc\x81") << base::Quote(prefix) << " " << int(ch);
      // A lone ASCII character is stored in the cell as its own code point, while the e with its
      // mark is a cluster and has to be read through cell_text. A written space is stored as 0x20,
      // not as the 0 of a blank cell.
      EXPECT_EQ(rows[0].cells[1].ch, char32_t(ch)) << base::Quote(prefix) << " " << int(ch);
      // A row has no cells until something is written to it, so this must stop the test before the
      // next lines index into it.
      ASSERT_FALSE(rows[1].cells.empty()) << base::Quote(prefix) << " " << int(ch);
      EXPECT_EQ(rows[1].cells[0].ch, char32_t(ch)) << base::Quote(prefix) << " " << int(ch);
      EXPECT_EQ(rows[1].cells[0].width, 1) << base::Quote(prefix) << " " << int(ch);
    }
  }
}

TEST(Widths, ClustersAroundASCIIOneAtATime) {
  // Insert mode sends every character through the one-at-a-time path, where
  // a character's cluster is decided against the one before it.
  struct Case {
    std::string_view text;
    std::vector<std::string> cells;  // the text of each cell that starts a character
  };
  // U+0600 is a prepending mark, the one case here where an ASCII character joins what stands
  // before it. Two regional indicators with a letter between them must stay two characters; side
  // by side they form one flag.
  const Case cases[] = {
      {"ab", {"a", "b"}},
      {"a\xcc\x81" "b", {"a\xcc\x81", "b"}},
      {"\xd8\x80" "1b", {"\xd8\x80" "1", "b"}},
      {"a\xe2\x80\x8d" "b", {"a\xe2\x80\x8d", "b"}},
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9" "a",
       {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9", "a"}},
      {"\xf0\x9f\x87\xba" "a\xf0\x9f\x87\xb8", {"\xf0\x9f\x87\xba", "a", "\xf0\x9f\x87\xb8"}},
      {"ab\xf0\x9f\x87\xba\xf0\x9f\x87\xb8" "c", {"a", "b", "\xf0\x9f\x87\xba\xf0\x9f\x87\xb8", "c"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.term->write("\x1b[4h");
    f.term->write(c.text);
    std::vector<std::string> got;
    for (const Cell& cell : f.term->screen(Screens::kPrimary).rows[0].cells) {
      if (cell.ch != 0) got.push_back(f.term->cell_text(cell.ch));
    }
    EXPECT_EQ(got, c.cells) << base::Quote(c.text);
  }
}

TEST(Widths, WideCharacterAtTheEdgeWrapsWhole) {
  Fixture f(5, 3);
  // The four letters leave only column 5 free and the character needs two, so it moves to the next
  // row and column 5 stays blank. The row still counts as wrapped, which keeps both parts one line
  // for text() and a later rewrap.
  f.term->write("abcd\xe4\xbd\xa0");
  EXPECT_EQ(f.row(0), "abcd");
  EXPECT_TRUE(f.term->screen(Screens::kPrimary).rows[0].wrapped);
  EXPECT_EQ(f.row(1), "\xe4\xbd\xa0");
}

TEST(Resize, RewrapsSoftWrappedLinesAndKeepsTheCursorOnItsCharacter) {
  Fixture f(10, 4);
  // At 10 columns the 25 letters take three rows and the short line a fourth. At 5 columns they
  // take five and one, six rows for a screen of four, so the top row becomes the third piece,
  // klmno.
  f.term->write("abcdefghijklmnopqrstuvwxy\r\nshort");
  EXPECT_EQ(f.term->text(Screens::kPrimary), "abcdefghijklmnopqrstuvwxy\nshort");
  ASSERT_FALSE(f.term->resize(5, 4, 8, 16));
  // Five rows of the long line and the short line: two go to history.
  EXPECT_EQ(f.term->history_rows(), 2u);
  EXPECT_EQ(f.row(0), "klmno");
  EXPECT_EQ(f.row(3), "short");
  EXPECT_EQ(f.cursor().y, 3u);
  // The cursor stood after the t, in column index 5, which does not exist at this width; it is
  // held at the last column, 4. Widening the screen below brings it back to 5, so the position
  // after the text was not lost.
  EXPECT_EQ(f.cursor().x, 4u);
  ASSERT_FALSE(f.term->resize(30, 4, 8, 16));
  // pull_history_on_resize is off here, and the history still empties: the two pieces rejoin the
  // line they were cut from.
  EXPECT_EQ(f.term->history_rows(), 0u);
  EXPECT_EQ(f.row(0), "abcdefghijklmnopqrstuvwxy");
  EXPECT_EQ(f.row(1), "short");
  EXPECT_EQ(f.cursor().y, 1u);
  EXPECT_EQ(f.cursor().x, 5u);
}

TEST(Resize, FewerRowsPushLinesAboveTheCursorMorePullThemBackWhenAsked) {
  for (bool pull : {false, true}) {
    SCOPED_TRACE(pull);
    Options o;
    o.pull_history_on_resize = pull;
    Fixture f(10, 5, o);
    // The cursor is on the last of five full rows, so shrinking to three has nothing below it to
    // drop and must push two lines into history. On growing again the lines either come back and
    // move the cursor down to row 4, or stay in history while blank rows are added below.
    f.term->write("1\r\n2\r\n3\r\n4\r\n5");
    ASSERT_FALSE(f.term->resize(10, 3, 8, 16));
    EXPECT_EQ(f.term->history_text(), "1\n2");
    EXPECT_EQ(f.row(0), "3");
    EXPECT_EQ(f.cursor().y, 2u);
    ASSERT_FALSE(f.term->resize(10, 5, 8, 16));
    EXPECT_EQ(f.term->history_rows(), pull ? 0u : 2u);
    EXPECT_EQ(f.row(0), pull ? "1" : "3");
    EXPECT_EQ(f.cursor().y, pull ? 4u : 2u);
  }
  // Lines below the cursor are dropped before any line above it moves.
  Fixture f(10, 5);
  // The cursor goes back to b after z is written on the bottom row. Shrinking to two rows then
  // drops the three rows below the cursor, z with them, and a stays on the screen.
  f.term->write("a\r\nb\x1b[5;1Hz\x1b[2;1H");
  ASSERT_FALSE(f.term->resize(10, 2, 8, 16));
  EXPECT_EQ(f.term->history_rows(), 0u);
  EXPECT_EQ(f.row(1), "b");
}

TEST(Resize, InBandSizeReportOnEveryResize) {
  Fixture f;
  f.term->write("\x1b[?2048h");
  // Turning the mode on sends a report at once, so the log is emptied to leave only the one the
  // resize causes: 30 rows of 18 are 540 and 100 columns of 9 are 900.
  f.rec.log.clear();
  ASSERT_FALSE(f.term->resize(100, 30, 9, 18));
  EXPECT_EQ(f.rec.log, (Log{"reply \x1b[48;30;100;540;900t"}));
}

TEST(Resize, ColumnModeClearsWithoutResizing) {
  Fixture f(20, 5);
  f.term->write("text\x1b[?3h");
  EXPECT_EQ(f.row(0), "text");  // mode 40 off: nothing happens
  // With mode 40 on, mode 3 clears the screen, but the width stays at the 20 columns the embedder
  // chose and does not become 80 or 132.
  f.term->write("\x1b[?40h\x1b[?3h");
  EXPECT_EQ(f.term->cols(), 20u);
  EXPECT_EQ(f.row(0), "");
}

TEST(History, ByteBudgetDropsTheOldestFirst) {
  Options o;
  o.max_history_bytes = 20'000;
  Fixture f(20, 5, o);
  for (int i = 0; i < 5000; ++i) f.term->write(fmt::format("line {}\r\n", i));
  EXPECT_LE(f.term->history_bytes(), 20'000u);
  EXPECT_GT(f.term->history_rows(), 10u);
  std::string h = f.term->history_text();
  EXPECT_TRUE(h.ends_with("line 4995")) << h.substr(h.size() - 30);
  EXPECT_FALSE(h.starts_with("line 0\n"));
  f.term->write("\x1b[3J");
  EXPECT_EQ(f.term->history_rows(), 0u);
}

TEST(History, CompressionStepsKeepTheText) {
  Fixture f(40, 5);
  for (int i = 0; i < 10000; ++i) f.term->write(fmt::format("compress me {}\r\n", i));
  std::string before = f.term->history_text();
  size_t bytes_before = f.term->history_bytes();
  int steps = 0;
  while (f.term->compress_step() == CompressResult::kMore) ++steps;
  EXPECT_GT(steps, 1);
  MemoryReport m = f.term->memory();
  // Each step that returned kMore compressed one page, and the last call, which returned kDone and
  // was not counted, compressed none.
  EXPECT_EQ(m.primary.compressed_pages, static_cast<uint64_t>(steps));
  EXPECT_GT(m.primary.compressed_bytes, 0u);
  EXPECT_LT(f.term->history_bytes(), bytes_before / 4);
  EXPECT_EQ(f.term->history_text(), before);
  // Output after compression, and a rewrap across compressed pages.
  f.term->write("after\r\n");
  ASSERT_FALSE(f.term->resize(20, 5, 8, 16));
  EXPECT_TRUE(f.term->history_text().starts_with("compress me 0\ncompress me 1\n"));
}

TEST(Vt, CoreOperations) {
  struct Case {
    std::string_view input;
    std::vector<std::string> rows;  // the first rows of the screen
  };
  // Some of the less obvious cases: with all tab stops cleared, a tab runs to the last column.
  // With margins at columns 2 and 4, abcd fills the first row and ef wraps to the left margin;
  // inserting two blanks then pushes c and d out past the right margin. Reverse wrap takes a
  // backspace from the start of a wrapped row to the end of the row above, while mode 1045 also
  // goes from the top left corner to the bottom right one.
  const Case cases[] = {
      {"abc\x1b[2D\x1b[@X", {"aXbc"}},
      {"abcdef\x1b[1;2H\x1b[2P", {"adef"}},
      {"abcdef\x1b[1;2H\x1b[2X", {"a  def"}},
      {"x\x1b[5b", {"xxxxxx"}},
      {"\x1b(0qx\x1b(Bq", {"\xe2\x94\x80\xe2\x94\x82q"}},
      {"a\tb\x1b[3g\r\tc", {"a       bc"}},
      {"\x1b[5G\x1bH\r\tz", {"    z"}},
      {"1\r\n2\r\n3\x1b[1;2r\x1b[2;1H\n", {"2", "", "3"}},
      {"\x1b[?69h\x1b[2;4sabcdef\x1b[1;2H\x1b[2@", {"a  b", " ef"}},
      {"ab\r\ncd\x1b[1;1H\x1b[L", {"", "ab", "cd"}},
      {"ab\r\ncd\x1b[1;1H\x1b[M", {"cd"}},
      {"abc\x1b[2K", {""}},
      {"abc\x1b[1;2H\x1b[1K", {"  c"}},
      {"\x1b#8", {std::string(10, 'E')}},
      {"ab\x1b[?45h\r\x08\x08z", {"zb"}},
      {"0123456789ab\r\x1b[?45h\x08z", {"012345678z", "ab"}},
      {"\x1b[?1045h\x08z", {"", "", "", "", "         z"}},
      {"ab\x1b[4hX", {"abX"}},
      {"ab\x1b[1;1H\x1b[4hX", {"Xab"}},
      {"\x1b[1;31mA\x1b[!pB", {"AB"}},
      {"top\x1b[2;1H\x1bMx", {"xop"}},
      // Scrolling whole rows, inside a region and out, either way, by more
      // than the region holds.
      {"1\r\n2\r\n3\r\n4\r\n5\n", {"2", "3", "4", "5", ""}},
      {"1\r\n2\r\n3\r\n4\r\n5\x1b[2T", {"", "", "1", "2", "3"}},
      {"1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[S", {"1", "3", "4", "", "5"}},
      {"1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[2T", {"1", "", "", "2", "5"}},
      {"1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[9S", {"1", "", "", "", "5"}},
      {"1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[9T", {"1", "", "", "", "5"}},
      {"1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[4;1H\nx", {"1", "3", "4", "x", "5"}},
      {"1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[2;1H\x1bMx", {"1", "x", "2", "3", "5"}},
      {"1\r\n2\r\n3\r\n4\r\n5\x1b[4;5r\x1b[S\x1b[T\x1b[T", {"1", "2", "3", "", ""}},
      {"1\r\n2\r\n3\r\n4\r\n5\x1b[1;2r\x1b[2;1H\n\n\nx", {"", "x", "3", "4", "5"}},
  };
  for (const Case& c : cases) {
    Fixture f(10, 5);
    f.term->write(c.input);
    // Only the listed rows are compared, so a case says nothing about the rows after its last
    // entry.
    for (size_t y = 0; y < c.rows.size(); ++y) EXPECT_EQ(f.row(static_cast<uint32_t>(y)), c.rows[y]) << base::Quote(c.input) << " row " << y;
  }
}

TEST(Vt, StylesTitlesLinksAndMarks) {
  Fixture f;
  f.term->write("\x1b[1;3;4:3;53;38;5;196;48:2::1:2:3;58:2::9:8:7mA\x1b[24;55;39;49mB");
  // Refers to the live row, so the link cells written further down show up in it as cells 2 and 3.
  // Nothing in this test scrolls the screen, so it remains the same line.
  const Row& r = f.term->screen(Screens::kPrimary).rows[0];
  EXPECT_EQ(r.cells[0].style.flags, kBold | kItalic | kOverline);
  EXPECT_EQ(r.cells[0].style.underline, Underline::kCurly);
  EXPECT_EQ(r.cells[0].style.fg, Color::Palette(196));
  EXPECT_EQ(r.cells[0].style.bg, Color::Rgb(1, 2, 3));
  EXPECT_EQ(r.cells[0].style.ul, Color::Rgb(9, 8, 7));
  // 24 and 55 end the underline and the overline, and 39 and 49 the two colors. Bold and italic
  // were not named and must stay.
  EXPECT_EQ(r.cells[1].style.flags, kBold | kItalic);
  EXPECT_EQ(r.cells[1].style.underline, Underline::kNone);
  EXPECT_EQ(r.cells[1].style.fg, Color{});

  f.term->write("\x1b]8;id=a;https://example.com/\x1b\\L\x1b]8;;\x1b\\N");
  EXPECT_EQ(f.term->link_uri(r.cells[2].style.link), "https://example.com/");
  EXPECT_EQ(r.cells[3].style.link, 0u);

  // 22t puts the current title on a stack and 23t takes it off again, which undoes the title set
  // in between.
  f.term->write("\x1b]2;first\x07\x1b[22t\x1b]2;second\x07");
  EXPECT_EQ(f.term->title(), "second");
  f.term->write("\x1b[23t");
  EXPECT_EQ(f.term->title(), "first");

  f.term->write("\r\n\x1b]133;A\x07$ ");
  // The mark goes on the row where the cursor was when the prompt sequence came, with the same
  // number 1 that the prompt effect reports for A.
  EXPECT_EQ(f.term->screen(Screens::kPrimary).rows[1].mark, 1);
}

TEST(Vt, AlternateScreens) {
  Fixture f(10, 3);
  f.term->write("main\x1b[?1049halt");
  EXPECT_EQ(f.term->active_screen(), Screens::kAlternate);
  // 1049 clears the alternate screen but does not home the cursor, so the text starts in column
  // index 4, where main ended.
  EXPECT_EQ(f.row(0), "    alt");
  f.term->write("\x1b[?1049l");
  EXPECT_EQ(f.term->active_screen(), Screens::kPrimary);
  EXPECT_EQ(f.cursor().x, 4u);
  f.term->write("\x1b[?1049h");
  EXPECT_EQ(f.row(0), "");  // entered cleared
  // 47 does not clear on entry, so the empty row can only come from leaving through 1047.
  f.term->write("x\x1b[?1047l\x1b[?47h");
  EXPECT_EQ(f.row(0), "");  // 1047 cleared it on the way out
}

// DECSCA protects what is written after it from the selective erases
// only; SGR 0 leaves the protection on, and a snapshot carries it.
TEST(Vt, SelectiveEraseLeavesWhatDecscaProtected) {
  // DECSCA 1 starts protection; 0 and 2 both end it. In the first three cases the six characters
  // fill the row, which leaves the cursor in the last column, so erasing up to the cursor covers
  // the whole row and spares only CD.
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> rows;
  } cases[] = {
      {"DECSEL whole line", "ab\x1b[1\"qCD\x1b[0\"qef\x1b[?2K", {"  CD", "", ""}},
      {"DECSEL to the end", "ab\x1b[1\"qCD\x1b[0\"qef\x1b[1G\x1b[?K", {"  CD", "", ""}},
      {"DECSEL to the cursor", "ab\x1b[1\"qCD\x1b[2\"qef\x1b[?1K", {"  CD", "", ""}},
      {"DECSED", "\x1b[1\"qP\x1b[0\"q-\r\nxy\r\n\x1b[1\"q\x1b[0mQ\x1b[H\x1b[?J", {"P", "", "Q"}},
      {"plain EL and ED erase it all", "\x1b[1\"qPQ\r\nR\x1b[2K\x1b[H\x1b[K", {"", "", ""}},
      {"ECH before a wide character leaves it whole", "a\xe6\xbc\xa2" "b\x1b[1G\x1b[X", {" \xe6\xbc\xa2" "b", "", ""}},
      {"a protected wide character stays whole", "a\x1b[1\"q\xe6\xbc\xa2\x1b[0\"qb\x1b[?2K", {" \xe6\xbc\xa2", "", ""}},
  };
  for (const auto& c : cases) {
    Fixture f(6, 3);
    f.term->write(c.bytes);
    for (uint32_t y = 0; y < c.rows.size(); ++y) EXPECT_EQ(f.row(y), c.rows[y]) << c.name << " row " << y;
    std::string snap;
    f.term->encode_snapshot(snap);
    // Default options are enough here: size, modes and content come out of the snapshot.
    auto back = Terminal::Decode(snap, Options{});
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ((*back)->describe(), f.term->describe()) << c.name;
  }
}

// Only 1048 and 1049 bring the cursor back; 47 and 1047 carry it between
// the screens as it stands.
TEST(Vt, OnlySomeAlternateScreenModesRestoreTheCursor) {
  const struct {
    const char* mode;
    const char* primary;
  } cases[] = {
      {"47", "main     -after"},
      {"1047", "main     -after"},
      {"1049", "main-after"},
  };
  for (const auto& c : cases) {
    Fixture f(20, 3);
    // The h and the l in front of the text are the final bytes of the mode sequences. Just before
    // leaving, the cursor is moved to column index 9; carried over, it leaves five blanks after
    // main, and restored, it puts the text directly behind main.
    f.term->write(std::string("main\x1b[?") + c.mode + "halt47\x1b[2;3Hx\x1b[1;10H\x1b[?" + c.mode + "l-after");
    EXPECT_EQ(f.row(0), c.primary) << c.mode;
  }
}

// The alternate screen holds rows only while it shows or keeps something;
// whatever the representation, a program sees the same screens and a
// snapshot carries them exactly.
TEST(Vt, AlternateScreenRowsExistOnlyWhileTheyHoldSomething) {
  // Counts the rows the screen holds, whether or not they have cells.
  auto alt_rows = [](const Fixture& f) { return f.term->screen(Screens::kAlternate).rows.size(); };
  // Checks that decoding gives an equal state and that encoding this state again gives the same
  // bytes, so repeated saving does not drift. A failed ASSERT leaves only the lambda, and the test
  // goes on.
  auto round_trips = [](const Fixture& f) {
    std::string snap;
    f.term->encode_snapshot(snap);
    auto back = Terminal::Decode(snap, Options{});
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ((*back)->describe(), f.term->describe());
    std::string again;
    (*back)->encode_snapshot(again);
    EXPECT_EQ(again, snap);
  };
  Fixture f(10, 3);
  EXPECT_EQ(alt_rows(f), 0u);
  EXPECT_EQ(f.term->memory().alternate.resident_bytes, 0u);
  round_trips(f);

  // Resized while unused, the screen appears at the new size.
  ASSERT_FALSE(f.term->resize(12, 4, 8, 16));
  // Row 4, column 12 exists only at the new size, so z lands in the corner only if the unused
  // screen followed the resize.
  f.term->write("\x1b[?47h\x1b[4;12Hz");
  ASSERT_EQ(alt_rows(f), 4u);
  EXPECT_EQ(f.term->screen(Screens::kAlternate).rows[3].cells.size(), 12u);
  EXPECT_EQ(f.row(3), "           z");
  round_trips(f);

  // Left holding text (47 keeps it), the rows stay and come back as they were.
  f.term->write("\x1b[?47l");
  EXPECT_EQ(alt_rows(f), 4u);
  round_trips(f);
  f.term->write("\x1b[?47h");
  // 47 shows the screen as it was left, with no clearing on either side.
  EXPECT_EQ(f.row(3), "           z");

  // Cleared on the way out (1047) or left blank: the rows go.
  f.term->write("\x1b[?1047l");
  EXPECT_EQ(alt_rows(f), 0u);
  round_trips(f);
  f.term->write("\x1b[?1049h\x1b[?1049l");
  EXPECT_EQ(alt_rows(f), 0u);

  // A cell erased in a colour is something: it stays.
  f.term->write("\x1b[?1049h\x1b[41m\x1b[2;3H\x1b[X\x1b[0m\x1b[?1049l");
  // The screen has no text, but one cell with a red background is enough to keep all four rows.
  EXPECT_EQ(alt_rows(f), 4u);
  round_trips(f);
  f.term->write("\x1b[?47h");
  EXPECT_EQ(f.term->screen(Screens::kAlternate).rows[1].cells[2].style.bg, Color::Palette(1));

  // A reset forgets it.
  f.term->write("\x1b" "c");
  // Without the reset this screen would have stayed, because it was showing the colored cell.
  EXPECT_EQ(alt_rows(f), 0u);
  round_trips(f);
}

TEST(Hostile, HugeCountsManyParametersAndEndlessStrings) {
  Fixture f(80, 24);
  f.term->set_capture_limit(16);
  std::string many = "\x1b[";
  // Far more parameters than any real sequence has; they must be read to the end without harm and
  // the m must still finish the sequence.
  for (int i = 0; i < 10000; ++i) many += "1;";
  many += "m";
  f.term->write(many);
  // The first count is 2 to the 31st, one past the largest signed 32-bit value, and the second
  // does not fit in 64 bits. Every operation has to bound its count and return promptly, and the
  // cursor must end up inside the screen.
  for (std::string_view op : {"@", "A", "B", "C", "D", "E", "L", "M", "P", "S", "T", "X", "b", "I", "Z", "G", "d"}) {
    f.term->write("x\x1b[2147483648" + std::string(op) + "\x1b[99999999999999999999" + std::string(op));
  }
  f.term->write("\x1b[2147483648;2147483648H\x1b[2147483648;2147483648r");
  EXPECT_LT(f.cursor().x, 80u);
  EXPECT_LT(f.cursor().y, 24u);

  // A 100 MB OSC, fed in 64 KiB pieces, is dropped to its end.
  std::string chunk(65536, 'o');
  f.rec.log.clear();
  f.term->write("\x1b]2;");
  for (int i = 0; i < 1600; ++i) f.term->write(chunk);
  f.term->write("\x07");
  EXPECT_EQ(f.term->title(), "");
  // The overlong body is handed over as truncated and empty, even though the capture limit is 16
  // bytes, and the title is left unset.
  EXPECT_EQ(f.rec.log, (Log{"unhandled 1 true "}));
  // An endless APC stays bounded and the terminal stays usable after CAN.
  f.term->set_max_apc_bytes(0);  // the floor: 65 MiB
  f.term->write("\x1b_G");
  // 1200 pieces of 64 KiB are 75 MiB, past the 65 MiB floor, so this runs over the limit while the
  // sequence is still open.
  for (int i = 0; i < 1200; ++i) f.term->write(chunk);
  EXPECT_FALSE(f.term->at_ground());
  std::string snap;
  f.term->encode_snapshot(snap);
  // The open APC must not be carried whole: a snapshot has to stay under 1 MiB although 75 MiB
  // were fed in.
  EXPECT_LT(snap.size(), size_t{1} << 20);
  f.term->write("\x18ok");
  EXPECT_TRUE(f.term->at_ground());
  EXPECT_NE(f.term->text(Screens::kPrimary).find("ok"), std::string::npos);
}

TEST(Snapshot, HeaderAndRefusals) {
  Fixture f(33, 7);
  std::string snap;
  f.term->encode_snapshot(snap);
  // After the version come columns, rows, cell width and cell height, the values this Fixture was
  // built with.
  EXPECT_TRUE(snap.starts_with("\x1b_jovsnap;1;33;7;8;16\x1b\\")) << base::Quote(snap.substr(0, 40));
  EXPECT_EQ(snap.find("jov1;"), std::string::npos);
  Options o;
  // The refusals in turn: no header, zero columns, more cells than kMaxCells, and a header cut off
  // before its terminator.
  EXPECT_FALSE(Terminal::Decode("plain text", o).has_value());
  EXPECT_FALSE(Terminal::Decode("\x1b_jovsnap;1;0;5;1;1\x1b\\", o).has_value());
  EXPECT_FALSE(Terminal::Decode("\x1b_jovsnap;1;99999;99999;1;1\x1b\\", o).has_value());
  EXPECT_FALSE(Terminal::Decode("\x1b_jovsnap;1;5", o).has_value());
  // What follows the header is ordinary terminal output, so a header with plain text after it is a
  // complete snapshot.
  auto t = Terminal::Decode("\x1b_jovsnap;1;5;2;0;0\x1b\\hi", o);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((*t)->text(Screens::kPrimary), "hi");
}

TEST(Snapshot, CarriesColorsDefaultsAndDirectory) {
  Fixture f;
  DefaultColorSet colors;
  colors.foreground = Rgb{1, 2, 3};
  std::array<Rgb, 256> pal{};
  pal[5] = Rgb{9, 9, 9};
  colors.palette = pal;
  f.term->set_default_colors(colors);
  ModeSet defaults = DefaultModes();
  // Changes only the default, not the mode now in force, so the snapshot has to carry the two
  // separately.
  defaults.set(kModeWraparound, false);
  f.term->set_mode_defaults(defaults);
  // The program's own colors lie on top of the embedder's and must stay apart from them in the
  // snapshot. The %3B decodes to a semicolon, which the directory has to keep through encoding and
  // decoding.
  f.term->write("\x1b]4;7;#abcdef\x07\x1b]7;file:///a%3Bb\x07\x1b]11;#000001\x07");
  std::string snap;
  f.term->encode_snapshot(snap);
  auto back = Terminal::Decode(snap, Options{});
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)->default_colors(), colors);
  EXPECT_EQ((*back)->mode_defaults(), defaults);
  EXPECT_EQ((*back)->pwd(), "/a;b");
  EXPECT_EQ((*back)->describe(), f.term->describe());
}

// A cluster that met the right margin stays one column wide. Without
// grapheme clusters its prepend mark and replacement character would take a
// column each, so the snapshot replays it against a margin at its column.
TEST(Snapshot, NarrowClustersAtTheRightMarginRoundTrip) {
  const std::string cluster = "\xdb\x9d\xef\xbf\xbd\xef\xb8\x8f";  // U+06DD U+FFFD U+FE0F
  struct Case {
    const char* name;
    std::string out;
  };
  // In the first two cases x?2027l has no escape in front and prints as seven plain characters,
  // which puts the cluster in column 8, at the right margin. In the next two abcd fills the
  // columns from the left margin up to the one before the right margin, for the same effect.
  const Case cases[] = {
      {"first row", "\x1b[?69h\x1b[;8sx?2027l" + cluster},
      {"invalid byte in the cluster", "\x1b[?69h\x1b[;8sx?2027l\xdb\x9d\xa4\xef\xb8\x8f"},
      {"bottom row under history", "1\r\n2\r\n3\r\n4\r\n5\r\n\x1b[?69h\x1b[2;6s\x1b[4;2Habcd" + cluster + "\x1b[?69lzz"},
      {"alternate screen", "\x1b[?1049h\x1b[?69h\x1b[;5s\x1b[3;1Habcd" + cluster + "\x1b[?69l"},
      {"width-0 marks without grapheme clusters", "\x1b[?2027le\xef\xb8\x8f\xcc\x81x\x1b[?2027h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(23, 4);
    f.term->write(c.out);
    std::string snap;
    f.term->encode_snapshot(snap);
    auto back = Terminal::Decode(snap, Options{});
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ((*back)->describe(), f.term->describe());
    std::string again;
    (*back)->encode_snapshot(again);
    // Equal bytes show that the decoded terminal would be replayed in the same way as the first.
    EXPECT_EQ(again, snap);
  }
}

// Rows get their cells only when written. Each case runs on a terminal whose
// rows are all written (blank) and on one whose rows are not; every reader
// must see the same.
TEST(LazyRows, UnwrittenRowsReadAsBlankRowsEverywhere) {
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t resize_cols = 0, resize_rows = 0;  // 0: no resize after the bytes
    std::string after;                           // written after the resize
  };
  // Cases that give only a name and bytes leave the resize at 0 and after empty. The colored
  // erases matter most: they change rows that have no cells yet, and the color must not be lost.
  const Case cases[] = {
      {"nothing", ""},
      {"erase line in a colour", "\x1b[41m\x1b[3;1H\x1b[K"},
      {"erase line start in a colour", "\x1b[41m\x1b[3;4H\x1b[1K"},
      {"erase display in a colour", "\x1b[44m\x1b[2;3H\x1b[J"},
      {"erase whole display in a colour", "\x1b[44m\x1b[2J"},
      {"erase characters in a colour", "\x1b[42m\x1b[2;5H\x1b[3X"},
      {"erase in the plain style", "\x1b[3;1H\x1b[K\x1b[2J\x1b[4;2H\x1b[2X"},
      {"scroll region over unwritten rows", "\x1b[2;4r\x1b[4;1Hab\n\n\ncd"},
      {"scroll region in a colour", "\x1b[43m\x1b[2;4r\x1b[4;1H\n\n\x1b[2;1H\x1bM\x1bM"},
      {"scroll up and down", "\x1b[3;1Hmid\x1b[2S\x1b[3T\x1b[45m\x1b[S\x1b[T"},
      {"insert and delete lines", "\x1b[2;1Hx\x1b[2L\x1b[46m\x1b[4;1H\x1b[M\x1b[L"},
      {"left and right margins", "\x1b[?69h\x1b[2;5s\x1b[1;4r\x1b[4;3Hab\n\n\x1b[41m\n\x1b[1;3H\x1bM"},
      {"insert and delete characters", "\x1b[3;2H\x1b[2@\x1b[4;2H\x1b[2P\x1b[41m\x1b[5;2H\x1b[@\x1b[2;2H\x1b[P"},
      {"wide character at the edge", "\x1b[1;10H\xe4\xb8\xad"},
      {"mark at the start", "\x1b[3;1H\xcc\x81"},
      {"prompt mark on an unwritten row", "\x1b[3;1H\x1b]133;A\x07"},
      {"alignment pattern", "\x1b#8"},
      {"full reset", "abc\x1b" "c"},
      {"blank lines into history", "a\r\n\r\n\r\n\x1b[41m\r\n\x1b[0m\r\n\r\nb\r\n\r\n\r\n\r\n"},
      {"alternate screen", "\x1b[?1049hA\x1b[3;3HB\x1b[?1049l"},
      {"alternate screen left in a colour", "\x1b[?47h\x1b[41m\x1b[2;2H\x1b[K\x1b[0m\x1b[?47l"},
      {"soft wrap then narrower", "abcdefghijklm", 6, 5},
      {"soft wrap then wider", "\x1b[2;1Habcdefghijklm", 14, 6, "\x1b[6;1Hz"},
      {"more rows", "\x1b[5;1Hlast", 10, 8, "\x1b[8;3Hq"},
      {"fewer rows", "\x1b[2;1Hsecond", 10, 3},
      {"alternate screen resized", "\x1b[?1049h\x1b[2;2Hq", 7, 4, "\x1b[4;7Hz\x1b[?1049l"},
  };
  // Every row written (and erased again) before the case, so that none is
  // lazy; the cursor and last character left as on the lazy one.
  std::string written;
  // Printing x gives the row its cells and erasing up to the cursor blanks them again, so the row
  // is written but empty.
  for (int y = 1; y <= 5; ++y) written += fmt::format("\x1b[{};1Hx\x1b[1K", y);
  // Does the same on the last row only, which leaves four rows without cells and the same cursor
  // and last printed character as the other string.
  const std::string lazy = "\x1b[5;1Hx\x1b[1K";
  // Collects what every reader returns into one string: the six formats, a selection over all
  // lines, the text, and each cell with its row's wrap flag. It sets a selection for this and
  // clears it again, so the terminal must not be const and the snapshots compared afterwards are
  // taken without a selection.
  auto formats = [](Terminal& t) {
    std::string out;
    for (FormatKind kind : {FormatKind::kText, FormatKind::kVt, FormatKind::kHtml}) {
      for (bool trim : {false, true}) {
        FormatterOptions o;
        o.kind = kind;
        o.trim = trim;
        o.extras = kExtraAll;
        out += base::Quote(Format(t, o).value()) + "\n";
      }
    }
    // end_line is one past the last line, while a selection includes both of its ends, hence the
    // two subtractions.
    t.set_selection(Selection{{t.first_line(), 0}, {t.end_line() - 1, t.cols() - 1}});
    FormatterOptions sel;
    sel.selection_only = true;
    out += "selection " + base::Quote(Format(t, sel).value()) + "\n";
    t.set_selection(std::nullopt);
    out += "text " + base::Quote(t.text(t.active_screen())) + "\n";
    for (uint64_t line = t.first_line(); line < t.end_line(); ++line) {
      for (uint32_t col = 0; col < t.cols(); ++col) {
        const Cell* c = t.cell_at({line, col});
        // Keeps a point the terminal does not hold (-) apart from a blank cell (_), so neither can
        // pass for the other in the comparison.
        out += c == nullptr ? "-" : c->ch == 0 ? "_" : t.cell_text(c->ch);
      }
      out += t.line_wrapped(line) ? "+\n" : "\n";
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture full(10, 5), part(10, 5);
    full.term->write(written + "\x1b[H" + c.bytes);
    // Both terminals home the cursor before the case, so it starts from the same place whatever
    // the preparation wrote.
    part.term->write(lazy + "\x1b[H" + c.bytes);
    if (c.resize_cols != 0) {
      ASSERT_FALSE(full.term->resize(c.resize_cols, c.resize_rows, 8, 16));
      ASSERT_FALSE(part.term->resize(c.resize_cols, c.resize_rows, 8, 16));
      full.term->write(c.after);
      part.term->write(c.after);
    }
    // Stops here when the states differ, since the comparisons of readers and snapshots below
    // would only repeat the difference.
    ASSERT_EQ(full.term->describe(), part.term->describe());
    EXPECT_EQ(formats(*full.term), formats(*part.term));
    std::string a, b;
    full.term->encode_snapshot(a);
    part.term->encode_snapshot(b);
    EXPECT_EQ(base::Quote(a), base::Quote(b));
    EXPECT_EQ(full.rec.log, part.rec.log);
  }
}

TEST(LazyRows, AnIdleScreenHoldsNoCellsAndWritingGivesARowItsCells) {
  Fixture f(80, 24);
  // Adds up the cells that the primary screen's rows actually hold, which is not the size of the
  // screen.
  auto held = [&] {
    size_t n = 0;
    for (const Row& r : f.term->screen(Screens::kPrimary).rows) n += r.cells.size();
    return n;
  };
  EXPECT_EQ(held(), 0u);
  // A full screen would need 24 x 80 = 1920 cells; an idle one must stay below the memory of 192.
  EXPECT_LT(f.term->memory().primary.resident_bytes, 24 * 80 * sizeof(Cell) / 10);
  // Erasing in the plain style and moving about write nothing.
  f.term->write("\x1b[2J\x1b[10;5H\x1b[K\x1b[3X\x1b[2@\x1b[P\r\n");
  EXPECT_EQ(held(), 0u);
  f.term->write("$ ");
  // The first character gives the row all its 80 cells at once, not just the ones written.
  EXPECT_EQ(held(), 80u);
  // The cursor was put on the tenth row, index 9, and the line feed moved it to index 10. The
  // space after the $ is cut by row().
  EXPECT_EQ(f.row(10), "$");
  // A colour erase writes the row it erases.
  f.term->write("\x1b[41m\x1b[20;1H\x1b[K");
  // The colored erase gives the twentieth row its own 80 cells on top of the prompt's 80, and the
  // color has to reach the last column.
  EXPECT_EQ(held(), 160u);
  EXPECT_EQ(f.term->screen(Screens::kPrimary).rows[19].cells[79].style.bg, Color::Palette(1));
}

}  // namespace
}  // namespace blocks::terminal::internal::emu
