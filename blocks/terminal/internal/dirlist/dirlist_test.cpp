/*
 * Checks path resolution and encoded lengths against tables, and listings against real
 * directories. Each ListTest case builds its tree in a directory of its own, lists it through L,
 * which sorts the entries, and has it removed by TearDown. The cases cover links, prefix matching,
 * both limits, the failure statuses and cancellation.
 */
#include "blocks/terminal/internal/dirlist/dirlist.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace blocks::terminal::internal::dirlist {
namespace {

namespace fs = std::filesystem;

// A non-empty err selects the failure check. Several rows leave a base empty on purpose: an
// absolute path needs neither base, and "~/a/./b" needs no cwd. "~" without a home fails even
// though cwd is known.
TEST(Resolve, Paths) {
  struct Case {
    std::string path, home, cwd, want, err;
  } cases[] = {
      {"", "/home/u", "/work", "/work", ""},
      {"src/../lib/", "/home/u", "/work", "/work/lib", ""},
      {"~", "/home/u", "/work", "/home/u", ""},
      {"~/a/./b", "/home/u", "", "/home/u/a/b", ""},
      {"~bob/x", "/home/u", "/work", "/work/~bob/x", ""},
      {"/etc//x/..", "", "", "/etc", ""},
      {"/C:/x", "", "", "/C:/x", ""},
      {"~", "", "/work", "", "resolving \"~\": home directory is unknown"},
      {"rel", "/home/u", "", "", "resolving \"rel\": working directory is unknown"},
  };
  for (const auto& c : cases) {
    auto got = Resolve(c.path, c.home, c.cwd);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.path;
  }
}

// Each total includes the two quotes: "\x01" is 2 + 6, the two-byte letter 2 + 2, U+2028 2 + 6,
// and the undecodable byte 2 + 3.
TEST(EncodedLen, Table) {
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {
      {"", 2}, {"abc", 5}, {"a\"b", 6}, {"\t", 4}, {"\x01", 8}, {"<&>", 20},
      {"\xc3\xa9", 4}, {"\xe2\x80\xa8", 8}, {"\xff", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodedLen(c.text), c.want) << c.text;
}

struct ListTest : ::testing::Test {
  // Process id and test name keep cases that run at the same time out of each other's trees.
  fs::path dir = fs::temp_directory_path() / ("jov-dirlist-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override {
    // Access is given back first, as a directory with mode 0 could not be entered for removal. The
    // iterator descends only when it advances, after the loop body has restored the directory.
    // Links are passed over because changing permissions would follow them.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
    for (auto& e : fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied))
      if (e.is_directory() && !e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir);
  }
  Listing L(const fs::path& p, bool files = false, std::string prefix = "", int limit = 2000,
            int64_t budget = 48128) {
    auto r = List(base::Background(), p.string(), files, prefix, limit, budget);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    // readdir promises no order, and the tests compare whole vectors.
    std::sort(r->entries.begin(), r->entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return *r;
  }
};

TEST_F(ListTest, EntriesAndLinks) {
  fs::create_directories(dir / "Src");
  fs::create_directories(dir / "build");
  std::ofstream(dir / "README.md") << "x";
  fs::create_symlink(dir / "Src", dir / "srclink");
  fs::create_symlink(dir / "README.md", dir / "readme.link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  auto dirs = L(dir);
  EXPECT_EQ(dirs.status, "ok");
  // Capitals sort before small letters. "dangling" is absent here and from the list with files,
  // because following it fails.
  EXPECT_EQ(dirs.entries, (std::vector<Entry>{{"Src", false, false}, {"build", false, false}, {"srclink", true, false}}));
  auto all = L(dir, true);
  EXPECT_EQ(all.entries, (std::vector<Entry>{{"README.md", false, true},
                                             {"Src", false, false},
                                             {"build", false, false},
                                             {"readme.link", true, true},
                                             {"srclink", true, false}}));
  // Both sides are folded, so "SR" matches "Src" as well as "srclink".
  auto pre = L(dir, true, "SR");
  EXPECT_EQ(pre.entries, (std::vector<Entry>{{"Src", false, false}, {"srclink", true, false}}));
  auto one = L(dir, false, "", 1);
  EXPECT_EQ(one.entries.size(), 1u);
  EXPECT_TRUE(one.truncated);
  // "build" is the only match, so the limit of 1 is reached but not exceeded, and nothing was left
  // out.
  auto exact = L(dir / "Src" / "..", false, "b", 1);
  EXPECT_EQ(exact.entries.size(), 1u);
  EXPECT_FALSE(exact.truncated);
}

TEST_F(ListTest, Statuses) {
  std::ofstream(dir / "file.txt") << "x";
  fs::create_directories(dir / "locked");
  ::chmod((dir / "locked").c_str(), 0);
  ::mkfifo((dir / "fifo").c_str(), 0600);
  struct Case {
    fs::path p;
    Status want;
  } cases[] = {
      {dir / "file.txt", "not_dir"},
      {dir / "file.txt" / "b", "not_dir"},
      {dir / "no" / "such" / "dir", "missing"},
      {dir / "fifo", "not_dir"},
  };
  for (const auto& c : cases) {
    auto l = L(c.p);
    EXPECT_EQ(l.status, c.want) << c.p;
    EXPECT_TRUE(l.entries.empty());
  }
  // Root passes permission checks, so the status can only be expected for other users.
  if (::geteuid() != 0) { EXPECT_EQ(L(dir / "locked").status, "denied"); }
}

TEST_F(ListTest, AHugeDirectoryIsCutAtTheBudget) {
  for (int i = 0; i < 1500; i++) fs::create_directory(dir / (std::string(100, 'd') + std::to_string(i)));
  // Names of 101 to 104 bytes cost 113 to 116 each with quotes, field name and comma, so the
  // budget is spent after somewhat more than 410 entries, long before the count limit.
  auto l = L(dir, false, "", 2000, 48128 - 40);
  EXPECT_TRUE(l.truncated);
  EXPECT_LT(l.entries.size(), 2000u);
  int64_t size = 2;
  // The same sum as in List, without its link and file terms, since all entries here are plain
  // directories.
  for (size_t i = 0; i < l.entries.size(); i++) size += EncodedLen(l.entries[i].name) + 9 + (i ? 1 : 0);
  EXPECT_LE(size, 48128 - 40);
  auto cancelled = base::WithCancel(base::Background());
  cancelled.cancel();
  // The context is checked before the first read, and cancellation is an error, not a status.
  EXPECT_FALSE(List(cancelled.ctx, dir.string(), false, "", 2000, 48128));
}

}  // namespace
}  // namespace blocks::terminal::internal::dirlist
