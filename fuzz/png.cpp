// The PNG decoder of kitty images.
//
// Checked: a decoded image has width x height x 4 bytes within the limits;
// every refusal is an error, never a crash, and a huge claimed size is
// refused without decoding.
#include <cstdint>
#include <string>

#include "blocks/terminal/internal/term/png/png.h"
#include "fuzz/oracle.h"

namespace png = blocks::terminal::internal::term::png;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto img = png::decodePNG(fuzz::AsText(data, size), 0);
  if (!img) return 0;
  FUZZ_CHECK(img->width <= png::kMaxPixelsPerSide && img->height <= png::kMaxPixelsPerSide, "{}x{}", img->width,
             img->height);
  FUZZ_CHECK(img->rgba.size() == uint64_t{4} * img->width * img->height, "{} bytes for {}x{}", img->rgba.size(),
             img->width, img->height);
  return 0;
}
