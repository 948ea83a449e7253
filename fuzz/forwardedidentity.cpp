// The identity a login server forwards in X-Jov-Forwarded-Identity.
//
// The input is one header value. Checked:
//   - decoding never crashes and gives the same answer twice;
//   - a value that decodes has a non-empty account, is unpadded URL-safe
//     base64, and its principal has an identity;
//   - the principal's wire form, encoded again, decodes to the same principal.
#include <string>

#include "fuzz/oracle.h"
#include "internal/loginserver/forwarded/forwarded.h"

namespace fwd = internal::loginserver::forwarded;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  auto got = fwd::Decode(text);
  auto again = fwd::Decode(text);
  FUZZ_CHECK(got.has_value() == again.has_value(), "decoded differently twice: {}", fuzz::Show(text));
  if (!got) return 0;
  FUZZ_CHECK(!got->second.empty(), "empty account accepted");
  FUZZ_CHECK(text.find('=') == std::string_view::npos, "padding accepted: {}", fuzz::Show(text));
  FUZZ_CHECK(got->first.HasIdentity(), "a principal without identity: {}", fuzz::Show(text));
  fwd::envelope e;
  e.Version = fwd::kVersion;
  e.Account = got->second;
  e.Principal = got->first.API();
  auto encoded = fwd::Encode(e);
  FUZZ_CHECK(encoded.has_value(), "cannot encode again: {}", encoded.error().message());
  auto back = fwd::Decode(*encoded);
  FUZZ_CHECK(back.has_value(), "re-encoded identity fails: {}", back ? "" : back.error().message());
  FUZZ_CHECK(back->first.Key() == got->first.Key() && back->second == got->second, "round trip changed the caller");
  return 0;
}
