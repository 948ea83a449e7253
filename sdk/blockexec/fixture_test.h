// Starting the fixture plug-in program in tests, and checking afterwards that
// nothing it started is left running.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exec/exec.h"
#include "base/fs/files.h"
#include "base/fs/removetree.h"
#include "base/sync/context.h"

namespace sdk::blockexec::testing {

inline constexpr auto kStartTimeout = std::chrono::seconds(60);

// A fresh fixture command in one of its modes (see fixture/block_plugin_fixture.cpp).
inline std::shared_ptr<base::Cmd> FixtureCommand(std::vector<std::string> args) {
  auto cmd = std::make_shared<base::Cmd>();
  cmd->path = JOV_BLOCK_PLUGIN_FIXTURE;
  cmd->args = {"block_plugin_fixture"};
  cmd->args.insert(cmd->args.end(), args.begin(), args.end());
  // The fixture's complaints help when a test fails; its exit statuses are
  // what the tests look at.
  cmd->stderr_ = base::Stream::FromFd(STDERR_FILENO);
  return cmd;
}

// Whether the process that pid names has ended: no /proc entry, or a zombie
// that another parent has still to reap.
inline bool ProcGone(int64_t pid) {
  // Not an ifstream: a process reaped after the open fails the read with
  // ESRCH, which a filebuf throws.
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const std::string line = stat->substr(0, stat->find('\n'));
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

inline bool WaitProcGone(int64_t pid, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ProcGone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The state, parent and process group of pid, from /proc; none once it has
// gone.
struct ProcIds {
  char state = 0;
  int64_t ppid = 0;
  int64_t pgrp = 0;
};
inline std::optional<ProcIds> ReadProcIds(const std::string& pid) {
  // Not an ifstream: a process reaped after the open fails the read with
  // ESRCH, which a filebuf throws.
  const std::string line = base::ReadFile("/proc/" + pid + "/stat").value_or("");
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  ProcIds ids;
  if (!(fields >> ids.state >> ids.ppid >> ids.pgrp)) return std::nullopt;
  return ids;
}

// The live processes (zombies left out) of process group pgid, from /proc.
inline std::vector<int64_t> GroupMembers(int64_t pgid) {
  std::vector<int64_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (const dirent* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto ids = ReadProcIds(name);
    if (ids && ids->pgrp == pgid && ids->state != 'Z' && ids->state != 'X') out.push_back(std::stoll(name));
  }
  ::closedir(proc);
  return out;
}

// The guard Start put in the group that leader leads: the member, other
// than the leader, whose parent is this process; 0 when there is none.
inline int64_t GroupGuard(int64_t leader) {
  for (int64_t pid : GroupMembers(leader)) {
    if (pid == leader) continue;
    if (auto ids = ReadProcIds(std::to_string(pid)); ids && ids->ppid == ::getpid()) return pid;
  }
  return 0;
}

// Of pids, the ones that lead a process group: among this process's
// children, the plug-in programs, whose guards only join the groups the
// programs lead.
inline std::vector<int> GroupLeaders(const std::vector<int>& pids) {
  std::vector<int> out;
  for (int pid : pids) {
    if (auto ids = ReadProcIds(std::to_string(pid)); ids && ids->pgrp == pid) out.push_back(pid);
  }
  return out;
}

// What a fixture started with --fork-sleep=path wrote: its child's pid and
// the group the child was started in; zeros before it wrote.
struct Sleeper {
  int64_t pid = 0;
  int64_t group = 0;
};
inline Sleeper ReadSleeper(const std::string& path) {
  std::ifstream f(path);
  Sleeper s;
  if (!(f >> s.pid >> s.group)) return {};
  return s;
}

// Remembers every fixture command a test makes and checks at the end that
// each one that started has exited and been reaped: its pidfd reports the
// exit and the wait is done.
class FixtureTest : public ::testing::Test {
 protected:
  std::shared_ptr<base::Cmd> Fixture(std::vector<std::string> args) {
    auto cmd = FixtureCommand(std::move(args));
    std::lock_guard l(mu_);
    cmds_.push_back(cmd);
    return cmd;
  }

  base::Cancelable StartContext() { return base::WithTimeout(base::Background(), kStartTimeout); }

  void TearDown() override {
    std::lock_guard l(mu_);
    for (auto& cmd : cmds_) {
      if (!cmd->process) continue;
      const int pidfd = cmd->process->Pidfd();
      ASSERT_GE(pidfd, 0);
      pollfd p{pidfd, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 0), 1) << "fixture " << cmd->process->Pid() << " (" << cmd->args[1]
                                     << ") is still running";
      EXPECT_TRUE(cmd->process->Reaped()) << "fixture " << cmd->process->Pid() << " was not waited for";
      EXPECT_THAT(GroupMembers(cmd->process->Pid()), ::testing::IsEmpty())
          << "processes of fixture " << cmd->process->Pid() << "'s group are still running";
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<base::Cmd>> cmds_;
};

// A private temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (getenv("TMPDIR") ? std::string(getenv("TMPDIR")) : std::string("/tmp")) + "/blockexec-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) (void)base::RemoveTree(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace sdk::blockexec::testing
