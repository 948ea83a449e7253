/*
 * Tests MatchPath with a table of patterns and names, and Glob on a small tree made under /tmp.
 * The tree holds a dangling link, a name with brackets and a directory made unreadable for one
 * check, so that links, escapes and skipping are each met on a real file system.
 */
#include "base/fs/glob.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Glob, MatchTable) {
  struct Row {
    const char* pattern;
    const char* name;
    int want;  // 1 match, 0 no match, -1 ErrBadPattern
  } rows[] = {
      {"abc", "abc", 1},
      {"*", "abc", 1},
      {"*c", "abc", 1},
      {"a*", "a", 1},
      {"a*", "abc", 1},
      {"a*", "ab/c", 0},
      {"a*/b", "abc/b", 1},
      {"a*/b", "a/c/b", 0},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", 1},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", 1},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", 0},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", 0},
      {"a*b?c*x", "abxbbxdbxebxczzx", 1},
      {"a*b?c*x", "abxbbxdbxebxczzy", 0},
      {"ab[c]", "abc", 1},
      {"ab[b-d]", "abc", 1},
      {"ab[e-g]", "abc", 0},
      {"ab[^c]", "abc", 0},
      {"ab[^b-d]", "abc", 0},
      {"ab[^e-g]", "abc", 1},
      {"a\\*b", "a*b", 1},
      {"a\\*b", "ab", 0},
      {"a?b", "a\xc3\xa9" "b", 1},  // one character, two bytes
      {"a[^a]b", "a\xc3\xa9" "b", 1},
      {"[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", 1},
      {"a???b", "a\xc3\xa9" "b", 0},
      {"*x", "xxx", 1},
      {"a?b", "a/b", 0},
      {"a*b", "a/b", 0},
      {"[\\]a]", "]", 1},
      {"[\\-]", "-", 1},
      {"[x\\-]", "z", 0},
      {"[a-b-c]", "a", -1},
      {"[", "a", -1},
      {"[^", "a", -1},
      {"[^bc", "a", -1},
      {"a[", "a", -1},
      {"a[", "ab", -1},
      {"a[", "x", -1},  // malformed though the name fails earlier
      {"*x[", "a", -1},
      {"[]a]", "]", -1},
      {"[-]", "-", -1},
      {"[x-]", "x", -1},
      {"[-x]", "x", -1},
      {"\\", "a", -1},
      {"[a-]", "a", -1},
      {"a*", "", 0},
      {"*", "", 1},
      {"", "", 1},
      {"", "a", 0},
  };
  // In "a*b?c*x" against "abxbbxdbxebxczzx" the first "*" has to grow until "b?c" meets "bxc" near
  // the end, then the second takes "zz". With a final "y" no choice works.
  for (const auto& r : rows) {
    auto got = MatchPath(r.pattern, r.name);
    if (r.want < 0) {
      // got is true when it holds an answer, even the answer "no match"; the match itself is *got.
      EXPECT_FALSE(got) << r.pattern;
      if (!got) {
        EXPECT_EQ(got.error(), Error(ErrBadPattern)) << r.pattern;
      }
      continue;
    }
    // Ends the test here on an error, before *got would read a value that is not there.
    ASSERT_TRUE(got) << r.pattern;
    EXPECT_EQ(*got, r.want == 1) << r.pattern << " ~ " << r.name;
  }
}

TEST(Glob, OverTheFileSystemInLexicalOrder) {
  namespace sfs = std::filesystem;
  // A writable array, because mkdtemp replaces the X's in place; d is copied from it afterwards.
  char tmpl[] = "/tmp/jov-glob-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string d = tmpl;
  for (const char* f : {"b.log", "a.log", "c.txt", "sub1/x.log", "sub2/y.log", "sub2/z.txt", "locked/w.log",
                        "[lit].log"}) {
    sfs::create_directories(sfs::path(d + "/" + f).parent_path());
    std::ofstream(d + "/" + f) << "x";
  }
  // The target does not exist, so the link is found only if its own name counts and it is not
  // followed.
  sfs::create_symlink(d + "/nowhere", d + "/dangling.log");
  // Runs a pattern below d and cuts d and its slash off each result, so the expectations do not
  // depend on the random directory name.
  auto g = [&](std::string p) {
    auto r = Glob(d + "/" + p);
    // EXPECT, since ASSERT cannot be used in a function that returns a value; the test of r below
    // then guards the access.
    EXPECT_TRUE(r) << p;
    std::vector<std::string> rel;
    if (r) {
      for (auto& s : *r) rel.push_back(s.substr(d.size() + 1));
    }
    return rel;
  };
  using V = std::vector<std::string>;
  // "[" is 0x5b and "a" is 0x61, so the bracketed name sorts first.
  EXPECT_EQ(g("*.log"), (V{"[lit].log", "a.log", "b.log", "dangling.log"}));
  EXPECT_EQ(g("[ab].log"), (V{"a.log", "b.log"}));
  EXPECT_EQ(g("sub?/*.log"), (V{"sub1/x.log", "sub2/y.log"}));
  // The "*" also matches plain files such as a.log, which are then passed over as directories.
  EXPECT_EQ(g("*/z.*"), (V{"sub2/z.txt"}));
  // Without the escapes, "[lit]" would be a class that matches one of l, i or t.
  EXPECT_EQ(g("\\[lit\\].log"), (V{"[lit].log"}));
  EXPECT_EQ(g("c.txt"), (V{"c.txt"}));         // no pattern: itself
  EXPECT_EQ(g("missing.txt"), V{});            // or nothing
  EXPECT_EQ(g("dangling.log"), (V{"dangling.log"}));  // a link is not followed
  EXPECT_EQ(g("*.none"), V{});
  // Root may read a directory whatever its mode, so the check would fail there. The mode is put
  // back afterwards so that remove_all can empty the directory.
  if (::geteuid() != 0) {
    ::chmod((d + "/locked").c_str(), 0);
    EXPECT_EQ(g("locked/*"), V{});  // unreadable: skipped
    ::chmod((d + "/locked").c_str(), 0700);
  }
  auto bad = Glob(d + "/[x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), Error(ErrBadPattern));
  EXPECT_EQ(bad.error().message(), "syntax error in pattern");
  sfs::remove_all(d);
}

}  // namespace
}  // namespace base
