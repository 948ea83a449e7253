#include "internal/termtext/termtext.h"

#include <gtest/gtest.h>

namespace internal::termtext {
namespace {

TEST(Clean, CleansForOneLine) {
  struct Case {
    std::string_view in;
    int max;
    std::string_view want;
  };
  const Case cases[] = {
      {"  hello\tworld\u202e\n", 100, "hello world"},
      {"  hello\tworld\u202e\n", 0, ""},
      {"abc", -1, ""},
      {"", 10, ""},
      {" \t\n ", 10, ""},
      {"a \t\r\n b", 10, "a b"},
      {"a\u00a0\u2028\u3000b", 10, "a b"},          // Unicode spaces fold too
      {"a\x01\x1b[31mb", 10, "a[31mb"},              // controls go, printable rest stays
      {"a\u0085b", 10, "a b"},                        // NEL is white space
      {"a\u0090b", 10, "ab"},                         // C1 control dropped
      {"a \x07 b", 10, "a b"},                        // a dropped control does not end the space run
      {"a\u200e\u200f\u061c\u202a\u2066\u2069b", 20, "ab"},
      {"a\xffz\xef\xbf\xbd", 10, "az"},              // invalid UTF-8 and U+FFFD dropped
      {"hello world", 5, "hello"},
      {"hello world", 6, "hello"},                    // the space would need a following char
      {"hello world", 7, "hello w"},
      {"ab\u00e9", 3, "ab"},                          // é is two bytes: stop before it
      {"ab\u00e9", 4, "ab\u00e9"},
      {"\u65e5\u672c", 5, "\u65e5"},                  // never cut inside a character
      {"x\u200bz", 10, "x\u200bz"},                   // other format characters are kept
  };
  for (const auto& c : cases) {
    const std::string got = Clean(c.in, c.max);
    EXPECT_EQ(got, c.want) << testing::PrintToString(std::string(c.in)) << " max " << c.max;
    EXPECT_LE(got.size(), static_cast<size_t>(std::max(c.max, 0)));
  }
}

TEST(Clean, IsBidiControl) {
  for (char32_t r : {0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069}) {
    EXPECT_TRUE(IsBidiControl(r)) << std::hex << static_cast<uint32_t>(r);
  }
  for (char32_t r : {0x061B, 0x200D, 0x2010, 0x2029, 0x202F, 0x2065, 0x206A, 0x41}) {
    EXPECT_FALSE(IsBidiControl(r)) << std::hex << static_cast<uint32_t>(r);
  }
}

}  // namespace
}  // namespace internal::termtext
