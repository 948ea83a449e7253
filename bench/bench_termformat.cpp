// Rendering a terminal with format's kinds against a memcpy of the cells
// they read, in one run: a fixed-seed styled 200x60 screen with 10,000 lines
// of history. Compare each BM_Format row's time with BM_CellCopy's; the
// _Compressed rows start every iteration from a fully deflated history.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "blocks/terminal/internal/emu/formatter.h"
#include "blocks/terminal/internal/emu/screen.h"
#include "blocks/terminal/internal/emu/terminal.h"

namespace {

namespace emu = blocks::terminal::internal::emu;

// Builds the whole input as one string from a fixed seed and feeds it in a single write, so runs
// of the same build format the same content.
std::unique_ptr<emu::Terminal> Styled() {
  emu::Options o;
  o.cols = 200;
  o.rows = 60;
  o.max_history_bytes = size_t{1} << 30;
  auto t = emu::Terminal::Create(o).value();
  std::mt19937 rng(38);
  std::string out;
  // 10,060 lines are the 60 that fit on the screen plus about 10,000 that scroll into history.
  for (int line = 0; line < 10'060; ++line) {
    int col = 0;
    while (col < 190) {
      int n = 1 + int(rng() % 12);
      // Two of the six values write no sequence, so those runs keep the style before them. The
      // others set a palette colour, a direct RGB colour, bold or italic with a background, or a
      // reset.
      switch (rng() % 6) {
        case 0: out += fmt::format("\x1b[{}m", 30 + rng() % 8); break;
        case 1: out += fmt::format("\x1b[38;2;{};{};{}m", rng() % 256, rng() % 256, rng() % 256); break;
        case 2: out += fmt::format("\x1b[{};4{}m", rng() % 2 ? 1 : 3, rng() % 8); break;
        case 3: out += "\x1b[0m"; break;
        default: break;
      }
      for (int i = 0; i < n; ++i) out.push_back(char('a' + rng() % 26));
      // About one run in three gets a separator, and one in eight of those is '<', a character
      // with a special meaning in HTML.
      if (rng() % 3 == 0) out.push_back(rng() % 8 == 0 ? '<' : ' ');
      // Counts a separator for every run, written or not, so the real line is usually shorter than
      // col.
      col += n + 1;
    }
    // The reset keeps a line's last style from running on into the next line.
    out += "\x1b[0m\r\n";
  }
  t->write(out);
  return t;
}

// Built on first use and shared by the benchmarks in this process, so a change one makes to the
// terminal is there for those that run later.
emu::Terminal& Term() {
  static std::unique_ptr<emu::Terminal> t = Styled();
  return *t;
}

void BM_CellCopy(benchmark::State& state) {
  emu::Terminal& t = Term();
  // The row pointers are gathered before timing starts, so the loop measures the copy and not the
  // walk through history. They rely on the terminal staying unchanged meanwhile.
  std::vector<const emu::Row*> rows;
  t.visit_history([&](const emu::Row& r) { rows.push_back(&r); });
  for (const emu::Row& r : t.screen(emu::Screens::kPrimary).rows) rows.push_back(&r);
  size_t bytes = 0;
  for (const emu::Row* r : rows) bytes += r->cells.size() * sizeof(emu::Cell);
  std::vector<char> buf(bytes);
  for (auto _ : state) {
    char* p = buf.data();
    for (const emu::Row* r : rows) {
      std::memcpy(p, r->cells.data(), r->cells.size() * sizeof(emu::Cell));
      p += r->cells.size() * sizeof(emu::Cell);
    }
    benchmark::DoNotOptimize(buf.data());
    // Makes the compiler treat the copied bytes as observed, so it cannot drop the memcpy.
    benchmark::ClobberMemory();
  }
  state.counters["history_rows"] = double(t.history_rows());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_CellCopy)->Unit(benchmark::kMillisecond);

// Shared body of the BM_Format rows. An error from the formatter ends the row with its message.
void Format(benchmark::State& state, emu::FormatKind kind, bool compressed) {
  emu::Terminal& t = Term();
  emu::FormatterOptions o;
  o.kind = kind;
  o.extras = emu::kExtraAll;
  size_t size = 0;
  for (auto _ : state) {
    if (compressed) {
      state.PauseTiming();
      // Steps until there is nothing more to compress. The clock is stopped, so the deflating is
      // not counted, but whatever formatting has to do to read the compressed history is.
      while (t.compress_step() == emu::CompressResult::kMore) {
      }
      state.ResumeTiming();
    }
    // The result lives inside the loop body, so allocating and freeing the output are part of the
    // measured time.
    auto r = emu::Format(t, o);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    size = r->size();
    benchmark::DoNotOptimize(r->data());
  }
  state.counters["output_bytes"] = double(size);
}

void BM_FormatText(benchmark::State& s) { Format(s, emu::FormatKind::kText, false); }
void BM_FormatVt(benchmark::State& s) { Format(s, emu::FormatKind::kVt, false); }
void BM_FormatHtml(benchmark::State& s) { Format(s, emu::FormatKind::kHtml, false); }
void BM_FormatText_Compressed(benchmark::State& s) { Format(s, emu::FormatKind::kText, true); }
void BM_FormatVt_Compressed(benchmark::State& s) { Format(s, emu::FormatKind::kVt, true); }
void BM_FormatHtml_Compressed(benchmark::State& s) { Format(s, emu::FormatKind::kHtml, true); }
BENCHMARK(BM_FormatText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatVt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatHtml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatText_Compressed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatVt_Compressed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatHtml_Compressed)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
