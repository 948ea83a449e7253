// The inputs and outputs of the methods a client calls on its own stream:
// client.keymap, client.key, client.set_script and client.set_label. Beyond
// the general record rules (sdk/apitypes/client.h), the stream refuses a
// client_id member in each of them: they always act as the calling client.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/keymap.h"
#include "sdk/block/input/key.h"

namespace sdk::apitypes {

// KeymapRemoval takes a binding away from the layers beneath.
struct KeymapRemoval {
  // Keys and Action narrow each other. Keys alone removes whatever those keys are bound to, Action
  // alone removes every binding of that action, and both together remove only that action's
  // bindings on those keys.
  std::vector<std::string> Keys;
  std::string Action;
  // Empty means bindings outside every mode, not bindings in all modes. Removing a key both
  // outside modes and in one mode therefore takes two removals.
  std::string Mode;

  bool operator==(const KeymapRemoval&) const = default;

  JOV_JSON_FIELDS(
      field(&KeymapRemoval::Keys, "keys",
            "The keys whose bindings to remove, spelled like a binding's keys. Left out to remove every binding "
            "of action."),
      field(&KeymapRemoval::Action, "action", omitempty,
            "Remove only bindings of this action. Left out to remove whatever the keys are bound to."),
      field(&KeymapRemoval::Mode, "mode", omitempty,
            "Remove only bindings in this mode. Left out for bindings outside every mode."))
};

// KeymapLayer is one layer of bindings a client sends with client.keymap.
struct KeymapLayer {
  // Must be unique across Defaults and Overrides together, because a binding's source is reported
  // by this name alone.
  std::string Name;
  std::vector<KeymapBinding> Bindings;
  // These reach only the layers beneath this one, so they don't take away bindings from this
  // layer's own list.
  std::vector<KeymapRemoval> Removals;

  bool operator==(const KeymapLayer&) const = default;

  JOV_JSON_FIELDS(
      field(&KeymapLayer::Name, "name",
            "The layer's name, which its bindings report as their source. It must not be empty, must not "
            "contain a colon, and must differ from every other layer's name in the request."),
      field(&KeymapLayer::Bindings, "bindings", omitempty, "The layer's bindings."),
      field(&KeymapLayer::Removals, "removals", omitempty, "Bindings of the layers beneath to take away."))
};

struct ClientKeymapInput {
  // A plain list, so a missing member and an empty one read alike: both skip the checks that need
  // the list. Neither replaces the list kept for client.inspect, which comes from the latest
  // request that named any actions.
  std::vector<Action> Actions;
  // Kept as text, so an unknown value still reads and then counts as all. A misspelled "non" lists
  // every server action.
  std::string ServerActions;
  // With defaults A, B and overrides C, the order from the bottom is A, B, the configuration file,
  // C. Moving a layer between the lists changes what it can override and also whether its problems
  // are reported.
  std::vector<KeymapLayer> Defaults;
  std::vector<KeymapLayer> Overrides;

  bool operator==(const ClientKeymapInput&) const = default;

  JOV_JSON_FIELDS(
      field(&ClientKeymapInput::Actions, "actions", omitempty,
            "The actions the client performs itself. Left out to skip the checks for unknown actions and wrong "
            "arguments. The server keeps a non-empty list for client.inspect and client.perform."),
      field(&ClientKeymapInput::ServerActions, "server_actions", omitempty,
            "Which server actions the reply lists: all (the default), configured (only the configuration "
            "file's) or none. Any other value means all."),
      field(&ClientKeymapInput::Defaults, "defaults", omitempty,
            "The client's built-in layers, lowest first. They sit beneath the configuration file, and problems "
            "found only in them are not reported."),
      field(&ClientKeymapInput::Overrides, "overrides", omitempty,
            "Layers of shortcuts a person recorded in the client, lowest first. They sit above the configuration "
            "file and the client's scripts; problems in them come back as warnings."))
};

// A null key reads as absent too, so code must check that Key has a value before using it.
struct ClientKeyInput {
  ::sdk::apitypes::SessionID SessionID;
  // Absent when the request has no key member.
  std::optional<::sdk::block::input::KeyEvent> Key;
  ::sdk::apitypes::BlockID BlockID;
  // Holds only the earlier keys; the one that ends the sequence goes in Key. It is empty for a key
  // pressed by itself.
  std::vector<std::string> Prefix;

  bool operator==(const ClientKeyInput&) const = default;

  JOV_JSON_FIELDS(
      field(&ClientKeyInput::SessionID, "session_id", "The session the key is typed in."),
      field(&ClientKeyInput::Key, "key", "The key event as the keyboard reported it."),
      field(&ClientKeyInput::BlockID, "block_id", omitzero,
            "The block to send the key to. Left out for the session's focused block."),
      field(&ClientKeyInput::Prefix, "prefix", omitempty,
            "The keys pressed before key when key ends a key sequence, in order, each spelled like a binding's "
            "key. For ctrl+b then x, key is x and prefix is [\"ctrl+b\"]."))
};

struct ClientKeyOutput {
  // Has no omit option, so false is written out as well. False says only that no Lua function took
  // the key.
  bool Handled = false;

  bool operator==(const ClientKeyOutput&) const = default;

  JOV_JSON_FIELDS(field(&ClientKeyOutput::Handled, "handled",
                        "True if a Lua function of the client's scripts or of the configuration file took the key. "
                        "No block received it then."))
};

// A script without source and one with empty source are different: {"name":"init.lua"} leaves
// Source without a value, while {"source":""} is a script with no code.
struct ClientScriptSource {
  std::string Name;
  // Absent when the request has no source member.
  std::optional<std::string> Source;

  bool operator==(const ClientScriptSource&) const = default;

  JOV_JSON_FIELDS(field(&ClientScriptSource::Name, "name", omitempty,
                        "A file name for messages about the script, such as init.lua."),
                  field(&ClientScriptSource::Source, "source", "The script's Lua code."))
};

// Each request replaces the whole set: sending a and b, then c, leaves only c loaded. Since an
// empty list unloads everything, a missing member has to read apart from it, hence the optional.
struct ClientSetScriptInput {
  // Absent when the request has no scripts member.
  std::optional<std::vector<ClientScriptSource>> Scripts;

  bool operator==(const ClientSetScriptInput&) const = default;

  JOV_JSON_FIELDS(field(&ClientSetScriptInput::Scripts, "scripts",
                        "The scripts, run in order. They replace every script loaded before; an empty list unloads "
                        "them."))
};

struct ClientSetLabelInput {
  // A plain string, so a missing label can't be told from an empty one after reading. The limit of
  // 64 counts bytes, not characters.
  std::string Label;

  bool operator==(const ClientSetLabelInput&) const = default;

  JOV_JSON_FIELDS(field(&ClientSetLabelInput::Label, "label",
                        "The label to set, such as studio. An empty text removes it. At most 64 bytes, without "
                        "control characters."))
};

// Writes as {}, since there is nothing to report beyond success.
struct ClientSetLabelOutput {
  bool operator==(const ClientSetLabelOutput&) const = default;
  JOV_JSON_FIELDS()
};

}  // namespace sdk::apitypes
