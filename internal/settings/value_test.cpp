/*
 * Checks decode, encode and typeName together on small texts, then on very long and very deep
 * ones. Accepted texts must come out in their compact form, and that form must decode to an equal
 * value.
 */
#include "internal/settings/value.h"

#include <gtest/gtest.h>

namespace internal::settings {
namespace {

TEST(SettingValue, DecodeEncode) {
  struct Case {
    std::string in;
    std::string out;  // "" = the error in err
    std::string err;
    std::string type;
  };
  const Case cases[] = {
      {"null", "null", "", "nil"},
      {" true ", "true", "", "boolean"},
      {"1.50", "1.50", "", "number"},
      {"-0.0e+10", "-0.0e+10", "", "number"},
      {"\"a<b>&c\"", "\"a<b>&c\"", "", "string"},
      {"\"\\u2028\\t\\u0001\"", "\"\\u2028\\t\\u0001\"", "", "string"},
      {"[1, [2, {}], \"x\"]", "[1,[2,{}],\"x\"]", "", "list"},
      {"{\"b\": 1, \"a\": {\"z\": null, \"y\": false}}", "{\"a\":{\"y\":false,\"z\":null},\"b\":1}", "", "table"},
      {"{\"a\": 1, \"a\": 2}", "{\"a\":2}", "", "table"},
      {"", "", "no value", ""},
      {" \n\t", "", "no value", ""},
      {"1 2", "", "more than one JSON value", ""},
      {"{} []", "", "more than one JSON value", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = decode(c.in);
    // A case with an error text expects exactly that message and ends here, as there is no value
    // to encode.
    if (!c.err.empty()) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(encode(*v), c.out);
    EXPECT_EQ(typeName(*v), c.type);
    EXPECT_EQ(*decode(encode(*v)), *v);
  }
  // Only refusal is checked for broken syntax, since the wording belongs to the reader.
  for (const char* bad : {"{", "[1,]", "01", "tru", "\"x", "{\"a\" 1}", "nul"}) {
    EXPECT_FALSE(decode(bad)) << bad;
  }
}

TEST(SettingValue, HostileSizes) {
  // A number of 10001 digits must come back digit for digit, which works because numbers are kept
  // as text.
  const std::string digits = "1" + std::string(10000, '0');
  EXPECT_EQ(encode(*decode(digits)), digits);
  std::string items = "[";
  for (int i = 0; i < 10000; ++i) items += (i ? ",{}" : "{}");
  items += "]";
  EXPECT_EQ(decode(items)->list()->size(), 10000u);
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto refused = decode(deep);
  ASSERT_FALSE(refused);  // the reader's depth bound, not a stack overflow
  // Fifty levels of nesting must still be accepted, so the bound may not be set too low.
  std::string ok = std::string(50, '[') + std::string(50, ']');
  EXPECT_EQ(encode(*decode(ok)), ok);
}

}  // namespace
}  // namespace internal::settings
