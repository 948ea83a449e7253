/*
 * Exercises path validation, the directory-backed FS, Copy and WriteFile against real temporary
 * directories. Put, Get and Perm go to the disk without the FS under test, so a test can plant
 * links or pipes beforehand and check afterwards what really landed. Tests built on BothResolvers
 * run twice, switching a setting that outlives each FS and is restored after each run.
 * StaleListing and FailingFS stand in for a tree or a file that misbehaves in ways a plain
 * directory would not show on demand.
 */
#include "sdk/fsx/fsx.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/fs/files.h"

namespace sdk::fsx {
namespace {

namespace stdfs = std::filesystem;

// A fresh directory, removed afterwards.
class TempDir {
 public:
  // mkdtemp replaces the six X characters in tmpl itself, which is why tmpl must be a writable
  // string and is stored only after the call.
  TempDir() {
    std::string tmpl = (stdfs::temp_directory_path() / "fsx_test.XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor. remove_all
  // deletes symbolic links themselves and does not follow them, so links planted by a test cost
  // nothing outside the directory.
  ~TempDir() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

void Put(const stdfs::path& p, std::string_view content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

// A missing file yields a marker text instead of an error, so a comparison with the expected
// content fails with a readable message.
std::string Get(const stdfs::path& p) {
  auto text = base::ReadFile(p.string());
  return text ? *text : "<missing>";
}

// lstat looks at the entry itself, so a link put where a file was expected would not pass on its
// target's permissions.
unsigned Perm(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Runs a test body with openat2 and with the element-by-element fallback.
class BothResolvers : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { detail::SetOpenat2Disabled(GetParam()); }
  // Runs even when an assertion ended the test early; otherwise later tests would silently use the
  // fallback too.
  void TearDown() override { detail::SetOpenat2Disabled(false); }
};
INSTANTIATE_TEST_SUITE_P(Fsx, BothResolvers, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fallback" : "Openat2"; });

TEST(Localize, Table) {
  struct Case {
    std::string path;
    bool ok;
  };
  // "dot./x" shows that elements before the last are checked as well. The NUL case passes its
  // length, 8, because a string built from the bare literal would end at "nul".
  const Case cases[] = {
      {"state.json", true},
      {"a/b.c/state.v2.json", true},
      {".hidden", true},
      {"", false},
      {".", false},
      {"/abs", false},
      {"trailing/", false},
      {"a//b", false},
      {"a/../b", false},
      {"..", false},
      {"a/./b", false},
      {"back\\slash", false},
      {"dot./x", false},
      {"x/space ", false},
      {"x/dots...", false},
      {std::string("nul\0byte", 8), false},
  };
  for (const auto& c : cases) {
    auto got = Localize(c.path);
    EXPECT_EQ(bool(got), c.ok) << c.path;
    if (got) {
      EXPECT_EQ(*got, c.path);
    } else {
      EXPECT_EQ(got.error().message(), "invalid argument") << c.path;
    }
  }
}

TEST_P(BothResolvers, CreateMakesPrivateDirectoriesAndTruncates) {
  TempDir tmp;
  auto fs = DirFS(tmp.path().string());
  ASSERT_FALSE(WriteFile(*fs, "a/b/state.json", "first, longer content"));
  EXPECT_EQ(Perm(tmp.path() / "a"), 0700u);
  EXPECT_EQ(Perm(tmp.path() / "a/b"), 0700u);
  EXPECT_EQ(Perm(tmp.path() / "a/b/state.json"), 0600u);
  // The second text has 6 bytes and the first 21, so without truncation the file would read
  // "second longer content".
  ASSERT_FALSE(WriteFile(*fs, "a/b/state.json", "second"));
  EXPECT_EQ(Get(tmp.path() / "a/b/state.json"), "second");
  auto back = fs->ReadFile("a/b/state.json");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "second");
  auto info = fs->Stat("a/b/state.json");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Size, 6);
  EXPECT_EQ(info->Type, FileType::kRegular);
  EXPECT_EQ(info->Name, "state.json");
}

TEST(DirFS, CreateFailures) {
  struct Case {
    std::string dir;
    std::string path;
    std::string error;
  };
  TempDir tmp;
  Put(tmp.path() / "file", "x");
  // The second case has both an empty root and a bad path and expects "invalid argument": the path
  // is judged before the root. The fourth shows that a missing root is not created, unlike missing
  // parents below it.
  const Case cases[] = {
      {"", "state.json", "create state.json: fsx: DirFS with empty root"},
      {"", "a/../b", "create a/../b: invalid argument"},
      {tmp.path().string(), "dir/", "create dir/: invalid argument"},
      {(tmp.path() / "missing").string(), "state.json", "create state.json: no such file or directory"},
      {tmp.path().string(), "file/state.json", "create file/state.json: not a directory"},
  };
  for (const auto& c : cases) {
    // The FS is a temporary destroyed at the end of this statement, so the error has to stay
    // usable without it.
    auto f = DirFS(c.dir)->Create(c.path);
    ASSERT_FALSE(f) << c.path;
    EXPECT_EQ(f.error().message(), c.error);
    const auto* pe = base::As<base::PathError>(f.error());
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->Op(), "create");
    EXPECT_EQ(pe->Path(), c.path);
  }
  // The sentinel must remain findable inside the path error that wraps it.
  EXPECT_TRUE(base::Is(DirFS("")->Create("x").error(), ErrEmptyRoot));
}

// Links inside the root that point out of it, by every route a create or a
// read could take: as the file, as a parent, dangling, absolute.
TEST_P(BothResolvers, LinksCannotLeadOutOfTheRoot) {
  TempDir tmp;
  const stdfs::path root = tmp.path() / "root";
  const stdfs::path outside = tmp.path() / "outside";
  Put(outside / "secret", "keep");
  Put(root / "inside/real", "in");
  stdfs::create_directory_symlink("../outside", root / "out");
  stdfs::create_symlink(outside / "secret", root / "abs");
  stdfs::create_symlink("../outside/new", root / "dangling");
  stdfs::create_directory_symlink("../outside/newdir", root / "dangling_dir");
  auto fs = DirFS(root.string());

  // The dangling links matter because an ordinary creating open follows them and would make the
  // missing target outside the root.
  for (std::string path : {"out/state.json", "out/deeper/state.json", "abs", "dangling", "dangling_dir/state.json"}) {
    auto f = fs->Create(path);
    EXPECT_FALSE(f) << path;
  }
  // Create truncates, so intact content proves that "abs" was refused before its target was opened
  // for writing.
  EXPECT_EQ(Get(outside / "secret"), "keep");
  EXPECT_FALSE(stdfs::exists(outside / "state.json"));
  EXPECT_FALSE(stdfs::exists(outside / "deeper"));
  EXPECT_FALSE(stdfs::exists(outside / "new"));
  EXPECT_FALSE(stdfs::exists(outside / "newdir"));

  EXPECT_FALSE(fs->Open("out/secret"));
  EXPECT_FALSE(fs->ReadFile("abs"));
  EXPECT_FALSE(fs->ReadDir("out"));
  EXPECT_FALSE(fs->Stat("out/secret"));
  auto up = fs->Open("../outside/secret");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "open ../outside/secret: invalid argument");
  // A real file inside still reads, so the refusals above are not the result of a tree that fails
  // everything.
  EXPECT_EQ(*fs->ReadFile("inside/real"), "in");
}

TEST(DirFS, LinksThatStayInsideAreFollowedOnRead) {
  TempDir tmp;
  Put(tmp.path() / "sub/file", "content");
  stdfs::create_symlink("sub/file", tmp.path() / "link");
  auto fs = DirFS(tmp.path().string());
  auto text = fs->ReadFile("link");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "content");
  auto entries = fs->ReadDir(".");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].Name, "link");
  EXPECT_EQ((*entries)[0].Type, FileType::kSymlink);
  EXPECT_EQ((*entries)[1].Name, "sub");
  EXPECT_EQ((*entries)[1].Type, FileType::kDirectory);
}

TEST(Copy, CopiesRegularFilesInOrder) {
  TempDir src, dst;
  Put(src.path() / "a/one", "1");
  Put(src.path() / "b/two", "2");
  // Copy makes directories only along with a file, so the empty "c" must not appear in the
  // destination.
  stdfs::create_directory(src.path() / "c");
  auto from = DirFS(src.path().string());
  auto to = DirFS(dst.path().string());
  ASSERT_FALSE(Copy(*to, *from));
  EXPECT_EQ(Get(dst.path() / "a/one"), "1");
  EXPECT_EQ(Get(dst.path() / "b/two"), "2");
  EXPECT_FALSE(stdfs::exists(dst.path() / "c"));
}

TEST(Copy, StopsAtWhatIsNotARegularFile) {
  struct Case {
    std::string name;
    void (*make)(const stdfs::path& at);
  };
  // The link resolves from b to a/one, a regular file within the root, so it is refused for being
  // a link and not for escaping.
  const Case cases[] = {
      {"symlink", [](const stdfs::path& at) { stdfs::create_symlink("../a/one", at); }},
      {"fifo", [](const stdfs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir src, dst;
    Put(src.path() / "a/one", "1");
    stdfs::create_directory(src.path() / "b");
    c.make(src.path() / "b/odd");
    // "c" sorts after "b/odd", so its absence from the destination shows that the copy stopped
    // there instead of skipping one entry.
    Put(src.path() / "c/three", "3");
    auto from = DirFS(src.path().string());
    auto to = DirFS(dst.path().string());
    base::Error err = Copy(*to, *from);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "copy b/odd: not a regular file");
    EXPECT_TRUE(base::Is(err, ErrNotRegularFile));
    EXPECT_EQ(Get(dst.path() / "a/one"), "1");
    EXPECT_FALSE(stdfs::exists(dst.path() / "c"));
  }
}

// A tree whose listing is out of date: what the walk saw as a regular file
// is a named pipe by the time it is opened. The copy must refuse it, not
// wait for a writer.
class StaleListing final : public ReadFS {
 public:
  explicit StaleListing(std::unique_ptr<FS> fs) : fs_(std::move(fs)) {}
  base::Result<std::unique_ptr<ReadableFile>> Open(std::string_view p) override { return fs_->Open(p); }
  // Must be forwarded: the inherited default calls Open, which would lose the promise not to wait
  // on a pipe.
  base::Result<std::unique_ptr<ReadableFile>> OpenNoFollow(std::string_view p) override {
    return fs_->OpenNoFollow(p);
  }
  base::Result<std::vector<DirEntry>> ReadDir(std::string_view p) override {
    auto entries = fs_->ReadDir(p);
    if (entries) {
      // Only kOther is disguised; directories and links keep their type, so the walk itself still
      // works as usual.
      for (auto& e : *entries) e.Type = e.Type == FileType::kOther ? FileType::kRegular : e.Type;
    }
    return entries;
  }

 private:
  std::unique_ptr<FS> fs_;
};

TEST(Copy, PipeSwappedInAfterTheWalkIsRefused) {
  TempDir src, dst;
  ASSERT_EQ(::mkfifo((src.path() / "pipe").c_str(), 0600), 0);
  StaleListing from(DirFS(src.path().string()));
  auto to = DirFS(dst.path().string());
  base::Error err = Copy(*to, from);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "copy pipe: not a regular file");
  EXPECT_FALSE(stdfs::exists(dst.path() / "pipe"));
}

class FailingFile final : public WritableFile {
 public:
  explicit FailingFile(bool* closed) : closed_(closed) {}
  // This override hides the string_view overload of the base class, which the using-declaration
  // brings back.
  base::Result<size_t> Write(std::span<const uint8_t>) override { return base::Unexpected(base::New("write failed")); }
  using WritableFile::Write;
  base::Error Close() override {
    *closed_ = true;
    return base::New("close failed");
  }

 private:
  bool* closed_;
};

class FailingFS final : public CreateFS {
 public:
  base::Result<std::unique_ptr<WritableFile>> Create(std::string_view) override {
    // The file keeps a pointer to the flag in this FS, so the FS must outlive it.
    return std::unique_ptr<WritableFile>(std::make_unique<FailingFile>(&closed));
  }
  // Kept here and not in the file, which WriteFile owns and destroys before the test can look.
  bool closed = false;
};

// Both steps fail with different messages, which shows which one is reported; the flag shows that
// Close ran even after the failed write.
TEST(WriteFile, WriteFailureWinsOverCloseFailure) {
  FailingFS fs;
  base::Error err = WriteFile(fs, "state.json", "data");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "write failed");
  EXPECT_TRUE(fs.closed);
}

}  // namespace
}  // namespace sdk::fsx
