#include "sdk/apitypes/label.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace sdk::apitypes {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Label, Normalize) {
  struct Case {
    std::string input;
    std::string label;  // when error is empty
    std::string error;
  } cases[] = {
      {"  work  ", "work", ""},
      {"\t\n work\r\n", "work", ""},
      {"\u0085\u00a0work\u3000\u2028", "work", ""},
      {"my  build   box", "my  build   box", ""},  // inner white space kept
      {"MixedCase", "MixedCase", ""},
      {"", "", ""},
      {"   ", "", ""},
      {"\u00a0\u2003\t", "", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9", ""},
      {"bad\xff", "", "label must be valid UTF-8"},
      {"  \xc3(  ", "", "label must be valid UTF-8"},
      {"\xed\xa0\x80", "", "label must be valid UTF-8"},  // a surrogate
      {"a\tb", "", "label contains control character U+0009"},
      {"a\x7f", "", "label contains control character U+007F"},
      {"a\u009fb", "", "label contains control character U+009F"},
      {std::string("a\0b", 3), "", "label contains control character U+0000"},
      {Repeat("x", 128), Repeat("x", 128), ""},
      {Repeat("\xc3\xa9", 128), Repeat("\xc3\xa9", 128), ""},          // characters, not bytes
      {Repeat("\xf0\x9f\x98\x80", 128), Repeat("\xf0\x9f\x98\x80", 128), ""},
      {"  " + Repeat("x", 128) + "  ", Repeat("x", 128), ""},              // trimmed before counting
      {Repeat("x", 129), "", "label must be at most 128 characters"},
      {Repeat("\xc3\xa9", 129), "", "label must be at most 128 characters"},
      {Repeat("x", 49) + "\x01" + Repeat("x", 150), "", "label contains control character U+0001"},
      {Repeat("x", 128) + "\n" + "x", "", "label contains control character U+000A"},  // 129th is the control
      {Repeat("x", 129) + "\n" + "x", "", "label must be at most 128 characters"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeLabel(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.input << ": " << got.error().message();
      EXPECT_EQ(got->String(), c.label);
      EXPECT_EQ(got->IsZero(), c.label.empty());
    } else {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error().message(), c.error) << c.input;
    }
  }
}

TEST(Label, JSONIsAPlainString) {
  EXPECT_EQ(*base::json::Marshal(Label("a <b>")), R"("a \u003cb\u003e")");
  Label l;
  ASSERT_FALSE(base::json::Unmarshal(R"("  spaced  ")", l));
  EXPECT_EQ(l.String(), "  spaced  ") << "reading does not normalise";
  ASSERT_FALSE(base::json::Unmarshal("null", l));
  EXPECT_EQ(l.String(), "  spaced  ");
  base::Error err = base::json::Unmarshal("3", l);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "want a string, got a number");
}

}  // namespace
}  // namespace sdk::apitypes
