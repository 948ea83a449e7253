// Accept or refuse, as luac5.1 -p does. Each snippet's verdict is written in
// the table; when luac5.1 is installed the table itself is checked against it.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/text/format.h"
#include "lua/parse/oracle_snippets.h"
#include "lua/parse/parser.h"

namespace lua::parse {
namespace {

using oracle::Luac;
using oracle::Snippet;
using oracle::kSnippets;

TEST(OracleTest, AcceptsWhatLuac51Accepts) {
  for (const Snippet& s : kSnippets) {
    auto chunk = Parse(s.src, "src");
    EXPECT_EQ(bool(chunk), s.accepted) << base::Quote(s.src) << ": " << (chunk ? "accepted" : chunk.error().message());
    int luac = Luac(s.src);
    if (luac >= 0) {
      EXPECT_EQ(luac == 1, s.accepted) << "luac5.1 -p differs from the table on " << base::Quote(s.src);
    }
  }
}

struct Difference {
  std::string_view src;
  bool accepted;  // by Parse; luac5.1 -p says the opposite
  std::string_view why;
};

// Where this parser knowingly answers otherwise than luac5.1 -p.
constexpr Difference kDifferences[] = {
    {"goto continue", true, "goto is a reserved word here, a name in 5.1"},
    {"::a::", true, "labels"},
    {";", true, "a lone \";\" is an empty statement"},
    {"x = 1;;", true, "a lone \";\" is an empty statement"},
    {"f()\n(g)()", true, "a call whose \"(\" opens a new line is accepted"},
    {"a = b\n(f)()", true, "a call whose \"(\" opens a new line is accepted"},
    {"local goto = 1", false, "goto is a reserved word here"},
    {"x = '\\256'", true, "decimal escapes wrap modulo 256"},
    {"x = [[ [[ ]]", true, "a \"[[\" inside a long string is text"},
    {"x = 1\fy = 2", false, "form feed is not white space"},
    {"x = 1\vy = 2", false, "vertical tab is not white space"},
};

TEST(OracleTest, KnownDifferencesFromLuac51) {
  for (const Difference& d : kDifferences) {
    auto chunk = Parse(d.src, "src");
    EXPECT_EQ(bool(chunk), d.accepted) << base::Quote(d.src) << " (" << d.why << ")";
    int luac = Luac(d.src);
    if (luac >= 0) {
      EXPECT_NE(luac == 1, d.accepted) << "luac5.1 -p agrees on " << base::Quote(d.src);
    }
  }
}

// Limits that luac5.1 meets while generating code are not the parser's:
// these parse, and the compiler decides on them.
TEST(OracleTest, CodeGenerationLimitsAreNotSyntax) {
  std::string upvalues = "local a0";
  std::string uses = "return a0";
  for (int i = 1; i <= 60; ++i) {
    upvalues += ", a" + std::to_string(i);
    uses += ", a" + std::to_string(i);
  }
  std::string locals = "local b0";
  for (int i = 1; i <= 200; ++i) locals += ", b" + std::to_string(i);
  std::string targets = "a0";
  for (int i = 1; i <= 300; ++i) targets += ", a" + std::to_string(i);
  for (const std::string& src : {upvalues + "\nlocal function f() " + uses + " end", locals, targets + " = 1"}) {
    EXPECT_TRUE(Parse(src, "src")) << src.substr(0, 40);
    int luac = Luac(src);
    if (luac >= 0) {
      EXPECT_EQ(luac, 0) << "luac5.1 -p accepts " << src.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace lua::parse
