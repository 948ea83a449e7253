// Login names forwarded by Tailscale Serve, in RFC 2047 encoded words.
//
// The input is one header value. Checked:
//   - decoding never crashes and gives the same answer twice;
//   - a text without "=?" decodes to itself;
//   - a header that decodes matches its own decoded text as a login, and a
//     header that fails matches nothing.
#include <string>

#include "fuzz/oracle.h"
#include "internal/tailscale/serve/rfc2047.h"

namespace serve = internal::tailscale::serve;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  auto got = serve::DecodeHeader(text);
  auto again = serve::DecodeHeader(text);
  FUZZ_CHECK(got.has_value() == again.has_value() && (!got || *got == *again), "decoded differently twice: {}",
             fuzz::Show(text));
  if (text.find("=?") == std::string_view::npos && size <= (64 << 10)) {
    FUZZ_CHECK(got && *got == text, "plain text changed: {}", fuzz::Show(text));
  }
  if (got && !got->empty()) {
    FUZZ_CHECK(serve::LoginMatches(text, *got), "does not match its own decoding: {}", fuzz::Show(text));
  }
  if (!got) FUZZ_CHECK(!serve::LoginMatches(text, "x"), "a failed header matched");
  return 0;
}
