// The cost of an assertion evaluation while output is off, against the bare
// atomic load and branch it is meant to cost.
#include <atomic>

#include <benchmark/benchmark.h>

#include "internal/antithesis/antithesis.h"

namespace {

namespace at = internal::antithesis;

std::atomic<void*> g_flag{nullptr};
int g_sink = 0;

void BM_AtomicLoadAndBranch(benchmark::State& state) {
  for (auto _ : state) {
    if (g_flag.load(std::memory_order_acquire) != nullptr) g_sink++;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_AtomicLoadAndBranch);

const at::Marker kMarker = at::Reachable("bench: a marker");
const at::Condition kCondition = at::Always("bench: a condition");

void BM_MarkerHitOff(benchmark::State& state) {
  for (auto _ : state) {
    kMarker.Hit();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MarkerHitOff);

void BM_ConditionCheckWithDetailsOff(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    kCondition.Check(++i > 0, [&] { return at::DetailMap{{"i", int64_t{i}}}; });
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ConditionCheckWithDetailsOff);

}  // namespace

BENCHMARK_MAIN();
