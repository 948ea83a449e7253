/*
 * Checks that Indent and Compact change only the white space of a JSON text, and that both refuse
 * text that is not exactly one value.
 */
#include "internal/rawjson/indent.h"

#include <gtest/gtest.h>

namespace internal::rawjson {
namespace {

TEST(Indent, KeepsEverythingButWhiteSpace) {
  struct Case {
    std::string in;
    std::string indented;
    std::string compact;
  };
  const Case cases[] = {
      {"{}", "{}", "{}"},
      {" [ ] ", "[]", "[]"},
      {"{ \"a\" : [ 1 , 2.50e3 ] , \"a\":{ } }", "{\n  \"a\": [\n    1,\n    2.50e3\n  ],\n  \"a\": {}\n}",
       "{\"a\":[1,2.50e3],\"a\":{}}"},
      // Strings are copied as written, escapes and structure characters in them included.
      {R"({"k\"{":"a, b: [\u003c]\\"})", "{\n  \"k\\\"{\": \"a, b: [\\u003c]\\\\\"\n}", R"({"k\"{":"a, b: [\u003c]\\"})"},
      {"\"x y\"", "\"x y\"", "\"x y\""},
      {"-0.10", "-0.10", "-0.10"},
      {"[[[]]]", "[\n  [\n    []\n  ]\n]", "[[[]]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Indent(c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.indented);
    auto compact = Compact(c.in);
    ASSERT_TRUE(compact);
    EXPECT_EQ(*compact, c.compact);
  }
  // The first line gets no prefix; the later ones do, so the element is "> " plus one tab and the
  // closing bracket "> " alone.
  EXPECT_EQ(*Indent("[1]", "> ", "\t"), "[\n> \t1\n> ]");
}

TEST(Indent, RefusesWhatIsNotOneValue) {
  for (std::string_view bad : {"", "{", "[1,]", "{} {}", "nul", "\"open"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Indent(bad));
    EXPECT_FALSE(Compact(bad));
  }
}

}  // namespace
}  // namespace internal::rawjson
