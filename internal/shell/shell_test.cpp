/*
 * Tests the choice of shell, the PATH lookup, the login form of argument 0 and the reading of a
 * login PATH. Each test gets a temporary directory, made in SetUp and removed in TearDown, and
 * File fills it with small scripts of a chosen mode. The login test runs whichever of the listed
 * shells the machine has against a home directory of its own.
 */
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
    // mkdtemp writes the final name over the X's, so it needs a string it may change.
    std::string tmpl = (fs::temp_directory_path() / "shell-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string File(const std::string& rel, mode_t mode) {
    std::string p = dir_ + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    // The unnamed stream closes at the end of this statement, so the text is on file before the
    // mode is set.
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string dir_;
};

TEST_F(ShellTest, DefaultIn) {
  std::string good = File("bin/zsh", 0755);
  std::string plain = File("bin/plain", 0644);
  // The expected account shell is read from the machine running the test, and is kFallback where
  // no usable entry exists.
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
  // "/p" need not exist: what platform returns is passed on without a test.
  EXPECT_EQ(defaultWith([] { return std::optional<std::string>("/p"); }, env(good), "/f"), "/p");
  EXPECT_EQ(defaultWith(none, env(" " + good + " "), "/f"), good);
  EXPECT_EQ(defaultWith(none, env("   "), "/f"), "/f");
  EXPECT_EQ(defaultWith(none, env(std::nullopt), "/f"), "/f");
}

TEST_F(ShellTest, LookPathInSkipsRelativeElements) {
  std::string exe = File("abs/tool", 0755);
  File("rel/tool", 0755);
  std::string cwd = fs::current_path();
  // From inside dir_, "rel/tool" really is an executable, so the lookup can miss it only by
  // refusing relative elements.
  fs::current_path(dir_);
  EXPECT_FALSE(lookPathIn({"PATH=rel:.:"})("tool").has_value());
  auto found = lookPathIn({"PATH=rel:" + dir_ + "/abs"})("tool");
  // Restored before the ASSERT, which leaves the test at once when it fails.
  fs::current_path(cwd);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, exe);
}

TEST_F(ShellTest, CommandLoginNamesArgumentZero) {
  for (bool login : {false, true}) {
    // With no operand after the script, sh -c sets $0 to its own argument 0, so the output shows
    // what Command passed.
    base::Cmd cmd = Command("/bin/sh", {"-c", "printf %s \"$0\""}, login);
    std::string out;
    cmd.stdout_ = base::Stream::Capture(&out);
    ASSERT_FALSE(cmd.Run());
    EXPECT_EQ(cmd.path, "/bin/sh");
    EXPECT_EQ(out, login ? "-sh" : "/bin/sh");
  }
}

// Each shell runs its login scripts from a home of the test's own, whose
// scripts print noise and put a directory of their own in front of PATH.
TEST_F(ShellTest, LoginSearchPath) {
  const std::string home = dir_ + "/home";
  fs::create_directories(home + "/.config/fish");
  const char* kProfile = "echo login noise\nPATH=/jov-login:$PATH\nexport PATH\n";
  std::ofstream(home + "/.profile") << kProfile;
  std::ofstream(home + "/.zprofile") << kProfile;
  // fish reads config.fish in every run, so the is-login test makes the added directory proof of a
  // login shell.
  std::ofstream(home + "/.config/fish/config.fish") << "echo login noise\nstatus is-login; and set -gx PATH /jov-login $PATH\n";
  const char* old_home = ::getenv("HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  for (const char* sh : {"/bin/sh", "/bin/bash", "/usr/bin/zsh", "/usr/bin/fish"}) {
    if (::access(sh, X_OK) != 0) continue;
    SCOPED_TRACE(sh);
    auto got = LoginSearchPath(base::Background(), sh);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->starts_with("/jov-login:")) << *got;
    // A newline here would mean that noise or a marker line was taken as part of the PATH.
    EXPECT_EQ(got->find('\n'), std::string::npos) << *got;
  }
  ::unsetenv("XDG_CONFIG_HOME");
  if (old_home) ::setenv("HOME", saved.c_str(), 1);

  // These are refused by name before anything runs, so they need not be installed.
  for (const char* sh : {"/bin/tcsh", "nu", "/usr/bin/pwsh"}) {
    auto got = LoginSearchPath(base::Background(), sh);
    ASSERT_FALSE(got) << sh;
    EXPECT_TRUE(base::Is(got.error(), ErrUnsupportedShell)) << got.error().message();
    EXPECT_EQ(got.error().message(), std::string("unsupported shell: ") + sh);
  }
  // The base name "bash" passes the family check, so this error comes from trying to run the
  // missing file.
  auto missing = LoginSearchPath(base::Background(), dir_ + "/no/bash");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("as a login shell"), std::string::npos) << missing.error().message();
}

}  // namespace
}  // namespace internal::shell
