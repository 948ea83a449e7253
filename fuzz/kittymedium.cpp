// The parsers of kitty image media: the base64 path of a payload and the PNG
// chunk walk.
//
// Checked: a decoded payload encodes back to a text that decodes to the same
// path; the length pngLen gives lies within the data, ends with an empty IEND
// chunk and is what it gives for that prefix alone; every refusal is a
// not-a-PNG error.
#include <cstdint>
#include <string>

#include "base/encoding/base64.h"
#include "blocks/terminal/internal/kittymedium/kittymedium.h"
#include "fuzz/oracle.h"

namespace kittymedium = blocks::terminal::internal::kittymedium;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::AsText(data, size);
  if (auto path = kittymedium::decodePayload(in)) {
    const std::string again = base::RawStdEncoding.Encode(*path);
    auto back = kittymedium::decodePayload(again);
    FUZZ_CHECK(back && *back == *path, "re-encoded path {} of {} differs", fuzz::Show(again), fuzz::Show(in));
  }
  auto n = kittymedium::pngLen(in);
  if (n) {
    FUZZ_CHECK(*n >= 45 && *n <= in.size(), "length {} of {} bytes", *n, in.size());
    FUZZ_CHECK(in.substr(*n - 12, 8) == std::string_view("\0\0\0\0IEND", 8), "no IEND before {}", *n);
    auto again = kittymedium::pngLen(in.substr(0, *n));
    FUZZ_CHECK(again && *again == *n, "prefix of {} bytes gives another length", *n);
  } else {
    FUZZ_CHECK(base::Is(n.error(), kittymedium::ErrNotPNG), "error {} is no not-a-PNG error", n.error().message());
  }
  return 0;
}
