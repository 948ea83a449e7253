/*
 * Checks the generic Value from text to tree and back: Parse builds it, Write prints it in member
 * order, and find, set, erase and == work on the tree between. Several cases are sized to cross a
 * limit in the code, such as the 16 members from which the reader keeps an index and the
 * comparison leaves its stack array, or the depth at which writing stops.
 */
#include <gtest/gtest.h>

#include "base/json/json.h"

namespace base::json {
namespace {

TEST(JsonValue, ParseKinds) {
  auto v = Parse(R"( {"n":null,"b":true,"x":-1.5e2,"s":"\u00e9","a":[1,[]],"o":{}} )");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_TRUE(v->is_object());
  EXPECT_TRUE(v->find("n")->is_null());
  EXPECT_EQ(v->find("b")->as_bool(), true);
  EXPECT_EQ(v->find("x")->as_number(), -150);
  // The raw literal hands the parser the six characters of the escape, which it decodes to the two
  // UTF-8 bytes of U+00E9.
  EXPECT_EQ(v->find("s")->as_string(), "\xc3\xa9");
  EXPECT_EQ(v->find("a")->as_array().size(), 2u);
  EXPECT_TRUE(v->find("o")->as_object().empty());
  EXPECT_EQ(v->find("missing"), nullptr);
}

TEST(JsonValue, RepeatedMemberKeepsLastValueAtFirstPlace) {
  // The second "a" is read into a fresh value that then replaces the old one, so x is gone rather
  // than merged with y.
  auto v = Parse(R"({"a":{"x":1},"b":2,"a":{"y":2}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*Write(*v), R"({"a":{"y":2},"b":2})");
  // Past the size where the reader indexes members, too.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The index is made when a member arrives with 16 already held. k3 was stored before that and is
  // entered when the index is built; k39 came later and was entered as it was added. Repeating
  // both checks that either way leads back to the right place, and that the count stays at 40.
  text += R"("k3":"last","k39":true})";
  auto w = Parse(text);
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(w->as_object().size(), 40u);
  EXPECT_EQ(w->as_object()[3].second.as_string(), "last");
  EXPECT_EQ(w->as_object()[39].second.as_bool(), true);
}

TEST(JsonValue, NumberOutOfRangeIsError) {
  auto v = Parse(R"({"big":1e400})");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "big: want a number within ±1.8e308, got 1e400");
  EXPECT_NE(As<TypeError>(v.error()), nullptr);
  // A megabyte of digits is named by its start only.
  auto huge = Parse("[" + std::string(1 << 20, '9') + "]");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message(), "[0]: want a number within ±1.8e308, got " + std::string(61, '9') + "...");
}

TEST(JsonValue, WriteKeepsOrderAndRules) {
  Value v(Value::Object{{"z", Value(1)}, {"a", Value("<")}, {"m", Value(Value::Array{Value(0.5), Value(false)})}});
  EXPECT_EQ(*Write(v), R"({"z":1,"a":"\u003c","m":[0.5,false]})");
  EXPECT_EQ(*Write(Value()), "null");
  EXPECT_EQ(*Write(Value(1e21)), "1e+21");
}

TEST(JsonValue, EqualityIgnoresMemberOrder) {
  // Numbers are held as doubles, so 1, 1.0 and 1e0 are equal whatever their spelling.
  EXPECT_EQ(*Parse(R"({"a":1,"b":[1,{"c":null}]})"), *Parse(R"({"b":[1.0,{"c":null}],"a":1e0})"));
  EXPECT_NE(*Parse(R"({"a":1})"), *Parse(R"({"a":1,"b":2})"));
  EXPECT_NE(*Parse(R"([1,2])"), *Parse(R"([2,1])"));
  // Kinds are compared before contents, so a zero and a false never meet as values.
  EXPECT_NE(Value(0), Value(false));
}

// Objects built with more members than the comparison keeps on its stack,
// in an order of their own.
Value ManyMembers(int n, bool reversed, int changed = -1) {
  Value::Object o;
  for (int k = 0; k < n; ++k) {
    // Reversed with n = 3, k = 0, 1, 2 gives m2, m1, m0. A name keeps its value in either order,
    // and the default changed of -1 matches no member.
    int i = reversed ? n - 1 - k : k;
    o.emplace_back("m" + std::to_string(i), i == changed ? Value("changed") : Value(i));
  }
  return Value(std::move(o));
}

// The comparison first walks the names that agree place by place, then sorts what is left. "Same
// start, other order" stops that walk after one member; 100 members against their reverse agree in
// no place, so all 100 are sorted, in the heap vector.
TEST(JsonValue, EqualityTable) {
  using O = Value::Object;
  using A = Value::Array;
  struct Case {
    const char* what;
    Value a, b;
    bool equal;
  } cases[] = {
      {"empty objects", Value(O{}), Value(O{}), true},
      {"same order", Value(O{{"a", 1}, {"b", 2}}), Value(O{{"a", 1}, {"b", 2}}), true},
      {"other order", Value(O{{"a", 1}, {"b", 2}, {"c", 3}}), Value(O{{"c", 3}, {"a", 1}, {"b", 2}}), true},
      {"same start, other order", Value(O{{"a", 1}, {"b", 2}, {"c", 3}}), Value(O{{"a", 1}, {"c", 3}, {"b", 2}}),
       true},
      {"a value differs", Value(O{{"a", 1}, {"b", 2}}), Value(O{{"b", 2}, {"a", 2}}), false},
      {"a name differs", Value(O{{"a", 1}, {"b", 2}}), Value(O{{"a", 1}, {"c", 2}}), false},
      {"more members", Value(O{{"a", 1}}), Value(O{{"a", 1}, {"b", 2}}), false},
      {"object and array", Value(O{}), Value(A{}), false},
      {"nested, other orders", Value(O{{"x", A{1, O{{"p", true}, {"q", nullptr}}}}, {"y", O{{"r", "s"}, {"t", 0}}}}),
       Value(O{{"y", O{{"t", 0.0}, {"r", "s"}}}, {"x", A{1, O{{"q", nullptr}, {"p", true}}}}}), true},
      {"nested value differs", Value(O{{"x", O{{"p", 1}, {"q", 2}}}, {"y", 3}}),
       Value(O{{"y", 3}, {"x", O{{"q", 2}, {"p", 2}}}}), false},
      {"many members, reversed", ManyMembers(100, false), ManyMembers(100, true), true},
      {"many members, the last differs", ManyMembers(100, false), ManyMembers(100, true, 99), false},
      {"many members, the first differs", ManyMembers(100, false, 0), ManyMembers(100, true), false},
      {"many against fewer", ManyMembers(100, false), ManyMembers(99, true), false},
      // Repeated names, which only a hand-built object has, pair up in the
      // order they stand; an object still equals its copy.
      {"repeated name, copy", Value(O{{"a", 1}, {"b", 0}, {"a", 2}}), Value(O{{"a", 1}, {"b", 0}, {"a", 2}}), true},
      {"repeated name, moved", Value(O{{"a", 1}, {"b", 0}, {"a", 2}}), Value(O{{"b", 0}, {"a", 1}, {"a", 2}}), true},
      {"repeated name, swapped values", Value(O{{"a", 1}, {"a", 2}}), Value(O{{"a", 2}, {"a", 1}}), false},
      {"repeated name against distinct", Value(O{{"a", 1}, {"a", 1}}), Value(O{{"a", 1}, {"b", 1}}), false},
      {"repeated names, other counts", Value(O{{"a", 1}, {"a", 1}, {"b", 2}}), Value(O{{"a", 1}, {"b", 2}, {"b", 2}}),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.what;
    // Each pair is compared both ways round, and each value with its own copy, since equality has
    // to be symmetric and reflexive even with repeated names.
    EXPECT_EQ(c.b == c.a, c.equal) << c.what << " (swapped)";
    EXPECT_TRUE(c.a == Value(c.a)) << c.what;
    EXPECT_TRUE(c.b == Value(c.b)) << c.what;
  }
}

TEST(JsonValue, SetAndErase) {
  Value v;
  // The first set turns the null value into an object; the later set of "a" replaces its value in
  // place, so it still stands before "b".
  v.set("a", Value(1));
  v.set("b", Value(2));
  v.set("a", Value(3));
  EXPECT_EQ(*Write(v), R"({"a":3,"b":2})");
  EXPECT_TRUE(v.erase("a"));
  EXPECT_FALSE(v.erase("a"));
  EXPECT_EQ(*Write(v), R"({"b":2})");
}

TEST(JsonValue, DeepValueWriteRefused) {
  Value v;
  // Each turn wraps the value in one more array around the innermost null. The writer counts the
  // outermost array as depth 0 and fails on one at depth kMaxDepth, so five levels too many are
  // refused instead of recursing on.
  for (int i = 0; i < kMaxDepth + 5; ++i) v = Value(Value::Array{std::move(v)});
  EXPECT_FALSE(Write(v).has_value());
}

}  // namespace
}  // namespace base::json
