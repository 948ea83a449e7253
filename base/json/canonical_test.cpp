/*
 * Compares canonical output byte for byte with expected texts, covering number forms, string
 * escapes, member order and rejected input. The last test turns to the Reader itself and its
 * choice between folded and exact member names.
 */
#include "base/json/canonical.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "base/json/json.h"

namespace base::json {
namespace {

TEST(Canonical, NumbersOfTheStandard) {
  // Doubles are given as bit patterns so that neighbours one bit apart stay distinct. Several rows
  // sit on either side of a change of form, such as 999999999999999900000 against 1e+21, and
  // 9.999999999999997e-7 against 0.000001.
  const std::vector<std::pair<uint64_t, std::string>> rows = {
      {0x0000000000000000, "0"},
      {0x8000000000000000, "0"},
      {0x0000000000000001, "5e-324"},
      {0x8000000000000001, "-5e-324"},
      {0x7fefffffffffffff, "1.7976931348623157e+308"},
      {0xffefffffffffffff, "-1.7976931348623157e+308"},
      {0x4340000000000000, "9007199254740992"},
      {0xc340000000000000, "-9007199254740992"},
      {0x4430000000000000, "295147905179352830000"},
      {0x44b52d02c7e14af5, "9.999999999999997e+22"},
      {0x44b52d02c7e14af6, "1e+23"},
      {0x44b52d02c7e14af7, "1.0000000000000001e+23"},
      {0x444b1ae4d6e2ef4e, "999999999999999700000"},
      {0x444b1ae4d6e2ef4f, "999999999999999900000"},
      {0x444b1ae4d6e2ef50, "1e+21"},
      {0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7"},
      {0x3eb0c6f7a0b5ed8d, "0.000001"},
      {0x41b3de4355555553, "333333333.3333332"},
      {0x41b3de4355555554, "333333333.33333325"},
      {0x41b3de4355555555, "333333333.3333333"},
      {0x41b3de4355555556, "333333333.3333334"},
      {0x41b3de4355555557, "333333333.33333343"},
      {0xbecbf647612f3696, "-0.0000033333333333333333"},
      {0x43143ff3c1cb0959, "1424953923781206.2"},
  };
  for (const auto& [bits, want] : rows) {
    EXPECT_EQ(CanonicalNumber(std::bit_cast<double>(bits)), want) << std::hex << bits;
    // The canonical text reads back as the same double and is its own form.
    auto again = Canonical(want);
    ASSERT_TRUE(again) << want;
    EXPECT_EQ(*again, want);
  }
}

TEST(Canonical, SampleObjectOfTheStandard) {
  const std::string in = R"({
  "numbers": [333333333.33333329, 1E30, 4.50,
              2e-3, 0.000000000000000000000000001],
  "string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/",
  "literals": [null, true, false]
})";
  auto out = Canonical(in);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
                  "\"string\":\"\xe2\x82\xac$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");
}

TEST(Canonical, MembersSortByUtf16Units) {
  // The names are given out of order and range from one to three UTF-8 bytes, plus one surrogate
  // pair, so both kinds of order are told apart.
  const std::string in = R"({"\u20ac":"Euro","\r":"CR","\ufb33":"Dalet","1":"One","\ud83d\ude00":"Emoji",)"
                         R"("\u0080":"Control","\u00f6":"o","\ue000":"private"})";
  auto out = Canonical(in);
  ASSERT_TRUE(out) << out.error().message();
  // U+1F600 (D83D DE00) sorts before U+E000 and U+FB33, though its UTF-8
  // bytes sort after theirs.
  EXPECT_EQ(*out, "{\"\\r\":\"CR\",\"1\":\"One\",\"\xc2\x80\":\"Control\",\"\xc3\xb6\":\"o\",\"\xe2\x82\xac\":\"Euro\","
                  "\"\xf0\x9f\x98\x80\":\"Emoji\",\"\xee\x80\x80\":\"private\",\"\xef\xac\xb3\":\"Dalet\"}");
}

TEST(Canonical, EqualValuesGiveEqualBytesAndBadTextFails) {
  auto a = Canonical(R"({"b":[1,2.50,{"y":"\u0041","x":null}],"a":true})");
  auto b = Canonical("{ \"a\" : true , \"b\" : [ 1.0, 25e-1, {\"x\":null,\"y\":\"A\"} ] }");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, R"({"a":true,"b":[1,2.5,{"x":null,"y":"A"}]})");
  // Not all of these are syntax errors: 1e400 is well formed but overflows a double, and "{} {}"
  // holds a valid value followed by a second one.
  for (std::string bad : {"", "{", "[1,]", "1e400", "{} {}", "nul"}) {
    EXPECT_FALSE(Canonical(bad)) << bad;
  }
}

TEST(ReaderExactNames, CaseMustMatch) {
  struct rec {
    std::string Label;
    // The JSON name is the lowercase "label", whatever the C++ member is called.
    JOV_JSON_FIELDS(field(&rec::Label, "label"))
  };
  rec folded, exact;
  // By default names match without regard to case, so LABEL fills the field.
  ASSERT_FALSE(Unmarshal(R"({"LABEL":"x"})", folded));
  EXPECT_EQ(folded.Label, "x");
  Reader r(R"({"LABEL":"x","Label":"y"})");
  // With exact names neither spelling matches "label"; both members are skipped without an error
  // and the field stays empty.
  r.set_exact_names(true);
  ASSERT_FALSE(r.read(exact));
  EXPECT_EQ(exact.Label, "");
  Reader r2(R"({"label":"z"})");
  r2.set_exact_names(true);
  // The same record is reused: its field was still empty, so "z" can only come from this read.
  ASSERT_FALSE(r2.read(exact));
  EXPECT_EQ(exact.Label, "z");
}

}  // namespace
}  // namespace base::json
