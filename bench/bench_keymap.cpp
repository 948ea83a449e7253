// Matching one key event against a script's key map.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sdk/block/input/binding.h"
#include "sdk/block/input/binding_map.h"
#include "sdk/block/input/binding_set.h"

namespace {

using namespace sdk::block::input;

// n distinct bindings over every kind: characters with each modifier set,
// named keys, function keys and physical keys.
std::vector<KeyBinding> Bindings(size_t n) {
  std::vector<std::string> keys;
  for (char c = 'a'; c <= 'z'; ++c) keys.push_back(std::string(1, c));
  for (char c = '0'; c <= '9'; ++c) keys.push_back(std::string(1, c));
  for (const char* k : {"enter", "tab", "esc", "up", "down", "left", "right", "pageup", "pagedown", "home", "end"}) {
    keys.emplace_back(k);
  }
  for (int i = 1; i <= 12; ++i) keys.push_back("f" + std::to_string(i));
  for (char c = 'A'; c <= 'Z'; ++c) keys.push_back(std::string("[Key") + c + "]");
  const char* mods[] = {"ctrl+", "alt+", "cmd+", "ctrl+shift+", "alt+shift+", "ctrl+alt+", "cmd+shift+", "shift+"};
  std::vector<KeyBinding> out;
  for (const char* m : mods) {
    for (const auto& k : keys) {
      if (out.size() == n) return out;
      out.push_back(ParseKeyBinding(m + k).value());
    }
  }
  return out;
}

KeyBindingMap<int> Map(size_t n) {
  std::vector<KeyBindingEntry<int>> entries;
  for (const auto& b : Bindings(n)) entries.push_back({b, int(entries.size())});
  return NewKeyBindingMap(entries);
}

KeyEvent Event(Mods m, Key k, int32_t cp) {
  KeyEvent ev;
  ev.Mods = m;
  ev.Key = k;
  ev.UnshiftedCodepoint = cp;
  return ev;
}

void BM_KeyMapMatch(benchmark::State& state) {
  auto map = Map(size_t(state.range(0)));
  const KeyEvent hit = Event(Mods::Ctrl | Mods::Shift, Key::KeyN, 'n');
  for (auto _ : state) benchmark::DoNotOptimize(map.Match(hit));
}
BENCHMARK(BM_KeyMapMatch)->Arg(8)->Arg(500);

void BM_KeyMapMatchMiss(benchmark::State& state) {
  auto map = Map(size_t(state.range(0)));
  const KeyEvent miss = Event(Mods::Super | Mods::Alt | Mods::Ctrl, Key::KeyQ, 'q');
  for (auto _ : state) benchmark::DoNotOptimize(map.Match(miss));
}
BENCHMARK(BM_KeyMapMatchMiss)->Arg(8)->Arg(500);

void BM_KeyMapAppendMatches(benchmark::State& state) {
  auto map = Map(size_t(state.range(0)));
  const KeyEvent hit = Event(Mods::Ctrl, Key::KeyA, 'a');
  std::vector<int> out;
  out.reserve(8);
  for (auto _ : state) {
    out.clear();
    out = map.AppendMatches(std::move(out), hit);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_KeyMapAppendMatches)->Arg(500);

void BM_KeyBindingSetMatch(benchmark::State& state) {
  auto set = NewKeyBindingSet(Bindings(size_t(state.range(0))));
  const KeyEvent hit = Event(Mods::Alt, Key::Enter, 0);
  for (auto _ : state) benchmark::DoNotOptimize(set.Match(hit));
}
BENCHMARK(BM_KeyBindingSetMatch)->Arg(500);

void BM_ParseKeyBinding(benchmark::State& state) {
  const std::string canonical = "ctrl+shift+t", general = " Shift + Ctrl + [KeyT] ";
  const std::string& text = state.range(0) == 0 ? canonical : general;
  for (auto _ : state) benchmark::DoNotOptimize(ParseKeyBinding(text));
}
BENCHMARK(BM_ParseKeyBinding)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
