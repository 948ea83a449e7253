/*
 * Converts an action to the JSON envelope and back, tells which kind an action is, and carries a
 * caller in a context. Writing runs from JSONAction::MarshalJSON into encodeEnvelope; reading runs
 * from UnmarshalJSON into unmarshalAction, which leaves the payload raw until the type name has
 * picked the record to decode it into. The type names are spelled out separately on each path, so
 * both must change together: a name known only to the writer would be read back as an
 * UnknownAction.
 */
#include "sdk/block/action/action.h"

namespace sdk::block::action {
namespace {

using base::Error;
using base::Errorf;
using base::Result;
using base::Unexpected;
using base::json::Raw;
using base::json::Writer;

constexpr std::string_view kEmptyPayload = "{}";

// Used for reading only. encodeEnvelope writes the same two member names by hand, so a rename has
// to be made in both places.
struct envelope {
  std::string Type;
  Raw Payload;
  JOV_JSON_FIELDS(field(&envelope::Type, "type",
                        "The kind of action: close, api, event, or checkpoint. Receivers skip a kind they don't "
                        "know."),
                  field(&envelope::Payload, "payload", "The action's fields."))
};

inline constexpr base::ContextKey<Caller> kCallerKey{"caller"};

// The writer holds on to its error, so one check after end_object covers every step before it.
template <class T>
Result<std::string> encodeEnvelope(std::string_view type, const T& payload) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("type");
  w.string(type);
  w.key("payload");
  // Only an unknown action's payload arrives as Raw. It goes out as the text it holds, and an
  // empty one becomes {} so that the member has a value.
  if constexpr (std::is_same_v<T, Raw>) {
    w.raw(payload.empty() ? kEmptyPayload : std::string_view(payload.text));
  } else {
    w.write(payload);
  }
  w.end_object();
  if (w.error()) return Unexpected(Errorf("encoding {} action payload: {}", type, w.error()));
  return out;
}

// T must be an alternative of Action, since the record is built in place inside the variant. The
// record starts value-initialised, so a member the payload leaves out stays at its default, such
// as 0 for a call's ID.
template <class T>
Result<Action> decodePayload(std::string_view type, std::string_view payload) {
  T rec{};
  if (Error err = base::json::Unmarshal(payload, rec)) {
    return Unexpected(Errorf("decoding {} action payload: {}", type, err));
  }
  return Result<Action>(std::in_place, std::in_place_type<T>, std::move(rec));
}

Result<Action> unmarshalAction(std::string_view text) {
  envelope env;
  if (Error err = base::json::Unmarshal(text, env)) return Unexpected(Errorf("decoding action envelope: {}", err));
  if (env.Type.empty()) return Unexpected(base::New("action type is required"));
  // Lets {"type":"close"} decode like {"type":"close","payload":{}}; an empty text is not valid
  // JSON for decodePayload.
  if (env.Payload.empty()) env.Payload.text = kEmptyPayload;
  if (env.Type == "api") return decodePayload<RawAPIAction>(env.Type, env.Payload.text);
  if (env.Type == "close") return decodePayload<CloseAction>(env.Type, env.Payload.text);
  if (env.Type == "event") return decodePayload<RawEventAction>(env.Type, env.Payload.text);
  if (env.Type == "checkpoint") return decodePayload<CheckpointAction>(env.Type, env.Payload.text);
  return Action(std::in_place_type<UnknownAction>, UnknownAction{std::move(env.Type), std::move(env.Payload)});
}

}  // namespace

namespace detail {
Result<std::string> EncodePayload(const api::Any& payload) { return payload.MarshalJSON(); }
}  // namespace detail

// A typed event has to be asked first: visiting it would give typeid(TypedEventAction) for every
// payload type and merge their kinds. The result refers to static type information, so it stays
// valid after the action is gone.
const std::type_info& KindOf(const Action& a) {
  if (const auto* ev = std::get_if<TypedEventAction>(&a)) return ev->Kind();
  return std::visit([](const auto& rec) -> const std::type_info& { return typeid(rec); }, a);
}

// The pointer leads into a itself, so it must not be used after a is destroyed or assigned another
// action.
const RawAPIAction* AsAPICall(const Action& a) { return std::get_if<RawAPIAction>(&a); }

bool IsEventEmission(const Action& a) {
  return std::holds_alternative<RawEventAction>(a) || std::holds_alternative<TypedEventAction>(a);
}

Result<RawEventAction> ToRawEvent(const Action& a) {
  if (const auto* raw = std::get_if<RawEventAction>(&a)) return *raw;
  if (const auto* typed = std::get_if<TypedEventAction>(&a)) return typed->ToRaw();
  return Unexpected(base::New("action is not an event emission"));
}

Result<std::string> JSONAction::MarshalJSON() const {
  if (!Action) return Unexpected(base::New("action is required"));
  const auto& a = *Action;
  if (const auto* typed = std::get_if<TypedEventAction>(&a)) {
    auto raw = typed->ToRaw();
    if (!raw) return Unexpected(Errorf("normalizing event action: {}", raw.error()));
    return encodeEnvelope("event", *raw);
  }
  return std::visit(
      [](const auto& rec) -> Result<std::string> {
        using T = std::remove_cvref_t<decltype(rec)>;
        if constexpr (std::is_same_v<T, CheckpointAction>) {
          return encodeEnvelope("checkpoint", rec);
        } else if constexpr (std::is_same_v<T, CloseAction>) {
          return encodeEnvelope("close", rec);
        } else if constexpr (std::is_same_v<T, RawAPIAction>) {
          return encodeEnvelope("api", rec);
        } else if constexpr (std::is_same_v<T, RawEventAction>) {
          return encodeEnvelope("event", rec);
        } else if constexpr (std::is_same_v<T, UnknownAction>) {
          // The reading side refuses an empty type, so such an envelope could not be read back.
          if (rec.Type.empty()) return Unexpected(base::New("unknown action type is required"));
          return encodeEnvelope(rec.Type, rec.Payload);
        } else {
          // The visitor must compile for TypedEventAction too, but that alternative has already
          // returned above.
          return Unexpected(Errorf("unsupported action type {}", base::TypeName<T>()));
        }
      },
      a);
}

Error JSONAction::UnmarshalJSON(std::string_view text) {
  auto a = unmarshalAction(text);
  if (!a) return a.error();
  Action = std::move(*a);
  return {};
}

void JSONAction::write_json(Writer& w) const {
  w.marshaled(MarshalJSON());
}

// Takes the next value as raw text and parses it in a second pass, so a nested envelope gets the
// same checks and error texts as one read on its own.
Error JSONAction::read_json(base::json::Reader& r) {
  JOV_ASSIGN_OR_RETURN(std::string_view raw, r.read_raw());
  return UnmarshalJSON(raw);
}

base::Context WithCaller(const base::Context& ctx, Caller caller) {
  return base::WithValue(ctx, kCallerKey, std::move(caller));
}

std::pair<Caller, bool> CallerFromContext(const base::Context& ctx) {
  const Caller* c = ctx.Value(kCallerKey);
  if (!c) return {Caller{}, false};
  return {*c, !c->ClientID.IsZero()};
}

}  // namespace sdk::block::action
