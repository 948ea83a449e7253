// The records of one key-map layer as a script's load produces them: its
// bindings, removals, modes and diagnostics. The owner of the script names,
// scopes and marks the layer; the key-map merge reads it.
#pragma once

#include <string>
#include <vector>

#include "internal/overlay/overlay.h"
#include "sdk/apitypes/config.h"
#include "sdk/block/input/binding.h"

namespace internal::keymap {

// One binding: the first key, the keys after it, and what it runs.
struct Binding {
  ::sdk::block::input::KeyBinding Key;
  ::sdk::block::input::KeySequence Rest;
  std::string Action;
  // The action's arguments as JSON text.
  std::string Args;
  // The binding runs the script's own code rather than an action.
  bool Script = false;
  overlay::Source Source;
  std::string Mode;
};

// A binding taken away; the removal of a whole mode has only Mode and Source.
struct Removal {
  ::sdk::block::input::KeyBinding Key;
  ::sdk::block::input::KeySequence Rest;
  std::string Action;
  overlay::Source Source;
  std::string Mode;
};

struct Mode {
  std::string Name;
  bool Exclusive = false;
  overlay::Source Source;
};

struct Layer {
  std::string Name;
  overlay::Scope Scope = overlay::Scope::base;
  overlay::Origin Origin = overlay::Origin::file;
  std::string Platform;
  bool Silent = false;
  std::vector<Binding> Entries;
  std::vector<Removal> Removals;
  std::vector<::sdk::apitypes::ConfigDiagnostic> Diagnostics;
  std::vector<Mode> Modes;
  std::string ScriptAction;
};

}  // namespace internal::keymap
