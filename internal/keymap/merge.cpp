/*
 * Folds the layers, lowest first, into one list of live bindings, a list of modes and the warnings
 * found on the way. An accepted binding becomes a slot whose number never changes, and byKey,
 * byLayer and enterSlots hold those numbers; a removal marks slots dead instead of erasing them.
 * For each layer, run applies removals, then mode declarations, then bindings. The checks that
 * need the whole map, on modes and on shadowed keys, come after the last layer, and the output is
 * built last because it moves data out of the slots.
 */
#include "internal/keymap/merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_map>

#include "base/text/format.h"
#include "base/text/strings.h"

namespace internal::keymap {

namespace apitypes = ::sdk::apitypes;

namespace {

enum class keyKind : uint8_t { keySingle = 0, keySequence = 1, keyPinned = 2 };

// One accepted binding. depth is the index of its layer, and live turns false when a higher layer
// removes it; the slot itself stays, so numbers held elsewhere remain valid.
struct slot {
  apitypes::KeymapBinding binding;
  int depth = 0;
  keyKind kind = keyKind::keySingle;
  bool live = true;
};

// What is known of a mode. bound is set by a binding made in it and isn't cleared when that
// binding is removed; blocked lists the keys that removals without an action named in the mode.
struct modeState {
  bool exclusive = false;
  bool bound = false;
  std::vector<std::vector<std::string>> blocked;
};

// mode points into the caller's layers, which must outlive the merger. state is the modeState in
// force at the declaration, so warnEmptyModes can tell whether the mode was removed since.
struct declaration {
  int depth = 0;
  const Mode* mode = nullptr;
  std::shared_ptr<modeState> state;
};

std::string atSource(const std::string& source) { return source.empty() ? "" : " at " + source; }
std::string parenSource(const std::string& source) { return source.empty() ? "" : " (" + source + ")"; }

std::string joinKeys(const std::vector<std::string>& keys) {
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ' ';
    out += keys[i];
  }
  return out;
}

// The index string of keys already spelled: what indexKey gives.
std::string modeIndex(std::string_view mode, bool pinned, const std::vector<std::string>& keys) {
  size_t size = mode.empty() ? 0 : mode.size() + 2;
  for (const auto& k : keys) size += k.size() + 1;
  std::string out;
  out.reserve(size);
  if (!mode.empty()) {
    out += '\x01';
    out += mode;
    out += '\x01';
  }
  if (pinned) out += '\0';
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += '\0';
    out += keys[i];
  }
  return out;
}

class merger {
 public:
  merger(const Vocabulary& vocabulary, const std::vector<Layer>& layers) : vocabulary(vocabulary), layers(layers) {}

  Merged run() {
    size_t total = 0;
    for (const auto& l : layers) total += l.Entries.size();
    slots.reserve(total);
    byKey.reserve(total);
    if (!vocabulary.Actions.empty()) {
      actionsByName.reserve(vocabulary.Actions.size());
      for (size_t i = 0; i < vocabulary.Actions.size(); ++i) actionsByName[vocabulary.Actions[i].Name] = i;
    }
    byLayer.resize(layers.size());
    for (size_t d = 0; d < layers.size(); ++d) {
      const Layer& layer = layers[d];
      // Duplicates are looked for within one layer; the same binding in a higher layer simply gets
      // a slot of its own.
      layerBindings.clear();
      // Removals run first so that they reach the layers below and never this layer's own
      // bindings. A layer can thus remove a mode and then declare or bind it afresh.
      for (const auto& r : layer.Removals) remove(layer, r);
      for (const auto& m : layer.Modes) declare(int(d), m);
      for (const auto& b : layer.Entries) bind(int(d), layer, b);
    }
    warnEmptyModes();
    warnUnknownModes();
    warnShadowedKeys();

    Merged out;
    size_t own = 0;
    for (const auto& l : layers) own += l.Diagnostics.size();
    out.Diagnostics.reserve(own + diagnostics.size());
    for (const auto& l : layers) out.Diagnostics.insert(out.Diagnostics.end(), l.Diagnostics.begin(), l.Diagnostics.end());
    for (auto& d : diagnostics) out.Diagnostics.push_back(std::move(d));
    out.Bindings = bindings();
    out.Modes = modeList();
    return out;
  }

 private:
  modeState& mode(const std::string& name) {
    auto& s = modes[name];
    if (!s) s = std::make_shared<modeState>();
    return *s;
  }

  void warn(const Layer& layer, apitypes::ConfigDiagnostic d) {
    if (layer.Silent) return;
    d.Severity = apitypes::DiagnosticSeverityWarning;
    diagnostics.push_back(std::move(d));
  }

  // Takes off bindings of lower layers with exactly these keys and mode, all of them or those of
  // one action. In a mode, a removal without an action is also recorded as blocked, even when
  // nothing was bound; otherwise, finding nothing is a warning unless the keys are pinned.
  void remove(const Layer& layer, const Removal& r) {
    if (r.RemovesMode()) {
      removeMode(r.Mode);
      return;
    }
    const std::string index = r.indexKey();
    size_t removed = 0;
    if (auto it = byKey.find(index); it != byKey.end()) {
      std::vector<size_t>& listed = it->second;
      // Compacts the list in place: survivors move to the front, and keep never passes the read
      // position. With slots 2, 5 and 7 listed and 5 removed, the list becomes 2, 7.
      size_t keep = 0;
      for (size_t n : listed) {
        slot& s = slots[n];
        if (s.live && (r.Action.empty() || s.binding.Action == r.Action)) {
          s.live = false;
          ++removed;
        } else {
          listed[keep++] = n;
        }
      }
      listed.resize(keep);
      if (listed.empty()) byKey.erase(it);
    }
    if (!r.Mode.empty() && r.Action.empty()) {
      std::vector<std::string> keys = r.pinned ? r.spelling : spellKeys(r.Key, r.Rest);
      modeState& m = mode(r.Mode);
      if (std::find(m.blocked.begin(), m.blocked.end(), keys) == m.blocked.end()) m.blocked.push_back(std::move(keys));
      return;
    }
    if (removed == 0 && !r.pinned) {
      const std::string shown = JoinMode(r.Mode, r.keyString());
      std::string msg = r.Action.empty() ? fmt::format("nothing is bound to {}", base::Quote(shown))
                                         : fmt::format("{} is not bound to {}", base::Quote(r.Action), base::Quote(shown));
      warn(layer, apitypes::ConfigDiagnostic{.Source = r.Source.String(),
                                             .Message = std::move(msg),
                                             .Action = r.Action,
                                             .Key = r.keyString(),
                                             .Mode = r.Mode});
    }
  }

  // Nothing can be bound in a mode without a state, as bind creates the state first, so the early
  // return loses nothing. Erasing the state lets a later declaration start afresh, without the old
  // exclusive and bound flags or blocked keys.
  void removeMode(const std::string& name) {
    auto it = modes.find(name);
    if (it == modes.end()) return;
    modes.erase(it);
    for (auto& s : slots) {
      if (s.live && s.binding.Mode == name) s.live = false;
    }
    // The closing 0x01 in the prefix keeps the removal of mode a from touching mode ab.
    std::string prefix;
    prefix += '\x01';
    prefix += name;
    prefix += '\x01';
    std::erase_if(byKey, [&](const auto& entry) { return entry.first.starts_with(prefix); });
  }

  // A repeated declaration changes the existing state, so the highest layer decides Exclusive,
  // while the bound flag and blocked keys stay.
  void declare(int depth, const Mode& m) {
    auto& s = modes[m.Name];
    if (!s) s = std::make_shared<modeState>();
    s->exclusive = m.Exclusive;
    declarations.push_back(declaration{depth, &m, s});
  }

  // Gives a binding its slot. Function bindings that cannot run, and duplicates within the layer,
  // are warned about and skipped; an unknown action or rejected arguments bring a warning, but the
  // binding is kept.
  void bind(int depth, const Layer& layer, const Binding& b) {
    std::string action = b.Action;
    base::json::Raw args = b.Args;
    if (b.Script) {
      if (!b.Mode.empty()) {
        warn(layer, {.Source = b.Source.String(),
                     .Message = "a binding in a mode cannot run a function, so it is ignored",
                     .Key = b.keyString(),
                     .Mode = b.Mode});
        return;
      }
      if (layer.ScriptAction.empty()) {
        warn(layer, {.Source = b.Source.String(),
                     .Message = "nothing can run this function binding, so it is ignored",
                     .Key = b.keyString(),
                     .Mode = b.Mode});
        return;
      }
      action = layer.ScriptAction;
      args = {};
    } else if (!vocabulary.Actions.empty()) {
      auto it = actionsByName.find(action);
      if (it == actionsByName.end()) {
        warn(layer, {.Source = b.Source.String(),
                     .Message = fmt::format("unknown action {}", base::Quote(action)),
                     .Action = action,
                     .Key = b.keyString(),
                     .Mode = b.Mode});
      } else if (std::string msg = vocabulary.checkArgs(vocabulary.Actions[it->second], args.text); !msg.empty()) {
        warn(layer, {.Source = b.Source.String(),
                     .Message = std::move(msg),
                     .Action = action,
                     .Key = b.keyString(),
                     .Mode = b.Mode});
      }
    }
    if (!b.Mode.empty()) mode(b.Mode).bound = true;

    // The keys are spelled once; the index string is built from them (for a
    // parsed binding they are the canonical spellings indexKey joins).
    std::vector<std::string> keys = b.keys();
    std::string index = modeIndex(b.Mode, b.pinned, keys);
    const std::string source = b.Source.String();
    // This iterator stays valid until its use below because nothing is inserted into byKey in
    // between.
    auto listed = byKey.find(index);
    // The slots of this layer are all live while it binds (its removals ran
    // before), so the duplicate test is one hashed lookup of key, action and
    // argument bytes among the layer's own bindings.
    const std::hash<std::string_view> hash;
    const uint64_t same = hash(index) ^ (hash(action) * 0x9e3779b97f4a7c15ull) ^ (hash(args.text) * 0xc2b2ae3d27d4eb4full);
    for (auto [it, stop] = layerBindings.equal_range(same); it != stop; ++it) {
      const slot& s = slots[it->second];
      // Different bindings can share a hash, so the fields are compared in full. Mode, pinned
      // state and keys stand in for the index string, which a slot doesn't store.
      if (s.binding.Action != action || s.binding.Args.text != args.text || s.binding.Mode != b.Mode ||
          (s.kind == keyKind::keyPinned) != b.pinned || s.binding.Keys != keys) {
        continue;
      }
      warn(layer, {.Source = source,
                   .Message = fmt::format("{} is already bound to {}{}, so the duplicate{} is ignored",
                                          base::Quote(JoinMode(b.Mode, b.keyString())), base::Quote(action),
                                          atSource(s.binding.Source), atSource(source)),
                   .Action = action,
                   .Key = b.keyString(),
                   .Mode = b.Mode});
      return;
    }
    keyKind kind = keyKind::keySingle;
    if (b.pinned) {
      kind = keyKind::keyPinned;
    } else if (!b.Rest.empty()) {
      kind = keyKind::keySequence;
      ++sequences;
    }
    const size_t n = slots.size();
    layerBindings.emplace(same, n);
    slots.push_back(slot{.binding = apitypes::KeymapBinding{.Keys = std::move(keys),
                                                            .Action = action,
                                                            .Args = std::move(args),
                                                            .Source = source,
                                                            .Mode = b.Mode},
                         .depth = depth,
                         .kind = kind,
                         .live = true});
    byLayer[size_t(depth)].push_back(n);
    if (listed != byKey.end()) {
      listed->second.push_back(n);
    } else {
      byKey.emplace(std::move(index), std::vector<size_t>{n});
    }
    if (action == "client.mode.enter") enterSlots.push_back(n);
  }

  void warnEmptyModes() {
    for (const auto& d : declarations) {
      auto it = modes.find(d.mode->Name);
      // Passes over a declaration whose mode is gone or was removed and made again. If layer 0
      // declares resize and layer 1 removes and redeclares it, layer 0's state is no longer the
      // current one, so just layer 1's declaration can bring a warning.
      if (it == modes.end() || it->second != d.state || d.state->bound) continue;
      warn(layers[size_t(d.depth)],
           {.Source = d.mode->Source.String(),
            .Message = fmt::format("mode {} is declared but nothing is bound in it", base::Quote(d.mode->Name)),
            .Mode = d.mode->Name});
    }
  }

  void warnUnknownModes() {
    for (size_t n : enterSlots) {
      const slot& s = slots[n];
      if (!s.live) continue;
      EnteredMode m = enteredMode(s.binding.Args.text);
      // A mode counts as defined once it is declared, bound in or has a blocked key, even by a
      // layer above this binding.
      if (!m.found || modes.contains(m.name)) continue;
      warn(layers[size_t(s.depth)], {.Source = s.binding.Source,
                                      .Message = fmt::format("mode {} is not defined", base::Quote(m.name)),
                                      .Action = s.binding.Action,
                                      .Key = joinKeys(s.binding.Keys),
                                      .Mode = s.binding.Mode});
    }
  }

  static std::string shadowedMessage(const slot& upper, const slot& lower) {
    const auto& u = upper.binding;
    const auto& l = lower.binding;
    if (lower.kind == keyKind::keySequence) {
      return fmt::format("key sequence {}{} cannot start, because {} is bound to {} above it{}",
                         base::Quote(JoinMode(l.Mode, joinKeys(l.Keys))), parenSource(l.Source),
                         base::Quote(JoinMode(u.Mode, u.Keys.empty() ? "" : u.Keys.front())), base::Quote(u.Action),
                         parenSource(u.Source));
    }
    return fmt::format("{}{} cannot fire, because key sequence {} is bound above it{}",
                       base::Quote(JoinMode(l.Mode, l.Keys.empty() ? "" : l.Keys.front())), parenSource(l.Source),
                       base::Quote(JoinMode(u.Mode, joinKeys(u.Keys))), parenSource(u.Source));
  }

  // Walks the slots from the top down and keeps, per mode and first key, the topmost live one. A
  // lower slot of the other kind is shadowed by it: if "ctrl+a b" is slot 0 and ctrl+a is slot 1,
  // slot 1 is stored first and slot 0 is reported as unable to start. Pinned bindings take no
  // part.
  void warnShadowedKeys() {
    if (sequences == 0) return;
    constexpr size_t reported = SIZE_MAX;
    std::unordered_map<std::string, size_t> table;
    for (size_t i = slots.size(); i-- > 0;) {
      const slot& s = slots[i];
      if (!s.live || s.kind == keyKind::keyPinned || s.binding.Keys.empty()) continue;
      std::string first = modeStackKey(s.binding.Mode, s.binding.Keys.front());
      auto [it, added] = table.emplace(std::move(first), i);
      if (added) continue;
      if (it->second == reported) continue;
      const slot& upper = slots[it->second];
      // The same kind means a plain override or another sequence with the same start, neither of
      // which is reported.
      if (upper.kind == s.kind) continue;
      it->second = reported;
      const Layer& lowerLayer = layers[size_t(s.depth)];
      // A silent layer would swallow the warning, so it is charged to the layer that shadows the
      // binding; Source still names the lower binding.
      const Layer& charged = lowerLayer.Silent ? layers[size_t(upper.depth)] : lowerLayer;
      warn(charged, {.Source = s.binding.Source,
                     .Message = shadowedMessage(upper, s),
                     .Action = s.binding.Action,
                     .Key = joinKeys(s.binding.Keys),
                     .Mode = s.binding.Mode});
    }
  }

  std::vector<apitypes::KeymapBinding> bindings() {
    std::vector<apitypes::KeymapBinding> out;
    out.reserve(slots.size());
    // Highest layer first, and within a layer the last binding first: layers holding slots 0, 1
    // and 2, 3 give 3, 2, 1, 0.
    for (size_t d = layers.size(); d-- > 0;) {
      const auto& list = byLayer[d];
      for (size_t i = list.size(); i-- > 0;) {
        slot& s = slots[list[i]];
        if (s.live) out.push_back(std::move(s.binding));
      }
    }
    return out;
  }

  std::vector<apitypes::KeymapMode> modeList() {
    std::vector<apitypes::KeymapMode> out;
    out.reserve(modes.size());
    for (auto& [name, s] : modes) {
      out.push_back(apitypes::KeymapMode{.Name = name, .Exclusive = s->exclusive, .Blocked = std::move(s->blocked)});
    }
    return out;  // std::map: byte order
  }

  const Vocabulary& vocabulary;
  const std::vector<Layer>& layers;

  std::vector<slot> slots;
  std::unordered_map<std::string, std::vector<size_t>> byKey;
  std::vector<std::vector<size_t>> byLayer;
  std::unordered_map<std::string, size_t> actionsByName;
  size_t sequences = 0;
  std::map<std::string, std::shared_ptr<modeState>> modes;
  std::vector<declaration> declarations;
  std::vector<size_t> enterSlots;
  std::vector<apitypes::ConfigDiagnostic> diagnostics;
  // The current layer's bindings by a hash of index string, action and
  // arguments.
  std::unordered_multimap<uint64_t, size_t> layerBindings;
};

}  // namespace

// Blank, unparsable or non-object arguments, or a name that is missing or not a string, give an
// empty result. {"name":"resize"} gives resize, marked as found.
EnteredMode enteredMode(std::string_view args) {
  if (base::TrimSpace(args).empty()) return {};
  auto v = base::json::Parse(args);
  if (!v || !v->is_object()) return {};
  const base::json::Value* name = v->find("name");
  if (!name || !name->is_string()) return {};
  return EnteredMode{name->as_string(), true};
}

Merged Merge(const Vocabulary& vocabulary, const std::vector<Layer>& layers) {
  return merger(vocabulary, layers).run();
}

}  // namespace internal::keymap
