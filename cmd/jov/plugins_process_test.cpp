// Block plug-ins through the built program: `jov server run --block-dir DIR`
// starts the programs in DIR, `jov block types` lists their creators ahead
// of the built-in ones, a block of a plug-in answers `jov block call`, a
// killed plug-in makes its blocks fail, and a server that is stopped, or
// killed, leaves no plug-in process behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/files.h"
#include "cmd/jov/control_test_util.h"
#include "cmd/jov/spawn_test_util.h"

namespace {

using namespace std::chrono_literals;
namespace apiclient = ::sdk::apiclient;

using jovproc::call;
using jovproc::member;
using jovproc::slurp;

// A live process: its stat exists and it is not a zombie.
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// pid's children, from every thread's list.
std::vector<int> children(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "children");
    for (int c; f >> c;) out.push_back(c);
  }
  return out;
}

std::vector<int> descendants(int pid) {
  std::vector<int> out;
  for (int c : children(pid)) {
    out.push_back(c);
    for (int d : descendants(c)) out.push_back(d);
  }
  return out;
}

// The live processes of process group pgid.
std::vector<int> groupMembers(int pgid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string line = base::ReadFile("/proc/" + name + "/stat").value_or("");
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (fields >> state >> ppid >> pgrp && pgrp == pgid && state != 'Z' && state != 'X') out.push_back(std::stoi(name));
  }
  return out;
}

// What the fixture's --fork-sleep=path wrote: its child and that child's group.
std::pair<int, int> sleeper(const std::string& path) {
  std::ifstream f(path);
  int pid = 0, group = 0;
  f >> pid >> group;
  return {pid, group};
}

// The first word of pid's command line.
std::string argv0(int pid) {
  // Not slurp: a child reaped after the open fails the read with ESRCH,
  // which a filebuf throws even with no exception mask.
  const std::string cmdline = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  return cmdline.substr(0, cmdline.find('\0'));
}

class PluginsProcess : public jovproc::ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    blocks_ = dir_ + "/blocks";
    ASSERT_EQ(::mkdir(blocks_.c_str(), 0755), 0);
  }
  // A plug-in program in the blocks directory: the fixture, which takes its
  // arguments from the file beside it.
  std::string addPlugin(const std::string& name, const std::vector<std::string>& args) {
    const std::string path = blocks_ + "/" + name;
    EXPECT_EQ(::symlink(JOV_BLOCK_PLUGIN_FIXTURE, path.c_str()), 0);
    std::ofstream f(path + ".args");
    for (const auto& a : args) f << a << "\n";
    return path;
  }
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const override {
    return ProcessTest::env(jovproc::mergeEnv({"XDG_DATA_HOME=" + dir_ + "/data"}, extra));
  }
  std::shared_ptr<apiclient::ControlClient> control() { return jovproc::control(sock_); }

  std::string blocks_;
};

TEST_F(PluginsProcess, ServerRunsThePluginsOfItsBlockDirectory) {
  const std::string echo = addPlugin("echo", {"serve"});
  // A build-and-run wrapper whose nested server takes a built-in's name.
  addPlugin("onboarding", {"wrapper", "--creator=com.brindlewharf.onboarding"});
  startServer({"--block-dir", blocks_});
  if (HasFatalFailure()) return;

  auto types = jov({"block", "types"});
  ASSERT_EQ(types.status, 0) << types.err;
  EXPECT_NE(types.out.find("com.example.echo.plain"), std::string::npos) << types.out;
  EXPECT_NE(types.out.find("com.brindlewharf.onboarding.plain"), std::string::npos) << types.out;
  EXPECT_EQ(types.out.find("com.brindlewharf.onboarding.onboarding"), std::string::npos) << types.out;
  EXPECT_NE(types.out.find("com.brindlewharf.tunnel.dial"), std::string::npos) << types.out;

  auto owner = control();
  ASSERT_TRUE(owner);
  const std::string session = member(call(*owner, "session.create", "{}"), "session_id");
  ASSERT_FALSE(session.empty());
  call(*owner, "session.attach", R"({"session_id":")" + session + R"("})");
  const std::string created =
      call(*owner, "session.new_block", R"({"session_id":")" + session + R"(","flavor":"com.example.echo.plain"})");
  const std::string block = member(created, "block_id");
  ASSERT_FALSE(block.empty()) << created;

  auto echoed = jov({"block", "call", "-b", block, "echo", R"({"text":"hi"})"});
  ASSERT_EQ(echoed.status, 0) << echoed.err;
  std::string compact;
  for (char ch : echoed.out) {
    if (ch != ' ' && ch != '\n') compact += ch;
  }
  EXPECT_NE(compact.find(R"("echo":{"text":"hi"})"), std::string::npos) << echoed.out;

  // Every process the server started, the wrapper's nested server too.
  const std::vector<int> started = descendants(server_->pid);
  int echoPID = 0;
  for (int pid : children(server_->pid)) {
    if (argv0(pid) == echo) echoPID = pid;
  }
  ASSERT_GT(echoPID, 0);
  ASSERT_GE(started.size(), 3u);

  // A plug-in that dies is not restarted; its blocks fail from then on.
  ASSERT_EQ(::kill(echoPID, SIGKILL), 0);
  run after;
  for (int i = 0; i < 200; ++i) {
    after = jov({"block", "call", "-b", block, "echo", R"({"text":"again"})"});
    if (after.err.find("blockremote: remote control disconnected") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(after.status, 0);
  EXPECT_NE(after.err.find("blockremote: remote control disconnected"), std::string::npos) << after.err;
  for (int i = 0; i < 200 && slurp(server_->errPath).find("block plugin process exited") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string log = slurp(server_->errPath);
  EXPECT_NE(log.find("block plugin process exited"), std::string::npos) << log;
  EXPECT_NE(log.find("block plugin loaded"), std::string::npos) << log;

  ASSERT_EQ(::kill(server_->pid, SIGTERM), 0);
  EXPECT_EQ(server_->wait(60s), 0) << slurp(server_->errPath);
  if (getenv("PLUGINS_TEST_LOG")) std::cerr << slurp(server_->errPath);
  server_.reset();
  for (int pid : started) EXPECT_FALSE(alive(pid)) << "plug-in process " << pid << " outlived the server";
}

TEST_F(PluginsProcess, AFailingPluginIsSkippedAndTheServerRuns) {
  addPlugin("broken", {"exit", "3"});
  startServer({"--block-dir", blocks_});
  if (HasFatalFailure()) return;
  auto types = jov({"block", "types"});
  ASSERT_EQ(types.status, 0) << types.err;
  EXPECT_NE(types.out.find("com.brindlewharf.onboarding.onboarding"), std::string::npos) << types.out;
  const std::string log = slurp(server_->errPath);
  EXPECT_NE(log.find("skipping discovered block plugin that failed to start"), std::string::npos) << log;
}

// The line of text that holds word, or "".
std::string lineWith(const std::string& text, const std::string& word) {
  const auto at = text.find(word);
  if (at == std::string::npos) return "";
  const auto begin = text.rfind('\n', at);
  const auto end = text.find('\n', at);
  return text.substr(begin == std::string::npos ? 0 : begin + 1, end == std::string::npos ? end : end - begin - 1);
}

// The pid field of a log line, written pid=N or "pid":N.
int pidOf(const std::string& line) {
  for (const char* key : {" pid=", "\"pid\":"}) {
    const auto at = line.find(key);
    if (at != std::string::npos) return std::atoi(line.c_str() + at + std::strlen(key));
  }
  return 0;
}

std::string compact(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (ch != ' ' && ch != '\n') out += ch;
  }
  return out;
}

// A program in the plug-in directory rebuilt while the server runs: the
// server starts the new build, moves the block over, and stops the old
// wrapper and its nested server.
TEST_F(PluginsProcess, AChangedPluginIsReplacedAndItsBlockAnswersFromTheNewBuild) {
  const std::string echo = blocks_ + "/echo";
  std::filesystem::copy_file(JOV_BLOCK_PLUGIN_FIXTURE, echo);
  std::filesystem::permissions(echo, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  {
    std::ofstream f(echo + ".args");
    f << "wrapper\n";
  }
  startServer({"--block-dir", blocks_, "--block-plugin-reload"});
  if (HasFatalFailure()) return;
  std::string log = slurp(server_->errPath);
  EXPECT_NE(log.find("block plugin reload watcher started"), std::string::npos) << log;

  auto owner = control();
  ASSERT_TRUE(owner);
  const std::string session = member(call(*owner, "session.create", "{}"), "session_id");
  ASSERT_FALSE(session.empty());
  call(*owner, "session.attach", R"({"session_id":")" + session + R"("})");
  const std::string block = member(
      call(*owner, "session.new_block", R"({"session_id":")" + session + R"(","flavor":"com.example.echo.plain"})"),
      "block_id");
  ASSERT_FALSE(block.empty());
  auto before = jov({"block", "call", "-b", block, "echo", R"({"text":"hi"})"});
  ASSERT_EQ(before.status, 0) << before.err;
  EXPECT_NE(compact(before.out).find(R"("echo":{"text":"hi"})"), std::string::npos) << before.out;
  EXPECT_EQ(compact(before.out).find(R"("from")"), std::string::npos) << before.out;

  std::vector<int> oldGeneration = descendants(server_->pid);
  ASSERT_EQ(oldGeneration.size(), 3u) << "the wrapper, its nested server and the guard of their group";

  // Rebuilt: the new program is written beside the old one and renamed
  // over it, as a build or an install does.
  std::filesystem::copy_file(JOV_BLOCK_PLUGIN_FIXTURE_NEXT, echo + ".tmp");
  std::filesystem::permissions(echo + ".tmp", std::filesystem::status(echo).permissions());
  ASSERT_EQ(::rename((echo + ".tmp").c_str(), echo.c_str()), 0);

  for (int i = 0; i < 1200 && slurp(server_->errPath).find("block plugin reloaded") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  log = slurp(server_->errPath);
  const auto changed = log.find("block plugin source changed; reloading");
  const auto reloaded = log.find("block plugin reloaded");
  ASSERT_NE(reloaded, std::string::npos) << log;
  EXPECT_LT(changed, reloaded) << log;
  const int newPID = pidOf(lineWith(log, "block plugin reloaded"));
  EXPECT_GT(newPID, 0) << log;
  EXPECT_EQ(std::find(oldGeneration.begin(), oldGeneration.end(), newPID), oldGeneration.end()) << log;
  EXPECT_TRUE(alive(newPID));
  for (int pid : oldGeneration) EXPECT_FALSE(alive(pid)) << "old plug-in process " << pid << " is still running";

  // The block answers from the new build, which was first told of the
  // session the block is attached to.
  auto after = jov({"block", "call", "-b", block, "echo", R"({"text":"again"})"});
  ASSERT_EQ(after.status, 0) << after.err << slurp(server_->errPath);
  EXPECT_NE(compact(after.out).find(R"("echo":{"text":"again"})"), std::string::npos) << after.out;
  EXPECT_NE(compact(after.out).find(R"("from":"next")"), std::string::npos) << after.out;
  auto attached = jov({"block", "call", "-b", block, "attached"});
  ASSERT_EQ(attached.status, 0) << attached.err;
  EXPECT_EQ(member(compact(attached.out), "session_id"), session) << attached.out;

  const std::vector<int> newGeneration = descendants(server_->pid);
  EXPECT_EQ(newGeneration.size(), 3u);
  ASSERT_EQ(::kill(server_->pid, SIGTERM), 0);
  EXPECT_EQ(server_->wait(60s), 0) << slurp(server_->errPath);
  if (getenv("PLUGINS_TEST_LOG")) std::cerr << slurp(server_->errPath);
  server_.reset();
  for (int pid : newGeneration) EXPECT_FALSE(alive(pid)) << "plug-in process " << pid << " outlived the server";
  for (int pid : oldGeneration) EXPECT_FALSE(alive(pid)) << "plug-in process " << pid << " outlived the server";
}

// The plug-in program among the server's children.
int pluginPID(int server, const std::string& program) {
  for (int pid : children(server)) {
    if (argv0(pid) == program) return pid;
  }
  return 0;
}

// A plug-in that started a child of its own: the child of one that failed
// to start is gone once the server runs, and `jov server stop` leaves
// nothing of the other's process group.
TEST_F(PluginsProcess, AStoppedServerLeavesNothingOfAPluginsGroup) {
  addPlugin("broken", {"exit", "3", "--fork-sleep=" + dir_ + "/broken.sleeper"});
  const std::string echo = addPlugin("echo", {"serve", "--fork-sleep=" + dir_ + "/echo.sleeper"});
  startServer({"--block-dir", blocks_});
  if (HasFatalFailure()) return;

  const auto [brokenChild, brokenGroup] = sleeper(dir_ + "/broken.sleeper");
  ASSERT_GT(brokenChild, 0);
  EXPECT_FALSE(alive(brokenChild)) << "the child of the plug-in that failed to start still runs";
  EXPECT_TRUE(groupMembers(brokenGroup).empty());

  const auto [echoChild, echoGroup] = sleeper(dir_ + "/echo.sleeper");
  ASSERT_GT(echoChild, 0);
  EXPECT_EQ(echoGroup, pluginPID(server_->pid, echo)) << "the plug-in leads a group of its own";
  EXPECT_TRUE(alive(echoChild));
  const std::vector<int> group = groupMembers(echoGroup);
  EXPECT_NE(std::find(group.begin(), group.end(), echoChild), group.end());

  auto stopped = jov({"server", "stop"});
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "Jov server stopped.\n");
  EXPECT_EQ(server_->wait(60s), 0) << slurp(server_->errPath);
  if (getenv("PLUGINS_TEST_LOG")) std::cerr << slurp(server_->errPath);
  server_.reset();
  EXPECT_FALSE(alive(echoChild)) << "the plug-in's child outlived the server";
  EXPECT_TRUE(groupMembers(echoGroup).empty()) << "processes of the plug-in's group outlived the server";
}

// Waits, at most limit, until no live process is left in group pgid; the
// ones still there.
std::vector<int> groupEmptied(int pgid, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<int> left = groupMembers(pgid);
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    left = groupMembers(pgid);
  }
  return left;
}

std::string joined(const std::vector<int>& pids) {
  std::string out;
  for (int pid : pids) out += (out.empty() ? "" : " ") + std::to_string(pid) + " (" + argv0(pid) + ")";
  return out;
}

// A server killed with SIGKILL stops nothing itself: its plug-in, and the
// child the plug-in started in its group, end all the same.
TEST_F(PluginsProcess, AKilledServerLeavesNothingOfAPluginsGroup) {
  const std::string echo = addPlugin("echo", {"serve", "--fork-sleep=" + dir_ + "/echo.sleeper"});
  startServer({"--block-dir", blocks_});
  if (HasFatalFailure()) return;
  const auto [child, group] = sleeper(dir_ + "/echo.sleeper");
  ASSERT_GT(child, 0);
  const int plugin = pluginPID(server_->pid, echo);
  ASSERT_GT(plugin, 0);
  ASSERT_EQ(group, plugin) << "the plug-in leads a group of its own";
  const std::vector<int> members = groupMembers(group);
  EXPECT_NE(std::find(members.begin(), members.end(), plugin), members.end());
  EXPECT_NE(std::find(members.begin(), members.end(), child), members.end());

  ASSERT_EQ(::kill(server_->pid, SIGKILL), 0);
  EXPECT_EQ(server_->wait(60s), 128 + SIGKILL);
  server_.reset();
  const std::vector<int> left = groupEmptied(group);
  EXPECT_TRUE(left.empty()) << "processes of the plug-in's group outlived the server: " << joined(left);
}

// A server killed while it stops its plug-ins, here while it waits for a
// plug-in's child that ignores the termination, leaves nothing of the
// group either.
TEST_F(PluginsProcess, AServerKilledWhileStoppingLeavesNothingOfAPluginsGroup) {
  const std::string echo =
      addPlugin("echo", {"serve", "--stubborn-child", "--fork-sleep=" + dir_ + "/echo.sleeper"});
  startServer({"--block-dir", blocks_});
  if (HasFatalFailure()) return;
  const auto [child, group] = sleeper(dir_ + "/echo.sleeper");
  ASSERT_GT(child, 0);
  const int plugin = pluginPID(server_->pid, echo);
  ASSERT_EQ(group, plugin);

  // Held there: the plug-in has gone on the interrupt (its zombie waits for
  // the server), its child ignores the termination, and the server waits
  // out the stop's time-out before it kills the child.
  ASSERT_EQ(::kill(server_->pid, SIGTERM), 0);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (alive(plugin) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(alive(plugin)) << "the plug-in did not end on the interrupt";
  ASSERT_TRUE(alive(child)) << "the stop did not wait for the plug-in's child";
  ASSERT_TRUE(alive(server_->pid));

  ASSERT_EQ(::kill(server_->pid, SIGKILL), 0);
  EXPECT_EQ(server_->wait(60s), 128 + SIGKILL);
  server_.reset();
  const std::vector<int> left = groupEmptied(group);
  EXPECT_TRUE(left.empty()) << "processes of the plug-in's group outlived the server: " << joined(left);
}

// Without --block-dir the plug-ins come from jov/blocks in the data directory.
TEST_F(PluginsProcess, PluginsAreFoundInTheDataDirectory) {
  const std::string data = dir_ + "/data/jov";
  std::filesystem::create_directories(data);
  ASSERT_EQ(::rename(blocks_.c_str(), (data + "/blocks").c_str()), 0);
  blocks_ = data + "/blocks";
  addPlugin("echo", {"serve"});
  startServer({});
  if (HasFatalFailure()) return;
  auto types = jov({"block", "types"});
  ASSERT_EQ(types.status, 0) << types.err;
  EXPECT_NE(types.out.find("com.example.echo.plain"), std::string::npos) << types.out;
}

}  // namespace
