/*
 * Pins down the path helpers with tables of inputs and expected results. Cleaning, joining and the
 * below test are judged on text, so their rows name paths that need not exist; the absolute form
 * is compared with the real working directory. A failed table row prints its input, which tells it
 * from its neighbours.
 */
#include "base/fs/path.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs/files.h"

#include <string>
#include <utility>

namespace base {
namespace {

TEST(CleanPath, LexicalRules) {
  // A ".." takes away the name before it, is dropped at the root and is kept at the front of a
  // relative path: "/a/b/../../.." ends as "/", while in "a/../.." the first ".." cancels "a" and
  // the second stays.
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
  // Two empty parts stay empty, whereas cleaning an empty path gives ".".
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("/a", "../../b"), "/b");
}

TEST(PathBelow, ByTextOnASlash) {
  struct row {
    std::string_view root, path;
    bool below;
  };
  const row rows[] = {
      {"/a", "/a/b", true},
      {"/a", "/a/b/c", true},
      {"/a/", "/a/b", true},
      {"/", "/a", true},
      {"a", "a/b", true},
      {"/a", "/a", false},
      {"/a/", "/a/", false},
      {"/", "/", false},
      {"/a", "/a/", false},  // nothing named after the slash
      {"/a", "/ab", false},
      {"/a/b", "/a", false},
      {"/a", "/b/a", false},
      {"", "/a", false},
      {"", "", false},
      {"/a/b", "/a/b/../c", true},  // by text: clean both for the place
  };
  for (const auto& r : rows) EXPECT_EQ(PathBelow(r.root, r.path), r.below) << r.root << " " << r.path;
}

TEST(AbsPath, AgainstTheWorkingDirectory) {
  char cwd[4096];
  // Fatal on failure, since the expectations below read cwd.
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*AbsPath("/x/./y"), "/x/y");
  // "sub" need not exist: it is cancelled as text.
  EXPECT_EQ(*AbsPath("sub/../f"), CleanPath(std::string(cwd) + "/f"));
  EXPECT_EQ(*AbsPath("."), CleanPath(cwd));
}

}  // namespace
}  // namespace base
