// Accept or refuse as luac5.1 -p does, now with code generation: the
// parser's snippet table, and the limits that only code generation meets.
#include <string>

#include <gtest/gtest.h>

#include "base/text/format.h"
#include "lua/code/compile_test_util.h"
#include "lua/parse/oracle_snippets.h"

namespace lua::code::testing {
namespace {

using parse::oracle::Luac;

// Only the verdict is compared. The text of a refusal is just printed beside the quoted source,
// and EXPECT lets the loop go on to the next snippet after a mismatch.
TEST_F(CompilerTest, AcceptsWhatLuac51Accepts) {
  for (const parse::oracle::Snippet& s : parse::oracle::kSnippets) {
    std::string e = error(s.src);
    EXPECT_EQ(e == "compiled", s.accepted) << base::Quote(s.src) << ": " << e;
  }
}

TEST_F(CompilerTest, CodeGenerationLimitsAgainstLuac51) {
  auto list = [](std::string_view prefix, int n, std::string_view sep) {
    std::string s;
    // `list("b", 3, ", ")` gives `b0, b1, b2`. An empty prefix leaves bare numbers, and the
    // separator ` x = ` makes a run of assignments, `a0 x = a1 x = a2`, so each of the 61 names is
    // read once as an upvalue.
    for (int i = 0; i < n; i++) s += (i ? std::string(sep) : "") + std::string(prefix) + std::to_string(i);
    return s;
  };
  struct Case {
    std::string src;
    std::string result;  // ours
    bool luacAccepts;
  };
  // The first two rows stand on either side of a limit: 200 locals compile, 201 do not.
  const Case cases[] = {
      {"local " + list("b", 200, ", "), "compiled", true},
      {"local " + list("b", 201, ", "), "t:0: too many local variables", false},
      {"local f = function(" + list("p", 199, ", ") + ") end", "compiled", true},
      {list("a", 150, ", ") + " = 1", "compiled", true},
      {list("a", 301, ", ") + " = 1", "t:0: register overflow(too many local variables)", false},
      {"x = 1, " + list("", 300, ", "), "t:0: register overflow(too many local variables)", false},
      {"f(" + list("", 300, ", ") + ")", "t:0: register overflow(too many local variables)", false},
      {"local " + list("a", 60, ", ") + "\nlocal function f() return " + list("a", 60, ", ") + " end", "compiled", true},
      // 5.1 stops at 60 upvalues; this compiler at 255.
      {"local " + list("a", 61, ", ") + "\nlocal function f() x = " + list("a", 61, " x = ") + " end", "compiled", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error(c.src), c.result) << c.src.substr(0, 40);
    int luac = Luac(c.src);
    // A negative answer is no verdict, so just the comparison with luac is left out; this
    // compiler's own result has been checked by then.
    if (luac >= 0) {
      EXPECT_EQ(luac == 1, c.luacAccepts) << "luac5.1 -p on " << c.src.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace lua::code::testing
