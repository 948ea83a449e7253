/*
 * Checks the UTF-8 helpers against hand-written byte sequences, covering decoding from either end,
 * validation, counting, repair, encoding and the character classes. Invalid input is as much the
 * subject as valid input: the tests fix that a bad byte yields U+FFFD with size 1, so a loop that
 * steps by the returned size moves forward on non-empty text. Each test stands alone and shares no
 * state with the others.
 */
#include "base/text/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf8, DecodeRune) {
  struct Case {
    std::string_view in;
    char32_t rune;
    int size;
  };
  // The valid rows sit on the edges of each encoded length, such as U+07FF in two bytes and U+0800
  // in three. The NUL row passes its length explicitly because a view built from a plain literal
  // would stop at the NUL and be empty.
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {std::string_view("\0", 1), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xe6\x97\xa5x", 0x65E5, 3},
      // Invalid forms decode one byte at a time.
      {"\x80", kRuneError, 1},
      {"\xbf", kRuneError, 1},
      {"\xc0\x80", kRuneError, 1},          // overlong NUL
      {"\xc1\xbf", kRuneError, 1},
      {"\xe0\x9f\xbf", kRuneError, 1},      // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate U+D800
      {"\xed\xbf\xbf", kRuneError, 1},      // surrogate U+DFFF
      {"\xf0\x8f\xbf\xbf", kRuneError, 1},  // overlong
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xff", kRuneError, 1},
      {"\xc2", kRuneError, 1},              // truncated
      {"\xe6\x97", kRuneError, 1},
      {"\xf0\x90\x80", kRuneError, 1},
      {"\xe6x\xa5", kRuneError, 1},
  };
  for (const auto& c : cases) {
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(std::string(c.in));
  }
}

TEST(Utf8, DecodeLastRune) {
  EXPECT_EQ(DecodeLastRune("").size, 0);
  EXPECT_EQ(DecodeLastRune("ab").rune, U'b');
  const DecodedRune d = DecodeLastRune("a\xe6\x97\xa5");
  EXPECT_EQ(d.rune, U'\x65E5');
  EXPECT_EQ(d.size, 3);
  const DecodedRune bad = DecodeLastRune("a\xe6\x97");
  EXPECT_EQ(bad.rune, kRuneError);
  EXPECT_EQ(bad.size, 1);
  // Five continuation bytes are more than the longest encoding, so no start byte can be found for
  // the last one and it counts alone.
  EXPECT_EQ(DecodeLastRune("\x80\x80\x80\x80\x80").size, 1);
}

TEST(Utf8, ValidityAndCounting) {
  EXPECT_TRUE(ValidString(""));
  EXPECT_TRUE(ValidString("héllo, 世界 \U0001F600"));
  EXPECT_FALSE(ValidString("a\xff"));
  EXPECT_FALSE(ValidString("\xed\xa0\x80"));
  EXPECT_FALSE(ValidString("abc\xe6\x97"));
  // Long ASCII is checked eight bytes at a time: a bad byte or a cut
  // character is found at every offset, and a good character anywhere passes.
  for (size_t at = 0; at < 40; ++at) {
    // Since at stays below 40, an 'a' always follows the inserted bytes. A sequence cut off by the
    // end of the text is covered by the "abc" check above.
    for (std::string_view inserted : {"\xff", "\xe6\x97", "\xc3"}) {
      std::string s(40, 'a');
      s.insert(at, inserted);
      EXPECT_FALSE(ValidString(s)) << at << " " << inserted.size();
    }
    std::string good(40, 'a');
    good.insert(at, "\xe4\xb8\x96");
    EXPECT_TRUE(ValidString(good)) << at;
  }
  EXPECT_EQ(RuneCount("héllo"), 5u);
  EXPECT_EQ(RuneCount("a\xff\xfe"), 3u);
  // The literal is split before the 'b' because a hex escape takes every hex digit that follows,
  // so \xfeb would be read as one escape. The two adjacent bad bytes become one U+FFFD, while
  // RuneCount above counts them separately.
  EXPECT_EQ(ToValid("a\xff\xfe" "b\xc2"), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
  EXPECT_EQ(ToValid("ok"), "ok");
}

TEST(Utf8, EncodeRoundTrip) {
  for (char32_t r : {U'\0', U'a', U'\x7f', U'\x80', U'\x7ff', U'\x800', U'\xfffd', U'\x10000', U'\x10ffff'}) {
    std::string s;
    AppendRune(s, r);
    EXPECT_EQ(static_cast<int>(s.size()), RuneLen(r));
    const DecodedRune d = DecodeRune(s);
    EXPECT_EQ(d.rune, r);
    EXPECT_EQ(d.size, RuneLen(r));
  }
  EXPECT_EQ(RuneLen(0xD800), -1);
  EXPECT_EQ(RuneLen(0x110000), -1);
  std::string s;
  AppendRune(s, 0xD800);
  EXPECT_EQ(s, "\xef\xbf\xbd");
}

TEST(Utf8, FullRune) {
  EXPECT_FALSE(FullRune(""));
  EXPECT_TRUE(FullRune("a"));
  EXPECT_FALSE(FullRune("\xe6"));
  EXPECT_FALSE(FullRune("\xe6\x97"));
  EXPECT_TRUE(FullRune("\xe6\x97\xa5"));
  EXPECT_FALSE(FullRune("\xf0\x90\x80"));
  // Input that can never become valid is "full": it decodes as one bad byte.
  EXPECT_TRUE(FullRune("\xff"));
  EXPECT_TRUE(FullRune("\xe6x"));
  // ED followed by A0 could only begin a surrogate, so waiting for a third byte would be
  // pointless. E6 97 above can still become valid and is not full.
  EXPECT_TRUE(FullRune("\xed\xa0"));
}

TEST(Utf8, UnicodeClasses) {
  for (char32_t r : {U' ', U'a', U'~', U'\xe9', U'\x301', U'\x65e5', U'\xfffd', U'\x1f600', U'\x20ac'}) {
    EXPECT_TRUE(IsPrint(r)) << std::hex << static_cast<uint32_t>(r);
  }
  for (char32_t r : {U'\0', U'\t', U'\x7f', U'\x85', U'\x9f', U'\xa0', U'\xad', U'\x200b', U'\x2028', U'\x2029',
                     U'\x3000', U'\xfeff', U'\xe000', U'\x10ffff', char32_t{0xD800}, char32_t{0x110000}}) {
    EXPECT_FALSE(IsPrint(r)) << std::hex << static_cast<uint32_t>(r);
  }
  for (char32_t r : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\x85', U'\xa0', U'\x1680', U'\x2000', U'\x200a',
                     U'\x2028', U'\x2029', U'\x202f', U'\x205f', U'\x3000'}) {
    EXPECT_TRUE(IsSpace(r)) << std::hex << static_cast<uint32_t>(r);
  }
  // U+200B comes directly after the U+2000..U+200A spaces, so it catches a range that ends one too
  // late.
  for (char32_t r : {U'a', U'\0', U'\x200b', U'\xfeff', U'\x180e'}) {
    EXPECT_FALSE(IsSpace(r)) << std::hex << static_cast<uint32_t>(r);
  }
  EXPECT_TRUE(IsControl(0));
  EXPECT_TRUE(IsControl(0x9F));
  EXPECT_FALSE(IsControl(0xA0));
  EXPECT_FALSE(IsControl(0x200E));
}

}  // namespace
}  // namespace base
