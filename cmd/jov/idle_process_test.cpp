// An idle server as a real process: once its shells are made and its
// clients have gone, it makes and ends no thread, read from /proc alone so
// that the reading wakes nothing in it.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/removetree.h"
#include "cmd/jov/spawn_test_util.h"

namespace {

using namespace std::chrono_literals;

// The thread ids of pid.
std::set<int> threadsOf(int pid) {
  std::set<int> out;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') out.insert(std::atoi(e->d_name));
  }
  ::closedir(d);
  return out;
}

// Voluntary and involuntary context switches of one thread, or -1 once it
// has gone.
long switchesOf(int pid, int tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  if (!in) return -1;
  long n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("ctxt_switches:") != std::string::npos) n += std::atol(line.substr(line.find(':') + 1).c_str());
  }
  return n;
}

std::string nameOf(int pid, int tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

class IdleServerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/jovidle.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
  }
  void TearDown() override { (void)base::RemoveTree(dir_); }

  std::vector<std::string> env() const {
    return {"PATH=/usr/bin:/bin",
            "HOME=" + dir_,
            "XDG_RUNTIME_DIR=" + dir_,
            "XDG_STATE_HOME=" + dir_ + "/state",
            "XDG_CONFIG_HOME=" + dir_ + "/config",
            "TERM=xterm-256color",
            "JOV_SERVER=unix://" + dir_ + "/s.sock",
            "JOV_AUTOSTART=false",
            "ASAN_OPTIONS=detect_leaks=0"};
  }

  // A jov command run to its end; its exit status.
  int jov(std::vector<std::string> args) {
    args.insert(args.begin(), JOV_BINARY);
    jovproc::fileChild c;
    c.start(args, env(), dir_ + "/cmd." + std::to_string(++runs_));
    const int status = c.wait(60s);
    if (status != 0) {
      std::ifstream err(c.errPath);
      std::stringstream s;
      s << err.rdbuf();
      ADD_FAILURE() << "jov " << args[1] << " gave " << status << ": " << s.str();
    }
    return status;
  }

  std::string dir_;
  int runs_ = 0;
};

TEST_F(IdleServerProcess, MakesAndEndsNoThreadFor30Seconds) {
  jovproc::fileChild server;
  server.start({JOV_BINARY, "server", "run", "--listen", "unix://" + dir_ + "/s.sock"}, env(), dir_ + "/server");
  for (int i = 0; i < 600 && !std::filesystem::exists(dir_ + "/s.sock"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(std::filesystem::exists(dir_ + "/s.sock"));
  // A few shells waiting at their prompt, as a user leaves them.
  ASSERT_EQ(jov({"new", "idle", "--json", "--shell=none", "--", "bash"}), 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(jov({"run", "-s", "idle", "--focus=false", "--shell=none", "--", "bash"}), 0);
  // The prompts are printed and the clients' connections wound down.
  std::this_thread::sleep_for(3s);

  const int pid = server.pid;
  const std::set<int> before = threadsOf(pid);
  ASSERT_FALSE(before.empty());
  std::map<int, long> switches;
  for (int tid : before) switches[tid] = switchesOf(pid, tid);
  // Read often enough that a thread living for a moment is seen.
  std::set<int> seen = before;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    for (int tid : threadsOf(pid)) {
      if (seen.insert(tid).second) ADD_FAILURE() << "made thread " << tid << " \"" << nameOf(pid, tid) << "\"";
    }
    std::this_thread::sleep_for(10ms);
  }
  const std::set<int> after = threadsOf(pid);
  for (int tid : before) {
    if (!after.contains(tid)) ADD_FAILURE() << "thread " << tid << " ended";
  }
  long woke = 0;
  std::string who;
  for (int tid : after) {
    if (!switches.contains(tid)) continue;
    const long d = switchesOf(pid, tid) - switches[tid];
    woke += d;
    if (d > 0) who += " " + nameOf(pid, tid) + "=" + std::to_string(d);
  }
  // Wake-ups are what the benchmark reports; here they only explain a
  // failure.
  RecordProperty("wakeups", std::to_string(woke));
  int status = 0;
  EXPECT_FALSE(server.exited(&status)) << "the server ended with " << status;
  std::cerr << "idle server: " << woke << " wake-ups in 30 s:" << who << "\n";
}

}  // namespace
