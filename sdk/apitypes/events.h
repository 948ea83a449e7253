// Server and session events, and the envelope they travel in.
//
// An event is a name and a payload record, written as one JSON object:
//
//   {"type":"session_created","payload":{"session":{...}}}
//
// Session events happen inside one session and travel inside the server event
// "session_event", whose payload names the session:
//
//   {"type":"session_event","payload":{"session_id":"session:...",
//    "event":{"type":"block_closed","payload":{"block_id":"block:..."}}}}
//
// A reader never refuses an event because it does not know its name: such an
// event is kept as it came (UnknownEvent, UnknownSessionEvent) and written out
// again unchanged. A missing payload reads as {}. A payload of a known name
// that does not fit its record is an error.
//
//   auto ev = DecodeEvent(text);                 // Result<Event>
//   if (auto* c = std::get_if<SessionCreated>(&*ev)) ...
//   auto bytes = JSONEvent{SessionDestroyed{id}}.MarshalJSON();
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/server_events.h"
#include "sdk/apitypes/session_events.h"

namespace sdk::apitypes {

// UnknownEvent is a server event whose name this build does not know: its
// name and its payload's JSON text as received.
struct UnknownEvent {
  std::string Type;
  base::json::Raw Payload;
  bool operator==(const UnknownEvent&) const = default;
};

// UnknownSessionEvent is the same for a session event.
struct UnknownSessionEvent {
  std::string Type;
  base::json::Raw Payload;
  bool operator==(const UnknownSessionEvent&) const = default;
};

// A session event: the 14 payload records in catalogue order, or one this
// build does not know.
using SessionEventPayload =
    std::variant<ActiveWindowChanged, BlockClosed, BlockCreated, BlockEvent, BlockOwnerChanged, ClientConnected,
                 ClientConnectionChanged, ClientDisconnected, CreatorChanged, SessionLabelChanged,
                 SessionViewChanged, WindowClosed, WindowCreated, WindowLabelChanged, UnknownSessionEvent>;
inline constexpr size_t kSessionEventCount = std::variant_size_v<SessionEventPayload> - 1;

// SessionEvent is the payload of the server event "session_event": a session
// event and the session it happened in. The session ID is not checked; the
// zero ID is written as null.
struct SessionEvent {
  ::sdk::apitypes::SessionID SessionID;
  std::optional<SessionEventPayload> Event;

  bool operator==(const SessionEvent&) const = default;

  // Fails with "session event payload is required" without an event.
  base::Result<std::string> MarshalJSON() const;
  // On failure the wrapper keeps its old contents.
  base::Error UnmarshalJSON(std::string_view text);
  void write_json(base::json::Writer& w) const;
  base::Error read_json(base::json::Reader& r);
};

// A server event: the 16 payload records in catalogue order, a session
// event, or one this build does not know.
using Event = std::variant<ClientCallRequested, ClientChanged, ClientJoined, ClientLeft, ClientPerformRequested,
                           ClientPerformed, ClientPromptEnded, ClientPromptRequested, ClientScriptEventsDropped,
                           EventDropped, HostsChanged, KeymapChanged, SessionCreated, SessionDestroyed,
                           SessionMoved, TailscaleStatusChanged, SessionEvent, UnknownEvent>;
inline constexpr size_t kServerEventCount = std::variant_size_v<Event> - 2;

// JSONEvent holds one server event, or none, and is written and read as the
// envelope {"type", "payload"}.
struct JSONEvent {
  std::optional<::sdk::apitypes::Event> Event;

  JSONEvent() = default;
  // Any event, or a record that is one, fills the envelope.
  template <class T>
    requires std::is_constructible_v<::sdk::apitypes::Event, T&&>
  JSONEvent(T&& ev) : Event(std::in_place, std::forward<T>(ev)) {}  // NOLINT

  bool operator==(const JSONEvent&) const = default;

  // The envelope's compact bytes. Fails with "event is required",
  // "unknown event type is required" or "encoding %s event payload: %w".
  base::Result<std::string> MarshalJSON() const;
  // On failure the envelope keeps its old contents.
  base::Error UnmarshalJSON(std::string_view text);
  void write_json(base::json::Writer& w) const;
  base::Error read_json(base::json::Reader& r);
};

// SessionJSONEvent holds one session event, or none, in the same envelope.
struct SessionJSONEvent {
  std::optional<SessionEventPayload> Event;

  SessionJSONEvent() = default;
  template <class T>
    requires std::is_constructible_v<SessionEventPayload, T&&>
  SessionJSONEvent(T&& ev) : Event(std::in_place, std::forward<T>(ev)) {}  // NOLINT

  bool operator==(const SessionJSONEvent&) const = default;

  base::Result<std::string> MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view text);
  void write_json(base::json::Writer& w) const;
  base::Error read_json(base::json::Reader& r);
};

// DecodeEvent reads one server event envelope, such as the payload of a
// control connection's event message. Malformed JSON fails with the JSON
// reader's own error; other failures are "decoding event envelope: %w",
// "event type is required" and "decoding %s event payload: %w".
base::Result<Event> DecodeEvent(std::string_view text);

// EventType is one entry of the event listing the API reference is made from.
struct EventType {
  std::string_view Name;
  bool SessionScoped = false;
  // The payload record's type; ForEachEventType hands the type itself to a
  // schema generator.
  std::type_index Payload{typeid(void)};
  std::string_view Description;
};

// EventTypes lists the 16 server events in catalogue order, then the 14
// session events. "session_event" itself is not listed.
const std::vector<EventType>& EventTypes();

// ForEachEventType calls visit.template operator()<Payload>(const EventType&)
// for every entry of EventTypes(), in order, with the entry's payload record
// type, so a caller can generate each payload's schema.
template <class Visit>
void ForEachEventType(Visit&& visit) {
  const auto& types = EventTypes();
  [&]<size_t... I>(std::index_sequence<I...>) {
    (visit.template operator()<std::variant_alternative_t<I, Event>>(types[I]), ...);
  }(std::make_index_sequence<kServerEventCount>{});
  [&]<size_t... I>(std::index_sequence<I...>) {
    (visit.template operator()<std::variant_alternative_t<I, SessionEventPayload>>(types[kServerEventCount + I]),
     ...);
  }(std::make_index_sequence<kSessionEventCount>{});
}

}  // namespace sdk::apitypes
