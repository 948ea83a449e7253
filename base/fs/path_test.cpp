#include "base/fs/path.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs/files.h"

#include <string>
#include <utility>

namespace base {
namespace {

TEST(CleanPath, LexicalRules) {
  const std::pair<std::string, std::string> rows[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "a/b"},
      {"a//b/", "a/b"},
      {"a/", "a"},
      {"abc/./def", "abc/def"},
      {"/a/./b/.", "/a/b"},
      {"/a//b/./c/..", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"a/..", "."},
      {"../a/..", ".."},
      {"a/../..", ".."},
      {"a/b/../../c", "c"},
      {"../../x/", "../../x"},
      {"../../a/b/../c", "../../a/c"},
      {"/state/snapshot/", "/state/snapshot"},
      {"/..", "/"},
      {"/tmp/../..", "/"},
      {"../../x/..", "../.."},
      // Already clean, names that only look like dots included.
      {"/a/b", "/a/b"},
      {"a", "a"},
      {"..", ".."},
      {"/.a/..b/c..", "/.a/..b/c.."},
      {"/a/b/.", "/a/b"},
      {"/a/b/..", "/a"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(JoinPath, JoinsAndCleans) {
  EXPECT_EQ(JoinPath("/home/me", "code/"), "/home/me/code");
  EXPECT_EQ(JoinPath("/home/me", ""), "/home/me");
  EXPECT_EQ(JoinPath("", "a//b"), "a/b");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("/a", "../../b"), "/b");
}

TEST(AbsPath, AgainstTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*AbsPath("/x/./y"), "/x/y");
  EXPECT_EQ(*AbsPath("sub/../f"), CleanPath(std::string(cwd) + "/f"));
  EXPECT_EQ(*AbsPath("."), CleanPath(cwd));
}

}  // namespace
}  // namespace base
