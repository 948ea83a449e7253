// One call of a small method through a bound table, from raw JSON: decode,
// validate the raw text, the record's own check, the call, and the output
// checks. Schemas are resolved once, when the table is compiled.
#include <benchmark/benchmark.h>

#include "bench/write_method.h"

#include "sdk/block/api/api.h"
#include "sdk/block/api/method.h"
#include "sdk/block/api/schema.h"

namespace {

namespace api = sdk::block::api;

using namespace benchwrite;

void BM_CallJSON(benchmark::State& state) {
  Target t;
  api::API bound = Table().Bind(&t);
  base::Context ctx;
  const std::string_view input = R"({"data":"echo hello\n","repeat":2,"tags":["shell","demo"]})";
  for (auto _ : state) {
    auto out = bound.CallJSON(ctx, "write", input);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CallJSON);

// The same call with the record ready-made, for comparison: no decoding, but
// the record is written as JSON for validation.
void BM_CallRecord(benchmark::State& state) {
  Target t;
  api::API bound = Table().Bind(&t);
  base::Context ctx;
  const WriteReq req{"echo hello\n", 2, {"shell", "demo"}};
  for (auto _ : state) {
    auto out = bound.Call(ctx, "write", req);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CallRecord);

}  // namespace

BENCHMARK_MAIN();
