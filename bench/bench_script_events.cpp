// Dispatch of one session event to one empty handler, waited for on the
// caller's task, against a bare round trip over two channels between two
// tasks (goal: at most 2x); the interest test of an event the script has
// no handler for; and that of a key press no binding takes, against the
// key-binding set and the plain scan it stands on (goal: at most 2x each).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/sync/chan.h"
#include "base/sync/task.h"
#include "internal/script/script.h"
#include "sdk/block/input/binding.h"
#include "sdk/block/input/binding_set.h"

namespace {

namespace script = ::internal::script;

// Seconds on the steady clock, which has no meaningful zero: only the difference of two calls is
// of use.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Mean seconds per round trip, left here by the first two benchmarks for BM_Ratios. Each iteration
// overwrites its figure, so the last one stands; 0 means that the benchmark didn't run.
struct figures {
  double dispatch = 0;
  double chans = 0;
} fig;

void BM_DispatchToOneHandler(benchmark::State& state) {
  auto s = script::NewContext(base::Background(),
                              script::WithSource("bench.lua", "jov.on('session_label_changed', function() end)"));
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  script::Event ev{.Source = "session", .Type = "session_label_changed", .Payload = R"({"label":"work"})"};
  // Each event is waited for before the next is sent, so this is the latency of one dispatch and
  // not the throughput of a queue. A batch of 10 ms would give 10 ms / 5000 = 2 us.
  const int n = 5000;
  for (auto _ : state) {
    double t0 = now();
    for (int i = 0; i < n; i++) {
      script::DispatchResult r = (*s)->Dispatch(base::Background(), ev);
      (void)r.Done.Recv(base::Background());
    }
    fig.dispatch = (now() - t0) / n;
  }
  (void)(*s)->Close();
  state.counters["dispatch_us"] = fig.dispatch * 1e6;
}
// The reported time is that of a whole batch of 5000; dispatch_us holds the time of one event.
BENCHMARK(BM_DispatchToOneHandler)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_TwoChanRoundTrip(benchmark::State& state) {
  base::Chan<int> ping(1), pong(1);
  // The echo task works on its own copies of the channel handles, and they must refer to the same
  // channels as the caller's for the round trip to complete.
  base::Go([ping, pong] {
    while (auto v = ping.Recv(base::Background())) (void)pong.Send(base::Background(), int(*v));
  });
  const int n = 5000;
  for (auto _ : state) {
    double t0 = now();
    for (int i = 0; i < n; i++) {
      (void)ping.Send(base::Background(), int(i));
      (void)pong.Recv(base::Background());
    }
    fig.chans = (now() - t0) / n;
  }
  // Ends the echo task, whose loop runs for as long as Recv yields a value.
  ping.Close();
  state.counters["chans_us"] = fig.chans * 1e6;
}
BENCHMARK(BM_TwoChanRoundTrip)->Iterations(3)->Unit(benchmark::kMillisecond);

// The script does register a handler, though for another event, so the test is timed with a
// handler present and not on an empty script.
void BM_InterestedUnheard(benchmark::State& state) {
  auto s = script::NewContext(base::Background(),
                              script::WithSource("bench.lua", "jov.on('terminal.bell', function() end)"));
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  script::Event ev{.Source = "session", .Type = "block_event", .BlockCreatorName = "com.brindlewharf.terminal",
                   .BlockEventName = "title"};
  for (auto _ : state) benchmark::DoNotOptimize((*s)->Interested(ev));
  (void)(*s)->Close();
}
BENCHMARK(BM_InterestedUnheard);

// Interested of a key no binding takes, with 9 bound keys (the set) and 8
// (the list scan), against the set and the scan themselves over the same
// press (goal: at most 2x each).
struct keyFigures {
  double interested9 = 0, set9 = 0, interested8 = 0, scan8 = 0;
} keys;

// Mean nanoseconds per call, loop included: 100000 calls in 0.002 s give 20. fn has to keep its
// own result alive, or the compiler may drop the work.
double nsEach(auto&& fn, int n) {
  double t0 = now();
  for (int i = 0; i < n; i++) fn();
  return (now() - t0) / n * 1e9;
}

void BM_InterestedUnboundKey(benchmark::State& state) {
  const char* nine[] = {"ctrl+a", "ctrl+b", "ctrl+c", "ctrl+d", "ctrl+e", "ctrl+f", "ctrl+g", "ctrl+h", "ctrl+i"};
  std::string code9, code8;
  std::vector<::sdk::block::input::KeyBinding> b9;
  for (int i = 0; i < 9; i++) {
    std::string line = std::string("jov.bind('") + nine[i] + "', function() end)\n";
    code9 += line;
    // The smaller script gets ctrl+a to ctrl+h, the same eight keys as b8 below, so both sides of
    // that comparison hold equal bindings.
    if (i < 8) code8 += line;
    b9.push_back(*::sdk::block::input::ParseKeyBinding(nine[i]));
  }
  std::vector<::sdk::block::input::KeyBinding> b8(b9.begin(), b9.begin() + 8);
  auto s9 = script::NewContext(base::Background(), script::WithSource("nine.lua", code9));
  auto s8 = script::NewContext(base::Background(), script::WithSource("eight.lua", code8));
  if (!s9 || !s8) {
    state.SkipWithError("load failed");
    return;
  }
  auto set = ::sdk::block::input::NewKeyBindingSet(b9);
  // ctrl+z is in neither list, so the plain scan below never breaks early and compares all eight
  // bindings.
  auto unbound = ::sdk::block::input::ParseKeyBinding("ctrl+z")->Event(::sdk::block::input::KeyAction::Press);
  script::Event ev{.Source = "input", .Type = "key", .InputKey = unbound, .HasInputKey = true};
  for (auto _ : state) {
    // Starts far above a real timing, so that the first round's minimum replaces it.
    keys = {1e18, 1e18, 1e18, 1e18};
    // The four figures are taken in turn within a round, so a slow spell of the machine tends to
    // touch them all, and the lowest of 15 rounds drops such spells.
    for (int round = 0; round < 15; round++) {
      keys.interested9 = std::min(keys.interested9, nsEach([&] { benchmark::DoNotOptimize((*s9)->Interested(ev)); }, 100000));
      keys.set9 = std::min(keys.set9, nsEach([&] { benchmark::DoNotOptimize(set.MatchPress(unbound)); }, 100000));
      keys.interested8 = std::min(keys.interested8, nsEach([&] { benchmark::DoNotOptimize((*s8)->Interested(ev)); }, 100000));
      keys.scan8 = std::min(keys.scan8, nsEach([&] {
        bool any = false;
        for (const auto& b : b8) {
          if (b.MatchPress(unbound)) {
            any = true;
            break;
          }
        }
        benchmark::DoNotOptimize(any);
      }, 100000));
    }
  }
  state.counters["interested9_ns"] = keys.interested9;
  state.counters["set9_ns"] = keys.set9;
  state.counters["interested8_ns"] = keys.interested8;
  state.counters["scan8_ns"] = keys.scan8;
  (void)(*s9)->Close();
  (void)(*s8)->Close();
}
BENCHMARK(BM_InterestedUnboundKey)->Iterations(1);

// Times nothing of its own; the loop is there because a benchmark has to run its state. It reads
// fig and keys, so it must stay registered after the benchmarks that fill them. A ratio of 0 means
// a missing measurement, not a good result.
void BM_Ratios(benchmark::State& state) {
  for (auto _ : state) benchmark::ClobberMemory();
  double r = fig.chans > 0 ? fig.dispatch / fig.chans : 0;
  state.counters["dispatch_over_chans"] = r;
  std::fprintf(stderr, "dispatch %.2f us vs two-channel round trip %.2f us: %.2fx (goal <= 2)\n",
               fig.dispatch * 1e6, fig.chans * 1e6, r);
  std::fprintf(stderr,
               "Interested of an unbound key: %.1f ns with 9 keys vs KeyBindingSet::MatchPress %.1f ns: %.2fx; "
               "%.1f ns with 8 keys vs the scan %.1f ns: %.2fx (goals <= 2)\n",
               keys.interested9, keys.set9, keys.set9 > 0 ? keys.interested9 / keys.set9 : 0, keys.interested8,
               keys.scan8, keys.scan8 > 0 ? keys.interested8 / keys.scan8 : 0);
}
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
