// relay-list.json as another process, an older version or a damaged disk
// left it.
//
// Checked: an accepted copy holds a valid list and an ETag that is safe to
// send in a header; written again it reads back to the same list, ETag and
// time, and a second writing gives the same text.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/oracle.h"
#include "internal/pairing/relaylist/source.h"

namespace relaylist = internal::pairing::relaylist;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::string_view kURL = "https://relays.test/v1/relays";
  std::string_view text = fuzz::AsText(data, size);
  auto copy = relaylist::parseCopy(text, kURL);
  if (!copy) return 0;
  for (unsigned char c : copy->etag) {
    FUZZ_CHECK(c >= 0x20 ? c != 0x7f : c == '\t', "{} keeps the ETag {}", fuzz::Show(text), fuzz::Show(copy->etag));
  }
  std::string written = relaylist::marshalCopy(kURL, *copy);
  FUZZ_CHECK(!written.empty(), "the copy of {} does not write", fuzz::Show(text));
  auto again = relaylist::parseCopy(written, kURL);
  FUZZ_CHECK(again.has_value(), "{} writes as {}, which does not read", fuzz::Show(text), fuzz::Show(written));
  FUZZ_CHECK(again->sameURL && again->list == copy->list && again->etag == copy->etag &&
                 again->fetchedAt == copy->fetchedAt,
             "{} writes as {}, which reads differently", fuzz::Show(text), fuzz::Show(written));
  FUZZ_CHECK(relaylist::marshalCopy(kURL, *again) == written, "the copy of {} changes when written again",
             fuzz::Show(text));
  return 0;
}
