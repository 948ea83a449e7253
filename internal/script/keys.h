// The script's key registries: which keys it has bound, to what, matched
// against key presses on the script's task. A registry keeps its entries
// in the order they were added and matches them newest first through a
// KeyBindingMap that is rebuilt only when a match follows a change.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/overlay/overlay.h"
#include "lua/state.h"
#include "sdk/apitypes/keymap.h"
#include "sdk/block/input/binding.h"
#include "sdk/block/input/binding_map.h"
#include "sdk/block/input/key.h"

namespace internal::script {

namespace input = ::sdk::block::input;

// What a binding runs: an action by name, or a function of the script.
struct luaBindingTarget {
  std::string action;  // as the script wrote it
  lua::Pinned fn;      // nil for an action

  bool isFunction() const { return fn.get().IsFunction(); }
  lua::LFunction* function() const { return isFunction() ? fn.get().AsFunction() : nullptr; }
  // The same action name and the same function (both compared).
  bool sameAs(const luaBindingTarget& o) const { return action == o.action && function() == o.function(); }
};

struct luaKeyBinding {
  // The first key while loading; the last key in a sequence registry.
  input::KeyBinding binding;
  luaBindingTarget target;
  // The binding's record while the file loads; 0 afterwards.
  int32_t recordIndex = 0;
};

// The facts of one jov.bind made while loading, beyond its first key.
struct bindRecord {
  std::string args;  // JSON, empty when none
  overlay::Source source;
  input::KeySequence rest;
  std::string mode;
};

template <class V>
class luaKeyRegistry {
 public:
  using Entry = input::KeyBindingEntry<V>;

  void add(const input::KeyBinding& key, V value) {
    entries_.push_back(Entry{key, std::move(value)});
    dirty_ = true;
  }

  // Drops every entry pred accepts, keeping the order of the rest.
  template <class P>
  int removeIf(P pred) {
    auto kept = std::remove_if(entries_.begin(), entries_.end(), pred);
    int n = static_cast<int>(entries_.end() - kept);
    entries_.erase(kept, entries_.end());
    if (n > 0) dirty_ = true;
    return n;
  }

  size_t len() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }

  void prepare() {
    if (dirty_) rebuild();
  }

  bool hasMatch(const input::KeyEvent& ev) {
    prepare();
    return matcher_.MatchPress(ev) != nullptr;
  }

  // The values of every entry the press or repeat matches, newest first.
  std::vector<V> appendPressMatches(std::vector<V> list, const input::KeyEvent& ev) {
    prepare();
    if (ev.Action != input::KeyAction::Press && ev.Action != input::KeyAction::Repeat) return list;
    for (uint32_t i : matcher_.AppendMatches({}, ev)) list.push_back(entries_[i].Value);
    return list;
  }

  // How many times the matcher was built.
  int64_t rebuilds() const { return rebuilds_; }

 private:
  // Out of line: a match that needs no rebuild stays a test and a lookup.
  [[gnu::noinline]] void rebuild() {
    // The matcher holds positions into entries, newest first.
    std::vector<input::KeyBindingEntry<uint32_t>> order;
    order.reserve(entries_.size());
    for (size_t i = entries_.size(); i-- > 0;) order.push_back({entries_[i].Binding, static_cast<uint32_t>(i)});
    matcher_ = input::NewKeyBindingMap(order);
    dirty_ = false;
    rebuilds_++;
  }

  std::vector<Entry> entries_;
  input::KeyBindingMap<uint32_t> matcher_;
  bool dirty_ = false;
  int64_t rebuilds_ = 0;
};

// The registries of the last keys of sequences, by the text of the keys
// before them ("ctrl+a", "ctrl+a>b"); a registry left empty goes.
class luaKeySequences {
 public:
  using Registry = luaKeyRegistry<luaKeyBinding>;

  void add(const input::KeySequence& seq, luaKeyBinding value) {
    value.binding = seq.back();
    registries_[prefixText(seq)].add(seq.back(), std::move(value));
  }

  template <class P>
  int remove(const input::KeySequence& seq, P pred) {
    auto it = registries_.find(prefixText(seq));
    if (it == registries_.end()) return 0;
    const input::KeyBinding& last = seq.back();
    int n = it->second.removeIf([&](const Registry::Entry& e) { return e.Binding == last && pred(e.Value); });
    if (it->second.len() == 0) registries_.erase(it);
    return n;
  }

  Registry* find(std::string_view prefix) {
    auto it = registries_.find(prefix);
    return it == registries_.end() ? nullptr : &it->second;
  }
  bool empty() const { return registries_.empty(); }
  const std::map<std::string, Registry, std::less<>>& registries() const { return registries_; }
  void clear() { registries_.clear(); }

  // All keys of seq but the last, as text.
  static std::string prefixText(const input::KeySequence& seq) {
    return input::KeySequence(seq.begin(), seq.end() - 1).String();
  }

 private:
  std::map<std::string, Registry, std::less<>> registries_;
};

// The text of a key sequence given as its first key and the rest.
std::string sequenceString(const input::KeyBinding& key, const input::KeySequence& rest);

// The single keys a client is told to send: the first of equal keys, sorted
// by their texts.
std::vector<input::KeyBinding> newKeyInterests(const std::vector<input::KeyBinding>& keys);

// What a finished load listens to.
struct scriptInterests {
  std::vector<std::string> Names;
  std::vector<input::KeyBinding> Keys;
  std::map<std::string, std::vector<input::KeyBinding>, std::less<>> Sequences;
};

// A declared action: the record as exported, its function, and the chunk
// it was declared in (to read positions in its errors).
struct actionDefinition {
  ::sdk::apitypes::Action action;
  lua::Pinned run;
  std::string chunk;
};

}  // namespace internal::script
