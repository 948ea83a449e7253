#include "blocks/terminal/internal/term/png/png.h"

#include <png.h>

#include <cstring>
#include <vector>

namespace blocks::terminal::internal::term::png {

constinit const base::Sentinel ErrPNGTooLarge{"PNG image too large"};

namespace {

struct Source {
  std::string_view data;
  size_t off = 0;
  std::string error;
};

void Read(png_structp p, png_bytep out, size_t n) {
  auto* s = static_cast<Source*>(png_get_io_ptr(p));
  if (s->data.size() - s->off < n) png_error(p, "unexpected end of PNG data");
  std::memcpy(out, s->data.data() + s->off, n);
  s->off += n;
}

[[noreturn]] void OnError(png_structp p, png_const_charp msg) {
  auto* s = static_cast<Source*>(png_get_error_ptr(p));
  s->error = msg ? msg : "PNG decoding failed";
  png_longjmp(p, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// Sets libpng's transforms so that every image reads as non-premultiplied
// 8-bit RGBA, rows packed: palette and tRNS to alpha, gray to RGB, 16-bit
// samples to their high byte, opaque alpha where none is given, interlaced
// passes combined. No gamma correction: the samples stay as stored.
void nrgbaPix(png_structp p, png_infop info) {
  const int color = png_get_color_type(p, info);
  const int depth = png_get_bit_depth(p, info);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(p);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(p);
  const bool trns = png_get_valid(p, info, PNG_INFO_tRNS) != 0;
  if (trns) png_set_tRNS_to_alpha(p);
  if (depth == 16) png_set_strip_16(p);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(p);
  if (!(color & PNG_COLOR_MASK_ALPHA) && !trns) png_set_filler(p, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(p);
  png_read_update_info(p, info);
}

}  // namespace

base::Result<emu::DecodedImage> decodePNG(std::string_view data, uint64_t decode_limit) {
  // Everything with a destructor lives outside the part that may longjmp.
  Source src{data};
  emu::DecodedImage img;
  std::vector<png_bytep> rows;
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, OnError, OnWarning);
  if (p == nullptr) return base::Unexpected(base::New("png: cannot make a reader"));
  png_infop info = png_create_info_struct(p);
  if (info == nullptr) {
    png_destroy_read_struct(&p, nullptr, nullptr);
    return base::Unexpected(base::New("png: cannot make a reader"));
  }
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, &info, nullptr);
    return base::Unexpected(base::New("png: " + src.error));
  }
  png_set_read_fn(p, &src, Read);
  // The side limit is ours, checked below with its own message.
  png_set_user_limits(p, 0x7FFFFFFF, 0x7FFFFFFF);
  png_read_info(p, info);
  const png_uint_32 w = png_get_image_width(p, info), h = png_get_image_height(p, info);
  const uint64_t limit = decode_limit < kMinDecodeLimit ? kMinDecodeLimit : decode_limit;
  const int refused = w > kMaxPixelsPerSide || h > kMaxPixelsPerSide ? 1 : w > 0 && h > 0 && limit / 4 / w < h ? 2 : 0;
  if (refused != 0) {
    png_destroy_read_struct(&p, &info, nullptr);
    if (refused == 1) {
      return base::Unexpected(
          base::Errorf("{}: {}x{}, limit is {} pixels per side", ErrPNGTooLarge, w, h, kMaxPixelsPerSide));
    }
    return base::Unexpected(base::Errorf("{}: {}x{}, limit is {} bytes decoded", ErrPNGTooLarge, w, h, limit));
  }
  nrgbaPix(p, info);
  const size_t stride = png_get_rowbytes(p, info);
  if (stride != size_t{w} * 4) png_error(p, "unexpected row size after conversion");
  img.width = w;
  img.height = h;
  img.rgba.resize(stride * h);
  rows.resize(h);
  for (png_uint_32 y = 0; y < h; y++) rows[y] = reinterpret_cast<png_bytep>(img.rgba.data()) + y * stride;
  png_read_image(p, rows.data());
  png_read_end(p, nullptr);
  png_destroy_read_struct(&p, &info, nullptr);
  return img;
}

}  // namespace blocks::terminal::internal::term::png
