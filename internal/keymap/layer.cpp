/*
 * Turns keys into the strings that bindings and removals are indexed and shown under, parses and
 * checks mode names, and converts the layers of a client request into Layer records. Bindings and
 * removals build their index strings with the same helpers, so a removal finds a binding by plain
 * string equality. ClientLayers sends defaults, then overrides, through clientLayers and
 * clientLayer, and each level adds its part of the path to an error on the way up.
 */
#include "internal/keymap/layer.h"

#include <fmt/format.h>

#include <set>
#include <unordered_set>

#include "base/text/format.h"

namespace internal::keymap {

namespace apitypes = ::sdk::apitypes;

std::vector<std::string> spellKeys(const input::KeyBinding& key, const input::KeySequence& rest) {
  std::vector<std::string> out;
  out.reserve(1 + rest.size());
  out.push_back(key.String());
  for (const auto& k : rest) out.push_back(k.String());
  return out;
}

namespace {

std::string joinSpaced(const std::vector<std::string>& keys) {
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ' ';
    out += keys[i];
  }
  return out;
}

}  // namespace

std::string stackKey(const input::KeyBinding& key, const input::KeySequence& rest) {
  std::string out = key.String();
  for (const auto& k : rest) {
    out += '\0';
    out += k.String();
  }
  return out;
}

// The leading zero byte keeps a pinned spelling apart from the same keys parsed: pinned "ctrl+a"
// and "" give 0x00 ctrl+a 0x00, 8 bytes. An empty spelling gives a single zero byte.
std::string pinnedKey(const std::vector<std::string>& spelling) {
  std::string out(1, '\0');
  for (size_t i = 0; i < spelling.size(); ++i) {
    if (i) out += '\0';
    out += spelling[i];
  }
  return out;
}

// Mode resize with the keys ctrl+a and b gives 0x01 resize 0x01 ctrl+a 0x00 b, 16 bytes.
// merger::removeMode relies on this frame to find a mode's index strings by prefix.
std::string modeStackKey(std::string_view mode, std::string key) {
  if (mode.empty()) return key;
  std::string out;
  out.reserve(mode.size() + 2 + key.size());
  out += '\x01';
  out += mode;
  out += '\x01';
  out += key;
  return out;
}

std::vector<std::string> Binding::keys() const {
  // The pinned test matters when a client sent no keys: the spelling is then empty, and falling
  // through would spell the default Key instead.
  if (!spelling.empty() || pinned) return spelling;
  return spellKeys(Key, Rest);
}

std::string Binding::keyString() const {
  if (!spelling.empty() || pinned) return joinSpaced(spelling);
  if (Rest.empty()) return Key.String();
  return joinSpaced(spellKeys(Key, Rest));
}

std::string Binding::indexKey() const {
  return modeStackKey(Mode, pinned ? pinnedKey(spelling) : stackKey(Key, Rest));
}

std::vector<std::string> Removal::keys() const {
  if (!spelling.empty() || pinned) return spelling;
  return spellKeys(Key, Rest);
}

std::string Removal::keyString() const {
  if (pinned) return joinSpaced(spelling);
  if (!Rest.empty()) return joinSpaced(spellKeys(Key, Rest));
  return Key.String();
}

std::string Removal::indexKey() const {
  return modeStackKey(Mode, pinned ? pinnedKey(spelling) : stackKey(Key, Rest));
}

bool Removal::RemovesMode() const {
  // A pinned removal also has a default Key and an empty Rest, so without the pinned test an
  // unparsable key in a mode would take off the whole mode.
  return !Mode.empty() && !pinned && Rest.empty() && Key == input::KeyBinding{};
}

std::string JoinMode(std::string_view mode, std::string_view keys) {
  if (mode.empty()) return std::string(keys);
  std::string out(mode);
  out += '/';
  out += keys;
  return out;
}

// The character test keeps out the slash that SplitMode cuts at and the 0x01 that modeStackKey
// frames the name with. It runs before the reserved-name test, so Root is refused for its capital.
base::Error ValidateModeName(std::string_view name) {
  if (name.empty()) return base::New("a mode needs a name");
  for (unsigned char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return base::Errorf("mode name {} may contain only lowercase letters, digits, underscores and hyphens",
                          base::Quote(name));
    }
  }
  if (name == "root") return base::Errorf("mode name {} is reserved for bindings outside every mode", base::Quote(name));
  return {};
}

base::Result<SplitSpec> SplitMode(std::string_view spec) {
  const size_t slash = spec.find('/');
  if (slash == std::string_view::npos || slash == 0) return SplitSpec{"", std::string(spec)};
  const std::string_view mode = spec.substr(0, slash);
  // A plus or > before the slash means the slash belongs to the keys: in "ctrl+/" the text before
  // it is "ctrl+", so the spec comes back unsplit.
  if (mode.find_first_of("+>") != std::string_view::npos) return SplitSpec{"", std::string(spec)};
  if (base::Error err = ValidateModeName(mode)) return base::Unexpected(err);
  if (slash + 1 == spec.size()) {
    return base::Unexpected(
        base::Errorf("{} names mode {} but no key after the slash", base::Quote(spec), base::Quote(mode)));
  }
  // Only the first slash splits: resize/a/b gives mode resize and keys a/b.
  return SplitSpec{std::string(mode), std::string(spec.substr(slash + 1))};
}

namespace {

struct parsedKeys {
  bool ok = false;
  input::KeyBinding key;
  input::KeySequence rest;
};

// One key that fails to parse discards those parsed before it, so the caller pins the full list as
// sent. Returning early on an empty list keeps keys.size() - 1 from wrapping.
parsedKeys parseClientKeys(const std::vector<std::string>& keys) {
  parsedKeys out;
  if (keys.empty()) return out;
  out.rest.reserve(keys.size() - 1);
  for (size_t i = 0; i < keys.size(); ++i) {
    auto b = input::ParseKeyBinding(keys[i]);
    if (!b) return parsedKeys{};
    if (i == 0) {
      out.key = *b;
    } else {
      out.rest.push_back(*b);
    }
  }
  out.ok = true;
  return out;
}

base::Error checkClientMode(const std::string& mode) {
  // Empty is accepted here, meaning outside every mode, while ValidateModeName refuses it.
  if (mode.empty()) return {};
  return ValidateModeName(mode);
}

Binding clientBinding(const std::string& layerName, const apitypes::KeymapBinding& in) {
  Binding b;
  b.Action = in.Action;
  b.Args = in.Args;
  b.Mode = in.Mode;
  b.Source = overlay::Source{.File = layerName, .Line = 0};
  parsedKeys p = parseClientKeys(in.Keys);
  if (p.ok) {
    b.Key = p.key;
    b.Rest = std::move(p.rest);
    // Stores the canonical spelling, not the client's: " Ctrl+A " is kept as ctrl+a.
    b.spelling = spellKeys(b.Key, b.Rest);
  } else {
    b.spelling = in.Keys;
    b.pinned = true;
  }
  return b;
}

Removal clientRemoval(const std::string& layerName, const apitypes::KeymapRemoval& in) {
  Removal r;
  r.Action = in.Action;
  r.Mode = in.Mode;
  r.Source = overlay::Source{.File = layerName, .Line = 0};
  // Skipped for a mode without keys, which leaves the record in the state RemovesMode recognises.
  // With neither, parsing fails and the removal is pinned with an empty spelling, matching a
  // binding sent without keys.
  if (!in.Keys.empty() || in.Mode.empty()) {
    parsedKeys p = parseClientKeys(in.Keys);
    if (p.ok) {
      r.Key = p.key;
      r.Rest = std::move(p.rest);
    } else {
      r.spelling = in.Keys;
      r.pinned = true;
    }
  }
  return r;
}

base::Result<Layer> clientLayer(const apitypes::KeymapLayer& in, overlay::Scope scope) {
  Layer l;
  l.Name = in.Name;
  l.Scope = scope;
  l.Origin = overlay::Origin::client;
  l.Silent = scope == overlay::Scope::base;
  l.Entries.reserve(in.Bindings.size());
  for (size_t j = 0; j < in.Bindings.size(); ++j) {
    if (base::Error err = checkClientMode(in.Bindings[j].Mode)) {
      return base::Unexpected(base::Errorf("bindings[{}]: {}", j, err));
    }
    l.Entries.push_back(clientBinding(in.Name, in.Bindings[j]));
  }
  l.Removals.reserve(in.Removals.size());
  for (size_t j = 0; j < in.Removals.size(); ++j) {
    const auto& r = in.Removals[j];
    if (base::Error err = checkClientMode(r.Mode)) return base::Unexpected(base::Errorf("removals[{}]: {}", j, err));
    // merger::remove drops a whole mode without looking at the action, so the combination is
    // refused rather than half obeyed.
    if (r.Keys.empty() && !r.Mode.empty() && !r.Action.empty()) {
      return base::Unexpected(base::Errorf("removals[{}]: a removal with no keys removes mode {} and cannot name action {}",
                                           j, base::Quote(r.Mode), base::Quote(r.Action)));
    }
    l.Removals.push_back(clientRemoval(in.Name, r));
  }
  return l;
}

using nameSet = std::unordered_set<std::string>;

base::Error checkLayerName(const std::string& name, const nameSet& seen) {
  if (name.empty()) return base::New("a layer needs a name, which is what its bindings report as their source");
  if (name.find(':') != std::string::npos) {
    return base::Errorf("layer name {} contains a colon, which is reserved for the \"file:line\" of a configuration",
                        base::Quote(name));
  }
  if (seen.contains(name)) return base::Errorf("layer name {} is used by another layer of this request", base::Quote(name));
  return {};
}

base::Result<std::vector<Layer>> clientLayers(const std::vector<apitypes::KeymapLayer>& in, std::string_view label,
                                              overlay::Scope scope, nameSet& seen) {
  std::vector<Layer> out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const auto& layer = in[i];
    if (base::Error err = checkLayerName(layer.Name, seen)) {
      return base::Unexpected(base::Errorf("{}[{}]: {}", label, i, err));
    }
    seen.insert(layer.Name);
    auto l = clientLayer(layer, scope);
    if (!l) return base::Unexpected(base::Errorf("{}[{}] ({}): {}", label, i, layer.Name, l.error()));
    out.push_back(std::move(*l));
  }
  return out;
}

}  // namespace

base::Result<ClientKeymapLayers> ClientLayers(const apitypes::ClientKeymapInput& in) {
  // One set serves both lists, so an override cannot reuse a default layer's name; the clash is
  // reported on the override because defaults are read first.
  nameSet seen;
  seen.reserve(in.Defaults.size() + in.Overrides.size());
  ClientKeymapLayers out;
  auto d = clientLayers(in.Defaults, "defaults", overlay::Scope::base, seen);
  if (!d) return base::Unexpected(d.error());
  auto o = clientLayers(in.Overrides, "overrides", overlay::Scope::device, seen);
  if (!o) return base::Unexpected(o.error());
  out.Defaults = std::move(*d);
  out.Overrides = std::move(*o);
  return out;
}

}  // namespace internal::keymap
