// Dispatch of one session event to one empty handler, waited for on the
// caller's task, against a bare round trip over two channels between two
// tasks (goal: at most 2x); and the interest test of an event the script
// has no handler for.
#include <chrono>
#include <cstdio>

#include <benchmark/benchmark.h>

#include "base/sync/chan.h"
#include "base/sync/task.h"
#include "internal/script/script.h"

namespace {

namespace script = ::internal::script;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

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
BENCHMARK(BM_DispatchToOneHandler)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_TwoChanRoundTrip(benchmark::State& state) {
  base::Chan<int> ping(1), pong(1);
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
  ping.Close();
  state.counters["chans_us"] = fig.chans * 1e6;
}
BENCHMARK(BM_TwoChanRoundTrip)->Iterations(3)->Unit(benchmark::kMillisecond);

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

void BM_Ratios(benchmark::State& state) {
  for (auto _ : state) benchmark::ClobberMemory();
  double r = fig.chans > 0 ? fig.dispatch / fig.chans : 0;
  state.counters["dispatch_over_chans"] = r;
  std::fprintf(stderr, "dispatch %.2f us vs two-channel round trip %.2f us: %.2fx (goal <= 2)\n",
               fig.dispatch * 1e6, fig.chans * 1e6, r);
}
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
