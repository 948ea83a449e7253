// Records of method results that carry rules of their own beyond the
// general record rules (sdk/apitypes/records.h):
//
//   - BlockAPIDesc, the wire form of a method table's description, with its
//     strict and pruned conversions into the method framework's Descriptor;
//   - results whose lists are always written, as [] when empty, never null;
//   - ClientSetScriptOutput, which skips key bindings it cannot read, and
//     Action, which is always read whole;
//   - the pairing and Tailscale statuses, compared by value so that a change
//     is announced only when there is one.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/time.h"
#include "sdk/apitypes/enums.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/records.h"
#include "sdk/block/input/binding.h"

namespace sdk::block::api {
// Declaring the type is enough here, because the struct below only names it in the return types of
// two member declarations. Code that calls BlockAPI or PrunedBlockAPI needs the full definition of
// Descriptor.
struct Descriptor;
}  // namespace sdk::block::api

namespace sdk::apitypes {

// ---------------------------------------------------------------- method table descriptions

// BlockActionDesc is the wire form of an action: a named way to call one
// method with fixed arguments.
struct BlockActionDesc {
  // Only the part after the dot. An action reset of a creator named term is bound as term.reset,
  // so the creator's name has to come from the caller's context; this record doesn't carry it.
  std::string Name;
  std::string Title;
  std::string Description;
  std::string Category;
  std::string Keywords;
  // Kept as raw JSON because its shape depends on the method the action calls, the one whose
  // BlockMethodDesc::Actions holds this record.
  base::json::Raw Args;
  bool Repeats = false;

  // Being defaulted, the comparison takes in a newly added member by itself. The field list below
  // does not, so a new member must be added there by hand to reach the wire.
  bool operator==(const BlockActionDesc&) const = default;

  JOV_JSON_FIELDS(
      field(&BlockActionDesc::Name, "name",
            "The action's short name, such as reset. Its full name, used in key bindings, is the creator's name, "
            "a dot, and this name."),
      field(&BlockActionDesc::Title, "title", "The name to show a person, such as Reset Terminal."),
      field(&BlockActionDesc::Description, "description", omitempty,
            "A sentence about what the action does, to show under its title in a menu or command palette."),
      field(&BlockActionDesc::Category, "category", omitempty, "A group of related actions, such as Pane."),
      field(&BlockActionDesc::Keywords, "keywords", omitempty,
            "More words to search for the action by, separated by spaces."),
      field(&BlockActionDesc::Args, "args", omitempty,
            "The fixed arguments the method is called with when the action runs. Left out when there are none."),
      field(&BlockActionDesc::Repeats, "repeats", omitempty,
            "True if holding the key down should run the action again, as holding an arrow key does."))
};

// BlockMethodDesc describes one method; an empty schema means none.
struct BlockMethodDesc {
  std::string Description;
  // An empty schema is left out on the wire, so a reader sees no difference between a method that
  // takes no described arguments and one whose schema was never given.
  base::json::Raw InputSchema;
  base::json::Raw OutputSchema;
  // The order counts in the comparison below: two descriptions that hold the same actions in a
  // different order are unequal.
  std::vector<BlockActionDesc> Actions;

  bool operator==(const BlockMethodDesc&) const = default;

  JOV_JSON_FIELDS(field(&BlockMethodDesc::Description, "description", omitempty, "What the method does."),
                  field(&BlockMethodDesc::InputSchema, "input_schema", omitempty,
                        "A JSON Schema for the method's arguments."),
                  field(&BlockMethodDesc::OutputSchema, "output_schema", omitempty,
                        "A JSON Schema for the method's result."),
                  field(&BlockMethodDesc::Actions, "actions", omitempty,
                        "The actions that call this method, in the order the creator declares them."))
};

// BlockAPIDesc describes a method table on the wire: its events' schemas and
// its methods, by name.
struct BlockAPIDesc {
  // The map keeps names unique and sorted by byte value, which yields the name order
  // PrunedBlockAPI promises for its reports. Byte order puts upper case first, so Zoom comes
  // before attach.
  std::map<std::string, base::json::Raw> Events;
  // The key is the only place the method's name is held. Code that passes a BlockMethodDesc on by
  // itself must pass the key along too.
  std::map<std::string, BlockMethodDesc> Methods;

  bool operator==(const BlockAPIDesc&) const = default;

  JOV_JSON_FIELDS(field(&BlockAPIDesc::Events, "events", omitempty,
                        "The block events, by name. Each value is a JSON Schema for the event's fields."),
                  field(&BlockAPIDesc::Methods, "methods", omitempty, "The block methods, by short name."))

  // The strict conversion: the first schema that does not read, or an
  // action that breaks the action rules, fails the whole description.
  base::Result<::sdk::block::api::Descriptor> BlockAPI() const;
  // The tolerant conversion, for descriptions from other programs: whatever
  // does not convert is left out and reported, events and methods in name
  // order, then the problems of Descriptor::Prune. Never fails.
  std::pair<::sdk::block::api::Descriptor, std::vector<base::Error>> PrunedBlockAPI() const;
};

// ---------------------------------------------------------------- results with lists

struct ClientListOutput {
  // The field has no omitempty, unlike ServerPairingStatus::Devices, so an empty vector still
  // writes the member. Adding omitempty would turn "clients": [] into an absent member and break
  // readers that count on a list.
  std::vector<ClientView> Clients;

  bool operator==(const ClientListOutput&) const = default;

  JOV_JSON_FIELDS(field(&ClientListOutput::Clients, "clients",
                        "The clients, in the order they first connected. An empty list, never null, when none "
                        "match."))
};

// The outcome for one path. A refusal is data in this record and not an error of the whole call,
// so one denied file leaves the results of the others intact.
struct FileAccessResult {
  std::string Path;
  FileAccess Access;
  // Empty means the member is left out. Callers should branch on Access, since the text is free to
  // change.
  std::string Message;

  bool operator==(const FileAccessResult&) const = default;

  JOV_JSON_FIELDS(field(&FileAccessResult::Path, "path", "The requested path, unchanged."),
                  field(&FileAccessResult::Access, "access",
                        "'readable' if the server could already open the file, 'granted' if it can now because it "
                        "used the token, or 'denied' if it still can't. Treat a value you don't know as 'denied'."),
                  field(&FileAccessResult::Message, "message", omitempty,
                        "Why access was denied, written for a log. The wording can change, so check access "
                        "instead."))
};

struct ServerAppleGrantFileAccessOutput {
  // Results pair with the request by position: for a request of a, b, c with b denied, there are
  // still three entries and the denial is at index 1. Filtering or sorting this list would attach
  // outcomes to the wrong requests for callers that match by index.
  std::vector<FileAccessResult> Files;

  bool operator==(const ServerAppleGrantFileAccessOutput&) const = default;

  JOV_JSON_FIELDS(field(&ServerAppleGrantFileAccessOutput::Files, "files",
                        "One result for each requested file, in the same order as the request."))
};

// One entry of ServerApplePrivacyStatusOutput::Services. Both members are written without
// omitempty, so a reader can rely on finding the pair.
struct PrivacyServiceStatus {
  PrivacyService Service;
  PrivacyStatus Status;

  bool operator==(const PrivacyServiceStatus&) const = default;

  JOV_JSON_FIELDS(field(&PrivacyServiceStatus::Service, "service",
                        "The protected resource. Later versions of Jov may add services, so skip one you don't "
                        "know."),
                  field(&PrivacyServiceStatus::Status, "status",
                        "'granted' if the server may use the resource, 'denied' if the person turned it off or has "
                        "not turned it on, 'not_determined' if the person has not been asked yet, or 'unknown' if "
                        "the server could not tell. Treat a value you don't know as 'unknown'."))
};

struct ServerApplePrivacyStatusOutput {
  // An empty list and an entry with status 'unknown' say different things. Empty means the server
  // can't read privacy decisions at all; 'unknown' means it could not tell for that one service.
  std::vector<PrivacyServiceStatus> Services;
  // Tells a person which app to look for in the macOS privacy settings, which may not be the
  // server's own executable.
  std::string ResponsiblePath;

  bool operator==(const ServerApplePrivacyStatusOutput&) const = default;

  JOV_JSON_FIELDS(field(&ServerApplePrivacyStatusOutput::Services, "services",
                        "One entry for each privacy service the server knows. Empty when the server can't read "
                        "privacy decisions, for example when it doesn't run on macOS."),
                  field(&ServerApplePrivacyStatusOutput::ResponsiblePath, "responsible_path", omitempty,
                        "The executable macOS holds responsible for the server. Privacy decisions belong to the app "
                        "that contains it. Left out when the server can't tell."))
};

// ConfigDiagnostic is one problem found in configuration or scripts.
struct ConfigDiagnostic {
  DiagnosticSeverity Severity;
  // Source, Action, Key and Mode are optional context, each left out when empty. Severity and
  // Message are written in every case, so a diagnostic can be shown even when nothing else is
  // known.
  std::string Source;
  std::string Message;
  std::string Action;
  // One string for the whole sequence, unlike KeymapBinding::Keys, which has an element per key.
  // The binding ["ctrl+a", "b"] appears here as "ctrl+a b", so the elements must be joined with
  // spaces before the two are compared.
  std::string Key;
  std::string Mode;

  bool operator==(const ConfigDiagnostic&) const = default;

  JOV_JSON_FIELDS(
      field(&ConfigDiagnostic::Severity, "severity",
            "How serious the problem is: warning, for something the user probably didn't mean, or error, for a "
            "part that was skipped. Show a value you don't know as a warning."),
      field(&ConfigDiagnostic::Source, "source", omitempty,
            "Where the problem is, as file:line, such as init.lua:22. Left out when it isn't known."),
      field(&ConfigDiagnostic::Message, "message",
            "The problem in one sentence, ready to show. Its wording may change, so don't parse it."),
      field(&ConfigDiagnostic::Action, "action", omitempty,
            "The full name of the action the problem is about, as written, even if misspelled. Left out if it "
            "isn't about one action."),
      field(&ConfigDiagnostic::Key, "key", omitempty,
            "The key the problem is about, spelled like a binding's keys, with a sequence joined by spaces, such "
            "as ctrl+a b. Left out if it isn't about one key."),
      field(&ConfigDiagnostic::Mode, "mode", omitempty,
            "The mode the problem is about. Left out if it isn't about a mode."))
};

struct ServerConfigReloadOutput {
  // Counts loads, not successes: if the last load was number 4, a reload that fails still answers
  // 5. The count starts over with the server process, so numbers from two processes can't be
  // compared.
  uint64_t Generation = 0;
  // Has no omitempty, so a reload without problems writes an empty list and the reader needs no
  // test for absence.
  std::vector<ConfigDiagnostic> Diagnostics;

  bool operator==(const ServerConfigReloadOutput&) const = default;

  JOV_JSON_FIELDS(field(&ServerConfigReloadOutput::Generation, "generation",
                        "How many times the server has loaded its configuration file since it started, counting "
                        "this load. It goes up on every load, even one that fails."),
                  field(&ServerConfigReloadOutput::Diagnostics, "diagnostics",
                        "Problems found in the configuration file, written for people to read. Empty when there "
                        "are none."))
};

// Used in answers and in requests alike. In a request Source is ignored, so a client may send back
// a binding it received without clearing that member.
struct KeymapBinding {
  // The elements are pressed one after the other, so their order is part of the binding:
  // ["ctrl+a", "b"] and ["b", "ctrl+a"] are different sequences. Keys held together share one
  // element, as in cmd+k.
  std::vector<std::string> Keys;
  std::string Action;
  // Here the arguments themselves, to be passed to the action. The member of the same name in
  // Action is a schema that describes such arguments.
  base::json::Raw Args;
  std::string Source;
  std::string Mode;

  // Source takes part, so two bindings with the same keys, action, arguments and mode are unequal
  // when one comes from the default layer and the other from init.lua:12. Compare the other
  // members one by one to ask whether two bindings do the same thing.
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

struct KeymapMode {
  std::string Name;
  // Written even when false, so the reader sees the choice spelled out and needs no default of its
  // own.
  bool Exclusive = false;
  // The outer list has one entry per blocked key or sequence, the inner list one element per key
  // pressed. Blocking cmd+k and the sequence ctrl+a b gives [["cmd+k"], ["ctrl+a", "b"]]. It
  // matters for a mode that is not exclusive, since an exclusive one already ignores the keys it
  // doesn't bind.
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

struct KeymapConfig {
  std::string Path;
  // Read together with Hash: false means there was no file, while true with an empty Hash means
  // the file was there but could not be read.
  bool Exists = false;
  uint64_t Generation = 0;
  // Qualifies Generation, which restarts with each server process. The same Generation under a
  // different InstanceID is a different load.
  std::string InstanceID;
  // Covers the required modules as well, so editing only a module changes the hash although the
  // file at Path stays the same.
  std::string Hash;

  // Generation is compared too, so a reload of an unchanged file makes two configs unequal. To ask
  // whether a kept keymap is still current, compare Hash and InstanceID instead.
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
  // Tells who carries the action out, and so how Name is to be read: for a block action, the part
  // before the dot is the creator.
  ActionKind Kind;
  std::string Title;
  std::string Description;
  std::string Category;
  std::string Keywords;
  // A JSON Schema, not argument values; the values to run with come from the binding, in
  // KeymapBinding::Args.
  base::json::Raw Args;
  bool Repeats = false;
  std::string Source;

  bool operator==(const Action&) const = default;

  // Writing leaves out empty members, so reading has to clear whatever the text lacks; otherwise a
  // reused Action would keep stale values. Reading {"name":"pane.split"} into an action whose
  // Repeats was true leaves Repeats false and Title empty.
  base::Error UnmarshalJSON(std::string_view text);
  // Takes an open reader instead of a finished text, so that an action can be read in place as
  // part of a larger value.
  base::Error read_json(base::json::Reader& r);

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

struct ClientKeymapOutput {
  // The order is the priority. If cmd+k is listed first for an action that isn't available and
  // then for one that is, the second runs. Sorting the list or dropping later bindings for a key
  // already seen would change what keys do.
  std::vector<KeymapBinding> Bindings;
  std::vector<ConfigDiagnostic> Diagnostics;
  // Holds the server's actions only. A binding may name an action the client itself declares, so
  // an action missing here does not by itself make a binding invalid.
  std::vector<Action> Actions;
  // A binding belongs to the mode whose Name equals its KeymapBinding::Mode. Bindings with an
  // empty Mode belong to none of these.
  std::vector<KeymapMode> Modes;
  KeymapConfig Config;

  // Includes Config and with it the Generation, so answers from before and after a reload differ
  // even when every binding is the same.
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
  // Parsed bindings in memory, texts on the wire. If three are received and one does not parse,
  // two remain here and nothing in the record says that one was dropped, so don't use the size as
  // the number the server sent.
  std::vector<::sdk::block::input::KeyBinding> Bindings;
  bool AllKeys = false;
  std::vector<ConfigDiagnostic> Diagnostics;

  bool operator==(const ClientSetScriptOutput&) const = default;

  // Yields the whole record as one text. Check the Result before using the text.
  base::Result<std::string> MarshalJSON() const;
  // On failure, the JSON reader's error; the record keeps its old contents.
  base::Error UnmarshalJSON(std::string_view text);
  // Adds the record to a writer already in use, so it can be part of a larger value. The field
  // list below serves schemas only, so a new member has to be handled here and in read_json as
  // well as listed there.
  void write_json(base::json::Writer& w) const;
  // The counterpart of write_json. An unparsable binding is not an error here, since it is
  // skipped; errors are left for JSON that does not read.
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

// ---------------------------------------------------------------- statuses compared by value

struct ServerPairingRequest {
  // The handle to answer with. Name is the device's own claim and Code is for a person to compare,
  // so neither should be used to pick the request to confirm.
  std::string DeviceID;
  std::string Name;
  std::string Code;
  // Written without omitzero, because an absent request is expressed one level up:
  // ServerPairingStatus leaves out the whole Request when it is zero.
  base::Time RequestedAt;

  bool operator==(const ServerPairingRequest&) const = default;

  // True when no device is waiting: every member empty, the zero time.
  bool IsZero() const;

  JOV_JSON_FIELDS(
      field(&ServerPairingRequest::DeviceID, "device_id",
            "Identifies the device that asked, such as nodekey:2de6…. Pass it to server.pairing.confirm or "
            "server.pairing.reject."),
      field(&ServerPairingRequest::Name, "name", omitempty,
            "What the device calls itself, such as Alice's phone. The device chose it, so it proves nothing. Left "
            "out when the device gave none."),
      field(&ServerPairingRequest::Code, "code",
            "Six digits that the device also shows. Confirm only if the device in hand shows the same code."),
      field(&ServerPairingRequest::RequestedAt, "requested_at", "When the device asked, as an RFC 3339 timestamp."))
};

struct ServerPairingDevice {
  // Use this, not Name, to tell devices apart and to remove one; the name is whatever the device
  // called itself.
  std::string ID;
  std::string Name;
  // The zero time stands for a moment the server didn't record. Test for it before showing or
  // sorting by this value.
  base::Time PairedAt;
  // Part of the comparison, so a paired device that connects or disconnects makes the whole
  // ServerPairingStatus unequal to the one before, and the change is announced.
  bool Connected = false;

  bool operator==(const ServerPairingDevice&) const = default;

  JOV_JSON_FIELDS(
      field(&ServerPairingDevice::ID, "id",
            "Identifies the device, such as nodekey:7a10…. Pass it to server.pairing.remove."),
      field(&ServerPairingDevice::Name, "name", omitempty,
            "What the device called itself when it paired. Left out when the device gave none."),
      field(&ServerPairingDevice::PairedAt, "paired_at", omitzero,
            "When the device paired, as an RFC 3339 timestamp. Left out when the server didn't record it."),
      field(&ServerPairingDevice::Connected, "connected", omitempty,
            "True while the device has a connection to the server open. Left out when it has none."))
};

// ServerPairingStatus is the pairing part of server.status and the result of
// every server.pairing.* method.
struct ServerPairingStatus {
  PairingState State;
  std::string Error;
  // The zero time means no window is open. Holding the end as an instant, not as time remaining,
  // keeps the status equal to itself while the window runs down, so the passing of time announces
  // nothing.
  base::Time OpenUntil;
  // Held by value, with the zero request standing for no device waiting. Check IsZero before using
  // its members.
  ServerPairingRequest Request;
  // Keep the oldest-first order when building this list. Devices are compared pairwise, so the
  // same two devices in swapped order would count as a change.
  std::vector<ServerPairingDevice> Devices;

  // Member by member: texts byte for byte, times as instants (the same
  // instant in another zone is equal), devices pairwise in order.
  bool operator==(const ServerPairingStatus&) const = default;
  // The same test under a name. An OpenUntil of 10:00 UTC equals 12:00 at UTC+2, while a Connected
  // that goes from false to true in one device makes the statuses unequal.
  bool Equal(const ServerPairingStatus& other) const { return *this == other; }
  bool IsZero() const;

  JOV_JSON_FIELDS(
      field(&ServerPairingStatus::State, "state",
            "'off' (no device is paired and no pairing window is open), 'starting' (coming online), or 'on' "
            "(paired devices can connect). Treat a value you don't know as 'starting'."),
      field(&ServerPairingStatus::Error, "error", omitempty,
            "Why pairing couldn't come online, such as no network. Left out when there is no problem."),
      field(&ServerPairingStatus::OpenUntil, "open_until", omitzero,
            "Until when a new device can ask to pair, as an RFC 3339 timestamp. Left out when no new device can. "
            "Allowing a device closes the window early."),
      field(&ServerPairingStatus::Request, "request", omitzero,
            "The device that has asked to pair and is waiting for an answer. Left out when no device is waiting. "
            "Answer it with server.pairing.confirm or server.pairing.reject."),
      field(&ServerPairingStatus::Devices, "devices", omitempty,
            "The paired devices, oldest first. Left out when there are none."))
};

// ServerTailscaleStatus is the status of the built-in Tailscale node, with
// the members of the tailscale_status_changed event.
struct ServerTailscaleStatus {
  std::string Error;
  TailscaleState State;
  std::string DNSName;
  std::string AuthURL;
  ServerTailscaleAccount Account;
  std::string TailnetName;
  bool AllowTailnetMembers = false;
  // Compared in order, so the same tags listed differently count as a changed status. Fill it in a
  // stable order to avoid needless announcements.
  std::vector<std::string> Tags;
  ServerTailscaleHTTPSStatus HTTPS;
  std::string ControlURL;

  // Reaches into Account and HTTPS through their own comparisons. If a member's type had none,
  // this operator would be deleted and Equal would no longer compile.
  bool operator==(const ServerTailscaleStatus&) const = default;
  bool Equal(const ServerTailscaleStatus& other) const { return *this == other; }
  bool IsZero() const;

  // The list comes from a macro that takes the struct's name, which lets another struct with the
  // same members use the same wire fields. A member renamed, added or removed here must be matched
  // in the macro, or the two fall out of step.
  JOV_JSON_FIELDS(JOV_TAILSCALE_STATUS_FIELDS(ServerTailscaleStatus))
};

// TargetBlockNotOpenReason is how target resolution reports a block that is
// open in no session: "no open block has ID %q".
std::string TargetBlockNotOpenReason(BlockID block);

}  // namespace sdk::apitypes
