// Validation cost of a typical method input: an object with a handful of
// members, one nested record and one list, checked against its resolved
// (opened) schema. Resolution itself happens once, outside the loop.
#include <benchmark/benchmark.h>

#include "base/json/json.h"
#include "internal/jsonschema/schema.h"

namespace {

using internal::jsonschema::Read;
using internal::jsonschema::Resolve;
using internal::jsonschema::Resolved;

constexpr const char* kSchema = R"({
  "type":"object",
  "properties":{
    "block_id":{"type":["string","null"],"description":"The block."},
    "label":{"type":"string"},
    "focus":{"type":"boolean"},
    "repeat":{"type":["null","integer"],"minimum":0,"maximum":255},
    "rect":{"anyOf":[
      {"type":"array","items":{"type":"number"},"minItems":4,"maxItems":4},
      {"type":"object","properties":{"x":{"type":"number"},"y":{"type":"number"},"w":{"type":"number"},"h":{"type":"number"}},
       "required":["x","y","w","h"]}]},
    "size":{"type":"object","properties":{"cols":{"type":"integer","minimum":0,"maximum":65535},
                                          "rows":{"type":"integer","minimum":0,"maximum":65535}},
            "required":["cols","rows"]},
    "args":{"type":["null","array"],"items":{"type":"string"}}
  },
  "required":["block_id","label","size"]})";

constexpr const char* kInput =
    R"({"block_id":"block:0190a7c2-1f3e-7d4a-9b2c-3e4f5a6b7c8d","label":"build","focus":true,"repeat":3,)"
    R"("rect":[0,0.5,1,0.5],"size":{"cols":120,"rows":40},"args":["make","-j8","test"]})";

Resolved Prepare() {
  auto schema = Read(kSchema);
  if (!schema) throw std::runtime_error(schema.error().message());
  auto resolved = Resolve(**schema);
  if (!resolved) throw std::runtime_error(resolved.error().message());
  return *resolved;
}

void BM_ValidateMethodInput(benchmark::State& state) {
  const Resolved resolved = Prepare();
  const auto value = base::json::Parse(kInput);
  if (!value || resolved.Validate(*value)) {
    state.SkipWithError("input does not validate");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(resolved.Validate(*value));
}
BENCHMARK(BM_ValidateMethodInput);

// The failure path: the fast check says no, then the report is built.
void BM_ValidateMethodInputFailure(benchmark::State& state) {
  const Resolved resolved = Prepare();
  auto value = base::json::Parse(kInput);
  value->find("size")->set("rows", base::json::Value("forty"));
  for (auto _ : state) benchmark::DoNotOptimize(resolved.Validate(*value));
}
BENCHMARK(BM_ValidateMethodInputFailure);

void BM_ResolveMethodInputSchema(benchmark::State& state) {
  auto schema = Read(kSchema);
  for (auto _ : state) benchmark::DoNotOptimize(Resolve(**schema));
}
BENCHMARK(BM_ResolveMethodInputSchema);

}  // namespace

BENCHMARK_MAIN();
