#include "base/json/valueend.h"

#include <gtest/gtest.h>

#include <string>

namespace base::json {
namespace {

// Where the first value ends when text comes in one piece, and again a byte
// at a time; npos when it has not ended.
size_t endOf(std::string_view text, bool bytewise) {
  ValueEnd end;
  if (!bytewise) {
    auto n = end.Feed(text);
    return n ? *n : std::string_view::npos;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    if (auto n = end.Feed(text.substr(i, 1))) return i + *n;
  }
  return std::string_view::npos;
}

TEST(ValueEndTest, FindsTheEndOfTheFirstValue) {
  constexpr size_t open = std::string_view::npos;
  struct Case {
    std::string_view text;
    size_t end;
  } cases[] = {
      {R"({"a":1} {"b")", 7},
      {R"(  [1,[2,{"x":"]}"}]] tail)", 20},
      {R"({"s":"a\"}\\"} x)", 14},
      {R"("str\"ing" 1)", 10},
      {"123 ", 3},
      {"true,", 4},
      {"-1.5e+3]", 7},
      {"}", 1},  // cannot begin a value: ends just after it
      {"", open},
      {"  \n", open},
      {R"({"a":[1,2)", open},
      {R"("unterminated\")", open},
      {"123", open},  // a number may go on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(endOf(c.text, false), c.end);
    EXPECT_EQ(endOf(c.text, true), c.end);
  }
}

TEST(ValueEndTest, StateAtTheEndOfTheStream) {
  ValueEnd space;
  EXPECT_FALSE(space.Feed(" \t"));
  EXPECT_FALSE(space.Started());
  EXPECT_FALSE(space.Complete());

  ValueEnd number;
  EXPECT_FALSE(number.Feed("12"));
  EXPECT_TRUE(number.Started());
  EXPECT_TRUE(number.Complete());

  ValueEnd object;
  EXPECT_FALSE(object.Feed(R"({"a":)"));
  EXPECT_TRUE(object.Started());
  EXPECT_FALSE(object.Complete());
  EXPECT_EQ(object.Feed("1}"), 2u);
  EXPECT_TRUE(object.Complete());
  EXPECT_EQ(object.Feed("more"), 0u);
}

}  // namespace
}  // namespace base::json
