#include "internal/jsonscan/jsonscan.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "internal/jsonscan/scan_parts.h"

namespace internal::jsonscan {
namespace {

using std::nullopt;
using std::optional;
using std::string;

std::string Nested(int depth, std::string_view inner = "1") {
  return std::string(size_t(depth), '[') + std::string(inner) + std::string(size_t(depth), ']');
}

struct StringCase {
  std::string data;
  std::string name;
  optional<string> want;
};

TEST(TopLevelString, Cases) {
  const StringCase cases[] = {
      {R"({"Type":"x"})", "type", "x"},
      {R"({"ty\u0070e":"x"})", "type", "x"},  // escaped name: slow path
      {R"({"TY\u0050E":"x"})", "type", "x"},
      {R"({"a":"x","a":"y"})", "a", "y"},
      {R"({"a":"x","a":null})", "a", nullopt},
      {R"({"a":null,"a":"x"})", "a", "x"},
      {R"({"a":1,"a":"y"})", "a", nullopt},  // a number where a string is wanted fails at once
      {R"({"a":"y","a":true})", "a", nullopt},
      {R"({"a":"x"} x)", "a", nullopt},
      {" \t\r\n{\"a\":\"x\"}\n ", "a", "x"},
      {R"({"a":"x\n\u00e9\ud83d\ude00"})", "a", "x\n\xc3\xa9\xf0\x9f\x98\x80"},
      {R"({"a":"\ud800x"})", "a", "\xef\xbf\xbdx"},   // lone surrogate
      {R"({"a":"\udc00"})", "a", "\xef\xbf\xbd"},
      {R"({"a":"\ud800\u0041"})", "a", "\xef\xbf\xbd" "A"},
      {"{\"a\":\"\xff\"}", "a", "\xff"},                // no escape: copied unchecked
      {"{\"a\":\"\\n\xff\"}", "a", "\n\xef\xbf\xbd"},   // decoded: invalid UTF-8 replaced
      {R"({"a":"\/"})", "a", "/"},
      {R"({"b":"x"})", "a", nullopt},
      {R"({"b":[1,{"a":"no"}],"a":"yes"})", "a", "yes"},  // nested members never match
      {R"({"b":nullx,"a":"x"})", "a", nullopt},   // fault in a member not asked for
      {R"({"a":nullx})", "a", nullopt},
      {R"({"ab":"x"})", "a", nullopt},
      {R"({"a":"x"})", "ab", nullopt},
      {R"({"k":"x"})", "\u212a", "x"},           // Kelvin sign folds to k
      {"{\"\xe2\x84\xaa\":\"x\"}", "K", "x"},
      {"{\"\xc3\x89T\xc3\x89\":\"x\"}", "\xc3\xa9t\xc3\xa9", "x"},  // ÉTÉ / été
      {"{\"\xc4\xb0\":\"x\"}", "i", nullopt},    // dotted capital I has no simple fold
      {R"({})", "a", nullopt},
      {"", "a", nullopt},
      {"[]", "a", nullopt},
      {R"({"a":"x",})", "a", nullopt},
      {R"({"a" "x"})", "a", nullopt},
      {R"({"a":"x" "b":1})", "a", nullopt},
      {R"({"a":"x")", "a", nullopt},
      {R"({"a":"x\q"})", "a", nullopt},
      {R"({"a":"\u12"})", "a", nullopt},
      {"{\"a\":\"x\ty\"}", "a", nullopt},  // raw control byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TopLevelString(c.data, c.name), c.want) << c.data << " / " << c.name;
  }
}

struct ViewCase {
  std::string data;
  std::string name;
  optional<std::string_view> want;
};

TEST(TopLevelPlainString, Cases) {
  const ViewCase cases[] = {
      {R"({"a":1,"a":"y"})", "a", "y"},
      {R"({"a":"y","a":1})", "a", nullopt},  // the last member decides
      {R"({"a":"x\ny"})", "a", nullopt},     // escaped newline: not plain
      {R"({"a":"x\qy"})", "a", nullopt},     // invalid escape: malformed
      {R"({"a":"x","a":"\n"})", "a", nullopt},
      {R"({"a":null})", "a", nullopt},
      {R"({"A":"v"})", "a", "v"},
      {"{\"a\":\"\xff\"}", "a", "\xff"},
      {R"({"a":""})", "a", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TopLevelPlainString(c.data, c.name), c.want) << c.data;
  }
}

TEST(TopLevelValue, Cases) {
  const ViewCase cases[] = {
      {R"({"a" : [1, 2] , "b":3})", "a", "[1, 2]"},
      {R"({"a" : [1, 2] , "b":3})", "b", "3"},
      {R"({"a" : [1, 2] , "b":3})", "c", nullopt},
      {R"({"a":1,})", "a", nullopt},
      {R"({"a":null})", "a", "null"},
      {R"({"a":{"b":[true,false,null,"s",-1.5e+3]}})", "a", R"({"b":[true,false,null,"s",-1.5e+3]})"},
      {R"({"a":1,"a":{}})", "a", "{}"},
      {R"({"a":[1,]})", "a", nullopt},
      {R"({"a":{"b":1,}})", "a", nullopt},
      {R"({"a":[1}})", "a", nullopt},
      {R"({"a":{"b"}})", "a", nullopt},
      {R"({"a":-})", "a", nullopt},
      {R"({"a":01})", "a", nullopt},
      {R"({"a":1.})", "a", nullopt},
      {R"({"a":1e})", "a", nullopt},
      {R"({"a":tru})", "a", nullopt},
      {R"({"a":[] })", "a", "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TopLevelValue(c.data, c.name), c.want) << c.data;
  }
}

TEST(TopLevelValue, DepthBound) {
  // The top-level object is one container: 99 arrays inside it make 100.
  EXPECT_EQ(TopLevelValue("{\"a\":" + Nested(99) + "}", "a"), Nested(99));
  EXPECT_EQ(TopLevelValue("{\"a\":" + Nested(100) + "}", "a"), nullopt);
  // Deep input far past the bound is refused without exhausting the stack.
  EXPECT_EQ(TopLevelValue("{\"a\":" + std::string(1 << 20, '[') + "}", "a"), nullopt);
  EXPECT_EQ(detail::skipValue(Nested(100), 0), Nested(100).size());
  EXPECT_EQ(detail::skipValue(Nested(101), 0), nullopt);
}

TEST(TopLevelFields, FirstEntryTakesEachMember) {
  TopLevelField fields[] = {{.Name = "id"}, {.Name = "type"}, {.Name = "TYPE"}};
  ASSERT_TRUE(TopLevelFields(R"({"type":"t","ID":1,"type":"u"})", fields));
  EXPECT_EQ(fields[0].Value, "1");
  EXPECT_TRUE(fields[0].Found);
  EXPECT_FALSE(fields[0].Duplicate);
  EXPECT_EQ(fields[1].Value, R"("u")");
  EXPECT_TRUE(fields[1].Found);
  EXPECT_TRUE(fields[1].Duplicate);
  EXPECT_FALSE(fields[2].Found);  // the earlier entry of the same name took it
  EXPECT_EQ(fields[2].Value, "");
}

TEST(TopLevelFields, ClearingAndFailure) {
  TopLevelField fields[] = {{.Name = "a", .Value = "old", .Found = true, .Duplicate = true}};
  EXPECT_FALSE(TopLevelFields("", fields));  // untouched
  EXPECT_EQ(fields[0].Value, "old");
  EXPECT_TRUE(fields[0].Duplicate);

  EXPECT_FALSE(TopLevelFields(" ", fields));  // cleared, then malformed
  EXPECT_FALSE(fields[0].Found);
  EXPECT_EQ(fields[0].Value, "");

  ASSERT_TRUE(TopLevelFields("{}", fields));
  EXPECT_FALSE(fields[0].Found);

  EXPECT_FALSE(TopLevelFields(R"({"a":1,"b":x})", fields));
  EXPECT_TRUE(fields[0].Found);  // what came before the fault may remain

  EXPECT_TRUE(TopLevelFields(R"({"a":1})", std::span<TopLevelField>{}));
  EXPECT_FALSE(TopLevelFields(R"({"a":1}])", std::span<TopLevelField>{}));
}

TEST(TopLevelMembers, GivesEveryMemberInOrder) {
  const struct {
    std::string data;
    bool ok;
    std::vector<std::string> want;  // name, plain (1/0), value per member
  } cases[] = {
      {R"( { "a" : 1 , "B\u0041":[ {"x":"}"} ] ,"a":null } )", true,
       {"a", "1", "1", R"(B\u0041)", "0", R"([ {"x":"}"} ])", "a", "1", "null"}},
      {"{}", true, {}},
      {R"({"a":1,"b":x})", false, {"a", "1", "1"}},  // the fault comes after the first member
      {R"({"a":1,})", false, {"a", "1", "1"}},
      {R"({"a":1} [])", false, {"a", "1", "1"}},
      {"[1]", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    auto visit = [&](const TopLevelMember& m) {
      got.emplace_back(m.Name);
      got.emplace_back(m.PlainName ? "1" : "0");
      got.emplace_back(m.Value);
      return true;
    };
    EXPECT_EQ(TopLevelMembers(c.data, visit), c.ok) << c.data;
    EXPECT_EQ(got, c.want) << c.data;
  }
  int seen = 0;
  auto stopAtFirst = [&](const TopLevelMember&) { return ++seen < 1; };
  EXPECT_FALSE(TopLevelMembers(R"({"a":1,"b":2})", stopAtFirst));
  EXPECT_EQ(seen, 1);
}

TEST(PlainNameIs, AgreesWithTheLookupsOrDefers) {
  const struct {
    std::string name;  // as written between the quotes
    bool plain;
    optional<bool> want;
  } cases[] = {
      {"session_id", true, true},     {"SESSION_ID", true, true},    {"Session_Id", true, true},
      {"session_i", true, false},     {"session_idx", true, false},  {"session-id", true, false},
      {"session\\u005fid", false, nullopt},                          // escaped
      {"sess\xc4\xb1on_id", false, nullopt},                          // dotless i: only folding can tell
      {"\xe2\x84\xaa" "ey", false, nullopt},                         // the Kelvin sign
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlainNameIs(TopLevelMember{c.name, c.plain, "1"}, "session_id"), c.want) << c.name;
    // Where it answers, the lookups answer the same.
    if (auto is = PlainNameIs(TopLevelMember{c.name, c.plain, "1"}, "session_id")) {
      EXPECT_EQ(TopLevelValue("{\"" + c.name + "\":1}", "session_id").has_value(), *is) << c.name;
    }
  }
  // A non-ASCII name is not plain, and the lookups may fold it to an ASCII one.
  std::vector<bool> plain;
  auto visit = [&](const TopLevelMember& m) {
    plain.push_back(m.PlainName);
    return true;
  };
  ASSERT_TRUE(TopLevelMembers("{\"\xe2\x84\xaa" "ey\":1,\"key\":2,\"k\\u0065y\":3}", visit));
  EXPECT_EQ(plain, (std::vector<bool>{false, true, false}));
  EXPECT_TRUE(TopLevelValue("{\"\xe2\x84\xaa" "ey\":1}", "key").has_value());
}

TEST(RemoveTopLevelField, Cases) {
  const struct {
    std::string data, name;
    optional<string> want;
  } cases[] = {
      {R"({ "a" : 1 , "b":2, "A":3 })", "a", R"({"b":2})"},
      {R"({ "a" : 1 , "b":2, "A":3 })", "c", R"({"a" : 1,"b":2,"A":3})"},
      {R"({"a":1})", "a", "{}"},
      {" {} ", "a", "{}"},
      {R"({"b":[1, 2],"a":{"x":1}})", "a", R"({"b":[1, 2]})"},
      {R"({"a\u0041":1,"b":2})", "AA", R"({"b":2})"},
      {R"({"a":1,})", "a", nullopt},
      {R"({"a":1} 2)", "a", nullopt},
      {"", "a", nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemoveTopLevelField(c.data, c.name), c.want) << c.data;
  }
}

TEST(JsonScanSingleValues, StringValueAndPlainStringValue) {
  EXPECT_EQ(StringValue(" \"a\\u00e9\" "), "a\xc3\xa9");
  EXPECT_EQ(StringValue(R"("a""b")"), nullopt);
  EXPECT_EQ(StringValue("\"a\" b"), nullopt);
  EXPECT_EQ(StringValue("1"), nullopt);
  EXPECT_EQ(StringValue(""), nullopt);
  EXPECT_EQ(StringValue(R"("")"), "");

  EXPECT_EQ(PlainStringValue(" \"shift\" "), "shift");
  EXPECT_EQ(PlainStringValue(R"("a\nb")"), nullopt);
  EXPECT_EQ(PlainStringValue("\"a\tb\""), nullopt);
  EXPECT_EQ(PlainStringValue(R"("a" "b")"), nullopt);
  EXPECT_EQ(PlainStringValue(R"("a)"), nullopt);
  EXPECT_EQ(PlainStringValue("3"), nullopt);
}

TEST(JsonScanIntValue, Cases) {
  enum Outcome { kInt, kNone, kError };
  const struct {
    std::string data;
    Outcome outcome;
    int64_t value;
  } cases[] = {
      {"42", kInt, 42},
      {"  -7 \n", kInt, -7},
      {R"("42")", kInt, 42},
      {R"("\u0034\u0032")", kInt, 42},
      {R"("-0")", kInt, 0},
      {"9223372036854775807", kInt, INT64_MAX},
      {"-9223372036854775808", kInt, INT64_MIN},
      {"1.5", kError, 0},
      {R"("1e3")", kError, 0},
      {"1E3", kError, 0},
      {"9223372036854775808", kError, 0},
      {R"("-9223372036854775809")", kError, 0},
      {R"("\u0031.5")", kError, 0},
      {"007", kNone, 0},
      {R"("007")", kNone, 0},
      {R"("abc")", kNone, 0},
      {"null", kNone, 0},
      {"true", kNone, 0},
      {R"("")", kNone, 0},
      {"", kNone, 0},
      {"  ", kNone, 0},
      {"\"", kNone, 0},
      {R"(" 42")", kNone, 0},
      {R"("42)", kNone, 0},
      {R"("1"2")", kNone, 0},
      {"-", kNone, 0},
      {"12x", kNone, 0},
      {"[1]", kNone, 0},
      {R"("\u0020")", kNone, 0},
  };
  for (const auto& c : cases) {
    auto r = IntValue(c.data);
    switch (c.outcome) {
      case kInt:
        ASSERT_TRUE(r.has_value()) << c.data << ": " << r.error().message();
        EXPECT_EQ(*r, c.value) << c.data;
        break;
      case kNone:
        ASSERT_TRUE(r.has_value()) << c.data << ": " << r.error().message();
        EXPECT_EQ(*r, nullopt) << c.data;
        break;
      case kError:
        ASSERT_FALSE(r.has_value()) << c.data;
        EXPECT_TRUE(r.error().message().starts_with("decoding integer value: ")) << r.error().message();
        break;
    }
  }
}

TEST(JsonScanIntValue, ErrorNamesTheText) {
  auto r = IntValue("9223372036854775808");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("\"9223372036854775808\""), string::npos) << r.error().message();
  ASSERT_EQ(r.error().causes().size(), 1u);  // the conversion's failure stays reachable
}

TEST(JsonScanIntValue, ErrorShowsTheStartOfALongNumber) {
  const string mb(1 << 20, '7');
  const string shown = "\"" + mb.substr(0, 60) + "\"...";
  const struct {
    string data, message;
  } cases[] = {
      {mb, "decoding integer value: parsing " + shown + ": value out of the 64-bit integer range"},
      {"\"" + mb + "\"", "decoding integer value: parsing " + shown + ": value out of the 64-bit integer range"},
      {mb + ".5", "decoding integer value: parsing " + shown + ": an integer is written without a fraction or an exponent"},
      {"1.5", "decoding integer value: parsing \"1.5\": an integer is written without a fraction or an exponent"},
  };
  for (const auto& c : cases) {
    auto r = IntValue(c.data);
    ASSERT_FALSE(r.has_value()) << c.data.substr(0, 10);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(JsonScanMatchName, FastAndSlowPathsAgree) {
  // Each member name against each wanted name: both paths must give the same
  // answer for valid UTF-8, and the fast path must hand over when it cannot
  // decide alone.
  const std::vector<std::string> names = {"type", "TYPE", "Type", "typ", "types", "k", "K", "\xe2\x84\xaa",
                                          "s", "\xc5\xbf", "\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89", "",
                                          "ss", "\xc3\x9f", "\xe1\xba\x9e", "a_b", "A_B", "a-b"};
  for (const auto& member : names) {
    const std::string quoted = "\"" + member + "\"";
    for (const auto& want : names) {
      auto fast = detail::matchName(quoted, 0, want);
      auto slow = detail::matchNameSlow(quoted, 0, want);
      ASSERT_TRUE(fast && slow) << member;
      EXPECT_EQ(fast->matches, slow->matches) << member << " / " << want;
      EXPECT_EQ(fast->end, quoted.size());
      EXPECT_EQ(slow->end, quoted.size());
    }
  }
}

}  // namespace
}  // namespace internal::jsonscan
