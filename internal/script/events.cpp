// Script events: the names scripts register under, the names an event
// answers to, and the two ways events are made from what the system carries.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/json/lexical.h"
#include "base/text/format.h"
#include "internal/jsonscan/jsonscan.h"
#include "internal/script/host.h"
#include "internal/script/script.h"
#include "sdk/apitypes/events.h"
#include "sdk/apitypes/session_events.h"

namespace internal::script {

namespace {

constexpr std::string_view kVendorPrefix = "com.brindlewharf.";

size_t countDots(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += c == '.';
  return n;
}

bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// null reads as the empty string; other non-strings fail.
std::optional<std::string> nullableJSONString(std::string_view raw) {
  if (raw == "null") return std::string();
  return jsonscan::StringValue(raw);
}

struct wireEnvelope {
  std::string type;
  base::json::Raw payload;
  JOV_JSON_FIELDS(field(&wireEnvelope::type, "type"), field(&wireEnvelope::payload, "payload"))
};

struct wireSessionEvent {
  std::string session_id;
  wireEnvelope event;
  JOV_JSON_FIELDS(field(&wireSessionEvent::session_id, "session_id"), field(&wireSessionEvent::event, "event"))
};

struct wireBlockEvent {
  ::sdk::apitypes::BlockID block_id;
  std::string creator_name;
  std::string name;
  JOV_JSON_FIELDS(field(&wireBlockEvent::block_id, "block_id"), field(&wireBlockEvent::creator_name, "creator_name"),
                  field(&wireBlockEvent::name, "name"))
};

struct blockNames {
  std::string creator_name;
  std::string name;
  JOV_JSON_FIELDS(field(&blockNames::creator_name, "creator_name"), field(&blockNames::name, "name"))
};

std::string nullToEmpty(std::string raw) {
  if (raw == "null") return {};
  return raw;
}

}  // namespace

base::Result<std::string> parseEventName(std::string_view name) {
  size_t colon = name.find(':');
  if (colon == std::string_view::npos) {
    if (name.empty()) return base::Unexpected(base::New("an event name is required"));
    if (countDots(name) == 1) return std::string(kVendorPrefix) + std::string(name);
    return std::string(name);
  }
  std::string_view before = name.substr(0, colon);
  std::string_view after = name.substr(colon + 1);
  if (before == "key" || name == "input:key") return base::Unexpected(base::New("keys are bound with jov.bind"));
  std::string suggestion;
  if (after.empty()) {
    suggestion = before;
  } else if (before == "block" && after.find('.') == std::string_view::npos) {
    suggestion = "<creator>." + std::string(after);
  } else if (countDots(after) >= 2 && after.starts_with(kVendorPrefix) &&
             countDots(after.substr(kVendorPrefix.size())) == 1) {
    suggestion = after.substr(kVendorPrefix.size());
  } else {
    suggestion = after;
  }
  return base::Unexpected(base::Errorf("event names have no prefix: write {}", base::Quote(suggestion)));
}

std::vector<std::string> matchingNames(const Event& e) {
  if (e.Source != "session" && e.Source != "server") return {};
  if (e.Source == "session" && e.Type == "block_event") {
    auto [creator, name] = e.BlockEvent();
    if (!creator.empty() && !name.empty()) return {creator + "." + name, "block_event"};
    return {"block_event"};
  }
  return {e.Type};
}

std::string Event::Name() const {
  std::vector<std::string> names = matchingNames(*this);
  return names.empty() ? Type : names.front();
}

std::vector<std::string> Event::Names() const { return matchingNames(*this); }

std::pair<std::string, std::string> Event::BlockEvent() const {
  if (!BlockEventName.empty()) return {BlockCreatorName, BlockEventName};
  if (Source != "session" || Type != "block_event" || Payload.empty()) return {};
  jsonscan::TopLevelField fields[2] = {{.Name = "creator_name"}, {.Name = "name"}};
  if (jsonscan::TopLevelFields(Payload, fields) && fields[0].Found && fields[1].Found) {
    auto creator = nullableJSONString(fields[0].Value);
    auto name = nullableJSONString(fields[1].Value);
    if (creator && name) return {std::move(*creator), std::move(*name)};
  }
  blockNames names;
  if (!base::json::Unmarshal(Payload, names)) return {std::move(names.creator_name), std::move(names.name)};
  return {};
}

std::optional<::sdk::block::input::KeyEvent> Event::InputKeyEvent() const {
  if (HasInputKey) return InputKey;
  if (Source != "input" || Type != "key" || Payload.empty()) return std::nullopt;
  ::sdk::block::input::KeyEvent key;
  if (base::json::Unmarshal(Payload, key)) return std::nullopt;
  return key;
}

base::Error Event::Validate() const {
  if (blank(Source)) return base::New("script event source is required");
  if (blank(Type)) return base::New("script event type is required");
  if (!Payload.empty() && base::json::internal::Validate(Payload)) {
    return base::New("script event payload must be valid JSON");
  }
  return {};
}

base::Result<Event> FromSessionEvent(const ::sdk::apitypes::SessionEvent& ev) {
  if (!ev.Event) return base::Unexpected(base::New("event is required"));
  Event out;
  out.Source = "session";
  out.SessionID = ev.SessionID;
  if (const auto* be = std::get_if<::sdk::apitypes::BlockEvent>(&*ev.Event)) {
    auto raw = base::json::Marshal(*be);
    if (!raw) return base::Unexpected(base::Errorf("encoding {} event payload: {}", "block_event", raw.error()));
    out.Type = "block_event";
    out.Payload = std::move(*raw);
    out.BlockID = be->BlockID;
    out.BlockCreatorName = be->CreatorName;
    out.BlockEventName = be->Name;
    return out;
  }
  auto envelope = ::sdk::apitypes::SessionJSONEvent(*ev.Event).MarshalJSON();
  if (!envelope) return base::Unexpected(envelope.error());
  wireEnvelope w;
  if (base::Error err = base::json::Unmarshal(*envelope, w)) {
    return base::Unexpected(base::Errorf("decoding event envelope: {}", err));
  }
  if (w.type.empty()) return base::Unexpected(base::New("event envelope missing type"));
  out.Type = std::move(w.type);
  out.Payload = nullToEmpty(std::move(w.payload.text));
  return out;
}

base::Result<Event> FromWireEvent(std::string_view data) {
  wireEnvelope w;
  if (base::Error err = base::json::Unmarshal(data, w)) return base::Unexpected(base::Errorf("decoding event: {}", err));
  if (w.type.empty()) return base::Unexpected(base::New("event has no type"));
  Event out;
  if (w.type != "session_event") {
    out.Source = "server";
    out.Type = std::move(w.type);
    out.Payload = nullToEmpty(std::move(w.payload.text));
    return out;
  }
  wireSessionEvent se;
  if (base::Error err = base::json::Unmarshal(w.payload.text.empty() ? std::string_view("null") : w.payload.text, se)) {
    return base::Unexpected(base::Errorf("decoding session event: {}", err));
  }
  if (se.event.type.empty()) return base::Unexpected(base::New("session event has no type"));
  if (!se.session_id.empty()) {
    auto id = ::sdk::apitypes::ParseSessionID(se.session_id);
    if (!id) return base::Unexpected(base::Errorf("decoding session event: {}", id.error()));
    out.SessionID = *id;
  }
  out.Source = "session";
  out.Type = std::move(se.event.type);
  out.Payload = nullToEmpty(std::move(se.event.payload.text));
  if (out.Type == "block_event" && !out.Payload.empty()) {
    wireBlockEvent be;
    if (base::Error err = base::json::Unmarshal(out.Payload, be)) {
      return base::Unexpected(base::Errorf("decoding block event: {}", err));
    }
    out.BlockID = be.block_id;
    out.BlockCreatorName = std::move(be.creator_name);
    out.BlockEventName = std::move(be.name);
  }
  return out;
}

}  // namespace internal::script
