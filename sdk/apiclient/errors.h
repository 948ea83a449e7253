// The errors of the API client library. Callers test them by identity along
// the chain of wrapped errors (base::Is) or by type (base::As):
//
//   if (base::Is(err, apiclient::ErrControlClosed)) ...   // the connection is gone
//   if (base::Is(err, apiclient::ErrSessionGone)) ...     // the session vanished meanwhile
//   if (auto* e = base::As<apiclient::DataRejectError>(err)) e->Reason.Retry() ...
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sdk/apitypes/data/handshake.h"

namespace sdk::apiclient {

// Matched by every failure of a control connection itself, whatever the cause.
inline constexpr base::Sentinel ErrControlClosed{"api control closed"};
// Matched by a request larger than the negotiated message size.
inline constexpr base::Sentinel ErrControlMessageTooLarge{"control message too large"};
// Matched by a failure that says the session a call named no longer exists.
inline constexpr base::Sentinel ErrSessionGone{"session gone"};

// A failure of the control connection: "op: cause", or op alone without a
// cause. It unwraps to the cause and matches ErrControlClosed.
class ControlError final : public base::ErrorNode {
 public:
  ControlError(std::string op, base::Error cause);
  std::string message() const override;
  std::span<const base::Error> causes() const override;
  bool is(const base::Error& target) const override { return target == ErrControlClosed; }

  std::string Op;

 private:
  base::Error cause_[1];
};
base::Error NewControlError(std::string op, base::Error cause = {});

// A request whose encoding is longer than the send limit; nothing was sent.
class RequestTooLargeError final : public base::ErrorNode {
 public:
  RequestTooLargeError(int64_t size, int64_t limit) : Size(size), Limit(limit) {}
  // "control message too large: encoded request is 70000 bytes, limit is 65536".
  std::string message() const override;
  bool is(const base::Error& target) const override { return target == ErrControlMessageTooLarge; }

  int64_t Size;
  int64_t Limit;
};

// An HTTP answer that was not a success (the help request, a refused
// WebSocket upgrade). Its status is StatusCode for base::StatusOf.
class ResponseError final : public base::ErrorNode {
 public:
  // Message is the body's "error" member when the body is the JSON error
  // body and that member is set, else the body trimmed of white space.
  ResponseError(int status_code, std::string status, std::string body);
  // "server returned 403 Forbidden: no", or without ": ..." for an empty message.
  std::string message() const override;
  int status() const override { return StatusCode; }

  int StatusCode;
  std::string Status;  // "403 Forbidden"
  std::string Message;
  std::string Body;
};

// The close status a WebSocket peer sent, carried by the read error that the
// close frame ended. CloseStatusOf finds it in a chain.
class WebSocketCloseError final : public base::ErrorNode {
 public:
  WebSocketCloseError(int status, std::string reason) : Status(status), Reason(std::move(reason)) {}
  // "websocket: close 1008: reason" (without ": reason" when it is empty).
  std::string message() const override;

  int Status;
  std::string Reason;
};
// The close status in err's chain; -1 when there is none.
int CloseStatusOf(const base::Error& err);

// Wraps err so that it also matches ErrSessionGone when, for its method, the
// server's answer means the session is gone: code "session_not_found" for
// session.view, session.list_blocks, session.close_window,
// session.list_clients and block.close; status 404 or code "conflict" for
// session.attach; status 404 for session.destroy. Only a
// StreamResponseError in the chain counts, so a connection failure is never
// marked. The wrapped error reads as err and unwraps to it; everything else
// comes back as the same object.
base::Error MarkSessionGone(std::string_view method, base::Error err);

// Data streams.
inline constexpr base::Sentinel ErrDataConnectionClosed{"API data connection closed"};
inline constexpr base::Sentinel ErrDataConnectionLost{"API data connection lost"};
inline constexpr base::Sentinel ErrDataBlockClosed{"API data block closed"};
inline constexpr base::Sentinel ErrDataProtocolViolation{"API data protocol violation"};
inline constexpr base::Sentinel ErrDataPolicyRejection{"API data policy rejection"};
inline constexpr base::Sentinel ErrDataHandshakeRejected{"API data handshake rejected"};
inline constexpr base::Sentinel ErrDataStreamAborted{"API data stream aborted"};

// The end of a data stream that the server or the network closed other than
// normally. It matches ErrDataConnectionClosed and its own kind.
class DataCloseError final : public base::ErrorNode {
 public:
  DataCloseError(int status, apitypes::data::CloseCode code, base::Error kind)
      : Status(status), Code(code), kind_(std::move(kind)) {}
  // "API data connection closed: API data block closed (status 4000)".
  std::string message() const override;
  bool is(const base::Error& target) const override {
    return target == ErrDataConnectionClosed || target == kind_;
  }

  int Status;  // -1: ended without a close status
  apitypes::data::CloseCode Code;

 private:
  base::Error kind_;
};

// The error that ends a data stream whose close status was status (-1: none):
// base::ErrEOF for 1000, else a DataCloseError.
base::Error CloseStatusError(int status);

// The server answered a data handshake with REJECT.
class DataRejectError final : public base::ErrorNode {
 public:
  explicit DataRejectError(apitypes::data::RejectReason reason) : Reason(reason), cause_{ErrDataHandshakeRejected} {}
  // "API data handshake rejected (reason 0x07)".
  std::string message() const override;
  std::span<const base::Error> causes() const override { return cause_; }

  apitypes::data::RejectReason Reason;

 private:
  base::Error cause_[1];
};

}  // namespace sdk::apiclient
