// Error codes: the vocabulary of the error object every failed API call
// reaches its caller with ({"code", "message", "status"}).
//
// A failure that reaches an API caller carries a code and an HTTP-like status.
// When it carries only a status, the code follows from the status
// (ErrorCodeForStatus). Later releases may add codes: a receiver handles a
// code it does not know by the status that came with it.
//
//   return WithErrorCode(base::Errorf("session {} not found", id), ErrorCodeSessionNotFound);
//   auto [code, status] = ResolveErrorCode(err, 500);
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base::json {
class Writer;
class Reader;
}  // namespace base::json

namespace sdk::apitypes {

// ErrorCode is a text type; any text reads and writes unchanged, known or not.
class ErrorCode {
 public:
  ErrorCode() = default;
  explicit ErrorCode(std::string code) : code_(std::move(code)) {}

  const std::string& String() const { return code_; }
  bool empty() const { return code_.empty(); }
  // Whether this build knows the code.
  bool IsKnown() const;
  // The status a known code stands for; 0 for a code this build does not know.
  int Status() const;

  void write_json(base::json::Writer& w) const;
  base::Error read_json(base::json::Reader& r);

  friend bool operator==(const ErrorCode&, const ErrorCode&) = default;
  friend bool operator==(const ErrorCode& a, std::string_view b) { return a.code_ == b; }

 private:
  std::string code_;
};

inline const ErrorCode ErrorCodeBadRequest{"bad_request"};              // 400
inline const ErrorCode ErrorCodeNotFound{"not_found"};                  // 404
inline const ErrorCode ErrorCodeMethodNotFound{"method_not_found"};     // 404
inline const ErrorCode ErrorCodeSessionNotFound{"session_not_found"};   // 404
inline const ErrorCode ErrorCodeConflict{"conflict"};                   // 409
inline const ErrorCode ErrorCodeNotSupported{"not_supported"};          // 400
inline const ErrorCode ErrorCodeRefused{"refused"};                     // 403
inline const ErrorCode ErrorCodeClientUnavailable{"client_unavailable"};  // 409
inline const ErrorCode ErrorCodeTooLarge{"too_large"};                  // 413
inline const ErrorCode ErrorCodeRevisionTooLow{"revision_too_low"};     // 400
inline const ErrorCode ErrorCodeTimeout{"timeout"};                     // 504
inline const ErrorCode ErrorCodeInternal{"internal"};                   // 500

// The codes this build knows, in their documented order.
std::span<const ErrorCode> KnownErrorCodes();

// The code a bare status implies: 400 bad_request, 404 not_found, 409
// conflict, 413 too_large, 504 timeout, anything else internal (the status
// itself is kept by the caller, so a 403 travels as internal with 403).
const ErrorCode& ErrorCodeForStatus(int status);

// CodeError is an error node carrying an API code and status; base::CodeOf
// and base::StatusOf find it anywhere in a chain. Its text is the cause's.
class CodeError final : public base::ErrorNode {
 public:
  CodeError(base::Error cause, ErrorCode code, int status)
      : cause_{std::move(cause)}, code_(std::move(code)), status_(status) {}
  std::string message() const override { return cause_[0].message(); }
  std::span<const base::Error> causes() const override { return cause_; }
  std::string_view code() const override { return code_.String(); }
  int status() const override { return status_; }

  const ErrorCode& error_code() const { return code_; }

 private:
  base::Error cause_[1];
  ErrorCode code_;
  int status_;
};

// CodedCause pairs an API code with a cause, as the server's coded errors
// do: its text is the cause's, it unwraps to the cause and a response carries
// its code. Tag makes each use a type of its own, so base::As tells a store
// failure from a stop refusal.
template <class Tag>
class CodedCause final : public base::ErrorNode {
 public:
  CodedCause(ErrorCode code, base::Error err) : Code(std::move(code)), Err(std::move(err)) {}
  std::string message() const override { return Err.message(); }
  std::span<const base::Error> causes() const override { return {&Err, 1}; }
  std::string_view code() const override { return Code.String(); }

  ErrorCode Code;
  base::Error Err;
};

// WithErrorCode marks err with code and the code's own status (500 for a code
// this build does not know); nil stays nil.
base::Error WithErrorCode(base::Error err, ErrorCode code);
// WithErrorCode with an explicit status, which may differ from the code's.
base::Error WithErrorCode(base::Error err, ErrorCode code, int status);
// WithStatus marks err with a status alone; its code then follows from the status.
base::Error WithStatus(base::Error err, int status);

// ResolveErrorCode gives the code and status err travels with: a status in the
// chain wins over fallback_status; a code in the chain wins over the one the
// status implies.
std::pair<ErrorCode, int> ResolveErrorCode(const base::Error& err, int fallback_status);

}  // namespace sdk::apitypes
