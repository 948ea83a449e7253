#include "base/fs/path.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(CleanPath, LexicalRules) {
  const std::pair<std::string, std::string> rows[] = {
      {"", "."},          {"/", "/"},         {"//", "/"},           {"/a//b/./c/..", "/a/b"}, {"a/../..", ".."},
      {"/../a", "/a"},    {"a/", "a"},        {"./", "."},           {"../../x/", "../../x"},  {"/a/b/../../..", "/"},
      {"abc/./def", "abc/def"}, {"a/b/../../c", "c"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(JoinPath("/home/me", "code/"), "/home/me/code");
  EXPECT_EQ(JoinPath("/home/me", ""), "/home/me");
  EXPECT_EQ(JoinPath("", "a//b"), "a/b");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("/a", "../../b"), "/b");
}

}  // namespace
}  // namespace base
