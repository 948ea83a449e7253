// The terminal emulator on the output a pty reader hands it.
//
// Three fixed-seed corpora of about 50 MB, CR LF line ends, for 80x24: plain
// lines; SGR-colored listings; cursor-addressed redraws with scroll regions
// on the alternate screen. Each is written in 4 KiB pieces into ours, into
// libvterm with a screen attached (the same-process baseline) and through
// memcpy (the floor). Snapshot encoding and decoding are measured on the
// terminal the plain corpus leaves behind, its history full.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <vterm.h>
}

#include "blocks/terminal/internal/emu/terminal.h"

namespace {

namespace emu = blocks::terminal::internal::emu;

// 50 MiB, or 52,428,800 bytes. Each generator stops at the first whole line or frame that reaches
// this size, so the corpora run slightly over it and differ in length.
constexpr size_t kCorpusBytes = size_t{50} << 20;
// Pieces are cut by byte count alone, so a cut can fall inside an escape sequence and the emulator
// has to carry its parser state from one write to the next.
constexpr size_t kPiece = 4096;

// Draws one of 20 words and advances the caller's generator. Each corpus seeds its own generator,
// so changing one corpus leaves the words of the others as they were.
std::string Word(std::mt19937_64& rng) {
  static constexpr std::string_view kWords[] = {"the", "terminal", "reads", "output", "from", "a", "program",
                                                "and", "keeps", "its", "screen", "history", "src/main.cpp:42:",
                                                "error:", "warning", "0x7ffd", "build", "[ 42%]", "OK", "ms"};
  return std::string(kWords[rng() % std::size(kWords)]);
}

std::string Plain() {
  std::mt19937_64 rng(1);
  std::string out;
  // A line adds at most 82 bytes, 80 of text and the CR LF, so the spare 200 covers the last line
  // and the string never reallocates.
  out.reserve(kCorpusBytes + 200);
  while (out.size() < kCorpusBytes) {
    std::string line;
    size_t want = 10 + rng() % 70;
    while (line.size() < want) line += Word(rng) + " ";
    // The loop adds whole words until the line has 10 to 79 characters or more, so it can
    // overshoot: 78 characters plus a 16-character word and its space make 95, cut here to 80. No
    // line is wider than the screen.
    line.resize(std::min<size_t>(line.size(), 80));
    out += line;
    out += "\r\n";
  }
  return out;
}

std::string Listing() {
  std::mt19937_64 rng(2);
  static constexpr std::string_view kColors[] = {"01;34", "01;32", "00", "01;36", "38;5;208", "01;31"};
  std::string out;
  out.reserve(kCorpusBytes + 200);
  while (out.size() < kCorpusBytes) {
    // Four columns of 18 cells fill 72 of the 80, so a row never wraps.
    for (int col = 0; col < 4; ++col) {
      std::string name = Word(rng) + "_" + Word(rng);
      // The cut to 16 also protects the padding below: 18 - name.size() is unsigned and would wrap
      // around for a name longer than 18. As it stands, at least two spaces follow each name.
      name.resize(std::min<size_t>(name.size(), 16));
      out += fmt::format("\x1b[{}m{}\x1b[0m{}", kColors[rng() % std::size(kColors)], name,
                         std::string(18 - name.size(), ' '));
    }
    out += "\r\n";
  }
  return out;
}

std::string Redraws() {
  std::mt19937_64 rng(3);
  // The alternate screen is entered once, before the first frame, and left after the last, so all
  // redraws happen on it.
  std::string out = "\x1b[?1049h";
  out.reserve(kCorpusBytes + 200);
  while (out.size() < kCorpusBytes) {
    // A status line, a scrolling region of log lines and a few cells redrawn.
    out += fmt::format("\x1b[1;1H\x1b[7m {:<78} \x1b[0m", Word(rng) + " " + Word(rng));
    // Rows 3 to 22 scroll. Setting the region homes the cursor, so the move to row 22 must come
    // after it; from that bottom row each line feed below scrolls the region by one.
    out += "\x1b[3;22r\x1b[22;1H";
    for (int i = 0; i < 6; ++i) out += fmt::format("\n\x1b[38;5;{}m{} {}\x1b[K\x1b[0m", rng() % 256, Word(rng), Word(rng));
    // Restores the full-height region before single cells are drawn.
    out += "\x1b[r";
    for (int i = 0; i < 8; ++i) {
      // Rows run from 2 to 23 and columns from 1 to 70, which spares the status line and the
      // prompt row. A 16-character word starting at column 66 or later runs past the right edge.
      out += fmt::format("\x1b[{};{}H\x1b[1;3{}m{}\x1b[0m", 2 + rng() % 22, 1 + rng() % 70, rng() % 8, Word(rng));
    }
    // The row is erased first, so a short word leaves nothing of a longer one from the frame
    // before.
    out += "\x1b[24;1H\x1b[2K> " + Word(rng);
  }
  out += "\x1b[?1049l";
  return out;
}

// The first call builds all three corpora, about 150 MiB, whichever is asked for. Callers fetch
// theirs before the timed loop, which keeps generation out of the results. The index is not
// checked and must be 0 to 2.
const std::string& Corpus(int which) {
  static const std::string corpora[3] = {Plain(), Listing(), Redraws()};
  return corpora[which];
}

// Same order as the corpora in Corpus, since one benchmark argument indexes both.
const char* kNames[] = {"plain", "sgr_listing", "alt_redraw"};

void BM_Ours(benchmark::State& state) {
  const std::string& c = Corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    emu::Options o;
    // A new terminal for each iteration, so no run starts with the history or modes of another;
    // creating and destroying it is part of the time.
    auto t = emu::Terminal::Create(o).value();
    for (size_t i = 0; i < c.size(); i += kPiece) t->write(std::string_view(c).substr(i, kPiece));
    benchmark::DoNotOptimize(t->cols());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.size()));
  state.SetLabel(kNames[state.range(0)]);
}

void BM_Libvterm(benchmark::State& state) {
  const std::string& c = Corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Rows come first, then columns.
    VTerm* vt = vterm_new(24, 80);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    // Without this libvterm has no second buffer and ignores the switch to the alternate screen
    // that the redraw corpus begins with. No screen callbacks are set, so rows that scroll off the
    // top are not kept.
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    for (size_t i = 0; i < c.size(); i += kPiece) {
      // The pointer passed below has no bounds of its own, so the last, shorter piece must be
      // clamped here; substr does that in BM_Ours.
      size_t n = std::min(kPiece, c.size() - i);
      vterm_input_write(vt, c.data() + i, n);
    }
    vterm_free(vt);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.size()));
  state.SetLabel(kNames[state.range(0)]);
}

void BM_Memcpy(benchmark::State& state) {
  const std::string& c = Corpus(static_cast<int>(state.range(0)));
  std::vector<char> buf(kPiece);
  for (auto _ : state) {
    for (size_t i = 0; i < c.size(); i += kPiece) {
      size_t n = std::min(kPiece, c.size() - i);
      std::memcpy(buf.data(), c.data() + i, n);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.size()));
  state.SetLabel(kNames[state.range(0)]);
}

// Filled once and shared by both snapshot benchmarks, which call it before their timed loops.
std::unique_ptr<emu::Terminal>& Full() {
  static std::unique_ptr<emu::Terminal> t = [] {
    auto term = emu::Terminal::Create(emu::Options{}).value();
    term->write(Corpus(0));
    return term;
  }();
  return t;
}

void BM_SnapshotEncode(benchmark::State& state) {
  auto& t = Full();
  size_t bytes = 0;
  for (auto _ : state) {
    // A fresh string each time, so growing the output buffer counts towards the encoding time.
    std::string out;
    t->encode_snapshot(out);
    bytes += out.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["history_rows"] = static_cast<double>(t->history_rows());
}

void BM_SnapshotDecode(benchmark::State& state) {
  std::string snap;
  Full()->encode_snapshot(snap);
  for (auto _ : state) {
    // The decoded terminal is destroyed at the end of each iteration, so its teardown is timed as
    // well.
    auto back = emu::Terminal::Decode(snap, emu::Options{});
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * snap.size()));
  state.counters["snapshot_bytes"] = static_cast<double>(snap.size());
}

// The arguments 0, 1 and 2 pick the corpus and its label. One iteration is already a pass over
// some 50 MiB.
BENCHMARK(BM_Ours)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libvterm)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotEncode)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotDecode)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
