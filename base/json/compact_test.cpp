#include "base/json/compact.h"

#include <gtest/gtest.h>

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
    EXPECT_TRUE(got.error().message().starts_with("invalid raw JSON value: ")) << got.error().message();
  }
}

}  // namespace
}  // namespace base::json
