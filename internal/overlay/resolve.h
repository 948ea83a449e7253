// Resolution of a stack of layers into the entries in force.
//
// The layers come from the least specific to the most specific: a later
// layer overrides, removes from and wins conflicts against the ones before
// it. What an entry means is the caller's: a rules value keys entries and
// removals, tells where each was written, the least scope a key may be set
// at, and whether two entries clash.
//
//   struct HostRules {
//     base::Error Conflict(const Host& kept, const Host& candidate) const;
//     std::string Key(const Host& h) const;
//     overlay::Scope MinScope(const std::string& key) const;
//     std::string RemovalKey(const HostRemoval& r) const;
//     overlay::Source RemovalSource(const HostRemoval& r) const;
//     overlay::Source Source(const Host& h) const;
//   };
//   auto [entries, diagnostics] = overlay::Resolve(layers, HostRules{});
//
// Resolve never fails: what has no effect (a removal of nothing, an entry
// below its key's scope, a key set twice in one layer, an entry beaten by a
// clashing one) is a warning, unless its layer is silent.
#pragma once

#include <algorithm>
#include <concepts>
#include <map>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text/format.h"
#include "internal/overlay/overlay.h"

namespace internal::overlay {

// The six operations of the caller's rules, in the order of their slots.
// Conflict is asked only about entries with different keys.
template <class T, class K, class E, class R>
concept Rules = requires(const T& rules, const E& e, const R& r, const K& k) {
  { rules.Conflict(e, e) } -> std::convertible_to<base::Error>;
  { rules.Key(e) } -> std::convertible_to<K>;
  { rules.MinScope(k) } -> std::convertible_to<Scope>;
  { rules.RemovalKey(r) } -> std::convertible_to<K>;
  { rules.RemovalSource(r) } -> std::convertible_to<Source>;
  { rules.Source(e) } -> std::convertible_to<Source>;
};

// One entry in force.
template <class E>
struct Resolved {
  E Value;
  // The entry's own source, or the layer's name when it has none.
  overlay::Source Source;
  // The scope of the layer it came from.
  overlay::Scope Scope = overlay::Scope::base;
  bool operator==(const Resolved&) const = default;
};

template <class E>
struct Resolution {
  std::vector<Resolved<E>> Entries;  // in stack order
  std::vector<::sdk::apitypes::ConfigDiagnostic> Diagnostics;
};

namespace resolvedetail {

// A key's text in messages: itself when it is text, its String() when it
// has one, else what fmt makes of it.
template <class K>
std::string keyText(const K& k) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    return std::string(std::string_view(k));
  } else if constexpr (requires { { k.String() } -> std::convertible_to<std::string>; }) {
    return k.String();
  } else {
    return fmt::format("{}", k);
  }
}

template <class K, class V>
using keyMap = std::conditional_t<requires(const K& k) { std::hash<K>{}(k); }, std::unordered_map<K, V>,
                                  std::map<K, V>>;

}  // namespace resolvedetail

// A winner: the entry with its place in the stack, unique per entry.
template <class E>
struct winner : Resolved<E> {
  size_t layer = 0;
  size_t index = 0;
};

// A winner that lost a conflict, with the conflict's text.
template <class E>
struct drop : winner<E> {
  std::string message;
};

template <class E>
bool compareStackOrder(const winner<E>& a, const winner<E>& b) {
  return a.layer != b.layer ? a.layer < b.layer : a.index < b.index;
}
template <class E>
bool compareSpecificity(const winner<E>& a, const winner<E>& b) {
  return a.layer != b.layer ? a.layer > b.layer : a.index < b.index;
}

template <class K, class E, class R, class RulesT>
class resolver {
 public:
  explicit resolver(const RulesT& rules) : rules_(rules) {}

  void apply(const Layer<E, R>& layer, size_t p) {
    for (const R& removal : layer.Removals) {
      K key = rules_.RemovalKey(removal);
      auto it = winners_.find(key);
      if (it != winners_.end()) {
        winners_.erase(it);
        continue;
      }
      if (!layer.Silent) {
        warn(orLayer(rules_.RemovalSource(removal), layer),
             base::Quote(resolvedetail::keyText(key)) + " is not set by a lower layer, so there is nothing to remove");
      }
    }
    resolvedetail::keyMap<K, overlay::Source> setHere;
    for (size_t i = 0; i < layer.Entries.size(); ++i) {
      const E& entry = layer.Entries[i];
      K key = rules_.Key(entry);
      overlay::Source src = orLayer(rules_.Source(entry), layer);
      const Scope min = rules_.MinScope(key);
      if (layer.Scope < min) {
        if (!layer.Silent) {
          warn(src, base::Quote(resolvedetail::keyText(key)) + " can only be set at scope " + base::Quote(String(min)) +
                        " or more specific");
        }
        continue;
      }
      if (auto first = setHere.find(key); first != setHere.end()) {
        if (!layer.Silent) {
          std::string msg = base::Quote(resolvedetail::keyText(key)) + " is already set";
          if (!first->second.IsZero()) msg += " at " + first->second.String();
          msg += ", so this entry";
          if (!src.IsZero()) msg += " at " + src.String();
          warn(src, msg + " is ignored");
        }
        continue;
      }
      setHere.emplace(key, src);
      winner<E> w;
      w.Value = entry;
      w.Source = src;
      w.Scope = layer.Scope;
      w.layer = p;
      w.index = i;
      winners_.insert_or_assign(std::move(key), std::move(w));
    }
  }

  std::vector<winner<E>> dropConflicts(std::span<const Layer<E, R>> layers) {
    std::vector<winner<E>> all;
    all.reserve(winners_.size());
    for (auto& [key, w] : winners_) all.push_back(std::move(w));
    winners_.clear();
    std::sort(all.begin(), all.end(), compareSpecificity<E>);
    std::vector<winner<E>> kept;
    std::vector<drop<E>> drops;
    for (auto& candidate : all) {
      base::Error clash;
      for (const auto& k : kept) {
        if ((clash = rules_.Conflict(k.Value, candidate.Value))) break;
      }
      if (clash) {
        drop<E> d;
        static_cast<winner<E>&>(d) = std::move(candidate);
        d.message = clash.message();
        drops.push_back(std::move(d));
      } else {
        kept.push_back(std::move(candidate));
      }
    }
    std::sort(drops.begin(), drops.end(), compareStackOrder<E>);
    for (const auto& d : drops) {
      if (!layers[d.layer].Silent) warn(d.Source, d.message);
    }
    std::sort(kept.begin(), kept.end(), compareStackOrder<E>);
    return kept;
  }

  std::vector<::sdk::apitypes::ConfigDiagnostic>& diagnostics() { return diagnostics_; }

 private:
  static overlay::Source orLayer(overlay::Source s, const Layer<E, R>& layer) {
    if (s.IsZero()) return overlay::Source{layer.Name, 0};
    return s;
  }
  void warn(const overlay::Source& at, std::string msg) {
    diagnostics_.push_back({::sdk::apitypes::DiagnosticSeverityWarning, at.String(), std::move(msg), "", "", ""});
  }

  const RulesT& rules_;
  resolvedetail::keyMap<K, winner<E>> winners_;
  std::vector<::sdk::apitypes::ConfigDiagnostic> diagnostics_;
};

template <class RulesT, class E>
using KeyOf = std::remove_cvref_t<decltype(std::declval<const RulesT&>().Key(std::declval<const E&>()))>;

// The entries in force after the stack, in stack order, and the
// diagnostics: every layer's own first, then the warnings in the order made.
template <class E, class R, class RulesT>
  requires Rules<RulesT, KeyOf<RulesT, E>, E, R>
Resolution<E> Resolve(std::span<const Layer<E, R>> layers, const RulesT& rules) {
  resolver<KeyOf<RulesT, E>, E, R, RulesT> res(rules);
  for (size_t p = 0; p < layers.size(); ++p) res.apply(layers[p], p);
  std::vector<winner<E>> kept = res.dropConflicts(layers);
  Resolution<E> out;
  for (const auto& layer : layers) {
    out.Diagnostics.insert(out.Diagnostics.end(), layer.Diagnostics.begin(), layer.Diagnostics.end());
  }
  auto& warnings = res.diagnostics();
  out.Diagnostics.insert(out.Diagnostics.end(), std::make_move_iterator(warnings.begin()),
                         std::make_move_iterator(warnings.end()));
  out.Entries.reserve(kept.size());
  for (auto& w : kept) out.Entries.push_back(std::move(static_cast<Resolved<E>&>(w)));
  return out;
}

template <class E, class R, class RulesT>
  requires Rules<RulesT, KeyOf<RulesT, E>, E, R>
Resolution<E> Resolve(const std::vector<Layer<E, R>>& layers, const RulesT& rules) {
  return Resolve(std::span<const Layer<E, R>>(layers), rules);
}

}  // namespace internal::overlay
