// Tunnel address texts as devices and links carry them.
//
// The first byte picks the form: odd, the rest is a text; even, the rest is a
// binary form, written as "jv" and base64url so that the fuzzer reaches the
// field decoder directly. Checked: an accepted address encodes, the encoding
// parses to an equal address and encodes to itself; a refusal wraps one of
// the two address errors.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding/base64.h"
#include "fuzz/oracle.h"
#include "internal/pairing/tunnel/address/address.h"

namespace tunnel = internal::pairing::tunnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view rest = fuzz::AsText(data + 1, size - 1);
  std::string text = (data[0] & 1) ? std::string(rest) : "jv" + base::RawURLEncoding.Encode(rest);
  auto a = tunnel::ParseAddress(text);
  if (!a) {
    FUZZ_CHECK(base::Is(a.error(), tunnel::ErrInvalidAddress) || base::Is(a.error(), tunnel::ErrAddressTooNew),
               "refusal of {} wraps neither address error: {}", fuzz::Show(text), a.error().message());
    return 0;
  }
  FUZZ_CHECK(!a->IsZero(), "{} parses to the zero address", fuzz::Show(text));
  auto encoded = a->Encode();
  FUZZ_CHECK(encoded.has_value(), "{} parses but does not encode: {}", fuzz::Show(text), encoded.error().message());
  auto again = tunnel::ParseAddress(*encoded);
  FUZZ_CHECK(again.has_value(), "{} encodes as {}, which fails: {}", fuzz::Show(text), fuzz::Show(*encoded),
             again.error().message());
  FUZZ_CHECK(again->Equal(*a), "{} encodes as {}, which parses to another address", fuzz::Show(text),
             fuzz::Show(*encoded));
  FUZZ_CHECK(again->Encode().value() == *encoded, "the encoding of {} is not canonical", fuzz::Show(text));
  std::string shown = fmt::format("{} {:#}", *a, *a);
  FUZZ_CHECK(shown.find(encoded->substr(2, 20)) == std::string::npos, "{} shows its encoding", fuzz::Show(shown));
  return 0;
}
