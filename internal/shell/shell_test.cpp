#include "internal/shell/shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace internal::shell {
namespace {

namespace fs = std::filesystem;

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "shell-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string File(const std::string& rel, mode_t mode) {
    std::string p = dir_ + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string dir_;
};

TEST_F(ShellTest, DefaultIn) {
  std::string good = File("bin/zsh", 0755);
  std::string plain = File("bin/plain", 0644);
  std::string account = platformDefault().value_or(kFallback);
  struct Case {
    environ::List env;
    std::string want;
  };
  const Case cases[] = {
      {{"SHELL=" + good}, good},
      {{"SHELL=  " + good + "\t"}, good},
      {{"SHELL=" + good, "SHELL=zsh"}, account},  // the last entry counts; relative is refused
      {{"SHELL=" + plain}, account},
      {{"SHELL=" + dir_}, account},
      {{"SHELL="}, account},
      {{}, account},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultIn(c.env), c.want) << (c.env.empty() ? "" : c.env.back());
  EXPECT_FALSE(DefaultIn({}).empty());
}

TEST_F(ShellTest, DefaultWithFallsThrough) {
  std::string good = File("bin/fish", 0755);
  auto none = []() -> std::optional<std::string> { return std::nullopt; };
  auto env = [&](std::optional<std::string> v) { return [v](const std::string&) { return v; }; };
  EXPECT_EQ(defaultWith([] { return std::optional<std::string>("/p"); }, env(good), "/f"), "/p");
  EXPECT_EQ(defaultWith(none, env(" " + good + " "), "/f"), good);
  EXPECT_EQ(defaultWith(none, env("   "), "/f"), "/f");
  EXPECT_EQ(defaultWith(none, env(std::nullopt), "/f"), "/f");
}

TEST_F(ShellTest, LookPathInSkipsRelativeElements) {
  std::string exe = File("abs/tool", 0755);
  File("rel/tool", 0755);
  std::string cwd = fs::current_path();
  fs::current_path(dir_);
  EXPECT_FALSE(lookPathIn({"PATH=rel:.:"})("tool").has_value());
  auto found = lookPathIn({"PATH=rel:" + dir_ + "/abs"})("tool");
  fs::current_path(cwd);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, exe);
}

TEST_F(ShellTest, CommandLoginNamesArgumentZero) {
  for (bool login : {false, true}) {
    base::Cmd cmd = Command("/bin/sh", {"-c", "printf %s \"$0\""}, login);
    std::string out;
    cmd.stdout_ = base::Stream::Capture(&out);
    ASSERT_FALSE(cmd.Run());
    EXPECT_EQ(cmd.path, "/bin/sh");
    EXPECT_EQ(out, login ? "-sh" : "/bin/sh");
  }
}

}  // namespace
}  // namespace internal::shell
