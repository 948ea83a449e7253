/*
 * Runs Load against real child processes and judges the result by the returned Set, the captured
 * log and the process table. The child programs are links to one fixture binary, whose arguments
 * choose how it behaves: serve, exit, stay silent or wrap another server. Discovered ones are put
 * into a temporary directory, while configured ones are passed in the Config. Helpers list this
 * process's live children, so a test can tell what was started and what is left. The stop sequence
 * for nested processes is also tested without processes, through a fake that records signals and
 * waits, and the ancestry check and default directories have tests of their own.
 */
#include "internal/blockplugin/blockplugin.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/removetree.h"
#include "base/log.h"
#include "internal/procinfo/procinfo.h"
#include "sdk/blockexec/fixture_test.h"

namespace internal::blockplugin {
namespace {

using namespace std::chrono_literals;

// A private temporary directory, removed with everything in it.
class tempDir {
 public:
  tempDir() {
    std::string tmpl = "/tmp/blockplugin-XXXXXX";
    // mkdtemp replaces the X's in tmpl itself, so the buffer has to be writable. On failure path_
    // stays empty, which SetUp turns into a failed test.
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~tempDir() {
    // An empty path means that no directory was created, so there is nothing to remove.
    if (!path_.empty()) (void)base::RemoveTree(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A plug-in program in dir named name: a link to the fixture, which reads
// its arguments from the file beside it.
std::string addProgram(const std::string& dir, const std::string& name, const std::vector<std::string>& args) {
  const std::string path = dir + "/" + name;
  // A function that returns a value cannot use the ASSERT macros, so a failed link is recorded
  // here and the caller carries on.
  EXPECT_EQ(::symlink(JOV_BLOCK_PLUGIN_FIXTURE, path.c_str()), 0);
  // One argument per line, so an argument cannot hold a newline. The program "a" gets the file
  // "a.args" in the same directory, and it must be written before Load starts the program.
  std::ofstream f(path + ".args");
  for (const auto& a : args) f << a << "\n";
  return path;
}

// A plug-in for Config.Plugins. It takes its arguments directly, with no file beside it. Its path
// is the fixture itself, so several of them log the same plugin= value and are told apart by
// plugin_index.
Plugin configured(std::vector<std::string> args) {
  return Plugin{.Path = JOV_BLOCK_PLUGIN_FIXTURE, .Args = std::move(args), .ReloadDirs = {}};
}

// Whether pid is a live process (not a zombie).
bool alive(int pid) {
  auto st = procinfo::System().ReadStat(pid);
  return st.has_value();
}

// This process's live children, but for the ones in except.
std::vector<int> liveChildren(std::vector<int> except = {}) {
  std::vector<int> kids;
  (void)procinfo::System().AppendChildren(::getpid(), kids);
  std::vector<int> out;
  for (int k : kids) {
    // A child that has exited stays listed under its parent until it is waited for, so being
    // listed is not enough to count as running.
    if (std::find(except.begin(), except.end(), k) == except.end() && alive(k)) out.push_back(k);
  }
  return out;
}

// The plug-in programs among them, not their groups' guards.
std::vector<int> livePrograms() { return ::sdk::blockexec::testing::GroupLeaders(liveChildren()); }

// Waits until no child of this process but the ones in except is alive.
bool noChildrenLeft(std::vector<int> except = {}) {
  // The limit is generous because it is reached only on failure: the loop ends at the first look
  // that finds no child.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!liveChildren(except).empty()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Gives each test its own directory, log and plug-in folder, and checks after each one that no
// process was left behind. The directory is a member, so it is removed after TearDown has waited
// for the plug-ins that were started from it.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The debug level lets the lowest-level lines reach the sink too, since tests look for lines
    // of several levels and also for their absence.
    logger_ = base::Logger(
        base::LoggerOptions{.sink = sink_, .format = base::LogFormat::kText, .level = base::Level::kDebug});
    ASSERT_FALSE(dir_.path().empty());
    blocks_ = dir_.path() + "/blocks";
    ASSERT_EQ(::mkdir(blocks_.c_str(), 0755), 0);
  }
  void TearDown() override {
    // The limits are not tied to a Load call and would carry over into the next test. They are put
    // back here, not in the test that shortens them, because TearDown also runs after a failed
    // ASSERT.
    detail::SetStartTimeout(60s);
    detail::SetBindTimeout(60s);
    // Children that a test forked for itself are listed in keep_ and do not count as leftovers.
    EXPECT_TRUE(noChildrenLeft(keep_)) << "plug-in processes are still running";
  }
  // The background context is not cancelled, so a load in these tests ends by its own result or by
  // the start and bind limits.
  base::Result<Set> load(Config cfg) { return Load(base::Background(), logger_, std::move(cfg)); }
  // The log lines that hold every one of words.
  std::vector<std::string> lines(std::vector<std::string> words) const {
    std::vector<std::string> out;
    for (const auto& l : sink_->Lines()) {
      bool all = true;
      // Words are plain substrings in any order. "plugin_index=1" would match "plugin_index=10" as
      // well, so tests that use it must stay below ten plug-ins.
      for (const auto& w : words) all = all && l.find(w) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }
  std::string log() const { return sink_->Text(); }

  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  base::Logger logger_;
  tempDir dir_;
  std::string blocks_;
  std::vector<int> keep_;
};

TEST_F(LoadTest, NothingToLoadGivesAnEmptySet) {
  // One directory is empty and the other does not exist; neither counts as an error.
  auto set = load({.Dirs = {blocks_, dir_.path() + "/missing"}});
  ASSERT_TRUE(set.has_value()) << set.error().message();
  EXPECT_TRUE(set->Creators().empty());
  EXPECT_TRUE(set->Failed().empty());
  EXPECT_FALSE(set->Close());
  // A default-constructed Set has no state behind it, and its methods must still work.
  EXPECT_FALSE(Set().Close());
  EXPECT_TRUE(Set().Creators().empty());
}

TEST_F(LoadTest, AnEmptyPathFailsBeforeAnythingStarts) {
  addProgram(blocks_, "a", {"serve"});
  addProgram(blocks_, "b", {"serve"});
  // The two discovered programs take indexes 0 and 1, so the configured one without a path is
  // number 2 in the error. The .args files beside the programs take no index.
  auto set = load({.Dirs = {blocks_}, .Plugins = {Plugin{}}});
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message(), "block plugin 2 path is required");
  // Looked at once, without waiting: a process that had been started and then stopped late could
  // still show up here.
  EXPECT_TRUE(liveChildren().empty());
}

TEST_F(LoadTest, ADiscoveredProgramThatExitsIsSkipped) {
  // The names fix the order: "a-exits" gets index 0 and "b-serves" index 1, which the log checks
  // below rely on.
  const std::string bad = addProgram(blocks_, "a-exits", {"exit", "3"});
  addProgram(blocks_, "b-serves", {"serve"});
  auto set = load({.Dirs = {blocks_}});
  ASSERT_TRUE(set.has_value()) << set.error().message();
  ASSERT_EQ(set->Failed().size(), 1u);
  EXPECT_EQ(set->Failed()[0].Path, bad);
  // The creator name that the fixture offers when its arguments name none.
  EXPECT_EQ(set->Creators().count("com.example.echo"), 1u);
  auto warned = lines({"skipping discovered block plugin that failed to start", "plugin_index=0", "exit status 3"});
  EXPECT_EQ(warned.size(), 1u) << log();
  EXPECT_EQ(lines({"block plugin ready", "plugin_index=1", "sdk_version=fixture"}).size(), 1u) << log();
  EXPECT_EQ(lines({"block plugin loaded", "plugin_index=1", "creator_count=1", "creators=com.example.echo"}).size(), 1u)
      << log();
  EXPECT_FALSE(set->Close());
}

// Plug-ins that started a child of their own: the one that failed to start
// is stopped with its child, and so is the other at Close; nothing of
// either's process group is left.
TEST_F(LoadTest, APluginsChildrenEndWithIt) {
  namespace bt = ::sdk::blockexec::testing;
  // Both files lie outside the blocks directory, so that discovery does not come across them.
  const std::string failedFile = dir_.path() + "/failed.sleeper";
  const std::string servedFile = dir_.path() + "/served.sleeper";
  addProgram(blocks_, "a-exits", {"exit", "3", "--fork-sleep=" + failedFile});
  addProgram(blocks_, "b-serves", {"serve", "--fork-sleep=" + servedFile});
  auto set = load({.Dirs = {blocks_}});
  ASSERT_TRUE(set.has_value()) << set.error().message();
  ASSERT_EQ(set->Failed().size(), 1u);

  const bt::Sleeper failed = bt::ReadSleeper(failedFile);
  ASSERT_GT(failed.pid, 0);
  // There is no wait before this check: Load must have ended the failed plug-in's whole process
  // group by the time it returns.
  EXPECT_TRUE(bt::ProcGone(failed.pid)) << "the child of the plug-in that failed to start still runs";
  EXPECT_TRUE(bt::GroupMembers(failed.group).empty());

  const bt::Sleeper served = bt::ReadSleeper(servedFile);
  ASSERT_GT(served.pid, 0);
  auto kids = livePrograms();
  // Just the serving plug-in is left; the group guards are filtered out by livePrograms.
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(served.group, kids[0]) << "the plug-in leads a group of its own";
  // Shows that the child was running before Close, so that its absence afterwards is the work of
  // Close.
  EXPECT_FALSE(bt::ProcGone(served.pid));
  EXPECT_FALSE(set->Close());
  // Again without a wait, because Close has to return after the group is gone, not merely after
  // signalling it.
  EXPECT_TRUE(bt::ProcGone(served.pid)) << "the plug-in's child outlived Close";
  EXPECT_TRUE(bt::GroupMembers(served.group).empty());
}

TEST_F(LoadTest, DiscoveredClashesKeepTheLowerIndex) {
  // Both offer com.example.shared and one name of their own. Four offers with one clash leave
  // three entries in the merged map.
  addProgram(blocks_, "a", {"serve", "--creator=com.example.shared", "--creator=com.example.a"});
  const std::string b = addProgram(blocks_, "b", {"serve", "--creator=com.example.shared", "--creator=com.example.b"});
  auto set = load({.Dirs = {blocks_}});
  ASSERT_TRUE(set.has_value()) << set.error().message();
  std::vector<std::string> names;
  for (const auto& [name, c] : set->Creators()) names.push_back(name);
  // The map is ordered by name, so this is alphabetical order and not the order of merging.
  EXPECT_EQ(names, (std::vector<std::string>{"com.example.a", "com.example.b", "com.example.shared"}));
  auto skipped = lines({"skipping creator from discovered block plugin: name already taken"});
  ASSERT_EQ(skipped.size(), 1u) << log();
  EXPECT_NE(skipped[0].find("plugin=" + b), std::string::npos) << skipped[0];
  EXPECT_NE(skipped[0].find("plugin_index=1"), std::string::npos) << skipped[0];
  EXPECT_NE(skipped[0].find("creator=com.example.shared"), std::string::npos) << skipped[0];
  // b keeps its other creator, and lists both of its own.
  EXPECT_EQ(
      lines({"block plugin loaded", "plugin_index=1", "creator_count=2", "com.example.b,com.example.shared"}).size(),
      1u)
      << log();
  EXPECT_FALSE(set->Close());
}

TEST_F(LoadTest, AConfiguredPluginWinsOverADiscoveredOne) {
  addProgram(blocks_, "a", {"serve", "--creator=com.example.shared"});
  // The discovered program has index 0 and the configured one index 1, so going by index alone
  // would give the name to the wrong plug-in.
  auto set = load({.Dirs = {blocks_}, .Plugins = {configured({"serve", "--creator=com.example.shared"})}});
  ASSERT_TRUE(set.has_value()) << set.error().message();
  EXPECT_EQ(set->Creators().size(), 1u);
  auto skipped = lines({"skipping creator from discovered block plugin: name already taken", "plugin_index=0"});
  EXPECT_EQ(skipped.size(), 1u) << log();
  // The configured one is merged first, though its index is higher.
  const std::string text = log();
  // Compares where the two lines stand in the log text. The discovered program's path begins with
  // the blocks directory, which sets it apart from the fixture's own path.
  EXPECT_LT(text.find("block plugin loaded plugin=" JOV_BLOCK_PLUGIN_FIXTURE),
            text.find("block plugin loaded plugin=" + blocks_))
      << text;
  EXPECT_FALSE(set->Close());
}

TEST_F(LoadTest, ConfiguredClashesFailTheLoadAndStopEverything) {
  addProgram(blocks_, "a", {"serve"});
  auto set = load({.Dirs = {blocks_},
                   .Plugins = {configured({"serve", "--creator=com.example.shared"}),
                               configured({"serve", "--creator=com.example.shared"})}});
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message(), R"(duplicate block creator "com.example.shared" from configured plugins)");
  // One discovered and two configured plug-ins all became ready, so the clash is found when
  // creators are merged, after every process is up. That makes stopping all three part of the
  // failure path.
  EXPECT_EQ(lines({"block plugin ready"}).size(), 3u) << log();
  EXPECT_TRUE(noChildrenLeft());
}

TEST_F(LoadTest, AConfiguredPluginWithoutCreatorsFails) {
  auto set = load({.Plugins = {configured({"serve", "--no-creators"})}});
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message(), "no block creators discovered from configured plugins");
  // Discovered ones alone may offer nothing.
  addProgram(blocks_, "a", {"serve", "--no-creators"});
  // The same lack of creators is an error for a configured plug-in, but a discovered one just
  // leaves the set empty.
  auto discovered = load({.Dirs = {blocks_}});
  ASSERT_TRUE(discovered.has_value()) << discovered.error().message();
  EXPECT_TRUE(discovered->Creators().empty());
  EXPECT_FALSE(discovered->Close());
}

TEST_F(LoadTest, AProgramThatNeverReportsRunsOutOfTime) {
  // Long enough for a sanitized plug-in that does report to start on a
  // loaded machine.
  detail::SetStartTimeout(4s);
  const std::string silent = addProgram(blocks_, "silent", {"silent"});
  addProgram(blocks_, "serves", {"serve"});
  const auto began = std::chrono::steady_clock::now();
  auto set = load({.Dirs = {blocks_}});
  ASSERT_TRUE(set.has_value()) << set.error().message();
  // The load lasts the full window although the other plug-in is ready early. The bound is 100 ms
  // under the 4 s limit to leave some tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 3900ms);
  ASSERT_EQ(set->Failed().size(), 1u);
  EXPECT_EQ(set->Failed()[0].Path, silent);
  EXPECT_EQ(lines({"skipping discovered block plugin that failed to start", "context deadline exceeded"}).size(), 1u)
      << log();
  EXPECT_EQ(set->Creators().size(), 1u);
  EXPECT_FALSE(set->Close());

  // Still runs under the 4 s limit set above. The silent program is now configured, so its timeout
  // fails the whole load instead of being skipped.
  auto fatal = load({.Plugins = {configured({"silent"}), configured({"serve"})}});
  ASSERT_FALSE(fatal.has_value());
  // Only the beginning is compared, which leaves room for further text after the first plug-in's
  // error.
  EXPECT_TRUE(fatal.error().message().starts_with(
      "starting block plugins: starting block plugin \"" JOV_BLOCK_PLUGIN_FIXTURE "\": context deadline exceeded"))
      << fatal.error().message();
  // The cause must stay reachable through the wrapping text, so that callers can test for it
  // without parsing the message.
  EXPECT_TRUE(base::Is(fatal.error(), base::ErrDeadlineExceeded));
}

TEST_F(LoadTest, CreatorsAPluginCannotOfferAreWarnedAndLeftOut) {
  // Besides the creator that cannot be used, the fixture still offers its default one. A bad
  // creator costs the plug-in that creator and not its place in the set.
  auto set = load({.Plugins = {configured({"serve", "--untitled=com.example.untitled"})}});
  ASSERT_TRUE(set.has_value()) << set.error().message();
  EXPECT_EQ(set->Creators().count("com.example.untitled"), 0u);
  EXPECT_EQ(set->Creators().count("com.example.echo"), 1u);
  auto warned = lines(
      {" WARN ", "block plugin advertised something this Jov cannot use", "plugin_index=0", "com.example.untitled"});
  EXPECT_EQ(warned.size(), 1u) << log();
  EXPECT_FALSE(set->Close());
}

TEST_F(LoadTest, AHostIDWrapsEveryCreator) {
  addProgram(blocks_, "a", {"serve", "--creator=com.example.a"});
  // One discovered and one configured plug-in, to show that the host is applied to both kinds.
  auto set =
      load({.Dirs = {blocks_}, .Plugins = {configured({"serve", "--creator=com.example.b"})}, .HostID = "host-7"});
  ASSERT_TRUE(set.has_value()) << set.error().message();
  ASSERT_EQ(set->Creators().size(), 2u);
  for (const auto& [name, c] : set->Creators()) EXPECT_EQ(c->Describe().HostID, "host-7") << name;
  EXPECT_FALSE(set->Close());

  // Without a HostID in the Config the creators describe no host.
  auto plain = load({.Plugins = {configured({"serve"})}});
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  for (const auto& [name, c] : plain->Creators()) EXPECT_EQ(c->Describe().HostID, "") << name;
  EXPECT_FALSE(plain->Close());
}

TEST_F(LoadTest, ProgramsOtherAccountsCanChangeAreNotRun) {
  const std::string open = dir_.path() + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  // The mode given to mkdir is reduced by the umask, which commonly strips the write bits this
  // test needs. chmod is not affected by it.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string path = addProgram(open, "a", {"serve"});
  auto set = load({.Dirs = {open}});
  ASSERT_TRUE(set.has_value()) << set.error().message();
  // A program refused before it is started is not among the failed ones; it shows up in the log
  // alone.
  EXPECT_TRUE(set->Failed().empty());
  EXPECT_TRUE(set->Creators().empty());
  auto warned = lines({" WARN ", "skipping block plugin that other accounts can change", "plugin=" + path, "reason="});
  EXPECT_EQ(warned.size(), 1u) << log();
  EXPECT_TRUE(lines({"starting block plugin"}).empty()) << log();
}

TEST_F(LoadTest, AKilledPluginIsReportedAndNotRestarted) {
  auto set = load({.Plugins = {configured({"serve"})}});
  ASSERT_TRUE(set.has_value()) << set.error().message();
  auto kids = livePrograms();
  ASSERT_EQ(kids.size(), 1u);
  ASSERT_EQ(::kill(kids[0], SIGKILL), 0);
  const auto until = std::chrono::steady_clock::now() + 20s;
  // The exit is noticed in the background, some time after kill returns, so the log is polled
  // until the line appears.
  while (lines({"block plugin process exited", "signal: killed"}).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(lines({" WARN ", "block plugin process exited", "plugin_index=0", "signal: killed"}).size(), 1u) << log();
  // No program is running after the exit was reported, so none was started in its place.
  EXPECT_TRUE(livePrograms().empty());
  (void)set->Close();
  // An ordinary shutdown must not log the cancelled control connection as if it were an event
  // worth reporting.
  EXPECT_TRUE(lines({"block plugin control closed", "context canceled"}).empty()) << log();
}

// Wrappers whose nested servers ignore the interrupt: the interrupt, then
// the kill once 2 s have passed, for all of them at the same time.
TEST_F(LoadTest, ANestedProcessIsInterruptedThenKilled) {
  constexpr size_t kWrappers = 3;
  Config cfg;
  for (size_t i = 0; i < kWrappers; ++i) {
    // Each wrapper gets its own creator name, echo0 to echo2, because a clash between configured
    // plug-ins would fail the load.
    cfg.Plugins.push_back(configured({"wrapper", "--ignore-int", "--creator=com.example.echo" + std::to_string(i)}));
  }
  auto set = load(std::move(cfg));
  ASSERT_TRUE(set.has_value()) << set.error().message();
  auto ready = lines({"block plugin ready"});
  ASSERT_EQ(ready.size(), kWrappers);
  auto kids = livePrograms();
  ASSERT_EQ(kids.size(), kWrappers);
  std::vector<int> nested;
  for (const auto& line : ready) {
    // The ready line carries the pid from the plug-in's record, which for a wrapper is the nested
    // server. The 4 skips "pid=", and stoi stops at the first character that is not a digit.
    nested.push_back(std::stoi(line.substr(line.find("pid=") + 4)));
    // The nested server is a child of the wrapper, not of this process, so it must not be among
    // the programs started directly.
    EXPECT_EQ(std::find(kids.begin(), kids.end(), nested.back()), kids.end());
    EXPECT_TRUE(alive(nested.back()));
  }
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(set->Close());
  const auto took = std::chrono::steady_clock::now() - began;
  // The interrupt is ignored, so the 2 s wait has to run out before the kill. The bound allows 100
  // ms of tolerance.
  EXPECT_GE(took, 1900ms);
  // Stopping three in turn would take at least 3 x 2 s = 6 s, while stopping them together takes a
  // little over 2 s, so 4 s separates the two.
  EXPECT_LT(took, 4s) << "the nested processes were stopped one after another";
  for (int pid : nested) EXPECT_FALSE(alive(pid)) << pid;
  EXPECT_TRUE(lines({"reported a process that is not its own"}).empty()) << log();
}

// The record's pid is the plug-in's word only: a process that is not its
// descendant (here the test's own child) is never signalled.
TEST_F(LoadTest, AReportedProcessThatIsNotItsOwnIsLeftAlone) {
  pid_t sleeper = ::fork();
  ASSERT_GE(sleeper, 0);
  // The child goes straight to exec. If that fails it leaves through _exit, which skips the exit
  // handlers and buffered output copied from the test process.
  if (sleeper == 0) {
    ::execl("/bin/sleep", "sleep", "60", nullptr);
    ::_exit(127);
  }
  // Excluded from the leftover check at once, so that a failed ASSERT below does not also report
  // this process as a plug-in.
  keep_.push_back(sleeper);
  // The fixture serves normally but reports the sleeper's pid. The load still succeeds, as a
  // refused pid gives a warning and not an error.
  auto set = load({.Plugins = {configured({"serve", "--pid=" + std::to_string(sleeper)})}});
  ASSERT_TRUE(set.has_value()) << set.error().message();
  auto warned = lines({" WARN ", "block plugin reported a process that is not its own, so Jov will not stop it",
                       "pid=" + std::to_string(sleeper)});
  EXPECT_EQ(warned.size(), 1u) << log();
  EXPECT_FALSE(set->Close());
  EXPECT_TRUE(alive(sleeper));
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  // The sleeper has been reaped and its ID may be given to a new process, so it must no longer be
  // excluded.
  keep_.clear();
}

TEST(DescendantTest, FollowsParentsUpToTheAncestor) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "60", nullptr);
    ::_exit(127);
  }
  // Waits until the child's stat can be read and names this process as its parent. An unreadable
  // stat falls back to an empty one and the loop tries again.
  while (procinfo::System().ReadStat(child).value_or(procinfo::StatFields{}).ppid != ::getpid()) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(detail::IsDescendant(child, ::getpid()));
  // Takes two steps: the child's parent is this process, and this process's parent is the ancestor
  // asked for.
  EXPECT_TRUE(detail::IsDescendant(child, ::getppid()));
  EXPECT_FALSE(detail::IsDescendant(::getpid(), child));
  // A process does not count as its own descendant.
  EXPECT_FALSE(detail::IsDescendant(child, child));
  // A pid of 1 or lower is turned down before any parent is read.
  EXPECT_FALSE(detail::IsDescendant(1, ::getpid()));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Once the child is reaped its stat cannot be read, and a broken chain counts as not descended.
  EXPECT_FALSE(detail::IsDescendant(child, ::getpid()));
}

// A nested process as the stop sees it: what was sent, and whether it goes.
class fakeNested final : public nestedProcess {
 public:
  int PID() const override { return 42; }
  bool Exited() const override { return exited; }
  base::Error Signal(int sig) override {
    // Recorded before the error is returned, so a signal that fails still counts as an attempt.
    sent.push_back(sig);
    return signalErr;
  }
  base::Error WaitGone(std::chrono::nanoseconds limit) override {
    waits.push_back(limit);
    // Answers at once from the number of signals sent so far, so the tests do not spend the real 2
    // s and 1 s.
    if (goneAfter > 0 && int(sent.size()) >= goneAfter) return {};
    // The text follows the limit, which lets a test see from the message which of the two waits
    // ran out.
    return base::Errorf("timed out after {}", limit == 2s ? "2s" : "1s");
  }
  bool exited = false;
  int goneAfter = 0;  // gone once this many signals were sent; 0: never
  base::Error signalErr;
  std::vector<int> sent;
  std::vector<std::chrono::nanoseconds> waits;
};

TEST(NestedStopTest, Steps) {
  {
    fakeNested n;
    // Gone after the interrupt: no kill is sent.
    n.goneAfter = 1;
    EXPECT_FALSE(closeNestedAdvertisedProcess(&n));
    EXPECT_EQ(n.sent, (std::vector<int>{SIGINT}));
  }
  {
    fakeNested n;
    // Gone after the second signal: the interrupt wait of 2 s runs out, then the kill gets 1 s.
    n.goneAfter = 2;
    EXPECT_FALSE(closeNestedAdvertisedProcess(&n));
    EXPECT_EQ(n.sent, (std::vector<int>{SIGINT, SIGKILL}));
    EXPECT_EQ(n.waits, (std::vector<std::chrono::nanoseconds>{2s, 1s}));
  }
  {
    fakeNested n;
    base::Error err = closeNestedAdvertisedProcess(&n);
    // The process outlasts both signals. The error names the 1 s of the last wait; the timeout
    // after the interrupt only leads on to the kill.
    EXPECT_EQ(err.message(), "nested block plugin process 42 did not exit: timed out after 1s");
    EXPECT_EQ(n.sent, (std::vector<int>{SIGINT, SIGKILL}));
  }
  {
    fakeNested n;
    // A signal that cannot be sent ends the sequence with that error: there is no wait and no kill
    // after it.
    n.signalErr = base::New("signaling process 42: operation not permitted");
    EXPECT_EQ(closeNestedAdvertisedProcess(&n).message(), "signaling process 42: operation not permitted");
    EXPECT_EQ(n.sent.size(), 1u);
  }
  {
    // One that has exited may have handed its ID on: nothing is sent.
    fakeNested n;
    n.exited = true;
    EXPECT_FALSE(closeNestedAdvertisedProcess(&n));
    EXPECT_TRUE(n.sent.empty());
  }
  EXPECT_FALSE(closeNestedAdvertisedProcess(nullptr));
}

// A nested process that died before shutdown: its ID is not signalled again.
TEST_F(LoadTest, ANestedProcessThatHasExitedIsSkipped) {
  auto set = load({.Plugins = {configured({"wrapper"})}});
  ASSERT_TRUE(set.has_value()) << set.error().message();
  auto ready = lines({"block plugin ready"});
  ASSERT_EQ(ready.size(), 1u);
  const int nested = std::stoi(ready[0].substr(ready[0].find("pid=") + 4));
  // Kills the nested server directly, behind the back of the loaded set, which still holds its
  // descriptor.
  ASSERT_EQ(::kill(nested, SIGKILL), 0);
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (alive(nested) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(alive(nested));
  // The held descriptor reports the exit, so the nested stop has nothing to do and adds no error.
  EXPECT_FALSE(set->Close());
}

TEST(DefaultDirsTest, FromTheDataDirectories) {
  struct tc {
    // A null pointer stands for an unset variable, as opposed to one that is set but empty.
    const char* dataHome;
    const char* dataDirs;
    std::vector<std::string> want;
  };
  // Empty entries in the list are dropped, so "::/a::" gives just /a. A variable that is empty
  // gives the same defaults as one that is unset.
  const tc cases[] = {
      {"/d/home", "/a:/b", {"/d/home/jov/blocks", "/a/jov/blocks", "/b/jov/blocks"}},
      {"/d/home", "::/a::", {"/d/home/jov/blocks", "/a/jov/blocks"}},
      {nullptr, nullptr, {"/h/.local/share/jov/blocks", "/usr/local/share/jov/blocks", "/usr/share/jov/blocks"}},
      {"", "", {"/h/.local/share/jov/blocks", "/usr/local/share/jov/blocks", "/usr/share/jov/blocks"}},
  };
  const char* oldHome = std::getenv("HOME");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  const std::string savedHome = oldHome ? oldHome : "";
  ::setenv("HOME", "/h", 1);
  for (const auto& c : cases) {
    if (c.dataHome)
      ::setenv("XDG_DATA_HOME", c.dataHome, 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    if (c.dataDirs)
      ::setenv("XDG_DATA_DIRS", c.dataDirs, 1);
    else
      ::unsetenv("XDG_DATA_DIRS");
    EXPECT_EQ(DefaultDirs(), c.want) << (c.dataHome ? c.dataHome : "(unset)") << " "
                                     << (c.dataDirs ? c.dataDirs : "(unset)");
  }
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_DATA_DIRS");
  // HOME is shared with every later test in this process. The old pointer is used only to tell
  // whether it was set at all; the value comes from the copy.
  if (oldHome)
    ::setenv("HOME", savedHome.c_str(), 1);
  else
    ::unsetenv("HOME");
}

}  // namespace
}  // namespace internal::blockplugin
