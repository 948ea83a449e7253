#include "sdk/apiclient/errors.h"

#include <array>

#include <fmt/format.h>

#include "base/io/io.h"
#include "base/json/json.h"
#include "base/text/strings.h"
#include "sdk/apitypes/control.h"

namespace sdk::apiclient {

ControlError::ControlError(std::string op, base::Error cause) : Op(std::move(op)), cause_{std::move(cause)} {}

std::string ControlError::message() const {
  if (!cause_[0]) return Op;
  return Op + ": " + cause_[0].message();
}

std::span<const base::Error> ControlError::causes() const {
  if (!cause_[0]) return {};
  return cause_;
}

base::Error NewControlError(std::string op, base::Error cause) {
  return base::MakeError<ControlError>(std::move(op), std::move(cause));
}

std::string RequestTooLargeError::message() const {
  return fmt::format("{}: encoded request is {} bytes, limit is {}", ErrControlMessageTooLarge.message(), Size, Limit);
}

ResponseError::ResponseError(int status_code, std::string status, std::string body)
    : StatusCode(status_code), Status(std::move(status)), Body(std::move(body)) {
  Message = std::string(base::TrimSpace(Body));
  apitypes::ErrorResponse parsed;
  if (!base::json::Unmarshal(Body, parsed) && !parsed.Error.empty()) Message = parsed.Error;
}

std::string ResponseError::message() const {
  if (Message.empty()) return "server returned " + Status;
  return "server returned " + Status + ": " + Message;
}

std::string WebSocketCloseError::message() const {
  if (Reason.empty()) return fmt::format("websocket: close {}", Status);
  return fmt::format("websocket: close {}: {}", Status, Reason);
}

int CloseStatusOf(const base::Error& err) {
  if (auto* e = base::As<WebSocketCloseError>(err)) return e->Status;
  return -1;
}

namespace {

class SessionGoneError final : public base::ErrorNode {
 public:
  explicit SessionGoneError(base::Error cause) : cause_{std::move(cause)} {}
  std::string message() const override { return cause_[0].message(); }
  std::span<const base::Error> causes() const override { return cause_; }
  bool is(const base::Error& target) const override { return target == ErrSessionGone; }

 private:
  base::Error cause_[1];
};

bool sessionGone(std::string_view method, const apitypes::StreamResponseError& e) {
  static constexpr std::array<std::string_view, 5> kByCode = {
      "session.view", "session.list_blocks", "session.close_window", "session.list_clients", "block.close"};
  for (auto m : kByCode) {
    if (method == m) return e.Code.String() == "session_not_found";
  }
  if (method == "session.attach") return e.Status == 404 || e.Code.String() == "conflict";
  if (method == "session.destroy") return e.Status == 404;
  return false;
}

}  // namespace

base::Error MarkSessionGone(std::string_view method, base::Error err) {
  if (!err) return err;
  auto* resp = base::As<apitypes::StreamResponseError>(err);
  if (!resp || !sessionGone(method, *resp)) return err;
  return base::MakeError<SessionGoneError>(std::move(err));
}

std::string DataCloseError::message() const {
  return fmt::format("{}: {} (status {})", ErrDataConnectionClosed.message(), kind_.message(), Status);
}

base::Error CloseStatusError(int status) {
  using apitypes::data::CloseCode;
  if (status == 1000) return base::ErrEOF;
  base::Error kind = ErrDataConnectionClosed;
  switch (status) {
    case 1002: kind = ErrDataProtocolViolation; break;
    case 1008: kind = ErrDataPolicyRejection; break;
    case 1011:
    case 1013:
    case -1: kind = ErrDataConnectionLost; break;
    case 4000: kind = ErrDataBlockClosed; break;
    default: break;
  }
  CloseCode code = apitypes::data::CloseInternal;
  switch (status) {
    case 1001:
    case -1: code = apitypes::data::CloseAborted; break;
    case 1002: code = apitypes::data::ClosePolicy; break;
    case 1008: code = apitypes::data::CloseRefNotFound; break;
    case 1011: code = apitypes::data::CloseInternal; break;
    case 1013: code = apitypes::data::CloseReconnectRequired; break;
    case 4000: code = apitypes::data::CloseBlockClosed; break;
    default:
      if (status > 4000 && status <= 4999) code = CloseCode{static_cast<uint16_t>(status - 4000)};
      break;
  }
  return base::MakeError<DataCloseError>(status, code, kind);
}

std::string DataRejectError::message() const {
  return fmt::format("{} (reason 0x{:02x})", ErrDataHandshakeRejected.message(), Reason.value);
}

}  // namespace sdk::apiclient
