// A script's key registry against the key map it is built on: matching a
// press through the main registry with 500 function bindings (goal: at most
// 1.2x KeyBindingMap::MatchPress over the same bindings), and 500 jov.bind
// calls after loading followed by one key, which must cost one rebuild of
// the registry's matcher.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/sync/chan.h"
#include "internal/script/host.h"
#include "internal/script/script.h"
#include "sdk/block/input/binding.h"
#include "sdk/block/input/binding_map.h"

namespace {

namespace script = ::internal::script;
namespace in = ::sdk::block::input;

// 500 distinct chords: four modifier sets over 125 keys.
std::vector<in::KeyBinding> fiveHundred() {
  // The loops below give 26 letters, 10 digits, 24 function keys, 26 letter positions and 10 digit
  // positions, and the list adds 29 named keys: 125 in all. Times four modifier sets, that is
  // exactly 500, so taking out one key leaves too few.
  const char* mods[] = {"ctrl+", "alt+", "ctrl+alt+", "ctrl+shift+"};
  std::vector<std::string> keys;
  for (char c = 'a'; c <= 'z'; ++c) keys.push_back(std::string(1, c));
  for (char c = '0'; c <= '9'; ++c) keys.push_back(std::string(1, c));
  for (int i = 1; i <= 24; ++i) keys.push_back("f" + std::to_string(i));
  for (char c = 'A'; c <= 'Z'; ++c) keys.push_back("[Key" + std::string(1, c) + "]");
  for (int i = 0; i <= 9; ++i) keys.push_back("[Digit" + std::to_string(i) + "]");
  for (const char* k : {"enter", "tab", "space", "backspace", "escape", "left", "right", "up", "down", "home", "end",
                        "pageup", "pagedown", "insert", "delete", "[Numpad0]", "[Numpad1]", "[Numpad2]", "[Numpad3]",
                        "[Numpad4]", "[Numpad5]", "[Numpad6]", "[Numpad7]", "[Numpad8]", "[Numpad9]", "[Minus]",
                        "[Equal]", "[Comma]", "[Period]"}) {
    keys.push_back(k);
  }
  std::vector<in::KeyBinding> out;
  for (const char* m : mods) {
    for (const auto& k : keys) {
      // This leaves only the inner loop; with 500 chords collected, any further modifier set would
      // stop here at once.
      if (out.size() == 500) break;
      auto b = in::ParseKeyBinding(std::string(m) + k);
      // A spelling that does not parse is dropped silently. Code below indexes the list up to 499,
      // so every spelling has to parse.
      if (b) out.push_back(*b);
    }
  }
  return out;
}

// The times are nanoseconds per match. rebuilds starts at -1 so that a benchmark that did not run
// cannot be taken for one that counted no rebuilds.
struct figures {
  double registry = 0;
  double map = 0;
  int64_t rebuilds = -1;
} fig;

// Built once and shared, so each benchmark sees the same chords in the same order.
const std::vector<in::KeyBinding>& bindings() {
  static const std::vector<in::KeyBinding> b = fiveHundred();
  return b;
}

// Entry 311 is in the third modifier set, 311 = 2 * 125 + 61, and key 61 is the second letter
// position: ctrl+alt+[KeyB]. It lies well inside the list, not at either end.
in::KeyEvent press() { return bindings()[311].Event(in::KeyAction::Press); }

void BM_RegistryMatch(benchmark::State& state) {
  script::luaKeyRegistry<script::luaKeyBinding> reg;
  for (const auto& b : bindings()) reg.add(b, script::luaKeyBinding{.binding = b});
  in::KeyEvent ev = press();
  // Called after the last add and before the clock starts, so that preparing the registry is not
  // timed as part of a match.
  reg.prepare();
  for (auto _ : state) benchmark::DoNotOptimize(reg.hasMatch(ev));
  state.counters["bindings"] = double(reg.len());
}

void BM_KeyBindingMapMatchPress(benchmark::State& state) {
  std::vector<in::KeyBindingEntry<int>> entries;
  for (size_t i = 0; i < bindings().size(); ++i) entries.push_back({bindings()[i], int(i)});
  auto m = in::NewKeyBindingMap(entries);
  in::KeyEvent ev = press();
  for (auto _ : state) benchmark::DoNotOptimize(m.MatchPress(ev));
}

// Average time of one call in nanoseconds. The loop's own cost is included, which is fair only
// because both sides are measured through this function. n must be above zero.
double nsPer(auto&& fn, int n) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) fn();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
}

// Both sides interleaved, several rounds, the best of each.
void BM_RegistryOverMap(benchmark::State& state) {
  script::luaKeyRegistry<script::luaKeyBinding> reg;
  for (const auto& b : bindings()) reg.add(b, script::luaKeyBinding{.binding = b});
  // The same bindings in the order the registry matches them, newest first.
  std::vector<in::KeyBindingEntry<uint32_t>> entries;
  // Counts from 499 down to 0. The decrement sits in the condition because an unsigned index can
  // never be below zero, and an empty list is skipped.
  for (size_t i = bindings().size(); i-- > 0;) entries.push_back({bindings()[i], uint32_t(i)});
  auto m = in::NewKeyBindingMap(entries);
  in::KeyEvent ev = press();
  reg.prepare();
  for (auto _ : state) {
    // Starts above any real time, so the first round always replaces it. Taking the minimum of 60
    // rounds drops those disturbed by other work, and alternating the sides exposes both to the
    // same changes in processor speed.
    double r = 1e18, k = 1e18;
    for (int round = 0; round < 60; ++round) {
      r = std::min(r, nsPer([&] { benchmark::DoNotOptimize(reg.hasMatch(ev)); }, 50000));
      k = std::min(k, nsPer([&] { benchmark::DoNotOptimize(m.MatchPress(ev)); }, 50000));
    }
    fig.registry = r;
    fig.map = k;
  }
  state.counters["registry_ns"] = fig.registry;
  state.counters["map_ns"] = fig.map;
  state.counters["ratio"] = fig.map > 0 ? fig.registry / fig.map : 0;
}

// A request that reads the rebuild counter from inside the host, where the request is run.
// Cancelling answers too, with -1, so the waiting side gets a value either way. The one-slot
// channel lets the answer be left without a receiver being ready.
class probe final : public script::request {
 public:
  void cancel(const base::Error&) override { (void)done.TrySend(-1); }
  void run(script::luaHost& h) override { (void)done.TrySend(h.keyBindings.rebuilds()); }
  base::Chan<int64_t> done{1};
};

int64_t rebuildsOf(script::Script& s) {
  auto p = std::make_shared<probe>();
  // An error here means that the request was not accepted, so waiting on the channel could block
  // forever.
  if (script::scriptTestAccess::core(s).enqueue(base::Background(), p)) return -1;
  auto r = p->done.Recv(base::Background());
  return r ? *r : -1;
}

void BM_FiveHundredBindsThenOneKey(benchmark::State& state) {
  // The 500 binds sit in an event handler so that they happen after loading. The chords come from
  // the event's payload as e.keys.
  auto s = script::NewContext(base::Background(), script::WithSource("bench.lua", R"(
    jov.bind("f1", function() end)
    jov.on("bind", function(c, e)
      for i = 1, 500 do jov.bind(e.keys[i], function() end) end
    end)
  )"));
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  std::string keys = "[";
  // Builds a JSON array by hand, with a comma before every element but the first. The chords go in
  // unescaped, so their text must not contain a quote or a backslash.
  for (size_t i = 0; i < 500; ++i) keys += (i ? ",\"" : "\"") + bindings()[i].String() + "\"";
  keys += "]";
  script::Event bind{.Source = "server", .Type = "bind", .Payload = R"({"keys":)" + keys + "}"};
  script::Event key{.Source = "input", .Type = "key", .InputKey = press(), .HasInputKey = true};
  for (auto _ : state) {
    // Counting before and after leaves out rebuilds caused by loading. Each Dispatch is waited for
    // through Done, so all binds are finished before the key arrives.
    int64_t before = rebuildsOf(**s);
    (void)(*s)->Dispatch(base::Background(), bind).Done.Recv(base::Background());
    (void)(*s)->Dispatch(base::Background(), key).Done.Recv(base::Background());
    fig.rebuilds = rebuildsOf(**s) - before;
  }
  (void)(*s)->Close();
  state.counters["rebuilds"] = double(fig.rebuilds);
}

void BM_Report(benchmark::State& state) {
  for (auto _ : state) benchmark::ClobberMemory();
  double r = fig.map > 0 ? fig.registry / fig.map : 0;
  std::fprintf(stderr,
               "registry match %.2f ns vs KeyBindingMap::MatchPress %.2f ns over 500 bindings: %.2fx (goal <= 1.2)\n"
               "500 jov.bind after loading, then one key: %lld matcher rebuild(s) (goal: exactly 1)\n",
               fig.registry, fig.map, r, static_cast<long long>(fig.rebuilds));
}

}  // namespace

BENCHMARK(BM_RegistryMatch);
BENCHMARK(BM_KeyBindingMapMatchPress);
BENCHMARK(BM_RegistryOverMap)->Iterations(1);
// One iteration, because a second would bind the same 500 chords again on a script that already
// has them.
BENCHMARK(BM_FiveHundredBindsThenOneKey)->Iterations(1);
BENCHMARK(BM_Report)->Iterations(1);

BENCHMARK_MAIN();
