/*
 * Ties API error codes to HTTP-like statuses in both directions and attaches them to errors. One
 * table pairs each known code with its status, and Status, IsKnown and KnownErrorCodes all draw on
 * it. The With functions wrap an error in a CodeError node; ResolveErrorCode later reads code and
 * status back out of the chain.
 */
#include "sdk/apitypes/errorcode.h"

#include <array>

#include "base/json/json.h"

namespace sdk::apitypes {
namespace {

struct KnownCode {
  const ErrorCode* code;
  int status;
};

const std::array<KnownCode, 12>& Table() {
  static const std::array<KnownCode, 12> table = {{
      {&ErrorCodeBadRequest, 400},
      {&ErrorCodeNotFound, 404},
      {&ErrorCodeMethodNotFound, 404},
      {&ErrorCodeSessionNotFound, 404},
      {&ErrorCodeConflict, 409},
      {&ErrorCodeNotSupported, 400},
      {&ErrorCodeRefused, 403},
      {&ErrorCodeClientUnavailable, 409},
      {&ErrorCodeTooLarge, 413},
      {&ErrorCodeRevisionTooLow, 400},
      {&ErrorCodeTimeout, 504},
      {&ErrorCodeInternal, 500},
  }};
  return table;
}

}  // namespace

bool ErrorCode::IsKnown() const { return Status() != 0; }

int ErrorCode::Status() const {
  for (const auto& k : Table()) {
    // Compares text, not addresses, so a code built from received JSON matches the constant with
    // the same spelling.
    if (*k.code == *this) return k.status;
  }
  return 0;
}

std::span<const ErrorCode> KnownErrorCodes() {
  // The span returned below points into this array, so it has to be static to outlive the call.
  static const std::array<ErrorCode, 12> codes = [] {
    std::array<ErrorCode, 12> out;
    for (size_t i = 0; i < out.size(); ++i) out[i] = *Table()[i].code;
    return out;
  }();
  return codes;
}

const ErrorCode& ErrorCodeForStatus(int status) {
  switch (status) {
    case 400: return ErrorCodeBadRequest;
    case 404: return ErrorCodeNotFound;
    case 409: return ErrorCodeConflict;
    case 413: return ErrorCodeTooLarge;
    case 504: return ErrorCodeTimeout;
    default: return ErrorCodeInternal;
  }
}

base::Error WithErrorCode(base::Error err, ErrorCode code) {
  int status = code.Status();
  // The status was read beforehand because code is moved from in this call.
  return WithErrorCode(std::move(err), std::move(code), status ? status : 500);
}

base::Error WithErrorCode(base::Error err, ErrorCode code, int status) {
  if (!err) return {};
  return base::MakeError<CodeError>(std::move(err), std::move(code), status);
}

base::Error WithStatus(base::Error err, int status) {
  if (!err) return {};
  return base::MakeError<CodeError>(std::move(err), ErrorCode(), status);
}

std::pair<ErrorCode, int> ResolveErrorCode(const base::Error& err, int fallback_status) {
  int status = base::StatusOf(err);
  // 0 means that the chain carries no status.
  if (status == 0) status = fallback_status;
  std::string_view code = base::CodeOf(err);
  if (!code.empty()) return {ErrorCode(std::string(code)), status};
  return {ErrorCodeForStatus(status), status};
}

void ErrorCode::write_json(base::json::Writer& w) const { w.string(code_); }

base::Error ErrorCode::read_json(base::json::Reader& r) {
  auto kind = r.peek();
  // A number such as 404 is refused here, so a status can't be taken for a code.
  if (kind != base::json::Reader::Kind::String && kind != base::json::Reader::Kind::Null) {
    return r.mismatch(base::json::Reader::Kind::String, "ErrorCode");
  }
  return r.read(code_);
}

}  // namespace sdk::apitypes
