/*
 * Checks the encoder and decoder against fixed vectors, random round trips, embedded newlines and
 * malformed input with its exact error offset. The four predefined encodings are compared with one
 * another, and Strict() copies are made from two of them. A last test covers RandomBase32 from
 * base/random.h, which shares no code with the Base64 class.
 */
#include "base/encoding/base64.h"

#include <gtest/gtest.h>

#include "base/random.h"

namespace base {
namespace {

TEST(Base64, EncodesRFC4648Vectors) {
  struct Case {
    std::string_view in, std, raw;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  // The inputs grow from 0 to 6 bytes, so each remainder modulo 3 occurs and with it each padding
  // length. EncodedLen must match the text exactly, since AppendEncode sizes its buffer by it.
  for (const auto& c : cases) {
    EXPECT_EQ(StdEncoding.Encode(c.in), c.std);
    EXPECT_EQ(RawStdEncoding.Encode(c.in), c.raw);
    EXPECT_EQ(*StdEncoding.Decode(c.std), c.in);
    EXPECT_EQ(*RawStdEncoding.Decode(c.raw), c.in);
    EXPECT_EQ(StdEncoding.EncodedLen(c.in.size()), c.std.size());
    EXPECT_EQ(RawStdEncoding.EncodedLen(c.in.size()), c.raw.size());
  }
  // The alphabets differ in the last two characters.
  const std::string_view bytes("\xfb\xff\xbf", 3);
  // 0xFBFFBF splits into the indexes 62, 63, 62 and 63, the two places where the alphabets differ.
  EXPECT_EQ(StdEncoding.Encode(bytes), "+/+/");
  EXPECT_EQ(URLEncoding.Encode(bytes), "-_-_");
  EXPECT_EQ(*URLEncoding.Decode("-_-_"), bytes);
  EXPECT_FALSE(URLEncoding.Decode("+/+/").has_value());
  // A 16-byte secret is 22 characters of unpadded base64url.
  EXPECT_EQ(RawURLEncoding.Encode(RandomBytes(16)).size(), 22u);
}

TEST(Base64, RoundTripsRandomData) {
  for (const Base64Encoding* enc : {&StdEncoding, &URLEncoding, &RawStdEncoding, &RawURLEncoding}) {
    // Lengths 0 to 39 run through every remainder modulo 3 many times.
    for (size_t n = 0; n < 40; ++n) {
      const std::string data = RandomBytes(n);
      auto back = enc->Decode(enc->Encode(data));
      // Stops the test here, as the next lines dereference the result.
      ASSERT_TRUE(back.has_value()) << n;
      EXPECT_EQ(*back, data);
      // DecodedLen is an upper bound, not the exact size: one byte becomes four padded characters,
      // for which it gives 3.
      EXPECT_LE(back->size(), enc->DecodedLen(enc->EncodedLen(n)));
    }
  }
}

// The newlines fall between quanta, inside a quantum, between the two "=" and at the end. Input of
// newlines alone decodes to an empty string, not an error.
TEST(Base64, SkipsNewlines) {
  EXPECT_EQ(*StdEncoding.Decode("Zm9v\r\nYmFy\n"), "foobar");
  EXPECT_EQ(*StdEncoding.Decode("Zm\n9vYg=\n="), "foob");
  EXPECT_EQ(*RawStdEncoding.Decode("Zm9v\nYg"), "foob");
  EXPECT_EQ(*StdEncoding.Decode("\n\n"), "");
}

// The offset depends on the kind of failure: a bad character gives its own position, a quantum cut
// short gives the quantum's start, and a missing second "=" at the end gives the input's length.
TEST(Base64, ReportsOffsetOfBadInput) {
  struct Case {
    const Base64Encoding* enc;
    std::string_view in;
    int64_t offset;
  };
  const Case cases[] = {
      {&StdEncoding, "!!!!", 0},
      {&StdEncoding, "Zm9v!", 4},
      {&StdEncoding, "Zg", 0},        // missing padding
      {&StdEncoding, "Zg=", 3},       // half the padding
      {&StdEncoding, "Zg=x", 2},      // "=" not followed by "="
      {&StdEncoding, "Z===", 1},      // padding too early
      {&StdEncoding, "====", 0},
      {&StdEncoding, "Zm9=v", 4},     // data after padding
      {&StdEncoding, "Zg==Zg==", 4},
      {&StdEncoding, "Z", 0},
      {&StdEncoding, "Zm9vY", 4},
      {&RawStdEncoding, "Zg==", 2},   // padding is not part of raw encoding
      {&RawStdEncoding, "Z", 0},
      {&RawStdEncoding, "Zm9vY", 4},
      {&RawURLEncoding, "Zm9v/", 4},
      {&StdEncoding, "Zm9v\xff", 4},
  };
  for (const auto& c : cases) {
    auto got = c.enc->Decode(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    const auto* corrupt = As<CorruptBase64Error>(got.error());
    // Decode's failure must be retrievable as the concrete type, so that callers can read Offset()
    // without parsing the message.
    ASSERT_NE(corrupt, nullptr);
    EXPECT_EQ(corrupt->Offset(), c.offset) << c.in;
    EXPECT_EQ(got.error().message(), fmt::format("illegal base64 data at input byte {}", c.offset));
  }
}

TEST(Base64, StrictRejectsNonZeroUnusedBits) {
  // "Zh==" and "Zg==" both decode to "f" unless the spare bits must be zero.
  EXPECT_EQ(*StdEncoding.Decode("Zh=="), "f");
  // 'h' is index 33, whose low four bits are 0001; 'g' is 32, with those bits zero.
  EXPECT_FALSE(StdEncoding.Strict().Decode("Zh==").has_value());
  EXPECT_EQ(*StdEncoding.Strict().Decode("Zg=="), "f");
  EXPECT_EQ(*RawURLEncoding.Decode("Zm9"), "fo");
  // '9' is index 61, whose low two bits are 01, while the '8' used below is 60. The offset 2 is
  // that of the last character.
  auto bad = RawURLEncoding.Strict().Decode("Zm9");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "illegal base64 data at input byte 2");
  EXPECT_EQ(*RawURLEncoding.Strict().Decode("Zm8"), "fo");
}

// Connection names: 26 characters of the RFC 4648 alphabet, every symbol
// reachable, and two draws never alike.
TEST(RandomBase32, UsesTheWholeAlphabet) {
  std::string seen;
  std::string last;
  for (int i = 0; i < 200; ++i) {
    std::string s = RandomBase32(26);
    ASSERT_EQ(s.size(), 26u);
    EXPECT_NE(s, last);
    for (char c : s) {
      ASSERT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << s;
      if (seen.find(c) == std::string::npos) seen += c;
    }
    // Each string is compared with the one just before it, not with all earlier ones.
    last = s;
  }
  // 200 strings of 26 make 5200 characters, so a uniform source leaves out one of the 32 symbols
  // with negligible probability.
  EXPECT_EQ(seen.size(), 32u);
  EXPECT_EQ(RandomBase32(0), "");
}

}  // namespace
}  // namespace base
