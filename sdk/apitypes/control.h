// The control connection's messages.
//
// A client opens with `hello`, the server answers `welcome`; then the client
// sends `request`s and the server sends `response`s and `event`s. Members are
// written in declaration order; the hello and welcome readers are tolerant:
// an optional member they cannot use is dropped, never an error, so an older
// or newer peer still connects.
//
// A default-constructed message is the wire's zero value (an empty type), so
// reading never invents a type the peer did not send; build messages with the
// New* functions or set Type yourself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json/json.h"
#include "sdk/apitypes/client.h"
#include "sdk/apitypes/data/secret.h"
#include "sdk/apitypes/errorcode.h"
#include "sdk/apitypes/ids.h"
#include "sdk/compat/revision.h"

namespace sdk::apitypes {

inline constexpr std::string_view kControlProtocol = "jov.control.v1";
// The message limit a server offers unless configured otherwise.
inline constexpr int64_t kDefaultMaxMessageBytes = 1 << 20;
// No server may offer less; a client refuses a welcome below it.
inline constexpr int64_t kMinMaxMessageBytes = 65536;

inline constexpr std::string_view kTypeHello = "hello";
inline constexpr std::string_view kTypeWelcome = "welcome";
inline constexpr std::string_view kTypeRequest = "request";
inline constexpr std::string_view kTypeResponse = "response";
inline constexpr std::string_view kTypeEvent = "event";

// ControlHello is the client's first message. Its reconnect token is never logged.
struct ControlHello {
  std::string Type;  // "hello"
  // The token of the last welcome, to continue that client; zero starts a new one.
  data::Secret ReconnectToken;
  // What the connecting program says about itself; absent when it sent none
  // or something that does not read as client info.
  std::optional<ClientInfo> Client;
  // Newest and oldest revision the client speaks; absent means 0.
  compat::Revision APIRevision;
  compat::Revision APIMinRevision;

  JOV_JSON_FIELDS(field(&ControlHello::Type, "type"),
                  field(&ControlHello::ReconnectToken, "reconnect_token", omitzero),
                  field(&ControlHello::Client, "client", omitempty),
                  field(&ControlHello::APIRevision, "api_revision", omitzero),
                  field(&ControlHello::APIMinRevision, "api_min_revision", omitzero))

  // Fails only on malformed JSON or a `type` that is not text.
  base::Error read_json(base::json::Reader& r);
};

struct ControlLimits {
  // The largest message the server sends or accepts, after decompression.
  int64_t MaxMessageBytes = 0;
  JOV_JSON_FIELDS(field(&ControlLimits::MaxMessageBytes, "max_message_bytes"))
};

// Carrier is another way to reach the same server, such as "quic".
struct Carrier {
  std::string Name;
  // On the host the client connected to.
  uint16_t Port = 0;
  // TLS application protocols the carrier accepts, most preferred first.
  std::vector<std::string> ALPN;
  JOV_JSON_FIELDS(field(&Carrier::Name, "carrier"), field(&Carrier::Port, "port"), field(&Carrier::ALPN, "alpn"))
};

// ControlWelcomeClient is the client a connection serves. Printing it shows
// the client ID only, never the token.
struct ControlWelcomeClient {
  // Stays the same when the client reconnects.
  ClientID ID;
  // A new token in every welcome.
  data::Secret ReconnectToken;
  // True when this connection continued an existing client.
  bool Resumed = false;
  JOV_JSON_FIELDS(field(&ControlWelcomeClient::ID, "id"),
                  field(&ControlWelcomeClient::ReconnectToken, "reconnect_token"),
                  field(&ControlWelcomeClient::Resumed, "resumed", omitempty))

  // "control client client:...".
  std::string String() const { return "control client " + ID.String(); }
};

// ControlWelcome is the server's first message.
struct ControlWelcome {
  std::string Type;      // "welcome"
  std::string Protocol;  // kControlProtocol
  ControlLimits Limits;
  std::vector<Carrier> Carriers;
  // Absent from servers that cannot resume clients.
  std::optional<ControlWelcomeClient> Client;
  // Optional behaviours the server supports; a present empty list is written as [].
  std::optional<std::vector<std::string>> Features;
  // The revision every later message on this connection uses.
  compat::Revision APIRevision;
  compat::Revision APIServerRevision;
  compat::Revision APIMinRevision;

  JOV_JSON_FIELDS(field(&ControlWelcome::Type, "type"), field(&ControlWelcome::Protocol, "protocol"),
                  field(&ControlWelcome::Limits, "limits"),
                  field(&ControlWelcome::Carriers, "carriers", omitempty),
                  field(&ControlWelcome::Client, "client", omitempty),
                  field(&ControlWelcome::Features, "features", omitempty),
                  field(&ControlWelcome::APIRevision, "api_revision", omitzero),
                  field(&ControlWelcome::APIServerRevision, "api_server_revision", omitzero),
                  field(&ControlWelcome::APIMinRevision, "api_min_revision", omitzero))

  // Fails only on malformed JSON or a wrongly typed `type`, `protocol` or `limits`.
  base::Error read_json(base::json::Reader& r);
};

// NewControlWelcome is the welcome a server starts from: the protocol and a
// 1 MiB message limit; no carriers, client, features or revisions.
ControlWelcome NewControlWelcome();

// StreamRequest calls a method.
struct StreamRequest {
  std::string Type;  // "request"
  // Chosen by the client, non-empty, unique among its requests still waiting.
  std::string ID;
  std::string Method;
  // The arguments object; empty for a method that takes none.
  base::json::Raw Payload;
  JOV_JSON_FIELDS(field(&StreamRequest::Type, "type"), field(&StreamRequest::ID, "id"),
                  field(&StreamRequest::Method, "method"), field(&StreamRequest::Payload, "payload", omitempty))
};

StreamRequest NewStreamRequest(std::string id, std::string method, base::json::Raw payload);

// StreamError is the error object of a failed response.
struct StreamError {
  ErrorCode Code;
  // For people; its wording may change between releases.
  std::string Message;
  int Status = 0;
  JOV_JSON_FIELDS(field(&StreamError::Code, "code"), field(&StreamError::Message, "message"),
                  field(&StreamError::Status, "status"))
};

// StreamResponse answers one request.
struct StreamResponse {
  std::string Type;  // "response"
  std::string ID;
  // The seq of the last event queued for the connection before the request
  // started (0 if none); events with a higher seq apply on top of the result.
  uint64_t Seq = 0;
  base::json::Raw Payload;
  std::optional<StreamError> Error;
  JOV_JSON_FIELDS(field(&StreamResponse::Type, "type"), field(&StreamResponse::ID, "id"),
                  field(&StreamResponse::Seq, "seq"), field(&StreamResponse::Payload, "payload", omitempty),
                  field(&StreamResponse::Error, "error", omitempty))
};

// StreamEvent carries one event ({"type", "payload"}); seq is 1 for the first
// event of a connection and rises by one without gaps.
struct StreamEvent {
  std::string Type;  // "event"
  uint64_t Seq = 0;
  base::json::Raw Payload;
  JOV_JSON_FIELDS(field(&StreamEvent::Type, "type"), field(&StreamEvent::Seq, "seq"),
                  field(&StreamEvent::Payload, "payload"))
};

// The response to request id: the result, or the error object (then without payload).
StreamResponse NewStreamResponse(std::string id, uint64_t seq, base::json::Raw payload);
StreamResponse NewStreamErrorResponse(std::string id, uint64_t seq, StreamError error);
StreamEvent NewStreamEvent(uint64_t seq, base::json::Raw payload);

// StreamResponseError is the error a client gets from a failed response. It
// carries the response's code and status for base::CodeOf and base::StatusOf.
class StreamResponseError final : public base::ErrorNode {
 public:
  StreamResponseError(std::string id, ErrorCode code, std::string message, int status)
      : ID(std::move(id)), Code(std::move(code)), Message(std::move(message)), Status(status) {}
  // `stream response "7" failed: no such block (status=404 code=not_found)`.
  std::string message() const override;
  std::string_view code() const override { return Code.String(); }
  int status() const override { return Status; }

  std::string ID;
  ErrorCode Code;
  std::string Message;
  int Status;
};

// Frames of a type a client does not know fail to decode with this sentinel
// (wrapped with the type); callers skip such frames.
inline constexpr base::Sentinel ErrUnknownStreamFrameType{"unknown stream frame type"};

// StreamFrame is a server message as a client reads it: a response or an event.
struct StreamFrame {
  std::string Type;
  std::string ID;
  uint64_t Seq = 0;
  base::json::Raw Payload;
  std::optional<StreamError> Error;
  JOV_JSON_FIELDS(field(&StreamFrame::Type, "type"), field(&StreamFrame::ID, "id", omitempty),
                  field(&StreamFrame::Seq, "seq", omitempty), field(&StreamFrame::Payload, "payload", omitempty),
                  field(&StreamFrame::Error, "error", omitempty))

  // Nil without an error object, else a StreamResponseError; the type is not looked at.
  base::Error ResponseError() const;

  // Checks the frame and reads its payload into target: an event needs a
  // payload; a response with an error object returns that error and leaves
  // target alone; a response without payload succeeds without touching it.
  template <class T>
  base::Error DecodeInto(T& target) const;

 private:
  // Whether the payload is to be read; an error when the frame refuses.
  base::Result<bool> check_decode() const;
};

// ErrorResponse is the JSON body of an HTTP error answer.
struct ErrorResponse {
  std::string Error;
  ErrorCode Code;
  std::optional<std::vector<std::string>> Accounts;
  bool AnyRegularAccount = false;
  JOV_JSON_FIELDS(field(&ErrorResponse::Error, "error"), field(&ErrorResponse::Code, "code", omitempty),
                  field(&ErrorResponse::Accounts, "accounts", omitempty),
                  field(&ErrorResponse::AnyRegularAccount, "any_regular_account", omitempty))
};

// ControlRevisionError: the server and the client share no API revision.
class ControlRevisionError final : public base::ErrorNode {
 public:
  ControlRevisionError(compat::Range server, compat::Range client) : Server(server), Client(client) {}
  // "no common API revision: server speaks 0 to 31, client needs 32 to 40; update the server".
  std::string message() const override;
  // "server" when the server's newest revision is below the client's oldest, else "client".
  std::string_view Outdated() const;

  compat::Range Server;
  compat::Range Client;
};

template <class T>
base::Error StreamFrame::DecodeInto(T& target) const {
  auto read = check_decode();
  if (!read) return read.error();
  if (!*read) return {};
  if (base::Error err = base::json::Unmarshal(Payload.text, target)) {
    return base::Errorf("decoding stream {} payload: {}", Type, err);
  }
  return {};
}

}  // namespace sdk::apitypes

template <>
struct fmt::formatter<sdk::apitypes::ControlWelcomeClient> : fmt::formatter<std::string_view> {
  auto format(const sdk::apitypes::ControlWelcomeClient& c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(c.String(), ctx);
  }
};
