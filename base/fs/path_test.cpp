#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs/files.h"

namespace base {
namespace {

TEST(CleanPathTest, Lexical) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {".", "."},         {"/", "/"},         {"//a//b/", "/a/b"}, {"a/./b", "a/b"},
      {"a/../b", "b"},     {"/..", "/"},       {"/a/../..", "/"},  {"../a", "../a"},    {"a/../..", ".."},
      {"../../x/..", "../.."}, {"out/", "out"}, {"/tmp/../..", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  }
}

TEST(CleanPathTest, AbsAgainstTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*AbsPath("/x/./y"), "/x/y");
  EXPECT_EQ(*AbsPath("sub/../f"), CleanPath(std::string(cwd) + "/f"));
  EXPECT_EQ(*AbsPath("."), CleanPath(cwd));
}

}  // namespace
}  // namespace base
