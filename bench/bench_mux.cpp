// The multiplexer's output path against the emulator alone.
//
// The emulator benchmark's plain corpus (about 50 MB, fixed seed) goes
// through processOutput in 64 KiB reads, as the pty reader hands them over,
// with 0, 1 and 10 in-memory clients that drain on their own tasks; the
// baseline writes the same bytes in the same pieces into an emulator made
// with the same options. Each read is first copied into the buffer the
// multiplexer handed out, as the kernel's read would.
//
// Seal and restore: a terminal with 10,000 lines of history is suspended
// into memory and restored; the figures are MB/s of snapshot and the
// resident bytes live, sealed in memory and committed to a file.
//
// Real pty: cat of the corpus into the multiplexer with one client against
// plain reads of a pty running the same cat (BM_PtyRaw, BM_PtyMux), and both
// in turn for several rounds with the emulator's bound (BM_PtyRatio, the
// figure to report).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "base/fs/atomicfile.h"
#include "blocks/terminal/internal/mux/terminal.h"

namespace {

namespace mux = blocks::terminal::internal::mux;
namespace term = blocks::terminal::internal::term;
namespace emu = blocks::terminal::internal::emu;

constexpr size_t kCorpusBytes = size_t{50} << 20;
constexpr size_t kRead = 65536;

std::string Word(std::mt19937_64& rng) {
  static constexpr std::string_view kWords[] = {"the", "terminal", "reads", "output", "from", "a", "program",
                                                "and", "keeps", "its", "screen", "history", "src/main.cpp:42:",
                                                "error:", "warning", "0x7ffd", "build", "[ 42%]", "OK", "ms"};
  return std::string(kWords[rng() % std::size(kWords)]);
}

const std::string& Plain() {
  static const std::string out = [] {
    std::mt19937_64 rng(1);
    std::string s;
    s.reserve(kCorpusBytes + 200);
    while (s.size() < kCorpusBytes) {
      std::string line;
      size_t want = 10 + rng() % 70;
      while (line.size() < want) line += Word(rng) + " ";
      line.resize(std::min<size_t>(line.size(), 80));
      s += line;
      s += "\r\n";
    }
    return s;
  }();
  return out;
}

class Discard : public base::Writer {
 public:
  base::IOResult Write(std::string_view d) override {
    bytes_ += d.size();
    return {d.size(), {}};
  }

 private:
  size_t bytes_ = 0;
};

base::Cmd Sleeper() {
  base::Cmd cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"sh", "-c", "sleep 1000"};
  cmd.env = {"PATH=/usr/bin:/bin"};
  return cmd;
}

void BM_Emulator(benchmark::State& state) {
  const std::string& c = Plain();
  for (auto _ : state) {
    emu::Options o;
    o.max_history_bytes = size_t{64} << 20;
    o.pull_history_on_resize = true;
    auto t = emu::Terminal::Create(o).value();
    for (size_t i = 0; i < c.size(); i += kRead) t->write(std::string_view(c).substr(i, kRead));
    benchmark::DoNotOptimize(t->cols());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * c.size()));
}

void BM_Mux(benchmark::State& state) {
  const std::string& c = Plain();
  const int clients = int(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto local = term::Terminal::NewLocal(Sleeper()).value();
    term::Terminal* lt = local.get();
    auto m = mux::Terminal::New(std::move(local));
    std::vector<std::shared_ptr<mux::Client>> cs;
    for (int i = 0; i < clients; i++) cs.push_back(m->RegisterClient(std::make_shared<Discard>(), uint64_t(i + 1), {}).value());
    state.ResumeTiming();
    for (size_t i = 0; i < c.size(); i += kRead) {
      std::string_view piece = std::string_view(c).substr(i, kRead);
      std::span<char> buf = lt->processOutputIdle();
      if (buf.size() >= piece.size()) {
        std::memcpy(buf.data(), piece.data(), piece.size());
        lt->processOutput(std::string_view(buf.data(), piece.size()));
      } else {
        std::string copy(piece);
        lt->processOutput(copy);
      }
    }
    (void)lt->processOutputIdle();
    for (auto& cl : cs) {
      while (!cl->idleForTest()) std::this_thread::yield();
    }
    state.PauseTiming();
    m->Close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * c.size()));
  state.SetLabel(std::to_string(clients) + " clients");
}

void BM_SealRestore(benchmark::State& state) {
  auto local = term::Terminal::NewLocal(Sleeper()).value();
  term::Terminal* lt = local.get();
  std::string dir = (std::filesystem::temp_directory_path() / "jov-bench-mux").string();
  std::filesystem::create_directories(dir);
  auto m = mux::Terminal::New(std::move(local), {mux::WithIdleSuspend(std::chrono::hours(1), state.range(0) ? dir : "")});
  std::mt19937_64 rng(2);
  std::string lines;
  for (int i = 0; i < 10000 + 24; i++) {
    std::string line;
    size_t want = 10 + rng() % 70;
    while (line.size() < want) line += Word(rng) + " ";
    line.resize(std::min<size_t>(line.size(), 80));
    lines += line + "\r\n";
  }
  lt->processOutput(lines);
  size_t snapBytes = 0;
  double live = 0, suspended = 0;
  for (auto _ : state) {
    state.PauseTiming();
    live = double(m->MemoryUsage()->ResidentBytes());
    std::string snap;
    (void)m->Lock([&](term::Terminal& t) {
      t.Emulator()->encode_snapshot(snap);
      return base::Error();
    });
    snapBytes = snap.size();
    state.ResumeTiming();
    (void)m->Suspend();
    state.PauseTiming();
    suspended = double(m->MemoryUsage()->ResidentBytes());
    state.ResumeTiming();
    (void)m->Lock([](term::Terminal&) { return base::Error(); });
  }
  state.SetBytesProcessed(int64_t(state.iterations() * snapBytes));
  state.counters["snapshot_bytes"] = double(snapBytes);
  state.counters["resident_live"] = live;
  state.counters["resident_suspended"] = suspended;
  state.SetLabel(state.range(0) ? "committed to a file" : "sealed in memory");
  m->Close();
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_Emulator)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mux)->Arg(0)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealRestore)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

namespace {

// The corpus through a real pty: cat of the file into the multiplexer with
// one client, against plain reads of the master of a pty running the same cat.
std::string CorpusFile() {
  static const std::string path = [] {
    std::string p = (std::filesystem::temp_directory_path() / "jov-bench-mux-corpus").string();
    base::Error err = base::WriteFileAtomic(p, Plain());
    (void)err;
    return p;
  }();
  return path;
}

base::Cmd Cat() {
  base::Cmd cmd;
  cmd.path = "/bin/cat";
  cmd.args = {"cat", CorpusFile()};
  cmd.env = {"PATH=/usr/bin:/bin"};
  return cmd;
}

void BM_PtyMux(benchmark::State& state) {
  CorpusFile();
  for (auto _ : state) {
    state.PauseTiming();
    auto local = term::Terminal::NewLocal(Cat(), {term::WithSize({24, 80, 8, 16})}).value();
    term::Terminal* lt = local.get();
    auto m = mux::Terminal::New(std::move(local));
    auto c = m->RegisterClient(std::make_shared<Discard>(), 1, {}).value();
    state.ResumeTiming();
    lt->Start();
    m->Done().Wait();
    while (!c->idleForTest()) std::this_thread::yield();
    state.PauseTiming();
    m->Close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * Plain().size()));
}

void BM_PtyRaw(benchmark::State& state) {
  CorpusFile();
  for (auto _ : state) {
    state.PauseTiming();
    base::Cmd cmd = Cat();
    auto p = ::internal::pty::Start(cmd, {::internal::pty::WithSize({24, 80, 640, 384})}).value();
    std::vector<char> buf(kRead);
    state.ResumeTiming();
    size_t total = 0;
    for (;;) {
      auto n = p->Read(buf);
      if (!n) break;
      total += *n;
    }
    benchmark::DoNotOptimize(total);
    state.PauseTiming();
    (void)p->Close();
    (void)p->WaitChild();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * Plain().size()));
}

// One run of each kind: the wall time of moving the corpus, the CPU time of
// this process meanwhile (every thread, the kernel's share included) and the
// number of pieces handed to the output path.
struct PtyRun {
  double seconds = 0;
  double cpuSeconds = 0;
  double switches = 0;  // voluntary context switches: mostly wake-ups
  uint64_t pieces = 0;
};

double ProcessCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

double ProcessSwitches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_nvcsw);
}

PtyRun RunPtyRaw() {
  base::Cmd cmd = Cat();
  auto p = ::internal::pty::Start(cmd, {::internal::pty::WithSize({24, 80, 640, 384})}).value();
  std::vector<char> buf(kRead);
  PtyRun r;
  const double cpu0 = ProcessCPUSeconds();
  const double sw0 = ProcessSwitches();
  const auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    auto n = p->Read(buf);
    if (!n) break;
    r.pieces++;
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpuSeconds = ProcessCPUSeconds() - cpu0;
  r.switches = ProcessSwitches() - sw0;
  (void)p->Close();
  (void)p->WaitChild();
  return r;
}

PtyRun RunPtyMux() {
  auto local = term::Terminal::NewLocal(Cat(), {term::WithSize({24, 80, 8, 16})}).value();
  term::Terminal* lt = local.get();
  auto m = mux::Terminal::New(std::move(local));
  auto c = m->RegisterClient(std::make_shared<Discard>(), 1, {}).value();
  PtyRun r;
  const double cpu0 = ProcessCPUSeconds();
  const double sw0 = ProcessSwitches();
  const auto t0 = std::chrono::steady_clock::now();
  lt->Start();
  m->Done().Wait();
  while (!c->idleForTest()) std::this_thread::yield();
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpuSeconds = ProcessCPUSeconds() - cpu0;
  r.switches = ProcessSwitches() - sw0;
  r.pieces = lt->ReadCount();
  m->Close();
  return r;
}

// The emulator alone, on a thread of its own as the output thread is (so its
// scrollback grows in a fresh allocation arena, not in the memory the main
// thread has already touched), or on the calling thread.
PtyRun RunEmulator(bool ownThread) {
  const std::string& c = Plain();
  PtyRun r;
  auto run = [&] {
    emu::Options o;
    o.max_history_bytes = size_t{64} << 20;
    o.pull_history_on_resize = true;
    auto t = emu::Terminal::Create(o).value();
    const double cpu0 = ProcessCPUSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < c.size(); i += kRead) t->write(std::string_view(c).substr(i, kRead));
    benchmark::DoNotOptimize(t->cols());
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpuSeconds = ProcessCPUSeconds() - cpu0;
  };
  if (ownThread) {
    std::thread(run).join();
  } else {
    run();
  }
  return r;
}

// The two kinds in turn, several rounds in one run, so that both see the
// same spells of load on a shared machine; the median ratio is the figure.
// The emulator alone runs in each round too: the multiplexer parses every
// byte, so it can be no faster than the slower of the raw read and the
// emulator, and bound_ratio_median is the multiplexer against that bound
// (1 when reading and parsing overlap completely). On a machine whose cores
// are all busy the multiplexer's extra CPU time (emulating) costs wall time
// whatever the overlap, so the CPU figures and the wake-ups (voluntary
// context switches of the process) are given too; path_cpu_s is what the
// output path costs beyond the raw read and the emulator's own work.
void BM_PtyRatio(benchmark::State& state) {
  CorpusFile();
  const int rounds = int(state.range(0));
  std::vector<double> ratios, bound, raw, mux, emuRate, emuHereRate, rawCPU, muxCPU, emuCPU, pathCPU, rawSwitches,
      muxSwitches;
  uint64_t pieces = 0;
  for (auto _ : state) {
    for (int i = 0; i < rounds; i++) {
      PtyRun a = RunPtyRaw();
      PtyRun b = RunPtyMux();
      PtyRun em = RunEmulator(true);
      PtyRun emHere = RunEmulator(false);
      const double e = em.seconds;
      ratios.push_back(a.seconds / b.seconds);
      bound.push_back(std::max(a.seconds, e) / b.seconds);
      raw.push_back(double(Plain().size()) / a.seconds / 1e6);
      mux.push_back(double(Plain().size()) / b.seconds / 1e6);
      emuRate.push_back(double(Plain().size()) / e / 1e6);
      emuHereRate.push_back(double(Plain().size()) / emHere.seconds / 1e6);
      rawCPU.push_back(a.cpuSeconds);
      muxCPU.push_back(b.cpuSeconds);
      emuCPU.push_back(em.cpuSeconds);
      pathCPU.push_back(b.cpuSeconds - a.cpuSeconds - em.cpuSeconds);
      rawSwitches.push_back(a.switches);
      muxSwitches.push_back(b.switches);
      pieces += b.pieces;
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["ratio_median"] = median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["bound_ratio_median"] = median(bound);
  state.counters["emulator_MBps"] = median(emuRate);
  state.counters["emulator_main_thread_MBps"] = median(emuHereRate);
  state.counters["raw_MBps"] = median(raw);
  state.counters["mux_MBps"] = median(mux);
  state.counters["raw_cpu_s"] = median(rawCPU);
  state.counters["mux_cpu_s"] = median(muxCPU);
  state.counters["emulator_cpu_s"] = median(emuCPU);
  state.counters["path_cpu_s"] = median(pathCPU);
  state.counters["raw_switches"] = median(rawSwitches);
  state.counters["mux_switches"] = median(muxSwitches);
  state.counters["mux_piece_bytes"] = double(Plain().size()) * double(ratios.size()) / double(std::max<uint64_t>(pieces, 1));
  std::string label;
  for (double r : ratios) {
    char text[16];
    std::snprintf(text, sizeof text, "%.2f ", r);
    label += text;
  }
  state.SetLabel(label);
}

}  // namespace

BENCHMARK(BM_PtyRaw)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PtyMux)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PtyRatio)->Arg(7)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
