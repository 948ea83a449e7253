#include "base/encoding/hash.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Hash, KnownDigests) {
  EXPECT_EQ(HexEncode(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HexEncode(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Hex, DecodeAndErrors) {
  EXPECT_EQ(*HexDecode(""), "");
  EXPECT_EQ(*HexDecode("00fFaB"), std::string("\x00\xff\xab", 3));
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"0", "encoding/hex: odd length hex string"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"00x", "encoding/hex: invalid byte: U+0078 'x'"},
      {"\n0", "encoding/hex: invalid byte: U+000A"},
      {"0\xe9", "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},  // printable as a code point
      {"\x85", "encoding/hex: invalid byte: U+0085"},               // a C1 control is not
  };
  for (const auto& c : cases) {
    auto got = HexDecode(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace base
