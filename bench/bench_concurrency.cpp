// Costs of the concurrency kit, for budgeting: starting a task, handing a
// value over a channel, making and cancelling contexts, waiting on signals.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "base/sync/chan.h"
#include "base/sync/context.h"
#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "base/sync/waitgroup.h"
#include "base/sync/task.h"

namespace {

using namespace std::chrono_literals;

// Go + wait for the task to run: the latency of handing a task to an idle
// pool thread and being told it ran.
void BM_GoAndWait(benchmark::State& state) {
  for (auto _ : state) {
    base::detail::Parker done;
    base::Go([&done] { done.Unpark(); });
    done.Park();
  }
}
BENCHMARK(BM_GoAndWait)->UseRealTime();

// Baseline: a fresh std::thread per task.
void BM_StdThreadSpawnJoin(benchmark::State& state) {
  for (auto _ : state) {
    std::thread t([] {});
    t.join();
  }
}
BENCHMARK(BM_StdThreadSpawnJoin)->UseRealTime();

// A batch of tasks through a WaitGroup: throughput of task launch.
void BM_GoBatch(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::atomic<int> sink{0};
  for (auto _ : state) {
    base::WaitGroup wg;
    for (int i = 0; i < n; ++i) wg.Go([&sink] { sink.fetch_add(1, std::memory_order_relaxed); });
    wg.Wait();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_GoBatch)->Arg(100)->UseRealTime();

// Ping-pong between two threads over two channels of the given capacity:
// one iteration is a round trip, two hand-overs.
void BM_ChanPingPong(benchmark::State& state) {
  base::Chan<int> ping(state.range(0)), pong(state.range(0));
  base::Context bg;
  std::thread peer([&] {
    while (auto v = ping.Recv(bg)) {
      if (pong.Send(bg, *v + 1)) break;
    }
  });
  int x = 0;
  for (auto _ : state) {
    (void)ping.Send(bg, x);
    x = *pong.Recv(bg);
  }
  ping.Close();
  peer.join();
  benchmark::DoNotOptimize(x);
}
BENCHMARK(BM_ChanPingPong)->Arg(0)->Arg(1)->UseRealTime();

// One producer, one consumer, streaming values: per-value cost.
void BM_ChanStream(benchmark::State& state) {
  base::Chan<int> ch(state.range(0));
  base::Context bg;
  std::atomic<long> received{0};
  std::thread consumer([&] {
    long n = 0;
    while (ch.Recv(bg)) ++n;
    received = n;
  });
  for (auto _ : state) (void)ch.Send(bg, 1);
  ch.Close();
  consumer.join();
  state.SetItemsProcessed(received.load());
}
BENCHMARK(BM_ChanStream)->Arg(0)->Arg(64)->Arg(1024)->UseRealTime();

// Uncontended buffered send + receive on one thread.
void BM_ChanTrySendTryRecv(benchmark::State& state) {
  base::Chan<int> ch(1);
  for (auto _ : state) {
    (void)ch.TrySend(1);
    benchmark::DoNotOptimize(ch.TryRecv());
  }
}
BENCHMARK(BM_ChanTrySendTryRecv);

void BM_ContextWithCancelFromBackground(benchmark::State& state) {
  for (auto _ : state) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
  }
}
BENCHMARK(BM_ContextWithCancelFromBackground);

// A child of a cancellable parent registers with it and leaves on cancel.
void BM_ContextWithCancelChild(benchmark::State& state) {
  auto [parent, cancel_parent] = base::WithCancel(base::Background());
  for (auto _ : state) {
    auto [ctx, cancel] = base::WithCancel(parent);
    cancel();
  }
}
BENCHMARK(BM_ContextWithCancelChild);

// With a deadline on the system clock: arms and stops a timer.
void BM_ContextWithTimeout(benchmark::State& state) {
  auto [parent, cancel_parent] = base::WithCancel(base::Background());
  for (auto _ : state) {
    auto [ctx, cancel] = base::WithTimeout(parent, 5s);
    cancel();
  }
}
BENCHMARK(BM_ContextWithTimeout);

// Cancelling a parent with many children.
void BM_ContextCancelFanOut(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<base::Context> children;
  children.reserve(n);
  for (auto _ : state) {
    state.PauseTiming();
    auto [parent, cancel] = base::WithCancel(base::Background());
    children.clear();
    for (int i = 0; i < n; ++i) children.push_back(base::WithCancel(parent).ctx);
    state.ResumeTiming();
    cancel();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ContextCancelFanOut)->Arg(1000);

inline constexpr base::ContextKey<int> kKey{"bench"};
inline constexpr base::ContextKey<int> kOther{"other"};

void BM_ContextValueLookup(benchmark::State& state) {
  base::Context ctx = base::WithValue(base::Background(), kKey, 1);
  for (int i = 0; i < 4; ++i) ctx = base::WithValue(ctx, kOther, i);
  for (auto _ : state) benchmark::DoNotOptimize(ctx.Value(kKey));
}
BENCHMARK(BM_ContextValueLookup);

void BM_ContextErrPolling(benchmark::State& state) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  for (auto _ : state) benchmark::DoNotOptimize(ctx.Err());
}
BENCHMARK(BM_ContextErrPolling);

void BM_SignalNewAndClose(benchmark::State& state) {
  for (auto _ : state) {
    base::Signal s;
    s.Close();
    benchmark::DoNotOptimize(s.IsClosed());
  }
}
BENCHMARK(BM_SignalNewAndClose);

// WaitAny over three items, one ready: the fast path.
void BM_WaitAnyReady(benchmark::State& state) {
  base::Signal a, b, c;
  c.Close();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  for (auto _ : state) benchmark::DoNotOptimize(base::WaitAny({ctx, a, b, c}));
}
BENCHMARK(BM_WaitAnyReady);

// A signal closed by another thread while WaitAny blocks on it (round trip
// through a second pair of signals to keep the threads in step).
void BM_WaitAnyWakeup(benchmark::State& state) {
  base::Chan<base::Signal> work;
  base::Context bg;
  std::thread closer([&] {
    while (auto s = work.Recv(bg)) s->Close();
  });
  base::Signal other;
  for (auto _ : state) {
    base::Signal s;
    (void)work.Send(bg, s);
    benchmark::DoNotOptimize(base::WaitAny({other, s}));
  }
  work.Close();
  closer.join();
}
BENCHMARK(BM_WaitAnyWakeup)->UseRealTime();

void BM_PromiseSetWait(benchmark::State& state) {
  for (auto _ : state) {
    base::Promise<int> p;
    p.Set(1);
    benchmark::DoNotOptimize(p.GetFuture().Wait());
  }
}
BENCHMARK(BM_PromiseSetWait);

}  // namespace

BENCHMARK_MAIN();
