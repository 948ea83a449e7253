// The PNG decoder the emulator uses for kitty images sent as PNG (f=100).
//
// Install it once per process before the first emulator is made:
//
//   emu::SetPNGDecoder([](std::string_view d) { return png::decodePNG(d, pngDecodeLimit()); });
//
// The header is read first; an image wider or taller than 10,000 pixels, or
// one whose decoded RGBA would pass the limit, is refused before anything is
// decoded, so a small file claiming a huge image costs nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "blocks/terminal/internal/emu/terminal.h"

namespace blocks::terminal::internal::term::png {

inline constexpr uint32_t kMaxPixelsPerSide = 10000;
// The least decode limit: a lower one is taken as this.
inline constexpr uint64_t kMinDecodeLimit = uint64_t{128} << 20;

// "PNG image too large".
extern const base::Sentinel ErrPNGTooLarge;

// Decodes data to non-premultiplied 8-bit RGBA. decode_limit is the most
// decoded bytes (width x height x 4), at least kMinDecodeLimit.
base::Result<emu::DecodedImage> decodePNG(std::string_view data, uint64_t decode_limit);

}  // namespace blocks::terminal::internal::term::png
