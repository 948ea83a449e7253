// Stopping the server ends every program of its terminals before the
// server's process ends, as closing a session does: a program that ignores
// the hang-up, a background job started with nohup, and top, each typed into
// an interactive shell. What was saved at the stop still comes back.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/jov/spawn_test_util.h"

namespace {

using namespace std::chrono_literals;

using jovproc::slurp;

// The processes on this machine whose environment holds entry, such as
// "JOV_BLOCK=block:...". A process that has exited, a zombie included,
// shows an empty environment.
std::vector<int> processesWith(const std::string& entry) {
  std::vector<int> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = ::readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == ::getpid()) continue;
    const std::string env = slurp("/proc/" + std::to_string(pid) + "/environ");
    for (size_t at = 0; at < env.size();) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (env.compare(at, end - at, entry) == 0) {
        found.push_back(pid);
        break;
      }
      at = end + 1;
    }
  }
  ::closedir(proc);
  return found;
}

// What a process runs, for messages.
std::string commandOf(int pid) {
  std::string cmd = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : cmd) {
    if (c == '\0') c = ' ';
  }
  return std::to_string(pid) + ": " + cmd;
}

class StopProgramsProcess : public jovproc::ProcessTest {
 protected:
  void TearDown() override {
    // Nothing a failed case left running outlives the test.
    for (const std::string& block : blocks_) {
      for (int pid : processesWith("JOV_BLOCK=" + block)) ::kill(pid, SIGKILL);
    }
    ProcessTest::TearDown();
  }
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const override {
    return ProcessTest::env(jovproc::mergeEnv({"SHELL=/bin/bash"}, extra));
  }

  // A session whose bash runs line as typed; gives the terminal's block ID
  // once the screen shows ready, which line prints when its programs run.
  std::string sessionRunning(const std::string& name, const std::string& line, const std::string& ready) {
    run made = jov({"new", name});
    EXPECT_EQ(made.status, 0) << made.err;
    run listed = jov({"block", "ls", "-s", name, "-q"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::string block = listed.out.substr(0, listed.out.find('\n'));
    EXPECT_TRUE(block.starts_with("block:")) << listed.out;
    blocks_.push_back(block);
    EXPECT_EQ(jov({"send", "-b", block, line}).status, 0);
    EXPECT_EQ(jov({"send-key", "-b", block, "enter"}).status, 0);
    for (int i = 0; i < 400; ++i) {
      run screen = jov({"capture", "-b", block});
      if (screen.out.find(ready) != std::string::npos) return block;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << name << " never showed " << ready << ": " << jov({"capture", "-b", block}).out;
    return block;
  }

  // Starts the programs the stop must end: in one terminal a loop that
  // ignores the hang-up in the foreground, after a nohup job in the
  // background; in another, top.
  void startPrograms() {
    // The arithmetic keeps the echoed command line from reading as ready.
    sessionRunning("stubborn",
                   "nohup sleep 1000 >/dev/null 2>&1 & sh -c 'trap \"\" HUP; echo ready-$((6*7)); "
                   "while :; do sleep 1; done'",
                   "ready-42");
    sessionRunning("top", "echo top-$((6*7)); top -b -d 1 >/dev/null", "top-42");
    // Each terminal holds what the stop must end, the nohup job included.
    for (const std::string& block : blocks_) {
      EXPECT_FALSE(processesWith("JOV_BLOCK=" + block).empty()) << block;
    }
    bool nohupJob = false;
    for (int pid : processesWith("JOV_BLOCK=" + blocks_[0])) {
      nohupJob = nohupJob || commandOf(pid).find("sleep 1000") != std::string::npos;
    }
    EXPECT_TRUE(nohupJob) << "the background job runs";
  }

  // The server's exit waited for the programs: a moment after it, none of
  // them is left.
  void expectNoProgramLeft() {
    std::vector<std::string> left;
    for (int i = 0; i < 10; ++i) {
      left.clear();
      for (const std::string& block : blocks_) {
        for (int pid : processesWith("JOV_BLOCK=" + block)) left.push_back(commandOf(pid));
      }
      if (left.empty()) return;
      std::this_thread::sleep_for(20ms);
    }
    std::string all;
    for (const auto& l : left) all += "\n  " + l;
    const std::string log = slurp(server_->errPath);
    ADD_FAILURE() << "still running after the server exited:" << all << "\nthe end of the server's log:\n"
                  << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  }

  std::vector<std::string> blocks_;
};

TEST_F(StopProgramsProcess, ServerStopEndsEveryProgramAndTheSessionsComeBack) {
  startServer();
  startPrograms();
  if (HasFatalFailure()) return;
  const auto began = std::chrono::steady_clock::now();
  run stopped = jov({"server", "stop"});
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "Jov server stopped.\n");
  // The stop waited for the server's exit, which waited for the programs.
  int status = -1;
  EXPECT_TRUE(server_->exited(&status)) << "the stop returned before the server exited";
  EXPECT_EQ(status, 0) << slurp(server_->errPath);
  EXPECT_LT(took, 5s) << "the stop's own limit";
  expectNoProgramLeft();

  // The final save came before the programs ended: both sessions are back.
  startServer();
  run listed = jov({"ls"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("stubborn"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("top"), std::string::npos) << listed.out;
  EXPECT_EQ(jov({"server", "stop"}).status, 0);
}

// The termination signal, as a service manager sends it, and the interrupt,
// as Ctrl+C in the server's terminal sends it.
class StopProgramsBySignal : public StopProgramsProcess, public ::testing::WithParamInterface<int> {};

TEST_P(StopProgramsBySignal, EndsEveryProgram) {
  startServer();
  startPrograms();
  if (HasFatalFailure()) return;
  ASSERT_EQ(::kill(server_->pid, GetParam()), 0);
  EXPECT_EQ(server_->wait(10s), 0) << slurp(server_->errPath);
  expectNoProgramLeft();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopProgramsBySignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

}  // namespace
