// Matching one key event against a script's key map, and merging a
// client's key-map layers.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/keymap/merge.h"
#include "sdk/block/input/binding.h"
#include "sdk/block/input/binding_map.h"
#include "sdk/block/input/binding_set.h"

namespace {

using namespace sdk::block::input;

// n distinct bindings over every kind: characters with each modifier set,
// named keys, function keys and physical keys.
std::vector<KeyBinding> Bindings(size_t n) {
  // The order of keys fixes which bindings a smaller n gets. There are 26 letters, 10 digits, 11
  // named keys, 12 function keys and 26 physical keys: 85 in all.
  std::vector<std::string> keys;
  for (char c = 'a'; c <= 'z'; ++c) keys.push_back(std::string(1, c));
  for (char c = '0'; c <= '9'; ++c) keys.push_back(std::string(1, c));
  for (const char* k : {"enter", "tab", "esc", "up", "down", "left", "right", "pageup", "pagedown", "home", "end"}) {
    keys.emplace_back(k);
  }
  for (int i = 1; i <= 12; ++i) keys.push_back("f" + std::to_string(i));
  for (char c = 'A'; c <= 'Z'; ++c) keys.push_back(std::string("[Key") + c + "]");
  // The modifier set is the outer loop, so 8 * 85 = 680 bindings are the most this can give; a
  // larger n returns 680. With n = 500 the first five sets are used whole (425) and "ctrl+alt+"
  // gives the last 75, up to [KeyP].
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

// Each binding's value is its index in Bindings(n), since the size is read before the entry is
// added.
KeyBindingMap<int> Map(size_t n) {
  std::vector<KeyBindingEntry<int>> entries;
  for (const auto& b : Bindings(n)) entries.push_back({b, int(entries.size())});
  return NewKeyBindingMap(entries);
}

// cp is the character without Shift, so a caller passes 'n' even when m holds Shift.
KeyEvent Event(Mods m, Key k, int32_t cp) {
  KeyEvent ev;
  ev.Mods = m;
  ev.Key = k;
  ev.UnshiftedCodepoint = cp;
  return ev;
}

void BM_KeyMapMatch(benchmark::State& state) {
  auto map = Map(size_t(state.range(0)));
  // The map of 500 holds ctrl+shift+n with value 3 * 85 + 13 = 268 and ctrl+shift+[KeyN] with
  // value 327.
  const KeyEvent hit = Event(Mods::Ctrl | Mods::Shift, Key::KeyN, 'n');
  for (auto _ : state) benchmark::DoNotOptimize(map.Match(hit));
}
BENCHMARK(BM_KeyMapMatch)->Arg(8)->Arg(500);

void BM_KeyMapMatchMiss(benchmark::State& state) {
  auto map = Map(size_t(state.range(0)));
  // No modifier set in Bindings joins three modifiers, so this misses at either size.
  const KeyEvent miss = Event(Mods::Super | Mods::Alt | Mods::Ctrl, Key::KeyQ, 'q');
  for (auto _ : state) benchmark::DoNotOptimize(map.Match(miss));
}
BENCHMARK(BM_KeyMapMatchMiss)->Arg(8)->Arg(500);

void BM_KeyMapAppendMatches(benchmark::State& state) {
  auto map = Map(size_t(state.range(0)));
  // The map holds this key twice, as ctrl+a (value 0) and ctrl+[KeyA] (value 59).
  const KeyEvent hit = Event(Mods::Ctrl, Key::KeyA, 'a');
  std::vector<int> out;
  out.reserve(8);
  for (auto _ : state) {
    // Without this the matches of earlier iterations would pile up in out.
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
  // The second text has spaces, capitals, swapped modifiers and a physical key.
  const std::string canonical = "ctrl+shift+t", general = " Shift + Ctrl + [KeyT] ";
  const std::string& text = state.range(0) == 0 ? canonical : general;
  for (auto _ : state) benchmark::DoNotOptimize(ParseKeyBinding(text));
}
BENCHMARK(BM_ParseKeyBinding)->Arg(0)->Arg(1);

// Four layers of 500 bindings: a tenth sequences, a tenth in modes, and 50
// removals in each upper layer. With a vocabulary, each binding names one
// of 200 actions whose schema it is checked against.
struct mergeInput {
  internal::keymap::Vocabulary vocabulary;
  std::vector<internal::keymap::Layer> layers;
  std::vector<KeyBinding> keys;  // every binding's first key, in order
  internal::jsonschema::Resolved schema;
  // Parsed arguments, one per binding in the order of keys; empty without a vocabulary.
  std::vector<base::json::Value> args;
};

mergeInput MergeInput(bool withVocabulary) {
  namespace km = internal::keymap;
  mergeInput in;
  const auto keys = Bindings(500);
  const std::string schema = R"({"type":"object","properties":{"n":{"type":"integer","minimum":0}},"required":["n"]})";
  in.schema = km::ResolveSchemaJSON(schema).value();
  auto schemas = std::make_shared<km::Schemas>();
  if (withVocabulary) {
    // These names are exactly those that (i + d) % 200 yields below, so every binding names a
    // known action.
    for (int a = 0; a < 200; ++a) {
      const std::string name = "lua.a" + std::to_string(a);
      in.vocabulary.Actions.push_back({.Name = name, .Kind = sdk::apitypes::ActionKindLua});
      (*schemas)[name] = in.schema;
    }
    in.vocabulary.Schemas.push_back(schemas);
  }
  for (int d = 0; d < 4; ++d) {
    km::Layer l;
    l.Name = "l" + std::to_string(d);
    for (size_t i = 0; i < keys.size(); ++i) {
      // Adding d gives the same key another action in each layer: keys[0] is lua.a0 in the first
      // and lua.a1 in the second.
      km::Binding b{.Key = keys[i], .Action = "lua.a" + std::to_string((i + size_t(d)) % 200), .Source = {l.Name, 0}};
      // i = 3 becomes the sequence keys[3], keys[4].
      if (i % 10 == 3) b.Rest = {keys[(i + 1) % keys.size()]};
      // The mode cycles through three names: i = 7 gives m1, 17 gives m2, 27 gives m0.
      if (i % 10 == 7) b.Mode = "m" + std::to_string(i % 3);
      if (withVocabulary) {
        // n runs from 0 to 499, so it always meets the schema's minimum.
        b.Args.text = R"({"n":)" + std::to_string(i) + "}";
        // Parsed here so that the baseline times validation alone.
        in.args.push_back(base::json::Parse(b.Args.text).value());
      }
      // Must come before b is moved into the layer.
      in.keys.push_back(b.Key);
      l.Entries.push_back(std::move(b));
    }
    if (d > 0) {
      // Steps of 7 from 0 to 343 pick 50 different keys.
      for (size_t i = 0; i < 50; ++i) l.Removals.push_back({.Key = keys[i * 7 % keys.size()], .Source = {l.Name, 0}});
    }
    in.layers.push_back(std::move(l));
  }
  return in;
}

void BM_KeymapMerge(benchmark::State& state) {
  const mergeInput in = MergeInput(false);
  for (auto _ : state) benchmark::DoNotOptimize(internal::keymap::Merge(in.vocabulary, in.layers));
  // 4 * 500 = 2,000 bindings per merge; removals are not counted.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(in.keys.size()));
}
BENCHMARK(BM_KeymapMerge);

// The baseline: a binding map over the same 2,000 keys.
void BM_KeymapMergeBaseline(benchmark::State& state) {
  const mergeInput in = MergeInput(false);
  std::vector<KeyBindingEntry<int>> entries;
  // Each key appears four times, once per layer, with a different value.
  for (const auto& k : in.keys) entries.push_back({k, int(entries.size())});
  for (auto _ : state) benchmark::DoNotOptimize(NewKeyBindingMap<int>(entries));
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(in.keys.size()));
}
BENCHMARK(BM_KeymapMergeBaseline);

// The merge with its argument checks, against validating the same
// arguments directly.
void BM_KeymapMergeChecked(benchmark::State& state) {
  const mergeInput in = MergeInput(true);
  for (auto _ : state) benchmark::DoNotOptimize(internal::keymap::Merge(in.vocabulary, in.layers));
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(in.keys.size()));
}
BENCHMARK(BM_KeymapMergeChecked);

void BM_KeymapMergeCheckedBaseline(benchmark::State& state) {
  // The vocabulary is needed here, as args is filled only with it.
  const mergeInput in = MergeInput(true);
  for (auto _ : state) {
    for (const auto& a : in.args) benchmark::DoNotOptimize(in.schema.Validate(a));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(in.keys.size()));
}
BENCHMARK(BM_KeymapMergeCheckedBaseline);

}  // namespace

BENCHMARK_MAIN();
