/*
 * Checks the atomic write on real directories under the system's temporary path, along with the
 * file helpers it builds on. Most write tests list the directory afterwards, so a temporary file
 * left behind shows up as an extra name. Failures come about in three ways: through the fault
 * hook, through a fill that returns an error, and through targets the system itself refuses.
 */
#include "base/fs/atomicfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs/files.h"

namespace base {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own and removes it in the destructor, which also runs when a
// failed ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "jov-atomic-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Dot files are listed too, which is what makes a forgotten temporary file visible. Sorting
  // makes the result comparable.
  std::vector<std::string> Names(const std::string& dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
  return st.st_mode & 07777;
}

TEST(WriteFileAtomic, CreatesFileAndParentsWithPrivateModes) {
  TempDir tmp;
  const std::string path = tmp.path() + "/a/b/state.json";
  const mode_t old_umask = umask(0);  // the modes must not depend on the umask
  Error err = WriteFileAtomic(path, "{\"v\":1}\n");
  // Put back before the first ASSERT, so a failure cannot leave the process with a umask of 0.
  umask(old_umask);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(*ReadFile(path), "{\"v\":1}\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(tmp.path() + "/a"), 0700u);
  EXPECT_EQ(ModeOf(tmp.path() + "/a/b"), 0700u);
  EXPECT_EQ(tmp.Names(tmp.path() + "/a/b"), std::vector<std::string>{"state.json"});
}

TEST(WriteFileAtomic, ReplacesContentAndAppliesMode) {
  TempDir tmp;
  const std::string path = tmp.path() + "/f";
  // The long first content would leave a tail of x after "short" if the file were overwritten in
  // place without being cut.
  ASSERT_FALSE(WriteFileAtomic(path, std::string(100000, 'x')));
  ASSERT_FALSE(WriteFileAtomic(path, "short", 0644));
  EXPECT_EQ(*ReadFile(path), "short");
  EXPECT_EQ(ModeOf(path), 0644u);
  ASSERT_FALSE(WriteFileAtomic(path, ""));
  EXPECT_EQ(*ReadFile(path), "");
  EXPECT_EQ(tmp.Names(tmp.path()), std::vector<std::string>{"f"});
}

TEST(WriteFileAtomic, FailureBeforeRenameKeepsOldFileAndLeavesNoTemp) {
  for (auto step : {detail::AtomicWriteStep::kWrite, detail::AtomicWriteStep::kSync, detail::AtomicWriteStep::kRename}) {
    TempDir tmp;
    const std::string path = tmp.path() + "/state";
    ASSERT_FALSE(WriteFileAtomic(path, "old content"));

    // The hook is a plain function pointer, so the lambda can capture nothing and shares its data
    // through statics. They outlive each round and are therefore set again at its start.
    static detail::AtomicWriteStep fail_at;
    static std::string seen_temp;
    fail_at = step;
    seen_temp.clear();
    detail::SetAtomicWriteFault([](detail::AtomicWriteStep s, const std::string& temp) -> Error {
      seen_temp = temp;
      // By the rename step the temporary file holds the whole new content.
      if (s == fail_at) return Errno(ENOSPC);
      return {};
    });
    Error err = WriteFileAtomic(path, "new content");
    // The hook is global, so it is taken off before any check can leave the test and make later
    // writes fail.
    detail::SetAtomicWriteFault(nullptr);

    ASSERT_TRUE(err);
    EXPECT_TRUE(base::ErrnoOf(err) == ENOSPC);
    EXPECT_NE(err.message().find("writing " + path + ": "), std::string::npos) << err.message();
    EXPECT_EQ(*ReadFile(path), "old content");
    // Shows that the hook was reached; an empty name would let the next check pass without testing
    // anything.
    EXPECT_FALSE(seen_temp.empty());
    EXPECT_FALSE(fs::exists(seen_temp));
    EXPECT_EQ(tmp.Names(tmp.path()), std::vector<std::string>{"state"});
  }
}

TEST(WriteFileAtomicFunc, StreamsTheContentAndAFailedFillLeavesNothing) {
  TempDir tmp;
  const std::string path = tmp.path() + "/d/blob";
  std::string seen;
  AtomicWriteOptions opts{.temp_prefix = ".x-", .temp_suffix = ".tmp", .sync = false};
  ASSERT_FALSE(WriteFileAtomicFunc(
      path,
      [&](Writer& w) {
        // The directory was made for this write, so the temporary file is its only entry while
        // fill runs.
        seen = tmp.Names(tmp.path() + "/d")[0];
        if (Error err = w.Write("part one, ").err) return err;
        return w.Write("part two").err;
      },
      opts));
  EXPECT_EQ(*ReadFile(path), "part one, part two");
  EXPECT_TRUE(seen.starts_with(".x-") && seen.ends_with(".tmp")) << seen;
  Error boom = New("fill failed");
  Error err = WriteFileAtomicFunc(
      path,
      [&](Writer& w) {
        (void)w.Write("half");
        return boom;
      },
      opts);
  // The fill's own error stays reachable under the added path and step.
  EXPECT_TRUE(Is(err, boom));
  EXPECT_EQ(*ReadFile(path), "part one, part two");
  EXPECT_EQ(tmp.Names(tmp.path() + "/d"), std::vector<std::string>{"blob"});
}

TEST(WriteFileAtomicFunc, DirectoryModeAndDecimalNames) {
  TempDir tmp;
  const std::string path = tmp.path() + "/shared/list.json";
  std::string seen;
  AtomicWriteOptions opts{
      .mode = 0644, .temp_prefix = ".list.json-", .temp_suffix = ".tmp", .dir_mode = 0755, .decimal_random = true};
  ASSERT_FALSE(WriteFileAtomicFunc(
      path,
      [&](Writer& w) {
        seen = tmp.Names(tmp.path() + "/shared")[0];
        return w.Write("{}").err;
      },
      opts));
  struct stat st{};
  ASSERT_EQ(stat((tmp.path() + "/shared").c_str(), &st), 0);
  // umask can be read only by setting it, so it is set to 0 and put back at once.
  mode_t mask = umask(0);
  umask(mask);
  // The directory's mode passes through mkdir and is cut by the umask, while the file's is set
  // with fchmod and is not. Under a umask of 077 the directory gets 0700 and the file still 0644.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_TRUE(seen.starts_with(".list.json-") && seen.ends_with(".tmp")) << seen;
  // The prefix has 11 characters and the suffix 4, 15 together. For ".list.json-42.tmp", 17 long,
  // this takes 2 characters from index 11, "42".
  std::string digits = seen.substr(11, seen.size() - 15);
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << seen;
}

TEST(WriteFileAtomic, RealFailuresAreWrappedAndCleanedUp) {
  TempDir tmp;
  // The target is a directory: the rename fails, the temporary file goes.
  const std::string dir_target = tmp.path() + "/taken";
  ASSERT_EQ(mkdir(dir_target.c_str(), 0700), 0);
  Error err = WriteFileAtomic(dir_target, "x");
  ASSERT_TRUE(err);
  // rfind with position 0 matches only at the start, so this is a prefix test; the system's own
  // reason after it is left open.
  EXPECT_EQ(err.message().rfind("writing " + dir_target + ": renaming temporary file: ", 0), 0u) << err.message();
  EXPECT_EQ(tmp.Names(tmp.path()), std::vector<std::string>{"taken"});

  // A parent that is a file cannot become a directory.
  ASSERT_FALSE(WriteFileAtomic(tmp.path() + "/file", "x"));
  err = WriteFileAtomic(tmp.path() + "/file/child", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "writing " + tmp.path() + "/file/child: creating directory: mkdir " + tmp.path() +
                               "/file: not a directory");
}

TEST(Fs, ErrorsAnswerSentinels) {
  TempDir tmp;
  auto missing = ReadFile(tmp.path() + "/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_FALSE(Is(missing.error(), ErrExist));
  EXPECT_EQ(missing.error().message(), "open " + tmp.path() + "/nope: no such file or directory");
  // The typed error is still reachable behind the Result, so callers can ask for the operation or
  // the errno without parsing the text.
  const auto* pe = As<PathError>(missing.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Op(), "open");
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
  // Wrapped further, the meaning is still found.
  Error wrapped = Errorf("loading state: {}", missing.error());
  EXPECT_TRUE(Is(wrapped, ErrNotExist));
  EXPECT_TRUE(Is(Errno(EEXIST), ErrExist));
  EXPECT_TRUE(Is(Errno(EACCES), ErrPermission));
  EXPECT_EQ(Errno(EACCES).message(), "permission denied");
}

TEST(Fs, ReadFileReadsWholeFilesOfEverySize) {
  TempDir tmp;
  // The sizes include one byte below, exactly at and one byte above 16384, where a reader working
  // in blocks could drop or repeat data.
  for (size_t size : {size_t(0), size_t(1), size_t(16383), size_t(16384), size_t(16385), size_t(100000)}) {
    std::string content(size, '\0');
    // The pattern repeats every 26 bytes, which does not divide 16384 (the remainder is 4), so a
    // block that is lost or doubled shifts the letters and shows.
    for (size_t i = 0; i < size; i++) content[i] = static_cast<char>('a' + i % 26);
    const std::string path = tmp.path() + "/f" + std::to_string(size);
    ASSERT_FALSE(WriteFileAtomic(path, content, 0600));
    auto got = ReadFile(path);
    ASSERT_TRUE(got.has_value()) << size;
    EXPECT_EQ(*got, content) << size;
  }
  // /proc tells no size: the file is still read to its end.
  auto status = ReadFile("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("Name:"), std::string::npos);
  EXPECT_EQ(status->back(), '\n');
}

TEST(Fs, PathParts) {
  struct Case {
    std::string_view path, dir, base;
  };
  // A trailing slash is treated differently by the two: "a/b/" has the directory "a/b" but the
  // base "b", so joining the parts does not always give the path back.
  const Case cases[] = {
      {"a/b/c", "a/b", "c"}, {"/x", "/", "x"}, {"x", ".", "x"}, {"/a//b", "/a", "b"}, {"a/b/", "a/b", "b"}, {"/", "/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dir(c.path), c.dir) << c.path;
    EXPECT_EQ(Base(c.path), c.base) << c.path;
  }
}

// An existing directory counts as success, which WriteFileAtomicFunc relies on because it calls
// MkdirAll on every write. A trailing slash is accepted too.
TEST(Fs, MkdirAllAcceptsExistingDirectory) {
  TempDir tmp;
  EXPECT_FALSE(MkdirAll(tmp.path(), 0700));
  EXPECT_FALSE(MkdirAll(tmp.path() + "/x/y/", 0700));
  EXPECT_TRUE(fs::is_directory(tmp.path() + "/x/y"));
}

}  // namespace
}  // namespace base
