/*
 * Checks decodePNG on PNGs built in memory and compares the results byte for byte. Encode has
 * libpng write valid images from a Spec and raw rows, while Header assembles the chunks by hand so
 * that the header can claim a size its data does not have. The conversion and interlace tests need
 * the first kind, the limit test the second. Wherever a limit of 0 is passed, decodePNG raises it
 * to kMinDecodeLimit, so the small images never meet it.
 */
#include "blocks/terminal/internal/term/png/png.h"

#include <png.h>
#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace blocks::terminal::internal::term::png {
namespace {

struct Spec {
  uint32_t w = 1, h = 1;
  int color = PNG_COLOR_TYPE_RGBA;
  int depth = 8;
  bool interlace = false;
  std::vector<png_color> palette;
  // May be shorter than the palette: entries past its end stay opaque.
  std::vector<uint8_t> trns;  // palette alphas
  bool gray_trns = false;     // gray value 0 transparent
  bool gamma = false;         // a gAMA chunk that must not change samples
};

// Encodes rows (already in the PNG's sample layout) with libpng.
std::string Encode(const Spec& s, const std::vector<std::string>& rows) {
  std::string out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  // With no error handler given, libpng reports a failed write by jumping back here.
  if (setjmp(png_jmpbuf(p))) {
    ADD_FAILURE() << "libpng write failed";
    png_destroy_write_struct(&p, &info);
    return out;
  }
  png_set_write_fn(
      p, &out,
      [](png_structp pp, png_bytep d, size_t n) {
        static_cast<std::string*>(png_get_io_ptr(pp))->append(reinterpret_cast<char*>(d), n);
      },
      nullptr);
  png_set_IHDR(p, info, s.w, s.h, s.depth, s.color, s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) png_set_PLTE(p, info, s.palette.data(), static_cast<int>(s.palette.size()));
  if (!s.trns.empty()) png_set_tRNS(p, info, s.trns.data(), static_cast<int>(s.trns.size()), nullptr);
  if (s.gray_trns) {
    // For a gray image libpng takes the transparent value from the gray field, zero here.
    png_color_16 t{};
    png_set_tRNS(p, info, nullptr, 0, &t);
  }
  if (s.gamma) png_set_gAMA(p, info, 1.0);
  png_write_info(p, info);
  // PNG stores the high byte first: the row bytes 0x11, 0xAA are written as 0xAA, 0x11, and
  // decoding keeps 0xAA.
  if (s.depth == 16) png_set_swap(p);  // rows below are little-endian samples
  std::vector<png_bytep> ptrs;
  // The pointers borrow from rows, which must stay unchanged until the image is written.
  for (const std::string& r : rows) ptrs.push_back(reinterpret_cast<png_bytep>(const_cast<char*>(r.data())));
  png_write_image(p, ptrs.data());
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return out;
}

// Takes ints so that values above 127 need no cast at the call; zero bytes are kept.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(PNG, ConvertsEveryKindToRGBA) {
  struct Case {
    const char* name;
    Spec spec;
    // Samples under 8 bits fill a byte from the top: 0x80 at depth 1 is one white pixel, then a
    // black one.
    std::vector<std::string> rows;
    std::string want;
  } cases[] = {
      {"RGBA", {2, 1}, {Bytes({1, 2, 3, 4, 5, 6, 7, 8})}, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
      {"RGB gets opaque alpha", {.w = 2, .color = PNG_COLOR_TYPE_RGB}, {Bytes({1, 2, 3, 4, 5, 6})},
       Bytes({1, 2, 3, 255, 4, 5, 6, 255})},
      {"gray to RGB", {.w = 2, .color = PNG_COLOR_TYPE_GRAY}, {Bytes({9, 200})},
       Bytes({9, 9, 9, 255, 200, 200, 200, 255})},
      {"1-bit gray", {.w = 2, .color = PNG_COLOR_TYPE_GRAY, .depth = 1}, {Bytes({0x80})},
       Bytes({255, 255, 255, 255, 0, 0, 0, 255})},
      {"gray with tRNS", {.w = 2, .color = PNG_COLOR_TYPE_GRAY, .gray_trns = true}, {Bytes({0, 7})},
       Bytes({0, 0, 0, 0, 7, 7, 7, 255})},
      {"gray alpha", {.w = 1, .color = PNG_COLOR_TYPE_GRAY_ALPHA}, {Bytes({5, 6})}, Bytes({5, 5, 5, 6})},
      {"palette with tRNS",
       {.w = 2, .color = PNG_COLOR_TYPE_PALETTE, .palette = {{10, 20, 30}, {40, 50, 60}}, .trns = {128}},
       {Bytes({1, 0})},
       Bytes({40, 50, 60, 255, 10, 20, 30, 128})},
      {"16-bit keeps the high byte", {.w = 1, .depth = 16}, {Bytes({0x11, 0xAA, 0x22, 0xBB, 0x33, 0xCC, 0x44, 0xDD})},
       Bytes({0xAA, 0xBB, 0xCC, 0xDD})},
      {"no gamma correction", {.w = 1, .color = PNG_COLOR_TYPE_RGB, .gamma = true}, {Bytes({100, 150, 200})},
       Bytes({100, 150, 200, 255})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = decodePNG(Encode(c.spec, c.rows), 0);
    // Ends the whole test, since img holds no image to look at after a failure.
    ASSERT_TRUE(img) << img.error().message();
    EXPECT_EQ(img->width, c.spec.w);
    EXPECT_EQ(img->height, c.spec.h);
    EXPECT_EQ(img->rgba, c.want);
  }
}

TEST(PNG, Interlaced) {
  // Nine pixels a side pass the 8x8 Adam7 tile, so partial tiles are covered too.
  Spec s{.w = 9, .h = 9, .interlace = true};
  std::vector<std::string> rows;
  std::string want;
  for (uint32_t y = 0; y < 9; y++) {
    std::string r;
    // Each pixel carries its own x and y, so one put in the wrong place by a pass shows up.
    for (uint32_t x = 0; x < 9; x++) r += Bytes({static_cast<int>(x), static_cast<int>(y), 7, 255});
    rows.push_back(r);
    want += r;
  }
  auto img = decodePNG(Encode(s, rows), 0);
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->rgba, want);
}

// A PNG with the given header and one IDAT of data (not decodable as
// pixels unless it is), for the limits.
std::string Header(uint32_t w, uint32_t h, std::string idat) {
  auto be = [](uint32_t v) { return Bytes({int(v >> 24), int(v >> 16 & 255), int(v >> 8 & 255), int(v & 255)}); };
  // The length counts the data alone, but the CRC covers type and data; a wrong CRC in IHDR would
  // fail before the size is looked at.
  auto chunk = [&](std::string type, std::string data) {
    std::string body = type + data;
    return be(static_cast<uint32_t>(data.size())) + body +
           be(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  };
  // After the size, IHDR says 8 bits a sample and color type 6 (RGBA), not interlaced.
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", be(w) + be(h) + Bytes({8, 6, 0, 0, 0})) +
         chunk("IDAT", idat) + chunk("IEND", "");
}

// 8192 x 4096 x 4 is exactly 134217728 bytes, the least limit, and passes; one more row is refused
// unless the limit is raised. A limit of 1 counts as the least one.
TEST(PNG, LimitsComeBeforeDecoding) {
  struct Case {
    uint32_t w, h;
    uint64_t limit;
    std::string want;  // empty: passes the checks (then fails on its data)
  } cases[] = {
      {10001, 1, 0, "PNG image too large: 10001x1, limit is 10000 pixels per side"},
      {10000, 10000, 0, "PNG image too large: 10000x10000, limit is 134217728 bytes decoded"},
      {8192, 4097, 0, "PNG image too large: 8192x4097, limit is 134217728 bytes decoded"},
      {8192, 4096, 0, ""},
      {8192, 4097, uint64_t{256} << 20, ""},
      {8192, 4097, 1, "PNG image too large: 8192x4097, limit is 134217728 bytes decoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    auto img = decodePNG(Header(c.w, c.h, "broken"), c.limit);
    ASSERT_FALSE(img);
    // These sizes get as far as allocating the full pixel buffer, then fail because "broken" is no
    // zlib stream.
    if (c.want.empty()) {
      EXPECT_FALSE(base::Is(img.error(), ErrPNGTooLarge)) << img.error().message();
    } else {
      EXPECT_EQ(img.error().message(), c.want);
      EXPECT_TRUE(base::Is(img.error(), ErrPNGTooLarge));
    }
  }
}

TEST(PNG, BrokenDataFails) {
  for (std::string bad : {std::string(), std::string("not a png"), std::string("\x89PNG\r\n\x1a\n", 8)}) {
    auto img = decodePNG(bad, 0);
    EXPECT_FALSE(img);
  }
  const std::string good = Encode({2, 2}, {std::string(8, 'a'), std::string(8, 'b')});
  // Shows that the failure below comes from the cut alone.
  EXPECT_TRUE(decodePNG(good, 0));
  // IEND takes 12 bytes, so cutting 20 also removes the CRC and the last 4 data bytes of IDAT.
  EXPECT_FALSE(decodePNG(good.substr(0, good.size() - 20), 0));
}

}  // namespace
}  // namespace blocks::terminal::internal::term::png
