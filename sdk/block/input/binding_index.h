// The index by which groups of nine or more key bindings are searched: every
// binding is filed under its modifiers and the one number it matches on, so
// that an event is answered with at most three hash lookups.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "sdk/block/input/binding.h"

namespace sdk::block::input::detail {

// Groups of up to this many bindings are scanned; larger ones are indexed.
inline constexpr size_t kScanLimit = 8;

// keyBindingIndexKey: the four binding modifier bits in bits 32..35, a key
// value or a code point (as an unsigned 32-bit number) in bits 0..31.
using keyBindingIndexKey = uint64_t;

constexpr keyBindingIndexKey IndexKey(Mods m, uint32_t x) {
  return (uint64_t(uint16_t(m & kBindingMods)) << 32) | x;
}

// A key value fits the index key when it is a 32-bit unsigned number; every
// named key does. Bindings of other key values are left to the scan (see
// Indexable) and events with such keys can match no filed binding by key.
constexpr bool KeyFits(Key k) {
  auto v = static_cast<int64_t>(k);
  return v >= 0 && v <= int64_t(std::numeric_limits<uint32_t>::max());
}

// Indexable reports whether the index answers for b exactly as a scan with
// Match would. Only bindings whose key does not fit 32 bits fail.
constexpr bool Indexable(const KeyBinding& b) { return KeyFits(b.Key); }

// The value type of an index that carries none (that of KeyBindingSet).
struct NoValue {};

template <class V>
struct keyBindingIndexEntry {
  int64_t order = 0;  // the binding's position in the list the index was built from
  [[no_unique_address]] V value{};
};

template <class V>
class keyBindingIndex {
 public:
  using Entry = keyBindingIndexEntry<V>;
  using List = std::vector<Entry>;
  using Table = std::unordered_map<keyBindingIndexKey, List>;

  // add files one binding. Bindings must be added in ascending order, so that
  // every list stays sorted. A binding that can never match is not filed:
  // neither key nor rune, or a physical binding of the unidentified key
  // (Match never takes it, so neither does the index).
  void add(int64_t order, const KeyBinding& b, V value) {
    if (b.Physical) {
      if (b.Key != Key::Unidentified) put(physical_, IndexKey(b.Mods, uint32_t(b.Key)), order, value);
    } else if (b.Rune != 0) {
      put(logicalRune_, IndexKey(b.Mods, uint32_t(b.Rune)), order, value);
      if (b.Key != Key::Unidentified) put(logicalFallbackKey_, IndexKey(b.Mods, uint32_t(b.Key)), order, value);
    } else if (b.Key != Key::Unidentified) {
      put(logicalNamedKey_, IndexKey(b.Mods, uint32_t(b.Key)), order, value);
    }
  }

  // The (up to) three lists an event's matches come from, in the order
  // physical, rune or fallback key, named key. Absent lists are null.
  struct Candidates {
    const List* lists[3] = {nullptr, nullptr, nullptr};
  };

  Candidates lookup(const KeyEvent& ev) const {
    Candidates c;
    const bool key_fits = KeyFits(ev.Key);
    const keyBindingIndexKey k = IndexKey(ev.Mods, uint32_t(ev.Key));
    if (key_fits) c.lists[0] = find(physical_, k);
    if (ev.UnshiftedCodepoint != 0) {
      c.lists[1] = find(logicalRune_, IndexKey(ev.Mods, uint32_t(ev.UnshiftedCodepoint)));
    } else if (key_fits) {
      c.lists[1] = find(logicalFallbackKey_, k);
    }
    if (key_fits) c.lists[2] = find(logicalNamedKey_, k);
    return c;
  }

  bool matchAny(const KeyEvent& ev) const {
    auto c = lookup(ev);
    return c.lists[0] || c.lists[1] || c.lists[2];
  }

  // match gives the matching entry of lowest order, or null.
  const Entry* match(const KeyEvent& ev) const {
    auto c = lookup(ev);
    const Entry* best = nullptr;
    for (const List* l : c.lists) {
      if (l && (!best || l->front().order < best->order)) best = &l->front();
    }
    return best;
  }

  // appendMatches appends the values of every matching entry in ascending
  // order, merging the three candidate lists.
  template <class Out>
  void appendMatches(Out& out, const KeyEvent& ev) const {
    auto c = lookup(ev);
    size_t at[3] = {0, 0, 0};
    while (true) {
      int pick = -1;
      for (int i = 0; i < 3; ++i) {
        if (!c.lists[i] || at[i] >= c.lists[i]->size()) continue;
        if (pick < 0 || (*c.lists[i])[at[i]].order < (*c.lists[pick])[at[pick]].order) pick = i;
      }
      if (pick < 0) return;
      out.push_back((*c.lists[pick])[at[pick]].value);
      ++at[pick];
    }
  }

 private:
  // The tables are made when their first entry goes in, so an index pays
  // only for the kinds of binding it holds.
  static void put(std::unique_ptr<Table>& t, keyBindingIndexKey k, int64_t order, const V& value) {
    if (!t) t = std::make_unique<Table>();
    (*t)[k].push_back(Entry{order, value});
  }
  static const List* find(const std::unique_ptr<Table>& t, keyBindingIndexKey k) {
    if (!t) return nullptr;
    auto it = t->find(k);
    return it == t->end() ? nullptr : &it->second;
  }

  std::unique_ptr<Table> physical_;
  std::unique_ptr<Table> logicalRune_;
  std::unique_ptr<Table> logicalNamedKey_;
  std::unique_ptr<Table> logicalFallbackKey_;
};

}  // namespace sdk::block::input::detail
