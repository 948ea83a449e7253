// The action queue against the emitter queue it sits in front of.
//
// Baseline: a block sending each action straight into the session's
// unbuffered emitter queue, read by a task that drains it. The action queue
// should cost at most twice that per action when the emitter keeps up, and a
// latest entry that merges into the waiting tail should cost under a quarter
// of one hand-over, with no allocation.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "base/sync/chan.h"
#include "base/sync/signal.h"
#include "sdk/block/actionqueue/actionqueue.h"

namespace {

std::atomic<int64_t> g_allocs{0};

}  // namespace

// Counts every allocation of the process, so a benchmark can report how many
// its loop made. GCC takes malloc and free behind operator new and delete
// for a mismatch; here they are the pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using sdk::block::action::Action;
using sdk::block::action::CheckpointAction;
using sdk::block::action::RawEventAction;
namespace aq = sdk::block::actionqueue;

constexpr int kBatch = 1000;

// A task that takes every action from ch and counts it, until ch closes.
struct Drainer {
  base::Chan<Action> ch;
  std::atomic<int64_t> received{0};
  std::atomic<int64_t> target{INT64_MAX};
  std::thread thread{[this] {
    base::Context bg;
    while (ch.Recv(bg)) {
      int64_t n = received.fetch_add(1, std::memory_order_release) + 1;
      if (n >= target.load(std::memory_order_acquire)) received.notify_all();
    }
  }};
  ~Drainer() {
    ch.Close();
    thread.join();
  }
  // Sleeps until n actions have arrived, so the waiting thread takes no CPU
  // from the two that do the work.
  void WaitFor(int64_t n) {
    target.store(n, std::memory_order_release);
    for (int64_t got = received.load(std::memory_order_acquire); got < n;
         got = received.load(std::memory_order_acquire)) {
      received.wait(got, std::memory_order_acquire);
    }
    // Until the next wait, the drainer need not wake anyone.
    target.store(INT64_MAX, std::memory_order_release);
  }
};

void BM_Baseline_ChanRendezvous(benchmark::State& state) {
  Drainer d;
  base::Context bg;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (d.ch.Send(bg, Action(CheckpointAction{}))) state.SkipWithError("send failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Baseline_ChanRendezvous)->UseRealTime();

// Plain entries into a queue whose emitter keeps up; a batch counts as done
// when the drainer has every action of it.
void BM_Queue_PlainToDrainingEmitter(benchmark::State& state) {
  Drainer d;
  aq::Queue q(kBatch * 2);
  q.SetEmitter(d.ch);
  int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) q.Emit(aq::Static(CheckpointAction{}));
    sent += kBatch;
    d.WaitFor(sent);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  q.Close();
}
BENCHMARK(BM_Queue_PlainToDrainingEmitter)->UseRealTime();

// A latest entry merging into the latest tail of its kind while the emitter
// takes nothing: the cost of a burst of title changes collapsing into one.
void BM_Queue_LatestMergesIntoTail(benchmark::State& state) {
  base::Chan<Action> stuck;  // nobody receives
  aq::Queue q;
  q.SetEmitter(stuck);
  base::Signal built;
  q.Emit(aq::Func<Action>([built] {
    built.Close();
    return Action(RawEventAction{"blocker", {}});
  }));
  built.Wait();
  q.Emit(aq::Static(CheckpointAction{}), aq::Latest());
  int64_t before = g_allocs.load();
  for (auto _ : state) {
    q.Emit(aq::Static(CheckpointAction{}), aq::Latest());
  }
  int64_t allocs = g_allocs.load() - before;
  state.counters["allocs_per_op"] = benchmark::Counter(double(allocs) / double(state.iterations()));
  state.SetItemsProcessed(state.iterations());
  if (q.Waiting() != 1) state.SkipWithError("latest entries did not merge");
  q.SetEmitter(std::nullopt);
  q.Close();
}
BENCHMARK(BM_Queue_LatestMergesIntoTail)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
