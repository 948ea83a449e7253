#include "internal/environ/environ.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace internal::environ {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "environ-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& rel, mode_t mode) const {
    std::string p = path_ + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};

TEST(EnvironTest, Get) {
  struct Case {
    List env;
    std::string name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{"A=1", "A=2"}, "A", "2"},
      {{"A=1", "a=2"}, "A", "1"},  // names compare exactly
      {{"A"}, "A", std::nullopt},  // an entry without "=" is no match
      {{"A="}, "A", ""},
      {{"A=x=y"}, "A", "x=y"},
      {{}, "A", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(c.env, c.name), c.want) << c.name;
}

TEST(EnvironTest, PrependPath) {
  struct Case {
    List env;
    std::vector<std::string> dirs;
    List want;
  };
  const Case cases[] = {
      {{"A=1"}, {"/a", "/b"}, {"A=1", "PATH=/a:/b"}},
      {{"PATH=/bin", "B=2"}, {"/a"}, {"PATH=/a:/bin", "B=2"}},
      {{"PATH="}, {"/a"}, {"PATH=/a:"}},
      {{"Path=/x"}, {"/a"}, {"Path=/x", "PATH=/a"}},
      {{"PATH=/bin"}, {}, {"PATH=/bin"}},
  };
  for (const auto& c : cases) EXPECT_EQ(PrependPath(c.env, c.dirs), c.want);
}

TEST(EnvironTest, LookPathNeedsAnAbsoluteExecutableRegularFile) {
  TempDir t;
  std::string exe = t.File("bin/prog", 0755);
  t.File("plain/prog", 0644);
  fs::create_directories(t.path() + "/dir/prog");
  std::string cwd = fs::current_path();
  fs::current_path(t.path());
  // A relative element must never be searched, even when it holds the name.
  List env{"PATH=:bin:" + t.path() + "/plain:" + t.path() + "/dir"};
  EXPECT_EQ(LookPath("prog", env), std::nullopt);
  env.push_back("PATH=bin::" + t.path() + "/dir:" + t.path() + "/bin:");
  EXPECT_EQ(LookPath("prog", env), exe);
  EXPECT_EQ(LookPath("missing", env), std::nullopt);
  fs::current_path(cwd);
}

TEST(EnvironTest, PathDirComparesTheFileItself) {
  TempDir t;
  std::string exe = t.File("real/prog", 0755);
  fs::create_directories(t.path() + "/links");
  fs::create_symlink(exe, t.path() + "/links/prog");
  t.File("other/prog", 0755);

  auto r = PathDir(t.path() + "/links/prog", {"PATH=" + t.path() + "/real"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->dir, fs::canonical(t.path() + "/real").string());
  EXPECT_TRUE(r->on_path);

  // Another file of the same name earlier on PATH is not the executable.
  r = PathDir(exe, {"PATH=" + t.path() + "/other:" + t.path() + "/real"});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->on_path);

  EXPECT_FALSE(PathDir(t.path() + "/nothing", {}).has_value());
}

}  // namespace
}  // namespace internal::environ
