// One call of a small method through a bound table, from raw JSON: decode,
// validate the raw text, the record's own check, the call, and the output
// checks. Schemas are resolved once, when the table is compiled.
#include <benchmark/benchmark.h>

#include "sdk/block/api/api.h"
#include "sdk/block/api/method.h"
#include "sdk/block/api/schema.h"

namespace {

namespace api = sdk::block::api;

struct Target {
  int64_t total = 0;
};

struct WriteReq {
  std::string data;
  std::optional<int32_t> repeat;
  std::vector<std::string> tags;
  JOV_JSON_FIELDS(field(&WriteReq::data, "data", "Bytes to write."),
                  field(&WriteReq::repeat, "repeat", omitempty, "How often to write them."),
                  field(&WriteReq::tags, "tags", omitempty, "Labels for the log."))

  base::Error Validate() const {
    if (repeat && *repeat < 0) return base::New("repeat must not be negative");
    return {};
  }
};

struct WriteResp {
  int64_t written = 0;
  int64_t total = 0;
  JOV_JSON_FIELDS(field(&WriteResp::written, "written", "Bytes written."),
                  field(&WriteResp::total, "total", "Bytes written so far."))
};

base::Result<WriteResp> Write(Target* t, const base::Context&, WriteReq req) {
  int64_t n = int64_t(req.data.size()) * req.repeat.value_or(1);
  t->total += n;
  return WriteResp{n, t->total};
}

const api::Compiled<Target*>& Table() {
  static const auto table = api::MustCompile(api::Spec<Target*>{
      .Methods = {api::Method<Target*, WriteReq, WriteResp>("write", "Writes bytes.", api::SchemaOf<WriteReq>(),
                                                            api::SchemaOf<WriteResp>(), &Write)}});
  return table;
}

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
