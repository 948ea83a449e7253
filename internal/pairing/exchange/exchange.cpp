/*
 * Turns a posted body into a checked Request, gives each refusal reason its sentence, and makes
 * six-digit codes; nothing is kept between calls.
 */
#include "internal/pairing/exchange/exchange.h"

#include <fmt/format.h>

#include "base/random.h"
#include "internal/termtext/termtext.h"

namespace internal::pairing::exchange {

std::string_view Sentence(std::string_view reason) {
  if (reason == kReasonNotPairing) return kNotPairingSentence;
  if (reason == kReasonBusy) return kBusySentence;
  if (reason == kReasonBadRequest) return kBadRequestSentence;
  return {};
}

base::Result<Request> ParseRequest(std::string_view body) {
  // Size comes first, so an overlong body is never scanned or parsed; 4096 bytes pass, 4097 do
  // not.
  if (body.size() > kMaxRequestBytes) return base::Unexpected(base::Errorf("{}: it is too long", ErrInvalidRequest));
  size_t start = body.find_first_not_of(" \t\r\n");
  // An empty or all-space body gives npos, which must be tested before body[start] is read.
  if (start == std::string_view::npos || body[start] != '{') {
    return base::Unexpected(base::Errorf("{}: it is not a JSON object", ErrInvalidRequest));
  }
  Request req;
  if (auto err = base::json::Unmarshal(body, req)) {
    // The parser's own error is dropped for this fixed text.
    return base::Unexpected(base::Errorf("{}: it is not valid JSON of the right shape", ErrInvalidRequest));
  }
  req.Name = termtext::Clean(req.Name, kMaxNameBytes);
  return req;
}

std::string NewCode() { return FormatCode(uint32_t(base::RandomIntN(1000000))); }

std::string FormatCode(uint32_t n) { return fmt::format("{:06d}", n); }

}  // namespace internal::pairing::exchange
