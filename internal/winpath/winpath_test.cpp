/*
 * A table of path forms is checked against Classify, then ResolveRooted is shown to ignore its
 * base and report success even for relative and empty input.
 */
#include "internal/winpath/winpath.h"

#include <gtest/gtest.h>

namespace internal::winpath {
namespace {

TEST(ClassifyTest, Kinds) {
  struct Case {
    std::string path;
    Kind want;
  };
  // Near misses sit beside the matches: "/C:x" has no separator after the colon and "/1:/x" has a
  // digit where the letter belongs, so both come out as kRootedWithoutDrive.
  const Case cases[] = {
      {"", Kind::kNotRooted},
      {"C:\\x", Kind::kNotRooted},
      {"rel/x", Kind::kNotRooted},
      {"\\\\server\\share", Kind::kNotRooted},
      {"//server", Kind::kNotRooted},
      {"/", Kind::kRootedWithoutDrive},
      {"/name", Kind::kRootedWithoutDrive},
      {"/C:x", Kind::kRootedWithoutDrive},
      {"/C:", Kind::kSlashDrive},
      {"\\c:\\", Kind::kSlashDrive},
      {"/C:/Users", Kind::kSlashDrive},
      {"/1:/x", Kind::kRootedWithoutDrive},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(c.path), c.want) << c.path;
}

TEST(ResolveRootedTest, PathsStayAsTheyAre) {
  for (std::string p : {"/home/u/x", "/", "rel", ""}) {
    auto r = ResolveRooted(p, "/base");
    EXPECT_EQ(r.path, p);
    EXPECT_TRUE(r.resolved);
  }
}

}  // namespace
}  // namespace internal::winpath
