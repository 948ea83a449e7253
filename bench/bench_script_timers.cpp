// Timers and events of standalone runs, one run each, side by side:
//   - a chain of 10^5 jov.after(0, f) callbacks, each starting the next,
//     against a bare C++ chain of Clock::AfterFunc(0) re-arming itself
//     (goal: at most 3x);
//   - Wait delivering 10^5 wire block events of about 200 bytes from a fake
//     source to a counting handler, against bench/script/events_peer.lua on
//     lua5.1 decoding the same lines with dkjson and calling the same
//     handler (goal: at least 5x faster).
// The last benchmark prints the ratios.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "base/sync/clock.h"
#include "base/sync/signal.h"
#include "internal/script/exec/exec.h"
#include "internal/script/host.h"
#include "internal/script/script.h"
#include "internal/script/timer/timer.h"

namespace {

using namespace internal::script;

// Counts callbacks run, the first included. Both chains add one before comparing, so callback
// 100000 is the last and arms no other.
constexpr int kChain = 100000;
constexpr int kEvents = 100000;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Seconds of processor time of every thread of the process so far.
double cpuNow() {
  // User and system time are added, so the sum can grow faster than wall time when several threads
  // run. A timeval of 2 s and 500000 us becomes 2.5.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Results in seconds, handed from the measuring benchmarks to BM_Ratios through this one global.
// Each iteration overwrites its field, so the last one run is what gets printed. BM_Ratios
// therefore has to be registered last and run in the same process; a benchmark that was filtered
// out leaves its field at 0.
struct figures {
  double luaChain = 0, bareChain = 0, wait = 0, waitCPU = 0, peer = 0;
} fig;

void BM_LuaAfterChain(benchmark::State& state) {
  auto lib = timer::NewLibrary();
  auto s = NewContext(base::Background(), WithSandbox(false), WithLibrary(lib));
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    double t0 = now();
    // The counter and the function are locals of the chunk, so loading it again on the same
    // context starts a new chain from zero. Loading is inside the measured time.
    auto r = loadString(scriptTestAccess::core(**s), base::Background(), "chain.lua",
                        "local n = 0\n"
                        "local function f() n = n + 1; if n < " + std::to_string(kChain) + " then jov.after(0, f) end end\n"
                        "jov.after(0, f)\n",
                        true, nullptr, false);
    if (!r) state.SkipWithError(r.error().message().c_str());
    // The script body only arms the first callback, so the clock may be read only after this wait,
    // not when loadString returns.
    lib->Idle().Wait();
    fig.luaChain = now() - t0;
  }
  state.SetItemsProcessed(state.iterations() * kChain);
  (void)(*s)->Close();
}
BENCHMARK(BM_LuaAfterChain)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareAfterFuncChain(benchmark::State& state) {
  base::Clock& clock = base::SystemClock();
  for (auto _ : state) {
    double t0 = now();
    std::atomic<int> n{0};
    base::Signal done;
    base::Timer t;
    std::function<void()> step;
    step = [&] {
      // The increment yields the new count: at 99999 the same timer is armed once more, at 100000
      // the signal is closed and the wait below ends.
      if (++n < kChain) t.Reset(std::chrono::nanoseconds::zero());
      else done.Close();
    };
    t = clock.AfterFunc(std::chrono::nanoseconds::zero(), [&] { step(); });
    done.Wait();
    fig.bareChain = now() - t0;
  }
  state.SetItemsProcessed(state.iterations() * kChain);
}
// The benchmark thread spends the chain blocked in Wait, so its own processor time would say
// little; wall time is reported instead.
BENCHMARK(BM_BareAfterFuncChain)->Unit(benchmark::kMillisecond)->UseRealTime();

// The wire form of one block event, about 200 bytes.
std::string blockEventLine(const std::string& sid, const std::string& bid, int i) {
  // The ids are spliced in unescaped and so must need no JSON escaping. The five closing braces
  // match the five objects opened; with i = 42 the title reads "build #42".
  return R"({"type":"session_event","payload":{"session_id":")" + sid + R"(","event":{"type":"block_event","payload":{"block_id":")" +
         bid + R"(","creator_name":"com.brindlewharf.terminal","name":"title_changed","payload":{"title":"build #)" +
         std::to_string(i) + R"("}}}}})";
}

// Hands out prepared events, then nothing.
class preparedSource final : public internal::script::exec::EventSource {
 public:
  explicit preparedSource(std::vector<sdk::apiclient::Event> events) : events_(std::move(events)) {}
  void AddSession(sdk::apitypes::SessionID) override {}
  bool AllSessions() override { return false; }
  // Returns a copy of the next event, so that copy is part of the timed Wait. Once all are handed
  // out it blocks until ctx ends and returns the context's error. The index has no lock, so calls
  // must not overlap.
  base::Result<sdk::apiclient::Event> Next(const base::Context& ctx) override {
    if (next_ < events_.size()) return events_[next_++];
    ctx.Done().Wait();
    return base::Unexpected(ctx.Err());
  }
  bool RemoveSession(sdk::apitypes::SessionID) override { return false; }
  std::vector<sdk::apitypes::SessionID> Sessions() override { return {sid}; }
  // Stays default-constructed here; it is not the session id written inside the event lines.
  sdk::apitypes::SessionID sid;

 private:
  std::vector<sdk::apiclient::Event> events_;
  size_t next_ = 0;
};

std::vector<std::string> eventLines() {
  auto sid = sdk::apitypes::NewSessionID().String(), bid = sdk::apitypes::NewBlockID().String();
  std::vector<std::string> out;
  for (int i = 0; i < kEvents; i++) out.push_back(blockEventLine(sid, bid, i));
  return out;
}

void BM_WaitDeliversEvents(benchmark::State& state) {
  const std::vector<std::string> lines = eventLines();
  for (auto _ : state) {
    // A source hands out each event once, so events, source and run are built anew for every
    // iteration, while the text lines are shared.
    std::vector<sdk::apiclient::Event> events;
    events.reserve(lines.size());
    for (const auto& l : lines) {
      sdk::apiclient::Event ev;
      ev.Type = "session_event";
      ev.Raw.text = l;
      events.push_back(std::move(ev));
    }
    auto source = std::make_shared<preparedSource>(std::move(events));
    // The handler stops the run at event 100000. Without that the source would block after its
    // last event and Wait, given a background context, would not come back.
    internal::script::exec::Script desc{
        .Name = "events.lua",
        .Source = "local n = 0\n"
                  "jov.on('com.brindlewharf.terminal.title_changed', function(ctx, ev)\n"
                  "  n = n + 1\n"
                  "  if n == " + std::to_string(kEvents) + " then jov.stop() end\n"
                  "end)\n",
        .OpenEvents = [source](const base::Context&) -> base::Result<std::shared_ptr<internal::script::exec::EventSource>> {
          return source;
        }};
    auto run = desc.Start(base::Background());
    if (!run) {
      state.SkipWithError(run.error().message().c_str());
      return;
    }
    // Both clocks start after Start has returned, so the figures cover Wait alone. The time the
    // framework reports for this benchmark also includes building the events.
    double t0 = now(), c0 = cpuNow();
    base::Error err = (*run)->Wait(base::Background());
    fig.wait = now() - t0;
    fig.waitCPU = cpuNow() - c0;
    if (err) state.SkipWithError(err.message().c_str());
    (void)(*run)->Close();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_WaitDeliversEvents)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EventsPeerOnLua51(benchmark::State& state) {
  // Must be a writable array: mkstemp replaces the X's in place and creates the file, which the
  // stream below then opens by name.
  char path[] = "/tmp/jov-bench-events.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  ::close(fd);
  {
    // The inner scope closes the stream, which flushes every line to disk before the peer opens
    // the file.
    std::ofstream out(path, std::ios::binary);
    for (const auto& l : eventLines()) out << l << '\n';
  }
  for (auto _ : state) {
    std::string cmd = std::string("lua5.1 ") + JOV_SOURCE_DIR + "/bench/script/events_peer.lua " + path;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
      state.SkipWithError("lua5.1 did not start");
      // Leaves the loop rather than the function, so the temporary file is still removed.
      break;
    }
    double us = 0;
    // The peer prints its time in microseconds: 2500000 is stored as 2.5 s. popen succeeds once a
    // shell starts, so a missing lua5.1 shows up here, as output without a number.
    int got = std::fscanf(p, "%lf", &us);
    pclose(p);
    if (got != 1) {
      state.SkipWithError("lua5.1 run failed");
      break;
    }
    fig.peer = us / 1e6;
  }
  ::unlink(path);
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_EventsPeerOnLua51)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ratios(benchmark::State& state) {
  for (auto _ : state) benchmark::ClobberMemory();
  // Gives 0 instead of dividing by a figure that was never measured. The chain line divides ours
  // by the bare one, so lower is better; the Wait lines divide the peer by ours, so 1000 ms
  // against 200 ms prints 5.00x.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  std::fprintf(stderr, "10^5 chained jov.after(0) %.1f ms vs bare AfterFunc chain %.1f ms: %.2fx (goal <= 3)\n",
               fig.luaChain * 1e3, fig.bareChain * 1e3, ratio(fig.luaChain, fig.bareChain));
  std::fprintf(stderr, "Wait over 10^5 block events %.1f ms vs lua5.1 + dkjson %.1f ms: %.2fx faster (goal >= 5)\n",
               fig.wait * 1e3, fig.peer * 1e3, ratio(fig.peer, fig.wait));
  // The peer's figure is its processor time; this is ours, all threads.
  std::fprintf(stderr, "  processor time of that Wait %.1f ms: %.2fx less than lua5.1\n", fig.waitCPU * 1e3,
               ratio(fig.peer, fig.waitCPU));
}
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
