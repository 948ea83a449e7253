/*
 * Checks the path rules first as text and then against real links on disk. The first two tests use
 * tables and touch no files: they cover containment, the accepted spelling, joining a word to a
 * directory, and expanding "~". The last builds a small tree with links that lead in, out, through
 * each other and nowhere, and compares what they resolve to. Functions that return an error are
 * tested with EXPECT_FALSE for success, since an empty error converts to false.
 */
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/programresume/trust/trust.h"

namespace internal::programresume::trust {
namespace {

TEST(TrustPaths, WithinAndForm) {
  struct Row {
    std::string root, path;
    bool allowEqual, want;
  };
  // Columns are root, path, allowEqual and the wanted answer. Rows that fail for their spelling
  // set allowEqual to true, so that equality can't be the reason for the refusal.
  const std::vector<Row> rows = {
      {"/home/me", "/home/me/code", false, true},
      {"/home/me", "/home/me", false, false},
      {"/home/me", "/home/me", true, true},
      {"/home/me", "/home/meow", true, false},   // a boundary is a slash
      {"/home/me", "/home/Me/code", true, false},  // byte for byte
      {"/", "/etc", false, true},
      {"/", "/", false, false},
      {"/", "/", true, true},
      {"/home/me", "/home/me/", true, false},      // not as written
      {"/home/me", "/home/me/./x", true, false},
      {"/home/me", "/home/me/../me/x", true, false},
      {"/home/me", "/home/me//x", true, false},
      {"/home/me", "home/me/x", true, false},
      {"", "/x", true, false},
      {"/a/b", "/a", true, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(within(r.root, r.path, r.allowEqual), r.want) << r.root << " " << r.path;
    // Resolved paths follow the same rules as written ones here, so one table serves both
    // functions.
    EXPECT_EQ(withinResolved(r.root, r.path, r.allowEqual), r.want);
  }
  // The explicit length 4 keeps the byte after the NUL; a plain literal would be cut to "/a",
  // which is a valid form.
  const std::pair<std::string, bool> forms[] = {
      {"/", true},          {"/a/b", true},       {"/a/./b", false}, {"/a/../b", false}, {"/a//b", false},
      {"/a/", false},       {"a/b", false},       {"", false},       {".", false},       {std::string("/a\0b", 4), false},
      {"/a b/c.d", true},   {"/.hidden", true},
  };
  for (const auto& [p, want] : forms) EXPECT_EQ(opensAsWritten(p), want) << p;
  EXPECT_FALSE(checkDirForm("/home/me/code"));
  EXPECT_EQ(checkDirForm("/home/me/code/").message(),
            "\"/home/me/code/\" can't be used as a directory. Write it as an absolute path without \".\" or \"..\" "
            "parts, doubled slashes or a trailing slash, as in /home/me/code");
  // LongPath changes nothing on this platform, even for a name with a tilde.
  EXPECT_EQ(LongPath("/a/~b"), "/a/~b");
}

TEST(TrustPaths, ResolvePathAndExpandDir) {
  EXPECT_EQ(resolvePath("/home/me", "code/app"), "/home/me/code/app");
  // The joined path is cleaned, so ".." climbs out of the directory. Staying inside it is a matter
  // for within, not for resolvePath.
  EXPECT_EQ(resolvePath("/home/me", "../x"), "/home/x");
  EXPECT_EQ(resolvePath("/home/me", "/etc/x"), "/etc/x");
  EXPECT_EQ(resolvePath("/home/me", "-v"), "");
  // The directory has to be in clean form: a trailing slash or a relative path gives an empty
  // result.
  EXPECT_EQ(resolvePath("/home/me/", "x"), "");
  EXPECT_EQ(resolvePath("relative", "x"), "");

  struct Row {
    std::string dir, home, path, err;
  };
  // Unlike checkDirForm, expandDir cleans what it is given: "~/code/../src/" becomes
  // "/home/me/src". A home is needed only for "~", so "/srv//app/." works with none, and a
  // relative home counts as unknown. The last row shows that a path can come back together with an
  // error, so callers must look at err first.
  const std::vector<Row> rows = {
      {"~", "/home/me", "/home/me", ""},
      {"~/code/../src/", "/home/me", "/home/me/src", ""},
      {"/srv//app/.", "", "/srv/app", ""},
      {"~", "", "", "\"~\" needs the server user's home directory, which is unknown"},
      {"~/x", "relative", "", "\"~/x\" needs the server user's home directory, which is unknown"},
      {"~bob", "/home/me", "", "\"~bob\": only ~ for your own home is supported"},
      {"code", "/home/me", "", "\"code\" must be absolute or start with ~"},
      {std::string("/a\0b", 4), "/home/me", std::string("/a\0b", 4),
       "\"/a\\x00b\" can't be used as a directory. Write it as an absolute path without \".\" or \"..\" parts, "
       "doubled slashes or a trailing slash, as in /home/me/code"},
  };
  for (const auto& r : rows) {
    auto got = expandDir(r.dir, r.home);
    EXPECT_EQ(got.path, r.path) << r.dir;
    EXPECT_EQ(got.err ? got.err.message() : "", r.err) << r.dir;
  }
}

TEST(TrustPaths, LinksOnDisk) {
  namespace fs = std::filesystem;
  // mkdtemp writes the final name into this buffer, so it has to be a mutable string.
  std::string tmpl = (fs::temp_directory_path() / "trust-XXXXXX").string();
  // The temporary directory may itself lie behind a link. The expectations below are built from
  // dir and compared with resolved paths, so dir has to be resolved first.
  const std::string dir = fs::canonical(::mkdtemp(tmpl.data())).string();
  fs::create_directories(dir + "/root/in/deep");
  fs::create_directories(dir + "/out");
  fs::create_directory_symlink(dir + "/out", dir + "/root/leak");        // inside, pointing out
  fs::create_directory_symlink(dir + "/root/in", dir + "/elsewhere");    // outside, pointing in
  fs::create_directory_symlink("in/deep", dir + "/root/rel");            // relative
  fs::create_directory_symlink(dir + "/root/rel", dir + "/root/chain");  // chained
  fs::create_directory_symlink(dir + "/nowhere", dir + "/root/dangling");
  fs::create_directory_symlink(dir + "/root", dir + "/rootlink");  // the rule's directory itself a link

  EXPECT_EQ(*evalLinks(dir + "/root/chain"), dir + "/root/in/deep");
  EXPECT_EQ(*evalLinks(dir + "/root/rel"), dir + "/root/in/deep");
  // realpath needs the whole path to exist, so a link to nowhere fails instead of giving its
  // target.
  auto dangling = evalLinks(dir + "/root/dangling");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().message(), "resolve " + dir + "/root/dangling: no such file or directory");

  EXPECT_FALSE(resolvedWithin(dir + "/root", dir + "/root/in/deep", false));
  // As text, "elsewhere" lies outside root, but it resolves to root/in and is accepted.
  EXPECT_FALSE(resolvedWithin(dir + "/root", dir + "/elsewhere", false));
  EXPECT_FALSE(resolvedWithin(dir + "/root", dir + "/root/chain", false));
  EXPECT_FALSE(resolvedWithin(dir + "/rootlink", dir + "/root/in", false));
  EXPECT_FALSE(resolvedWithin(dir + "/root", dir + "/rootlink", true));
  // The same pair passed with allowEqual set. Without it, equal paths count as outside, hence a
  // message that names one directory twice.
  EXPECT_EQ(resolvedWithin(dir + "/root", dir + "/rootlink", false).message(),
            dir + "/rootlink resolves to " + dir + "/root, which is outside " + dir + "/root");
  EXPECT_EQ(resolvedWithin(dir + "/root", dir + "/root/leak", true).message(),
            dir + "/root/leak resolves to " + dir + "/out, which is outside " + dir + "/root");
  EXPECT_EQ(resolvedWithin(dir + "/root", dir + "/root/dangling", true).message(),
            "resolve " + dir + "/root/dangling: no such file or directory");
  // Root is resolved before the path, so its error is the one returned.
  EXPECT_EQ(resolvedWithin(dir + "/missing", dir + "/root", true).message(),
            "resolve " + dir + "/missing: no such file or directory");

  const std::vector<std::string> roots = {dir + "/out", dir + "/root"};
  // "elsewhere" resolves to root/in: the first root refuses it and the second accepts it.
  EXPECT_FALSE(resolvedWithinAny(roots, dir + "/elsewhere"));
  // dir is the parent of both roots and lies in neither, so the error is the one for the first,
  // "out".
  EXPECT_EQ(resolvedWithinAny(roots, dir).message(),
            dir + " resolves to " + dir + ", which is outside " + dir + "/out");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace internal::programresume::trust
