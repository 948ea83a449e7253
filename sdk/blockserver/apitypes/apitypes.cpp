/*
 * Converts hosted block events between their JSON envelope and the Event variant. Decoding reads
 * the envelope with its payload left raw, then picks the record by type; encoding visits the
 * variant to find the type name and puts the record's JSON behind it. A type not known here
 * travels as an UnknownEvent with its payload bytes kept, so it can be passed on. JSONEvent's
 * reader and writer hooks use the same two paths, so an event nested in another record follows the
 * same rules.
 */
#include "sdk/blockserver/apitypes/apitypes.h"

#include "base/text/format.h"
#include "base/typename.h"
#include "sdk/apitypes/schema_raw.h"

namespace sdk::blockserver::apitypes {
namespace {

using base::Error;
using base::Errorf;
using base::Result;
using base::Unexpected;
using base::json::Raw;
using base::json::Writer;

// Used in both directions: an empty payload is written as {} and read as {}.
constexpr std::string_view kEmptyEventPayload = "{}";

// Payload stays raw because the record it belongs to is known only once Type has been read.
struct eventEnvelope {
  std::string Type;
  Raw Payload;
  JOV_JSON_FIELDS(field(&eventEnvelope::Type, "type", "block_event, block_action or block_closed."),
                  field(&eventEnvelope::Payload, "payload", "The event's fields."))
};

// A Raw payload is used as it stands; a record is marshaled first and may already fail there. Both
// failures carry the event type in the message.
template <class T>
Result<std::string> writeEnvelope(std::string_view type, const T& payload) {
  std::string body;
  if constexpr (std::is_same_v<T, Raw>) {
    body = payload.empty() ? std::string(kEmptyEventPayload) : payload.text;
  } else {
    auto text = base::json::Marshal(payload);
    if (!text) return Unexpected(Errorf("encoding {} event payload: {}", type, text.error()));
    body = std::move(*text);
  }
  // The writer checks the payload; the envelope then carries its bytes as
  // they are, so an event of a type this side does not know goes back out
  // exactly as it came.
  std::string checked;
  Writer w(checked);
  w.raw(body);
  if (w.error()) return Unexpected(Errorf("encoding {} event payload: {}", type, w.error()));
  std::string out = R"({"type":)";
  // The type goes through a writer because an unknown one may hold characters that need escaping.
  // The temporary writer appends to out, so Closed{} ends as
  // {"type":"block_closed","payload":{"block_id":null}}.
  Writer(out).string(type);
  out.append(R"(,"payload":)");
  out.append(body);
  out.push_back('}');
  return out;
}

template <class T>
Result<Event> readPayload(std::string_view type, std::string_view payload) {
  // Fields the payload leaves out keep these defaults, so {} read as Closed gives a zero block ID
  // and no error.
  T rec{};
  if (Error err = base::json::Unmarshal(payload, rec)) {
    return Unexpected(Errorf("decoding {} event payload: {}", type, err));
  }
  // The tags build T in place as that very alternative of the variant.
  return Result<Event>(std::in_place, std::in_place_type<T>, std::move(rec));
}

}  // namespace

Result<Event> DecodeEvent(std::string_view data) {
  eventEnvelope env;
  if (Error err = base::json::Unmarshal(data, env)) {
    return Unexpected(Errorf("decoding hosted block event envelope: {}", err));
  }
  // A missing type and an empty one both leave Type empty, so one check covers them.
  if (env.Type.empty()) return Unexpected(base::New("hosted block event type is required"));
  // Done before the type is looked at, so known records get valid JSON to decode and an
  // UnknownEvent carries {} too.
  if (env.Payload.empty()) env.Payload.text = kEmptyEventPayload;
  if (env.Type == kTypeBlockEvent) return readPayload<BlockEvent>(env.Type, env.Payload.text);
  if (env.Type == kTypeBlockAction) {
    // An action event carries its action: one without it could be neither
    // performed nor written back.
    auto ev = readPayload<Action>(env.Type, env.Payload.text);
    // A failed decode skips this check and is returned below with its own error. The chain runs
    // from the event record to its JSONAction and then to the optional inside.
    if (ev && !std::get<Action>(*ev).Action.Action) {
      return Unexpected(Errorf("decoding {} event payload: action is required", env.Type));
    }
    return ev;
  }
  if (env.Type == kTypeBlockClosed) return readPayload<Closed>(env.Type, env.Payload.text);
  return Event(UnknownEvent{std::move(env.Type), std::move(env.Payload)});
}

Result<std::string> JSONEvent::MarshalJSON() const {
  if (!Event) return Unexpected(base::New("hosted block event is required"));
  return std::visit(
      [](const auto& rec) -> Result<std::string> {
        using T = std::remove_cvref_t<decltype(rec)>;
        if constexpr (std::is_same_v<T, BlockEvent>) {
          return writeEnvelope(kTypeBlockEvent, rec);
        } else if constexpr (std::is_same_v<T, Action>) {
          return writeEnvelope(kTypeBlockAction, rec);
        } else if constexpr (std::is_same_v<T, Closed>) {
          return writeEnvelope(kTypeBlockClosed, rec);
        } else if constexpr (std::is_same_v<T, UnknownEvent>) {
          if (rec.Type.empty()) return Unexpected(base::New("unknown hosted block event type is required"));
          return writeEnvelope(rec.Type, rec.Payload);
        } else {
          // An alternative added to Event without a branch above still compiles and ends here,
          // failing when written.
          return Unexpected(Errorf("unsupported hosted block event type {}", base::TypeName<T>()));
        }
      },
      *Event);
}

Error JSONEvent::UnmarshalJSON(std::string_view text) {
  // Decoding into a local and assigning only on success is what keeps the earlier event after a
  // failure.
  auto ev = DecodeEvent(text);
  if (!ev) return ev.error();
  Event = std::move(*ev);
  return {};
}

void JSONEvent::write_json(Writer& w) const {
  // This hook returns no error itself, so the whole Result, failure included, goes to the writer.
  w.marshaled(MarshalJSON());
}

Error JSONEvent::read_json(base::json::Reader& r) {
  // Taking the value as raw text sends a nested event through the same decoding as a whole
  // document.
  JOV_ASSIGN_OR_RETURN(std::string_view raw, r.read_raw());
  return UnmarshalJSON(raw);
}

// The else branch needs a BlockID member in every other alternative, or it will not compile. An
// event read without an ID gives a zero BlockID here, not nothing.
std::optional<BlockID> HostedBlockOf(const Event& ev) {
  return std::visit(
      [](const auto& rec) -> std::optional<BlockID> {
        using T = std::remove_cvref_t<decltype(rec)>;
        if constexpr (std::is_same_v<T, UnknownEvent>) {
          return std::nullopt;
        } else {
          return rec.BlockID;
        }
      },
      ev);
}

Result<::sdk::block::Flavor> BlockFlavor(const ::sdk::apitypes::ListedBlockFlavor& listed) {
  ::sdk::block::Flavor f{.Title = listed.Title, .Description = listed.Description, .Spec = nullptr};
  // A listing with no options schema is no error and leaves Spec null.
  auto spec = ::sdk::apitypes::SchemaFromRaw(listed.OptionsSchema.text);
  if (!spec) return Unexpected(spec.error());
  f.Spec = std::move(*spec);
  return f;
}

}  // namespace sdk::blockserver::apitypes
