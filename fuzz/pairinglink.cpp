// Pairing links as people paste them into a device.
//
// Checked: an accepted link has an address of the address shape, a clean
// name of at most 64 bytes and a token of at most 256 base64url characters;
// its text parses back to the same link; a refusal wraps ErrInvalidLink; the
// formatted form never shows the token.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/oracle.h"
#include "internal/pairing/link/link.h"
#include "internal/termtext/termtext.h"

namespace plink = internal::pairing::link;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  auto l = plink::Parse(text);
  if (!l) {
    FUZZ_CHECK(base::Is(l.error(), plink::ErrInvalidLink), "refusal of {} does not wrap ErrInvalidLink: {}",
               fuzz::Show(text), l.error().message());
    return 0;
  }
  FUZZ_CHECK(plink::LooksLikeAddress(l->Address), "{} gives the address {}", fuzz::Show(text), fuzz::Show(l->Address));
  FUZZ_CHECK(l->Name.size() <= 64 && internal::termtext::Clean(l->Name, 64) == l->Name, "{} gives the name {}",
             fuzz::Show(text), fuzz::Show(l->Name));
  FUZZ_CHECK(l->Token.size() <= 256 && l->Token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                                   "0123456789-_") == std::string::npos,
             "{} gives the token {}", fuzz::Show(text), fuzz::Show(l->Token));
  std::string again_text = l->String();
  auto again = plink::Parse(again_text);
  FUZZ_CHECK(again.has_value(), "{} prints as {}, which fails: {}", fuzz::Show(text), fuzz::Show(again_text),
             again.error().message());
  FUZZ_CHECK(*again == *l, "{} prints as {}, which parses to another link", fuzz::Show(text), fuzz::Show(again_text));
  if (!l->Token.empty()) {
    // The name may hold the token's text by chance: the form shown must not
    // change with the token, which it would if it showed any of it.
    plink::Link other = *l;
    other.Token.assign(l->Token.size(), l->Token[0] == 'A' ? 'B' : 'A');
    std::string shown = fmt::format("{}", *l);
    FUZZ_CHECK(shown == fmt::format("{}", other), "{} shows its token", fuzz::Show(shown));
  }
  return 0;
}
