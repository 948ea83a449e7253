/*
 * Times base::Wrap on one error built before the timed loop.
 */
#include <benchmark/benchmark.h>

#include "base/error.h"

static void BM_WrapError(benchmark::State& state) {
  const base::Error cause = base::New("cause");
  // The temporary result's destruction is timed too.
  for (auto _ : state) benchmark::DoNotOptimize(base::Wrap(cause, "decoding input"));
}
BENCHMARK(BM_WrapError);

BENCHMARK_MAIN();
