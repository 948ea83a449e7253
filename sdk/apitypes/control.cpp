/*
 * Reads the hello and welcome messages, builds outgoing messages and turns failed responses into
 * errors. A hello or welcome is read in two passes: a wire struct takes the whole object with its
 * optional members as raw text, then each raw member is decoded on its own and dropped if that
 * fails. The result is assembled in a local and moved into *this last, so a read_json that fails
 * leaves the object as it was. For stream frames, check_decode tells DecodeInto whether to read
 * the payload and uses ResponseError for refused responses.
 */
#include "sdk/apitypes/control.h"

#include <fmt/format.h>

#include "base/text/format.h"

namespace sdk::apitypes {
namespace {

using base::json::Raw;
using base::json::Reader;

// The members a hello is read with: `type` in its own type, the optional ones
// raw so that each can fail on its own.
struct HelloWire {
  std::string type;
  Raw reconnect_token, client, api_revision, api_min_revision;
  JOV_JSON_FIELDS(field(&HelloWire::type, "type"), field(&HelloWire::reconnect_token, "reconnect_token"),
                  field(&HelloWire::client, "client"), field(&HelloWire::api_revision, "api_revision"),
                  field(&HelloWire::api_min_revision, "api_min_revision"))
};

struct WelcomeWire {
  std::string type, protocol;
  ControlLimits limits;
  Raw carriers, client, features, api_revision, api_server_revision, api_min_revision;
  JOV_JSON_FIELDS(field(&WelcomeWire::type, "type"), field(&WelcomeWire::protocol, "protocol"),
                  field(&WelcomeWire::limits, "limits"), field(&WelcomeWire::carriers, "carriers"),
                  field(&WelcomeWire::client, "client"), field(&WelcomeWire::features, "features"),
                  field(&WelcomeWire::api_revision, "api_revision"),
                  field(&WelcomeWire::api_server_revision, "api_server_revision"),
                  field(&WelcomeWire::api_min_revision, "api_min_revision"))
};

bool IsNull(const Raw& raw) { return raw.text == "null"; }

// decodeRevision: a number of plain decimal digits that fits in 32 bits, else
// 0 (absent, null, negative, fractional, exponent, string, too large, ...).
compat::Revision decodeRevision(const Raw& raw) {
  // 4294967295 has ten digits, so the length cap loses no valid revision and keeps v at or below
  // 9999999999, which cannot overflow 64 bits.
  std::string_view s = raw.text;
  if (s.empty() || s.size() > 10) return 0;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + uint64_t(c - '0');
  }
  // Must come before the narrowing: 4294967297 passes the digit checks and would wrap to 1.
  if (v > 0xffffffffu) return 0;
  return uint32_t(v);
}

// decodeOptionalArray: the elements of a JSON array, each kept raw; empty when
// the value is absent or not an array.
std::vector<Raw> decodeOptionalArray(const Raw& raw) {
  if (raw.empty()) return {};
  Reader r(raw.text);
  if (r.peek() != Reader::Kind::Array) return {};
  std::vector<Raw> out;
  base::Error err = r.read_array([&](Reader& rr) -> base::Error {
    // The slot is added first so that the element is read in place. If an element fails, the slots
    // filled before it are discarded too.
    out.emplace_back();
    return rr.read(out.back());
  });
  if (err) return {};
  return out;
}

}  // namespace

base::Error ControlHello::read_json(Reader& r) {
  HelloWire wire;
  if (base::Error err = r.read(wire)) return err;

  ControlHello out;
  out.Type = std::move(wire.type);
  if (!wire.reconnect_token.empty()) {
    data::Secret token;
    // A token that does not read makes this a new client, not a failed hello.
    if (!base::json::Unmarshal(wire.reconnect_token.text, token)) out.ReconnectToken = token;
  }
  // null is tested apart because decoding can accept it: a null carrier element, for one, reads as
  // a default Carrier. Here that could leave a present but blank client.
  if (!wire.client.empty() && !IsNull(wire.client)) {
    ClientInfo info;
    if (!base::json::Unmarshal(wire.client.text, info)) out.Client = std::move(info);
  }
  out.APIRevision = decodeRevision(wire.api_revision);
  out.APIMinRevision = decodeRevision(wire.api_min_revision);
  *this = std::move(out);
  return {};
}

base::Error ControlWelcome::read_json(Reader& r) {
  WelcomeWire wire;
  if (base::Error err = r.read(wire)) return err;

  ControlWelcome out;
  out.Type = std::move(wire.type);
  out.Protocol = std::move(wire.protocol);
  out.Limits = wire.limits;
  for (const Raw& elem : decodeOptionalArray(wire.carriers)) {
    Carrier c;
    if (!base::json::Unmarshal(elem.text, c)) out.Carriers.push_back(std::move(c));
  }
  if (!wire.client.empty() && !IsNull(wire.client)) {
    // Decoded as one unit, so an unreadable id loses the whole client. A hello differs: its token
    // and client info are separate members and fail separately.
    ControlWelcomeClient c;
    if (!base::json::Unmarshal(wire.client.text, c)) out.Client = std::move(c);
  }
  std::vector<std::string> features;
  for (const Raw& elem : decodeOptionalArray(wire.features)) {
    std::string name;
    if (!base::json::Unmarshal(elem.text, name)) features.push_back(std::move(name));
  }
  // An empty list, or one with no readable name, stays absent, so a received [] is not written
  // back as [].
  if (!features.empty()) out.Features = std::move(features);
  out.APIRevision = decodeRevision(wire.api_revision);
  out.APIServerRevision = decodeRevision(wire.api_server_revision);
  out.APIMinRevision = decodeRevision(wire.api_min_revision);
  *this = std::move(out);
  return {};
}

ControlWelcome NewControlWelcome() {
  ControlWelcome w;
  w.Type = kTypeWelcome;
  w.Protocol = kControlProtocol;
  w.Limits.MaxMessageBytes = kDefaultMaxMessageBytes;
  return w;
}

StreamRequest NewStreamRequest(std::string id, std::string method, base::json::Raw payload) {
  StreamRequest r;
  r.Type = kTypeRequest;
  r.ID = std::move(id);
  r.Method = std::move(method);
  r.Payload = std::move(payload);
  return r;
}

StreamResponse NewStreamResponse(std::string id, uint64_t seq, base::json::Raw payload) {
  StreamResponse r;
  r.Type = kTypeResponse;
  r.ID = std::move(id);
  r.Seq = seq;
  r.Payload = std::move(payload);
  return r;
}

StreamResponse NewStreamErrorResponse(std::string id, uint64_t seq, StreamError error) {
  StreamResponse r = NewStreamResponse(std::move(id), seq, {});
  r.Error = std::move(error);
  return r;
}

StreamEvent NewStreamEvent(uint64_t seq, base::json::Raw payload) {
  StreamEvent e;
  e.Type = kTypeEvent;
  e.Seq = seq;
  e.Payload = std::move(payload);
  return e;
}

std::string StreamResponseError::message() const {
  // Without an ID the text drops its place instead of showing empty quotes.
  if (ID.empty()) return fmt::format("stream response failed: {} (status={} code={})", Message, Status, Code.String());
  return fmt::format("stream response {} failed: {} (status={} code={})", base::QuoteExcerpt(ID), Message, Status,
                     Code.String());
}

base::Error StreamFrame::ResponseError() const {
  if (!Error) return {};
  return base::MakeError<StreamResponseError>(ID, Error->Code, Error->Message, Error->Status);
}

base::Result<bool> StreamFrame::check_decode() const {
  if (Type.empty()) return base::Unexpected(base::New("stream frame type is required"));
  if (Type == kTypeEvent) {
    if (Payload.empty()) return base::Unexpected(base::New("stream event payload is empty"));
    return true;
  }
  if (Type == kTypeResponse) {
    // Tested before the payload, so a response carrying both reports its error and its payload
    // stays unread.
    if (Error) return base::Unexpected(ResponseError());
    return !Payload.empty();
  }
  return base::Unexpected(base::Errorf("{} {}", ErrUnknownStreamFrameType, base::QuoteExcerpt(Type)));
}

std::string ControlRevisionError::message() const {
  return fmt::format("no common API revision: server speaks {} to {}, client needs {} to {}; update the {}",
                     Server.Min.value(), Server.Max.value(), Client.Min.value(), Client.Max.value(), Outdated());
}

// Assumes the ranges are already known not to overlap. Server 0 to 31 and client 32 to 40 give 31
// < 32, so "server"; any other pair, overlapping ones included, gives "client".
std::string_view ControlRevisionError::Outdated() const { return Server.Max < Client.Min ? "server" : "client"; }

}  // namespace sdk::apitypes
