#include "base/fs/path.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "a/b"},
      {"a//b/", "a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"../a/..", ".."},
      {"a/../..", ".."},
      {"../../a/b/../c", "../../a/c"},
      {"a/..", "."},
      {"/state/snapshot/", "/state/snapshot"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base
