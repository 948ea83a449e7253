/*
 * Checks restoring at two levels. A table test calls restoreOptions directly, and the RestoreTest
 * fixture starts real shells in a temporary directory and reads back what they write to files.
 * Those tests either hand-write the saved state or take it from a Snapshot, then restore through
 * Creator::Restore. Because shells run on their own, results are awaited through marker files and
 * polling rather than read at once.
 */
#include "blocks/terminal/restore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text/strings.h"
#include "blocks/terminal/block.h"
#include "blocks/terminal/creator.h"
#include "blocks/terminal/testing.h"
#include "sdk/fsx/fsx.h"

namespace blocks::terminal {
namespace {

namespace fs = std::filesystem;
namespace blk = ::sdk::block;
namespace savedstate = internal::savedstate;

TEST(RestoreOptionsTest, DropsWhatWouldRunSomethingAgainAndAppliesTheSavedPlace) {
  // A case gives the created options and saved state, then the expected dropped names in order,
  // shell, directory and size. Cases that leave size out expect none.
  struct Case {
    std::string name;
    ShellOptions created;
    savedstate::State saved;
    std::vector<std::string> dropped;
    std::string shell, cwd;
    std::optional<ResizeReq> size;
  };
  // Differs from the saved 100 by 30, so the resulting size shows which source won.
  const ResizeReq stored{.Columns = 90, .Rows = 20};
  std::vector<Case> cases = {
      {"none with a command", ShellOptions{.Shell = " none ", .Command = {"top"}}, {}, {"shell", "command"}, "", ""},
      {"a shell with args", ShellOptions{.Shell = "/bin/bash", .Args = {"-x"}}, {}, {"shell", "args"}, "", ""},
      {"typed input and path", ShellOptions{.Shell = "/bin/sh", .PathPrepend = {"/opt"}, .InitialInput = "ls\r"},
       {}, {"initial_input", "path_prepend"}, "/bin/sh", ""},
      {"saved directory and size", ShellOptions{.Cwd = "/old", .Size = stored},
       savedstate::State{.Pwd = "/new", .Size = savedstate::Size{100, 30}}, {}, "", "/new",
       ResizeReq{.Columns = 100, .Rows = 30}},
      {"a saved size of 0 columns", ShellOptions{.Size = stored}, savedstate::State{.Size = savedstate::Size{0, 30}},
       {}, "", "", stored},
      {"relative directories", ShellOptions{.Cwd = "/old"}, savedstate::State{.Pwd = "rel", .ProcessCwd = "rel"}, {},
       "", "/old"},
  };
  for (const Case& c : cases) {
    // The host name is fixed, so the table does not depend on the machine it runs on.
    auto [opts, dropped] = restoreOptions(c.saved, "box", c.created);
    EXPECT_EQ(dropped, c.dropped) << c.name;
    EXPECT_EQ(opts.Shell, c.shell) << c.name;
    EXPECT_EQ(opts.Cwd, c.cwd) << c.name;
    EXPECT_EQ(opts.Size, c.size) << c.name;
    // Holds for the whole table: whatever the dropped list says, none of these four may reach the
    // new terminal.
    EXPECT_TRUE(opts.Command.empty() && opts.Args.empty() && opts.InitialInput.empty() && opts.PathPrepend.empty());
  }
  ShellOptions full{.Shell = "/bin/zsh", .Login = false, .Exit = ExitPolicy{}};
  auto [opts, dropped] = restoreOptions({}, "box", full);
  // Login is optional, so an explicit false must survive as false and not turn into unset.
  EXPECT_EQ(opts.Login, std::optional<bool>(false));
  EXPECT_TRUE(opts.Exit.has_value());
}

// Gives a test its own directory tree, a Creator that works inside it and a list of the blocks to
// close afterwards.
class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart; remove_all then clears leftovers from
    // an earlier process that had the same id.
    dir_ = fs::temp_directory_path() / ("jov-restore-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "out");
    fs::create_directories(dir_ / "x");
    fs::create_directories(dir_ / "saved");
    std::ofstream(dir_ / "bin" / "jov") << "#!/bin/sh\n";
    // The stub needs its execute bit to count as a program; jov-open is a link to the same file.
    fs::permissions(dir_ / "bin" / "jov", fs::perms::owner_all);
    fs::create_symlink(dir_ / "bin" / "jov", dir_ / "bin" / "jov-open");
    creator_.JovExecutable = (dir_ / "bin" / "jov").string();
    creator_.systemEnvFile = "";
    // A fixed answer for the terminal type keeps the tests independent of the terminal
    // descriptions installed on the machine.
    creator_.terms = TermCache::New(
        base::SystemClock(),
        [](const base::Context&, const std::string&, const ::internal::environ::List&) {
          return ::internal::terminfo::Decision{.Term = "xterm-jovtest"};
        },
        [] { return std::pair<std::string, ::internal::environ::List>{}; });
    std::string home = (dir_ / "home").string();
    // home is captured by value because the function outlives SetUp.
    creator_.serverEnv = [home] { return ::internal::environ::List{"PATH=/usr/bin:/bin", "HOME=" + home}; };
  }
  void TearDown() override {
    // Blocks are closed before the tree is removed, as their shells may still work in it. Some
    // tests have closed theirs already, so Close can be called twice on a block.
    for (auto& b : blocks_) (void)b->Close();
    fs::remove_all(dir_);
  }

  // Returns null when writing the state or restoring fails. An empty stateJSON writes nothing, so
  // whatever an earlier Snapshot left in the saved directory is used.
  std::shared_ptr<Block> Restore(const std::string& options, const std::string& stateJSON) {
    auto saved = sdk::fsx::DirFS((dir_ / "saved").string());
    if (!stateJSON.empty() && sdk::fsx::WriteFile(*saved, "state.json", stateJSON)) return nullptr;
    auto b = creator_.Restore(base::Background(), "shell", blk::Options::JSON(options), saved.get());
    if (!b) return nullptr;
    auto block = std::dynamic_pointer_cast<Block>(*b);
    // Kept so that TearDown closes the block even when a later assertion ends the test.
    blocks_.push_back(block);
    return block;
  }

  std::string Out(std::string_view name) { return (dir_ / "out" / std::string(name)).string(); }
  // Waits for the marker and not for the file itself, since a shell redirection creates the file
  // before the command has written to it. A timeout comes back as text, which makes the caller's
  // comparison fail with a readable message.
  std::string ReadWhenDone(const std::string& p) {
    if (!testing::WaitFor([&] { return fs::exists(p + ".done"); })) return "timed out waiting for " + p;
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return std::string(base::TrimSpace(s.str()));
  }

  fs::path dir_;
  Creator creator_;
  std::vector<std::shared_ptr<Block>> blocks_;
};

TEST_F(RestoreTest, ARestoredShellStartsInTheSavedDirectoryAtTheSavedSizeWithoutRetyping) {
  const std::string typed = Out("typed");
  // Quote turns the path and the carriage return into a valid JSON string; the carriage return is
  // what would make the shell run the line.
  auto b = Restore(R"({"shell":"/bin/sh","initial_input":)" + base::Quote("touch " + typed + "\r") + "}",
                   R"({"version":1,"pwd":)" + base::Quote((dir_ / "x").string()) +
                       R"(,"size":{"cols":100,"rows":30}})");
  ASSERT_TRUE(b);
  auto bound = b->API();
  // Both markers are touched last, so either one means that both output files are complete.
  const std::string line = "pwd > " + Out("pwd") + "; stty size > " + Out("size") + "; touch " + Out("pwd.done") +
                           " " + Out("size.done") + "\r";
  auto wrote = bound.CallJSON(base::Background(), "write", R"({"data":)" + base::Quote(line) + "}");
  ASSERT_TRUE(wrote) << wrote.error().message();
  EXPECT_EQ(ReadWhenDone(Out("pwd")), (dir_ / "x").string());
  // stty prints rows before columns, so 100 columns by 30 rows reads "30 100".
  EXPECT_EQ(ReadWhenDone(Out("size")), "30 100");
  EXPECT_FALSE(fs::exists(typed)) << "the initial input is not typed again";
}

TEST_F(RestoreTest, HostileSavedStateFallsBackToDefaults) {
  // The inputs are a JSON null, an object with version 9, 3000 nested open brackets, and a missing
  // directory together with a resume member of the wrong type. A terminal must come up for each of
  // them.
  for (const std::string& state : {std::string("null"), std::string(R"({"version":9})"),
                                   std::string(3000, '['), std::string(R"({"pwd":"/no/such/dir","resume":7})")}) {
    auto b = Restore(R"({"shell":"/bin/sh","cwd":)" + base::Quote((dir_ / "x").string()) + "}", state);
    // The label is cut to 30 characters so that the bracket case does not flood the output.
    ASSERT_TRUE(b) << state.substr(0, 30);
    (void)b->Close();
  }
}

TEST_F(RestoreTest, ASnapshotSavesTheReportedDirectoryAndNoSizeBeforeOneIsApplied) {
  // The command reports its directory with an OSC 7 sequence, then sleeps so that the program is
  // still there while snapshots are taken. JSON decoding leaves \033 and \007 for printf to turn
  // into control bytes.
  auto b = creator_.Create(base::Background(), "shell",
                           blk::Options::JSON(R"({"shell":"none","command":["/bin/sh","-c",)"
                                              R"("printf '\\033]7;file://localhost/srv/w\\007'; sleep 100"]})"));
  ASSERT_TRUE(b) << b.error().message();
  auto block = std::dynamic_pointer_cast<Block>(*b);
  blocks_.push_back(block);
  auto saved = sdk::fsx::DirFS((dir_ / "saved").string());
  base::Error err;
  // The report arrives some time after Create returns, so the snapshot is repeated until the
  // directory shows up. The outcome of the wait is not tested here; the assertions below judge the
  // last attempt.
  testing::WaitFor([&] {
    if ((err = block->Snapshot(base::Background(), *saved))) return false;
    auto st = savedstate::Read(saved.get());
    return st && !st->Pwd.empty();
  }, std::chrono::seconds(5));
  ASSERT_FALSE(err) << err.message();
  auto st = savedstate::Read(saved.get());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Pwd, "/srv/w") << "the emulator keeps the reported directory as a path";
  // Nothing has resized this terminal, so there is no size to save.
  EXPECT_FALSE(st->Size.has_value());
  EXPECT_EQ(st->Dir("box").first, "/srv/w");
  auto [done, cancel] = base::WithCancel(base::Background());
  cancel();
  // With a cancelled context Snapshot must return an error.
  EXPECT_TRUE(block->Snapshot(done, *saved));
}

// Prints the shell's directory into out/pwd.
void PrintPwd(Block& b, const std::string& out) {
  auto wrote = b.writeAPI(base::Background(), WriteReq{"pwd > " + out + "; touch " + out + ".done\r"});
  // A fatal failure leaves this helper but not the test that called it, which then goes on to wait
  // for the marker.
  ASSERT_TRUE(wrote) << wrote.error().message();
}

TEST_F(RestoreTest, ASnapshotAfterTheForegroundCheckRestoresTheShellsDirectoryAndSize) {
  const std::string x = (dir_ / "x").string(), count = Out("count");
  // Used for both the creation and the restore. The append means that typing the input a second
  // time would add a second line to the count file.
  const std::string options =
      R"({"shell":"/bin/sh","initial_input":)" + base::Quote("cd " + x + " && echo typed >> " + count + "\r") + "}";
  auto b = creator_.Create(base::Background(), "shell", blk::Options::JSON(options));
  ASSERT_TRUE(b) << b.error().message();
  auto first = std::dynamic_pointer_cast<Block>(*b);
  blocks_.push_back(first);
  // The snapshot must wait until the foreground check has seen the cd, or it could save the
  // directory the shell started in.
  ASSERT_TRUE(testing::WaitFor([&] { return first->foregroundForTest().lastCwd(false).first == x; }));
  auto resized = first->resizeAPI(base::Background(), ResizeReq{.Columns = 100, .Rows = 30});
  ASSERT_TRUE(resized) << resized.error().message();
  auto saved = sdk::fsx::DirFS((dir_ / "saved").string());
  // Taken while the shell is still running, as its directory is read from the live process.
  ASSERT_FALSE(first->Snapshot(base::Background(), *saved));
  (void)first->Close();
  auto st = savedstate::Read(saved.get());
  ASSERT_TRUE(st);
  // This shell sent no directory report of its own, so the directory is looked for in ProcessCwd
  // and not in Pwd.
  EXPECT_EQ(st->ProcessCwd, x);
  ASSERT_TRUE(st->Size.has_value());
  EXPECT_EQ(st->Size->Cols, 100u);
  EXPECT_EQ(st->Size->Rows, 30u);

  // The empty state keeps the one the snapshot above has just saved.
  auto restored = Restore(options, "");
  ASSERT_TRUE(restored);
  auto wrote = restored->writeAPI(base::Background(),
                                  WriteReq{"pwd > " + Out("pwd") + "; stty size > " + Out("size") + "; touch " +
                                           Out("pwd") + ".done " + Out("size") + ".done\r"});
  ASSERT_TRUE(wrote) << wrote.error().message();
  EXPECT_EQ(ReadWhenDone(Out("pwd")), x);
  EXPECT_EQ(ReadWhenDone(Out("size")), "30 100");
  // Typed input would have run before the line above.
  std::ifstream in(count);
  std::stringstream typed;
  typed << in.rdbuf();
  EXPECT_EQ(typed.str(), "typed\n") << "the initial input is typed once";
}

TEST_F(RestoreTest, WhatCannotBeRestoredComesBackAsTheDefaultShell) {
  // Keeps the log lines of both restores in memory, so the test can tell which path was taken.
  auto sink = std::make_shared<base::MemorySink>();
  creator_.Logger = base::Logger(base::LoggerOptions{.sink = sink});
  const std::string x = (dir_ / "x").string();
  const std::string state = R"({"version":1,"pwd":)" + base::Quote(x) + "}";

  // Both the "none" shell and the command are dropped, so the default shell starts and "exit 7"
  // never runs.
  auto b = Restore(R"({"shell":"none","command":["/bin/sh","-c","exit 7"]})", state);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->terminal()->ChildIsShell());
  EXPECT_NE(sink->Text().find("terminal: not replaying creation options on restore"), std::string::npos);
  EXPECT_NE(sink->Text().find("shell,command"), std::string::npos) << sink->Text();
  PrintPwd(*b, Out("a"));
  EXPECT_EQ(ReadWhenDone(Out("a")), x);

  // The shell path has no args and is therefore kept. Creating with it fails, and the second
  // attempt starts the default shell, still in the saved directory.
  auto gone = Restore(R"({"shell":"/no/such/shell"})", state);
  ASSERT_TRUE(gone);
  EXPECT_NE(sink->Text().find("terminal: restoring with default options"), std::string::npos) << sink->Text();
  PrintPwd(*gone, Out("b"));
  EXPECT_EQ(ReadWhenDone(Out("b")), x);
}

}  // namespace
}  // namespace blocks::terminal
