#include "sdk/block/event/event.h"

#include <array>

#include "base/text/format.h"
#include "internal/jsonscan/jsonscan.h"

namespace sdk::block::event {
namespace {

using base::Error;
using base::Errorf;
using base::Result;
using base::Unexpected;
using base::json::Raw;
using base::json::Writer;

constexpr std::string_view kEmptyPayload = "{}";

struct envelope {
  std::string Type;
  Raw Payload;
  JOV_JSON_FIELDS(field(&envelope::Type, "type"), field(&envelope::Payload, "payload"))
};

struct entry {
  std::string_view name;
  Result<Event> (*decode)(std::string_view name, std::string_view payload);
};

template <class T>
Result<Event> decodePayload(std::string_view name, std::string_view payload) {
  T rec{};
  if (Error err = base::json::Unmarshal(payload, rec)) {
    return Unexpected(Errorf("decoding {} event payload: {}", name, err));
  }
  return Event(std::in_place_type<T>, std::move(rec));
}

template <class T>
constexpr entry known(std::string_view name) {
  return {name, &decodePayload<T>};
}

// In the variant's order: the variant index is the table index.
constexpr std::array kEvents = {
    known<SessionAttached>("session_attached"),
    known<BlockCreated>("block_created"),
    known<BlockClosed>("block_closed"),
    known<ClientConnected>("client_connected"),
    known<ClientDisconnected>("client_disconnected"),
    known<ClientConnectionChanged>("client_connection_changed"),
    known<OwnerChanged>("owner_changed"),
    known<BlockEvent>("block_event"),
    known<CreatorChanged>("creator_changed"),
    known<SessionViewChanged>("session_view_changed"),
    known<FocusEvent>("focus"),
    known<RawAPIResponse>("api_response"),
    known<input::KeyEvent>("key"),
    known<input::MouseEvent>("mouse"),
    known<input::WheelEvent>("wheel"),
    known<input::PasteEvent>("paste"),
};
static_assert(kEvents.size() + 1 == std::variant_size_v<Event>);
static_assert(std::is_same_v<std::variant_alternative_t<kEvents.size(), Event>, UnknownEvent>);

const entry* byName(std::string_view name) {
  for (const auto& e : kEvents) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

Result<std::string> marshalEvent(const Event& ev) {
  std::string out;
  Writer w(out);
  std::string_view name = TypeName(ev);
  if (name.empty()) return Unexpected(base::New("unknown event type is required"));
  w.begin_object();
  w.key("type");
  w.string(name);
  w.key("payload");
  std::visit(
      [&](const auto& rec) {
        using T = std::remove_cvref_t<decltype(rec)>;
        if constexpr (std::is_same_v<T, UnknownEvent>) {
          w.raw(rec.Payload.empty() ? kEmptyPayload : std::string_view(rec.Payload.text));
        } else {
          w.write(rec);
        }
      },
      ev);
  w.end_object();
  if (w.error()) return Unexpected(Errorf("encoding {} event payload: {}", name, w.error()));
  return out;
}

Result<Event> unmarshalEvent(std::string_view text) {
  envelope env;
  if (Error err = base::json::Unmarshal(text, env)) return Unexpected(Errorf("decoding event envelope: {}", err));
  if (env.Type.empty()) return Unexpected(base::New("event type is required"));
  if (env.Payload.empty()) env.Payload.text = kEmptyPayload;
  if (const entry* e = byName(env.Type)) return e->decode(e->name, env.Payload.text);
  return Event(std::in_place_type<UnknownEvent>, UnknownEvent{std::move(env.Type), std::move(env.Payload)});
}

Error unknownFocusAction(int64_t n) { return Errorf("unknown focus action {}", n); }

Error focusFromName(std::string_view name, FocusAction& out) {
  if (name == "in") {
    out = FocusAction::In;
  } else if (name == "out") {
    out = FocusAction::Out;
  } else {
    return Errorf("unknown focus action {}", base::Quote(name));
  }
  return {};
}

}  // namespace

std::string_view TypeName(const Event& ev) {
  if (const auto* u = std::get_if<UnknownEvent>(&ev)) return u->Type;
  return kEvents[ev.index()].name;
}

bool IsSendable(const Event& ev) {
  return std::visit([](const auto& rec) { return kSendable<std::remove_cvref_t<decltype(rec)>>; }, ev);
}

Error CheckSendable(const Event& ev) {
  if (IsSendable(ev)) return {};
  if (std::holds_alternative<UnknownEvent>(ev)) {
    return Errorf("event type {} is not supported by this server", base::Quote(TypeName(ev)));
  }
  return Errorf("event type {} is sent only by the server, not by a client", base::Quote(TypeName(ev)));
}

Result<std::string> MarshalJSON(FocusAction a) {
  switch (a) {
    case FocusAction::In: return std::string(R"("in")");
    case FocusAction::Out: return std::string(R"("out")");
  }
  return Unexpected(unknownFocusAction(int64_t(a)));
}

Error UnmarshalJSON(std::string_view json, FocusAction& out) {
  auto n = internal::jsonscan::IntValue(json);
  if (!n) return n.error();
  if (*n) {
    if (**n != 0 && **n != 1) return unknownFocusAction(**n);
    out = FocusAction(**n);
    return {};
  }
  if (auto plain = internal::jsonscan::PlainStringValue(json)) return focusFromName(*plain, out);
  std::string text;
  if (Error err = base::json::Unmarshal(json, text)) return Errorf("decoding focus action: {}", err);
  return focusFromName(text, out);
}

Result<std::string> JSONEvent::MarshalJSON() const {
  if (!Event) return Unexpected(base::New("event is required"));
  return marshalEvent(*Event);
}

Error JSONEvent::UnmarshalJSON(std::string_view text) {
  auto ev = unmarshalEvent(text);
  if (!ev) return ev.error();
  Event = std::move(*ev);
  return {};
}

void JSONEvent::write_json(Writer& w) const {
  w.marshaled(MarshalJSON());
}

Error JSONEvent::read_json(base::json::Reader& r) {
  JOV_ASSIGN_OR_RETURN(std::string_view raw, r.read_raw());
  return UnmarshalJSON(raw);
}

}  // namespace sdk::block::event

namespace base::json {

void Codec<sdk::block::event::FocusAction>::write(Writer& w, sdk::block::event::FocusAction a) {
  auto text = sdk::block::event::MarshalJSON(a);
  if (!text) {
    w.fail(text.error());
    w.null();
    return;
  }
  w.raw(*text);
}

Error Codec<sdk::block::event::FocusAction>::read(Reader& r, sdk::block::event::FocusAction& a) {
  JOV_ASSIGN_OR_RETURN(std::string_view raw, r.read_raw());
  return sdk::block::event::UnmarshalJSON(raw, a);
}

}  // namespace base::json
