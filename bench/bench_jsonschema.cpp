// Validation cost of a typical method input: an object with a handful of
// members, one nested record and one list, checked against its resolved
// (opened) schema. Resolution itself happens once, outside the loop.
//
// The hostile cases are inputs crafted against a schema's weak spots: a
// pattern that backtracks without end, and "uniqueItems" over values built
// to look alike. Each must be refused or accepted in milliseconds; the label
// says which it was.
#include <algorithm>
#include <array>
#include <string>

#include <benchmark/benchmark.h>

#include "base/json/json.h"
#include "base/text/format.h"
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

Resolved MustResolve(const char* text) {
  auto schema = Read(text);
  if (!schema) throw std::runtime_error(schema.error().message());
  auto resolved = Resolve(**schema);
  if (!resolved) throw std::runtime_error(resolved.error().message());
  return *resolved;
}

void RunHostile(benchmark::State& state, const char* schema, const base::json::Value& value) {
  const Resolved resolved = MustResolve(schema);
  base::Error err;
  for (auto _ : state) {
    err = resolved.Validate(value);
    benchmark::DoNotOptimize(err);
  }
  state.SetLabel(err ? "refused: " + base::Cut(err.message(), 48) : std::string("accepted"));
}

// Patterns on ordinary strings, for the cost of a search that finishes.
void BM_ValidatePatternIdentifier(benchmark::State& state) {
  const Resolved resolved = MustResolve(R"({"pattern":"^[A-Za-z_][A-Za-z0-9_.-]*$"})");
  const base::json::Value value("block_id.layout-node_42_with_a_longer_tail");
  for (auto _ : state) benchmark::DoNotOptimize(resolved.Validate(value));
}
BENCHMARK(BM_ValidatePatternIdentifier);

void BM_ValidatePatternLongString(benchmark::State& state) {
  const Resolved resolved = MustResolve(R"({"pattern":"^(ab|cd)+$"})");
  std::string text;
  for (int i = 0; i < 20'000; ++i) text += i % 3 ? "ab" : "cd";
  const base::json::Value value(text);
  if (resolved.Validate(value)) {
    state.SkipWithError("string does not validate");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(resolved.Validate(value));
}
BENCHMARK(BM_ValidatePatternLongString)->Unit(benchmark::kMicrosecond);

// A run of "a"s that ends in a character the pattern cannot take: every way
// of splitting the run between the two "+" is tried.
std::string Run(size_t n, char last) { return std::string(n - 1, 'a') + last; }

void BM_HostilePatternLongString(benchmark::State& state) {
  RunHostile(state, R"({"pattern":"^(a+)+$"})", base::json::Value(Run(10'000, '!')));
}
BENCHMARK(BM_HostilePatternLongString)->Unit(benchmark::kMillisecond);

// Under "not" a pattern that gives up must still end the check.
void BM_HostilePatternsUnderNot(benchmark::State& state) {
  base::json::Value::Array strings(8, base::json::Value(Run(5'000, '!')));
  RunHostile(state, R"({"items":{"not":{"pattern":"^(a+)+$"}}})", base::json::Value(std::move(strings)));
}
BENCHMARK(BM_HostilePatternsUnderNot)->Unit(benchmark::kMillisecond);

// The pattern matches through its second branch, but the first gives up
// before the search gets there.
void BM_HostileAlternationUnderNot(benchmark::State& state) {
  RunHostile(state, R"({"not":{"pattern":"(a+)+b|x"}})", base::json::Value(std::string(40, 'a') + "x"));
}
BENCHMARK(BM_HostileAlternationUnderNot)->Unit(benchmark::kMillisecond);

// Each search backtracks over the rest of its text from every starting
// point, within its own bound; a thousand of them spend the value's budget.
void BM_HostileQuadraticPatterns(benchmark::State& state) {
  base::json::Value::Array strings(1000, base::json::Value(Run(300, '!')));
  RunHostile(state, R"({"items":{"not":{"pattern":"[a-z]+x"}}})", base::json::Value(std::move(strings)));
}
BENCHMARK(BM_HostileQuadraticPatterns)->Unit(benchmark::kMillisecond);

// All 40,320 orders of the values 0..7 under the names k0..k7: distinct
// objects that differ only in which name holds which value.
void BM_HostileUniquePermutedObjects(benchmark::State& state) {
  std::array<int, 8> values = {0, 1, 2, 3, 4, 5, 6, 7};
  base::json::Value::Array objects;
  do {
    base::json::Value::Object o;
    for (size_t i = 0; i < values.size(); ++i) o.emplace_back("k" + std::to_string(i), base::json::Value(values[i]));
    objects.emplace_back(std::move(o));
  } while (std::next_permutation(values.begin(), values.end()));
  RunHostile(state, R"({"uniqueItems":true})", base::json::Value(std::move(objects)));
}
BENCHMARK(BM_HostileUniquePermutedObjects)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
