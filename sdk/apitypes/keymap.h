// Key bindings as the API shows them: client.keymap's result (the bindings,
// modes and actions the configuration file sets up, and the file they came
// from) and client.set_script's. Beyond the general record rules
// (sdk/apitypes/client.h):
//
//   - the keymap's bindings and diagnostics are always written, [] when empty;
//   - ClientSetScriptOutput skips key bindings it cannot read;
//   - Action is always read whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "sdk/apitypes/config.h"
#include "sdk/apitypes/enums.h"
#include "sdk/block/input/binding.h"

namespace sdk::apitypes {

// One resolved binding: a key or key sequence, the action it runs and the arguments for it. Keys
// and action are written even when empty; the other members are dropped when empty, so a reader
// has to treat a missing one as empty.
struct KeymapBinding {
  std::vector<std::string> Keys;
  // Refers to an action by name alone, matching Action::Name for the actions the server lists. The
  // name may match none of them, which is a case for the diagnostics.
  std::string Action;
  // Argument values kept as raw JSON, unlike Action::Args, which holds the schema that describes
  // them.
  base::json::Raw Args;
  std::string Source;
  std::string Mode;

  bool operator==(const KeymapBinding&) const = default;

  JOV_JSON_FIELDS(
      field(&KeymapBinding::Keys, "keys",
            "The keys that trigger the binding, such as cmd+k, or cmd+[KeyK] for a key by its position. A key "
            "sequence has one element per key, in the order pressed."),
      field(&KeymapBinding::Action, "action", "The name of the action to run."),
      field(&KeymapBinding::Args, "args", omitempty,
            "The arguments to run the action with, as a JSON object, exactly as the user wrote them. Left out if "
            "there are none."),
      field(&KeymapBinding::Source, "source", omitempty,
            "Where the binding came from: a layer name, such as default, or a file:line, such as init.lua:12. "
            "Ignored in a request."),
      field(&KeymapBinding::Mode, "mode", omitempty,
            "The mode the binding belongs to, such as resize. The binding applies only while that mode is "
            "active. Left out for a binding outside every mode."))
};

// One key mode. A KeymapBinding belongs to it when its Mode equals this Name, so renaming a mode
// means changing both.
struct KeymapMode {
  std::string Name;
  // Written even when false, as it has no omitempty. It covers every key the mode leaves unbound,
  // whereas Blocked names particular ones.
  bool Exclusive = false;
  // The outer list holds the blocked entries and each inner list is one key or key sequence:
  // {{"cmd+k"}, {"cmd+[KeyK]", "cmd+k"}} blocks a single key and a sequence of two.
  std::vector<std::vector<std::string>> Blocked;

  bool operator==(const KeymapMode&) const = default;

  JOV_JSON_FIELDS(
      field(&KeymapMode::Name, "name",
            "The mode's name, such as resize. Its bindings have it as their mode, and client.mode.enter takes it "
            "as its name argument."),
      field(&KeymapMode::Exclusive, "exclusive",
            "True if keys the mode doesn't bind are ignored while it's active. If false, they do what they do "
            "outside the mode."),
      field(&KeymapMode::Blocked, "blocked", omitempty,
            "Keys that must not reach the bindings outside the mode while it's active. If the mode also binds "
            "one, that binding still runs. Each is spelled like a binding's keys."))
};

// Identifies the configuration a keymap was built from, so a client can tell whether its copy is
// current. No member has an omission option, so false, 0 and empty strings are written too.
struct KeymapConfig {
  std::string Path;
  bool Exists = false;
  // Loads count from 1, so the default 0 marks a record that no load has filled in. The count
  // starts over with the server, so it means something only next to the same InstanceID.
  uint64_t Generation = 0;
  std::string InstanceID;
  // Empty with Exists true means the file was there but could not be read; empty with Exists false
  // means there was no file.
  std::string Hash;

  // Compares Generation as well, so two loads of an unchanged file, say 3 and 4 with one Hash, are
  // unequal. Compare Hash and InstanceID to ask whether the keymap is the same.
  bool operator==(const KeymapConfig&) const = default;

  JOV_JSON_FIELDS(
      field(&KeymapConfig::Path, "path", "The absolute path of the configuration file, whether or not it exists."),
      field(&KeymapConfig::Exists, "exists", "True if the file existed when the server last read it."),
      field(&KeymapConfig::Generation, "generation",
            "How many times the server has loaded its configuration file since it started, counting from 1. It "
            "goes up even when the file didn't change, so compare hash and instance_id, not this, to tell "
            "whether a keymap you kept is current."),
      field(&KeymapConfig::InstanceID, "instance_id",
            "The ID of the server process, as server.status reports it. A new value means the server restarted, "
            "so send your client.set_script scripts again."),
      field(&KeymapConfig::Hash, "hash",
            "The SHA-256 of the configuration file and the modules it requires while it loads, in lowercase "
            "hexadecimal. Empty if there's no file or it couldn't be read."))
};

// Action is one action that keys can be bound to, as client.keymap lists it.
// It is always read whole: members the text lacks end up empty, and a text
// that does not read leaves the action as it was.
struct Action {
  std::string Name;
  ActionKind Kind;
  std::string Title;
  std::string Description;
  std::string Category;
  std::string Keywords;
  // Raw JSON holding a schema, not values; the values to run with are in KeymapBinding::Args.
  base::json::Raw Args;
  // Left out when false, so the default here has to stay false for a missing member to read back
  // correctly.
  bool Repeats = false;
  std::string Source;

  bool operator==(const Action&) const = default;

  // Takes a complete JSON text and also fails if anything follows the record. The returned error
  // is true on failure.
  base::Error UnmarshalJSON(std::string_view text);
  // Takes the record from a reader that is already inside a larger text, such as the actions list
  // of ClientKeymapOutput, so what follows the record is left to the caller.
  base::Error read_json(base::json::Reader& r);

  // Reading goes by this list. A member added above but missing here is never filled from the
  // text, and each successful read resets it to its default, because a fresh action replaces the
  // whole old one.
  JOV_JSON_FIELDS(
      field(&Action::Name, "name",
            "The name that bindings use for the action, such as pane.split. Names from the configuration file "
            "never contain a dot."),
      field(&Action::Kind, "kind", omitempty,
            "What performs the action: client (the client itself), lua (a jov.action in the configuration file), "
            "or block (a block of the creator that the name starts with)."),
      field(&Action::Title, "title", omitempty, "The name to show a person, such as Split Pane."),
      field(&Action::Description, "description", omitempty,
            "A sentence about what the action does, to show under its title in a menu or command palette."),
      field(&Action::Category, "category", omitempty,
            "A group of related actions, such as Layouts. Configuration file actions without one are filed under "
            "Actions."),
      field(&Action::Keywords, "keywords", omitempty,
            "More words to search for the action by, separated by spaces."),
      field(&Action::Args, "args", omitempty,
            "A JSON Schema of the arguments the action takes. Left out when the action doesn't describe any."),
      field(&Action::Repeats, "repeats", omitempty,
            "True if holding the key down should run the action again, as holding an arrow key does."),
      field(&Action::Source, "source", omitempty,
            "Where the action is defined, as file:line, such as init.lua:12. Left out when there's no location, "
            "as for every action a client declares."))
};

// Joins the other keymap records: Bindings name entries of Actions and Modes, and Config tells
// which load they came from. Bindings, diagnostics and config are written in every case, while
// actions and modes are dropped when empty.
struct ClientKeymapOutput {
  // Order carries meaning, because the first binding whose action is available wins. Sorting or
  // merging this list can change what a key does.
  std::vector<KeymapBinding> Bindings;
  std::vector<ConfigDiagnostic> Diagnostics;
  std::vector<Action> Actions;
  std::vector<KeymapMode> Modes;
  KeymapConfig Config;

  // Sensitive to list order and to Config.Generation, so a reload that changed nothing still gives
  // an unequal value.
  bool operator==(const ClientKeymapOutput&) const = default;

  JOV_JSON_FIELDS(
      field(&ClientKeymapOutput::Bindings, "bindings",
            "The resolved bindings, in the order to try them. When several share a key, run the first one whose "
            "action is available."),
      field(&ClientKeymapOutput::Diagnostics, "diagnostics",
            "Problems to show the user, such as a binding to an action that doesn't exist. Empty when there are "
            "none."),
      field(&ClientKeymapOutput::Actions, "actions", omitempty,
            "The server's actions that keys can be bound to: the configuration file's, then each creator's, by "
            "creator name. Left out when there are none."),
      field(&ClientKeymapOutput::Modes, "modes", omitempty,
            "Every mode in the keymap, sorted by name. Left out when there are none. The client decides which "
            "mode is active."),
      field(&ClientKeymapOutput::Config, "config",
            "The configuration file the keymap came from. Present even when the file doesn't exist, so you can "
            "tell the user where to create it."))
};

// ClientSetScriptOutput is the result of client.set_script. Its bindings are
// written as their text; when read, a binding that does not parse (a newer
// server's key) is skipped and the rest are kept.
struct ClientSetScriptOutput {
  // Parsed bindings rather than strings, so after a read this holds only keys that this build
  // understands.
  std::vector<::sdk::block::input::KeyBinding> Bindings;
  bool AllKeys = false;
  std::vector<ConfigDiagnostic> Diagnostics;

  bool operator==(const ClientSetScriptOutput&) const = default;

  // Returns a result because writing JSON can fail. With no bindings, or none that could be read
  // earlier, the bindings member is left out.
  base::Result<std::string> MarshalJSON() const;
  // On failure, the JSON reader's error; the record keeps its old contents.
  base::Error UnmarshalJSON(std::string_view text);
  // Together with read_json this handles the record inside a larger JSON text, through the same
  // wire form as MarshalJSON, so both ways of writing agree.
  void write_json(base::json::Writer& w) const;
  base::Error read_json(base::json::Reader& r);

  // The members as schemas show them; writing and reading go through the
  // functions above.
  JOV_JSON_FIELDS(
      field(&ClientSetScriptOutput::Bindings, "bindings", omitempty,
            "The single keys the scripts bind to Lua functions. A key sent alone reaches the scripts only if it's "
            "listed here and pressed or repeating. Key sequences aren't listed."),
      field(&ClientSetScriptOutput::AllKeys, "all_keys", omitempty,
            "Never sent by this server. If an older server sends true, send every key to client.key, not only "
            "those in bindings."),
      field(&ClientSetScriptOutput::Diagnostics, "diagnostics", omitempty,
            "Problems in the scripts, written to show the user. The server skips each line it can't carry out and "
            "loads the rest."))
};

}  // namespace sdk::apitypes
