// Pair request bodies as devices post them to "/pair".
//
// Checked: an accepted request came from a body of at most 4096 bytes and
// has a clean name of at most 64 bytes; written out again it reads back the
// same; a refusal wraps ErrInvalidRequest.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "fuzz/oracle.h"
#include "internal/pairing/exchange/exchange.h"
#include "internal/termtext/termtext.h"

namespace exchange = internal::pairing::exchange;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = fuzz::AsText(data, size);
  auto req = exchange::ParseRequest(body);
  if (!req) {
    FUZZ_CHECK(base::Is(req.error(), exchange::ErrInvalidRequest), "refusal of {} does not wrap ErrInvalidRequest: {}",
               fuzz::Show(body), req.error().message());
    return 0;
  }
  FUZZ_CHECK(body.size() <= exchange::kMaxRequestBytes, "a body of {} bytes was read", body.size());
  FUZZ_CHECK(req->Name.size() <= 64 && internal::termtext::Clean(req->Name, 64) == req->Name, "{} gives the name {}",
             fuzz::Show(body), fuzz::Show(req->Name));
  auto written = base::json::Marshal(*req);
  FUZZ_CHECK(written.has_value(), "the request of {} does not write: {}", fuzz::Show(body), written.error().message());
  if (written->size() > exchange::kMaxRequestBytes) return 0;
  auto again = exchange::ParseRequest(*written);
  FUZZ_CHECK(again.has_value(), "{} writes as {}, which fails: {}", fuzz::Show(body), fuzz::Show(*written),
             again.error().message());
  FUZZ_CHECK(again->Token == req->Token && again->Name == req->Name, "{} writes as {}, which reads differently",
             fuzz::Show(body), fuzz::Show(*written));
  return 0;
}
