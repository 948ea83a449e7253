// Key-map layers: the bindings, removals and modes that one layer of a
// client's key map holds, how their keys are spelled and indexed, the
// syntax of modes, and the checking of the layers a client sends.
//
// A key that the server cannot parse is never an error: the binding is
// pinned under its spelling as sent and matches only that spelling.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "internal/overlay/overlay.h"
#include "sdk/apitypes/client_methods.h"
#include "sdk/apitypes/keymap.h"
#include "sdk/block/input/binding.h"

namespace internal::keymap {

namespace input = ::sdk::block::input;

// One key binding.
struct Binding {
  input::KeyBinding Key;   // the first key, or the only one
  input::KeySequence Rest;  // the further keys of a sequence
  std::string Action;
  base::json::Raw Args;  // as written, or empty
  bool Script = false;   // runs a function of the script, not a named action
  overlay::Source Source;
  std::string Mode;  // empty outside every mode

  std::vector<std::string> spelling;  // set only on bindings a client sent
  bool pinned = false;                // keys kept exactly as sent

  // The key spellings: spelling when set, else the canonical ones.
  std::vector<std::string> keys() const;
  // The keys joined by single spaces.
  std::string keyString() const;
  // What the merge indexes the binding under.
  std::string indexKey() const;

  bool operator==(const Binding&) const = default;
};

// The removal of bindings, or with no keys and a mode, of a whole mode.
struct Removal {
  input::KeyBinding Key;
  input::KeySequence Rest;
  std::string Action;  // empty: whatever is bound to the keys
  overlay::Source Source;
  std::string Mode;

  std::vector<std::string> spelling;
  bool pinned = false;

  std::vector<std::string> keys() const;
  std::string keyString() const;
  std::string indexKey() const;
  // Whether it takes off its whole mode.
  bool RemovesMode() const;

  bool operator==(const Removal&) const = default;
};

// A mode declaration.
struct Mode {
  std::string Name;
  bool Exclusive = false;  // keys the mode doesn't bind are ignored while it is active
  overlay::Source Source;

  bool operator==(const Mode&) const = default;
};

// One layer of the key map.
struct Layer : overlay::Layer<Binding, Removal> {
  std::vector<keymap::Mode> Modes;  // in declaration order
  // The action that runs the layer's function bindings; empty when nothing
  // can run them.
  std::string ScriptAction;

  friend bool operator==(const Layer& a, const Layer& b) {
    return a.Name == b.Name && a.Scope == b.Scope && a.Origin == b.Origin && a.Platform == b.Platform &&
           a.Silent == b.Silent && a.Entries == b.Entries && a.Removals == b.Removals &&
           a.Diagnostics == b.Diagnostics && a.Modes == b.Modes && a.ScriptAction == b.ScriptAction;
  }
};

// The canonical spellings of a key and the keys after it.
std::vector<std::string> spellKeys(const input::KeyBinding& key, const input::KeySequence& rest);
// The index strings: keys joined by 0x00, a pinned one led by 0x00, and in
// a mode led by 0x01, the mode and 0x01.
std::string stackKey(const input::KeyBinding& key, const input::KeySequence& rest);
std::string pinnedKey(const std::vector<std::string>& spelling);
std::string modeStackKey(std::string_view mode, std::string key);

// The mode, a slash and the keys, or the keys alone outside every mode.
std::string JoinMode(std::string_view mode, std::string_view keys);

struct SplitSpec {
  std::string mode;
  std::string keys;
};
// Splits a key spec that may name its mode in front ("resize/left").
base::Result<SplitSpec> SplitMode(std::string_view spec);
// Nothing when the name can name a mode.
base::Error ValidateModeName(std::string_view name);

struct ClientKeymapLayers {
  std::vector<Layer> Defaults;
  std::vector<Layer> Overrides;
};
// The request's layers, checked: defaults of scope base and silent,
// overrides of scope device, all of client origin. The first problem fails
// the whole request, with the path to it.
base::Result<ClientKeymapLayers> ClientLayers(const ::sdk::apitypes::ClientKeymapInput& input);

}  // namespace internal::keymap
