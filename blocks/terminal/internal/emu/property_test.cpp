// Properties over generated program output: splitting the output anywhere,
// writing up to boundaries and snapshotting give the state of one write.
#include <gtest/gtest.h>

#include "blocks/terminal/internal/emu/capabilities.h"
#include "blocks/terminal/internal/emu/screen.h"
#include "blocks/terminal/internal/emu/terminal.h"
#include "blocks/terminal/internal/emu/testing.h"

namespace blocks::terminal::internal::emu {
namespace {

using testing::Generator;
using testing::Recorder;

// The recorder is declared before the terminal that is given its address, so it is destroyed after
// it. Its own pointer back can be set only once the terminal exists.
struct Subject {
  Recorder rec;
  std::unique_ptr<Terminal> term;
  explicit Subject(uint32_t cols = 80, uint32_t rows = 24, size_t history = 1 << 20) {
    Options o;
    o.cols = cols;
    o.rows = rows;
    o.cell_width = 8;
    o.cell_height = 16;
    o.max_history_bytes = history;
    o.effects = &rec;
    o.capabilities = &BuiltinCapabilities();
    o.terminfo_name = "xterm-jov";
    term = Terminal::Create(o).value();
    term->set_capture_limit(64);
    rec.term = term.get();
  }
};

// Cell contents and styles of every row, without soft-wrap flags or marks.
std::string Render(const Terminal& t) {
  // The text lists the primary screen, the alternate screen and then the history, with "--"
  // between them, so a row that moved from the screen into the history counts as a difference.
  std::string out;
  auto one = [&](const Row& r) {
      // An unwritten row draws as the blank cells it stands for.
      const std::vector<Cell> blank(r.cells.empty() ? t.cols() : 0);
      // Both choices are const vectors, so the loop binds to one of them and copies no cells.
      for (const Cell& c : r.cells.empty() ? blank : r.cells) {
        // The text goes through cell_text() because a cluster's id has a meaning only in its own
        // terminal's pool; two terminals may draw the same cluster under different ids.
        out += fmt::format("{}/{}/{}/{}{}{}{}", t.cell_text(c.ch), c.width, c.style.flags, c.style.fg.type,
                           c.style.fg.r, c.style.bg.type, c.style.bg.r);
        out += "|";
      }
      out += "\n";
  };
  for (const Row& r : t.screen(Screens::kPrimary).rows) one(r);
  out += "--\n";
  for (const Row& r : t.screen(Screens::kAlternate).rows) one(r);
  out += "--\n";
  t.visit_history(one);
  return out;
}

// The first line where two descriptions differ, for a readable failure.
std::string FirstDifference(const std::string& a, const std::string& b) {
  size_t i = 0, line = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) {
    if (a[i] == '\n') ++line;
    ++i;
  }
  if (i == a.size() && i == b.size()) return "";
  size_t sa = a.rfind('\n', i == 0 ? 0 : i - 1);
  sa = sa == std::string::npos ? 0 : sa + 1;
  // The line start found in a serves for b too, since both are equal up to i. When no newline
  // follows, the count is still far larger than the text left, so substr runs to the end.
  auto cut = [&](const std::string& s) { return s.substr(sa, s.find('\n', i) - sa); };
  return fmt::format("line {}:\n  {}\n  {}", line, cut(a), cut(b));
}

// Expands to an ASSERT, so the first difference ends the whole test, and it can be used only in
// functions that return void. Both arguments are pointers or act like them.
#define EXPECT_SAME_STATE(a, b) ASSERT_EQ(FirstDifference((a)->describe(), (b)->describe()), "")

constexpr uint64_t kSeeds[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(Chunking, PiecesDownToSingleBytesGiveTheStateAndEffectsOfOneWrite) {
  for (uint64_t seed : kSeeds) {
    Generator g(seed);
    std::string stream = g.stream(400);
    // Written once for each seed and then compared with all three ways of splitting.
    Subject whole;
    whole.term->write(stream);
    for (int mode = 0; mode < 3; ++mode) {
      SCOPED_TRACE(fmt::format("seed {} mode {}", seed, mode));
      Subject split;
      size_t i = 0;
      while (i < stream.size()) {
        // Mode 0 writes single bytes, the others pieces of varying length; the 1 + keeps a piece
        // from being empty, which would stall the loop. The generator carries on from one mode to
        // the next, so the cuts of mode 2 depend on mode 1 having run.
        size_t n = mode == 0 ? 1 : mode == 1 ? 1 + g.pick(7) : 1 + g.pick(600);
        n = std::min(n, stream.size() - i);
        split.term->write(std::string_view(stream).substr(i, n));
        i += n;
      }
      EXPECT_SAME_STATE(whole.term, split.term);
      // Equal end states would not show an effect that was raised twice or in another order, so
      // the logs are compared as well.
      ASSERT_EQ(whole.rec.log, split.rec.log);
    }
  }
}

TEST(Chunking, LongOscSplitAnywhereArrivesWhole) {
  std::string body(3000, 'q');
  std::string seq = "\x1b]2;" + body + "\x1b\\";
  // The cut at 3 falls between the number and its semicolon, the one at 1000 after 996 bytes of
  // the body.
  for (size_t cut : {size_t{3}, size_t{1000}}) {
    Subject s;
    s.term->write(seq.substr(0, cut));
    s.term->write(seq.substr(cut));
    EXPECT_EQ(s.term->title(), body) << cut;
  }
}

TEST(WriteUntil, LoopedWithBothStopsGivesTheStateOfOneWrite) {
  for (uint64_t seed : kSeeds) {
    SCOPED_TRACE(seed);
    Generator g(seed);
    std::string stream = g.stream(400);
    Subject whole, looped;
    whole.term->write(stream);
    std::string_view rest = stream;
    size_t grounds = 0, apcs = 0;
    while (!rest.empty()) {
      WriteResult r = looped.term->write_until(rest, kStopGround | kStopApc);
      ASSERT_LE(r.consumed, rest.size());
      // A call made at ground stops at once with nothing consumed, so without the one-byte write
      // the loop would never end. For "\x1b[1m" the ESC goes in alone, and the next call consumes
      // the three bytes up to and including the m.
      if (r.boundary == Boundary::kGround) {
        ASSERT_TRUE(looped.term->at_ground());
        ++grounds;
        if (r.consumed == 0) {
          // Already at ground: move on by one plain byte.
          looped.term->write_until(rest.substr(0, 1), 0);
          r.consumed = 1;
        }
      } else if (r.boundary == Boundary::kApc) {
        // The introducer counts as consumed: it is the last byte taken, either the "_" after an
        // ESC or the single byte 0x9F.
        ASSERT_GT(r.consumed, 0u);
        uint8_t last = static_cast<uint8_t>(rest[r.consumed - 1]);
        ASSERT_EQ(last, r.introducer);
        ASSERT_TRUE(last == '_' || last == 0x9F);
        ++apcs;
      } else {
        // No boundary means that the input ran out first, so nothing may be left over and the loop
        // ends here.
        ASSERT_EQ(r.consumed, rest.size());
      }
      rest.remove_prefix(r.consumed);
    }
    // Shows that the stream really led to both kinds of stop; otherwise the comparison below would
    // prove little.
    EXPECT_GT(grounds, 0u);
    EXPECT_GT(apcs, 0u);
    EXPECT_SAME_STATE(whole.term, looped.term);
    ASSERT_EQ(whole.rec.log, looped.rec.log);
  }
}

TEST(WriteUntil, GroundStopIsTheFirstOffsetAtGround) {
  // One terminal serves all the lines, and each starts from the state the one before left. Bytes
  // past the reported offset were not written: the Z, the x and the "Gx" never reach it.
  Subject s;
  EXPECT_EQ(s.term->write_until("abc", kStopGround), (WriteResult{0, Boundary::kGround, 0}));
  s.term->write("\x1b[1");
  EXPECT_EQ(s.term->write_until("mZ", kStopGround), (WriteResult{1, Boundary::kGround, 0}));
  // An open UTF-8 sequence is not ground.
  s.term->write("\xe4");
  EXPECT_EQ(s.term->write_until("\xbd", kStopGround), (WriteResult{1, Boundary::kNone, 0}));
  EXPECT_EQ(s.term->write_until("\xa0x", kStopGround), (WriteResult{1, Boundary::kGround, 0}));
  EXPECT_EQ(s.term->write_until("ab\x1b_Gx", kStopApc), (WriteResult{4, Boundary::kApc, '_'}));
  EXPECT_EQ(s.term->write_until("\x1b\\\x9f", kStopApc), (WriteResult{3, Boundary::kApc, 0x9F}));
}

TEST(Snapshot, DecodeOfEncodeHasEqualStateAndReencodesIdentically) {
  for (uint64_t seed : kSeeds) {
    SCOPED_TRACE(seed);
    Generator g(seed);
    Subject s(60, 12, 200'000);
    s.term->write(g.stream(500));
    std::string snap;
    s.term->encode_snapshot(snap);
    Recorder quiet;
    // Only the history limit and the effects are given, so whatever else the equality below needs
    // has to come from the snapshot.
    Options o;
    o.max_history_bytes = 200'000;
    o.effects = &quiet;
    auto back = Terminal::Decode(snap, o);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_SAME_STATE(s.term, (*back));
    // Decoding must restore the state without raising its effects again. The message is evaluated
    // only on failure, when the log has a first entry.
    EXPECT_TRUE(quiet.log.empty()) << quiet.log.front();
    std::string again;
    (*back)->encode_snapshot(again);
    ASSERT_EQ(snap, again);
  }
}

TEST(Snapshot, TakenMidSequenceStaysEqualAfterTheRest) {
  for (uint64_t seed : kSeeds) {
    Generator g(seed);
    std::string stream = g.stream(300);
    for (int k = 0; k < 8; ++k) {
      // The cut may fall inside an escape sequence or a UTF-8 character, so the snapshot has to
      // carry the unfinished input too.
      size_t cut = g.pick(stream.size());
      SCOPED_TRACE(fmt::format("seed {} cut {}", seed, cut));
      Subject live(50, 10, 100'000);
      live.term->write(stream.substr(0, cut));
      std::string snap;
      live.term->encode_snapshot(snap);
      Options o;
      o.max_history_bytes = 100'000;
      auto back = Terminal::Decode(snap, o);
      ASSERT_TRUE(back.has_value());
      EXPECT_SAME_STATE(live.term, (*back));
      std::string rest = stream.substr(cut);
      live.term->write(rest);
      (*back)->write(rest);
      // The second comparison finds what the first may miss: a half-read sequence that was not
      // restored shows once its remaining bytes arrive.
      EXPECT_SAME_STATE(live.term, (*back));
    }
  }
}

TEST(Snapshot, WrittenPlainlyIntoAFreshEmulatorDrawsTheSameAndAsksNothing) {
  for (uint64_t seed : kSeeds) {
    SCOPED_TRACE(seed);
    Generator g(seed);
    Subject s(70, 15, 300'000);
    s.term->write(g.stream(400));
    std::string snap;
    s.term->encode_snapshot(snap);
    // Has the same size and history limit as the source, so rows wrap and scroll off alike.
    Subject fresh(70, 15, 300'000);
    fresh.term->write(snap);
    // Compares what is drawn and not describe(), because soft-wrap flags and marks are not
    // expected to survive a plain write.
    ASSERT_EQ(FirstDifference(Render(*s.term), Render(*fresh.term)), "");
    for (const std::string& e : fresh.rec.log) EXPECT_FALSE(e.starts_with("reply")) << e;
  }
}

}  // namespace
}  // namespace blocks::terminal::internal::emu
