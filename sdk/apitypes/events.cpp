/*
 * Converts events between typed records and their JSON form, {"type":...,"payload":...}, and lists
 * the known event types. Two catalogues, one for server events and one for session events, drive
 * both directions: writing finds the name by the variant's index, and reading finds the decoder by
 * a binary search on the name. A session event can also travel nested, as the payload of a
 * session_event that holds a session ID and an inner envelope. Names the reader doesn't know
 * become Unknown records that keep their raw payload, so they can be written out again.
 */
#include "sdk/apitypes/events.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace sdk::apitypes {
namespace {

using base::Error;
using base::Errorf;
using base::Result;
using base::Unexpected;
using base::json::Raw;
using base::json::Writer;

// This name has no catalogue row, because its payload is a wrapper with a reader and writer of its
// own.
constexpr std::string_view kSessionEventName = "session_event";
// Stands in for a missing payload in both directions: a record decoder still gets an object to
// parse, and an unknown event without a payload is still written with one.
constexpr std::string_view kEmptyPayload = "{}";

// The envelope as read.
struct jsonEventEnvelope {
  std::string Type;
  // Kept as undecoded text, because the record to decode it into isn't known until Type has been
  // read.
  Raw Payload;
  JOV_JSON_FIELDS(field(&jsonEventEnvelope::Type, "type", "The event's name, such as session_created."),
                  field(&jsonEventEnvelope::Payload, "payload", "The event's fields."))
};

// The session wrapper as read; the event is decoded separately so that its
// failures can be told from the wrapper's.
struct sessionEventWire {
  ::sdk::apitypes::SessionID SessionID;
  Raw Event;
  JOV_JSON_FIELDS(field(&sessionEventWire::SessionID, "session_id", "The session the event happened in."),
                  field(&sessionEventWire::Event, "event",
                        "The event, with its name in type and its fields in payload."))
};

// ---------------------------------------------------------------- catalogue

template <class T, class V, size_t I = 0>
constexpr size_t IndexIn() {
  static_assert(I < std::variant_size_v<V>, "type is not an alternative");
  if constexpr (std::is_same_v<std::variant_alternative_t<I, V>, T>)
    return I;
  else
    return IndexIn<T, V, I + 1>();
}

// One catalogue row. It ties an event's name in JSON to its record's place in the variant and to
// the function that decodes it. Because decode is a plain function pointer, rows for different
// records have the same type and fit in one constexpr array.
template <class Family>
struct eventEntry {
  std::string_view name;
  size_t index;  // of the payload record in Family
  std::string_view desc;
  Result<Family> (*decode)(std::string_view name, std::string_view payload);
};

// Every entry's decode: a fresh record filled from the payload.
template <class Family, class T>
Result<Family> decodePayload(std::string_view name, std::string_view payload) {
  // Value-initialised, so a plain field that the payload leaves out doesn't start with an
  // indeterminate value.
  T rec{};
  if (Error err = base::json::Unmarshal(payload, rec)) {
    return Unexpected(Errorf("decoding {} event payload: {}", name, err));
  }
  // Names the alternative outright, so the choice doesn't depend on which alternatives the record
  // could convert to.
  return Family(std::in_place_type<T>, std::move(rec));
}

// The index comes from T at compile time, so a row can't claim another record's place. What
// remains to be checked is that the rows stand in the right order, which WellOrdered does.
template <class T>
constexpr eventEntry<Event> serverEvent(std::string_view name, std::string_view desc) {
  return {name, IndexIn<T, Event>(), desc, &decodePayload<Event, T>};
}

template <class T>
constexpr eventEntry<SessionEventPayload> sessionEvent(std::string_view name, std::string_view desc) {
  return {name, IndexIn<T, SessionEventPayload>(), desc, &decodePayload<SessionEventPayload, T>};
}

// A new server event needs its row at the place its record has in Event, and that place must also
// keep the names ascending. SessionEvent and UnknownEvent have no row here; the reader and writer
// handle them in branches of their own.
constexpr std::array kServerEvents = {
    serverEvent<ClientCallRequested>(
        "client_call_requested",
        "Sent to ask the client to call a method on another server, for an action this connection started with "
        "client.action. Make the call, then answer with client.reply and the same call_id, even if the call "
        "fails."),
    serverEvent<ClientChanged>(
        "client_changed",
        "Sent when a client changes its label or its actions, or reconnects and describes itself differently. "
        "Only connections that set event_scope to all in session.attach_all or session.bootstrap receive it."),
    serverEvent<ClientJoined>(
        "client_joined",
        "Sent when a new client connects to the server, but not when a client reconnects after its connection "
        "drops. Only connections that set event_scope to all in session.attach_all or session.bootstrap receive "
        "it."),
    serverEvent<ClientLeft>(
        "client_left",
        "Sent when a client leaves the server because it closed its connection, or because its connection "
        "dropped and it didn't reconnect within 60 seconds. Only connections that set event_scope to all in "
        "session.attach_all or session.bootstrap receive it."),
    serverEvent<ClientPerformRequested>(
        "client_perform_requested",
        "Sent to ask the client to perform one of its actions for a client.perform call. Answer quickly with "
        "client.reply and the same call_id, because the caller is waiting and later requests to this client wait "
        "behind this one."),
    serverEvent<ClientPerformed>(
        "client_performed",
        "Sent when a client.perform call to an existing client ends, whether or not the client performed the "
        "action. Only connections that set event_scope to all in session.attach_all or session.bootstrap receive "
        "it."),
    serverEvent<ClientPromptEnded>(
        "client_prompt_ended",
        "Sent when a prompt that this client is showing ends without this client's answer, such as when another "
        "client answers it or its timeout passes. Close the prompt with this call_id, whatever the reason. A "
        "later client.reply for it fails with not_found."),
    serverEvent<ClientPromptRequested>(
        "client_prompt_requested",
        "Sent to ask the client to put a question to the person using it, for an action from the configuration "
        "file that called jov.ui. Every connected app that can show the prompt receives it, and the first answer "
        "wins. Show the prompt, then answer with client.reply and the same call_id once the person answers or "
        "closes it. If client_prompt_ended arrives for the call_id first, close the prompt without answering."),
    serverEvent<ClientScriptEventsDropped>(
        "client_script_events_dropped",
        "Sent when the Lua scripts that a client loaded with client.set_script fall behind and miss events from "
        "a session. Later misses aren't reported until the scripts catch up. The client receives it if it's "
        "attached to that session, and so do connections that set event_scope to all."),
    serverEvent<EventDropped>(
        "event_dropped",
        "Sent in place of an event that was too large to send, with the sequence number that event would have "
        "had. Fetch again whatever the dropped event would have changed: the session named by session_id, or if "
        "there is none, the server-wide state that event_type is about."),
    serverEvent<HostsChanged>(
        "hosts_changed",
        "Sent to every client when the server's host list changes, such as after hosts.put, hosts.remove, or "
        "server.config_reload. Call hosts.list for the new list, unless your last result from it has the same "
        "hash."),
    serverEvent<KeymapChanged>(
        "keymap_changed",
        "Sent to every client after server.config_reload reads the configuration file again, which may change "
        "any client's keymap. Call client.keymap again, unless your last result from this server has the same "
        "hash."),
    serverEvent<SessionCreated>(
        "session_created",
        "Sent when a session is created. Connections that called session.attach_all or session.bootstrap "
        "receive it."),
    serverEvent<SessionDestroyed>(
        "session_destroyed",
        "Sent when a session is destroyed. It is the last event about that session, except that a "
        "client_script_events_dropped event for it can still follow. It reaches connections attached to the "
        "session as well as those that called session.attach_all or session.bootstrap."),
    serverEvent<SessionMoved>(
        "session_moved",
        "Sent when a session moves to a new place in the order that session.list returns. Connections that "
        "called session.attach_all or session.bootstrap receive it."),
    serverEvent<TailscaleStatusChanged>(
        "tailscale_status_changed",
        "Sent when the server's Tailscale status changes, with the complete new status. Only connections that "
        "called session.attach_all or session.bootstrap receive it."),
};

// The same placing rules hold here against SessionEventPayload. UnknownSessionEvent has no row, so
// code that indexes this array by variant position must deal with it first.
constexpr std::array kSessionEvents = {
    sessionEvent<ActiveWindowChanged>(
        "active_window_changed",
        "Sent when the session's active window changes. The window_id field names the new active window, and is "
        "left out when the session has no windows."),
    sessionEvent<BlockClosed>(
        "block_closed",
        "Sent when a block closes and leaves the session, including when the session is destroyed. API calls "
        "that name the block fail from then on, though the block may still be shutting down."),
    sessionEvent<BlockCreated>(
        "block_created",
        "Sent when a block joins the session. API calls can name the block from then on, though it may not be "
        "placed in a window yet."),
    sessionEvent<BlockEvent>(
        "block_event",
        "Sent when a block sends one of the events that its creator lists in block_creator.list, such as a "
        "terminal's bell. Only connections attached to the session, or that set event_scope to all, receive "
        "it."),
    sessionEvent<BlockOwnerChanged>(
        "block_owner_changed",
        "Sent when a block's owner changes, with the new owner, the previous one, and why. It isn't sent when a "
        "block closes, because block_closed already says the owner is gone."),
    sessionEvent<ClientConnected>(
        "client_connected",
        "Sent when a client attaches to the session, with the same client_id, principal, and connected_at that "
        "session.list_clients reports for it."),
    sessionEvent<ClientConnectionChanged>(
        "client_connection_changed",
        "Sent when an attached client's connection drops or comes back. The client stays attached while it's "
        "away, and if it doesn't reconnect within 60 seconds, client_disconnected follows."),
    sessionEvent<ClientDisconnected>(
        "client_disconnected",
        "Sent when a client detaches from the session: it called session.detach, it left the server, or the "
        "session was destroyed."),
    sessionEvent<CreatorChanged>(
        "creator_changed",
        "Sent when the creators available in the session change, such as when one is added. Call "
        "block_creator.list for the new list."),
    sessionEvent<SessionLabelChanged>(
        "session_label_changed",
        "Sent when the session's label changes. The label field holds the new label in full."),
    sessionEvent<SessionViewChanged>(
        "session_view_changed",
        "Sent when anything that session.view reports changes, with the new revision but not the view. These "
        "events can arrive out of revision order, so call session.view only when revision is higher than any "
        "you've seen."),
    sessionEvent<WindowClosed>(
        "window_closed",
        "Sent when a window leaves the session, including when its last block closes, moves to another window, "
        "or is detached. It isn't sent when the whole session is destroyed."),
    sessionEvent<WindowCreated>("window_created",
                                "Sent when a new window is added to the session, with its ID and label."),
    sessionEvent<WindowLabelChanged>(
        "window_label_changed",
        "Sent when a window's label changes. The label field holds the new label in full."),
};

// The lookups below rely on the catalogue being in variant order (byType is
// the variant's index) and in strictly ascending name order (byName is a
// binary search); the compiler checks both.
template <class Entries>
constexpr bool WellOrdered(const Entries& entries) {
  for (size_t i = 0; i < entries.size(); ++i) {
    // Row i has to describe alternative i, because the writers use ev.index() as a subscript here
    // without a further check.
    if (entries[i].index != i) return false;
    // A strict comparison also rules out duplicate names. The order is by character code:
    // client_perform_requested comes before client_performed because '_' (95) is lower than 'e'
    // (101).
    if (i > 0 && !(entries[i - 1].name < entries[i].name)) return false;
    // unmarshalJSONEventPayload tests for the wrapper's name before it searches the catalogue, so
    // a server row with this name would never be reached when reading.
    if (entries[i].name == kSessionEventName) return false;
  }
  return true;
}
// EventTypes uses these counts to index the rows, so the arrays must be exactly this long.
static_assert(kServerEvents.size() == kServerEventCount);
static_assert(kSessionEvents.size() == kSessionEventCount);
static_assert(WellOrdered(kServerEvents));
static_assert(WellOrdered(kSessionEvents));

template <class Entries>
const auto* byName(const Entries& entries, std::string_view name) {
  auto it = std::lower_bound(entries.begin(), entries.end(), name,
                             [](const auto& e, std::string_view n) { return e.name < n; });
  // lower_bound gives the first row that is not less than name, which for an unknown name is
  // simply its neighbour, so equality has to be checked. A search for client_gone among the server
  // events lands on client_joined and gives nullptr.
  return it != entries.end() && it->name == name ? &*it : nullptr;
}

// ---------------------------------------------------------------- writing

// Writes {"type":name,"payload":...} into w; the payload callback writes one value.
template <class F>
void putEnvelope(Writer& w, std::string_view name, F&& payload) {
  w.begin_object();
  w.key("type");
  w.string(name);
  w.key("payload");
  payload(w);
  w.end_object();
}

// The payload goes to the writer as raw text, so fields that this build has no record for aren't
// lost between reading and writing.
void putUnknownPayload(Writer& w, const Raw& payload) { w.raw(payload.empty() ? kEmptyPayload : payload.text); }

// The name a session event is written under; checks what can be checked
// before anything is written.
Result<std::string_view> sessionEventName(const SessionEventPayload& ev) {
  if (const auto* unknown = std::get_if<UnknownSessionEvent>(&ev)) {
    // readEnvelope refuses an empty type, so an event written without one could not be read back.
    if (unknown->Type.empty()) return Unexpected(base::New("unknown session event type is required"));
    // The result is a view into ev, so ev must outlive the name. A catalogue name, by contrast,
    // points at a string literal.
    return std::string_view(unknown->Type);
  }
  // The unknown alternative has already returned, so the index belongs to a catalogued record.
  return kSessionEvents[ev.index()].name;
}

// Expects name to come from sessionEventName for this same ev, since nothing here checks that the
// two agree. It is shared by the bare form and both wrapper writers, which keeps the inner
// envelope the same in all three.
void putSessionEnvelope(Writer& w, std::string_view name, const SessionEventPayload& ev) {
  putEnvelope(w, name, [&](Writer& pw) {
    std::visit(
        [&](const auto& rec) {
          using T = std::remove_cvref_t<decltype(rec)>;
          if constexpr (std::is_same_v<T, UnknownSessionEvent>)
            putUnknownPayload(pw, rec.Payload);
          else
            pw.write(rec);
        },
        ev);
  });
}

// The session wrapper, written whole. The only part that can fail while
// being written is the inner payload, so a writer error is that payload's.
Result<std::string> marshalSessionWrapper(const SessionEvent& ev) {
  // Tested first because the lines below dereference Event.
  if (!ev.Event) return Unexpected(base::New("session event payload is required"));
  auto name = sessionEventName(*ev.Event);
  if (!name) return Unexpected(name.error());
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("session_id");
  w.write(ev.SessionID);
  w.key("event");
  putSessionEnvelope(w, *name, *ev.Event);
  w.end_object();
  // The writer is asked for its error once, after the whole object. On failure the partly written
  // text in out is dropped and the error alone is returned.
  if (w.error()) return Unexpected(Errorf("encoding {} event payload: {}", *name, w.error()));
  return out;
}

// A single visit handles three cases: an unknown event, a session event in its wrapper, and a
// catalogued server event. The visitor returns nothing, so it reports through name, inner and
// inner_name, and the checks after the visit turn those and the writer's error into the result.
Result<std::string> marshalJSONEventPayload(const Event& ev) {
  std::string out;
  Writer w(out);
  // Both this and inner_name are views into ev or into constant names, so they still hold when the
  // errors are built after the visit.
  std::string_view name;
  Error inner;  // a failure of the session wrapper, found before writing
  std::string_view inner_name;
  std::visit(
      [&](const auto& rec) {
        using T = std::remove_cvref_t<decltype(rec)>;
        if constexpr (std::is_same_v<T, UnknownEvent>) {
          name = rec.Type;
          // Leaving with name empty is the signal for a missing type, which is turned into an
          // error after the visit.
          if (name.empty()) return;
          putEnvelope(w, name, [&](Writer& pw) { putUnknownPayload(pw, rec.Payload); });
        } else if constexpr (std::is_same_v<T, SessionEvent>) {
          // Set before the checks that can return early. Otherwise the empty-name test after the
          // visit would report a missing inner event as a missing event type.
          name = kSessionEventName;
          if (!rec.Event) {
            inner = base::New("session event payload is required");
            return;
          }
          auto n = sessionEventName(*rec.Event);
          if (!n) {
            inner = n.error();
            return;
          }
          // Filled on the session path alone, where it later tells the error code to mention the
          // inner event too.
          inner_name = *n;
          // Writes the wrapper's members straight into the outer envelope instead of calling
          // marshalSessionWrapper, which builds a string of its own. The two spell out the same
          // layout, so a change to the wrapper's members has to be made in both.
          putEnvelope(w, name, [&](Writer& pw) {
            pw.begin_object();
            pw.key("session_id");
            pw.write(rec.SessionID);
            pw.key("event");
            putSessionEnvelope(pw, inner_name, *rec.Event);
            pw.end_object();
          });
        } else {
          // The subscript is valid because the unknown and session alternatives were taken by the
          // branches above.
          name = kServerEvents[ev.index()].name;
          putEnvelope(w, name, [&](Writer& pw) { pw.write(rec); });
        }
      },
      ev);
  if (name.empty()) return Unexpected(base::New("unknown event type is required"));
  if (inner) return Unexpected(Errorf("encoding {} event payload: {}", name, inner));
  if (w.error()) {
    // A failing window_created payload is reported as "encoding session_event event payload:
    // encoding window_created event payload: " and then the cause. A server event gets the first
    // kind of prefix once, with its own name.
    if (!inner_name.empty()) {
      return Unexpected(
          Errorf("encoding {} event payload: encoding {} event payload: {}", name, inner_name, w.error()));
    }
    return Unexpected(Errorf("encoding {} event payload: {}", name, w.error()));
  }
  return out;
}

// Writes the inner envelope by itself, with no session ID. It suits a place where the session is
// already known.
Result<std::string> marshalSessionJSONEventPayload(const SessionEventPayload& ev) {
  auto name = sessionEventName(ev);
  if (!name) return Unexpected(name.error());
  std::string out;
  Writer w(out);
  putSessionEnvelope(w, *name, ev);
  if (w.error()) return Unexpected(Errorf("encoding {} event payload: {}", *name, w.error()));
  return out;
}

// Hands already-written JSON to an enclosing writer, or its failure.
// ---------------------------------------------------------------- reading

// Reads the envelope. Malformed JSON fails with the reader's own error; a
// value of another shape is reported as such.
Result<jsonEventEnvelope> readEnvelope(std::string_view text) {
  jsonEventEnvelope env;
  if (Error err = base::json::Unmarshal(text, env)) {
    // These two kinds are returned without a prefix, because they concern the JSON text and not
    // the envelope.
    if (base::As<base::json::SyntaxError>(err) || base::Is(err, base::json::ErrUnexpectedEnd)) {
      return Unexpected(err);
    }
    return Unexpected(Errorf("decoding event envelope: {}", err));
  }
  // A missing type and an empty string both end here, since Type starts out empty.
  if (env.Type.empty()) return Unexpected(base::New("event type is required"));
  // With this, {"type":"hosts_changed"} is decoded as if it had "payload":{}.
  if (env.Payload.empty()) env.Payload.text = kEmptyPayload;
  return env;
}

Result<SessionEventPayload> unmarshalSessionJSONEventPayload(std::string_view text) {
  auto env = readEnvelope(text);
  if (!env) return Unexpected(env.error());
  // Once a name is known, a payload that doesn't fit its record is an error; it does not fall back
  // to the unknown form. That fallback is for names without a row.
  if (const auto* entry = byName(kSessionEvents, env->Type)) return entry->decode(entry->name, env->Payload.text);
  return SessionEventPayload(std::in_place_type<UnknownSessionEvent>,
                             UnknownSessionEvent{std::move(env->Type), std::move(env->Payload)});
}

Result<SessionEvent> readSessionWrapper(std::string_view text) {
  sessionEventWire wire;
  if (Error err = base::json::Unmarshal(text, wire)) return Unexpected(Errorf("decoding session event: {}", err));
  // null stands for a member that is not there.
  if (wire.Event.empty() || wire.Event.text == "null") {
    // Without this check a missing event would go on to the envelope reader and come back as a
    // JSON error about empty text.
    return Unexpected(base::New("decoding session event: event is required"));
  }
  // The inner event is searched for among the session events alone. An inner type of session_event
  // therefore has no row and becomes an UnknownSessionEvent, so wrappers are not unpacked more
  // than one level deep.
  auto inner = unmarshalSessionJSONEventPayload(wire.Event.text);
  if (!inner) return Unexpected(Errorf("decoding session event: {}", inner.error()));
  // Built after each step that can fail, so a caller gets a complete event or an error.
  SessionEvent ev;
  ev.SessionID = wire.SessionID;
  ev.Event = std::move(*inner);
  return ev;
}

Result<Event> unmarshalJSONEventPayload(std::string_view text) {
  auto env = readEnvelope(text);
  if (!env) return Unexpected(env.error());
  // Has to come before the catalogue search: session_event has no row there, and would otherwise
  // be returned as an UnknownEvent.
  if (env->Type == kSessionEventName) {
    auto ev = readSessionWrapper(env->Payload.text);
    // Each layer adds its own prefix. A wrapper without an event reads "decoding session_event
    // event payload: decoding session event: event is required".
    if (!ev) return Unexpected(Errorf("decoding {} event payload: {}", kSessionEventName, ev.error()));
    return Event(std::in_place_type<SessionEvent>, std::move(*ev));
  }
  if (const auto* entry = byName(kServerEvents, env->Type)) return entry->decode(entry->name, env->Payload.text);
  // An unfamiliar name is a successful read, which lets a receiver go on when a sender knows more
  // event types than it does.
  return Event(std::in_place_type<UnknownEvent>, UnknownEvent{std::move(env->Type), std::move(env->Payload)});
}

// Reads one value's bytes from r and decodes them with decode.
template <class F>
Error readVia(base::json::Reader& r, F&& decode) {
  // The value is taken from r as text before decode sees it, so decode works on that one value and
  // not on the document around it.
  auto raw = r.read_raw();
  if (!raw) return raw.error();
  return decode(*raw);
}

}  // namespace

// ---------------------------------------------------------------- SessionEvent

Result<std::string> SessionEvent::MarshalJSON() const { return marshalSessionWrapper(*this); }

Error SessionEvent::UnmarshalJSON(std::string_view text) {
  auto ev = readSessionWrapper(text);
  // Returning before the assignment leaves the object as it was when the text can't be decoded.
  if (!ev) return ev.error();
  *this = std::move(*ev);
  return {};
}

// MarshalJSON may fail while this method returns nothing, so the whole result, text or error, is
// handed to the writer.
void SessionEvent::write_json(Writer& w) const { w.marshaled(MarshalJSON()); }

Error SessionEvent::read_json(base::json::Reader& r) {
  // Goes through UnmarshalJSON so that an event inside a larger document is held to the same rules
  // as one decoded alone.
  return readVia(r, [&](std::string_view text) { return UnmarshalJSON(text); });
}

// ---------------------------------------------------------------- JSONEvent

Result<std::string> JSONEvent::MarshalJSON() const {
  // Event may be unset, as nothing has to be assigned before writing; this reports it instead of
  // dereferencing it.
  if (!Event) return Unexpected(base::New("event is required"));
  return marshalJSONEventPayload(*Event);
}

Error JSONEvent::UnmarshalJSON(std::string_view text) {
  auto ev = unmarshalJSONEventPayload(text);
  if (!ev) return ev.error();
  // Reached on success alone, so a failed read keeps the event held before.
  Event = std::move(*ev);
  return {};
}

void JSONEvent::write_json(Writer& w) const { w.marshaled(MarshalJSON()); }

Error JSONEvent::read_json(base::json::Reader& r) {
  return readVia(r, [&](std::string_view text) { return UnmarshalJSON(text); });
}

// ---------------------------------------------------------------- SessionJSONEvent

Result<std::string> SessionJSONEvent::MarshalJSON() const {
  // The same guard as in JSONEvent, needed here before the payload is dereferenced.
  if (!Event) return Unexpected(base::New("event is required"));
  return marshalSessionJSONEventPayload(*Event);
}

Error SessionJSONEvent::UnmarshalJSON(std::string_view text) {
  // Expects the bare inner envelope and not the wrapper. Given a session_event wrapper, it yields
  // an UnknownSessionEvent of that name, because the session catalogue has no such row.
  auto ev = unmarshalSessionJSONEventPayload(text);
  if (!ev) return ev.error();
  Event = std::move(*ev);
  return {};
}

void SessionJSONEvent::write_json(Writer& w) const { w.marshaled(MarshalJSON()); }

Error SessionJSONEvent::read_json(base::json::Reader& r) {
  return readVia(r, [&](std::string_view text) { return UnmarshalJSON(text); });
}

// ---------------------------------------------------------------- listing

Result<Event> DecodeEvent(std::string_view text) { return unmarshalJSONEventPayload(text); }

// Lists the catalogued server events first and the session events after them. Names ascend within
// each group but not across the whole list: tailscale_status_changed is followed by
// active_window_changed. The session_event wrapper and the unknown forms are not listed.
const std::vector<EventType>& EventTypes() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const std::vector<EventType> types = [] {
    std::vector<EventType> out;
    out.reserve(kServerEventCount + kSessionEventCount);
    // The index has to be a compile-time constant to name the variant's alternative for typeid,
    // which an ordinary loop variable can't do. The comma fold runs from left to right, so entries
    // are added in catalogue order.
    [&]<size_t... I>(std::index_sequence<I...>) {
      (out.push_back(EventType{kServerEvents[I].name, false, typeid(std::variant_alternative_t<I, Event>),
                               kServerEvents[I].desc}),
       ...);
    }(std::make_index_sequence<kServerEventCount>{});
    // The second pass differs in its variant and in the true flag, which marks these entries as
    // session events.
    [&]<size_t... I>(std::index_sequence<I...>) {
      (out.push_back(EventType{kSessionEvents[I].name, true,
                               typeid(std::variant_alternative_t<I, SessionEventPayload>), kSessionEvents[I].desc}),
       ...);
    }(std::make_index_sequence<kSessionEventCount>{});
    return out;
  }();
  return types;
}

}  // namespace sdk::apitypes
