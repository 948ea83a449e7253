/*
 * Runs tables of JSON texts through the four re-spacing functions and compares the results byte
 * for byte. Each function is also given text that is not one JSON value and has to return an
 * error. Two tests add a cross-check: indented text is compacted again and set against the
 * compacted input, and text with its HTML escapes undone is parsed and set against the parsed
 * input. The tests share no state, so their order does not matter.
 */
#include "base/json/compact.h"

#include <gtest/gtest.h>

#include <map>

#include "base/json/json.h"

namespace base::json {
namespace {

TEST(CompactHTML, EscapesWhatHTMLCannotHoldAndDropsSpace) {
  struct Row {
    std::string in, want;
  };
  const std::vector<Row> rows = {
      {"[]", "[]"},
      {" { \"a\" : [ 1 , 2 ] }\n", R"({"a":[1,2]})"},
      {R"({"x":"a <b> & c"})", R"({"x":"a \u003cb\u003e \u0026 c"})"},
      {"\"\xE2\x80\xA8|\xE2\x80\xA9\"", R"("\u2028|\u2029")"},
      // Escapes already written, numbers and member order stay as they are.
      {R"({"z":"\n\u00e9 \"q\"","a":1.50e2})", R"({"z":"\n\u00e9 \"q\"","a":1.50e2})"},
      // Outside strings nothing is escaped, inside no space is dropped.
      {R"({ "k < v": " spaced  out " })", R"({"k \u003c v":" spaced  out "})"},
  };
  for (const auto& r : rows) {
    auto got = CompactHTML(r.in);
    ASSERT_TRUE(got) << r.in << ": " << got.error().message();
    EXPECT_EQ(*got, r.want) << r.in;
  }
}

TEST(CompactHTML, RefusesWhatIsNotOneValue) {
  for (std::string_view in : {"", "{", "[1] 2", "{\"a\":}"}) {
    auto got = CompactHTML(in);
    ASSERT_FALSE(got) << in;
    // Only the start is compared, so the detail after it may change freely.
    EXPECT_TRUE(got.error().message().starts_with("invalid raw JSON value: ")) << got.error().message();
  }
}


TEST(Compact, DropsSpaceAndKeepsEveryToken) {
  struct Row {
    std::string in, want;
  };
  // 1e400 is past the range of a double and \xff is not valid UTF-8, yet both must come through,
  // since tokens are copied and not converted.
  const std::vector<Row> rows = {
      {" [ ] ", "[]"},
      {" { \"a\" : [ 1 , 2 ] }\n", R"({"a":[1,2]})"},
      {R"({ "x" : "a <b> & c" })", R"({"x":"a <b> & c"})"},
      {R"({"z":"\n\u00e9 \"q\\\"","a":1.50e2, "b": -0, "c": 1e400})", R"({"z":"\n\u00e9 \"q\\\"","a":1.50e2,"b":-0,"c":1e400})"},
      {"\"\xE2\x80\xA8 \xff\"", "\"\xE2\x80\xA8 \xff\""},
      // A string that ends in an escaped backslash ends at the next quote.
      {R"([ "a\\" , "\\\" \\" , 1 ])", R"(["a\\","\\\" \\",1])"},
  };
  for (const auto& r : rows) {
    auto got = Compact(r.in);
    ASSERT_TRUE(got) << r.in << ": " << got.error().message();
    EXPECT_EQ(*got, r.want) << r.in;
  }
  // The last input starts with a byte order mark, which does not count as white space.
  for (std::string_view in : {"", "{", "[1] 2", "{\"a\":}", "\xEF\xBB\xBF{}"}) {
    EXPECT_FALSE(Compact(in)) << in;
  }
}

TEST(Indent, OneElementPerLineAfterThePrefix) {
  struct Row {
    std::string in, prefix, indent, want;
  };
  // Brackets, commas and colons inside strings must not change the layout: in the last row the ]
  // after \" belongs to the string, so the depth stays at one.
  const std::vector<Row> rows = {
      {"1", "  ", "  ", "1"},
      {" [ ] ", ">", "\t", "[]"},
      {"{ }", "", "  ", "{}"},
      {R"({"a":[1,{"b":[]}],"c":{}})", "", "  ",
       "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    }\n  ],\n  \"c\": {}\n}"},
      {R"( {"a" :  [ 1 ,"x, y: [z]"] } )", "  ", "  ", "{\n    \"a\": [\n      1,\n      \"x, y: [z]\"\n    ]\n  }"},
      {R"([[[]],"\"]"])", "", "-", "[\n-[\n--[]\n-],\n-\"\\\"]\"\n]"},
  };
  for (const auto& r : rows) {
    auto got = Indent(r.in, r.prefix, r.indent);
    ASSERT_TRUE(got) << r.in << ": " << got.error().message();
    EXPECT_EQ(*got, r.want) << r.in;
    // The round trip works only with a blank or empty prefix and indent; a ">" or "-" between
    // tokens would not be JSON.
    if (r.prefix.find_first_not_of(" \t") == std::string::npos && r.indent.find_first_not_of(" \t") == std::string::npos) {
      auto back = Compact(*got);
      ASSERT_TRUE(back) << *got;
      EXPECT_EQ(*back, *Compact(r.in)) << "indenting changes only white space";
    }
  }
  for (std::string_view in : {"", "[1,]", "{\"a\" 1}", "[1] [2]"}) {
    EXPECT_FALSE(Indent(in, "", "  ")) << in;
  }
  // Deeper than the reader's bound is refused, not recursed into.
  EXPECT_FALSE(Indent(std::string(10000, '[') + std::string(10000, ']'), "", " "));
}

TEST(IndentNoHTML, WritesTheHTMLCharactersOfStringsAsThemselves) {
  const std::pair<std::string, std::string> rows[] = {
      // What the writer makes of a map key and a path holding them.
      {*Marshal(std::map<std::string, std::string>{{"<k>", "/home/a&b/x>y"}}), "{\n  \"<k>\": \"/home/a&b/x>y\"\n}"},
      {R"(["\u003C\u003E\u0026"])", "[\n  \"<>&\"\n]"},
      // Other escapes, and an escaped backslash before "u003c", stay as written.
      {R"(["\\u003c","\"\n\u0001\u2028\u0027"])", "[\n  \"\\\\u003c\",\n  \"\\\"\\n\\u0001\\u2028\\u0027\"\n]"},
  };
  for (const auto& [in, want] : rows) {
    auto got = IndentNoHTML(in, "", "  ");
    ASSERT_TRUE(got) << in << ": " << got.error().message();
    EXPECT_EQ(*got, want) << in;
    EXPECT_EQ(*Parse(*got), *Parse(in)) << "the same value";
  }
  EXPECT_FALSE(IndentNoHTML("[1,]", "", "  "));
}

}  // namespace
}  // namespace base::json
