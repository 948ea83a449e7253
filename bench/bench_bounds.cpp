// Hostile sizes: what a large or oversized input costs where it is compared
// or refused. Each refusal reports the size of its message as "msg_bytes",
// which must stay small whatever the input's size.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json/json.h"
#include "sdk/apitypes/data/secret.h"
#include "sdk/block/input/binding.h"

namespace {

namespace json = base::json;

// Two equal objects of n members, the second in reverse order, so that no
// member stands where its namesake does.
void BM_ObjectEqualReversed(benchmark::State& state) {
  const auto n = size_t(state.range(0));
  json::Value::Object a, b;
  for (size_t i = 0; i < n; ++i) a.emplace_back("member" + std::to_string(i), json::Value(int64_t(i)));
  for (size_t i = n; i-- > 0;) b.emplace_back("member" + std::to_string(i), json::Value(int64_t(i)));
  const json::Value x(std::move(a)), y(std::move(b));
  for (auto _ : state) {
    bool eq = x == y;
    benchmark::DoNotOptimize(eq);
    if (!eq) state.SkipWithError("objects compare unequal");
  }
}
BENCHMARK(BM_ObjectEqualReversed)->Arg(100)->Arg(40000)->Unit(benchmark::kMillisecond);

template <class F>
void Refusal(benchmark::State& state, F&& attempt) {
  size_t msg = 0;
  for (auto _ : state) {
    std::string m = attempt();
    if (m.empty()) state.SkipWithError("input was accepted");
    msg = m.size();
    benchmark::DoNotOptimize(m);
  }
  state.counters["msg_bytes"] = double(msg);
}

// A megabyte of digits: too large for a float64 and for an int64.
void BM_NumberRefused_1MB(benchmark::State& state) {
  const std::string text(1 << 20, '9');
  Refusal(state, [&] {
    if (state.range(0) == 0) {
      auto v = json::Parse(text);
      return v ? std::string() : v.error().message();
    }
    int64_t i = 0;
    base::Error err = json::Unmarshal(text, i);
    return err ? err.message() : std::string();
  });
}
BENCHMARK(BM_NumberRefused_1MB)->ArgName("int64")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A 100 MB key name, one token that is no key; as a binding and as a sequence.
void BM_KeyBindingRefused_100MB(benchmark::State& state) {
  const std::string text(100 << 20, 'q');
  Refusal(state, [&] {
    if (state.range(0) == 0) {
      auto b = sdk::block::input::ParseKeyBinding(text);
      return b ? std::string() : b.error().message();
    }
    auto s = sdk::block::input::ParseKeySequence(text);
    return s ? std::string() : s.error().message();
  });
}
BENCHMARK(BM_KeyBindingRefused_100MB)->ArgName("sequence")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// 100 MB of modifier words around blanks, "shift + shift + ... +", whose last
// key is missing: many tokens, each read on its own.
void BM_KeyBindingManyTokens_100MB(benchmark::State& state) {
  std::string text;
  text.reserve(100 << 20);
  while (text.size() < (100 << 20)) text += "shift + ";
  Refusal(state, [&] {
    auto b = sdk::block::input::ParseKeyBinding(text);
    return b ? std::string() : b.error().message();
  });
}
BENCHMARK(BM_KeyBindingManyTokens_100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// A Secret text a megabyte long: no accepted form is that long.
void BM_SecretRefused_1MB(benchmark::State& state) {
  const std::string text(1 << 20, 'A');
  Refusal(state, [&] {
    sdk::apitypes::data::Secret s;
    base::Error err = s.UnmarshalText(text);
    return err ? err.message() : std::string();
  });
}
BENCHMARK(BM_SecretRefused_1MB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
