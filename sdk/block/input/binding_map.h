// Values bound to key bindings: the answer to "what is this key press bound
// to?" for a script's key map.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "sdk/block/input/binding.h"
#include "sdk/block/input/binding_index.h"

namespace sdk::block::input {

template <class V>
struct KeyBindingEntry {
  KeyBinding Binding;
  V Value{};
};

// KeyBindingMap pairs bindings with values, in priority order: the position
// of an entry in the list the map was built from is its order, and the entry
// of lowest order wins. It matches single key events; sequences are the
// caller's business. Built once and only read afterwards, so any number of
// threads may query one map at once.
template <class V>
class KeyBindingMap {
 public:
  // The zero map: matches nothing.
  KeyBindingMap() = default;

  // Len is the number of entries the map was built from, also those that can
  // never match.
  int64_t Len() const { return len_; }

  // Match gives the value of the entry of lowest order whose binding matches
  // the event, or null when none does. The value lives as long as the map.
  // The event's action is not looked at.
  const V* Match(const KeyEvent& ev) const {
    if (index_) {
      const auto* e = index_->match(ev);
      return e ? &e->value : nullptr;
    }
    for (const auto& e : entries_) {
      if (e.Binding.Match(ev)) return &e.Value;
    }
    return nullptr;
  }

  // MatchPress is Match for presses and repeats only.
  const V* MatchPress(const KeyEvent& ev) const {
    if (ev.Action != KeyAction::Press && ev.Action != KeyAction::Repeat) return nullptr;
    return Match(ev);
  }

  // AppendMatches appends the values of every matching entry, in ascending
  // order, and gives the list back. The action is not looked at.
  std::vector<V> AppendMatches(std::vector<V> out, const KeyEvent& ev) const {
    if (index_) {
      index_->appendMatches(out, ev);
      return out;
    }
    for (const auto& e : entries_) {
      if (e.Binding.Match(ev)) out.push_back(e.Value);
    }
    return out;
  }

  template <class U>
  friend KeyBindingMap<U> NewKeyBindingMap(std::span<const KeyBindingEntry<U>> entries);

 private:
  int64_t len_ = 0;
  std::vector<KeyBindingEntry<V>> entries_;  // kept while the map is scanned
  std::shared_ptr<const detail::keyBindingIndex<V>> index_;
};

// NewKeyBindingMap builds a map from entries in priority order. Up to eight
// entries are scanned; from nine on they are filed into an index, which
// answers with at most three hash lookups whatever the number of bindings.
template <class V>
KeyBindingMap<V> NewKeyBindingMap(std::span<const KeyBindingEntry<V>> entries) {
  KeyBindingMap<V> m;
  m.len_ = int64_t(entries.size());
  bool indexable = entries.size() > detail::kScanLimit &&
                   std::all_of(entries.begin(), entries.end(),
                               [](const KeyBindingEntry<V>& e) { return detail::Indexable(e.Binding); });
  if (!indexable) {
    m.entries_.assign(entries.begin(), entries.end());
    return m;
  }
  auto index = std::make_shared<detail::keyBindingIndex<V>>();
  for (size_t i = 0; i < entries.size(); ++i) index->add(int64_t(i), entries[i].Binding, entries[i].Value);
  m.index_ = std::move(index);
  return m;
}

template <class V>
KeyBindingMap<V> NewKeyBindingMap(const std::vector<KeyBindingEntry<V>>& entries) {
  return NewKeyBindingMap(std::span<const KeyBindingEntry<V>>(entries));
}

}  // namespace sdk::block::input
