/*
 * Turns connection and request errors into what the peer is told: a WebSocket close status and
 * reason, or an HTTP-like status with a stream error body. Classification goes by the error's type
 * or sentinel, with the first match winning, so the order of the tests is part of the behaviour.
 * StatusForError yields a number that errorForStatus can turn into a code, while CloseWebSocket
 * takes the error directly and picks how the connection ends.
 */
#include <fmt/format.h>

#include "base/json/json.h"
#include "base/sync/context.h"
#include "base/text/format.h"
#include "base/text/utf8.h"
#include "internal/jsonscan/jsonscan.h"
#include "internal/netapi/control/control.h"
#include "internal/netapi/control/internal.h"
#include "sdk/block/api/errors.h"

namespace internal::netapi::control {

namespace {
bool validUTF8(std::string_view s) { return base::ValidString(s); }
}  // namespace

// A WebSocket control frame carries at most 125 payload bytes and the close code takes two, which
// leaves 123 for the reason. Longer text is cut at 123 and then shortened byte by byte until it is
// valid UTF-8, as the protocol demands. If a two-byte character sits at offsets 122 and 123, the
// 123-byte prefix holds half of it, so 122 bytes are returned.
std::string RefusedError::WebSocketCloseReason() const {
  if (Reason.size() < 124) return Reason;
  for (size_t n = 123;; --n) {
    std::string_view prefix(Reason.data(), n);
    if (validUTF8(prefix)) return std::string(prefix);
    if (n == 0) return {};
  }
}

// Empty fields are left out, so the text shrinks to the size and limit when nothing was recovered
// from the payload. The session event type appears only behind an event type, and the creator name
// only in front of a block event name.
std::string EventTooLargeError::message() const {
  std::string out = "control event";
  if (!eventType.empty()) {
    std::string name = eventType;
    if (!sessionEventType.empty()) name += "/" + sessionEventType;
    out += " " + base::Quote(name);
  }
  std::vector<std::string> parts;
  if (!blockEventName.empty()) parts.push_back(creatorName.empty() ? blockEventName : creatorName + " " + blockEventName);
  if (!blockID.empty()) parts.push_back("block " + blockID);
  if (!sessionID.empty()) parts.push_back("session " + sessionID);
  if (!parts.empty()) {
    out += " (";
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) out += ", ";
      out += parts[i];
    }
    out += ")";
  }
  out += fmt::format(" frame is {} bytes, limit is {}", size, kMaxMessageBytes);
  return out;
}

// Digs through nested objects, payload then event then payload, reading just the named fields at
// each level. A level that is absent or fails to scan stops the descent, leaves the deeper fields
// empty and still produces the error with its size.
base::Error newEventTooLargeError(int64_t size, std::string_view payload) {
  auto e = std::make_shared<EventTooLargeError>();
  e->size = size;
  namespace js = ::internal::jsonscan;
  // A missing field and a value that StringValue rejects both become an empty string, which
  // message() then omits.
  auto str = [](const js::TopLevelField& f) -> std::string {
    if (!f.Found) return {};
    auto v = js::StringValue(f.Value);
    return v ? *v : std::string();
  };
  js::TopLevelField top[] = {{.Name = "type"}, {.Name = "payload"}};
  if (js::TopLevelFields(payload, top)) {
    e->eventType = str(top[0]);
    js::TopLevelField inner[] = {{.Name = "session_id"}, {.Name = "event"}};
    if (top[1].Found && js::TopLevelFields(top[1].Value, inner)) {
      e->sessionID = str(inner[0]);
      js::TopLevelField ev[] = {{.Name = "type"}, {.Name = "payload"}};
      if (inner[1].Found && js::TopLevelFields(inner[1].Value, ev)) {
        e->sessionEventType = str(ev[0]);
        js::TopLevelField blk[] = {{.Name = "block_id"}, {.Name = "creator_name"}, {.Name = "name"}};
        if (ev[1].Found && js::TopLevelFields(ev[1].Value, blk)) {
          e->blockID = str(blk[0]);
          e->creatorName = str(blk[1]);
          e->blockEventName = str(blk[2]);
        }
      }
    }
  }
  return base::Error(std::move(e));
}

std::string EventSourceError::message() const { return err_[0].message(); }
// A cause that carries its own close status decides both code and reason; otherwise the pair is
// 1008 with a fixed text that doesn't reveal the cause.
int EventSourceError::WebSocketCloseStatus() const {
  if (auto* c = base::As<CloseStatusError>(err_[0])) return c->WebSocketCloseStatus();
  return 1008;
}
std::string EventSourceError::WebSocketCloseReason() const {
  if (auto* c = base::As<CloseStatusError>(err_[0])) return c->WebSocketCloseReason();
  return "event source failed";
}

bool IsIdleHangup(const base::Error& err) { return base::As<IdleHangupError>(err) != nullptr; }

// PeerLostError must be tested first: it is itself a CloseStatusError, so the next test would
// report it as not lost. Deliberate closes, close frames and cancellation don't count as a loss;
// whatever remains does.
bool IsConnectionLost(const base::Error& err) {
  if (!err) return false;
  if (base::As<PeerLostError>(err)) return true;
  if (base::As<CloseStatusError>(err)) return false;
  if (base::As<wsconn::CloseError>(err)) return false;
  if (base::Is(err, base::ErrCanceled)) return false;
  return true;
}

int StatusForError(const base::Error& err) {
  namespace api = sdk::block::api;
  if (base::As<MethodNotFoundError>(err)) return 404;
  if (base::As<LocalMethodError>(err)) return 403;
  if (base::Is(err, ErrInvalidRequest)) return 400;
  if (base::Is(err, api::ErrInvalidInput)) return 400;
  if (base::Is(err, api::ErrNotFound)) return 404;
  if (base::Is(err, api::ErrTooLarge)) return 413;
  if (base::Is(err, api::ErrConflict)) return 409;
  if (base::As<base::json::SyntaxError>(err) || base::As<base::json::TypeError>(err)) return 400;
  if (base::Is(err, base::json::ErrUnexpectedEnd)) return 400;
  return 500;
}

// A code carried by the error takes precedence over the status table. Without one, 409 gives the
// conflict code and an unlisted status gives "internal"; the status itself is passed through
// unchanged.
sdk::apitypes::StreamError errorForStatus(int status, const base::Error& err) {
  sdk::apitypes::StreamError out;
  std::string_view code = base::CodeOf(err);
  if (!code.empty()) {
    out.Code = sdk::apitypes::ErrorCode(std::string(code));
  } else {
    switch (status) {
      case 400: out.Code = sdk::apitypes::ErrorCodeBadRequest; break;
      case 404: out.Code = sdk::apitypes::ErrorCodeNotFound; break;
      case 409: out.Code = sdk::apitypes::ErrorCodeConflict; break;
      case 413: out.Code = sdk::apitypes::ErrorCodeTooLarge; break;
      case 504: out.Code = sdk::apitypes::ErrorCodeTimeout; break;
      default: out.Code = sdk::apitypes::ErrorCode("internal"); break;
    }
  }
  out.Message = err.message();
  out.Status = status;
  return out;
}

// The CloseStatusError test comes before the wsconn ones, so an error that names its own status,
// such as ReadLimitedError with 1009, isn't reduced to 1000. An error matching no case ends in
// CloseNow, with no status given.
void CloseWebSocket(wsconn::Conn& conn, const base::Error& err) {
  if (!err) {
    (void)conn.Close(1000, "");
    return;
  }
  if (auto* c = base::As<CloseStatusError>(err)) {
    (void)conn.Close(c->WebSocketCloseStatus(), c->WebSocketCloseReason());
    return;
  }
  if (base::As<wsconn::CloseError>(err) || base::As<wsconn::ReadLimitError>(err) || base::Is(err, wsconn::ErrInvalidUTF8)) {
    // The peer's close, or one the WebSocket layer already sent.
    (void)conn.Close(1000, "");
    return;
  }
  conn.CloseNow();
}

}  // namespace internal::netapi::control
