#include "blocks/terminal/command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "blocks/terminal/internal/term/terminal.h"
#include "blocks/terminal/testing.h"

namespace blocks::terminal {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr uint64_t kSecond = 10000000;  // in 100 ns units

}  // namespace
void PrintTo(const CommandResult& r, std::ostream* os) { *os << "{" << r.pid << ", \"" << r.name << "\", " << r.wrapper << "}"; }
namespace {

ProcessEntry E(uint32_t pid, uint32_t parent, uint64_t created, uint32_t group = 0) {
  return ProcessEntry{pid, parent, created, false, group};
}

TEST(CommandTest, WalksOfThePartsLists) {
  const uint64_t t0 = 1000 * kSecond;
  struct Case {
    std::string name;
    std::vector<ProcessEntry> entries;
    uint32_t child;
    bool childIsShell;
    std::map<uint32_t, std::string> names;
    std::set<uint32_t> wrappers;  // pids whose node runs a package manager
    std::optional<uint32_t> group;
    CommandResult want;
  } cases[] = {
      {"shell at its prompt", {E(10, 1, t0)}, 10, true, {}, {}, {}, {10, "", false}},
      {"shell at its prompt, named", {E(10, 1, t0)}, 10, false, {{10, "bash"}}, {}, {}, {10, "", false}},
      {"sudo runs vim",
       {E(10, 1, t0), E(11, 10, t0 + kSecond), E(12, 11, t0 + 2 * kSecond)},
       10, true, {{11, "sudo"}, {12, "vim"}}, {}, {}, {12, "", true}},
      {"npm runs a node server",
       {E(10, 1, t0), E(11, 10, t0 + kSecond), E(12, 11, t0 + 2 * kSecond)},
       10, true, {{11, "node"}, {12, "node"}}, {11}, {}, {12, "", true}},
      {"node runs app.js", {E(10, 1, t0), E(11, 10, t0 + kSecond)}, 10, true, {{11, "node"}}, {}, {},
       {11, "", false}},
      {"a pipeline started within 0.1 s",
       {E(10, 1, t0), E(11, 10, t0 + kSecond), E(12, 10, t0 + kSecond + kSecond / 20),
        E(13, 10, t0 + kSecond + kSecond / 10)},
       10, true, {{11, "a"}, {12, "b"}, {13, "c"}}, {}, {}, {11, "", false}},
      {"b started 0.3 s after a",
       {E(10, 1, t0), E(11, 10, t0 + kSecond), E(12, 10, t0 + kSecond + 3 * kSecond / 10),
        E(13, 10, t0 + kSecond + 4 * kSecond / 10)},
       10, true, {{11, "a"}, {12, "b"}, {13, "c"}}, {}, {}, {12, "", false}},
      {"names compare without case and .exe",
       {E(10, 1, t0), E(11, 10, t0 + kSecond), E(12, 11, t0 + 2 * kSecond)}, 10, true,
       {{11, "BASH.EXE"}, {12, "vim"}}, {}, {}, {12, "", false}},
      {"the child has exited: the oldest orphan",
       {E(20, 1, t0 + 2 * kSecond), E(21, 1, t0 + 3 * kSecond)}, 10, true, {{20, "server"}, {21, "other"}}, {}, {},
       {20, "", false}},
      {"a reused pid is no parent", {E(10, 1, t0 + 5 * kSecond), E(11, 10, t0)}, 10, true, {{11, "vim"}}, {}, {},
       {11, "", false}},
      {"a background job is no child of the foreground group",
       {E(10, 1, t0, 10), E(11, 10, t0 + kSecond, 11)}, 10, true, {{11, "sleep"}}, {}, 10u, {10, "", false}},
      {"a foreground job is", {E(10, 1, t0, 10), E(11, 10, t0 + kSecond, 10)}, 10, true, {{11, "sleep"}}, {}, 10u,
       {11, "", false}},
      {"a name that cannot be read ends the walk",
       {E(10, 1, t0), E(11, 10, t0 + kSecond), E(12, 11, t0 + 2 * kSecond)}, 10, true, {}, {}, {}, {11, "", false}},
      {"a program with two children is the command",
       {E(10, 1, t0), E(11, 10, t0 + kSecond), E(12, 11, t0 + 2 * kSecond), E(13, 11, t0 + 3 * kSecond)}, 10, true,
       {{11, "make"}, {12, "cc"}, {13, "cc"}}, {}, {}, {11, "make", false}},
      {"a wrapper with two children is the command",
       {E(10, 1, t0), E(11, 10, t0 + kSecond), E(12, 11, t0 + 2 * kSecond), E(13, 11, t0 + 3 * kSecond)}, 10, true,
       {{11, "git"}, {12, "a"}, {13, "b"}}, {}, {}, {11, "git", false}},
      {"empty list", {}, 10, true, {}, {}, {}, {0, "", false}},
  };
  for (const auto& c : cases) {
    NameFunc name = [&](uint32_t pid) -> std::optional<std::string> {
      auto it = c.names.find(pid);
      if (it == c.names.end()) return std::nullopt;
      return it->second;
    };
    WrapperFunc wrapper = [&](uint32_t pid, std::string_view n) {
      if (n == "node") return c.wrappers.contains(pid);
      return IsWrapper(pid, n);
    };
    EXPECT_EQ(CommandInTree(c.entries, c.child, c.childIsShell, name, c.group, wrapper), c.want) << c.name;
  }
  EXPECT_EQ(CommandName("VIM.EXE"), "vim");
  EXPECT_EQ(CommandName("a.exe"), "a");
  EXPECT_EQ(CommandName("exe"), "exe");
  EXPECT_TRUE(IsWrapper(1, "cargo"));
  EXPECT_FALSE(IsWrapper(1, "vim"));
}

TEST(CommandTest, SanitizeArgv0) {
  EXPECT_EQ(SanitizeArgv0(std::string(300, 'a')), std::string(256, 'a'));
  EXPECT_EQ(SanitizeArgv0("-zsh\a"), "-zsh");
  EXPECT_EQ(SanitizeArgv0(std::string(255, 'a') + "\xc3\xa9"), std::string(255, 'a'))
      << "a character that would cross byte 256 is left out whole";
  EXPECT_EQ(SanitizeArgv0("a\xff" "b\xc2\x85" "c\xe2\x82\xac"), "abc\xe2\x82\xac");
}

TEST(CommandTest, InvokedAndScriptPaths) {
  fs::path dir = fs::temp_directory_path() / ("jov-cmd-" + std::to_string(getpid()));
  fs::create_directories(dir / "bin");
  fs::path exe = dir / "real";
  std::ofstream(exe) << "x";
  fs::create_symlink(exe, dir / "bin" / "link");
  EXPECT_EQ(InvokedPath("bin//./link", exe.string(), dir.string()), (dir / "bin" / "link").string());
  EXPECT_EQ(InvokedPath((dir / "bin" / "link").string(), "/bin/sh", ""), "");
  EXPECT_EQ(InvokedPath("bin/link", exe.string(), ""), "") << "no cwd for a relative path";
  EXPECT_EQ(ScriptPath("real", dir.string()), exe.string());
  EXPECT_EQ(ScriptPath("bin", dir.string()), "") << "a directory is no script";
  fs::remove_all(dir);
}

TEST(CommandTest, AncestorsAreAllOrNothing) {
  int self = getpid(), parent = getppid();
  auto chain = DescribeAncestors(self, parent, std::nullopt);
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 1u);
  EXPECT_EQ((*chain)[0].Pid, parent);
  auto reused = DescribeAncestors(self, parent, ProcessInfo{.Pid = parent, .Name = "given"});
  ASSERT_TRUE(reused);
  EXPECT_EQ((*reused)[0].Name, "given");
  EXPECT_FALSE(DescribeAncestors(self, parent, std::nullopt, [](int) { return std::optional<ProcessInfo>(); }));
  auto me = DescribeProcess(self);
  ASSERT_TRUE(me);
  EXPECT_FALSE(me->User.empty());
  EXPECT_FALSE(me->Path.empty());
  EXPECT_EQ(me->Name, fs::path(me->Path).filename().string());
}

// Real process trees under an interactive shell with job control.
class RealTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("jov-tree-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    auto local = term::Terminal::NewLocal(Program({"/bin/sh", "-i"}), {term::WithShellChild()});
    ASSERT_TRUE(local) << local.error().message();
    t_ = std::move(*local);
    t_->Start();
  }
  void TearDown() override {
    if (t_) t_->Close();
    fs::remove_all(dir_);
  }
  base::Result<CommandResult> Find() { return FindCommand(ForegroundOf(*t_)); }
  bool HasProcess(std::string_view name) {
    std::vector<ProcessEntry> entries;
    if (t_->AppendProcessEntries(entries)) return false;
    for (const auto& e : entries)
      if (ExeName(e.PID) == std::optional<std::string>(std::string(name))) return true;
    return false;
  }

  fs::path dir_;
  std::unique_ptr<term::Terminal> t_;
};

TEST_F(RealTreeTest, ShellRunsSleep) {
  ASSERT_TRUE(t_->Write("sleep 1000\n"));
  EXPECT_TRUE(WaitFor([&] {
    auto c = Find();
    return c && ExeName(c->pid) == std::optional<std::string>("sleep");
  }));
}

TEST_F(RealTreeTest, APipelineGivesItsFirstProcess) {
  ASSERT_TRUE(t_->Write("sleep 1000 | cat | cat\n"));
  EXPECT_TRUE(WaitFor([&] {
    auto c = Find();
    return c && ExeName(c->pid) == std::optional<std::string>("sleep");
  }));
}

// The shell reaps the pipeline's first process and leaves the terminal to
// its group while the rest runs; the walk finds the rest without reading
// every process of the system.
TEST_F(RealTreeTest, APipelineWhoseLeaderEndedIsFoundWithoutAScan) {
  ASSERT_TRUE(t_->Write("/bin/true | sleep 1000\n"));
  ForegroundSource src = ForegroundOf(*t_);
  ASSERT_TRUE(src.foregroundGroup) << "a session's job walks from its leader";
  int scans = 0;
  src.appendEntries = [&](std::vector<ProcessEntry>&) -> base::Error {
    ++scans;
    return base::ErrUnsupported;
  };
  src.foregroundPID = [&]() -> base::Result<int> {
    ++scans;
    return base::Unexpected(base::ErrUnsupported);
  };
  EXPECT_TRUE(WaitFor([&] {
    auto c = FindCommand(src);
    return c && ExeName(c->pid) == std::optional<std::string>("sleep");
  }));
  // While the shell starts the pipeline, its group may for a moment hold no
  // process yet; once it runs, every look walks.
  scans = 0;
  for (int i = 0; i < 5; ++i) {
    auto c = FindCommand(src);
    ASSERT_TRUE(c);
    EXPECT_EQ(ExeName(c->pid), std::optional<std::string>("sleep"));
  }
  EXPECT_EQ(scans, 0);
  auto group = src.foregroundGroup();
  ASSERT_TRUE(group);
  EXPECT_NE(*group, t_->ChildPID()) << "the pipeline still holds the terminal";
}

TEST_F(RealTreeTest, ABackgroundJobIsNeverTheCommand) {
  ASSERT_TRUE(t_->Write("sleep 1000 &\n"));
  ASSERT_TRUE(WaitFor([&] { return HasProcess("sleep"); }));
  std::this_thread::sleep_for(100ms);
  auto c = Find();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(int(c->pid), t_->ChildPID()) << "the shell at its prompt";
  EXPECT_NE(c->name, "sleep");
}

TEST_F(RealTreeTest, AWrapperScriptNamedSudo) {
  fs::path script = dir_ / "sudo";
  std::ofstream(script) << "#!/bin/sh\nsleep 1000\nexit 0\n";
  fs::permissions(script, fs::perms::owner_all);
  ASSERT_TRUE(t_->Write(script.string() + "\n"));
  EXPECT_TRUE(WaitFor([&] {
    auto c = Find();
    return c && ExeName(c->pid) == std::optional<std::string>("sleep");
  })) << "the script's shell leads to the program it runs";
}

}  // namespace
}  // namespace blocks::terminal
