// The method set of a block server as this server calls it: the argument and
// result records of its seven methods, and the envelope of the events a block
// server sends on its control connection.
//
//   {"type":"block_event","payload":{"block_id":"block:...","name":"bell"}}
//   {"type":"block_action","payload":{"block_id":"block:...","action":{"type":"close","payload":{}}}}
//   {"type":"block_closed","payload":{"block_id":"block:..."}}
//
// Every block_id here is the ID the block server gave its hosted block; only
// CreateInput (and RestoreInput) carries this server's own IDs, for the block
// that the hosted block stands for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/json/json.h"
#include "sdk/apitypes/help.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/label.h"
#include "sdk/block/action/action.h"
#include "sdk/block/block.h"

namespace sdk::blockserver::apitypes {

using BlockID = ::sdk::apitypes::BlockID;
using SessionID = ::sdk::apitypes::SessionID;

// The method names, as the block server serves them.
inline constexpr std::string_view kMethodCreatorList = "block_creator.list";
inline constexpr std::string_view kMethodCreate = "block.create";
inline constexpr std::string_view kMethodMethod = "block.method";
inline constexpr std::string_view kMethodEvent = "block.event";
inline constexpr std::string_view kMethodClose = "block.close";
inline constexpr std::string_view kMethodSnapshot = "block.snapshot";
inline constexpr std::string_view kMethodRestore = "block.restore";

// The event types on the wire.
inline constexpr std::string_view kTypeBlockEvent = "block_event";
inline constexpr std::string_view kTypeBlockAction = "block_action";
inline constexpr std::string_view kTypeBlockClosed = "block_closed";

struct CreateInput {
  // The full flavor name exactly as the block server listed it.
  std::string Flavor;
  base::json::Raw Options;
  ::sdk::apitypes::Label Label;
  // The server's own block this hosted block stands for; both or neither.
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::BlockID BlockID;
  bool operator==(const CreateInput&) const = default;
  JOV_JSON_FIELDS(field(&CreateInput::Flavor, "flavor", omitempty, "The flavor's full name, as listed."),
                  field(&CreateInput::Options, "options", omitempty, "Settings for the creator."),
                  field(&CreateInput::Label, "label", omitempty, "The block's label."),
                  field(&CreateInput::SessionID, "session_id", omitzero,
                        "The session holding the block this hosted block stands for."),
                  field(&CreateInput::BlockID, "block_id", omitzero,
                        "The server's own block this hosted block stands for."))
};

struct CreateOutput {
  apitypes::BlockID BlockID;
  JOV_JSON_FIELDS(field(&CreateOutput::BlockID, "block_id", "The new hosted block."))
};

struct MethodInput {
  apitypes::BlockID BlockID;
  std::string Method;
  // Absent means an empty object.
  base::json::Raw Args;
  bool operator==(const MethodInput&) const = default;
  JOV_JSON_FIELDS(field(&MethodInput::BlockID, "block_id", "The hosted block to call."),
                  field(&MethodInput::Method, "method", "The block method's short name."),
                  field(&MethodInput::Args, "args", omitempty, "The method's own arguments."))
};

struct EventInput {
  apitypes::BlockID BlockID;
  // The event as event::JSONEvent writes it.
  base::json::Raw Event;
  bool operator==(const EventInput&) const = default;
  JOV_JSON_FIELDS(field(&EventInput::BlockID, "block_id", "The hosted block to send the event to."),
                  field(&EventInput::Event, "event", "The event's envelope: its type and payload."))
};

struct CloseInput {
  apitypes::BlockID BlockID;
  bool operator==(const CloseInput&) const = default;
  JOV_JSON_FIELDS(field(&CloseInput::BlockID, "block_id", "The hosted block to close."))
};

struct SnapshotInput {
  apitypes::BlockID BlockID;
  // An empty directory for the block's files; empty when the two sides share
  // no file system.
  std::string Dir;
  bool operator==(const SnapshotInput&) const = default;
  JOV_JSON_FIELDS(field(&SnapshotInput::BlockID, "block_id", "The hosted block to snapshot."),
                  field(&SnapshotInput::Dir, "dir", omitempty, "An empty directory for the block's files."))
};

struct RestoreInput {
  CreateInput Create;
  // What the block's last snapshot saved; empty when nothing was saved or no
  // file system is shared.
  std::string Dir;
  bool operator==(const RestoreInput&) const = default;
  JOV_JSON_FIELDS(embed(&RestoreInput::Create),
                  field(&RestoreInput::Dir, "dir", omitempty, "The directory holding the saved files."))
};

struct RestoreOutput {
  apitypes::BlockID BlockID;
  JOV_JSON_FIELDS(field(&RestoreOutput::BlockID, "block_id", "The restored hosted block."))
};

// A hosted block's own event.
struct BlockEvent {
  apitypes::BlockID BlockID;
  std::string CreatorName;
  std::string Name;
  base::json::Raw Payload;
  bool operator==(const BlockEvent&) const = default;
  JOV_JSON_FIELDS(field(&BlockEvent::BlockID, "block_id", "The hosted block that sent it."),
                  field(&BlockEvent::CreatorName, "creator_name", omitempty, "The creator that made the block."),
                  field(&BlockEvent::Name, "name", "The event's name as the creator lists it."),
                  field(&BlockEvent::Payload, "payload", omitempty, "The event's fields."))
};

// An action a hosted block asks its owning session to carry out.
struct Action {
  apitypes::BlockID BlockID;
  ::sdk::block::action::JSONAction Action;
  bool operator==(const apitypes::Action&) const = default;
  JOV_JSON_FIELDS(field(&Action::BlockID, "block_id", "The hosted block that produced it."),
                  field(&Action::Action, "action", "The action for the owning session."))
};

// A hosted block has closed.
struct Closed {
  apitypes::BlockID BlockID;
  bool operator==(const Closed&) const = default;
  JOV_JSON_FIELDS(field(&Closed::BlockID, "block_id", "The hosted block that closed."))
};

// An event of a type this server does not know, kept byte for byte.
struct UnknownEvent {
  std::string Type;
  base::json::Raw Payload;
  bool operator==(const UnknownEvent&) const = default;
};

using Event = std::variant<BlockEvent, apitypes::Action, Closed, UnknownEvent>;

// JSONEvent holds one event, or none, written and read as {"type","payload"}.
struct JSONEvent {
  std::optional<apitypes::Event> Event;

  JSONEvent() = default;
  template <class T>
    requires std::is_constructible_v<apitypes::Event, T&&>
  JSONEvent(T&& ev) : Event(std::in_place, std::forward<T>(ev)) {}  // NOLINT: any event fills the envelope

  bool operator==(const JSONEvent&) const = default;

  // Fails with "hosted block event is required", "unknown hosted block event
  // type is required" or "encoding %s event payload: %w".
  base::Result<std::string> MarshalJSON() const;
  // Fails with "decoding hosted block event envelope: %w", "hosted block
  // event type is required" or "decoding %s event payload: %w"; on failure
  // the holder keeps what it had. An absent or empty payload reads as {}.
  base::Error UnmarshalJSON(std::string_view text);
  void write_json(base::json::Writer& w) const;
  base::Error read_json(base::json::Reader& r);
};

// DecodeEvent reads one envelope.
base::Result<apitypes::Event> DecodeEvent(std::string_view data);

// The hosted block an event names; nothing for an UnknownEvent.
std::optional<apitypes::BlockID> HostedBlockOf(const apitypes::Event& ev);

// BlockFlavor turns one listed flavor into the block contract's Flavor; a
// schema that does not decode gives the decoder's error as it is.
base::Result<::sdk::block::Flavor> BlockFlavor(const ::sdk::apitypes::ListedBlockFlavor& listed);

}  // namespace sdk::blockserver::apitypes
