// Events a session delivers to its blocks, and the envelope they cross a
// process boundary in.
//
// An event is one of a closed set of records (Event). The input records and
// FocusEvent are the ones a client may send; the rest come only from the
// server. Across a process boundary an event travels as
//
//   {"type":"owner_changed","payload":{"block_id":"block:...","reason":"take"}}
//
// and a type this side does not know is kept as UnknownEvent, payload and all,
// so a newer peer's events pass through an older one unchanged.
//
//   event::JSONEvent env;
//   if (auto err = env.UnmarshalJSON(text)) return err;
//   if (auto* f = std::get_if<event::FocusEvent>(&*env.Event)) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"
#include "base/json/json.h"
#include "sdk/apitypes/enums.h"
#include "sdk/apitypes/ids.h"
#include "sdk/block/input/key.h"
#include "sdk/block/input/mouse.h"
#include "sdk/block/input/sendable.h"

namespace sdk::block::event {

using apitypes::BlockID;
using apitypes::ClientID;
using apitypes::SessionID;

// FocusAction says whether the focus entered (0, "in") or left (1, "out").
// Other numbers can be held but not written.
enum class FocusAction : uint8_t { In = 0, Out = 1 };

// The focus action's JSON: "in" or "out"; also read from 0 and 1, as numbers
// or as strings holding them.
base::Result<std::string> MarshalJSON(FocusAction a);
base::Error UnmarshalJSON(std::string_view json, FocusAction& out);

}  // namespace sdk::block::event

namespace base::json {
template <>
struct Codec<sdk::block::event::FocusAction> {
  static void write(Writer& w, sdk::block::event::FocusAction a);
  static Error read(Reader& r, sdk::block::event::FocusAction& a);
};
}  // namespace base::json

namespace sdk::block::event {

// The block has been registered in a session: always the first event, and
// sent again with the new session when the block's window moves.
struct SessionAttached {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::BlockID BlockID;
  bool operator==(const SessionAttached&) const = default;
  JOV_JSON_FIELDS(field(&SessionAttached::SessionID, "session_id"), field(&SessionAttached::BlockID, "block_id"))
};

// Another block joined the session.
struct BlockCreated {
  ::sdk::apitypes::BlockID BlockID;
  bool operator==(const BlockCreated&) const = default;
  JOV_JSON_FIELDS(field(&BlockCreated::BlockID, "block_id"))
};

// A block of the session closed.
struct BlockClosed {
  ::sdk::apitypes::BlockID BlockID;
  bool operator==(const BlockClosed&) const = default;
  JOV_JSON_FIELDS(field(&BlockClosed::BlockID, "block_id"))
};

struct ClientConnected {
  ::sdk::apitypes::ClientID ClientID;
  bool operator==(const ClientConnected&) const = default;
  JOV_JSON_FIELDS(field(&ClientConnected::ClientID, "client_id"))
};

struct ClientDisconnected {
  ::sdk::apitypes::ClientID ClientID;
  bool operator==(const ClientDisconnected&) const = default;
  JOV_JSON_FIELDS(field(&ClientDisconnected::ClientID, "client_id"))
};

// An attached client's connection dropped ("lost") or came back ("connected").
struct ClientConnectionChanged {
  ::sdk::apitypes::ClientID ClientID;
  apitypes::ClientConnectionState ConnectionState;
  bool operator==(const ClientConnectionChanged&) const = default;
  JOV_JSON_FIELDS(field(&ClientConnectionChanged::ClientID, "client_id"),
                  field(&ClientConnectionChanged::ConnectionState, "connection_state"))
};

// The owner of a block of the session changed; zero IDs and an empty reason
// are left out.
struct OwnerChanged {
  ::sdk::apitypes::BlockID BlockID;
  ::sdk::apitypes::ClientID Owner;
  ::sdk::apitypes::ClientID Previous;
  apitypes::BlockOwnerReason Reason;
  bool operator==(const OwnerChanged&) const = default;
  JOV_JSON_FIELDS(field(&OwnerChanged::BlockID, "block_id"), field(&OwnerChanged::Owner, "owner", omitzero),
                  field(&OwnerChanged::Previous, "previous", omitzero),
                  field(&OwnerChanged::Reason, "reason", omitempty))
};

// A block of the session published an event.
struct BlockEvent {
  ::sdk::apitypes::BlockID BlockID;
  std::string CreatorName;
  std::string Name;
  base::json::Raw Payload;
  bool operator==(const BlockEvent&) const = default;
  JOV_JSON_FIELDS(field(&BlockEvent::BlockID, "block_id"), field(&BlockEvent::CreatorName, "creator_name", omitempty),
                  field(&BlockEvent::Name, "name"), field(&BlockEvent::Payload, "payload", omitempty))
};

// The creators registered in the session changed.
struct CreatorChanged {
  bool operator==(const CreatorChanged&) const = default;
  JOV_JSON_FIELDS()
};

// What the session's view reports changed.
struct SessionViewChanged {
  bool operator==(const SessionViewChanged&) const = default;
  JOV_JSON_FIELDS()
};

// The focus entered or left this block. Clients may send it.
struct FocusEvent : input::SendableMarker {
  FocusAction Action = FocusAction::In;
  bool operator==(const FocusEvent&) const = default;
  JOV_JSON_FIELDS(field(&FocusEvent::Action, "action"))
};

// The answer to a method call this block asked for with a non-zero ID: the
// result's JSON on success, the failure's text otherwise.
struct RawAPIResponse {
  uint64_t ID = 0;
  base::json::Raw Result;
  std::string Error;
  bool operator==(const RawAPIResponse&) const = default;
  JOV_JSON_FIELDS(field(&RawAPIResponse::ID, "id"), field(&RawAPIResponse::Result, "result"),
                  field(&RawAPIResponse::Error, "error"))
};

// An event of a type this side does not know, kept as it came.
struct UnknownEvent {
  std::string Type;
  base::json::Raw Payload;
  bool operator==(const UnknownEvent&) const = default;
};

// Every event: the records in envelope-table order, then the unknown one.
using Event = std::variant<SessionAttached, BlockCreated, BlockClosed, ClientConnected, ClientDisconnected,
                           ClientConnectionChanged, OwnerChanged, BlockEvent, CreatorChanged, SessionViewChanged,
                           FocusEvent, RawAPIResponse, input::KeyEvent, input::MouseEvent, input::WheelEvent,
                           input::PasteEvent, UnknownEvent>;

// Whether clients may send records of type T.
template <class T>
inline constexpr bool kSendable = input::Sendable<T>;

// IsSendable reports whether a client may send the event to a block.
bool IsSendable(const Event& ev);

// CheckSendable is the refusal of an event a client tried to send: nil for a
// sendable event; "event type %q is not supported by this server" for an
// unknown one; "event type %q is sent only by the server, not by a client"
// for the others.
base::Error CheckSendable(const Event& ev);

// TypeName is the envelope's "type" for the event (an unknown event's own).
std::string_view TypeName(const Event& ev);

// JSONEvent holds one event, or none, and is written and read as the envelope.
struct JSONEvent {
  std::optional<::sdk::block::event::Event> Event;

  JSONEvent() = default;
  template <class T>
    requires std::is_constructible_v<::sdk::block::event::Event, T&&>
  JSONEvent(T&& ev) : Event(std::in_place, std::forward<T>(ev)) {}  // NOLINT: any event fills the envelope

  bool operator==(const JSONEvent&) const = default;

  // Fails with "event is required", "unknown event type is required" or
  // "encoding %s event payload: %w".
  base::Result<std::string> MarshalJSON() const;
  // Fails with "decoding event envelope: %w", "event type is required" or
  // "decoding %s event payload: %w"; on failure the holder keeps what it had.
  base::Error UnmarshalJSON(std::string_view text);
  void write_json(base::json::Writer& w) const;
  base::Error read_json(base::json::Reader& r);
};

}  // namespace sdk::block::event

