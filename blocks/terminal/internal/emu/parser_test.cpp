// The parser over whole sequences and over the same bytes cut anywhere:
// the events, what is kept as unfinished while each is handled, and where
// the parser stands afterwards must not depend on where reads end.
#include "blocks/terminal/internal/emu/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace blocks::terminal::internal::emu {
namespace {

// Bytes as text, controls and bytes past ASCII as \\xNN.
std::string Shown(std::string_view b) {
  // A backslash is escaped too, as \x5c, so the four typed characters \x1b cannot be mistaken for
  // a shown ESC byte. The loop variable is unsigned so that bytes past ASCII compare as 128 to
  // 255, not as negative values.
  std::string out;
  for (unsigned char c : b) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += char(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

// Writes every event as a line, with the unfinished sequence the parser
// holds at that moment.
struct Log final : ParserSink {
  // Read by kept() while an event is handled, so it has to be set before the first byte is fed;
  // Fed's constructor does that.
  Parser* parser = nullptr;
  std::string out;

  // A leading ":" marks a sub-parameter and "~" one whose present bit is clear, which tells an
  // empty parameter from a written 0: 38:2::1 comes out as "38 :2 :~0 :1".
  std::string seq(const Sequence& s) const {
    std::string r = fmt::format("marker={:d} final={:d} inter={}", s.marker, s.final, s.ninter);
    for (uint8_t i = 0; i < s.ninter; ++i) r += fmt::format(",{:d}", s.inter[i]);
    if (s.too_many_inter) r += " too-many";
    r += " params";
    for (uint8_t i = 0; i < s.count; ++i) {
      r += fmt::format(" {}{}{}", s.is_sub(i) ? ":" : "", s.present >> i & 1 ? "" : "~", s.params[i]);
    }
    return r;
  }
  // Asks the parser from inside the callback, so the line shows what is held while the sequence is
  // still being dispatched. Once the feed has returned, the same call may give an empty string.
  void kept() {
    out += fmt::format(" kept={}{}\n", Shown(parser->continuation()), parser->continuation_overflow() ? " overflow" : "");
  }
  // Writes the same line as print_ascii() does for one character, so it makes no difference to the
  // log which of the two the parser picks for a byte.
  void print(char32_t cp) override { out += fmt::format("print {:x}\n", uint32_t(cp)); }
  void print_ascii(const uint8_t* p, size_t n) override {
    // Runs may be cut where reads end; one character a line compares them.
    for (size_t i = 0; i < n; ++i) out += fmt::format("print {:x}\n", p[i]);
  }
  void execute(uint8_t c) override {
    out += fmt::format("execute {:d}", c);
    kept();
  }
  void esc_dispatch(const Sequence& s) override {
    out += "esc " + seq(s);
    kept();
  }
  void csi_dispatch(const Sequence& s) override {
    out += "csi " + seq(s);
    kept();
  }
  void string_dispatch(StringKind kind, const Sequence& s, std::string_view body, bool overflow) override {
    out += fmt::format("string {:d} {} {}{}", int(kind), seq(s), Shown(body), overflow ? " overflow" : "");
    kept();
  }
};

// The log and the parser point at each other, so a Fed stays where it was built: a copy's log
// would still ask the first object's parser. The log is declared first because the parser is given
// its address.
struct Fed {
  Log log;
  Parser parser{&log};
  Fed() { log.parser = &parser; }
  void feed(std::string_view b) { parser.feed(reinterpret_cast<const uint8_t*>(b.data()), b.size(), 0); }
  // Adds where the parser stands to the events. An input such as "x\x1b[1;2" ends without
  // dispatching its sequence, and only this last line shows that the unfinished part was kept
  // alike.
  std::string end() {
    return log.out + fmt::format("end state={} ground={} kept={}{}", int(parser.state()), parser.at_ground(),
                                 Shown(parser.continuation()), parser.continuation_overflow() ? " overflow" : "");
  }
};

// Gives the reference reading: no call ever sees more than one byte, so no shortcut over a longer
// run can take part in it. The view points at the loop's own copy of the byte and is good for that
// one call only.
std::string ByteByByte(std::string_view in) {
  Fed r;
  for (char c : in) r.feed(std::string_view(&c, 1));
  return r.end();
}

TEST(Parser, ControlSequencesGiveTheSameWholeOrCutAnywhere) {
  // Builds 1;2;...;40; and then the final byte, so the list also ends in an empty parameter.
  const std::string many = "\x1b[" + [] {
    std::string p;
    for (int i = 1; i <= 40; ++i) p += std::to_string(i) + ";";
    return p;
  }() + "m";
  const std::string longer = "\x1b[" + std::string(300, '1') + "m";
  // The digits alone fill the kept bytes, so the introducer and the final byte take the sequence
  // past the limit. The z after it shows whether printing goes on as usual.
  const std::string past_kept = "\x1b[" + std::string(kMaxContinuationBytes, '2') + "m" "z";
  struct Case {
    std::string_view name;
    std::string in;
  };
  // Literals are split where a hex digit follows an escape: "\x1b" "7" written in one piece would
  // be read as the single escape \x1b7.
  const Case cases[] = {
      {"colours between text", "ab\x1b[01;34mname\x1b[0m  \x1b[38;5;208mx\x1b[m\r\n"},
      {"no parameters and empty ones", "\x1b[m\x1b[;m\x1b[;;1;m\x1b[H\x1b[;5H"},
      {"sub-parameters", "\x1b[38:2::10:20:30m\x1b[4:3m\x1b[58:5:9m"},
      {"private markers", "\x1b[?25l\x1b[?1049h\x1b[>4;2m\x1b[=1c\x1b[<0;1;1M"},
      {"a marker after the first byte is ignored", "\x1b[1?h\x1b[;?h\x1b[??h" "after"},
      {"intermediates", "\x1b[2 q\x1b[!p\x1b[1$|\x1b[?2026$p\x1b[1 !p"},
      {"too many intermediates", "\x1b[1 !\"q" "x"},
      {"a parameter after an intermediate is ignored", "\x1b[1 2q\x1b[ ;q\x1b[ ?q" "y"},
      {"controls inside are executed", "\x1b[1\n2H\x1b[3\r;4\bH\x1b[\t5m"},
      {"DEL inside is dropped", "\x1b[1\x7f;2H"},
      {"CAN and SUB cut it short", "\x1b[12\x18" "a\x1b[34\x1a" "b"},
      {"ESC inside starts afresh", "\x1b[12\x1b[34m\x1b[5\x1b" "7"},
      {"bytes past ASCII inside", "\x1b[1\xc3\xa9m\x1b[2\x9bm\x1b[3\x9cm\x1b[4\xffm"},
      {"values past the limit are clamped", "\x1b[99999999;65535;65536;0m"},
      {"more parameters than are kept", many},
      {"a long sequence", longer},
      {"a sequence longer than is kept", past_kept},
      {"controls, CAN and SUB in ground", "a\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x18\x1a\x1c\x1f" "b"},
      {"escapes that are not control sequences", "\x1b" "7\x1b(0\x1b#8\x1b" "c\x1b]0;t\x07\x1bP1$r\x1b\\"},
      {"8-bit introducer", "\x9b" "1;2H\x9b?25h"},
      {"wide and combining text around", "\xe6\xbc\xa2\x1b[1m\xe5\xad\x97" "e\xcc\x81\x1b[m"},
      {"cut at the end", "x\x1b[1;2"},
      {"ESC at the end", "x\x1b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = ByteByByte(c.in);
    {
      Fed whole;
      whole.feed(c.in);
      EXPECT_EQ(whole.end(), want);
    }
    std::vector<size_t> cuts;
    for (size_t cut = 1; cut < c.in.size(); ++cut) {
      // Inputs under 1000 bytes are cut at every inner offset. Longer ones are cut at 1, 2, the
      // middle and the last two offsets, since each cut parses the whole input again.
      if (c.in.size() < 1000 || cut < 3 || cut == c.in.size() / 2 || cut + 3 > c.in.size()) cuts.push_back(cut);
    }
    for (size_t cut : cuts) {
      Fed r;
      r.feed(std::string_view(c.in).substr(0, cut));
      r.feed(std::string_view(c.in).substr(cut));
      ASSERT_EQ(r.end(), want) << "cut at " << cut;
    }
  }
}

// The same events as above, spelled out, so that the paths cannot agree on
// a wrong reading.
TEST(Parser, ControlSequencesReadAsWritten) {
  struct Case {
    std::string in;
    std::string want;
  };
  // An empty want means that the sequence is swallowed without an event. In the last case the
  // newline is executed in the middle of the sequence and is not kept, so the digits around it
  // join: 1 and 2 give the parameter 12.
  const Case cases[] = {
      {"\x1b[01;34m", "csi marker=0 final=109 inter=0 params 1 34 kept=\\x1b[01;34m\n"},
      {"\x1b[m", "csi marker=0 final=109 inter=0 params kept=\\x1b[m\n"},
      {"\x1b[;5H", "csi marker=0 final=72 inter=0 params ~0 5 kept=\\x1b[;5H\n"},
      {"\x1b[38:2::1m", "csi marker=0 final=109 inter=0 params 38 :2 :~0 :1 kept=\\x1b[38:2::1m\n"},
      {"\x1b[?25l", "csi marker=63 final=108 inter=0 params 25 kept=\\x1b[?25l\n"},
      {"\x1b[2 q", "csi marker=0 final=113 inter=1,32 params 2 kept=\\x1b[2 q\n"},
      {"\x1b[70000m", "csi marker=0 final=109 inter=0 params 65535 kept=\\x1b[70000m\n"},
      {"\x1b[1?h", ""},
      {"\x1b[1 2q", ""},
      {"\x1b[1 !\"q", ""},
      {"\x1b[1\n2H", "execute 10 kept=\\x1b[1\ncsi marker=0 final=72 inter=0 params 12 kept=\\x1b[12H\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shown(c.in));
    Fed r;
    r.feed(c.in);
    EXPECT_EQ(r.log.out, c.want);
    // Holds for the ignored sequences as well: their final byte must still bring the parser back
    // to ground with nothing kept.
    EXPECT_TRUE(r.parser.at_ground());
    EXPECT_EQ(r.parser.continuation(), "");
  }
}

// A sequence that starts while the next string is to be dropped takes the
// long way, which gives the drop to whatever comes first.
TEST(Parser, ADropAskedForIsTakenAsByteByByte) {
  // A control sequence stands before the string, so the request to drop is still open when the
  // parser meets the first ESC.
  const std::string in = "\x1b[1m\x1b]52;c;aGk=\x07" "a";
  auto run = [&](bool drop, bool whole) {
    Fed r;
    if (drop) r.parser.drop_next_string();
    if (whole) {
      r.feed(in);
    } else {
      for (char c : in) r.feed(std::string_view(&c, 1));
    }
    return r.end();
  };
  EXPECT_EQ(run(true, true), run(true, false));
  // Without this check the line above would also pass if asking for a drop had no effect at all.
  EXPECT_NE(run(true, true), run(false, true));
}

}  // namespace
}  // namespace blocks::terminal::internal::emu
