#include "internal/pty/pty.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs/fd.h"
#include "base/fs/files.h"
#include "base/sync/context.h"
#include "internal/cgroup/cgroup.h"
#include "internal/procinfo/procinfo.h"
#include "internal/pty/watcher.h"

namespace internal::pty {
namespace {

using namespace std::chrono_literals;

base::Cmd Sh(std::string script) {
  base::Cmd cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"sh", "-c", std::move(script)};
  return cmd;
}

// ReadUntil reads until the output holds needle (empty: until the end).
std::string ReadUntil(Primary& p, std::string_view needle = {}) {
  std::string out;
  std::vector<char> buf(65536);
  while (needle.empty() || out.find(needle) == std::string::npos) {
    auto n = p.Read(buf);
    if (!n) {
      EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().message();
      break;
    }
    out.append(buf.data(), *n);
  }
  return out;
}

// PollUntil asks cond until it holds, for at most 10 s; for states that
// no event reports (the terminal's foreground group).
template <class F>
bool PollUntil(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Exited waits for a process through a pidfd of its own.
bool Exited(int pidfd, int timeout_ms = 10000) {
  pollfd fd{pidfd, POLLIN, 0};
  return poll(&fd, 1, timeout_ms) == 1;
}

TEST(PtyTest, ShellSeesSizeEnvironmentAndDirectory) {
  base::Cmd cmd = Sh("stty size; echo \"v=$JOV_X\"; pwd; tty");
  cmd.env = std::vector<std::string>{"JOV_X=hello", "PATH=/usr/bin:/bin"};
  cmd.dir = "/tmp";
  auto p = Start(cmd, {WithSize({30, 100, 800, 600})});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_GT((*p)->ChildPID(), 0);
  EXPECT_EQ(cmd.process->Pid(), (*p)->ChildPID());
  const std::string out = ReadUntil(**p);
  EXPECT_NE(out.find("30 100\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("v=hello\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("/tmp\r\n"), std::string::npos) << out;
  // The child's terminal is the replica whose device number the Primary reports.
  const size_t dev = out.find("/dev/pts/");
  ASSERT_NE(dev, std::string::npos) << out;
  struct stat st {};
  ASSERT_EQ(stat(out.substr(dev, out.find('\r', dev) - dev).c_str(), &st), 0);
  EXPECT_EQ(*ReplicaDevice(**p), st.st_rdev);
  auto [code, err] = (*p)->WaitChild();
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(err);
  EXPECT_FALSE((*p)->Close());
}

TEST(PtyTest, BlockedReadReturnsOnClose) {
  base::Cmd cmd;
  cmd.path = "/bin/cat";
  auto p = Start(cmd);
  ASSERT_TRUE(p) << p.error().message();
  base::Result<size_t> got = 0;
  std::thread reader([&] {
    std::vector<char> buf(4096);
    got = (*p)->Read(buf);
  });
  EXPECT_FALSE((*p)->Close());
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrClosed)) << got.error().message();
  EXPECT_TRUE(base::Is((*p)->Write("x").error(), base::ErrClosed));
  EXPECT_EQ((*p)->Close(), (*p)->Close());
  // Closing hangs up the session, which ends cat.
  (*p)->WaitChild();
}

TEST(PtyTest, ReadReadyNeverWaits) {
  // cat echoes a line back once it is typed, then ends on the hang-up.
  base::Cmd cmd;
  cmd.path = "/bin/cat";
  auto p = Start(cmd);
  ASSERT_TRUE(p) << p.error().message();
  std::vector<char> buf(4096);
  auto none = (*p)->ReadReady(buf);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0u) << "nothing was printed yet";
  auto empty = (*p)->ReadReady(std::span<char>());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
  ASSERT_TRUE((*p)->Write("ping\n"));
  std::string out;
  ASSERT_TRUE(PollUntil([&] {
    auto n = (*p)->ReadReady(buf);
    if (n) out.append(buf.data(), *n);
    return out.size() >= 12;  // the echo, then cat's copy
  }));
  EXPECT_EQ(out, "ping\r\nping\r\n");
  EXPECT_FALSE((*p)->Close());
  auto closed = (*p)->ReadReady(buf);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), base::ErrClosed)) << closed.error().message();
  (*p)->WaitChild();
}

TEST(PtyTest, ReadReadyReportsTheEnd) {
  base::Cmd cmd = Sh("printf done");
  auto p = Start(cmd);
  ASSERT_TRUE(p) << p.error().message();
  std::vector<char> buf(4096);
  std::string out;
  base::Result<size_t> n = size_t{0};
  ASSERT_TRUE(PollUntil([&] {
    n = (*p)->ReadReady(buf);
    if (n) out.append(buf.data(), *n);
    return !n;
  }));
  EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().message();
  EXPECT_EQ(out, "done");
  EXPECT_TRUE(base::Is((*p)->ReadReady(buf).error(), base::ErrEOF));
  EXPECT_EQ((*p)->WaitChild().first, 0);
}

TEST(PtyTest, BackgroundJobDoesNotHoldOutputOpen) {
  // bash's background sleep keeps the replica open after bash exits, so no
  // EIO comes; the output still ends.
  base::Cmd cmd;
  cmd.path = "/bin/bash";
  cmd.args = {"bash", "--norc", "--noprofile", "-i"};
  auto p = Start(cmd);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE((*p)->Write("sleep 30 &\nexit\n"));
  ReadUntil(**p);
  auto [code, err] = (*p)->WaitChild();
  EXPECT_EQ(code, 0) << err.message();
  EXPECT_FALSE((*p)->Close());
}

TEST(PtyTest, OutputBeforeExitArrivesWhole) {
  constexpr size_t kBytes = 1 << 20;
  base::Cmd cmd = Sh("head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' a");
  auto p = Start(cmd);
  ASSERT_TRUE(p) << p.error().message();
  const std::string out = ReadUntil(**p);
  EXPECT_EQ(static_cast<size_t>(std::count(out.begin(), out.end(), 'a')), kBytes);
  EXPECT_EQ((*p)->WaitChild().first, 0);
}

TEST(PtyTest, ExitStatuses) {
  struct Case {
    std::string script;
    int code;
    std::string err;
  } cases[] = {
      {"exit 0", 0, ""},
      {"exit 3", 3, "exit status 3"},
      {"kill -KILL $$", -1, "signal: killed"},
  };
  for (const auto& c : cases) {
    base::Cmd cmd = Sh(c.script);
    auto p = Start(cmd);
    ASSERT_TRUE(p) << p.error().message();
    auto [code, err] = (*p)->WaitChild();
    EXPECT_EQ(code, c.code) << c.script;
    EXPECT_EQ(err ? err.message() : "", c.err) << c.script;
    // Later calls give the same; a kill after the reap reaches nobody.
    EXPECT_EQ((*p)->WaitChild().first, c.code);
    EXPECT_TRUE(base::Is((*p)->KillChild(), base::ErrProcessDone)) << c.script;
  }
  base::Cmd cmd;
  cmd.path = "/bin/cat";
  auto p = Start(cmd);
  ASSERT_TRUE(p);
  EXPECT_FALSE((*p)->KillChild());
  auto [code, err] = (*p)->WaitChild();
  EXPECT_EQ(code, -1);
  EXPECT_EQ(err.message(), "signal: killed");
}

class FailingCgroup : public Cgroup {
 public:
  explicit FailingCgroup(bool fail_dir) : fail_dir_(fail_dir) {}
  base::Result<int> OpenDir() override {
    if (fail_dir_) return base::Unexpected(base::New("no group here"));
    return base::Open("/tmp", O_RDONLY | O_DIRECTORY);
  }
  // Opened for reading, so the child's write of "0" fails.
  base::Result<int> OpenProcs() override { return base::Open("/dev/null", O_RDONLY); }

 private:
  bool fail_dir_;
};

TEST(PtyTest, StartRefusals) {
  char dir[] = "/tmp/ptystart.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::ofstream(std::string(dir) + "/plain") << "echo\n";
  struct Case {
    std::string name;
    std::function<void(base::Cmd&)> setup;
    std::vector<StartOption> options;
    std::string want;
  } cases[] = {
      {"already started",
       [](base::Cmd& c) {
         c.process = std::make_shared<base::Process>(1, -1);
         c.err = base::New("lookup failed");
       },
       {WithSize({0, 0, 0, 0})},
       "pty: command already started"},
      {"preparation error", [](base::Cmd& c) { c.err = base::New("lookup failed"); }, {WithSize({0, 0, 0, 0})},
       "lookup failed"},
      {"attributes", [](base::Cmd& c) { c.attr.setpgid = true; }, {WithSize({0, 0, 0, 0})},
       "pty: process attributes are not supported when spawning on a pty"},
      {"zero rows", [](base::Cmd&) {}, {WithSize({0, 80, 0, 0})}, "pty: invalid console size 80x0: invalid argument"},
      {"too many columns", [](base::Cmd&) {}, {WithSize({24, 32768, 0, 0})},
       "pty: invalid console size 32768x24: invalid argument"},
      {"last size wins", [](base::Cmd&) {}, {WithSize({24, 80, 0, 0}), WithSize({24, 0, 0, 0})},
       "pty: invalid console size 0x24: invalid argument"},
      {"no command", [](base::Cmd& c) { c.path.clear(); }, {}, "pty: no command"},
      {"not executable",
       [&](base::Cmd& c) {
         c.path = "plain";
         c.dir = dir;
       },
       {},
       "exec: \"" + std::string(dir) + "/plain\": permission denied"},
      {"nul in environment", [](base::Cmd& c) { c.env = std::vector<std::string>{std::string("A=\0", 3)}; }, {},
       "invalid argument"},
      {"exec failure", [](base::Cmd& c) { c.dir = "/nonexistent"; }, {},
       "fork/exec /bin/true: chdir: no such file or directory"},
  };
  for (auto& c : cases) {
    base::Cmd cmd;
    cmd.path = "/bin/true";
    c.setup(cmd);
    auto p = Start(cmd, c.options);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().message(), c.want) << c.name;
  }
  // A relative program is found in the working directory.
  base::Cmd cmd;
  cmd.path = "true";
  cmd.dir = "/bin";
  auto p = Start(cmd);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->WaitChild().first, 0);
  std::system(("rm -rf " + std::string(dir)).c_str());
}

TEST(PtyTest, FailingCgroupStillStartsTheChild) {
  for (bool fail_dir : {true, false}) {
    std::vector<std::string> errors;
    base::Cmd cmd = Sh("echo running");
    auto p = Start(cmd, {WithCgroup(std::make_shared<FailingCgroup>(fail_dir),
                                    [&](const base::Error& e) { errors.push_back(e.message()); })});
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(errors.size(), 1u) << fail_dir;
    EXPECT_FALSE((*p)->InCgroup());
    EXPECT_NE(ReadUntil(**p).find("running"), std::string::npos);
    EXPECT_EQ((*p)->WaitChild().first, 0);
  }
}

TEST(PtyTest, ResizeAndScreenBuffer) {
  base::Cmd cmd = Sh("read x; stty size");
  auto p = Start(cmd);
  ASSERT_TRUE(p);
  EXPECT_FALSE(hasScreenBuffer(**p));
  EXPECT_FALSE(clearScreenBuffer(**p));
  EXPECT_EQ(resize(**p, {0, 10, 0, 0}).message(), "pty: invalid console size 10x0: invalid argument");
  ASSERT_FALSE(resize(**p, {40, 120, 960, 640}));
  ASSERT_TRUE((*p)->Write("\n"));
  EXPECT_NE(ReadUntil(**p).find("40 120"), std::string::npos);
  (*p)->WaitChild();
  EXPECT_FALSE((*p)->Close());
  EXPECT_TRUE(base::Is(resize(**p, {40, 120, 0, 0}), base::ErrClosed));
  EXPECT_FALSE(clearScreenBuffer(**p));
}

TEST(PtyTest, ChildSeesOnlyItsStreamsAndExtraFiles) {
  int extra[2];
  ASSERT_EQ(pipe2(extra, O_CLOEXEC), 0);
  base::Fd rd(extra[0]), wr(extra[1]);
  base::Cmd cmd;
  cmd.path = "/bin/cat";
  cmd.extra_files = {wr.get()};
  auto p = Start(cmd);
  ASSERT_TRUE(p) << p.error().message();
  // The echo of the terminal and then cat's copy: cat is past its start.
  ASSERT_TRUE((*p)->Write("x\n"));
  ReadUntil(**p, "x\r\nx\r\n");
  std::vector<std::string> fds;
  DIR* d = opendir(("/proc/" + std::to_string((*p)->ChildPID()) + "/fd").c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') fds.push_back(e->d_name);
  }
  closedir(d);
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"}));
  ASSERT_FALSE((*p)->KillChild());
  (*p)->WaitChild();
}

TEST(PtyTest, KillAfterReapSparesAProcessWithTheSamePid) {
  base::Cmd cmd = Sh("exit 0");
  auto p = Start(cmd);
  ASSERT_TRUE(p);
  const pid_t old = (*p)->ChildPID();
  (*p)->WaitChild();
  // Hand the number out again; other processes of the machine may take it
  // first, so try a few times.
  std::unique_ptr<base::Process> other;
  for (int attempt = 0; attempt < 20 && !other; ++attempt) {
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      if (!last) GTEST_SKIP() << "ns_last_pid is not writable here";
      last << old - 1;
    }
    auto spawned = base::Spawn({.path = "/bin/sleep", .args = {"sleep", "30"}});
    ASSERT_TRUE(spawned);
    if ((*spawned)->Pid() == old) {
      other = std::move(*spawned);
    } else {
      (void)(*spawned)->Kill();
      (*spawned)->Wait();
    }
  }
  if (!other) GTEST_SKIP() << "other processes kept taking pid " << old;
  EXPECT_TRUE(base::Is((*p)->KillChild(), base::ErrProcessDone));
  EXPECT_FALSE(Exited(other->Pidfd(), 0));
  (void)other->Kill();
  other->Wait();
}

TEST(PtyTest, CloseKillsAGrandchildInItsOwnGroup) {
  // The grandchild ignores the hang-up and sits in a process group of its
  // own, so only the kill after Close ends it.
  base::Cmd cmd = Sh("trap '' HUP; set -m; sleep 300 & echo \"pid=$!.\"; wait");
  auto p = Start(cmd);
  ASSERT_TRUE(p);
  const std::string out = ReadUntil(**p, ".");
  const size_t at = out.find("pid=");
  ASSERT_NE(at, std::string::npos) << out;
  const int gc = std::stoi(out.substr(at + 4));
  base::Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, gc, 0)));
  ASSERT_TRUE(pidfd);
  auto in = (*p)->JobContains(gc);
  ASSERT_TRUE(in);
  EXPECT_TRUE(*in);
  EXPECT_EQ(LookupJobProcess(gc), *p);
  std::vector<uint32_t> ids;
  ASSERT_FALSE((*p)->AppendJobProcessIDs(ids));
  EXPECT_NE(std::find(ids.begin(), ids.end(), static_cast<uint32_t>(gc)), ids.end());
  ASSERT_FALSE((*p)->Close());
  EXPECT_TRUE(Exited(pidfd.get()));
  (*p)->WaitChild();
}

TEST(PtyTest, ForegroundFollowsAJobAndBack) {
  base::Cmd cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"sh", "-i"};
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "PS1=$ "};
  auto p = Start(cmd);
  ASSERT_TRUE(p);
  const int shell = (*p)->ChildPID();
  ReadUntil(**p, "$ ");
  EXPECT_EQ(*(*p)->NewestProcessPID(), shell);
  ASSERT_TRUE((*p)->Write("sleep 300\n"));
  // The shell's child is still "sh" between its fork and its exec, so wait
  // for the program itself.
  int sleeper = 0;
  std::string comm;
  ASSERT_TRUE(PollUntil([&] {
    auto pid = (*p)->NewestProcessPID();
    sleeper = pid ? *pid : 0;
    if (sleeper == 0 || sleeper == shell) return false;
    comm = base::ReadFile("/proc/" + std::to_string(sleeper) + "/comm").value_or("");
    return comm == "sleep\n";
  })) << "newest process " << sleeper << " is " << comm;
  std::vector<ProcessEntry> entries;
  ASSERT_FALSE((*p)->AppendProcessEntries(entries));
  auto sleep_entry = std::find_if(entries.begin(), entries.end(), [&](auto& e) { return e.PID == uint32_t(sleeper); });
  ASSERT_NE(sleep_entry, entries.end());
  EXPECT_EQ(sleep_entry->ParentPID, static_cast<uint32_t>(shell));
  EXPECT_GT(sleep_entry->CreateTime, 116444736000000000ULL);
  ASSERT_TRUE((*p)->Write("\x03"));  // ^C ends the foreground job
  EXPECT_TRUE(PollUntil([&] { return (*p)->NewestProcessPID().value_or(0) == shell; }));
  ASSERT_TRUE((*p)->Write("exit\n"));
  ReadUntil(**p);
  (*p)->WaitChild();
}

TEST(PtyTest, DescendantsThatLeaveTheSessionStillCount) {
  // setsid takes the grandchild out of the session; a table follows it
  // through its parent.
  base::Cmd cmd = Sh("setsid sleep 300 & echo \"pid=$!.\"; wait");
  auto p = Start(cmd);
  ASSERT_TRUE(p);
  const std::string out = ReadUntil(**p, ".");
  const int gc = std::stoi(out.substr(out.find("pid=") + 4));
  base::Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, gc, 0)));
  // setsid forks when it leads its group already; wait until the session moved.
  ASSERT_TRUE(PollUntil([&] {
    auto st = base::ReadFile("/proc/" + std::to_string(gc) + "/comm");
    return st && *st == "sleep\n";
  }));
  EXPECT_FALSE((*p)->JobContains(gc).value_or(true));
  ProcessTable table;
  std::vector<uint32_t> ids;
  ASSERT_FALSE((*p)->AppendProcessIDs(ids, &table));
  EXPECT_NE(std::find(ids.begin(), ids.end(), static_cast<uint32_t>(gc)), ids.end());
  EXPECT_EQ(table.Reads(), 1u);
  ids.clear();
  ASSERT_FALSE((*p)->AppendProcessIDs(ids, nullptr));
  EXPECT_EQ(std::find(ids.begin(), ids.end(), static_cast<uint32_t>(gc)), ids.end());
  const uint32_t shell = static_cast<uint32_t>((*p)->ChildPID());
  EXPECT_TRUE((*p)->ContainsProcess(gc, std::span<const uint32_t>(&shell, 1)).value_or(false));
  EXPECT_TRUE(base::Is((*p)->RefreshJobProcesses(), base::ErrUnsupported));
  EXPECT_TRUE(base::Is((*p)->WatchProcesses([] {}).error(), base::ErrUnsupported));
  if (pidfd) syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
  EXPECT_FALSE((*p)->Close());
  (*p)->WaitChild();
}

// A session's processes in every place they can end up, each ignoring the
// hang-up: a background child; an orphan; a child that left the session; an
// orphan that left the session but started a process that did not; an orphan
// that left it alone.
constexpr const char* kScattered =
    "trap '' HUP; "
    "sleep 300 & echo \"bg=$!.\"; "
    "( sleep 301 & echo \"orphan=$!.\" ); "
    "setsid sleep 302 & echo \"escaper=$!.\"; "
    "( ( sleep 303 & echo \"under=$!.\"; exec setsid sleep 304 ) & echo \"leader=$!.\" ); "
    "( setsid sleep 305 & echo \"alone=$!.\" ); "
    "echo done.; wait";

int PidIn(const std::string& out, const std::string& name) {
  const size_t at = out.find(name + "=");
  if (at == std::string::npos) return 0;
  return std::stoi(out.substr(at + name.size() + 1));
}

int ParentOf(int pid) {
  auto line = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!line) return 0;
  const size_t close = line->rfind(')');
  if (close == std::string::npos) return 0;
  int ppid = 0;
  std::sscanf(line->c_str() + close + 2, "%*c %d", &ppid);
  return ppid;
}

TEST(PtyTest, WalkFindsWhatTheWholeTableFindsAndCloseKillsOnlyTheSession) {
  base::Cmd cmd = Sh(kScattered);
  auto p = Start(cmd);
  ASSERT_TRUE(p);
  // The subshells print in any order, "done." too.
  std::string out;
  std::map<std::string, int> pid;
  for (const char* name : {"bg", "orphan", "escaper", "under", "leader", "alone"}) {
    while (out.find('.', out.find(std::string(name) + "=")) == std::string::npos) {
      std::string more = ReadUntil(**p, ".");
      ASSERT_FALSE(more.empty()) << out;
      out += more;
    }
    pid[name] = PidIn(out, name);
    ASSERT_GT(pid[name], 0) << name << " in " << out;
  }
  const int shell = (*p)->ChildPID();
  std::map<std::string, base::Fd> pidfd;
  // Nothing outlives the test, even when it fails half way.
  struct killAll {
    std::map<std::string, base::Fd>& fds;
    ~killAll() {
      for (auto& [name, fd] : fds) {
        if (fd) syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0);
      }
    }
  } cleanup{pidfd};
  for (auto& [name, id] : pid) {
    pidfd[name] = base::Fd(static_cast<int>(syscall(SYS_pidfd_open, id, 0)));
    ASSERT_TRUE(pidfd[name]) << name;
  }
  // Every program has started, and the orphans hang under a reaper rather
  // than under the subshells that started them.
  ASSERT_TRUE(PollUntil([&] {
    for (auto& [name, id] : pid) {
      if (base::ReadFile("/proc/" + std::to_string(id) + "/comm").value_or("") != "sleep\n") return false;
    }
    for (const char* name : {"orphan", "leader", "alone"}) {
      const int parent = ParentOf(pid[name]);
      if (parent == 0 || parent == shell || ParentOf(parent) == shell) return false;
    }
    return true;
  })) << out;

  ProcessTable whole, walked;
  walked.Walk = true;
  std::vector<uint32_t> all, walk;
  ASSERT_FALSE((*p)->AppendProcessIDs(all, &whole));
  ASSERT_FALSE((*p)->AppendProcessIDs(walk, &walked));
  EXPECT_EQ(whole.Reads(), 1u);
  EXPECT_EQ(walked.Reads(), 0u);
  std::sort(all.begin(), all.end());
  std::sort(walk.begin(), walk.end());
  EXPECT_EQ(walk, all);
  auto has = [&](int id) { return std::find(walk.begin(), walk.end(), static_cast<uint32_t>(id)) != walk.end(); };
  EXPECT_TRUE(has(shell));
  for (const char* name : {"bg", "orphan", "escaper", "under"}) EXPECT_TRUE(has(pid[name])) << name;
  for (const char* name : {"leader", "alone"}) EXPECT_FALSE(has(pid[name])) << name;

  // The session's own are killed, wherever they hang; what left it is not.
  ASSERT_FALSE((*p)->Close());
  for (const char* name : {"bg", "orphan", "under"}) EXPECT_TRUE(Exited(pidfd[name].get())) << name;
  (*p)->WaitChild();
  for (const char* name : {"escaper", "leader", "alone"}) EXPECT_FALSE(Exited(pidfd[name].get(), 0)) << name;
}

TEST(PtyTest, WalkFindsNothingOfALeaderWhoseNumberWasTakenOver) {
  // The walk finds nothing once the leader's number belongs to a process
  // that started later: a table built with another start time stands for it.
  ProcessTable table;
  table.Walk = true;
  std::vector<uint32_t> ids;
  const int self = getpid();
  ASSERT_FALSE(table.AppendSession(self, 1, nullptr, false, ids));
  EXPECT_TRUE(ids.empty());
}

// What a walk beneath a two-threaded subreaper saw of a session whose
// orphan that reaper adopted.
struct BeneathReaper {
  bool placed = false;    // the orphan hangs on the thread the case names
  bool answered = false;  // the walk answered without the whole table
  bool handedOver = false;  // the walk left the answer to the whole table
  bool same = false;      // its answer is the session's members in the whole table
  bool inWalk = false;    // its answer holds the orphan
  bool inTable = false;   // the whole table holds the orphan
};

struct reaperRun {
  bool leaderExits = false;
  int report = -1;
  pid_t reaper = 0;
  pid_t other = 0;  // the reaper's second thread
};

char StateOf(int pid) {
  auto line = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!line) return 0;
  const size_t close = line->rfind(')');
  return close == std::string::npos || close + 2 >= line->size() ? 0 : (*line)[close + 2];
}

bool ListHolds(int pid, int tid, int child) {
  auto list = base::ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/children");
  return list && (" " + *list).find(" " + std::to_string(child) + " ") != std::string::npos;
}

// A session whose middle process exits, so its child is an orphan of the
// nearest reaper above; false when it could not be made.
bool OrphanedSession(pid_t* sid, pid_t* orphan) {
  int ready[2];
  if (pipe(ready) != 0) return false;
  *sid = fork();
  if (*sid == 0) {
    setsid();
    const pid_t middle = fork();
    if (middle == 0) {
      const pid_t o = fork();
      if (o == 0) {
        pause();
        _exit(0);
      }
      (void)!write(ready[1], &o, sizeof o);
      _exit(0);
    }
    waitpid(middle, nullptr, 0);
    pause();
    _exit(0);
  }
  const bool made = *sid > 0 && read(ready[0], orphan, sizeof *orphan) == sizeof *orphan;
  close(ready[0]);
  close(ready[1]);
  return made;
}

// The walk over the session, then the whole table, into got; before is
// called as the walk starts.
template <class F>
void WalkAndTable(pid_t sid, pid_t orphan, BeneathReaper& got, F before) {
  auto start = procinfo::System().ReadStat(sid);
  if (!start) return;
  before();
  ProcessTable walked;
  walked.Walk = true;
  std::vector<uint32_t> ids;
  const base::Error err = walked.AppendSession(sid, start->starttime, nullptr, false, ids);
  got.answered = !err;
  got.handedOver = base::Is(err, base::ErrUnsupported);
  ProcessTable whole;
  std::vector<uint32_t> members;
  if (!whole.Ensure()) {
    for (const auto& p : whole.procs()) {
      if (p.session == sid) members.push_back(static_cast<uint32_t>(p.pid));
    }
  }
  std::sort(ids.begin(), ids.end());
  std::sort(members.begin(), members.end());
  auto holds = [&](const std::vector<uint32_t>& v) {
    return std::find(v.begin(), v.end(), static_cast<uint32_t>(orphan)) != v.end();
  };
  got.same = got.answered && ids == members;
  got.inWalk = holds(ids);
  got.inTable = holds(members);
}

void EndSession(pid_t sid, pid_t orphan) {
  kill(orphan, SIGKILL);
  kill(sid, SIGKILL);
  waitpid(sid, nullptr, 0);
}

// Runs in a child of the reaper's second thread: a session whose middle
// process exits, so its child is an orphan of the reaper's; then the walk
// and the whole table over it.
BeneathReaper WalkBeneath(const reaperRun& run) {
  BeneathReaper got;
  pid_t sid = 0, orphan = 0;
  if (!OrphanedSession(&sid, &orphan)) return got;
  const pid_t holder = run.leaderExits ? run.other : run.reaper;
  // The main thread may end after the orphan was made: its children then
  // move to the other thread.
  got.placed = PollUntil([&] {
    return ParentOf(orphan) == run.reaper && ListHolds(run.reaper, holder, orphan) &&
           (StateOf(run.reaper) == 'Z') == run.leaderExits;
  }) && !ListHolds(run.reaper, run.leaderExits ? run.reaper : run.other, orphan);
  WalkAndTable(sid, orphan, got, [] {});
  EndSession(sid, orphan);
  return got;
}

void* reaperThread(void* arg) {
  auto* run = static_cast<reaperRun*>(arg);
  run->other = static_cast<pid_t>(syscall(SYS_gettid));
  const pid_t walker = fork();
  if (walker == 0) {
    const BeneathReaper got = WalkBeneath(*run);
    (void)!write(run->report, &got, sizeof got);
    _exit(0);
  }
  if (walker > 0) waitpid(walker, nullptr, 0);
  _exit(0);  // the whole reaper, with the main thread still waiting or long gone
}

// Starts a reaper of a walk test (below); its report goes to report.
pid_t SpawnReaper(const std::string& kind, bool flag, int report);

TEST(PtyTest, WalkFindsOrphansWhicheverThreadOfTheReaperAdoptedThem) {
  // The kernel gives an orphan to the reaper's main thread while it lives,
  // else to another thread; the walk must find it either way, itself or by
  // leaving the answer to the whole table.
  for (const bool leaderExits : {false, true}) {
    SCOPED_TRACE(leaderExits ? "main thread exited" : "main thread alive");
#if defined(__SANITIZE_THREAD__)
    // The sanitizer's runtime runs a thread of its own in the reaper, which
    // the kernel may give the orphan to once the main thread is gone.
    if (leaderExits) continue;
#endif
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    base::Fd in(report[0]), out(report[1]);
    const pid_t reaper = SpawnReaper("orphans", leaderExits, out.get());
    ASSERT_GT(reaper, 0);
    out = base::Fd();
    BeneathReaper got;
    pollfd ready{in.get(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 30000), 1);
    ASSERT_EQ(read(in.get(), &got, sizeof got), static_cast<ssize_t>(sizeof got));
    int status = 0;
    ASSERT_EQ(waitpid(reaper, &status, 0), reaper);
    ASSERT_TRUE(got.placed);
    EXPECT_TRUE(got.inTable);
    if (leaderExits) {
      EXPECT_TRUE(got.answered ? got.same : got.handedOver);
      EXPECT_TRUE(got.answered ? got.inWalk : got.inTable);
    } else {
      // Every reaper above the walker is readable here, so the walk needs
      // no whole table.
      EXPECT_TRUE(got.answered);
      EXPECT_TRUE(got.same);
      EXPECT_TRUE(got.inWalk);
    }
  }
}

// A walk whose parent's main thread has exited: the parent then either
// goes a moment later, as a client that started the server and exits all
// its threads at once, or stays with its other thread running.
struct departingRun {
  bool stays = false;
  int report = -1;
  int walked = -1;  // written once the walk and the table are read
  pid_t reaper = 0;
  pid_t parent = 0;
};

BeneathReaper WalkUnderDepartingParent(const departingRun& run, int go) {
  BeneathReaper got;
  pid_t sid = 0, orphan = 0;
  if (!OrphanedSession(&sid, &orphan)) return got;
  got.placed = PollUntil([&] {
    return ParentOf(orphan) == run.reaper && StateOf(run.parent) == 'Z' && getppid() == run.parent;
  });
  WalkAndTable(sid, orphan, got, [&] { (void)!write(go, "g", 1); });
  close(go);
  (void)!write(run.walked, "w", 1);
  EndSession(sid, orphan);
  return got;
}

void* departingThread(void* arg) {
  auto* run = static_cast<departingRun*>(arg);
  int go[2];
  if (pipe(go) != 0) syscall(SYS_exit, 1);
  const pid_t walker = fork();
  if (walker == 0) {
    close(go[0]);
    const BeneathReaper got = WalkUnderDepartingParent(*run, go[1]);
    (void)!write(run->report, &got, sizeof got);
    _exit(0);
  }
  close(go[1]);
  char c;
  // Going: at the walk's start. Staying: until the walk is over.
  if (read(go[0], &c, 1) == 1 && run->stays) {
    while (read(go[0], &c, 1) > 0) {
    }
  }
  syscall(SYS_exit, 0);  // the last thread, so the whole parent
  return nullptr;
}

// The reaper of the orphans walk: a subreaper whose second thread forks
// the walker; the main thread waits for it, or ends first.
[[noreturn]] void OrphansReaper(bool leaderExits, int report) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Not on the main thread's stack, which may end first.
  static reaperRun run;
  run = {leaderExits, report, getpid(), 0};
  pthread_t t;
  if (pthread_create(&t, nullptr, reaperThread, &run) != 0) _exit(1);
  // The thread alone ends, without unwinding into the test's frames.
  if (leaderExits) syscall(SYS_exit, 0);
  pthread_join(t, nullptr);
  _exit(1);
}

// The reaper of the departing-parent walk: a subreaper whose child (the
// walker's parent) ends its main thread at once and its other one around
// the walk.
[[noreturn]] void DepartingReaper(bool stays, int report) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  int walked[2];
  if (pipe(walked) != 0) _exit(1);
  const pid_t self = getpid();
  const pid_t parent = fork();
  if (parent == 0) {
    static departingRun run;
    run = {stays, report, walked[1], self, getpid()};
    pthread_t t;
    if (pthread_create(&t, nullptr, departingThread, &run) != 0) _exit(1);
    syscall(SYS_exit, 0);  // the main thread alone
  }
  // The parent is reaped only after the walk: a children list read
  // while a child before the reader's place in it is reaped skips the
  // next one, which the kernel does not promise otherwise.
  pollfd w{walked[0], POLLIN, 0};
  (void)poll(&w, 1, 30000);
  while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
  _exit(0);
}

// A reaper runs as this program started again, not as a fork of it: the
// test program has threads of earlier tests, and a thread made in a fork
// can wait for ever on a lock one of them held at the fork (the
// sanitizer's allocator, taken by every new thread). report is inherited.
pid_t SpawnReaper(const std::string& kind, bool flag, int report) {
  std::string filter = "--gtest_filter=PtyReaperChild.Run";
  std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v = *e;
    if (v.starts_with("GTEST_SHARD_INDEX=") || v.starts_with("GTEST_TOTAL_SHARDS=") ||
        v.starts_with("GTEST_SHARD_STATUS_FILE=") || v.starts_with("JOV_PTY_TEST_REAPER=")) {
      continue;
    }
    envs.emplace_back(*e);
  }
  envs.push_back("JOV_PTY_TEST_REAPER=" + kind + ":" + (flag ? "1" : "0") + ":" + std::to_string(report));
  std::vector<char*> env;
  for (std::string& e : envs) env.push_back(e.data());
  env.push_back(nullptr);
  // Its test runner's lines would only mix into this one's output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

TEST(PtyReaperChild, Run) {
  const char* role = std::getenv("JOV_PTY_TEST_REAPER");
  if (role == nullptr) GTEST_SKIP() << "runs only as a reaper of the walk tests";
  const std::string r = role;
  const size_t a = r.find(':'), b = r.find(':', a + 1);
  if (a == std::string::npos || b == std::string::npos) _exit(2);
  const std::string kind = r.substr(0, a);
  const bool flag = r.substr(a + 1, b - a - 1) == "1";
  const int report = std::atoi(r.c_str() + b + 1);
  if (kind == "orphans") OrphansReaper(flag, report);
  if (kind == "departing") DepartingReaper(flag, report);
  _exit(2);
}

TEST(PtyTest, WalkFollowsAParentThatExitsBeneathIt) {
  // A parent that reads as a zombie has handed its children on only once
  // its last thread is gone; the walk waits a moment for that, then reads
  // the reapers above, where the session's orphan is. One that stays
  // leaves the answer to the whole table.
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's runtime runs a thread of its own in the parent, which so never ends with the "
                  "last of the test's threads";
#endif
  for (const bool stays : {false, true}) {
    SCOPED_TRACE(stays ? "the parent stays" : "the parent goes");
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    base::Fd in(report[0]), out(report[1]);
    const pid_t reaper = SpawnReaper("departing", stays, out.get());
    ASSERT_GT(reaper, 0);
    out = base::Fd();
    BeneathReaper got;
    pollfd ready{in.get(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 30000), 1);
    ASSERT_EQ(read(in.get(), &got, sizeof got), static_cast<ssize_t>(sizeof got));
    int status = 0;
    ASSERT_EQ(waitpid(reaper, &status, 0), reaper);
    ASSERT_TRUE(got.placed);
    EXPECT_TRUE(got.inTable);
    if (stays) {
      EXPECT_TRUE(got.handedOver);
    } else {
      EXPECT_TRUE(got.answered);
      EXPECT_TRUE(got.same);
      EXPECT_TRUE(got.inWalk);
    }
  }
}

// An exiting server waits for the jobs of the terminals it closed: one that
// ignores the hang-up (its loop in the foreground, and a job in the
// background) keeps its grace and is then killed; a wait whose context has
// ended kills it at once; a job that goes at the hang-up holds nothing up.
TEST(PtyTest, WaitClosedJobsEndsWhatIgnoresTheHangUp) {
  const std::string ignores =
      "trap '' HUP; nohup sleep 300 >/dev/null 2>&1 & echo \"bg=$!.\"; echo \"fg=$$.\"; while :; do sleep 1; done";
  struct Case {
    const char* name;
    std::string script;
    std::vector<const char*> pids;  // what the script prints, each as "name=PID."
    bool hurry;
    std::chrono::milliseconds atLeast, below;
  } cases[] = {
      {"ignores the hang-up", ignores, {"bg", "fg"}, false, 1900ms, 3500ms},
      {"ignores the hang-up, hurried", ignores, {"bg", "fg"}, true, 0ms, 1500ms},
      {"goes at the hang-up", "echo \"fg=$$.\"; exec sleep 300", {"fg"}, false, 0ms, 1000ms},
  };
  // What the tests before left ending is none of these cases' time.
  ASSERT_FALSE(WaitClosedJobs(base::Background()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Cmd cmd = Sh(c.script);
    auto p = Start(cmd);
    ASSERT_TRUE(p);
    std::string out;
    std::vector<base::Fd> pidfds;
    struct killAll {
      std::vector<base::Fd>& fds;
      ~killAll() {
        for (auto& fd : fds) syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0);
      }
    } cleanup{pidfds};
    for (const char* name : c.pids) {
      while (out.find('.', out.find(std::string(name) + "=")) == std::string::npos) {
        std::string more = ReadUntil(**p, ".");
        ASSERT_FALSE(more.empty()) << out;
        out += more;
      }
      pidfds.emplace_back(static_cast<int>(syscall(SYS_pidfd_open, PidIn(out, name), 0)));
      ASSERT_TRUE(pidfds.back()) << name << " in " << out;
    }
    ASSERT_FALSE((*p)->Close());
    auto [ctx, cancel] = base::WithCancel(base::Background());
    if (c.hurry) cancel();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitClosedJobs(ctx));
    const auto took = std::chrono::steady_clock::now() - began;
    cancel();
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
    for (size_t i = 0; i < pidfds.size(); ++i) EXPECT_TRUE(Exited(pidfds[i].get(), 0)) << c.pids[i];
    (*p)->WaitChild();
  }
}

TEST(PtyTest, ConsoleHelperImages) {
  for (std::string_view s : {"C:\\Windows\\System32\\CONHOST.EXE", "C:/tools/WslRelay.exe", "openconsole.exe"}) {
    EXPECT_TRUE(IsConsoleHelperImage(s)) << s;
  }
  for (std::string_view s : {"conhost.exe.bak", "xconhost.exe", "/usr/bin/bash", ""}) {
    EXPECT_FALSE(IsConsoleHelperImage(s)) << s;
  }
}

class GroupCgroup : public Cgroup {
 public:
  explicit GroupCgroup(cgroup::Group g) : g_(std::move(g)) {}
  base::Result<int> OpenDir() override { return g_.OpenDir(); }
  base::Result<int> OpenProcs() override { return g_.OpenProcs(); }

 private:
  cgroup::Group g_;
};

TEST(PtyCgroupTest, CloseKillsASetsidEscaper) {
  auto mount = cgroup::MountPoint();
  auto own = cgroup::OwnGroup();
  if (!mount || !own) GTEST_SKIP() << "no cgroup2 here";
  const std::string root = *mount + (*own == "/" ? "" : *own) + "/jov-pty-test-" + std::to_string(getpid());
  if (mkdir(root.c_str(), 0755) != 0) GTEST_SKIP() << "cgroup2 is not writable: " << base::Errno(errno).message();
  {
    auto m = cgroup::Manager::Open(root, base::Logger());
    ASSERT_TRUE(m) << m.error().message();
    auto g = (*m)->NewGroup("terminal-1");
    ASSERT_TRUE(g);
    base::Cmd cmd = Sh("setsid sleep 300 & echo \"pid=$!.\"; wait");
    std::vector<std::string> errors;
    auto p = Start(cmd, {WithCgroup(std::make_shared<GroupCgroup>(*g),
                                    [&](const base::Error& e) { errors.push_back(e.message()); })});
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_TRUE(errors.empty()) << errors[0];
    EXPECT_TRUE((*p)->InCgroup());
    const std::string out = ReadUntil(**p, ".");
    const int gc = std::stoi(out.substr(out.find("pid=") + 4));
    base::Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, gc, 0)));
    ASSERT_TRUE(pidfd);
    // $! is the forked shell until it has become setsid and then sleep.
    ASSERT_TRUE(PollUntil([&] {
      auto st = base::ReadFile("/proc/" + std::to_string(gc) + "/comm");
      return st && *st == "sleep\n";
    }));
    // The group holds it wherever its session went.
    EXPECT_TRUE((*p)->JobContains(gc).value_or(false));
    std::vector<uint32_t> ids;
    ASSERT_FALSE((*p)->AppendJobProcessIDs(ids));
    EXPECT_NE(std::find(ids.begin(), ids.end(), static_cast<uint32_t>(gc)), ids.end());
    EXPECT_FALSE(Exited(pidfd.get(), 0));
    ASSERT_FALSE((*p)->Close());
    EXPECT_TRUE(Exited(pidfd.get()));
    (*p)->WaitChild();
    pidfd.Reset();
    // The group is empty once the kernel has taken the last process out.
    EXPECT_TRUE(PollUntil([&] { return !g->Remove(); }));
  }
  rmdir(root.c_str());
}

TEST(PtyCgroupTest, EmptyGroupClosesTheConsoleToo) {
  // When the child's own exit is not heard, the group's emptying still
  // hands the close over, once.
  auto mount = cgroup::MountPoint();
  auto own = cgroup::OwnGroup();
  if (!mount || !own) GTEST_SKIP() << "no cgroup2 here";
  const std::string root = *mount + (*own == "/" ? "" : *own) + "/jov-watch-test-" + std::to_string(getpid());
  if (mkdir(root.c_str(), 0755) != 0) GTEST_SKIP() << "cgroup2 is not writable: " << base::Errno(errno).message();
  auto sleeper = base::Spawn({.path = "/bin/sleep", .args = {"sleep", "300"}});
  ASSERT_TRUE(sleeper);
  std::ofstream(root + "/cgroup.procs") << (*sleeper)->Pid();
  // Stands for the unheard child: it must outlive the group's emptying, so
  // not cat, which ends at once on the /dev/null that test runners give it.
  auto cat = base::Spawn({.path = "/bin/sleep", .args = {"sleep", "300"}});
  ASSERT_TRUE(cat);
  base::Fd events(open((root + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(events);
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  auto key = ExitWatcher::Get().watch({}, (*cat)->Pidfd(), events.get(), [&] {
    std::lock_guard lock(mu);
    ++calls;
    cv.notify_all();
  });
  ASSERT_TRUE(key) << key.error().message();
  ASSERT_FALSE((*sleeper)->Kill());
  (*sleeper)->Wait();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return calls > 0; }));
  }
  EXPECT_EQ(ExitWatcher::Get().codeForTest(*key), ExitWatcher::kJobEmpty);
  // The child's exit afterwards hands nothing over again.
  ASSERT_FALSE((*cat)->Kill());
  (*cat)->Wait();
  ExitWatcher::Get().unwatch(*key);
  EXPECT_EQ(calls, 1);
  rmdir(root.c_str());
}

// This one breaks the process's exit watcher for good, so it runs last.
TEST(PtyWatcherFailureTest, FailureClosesEveryConsole) {
  base::Cmd cmd;
  cmd.path = "/bin/cat";
  auto p = Start(cmd);
  ASSERT_TRUE(p);
  ExitWatcher::Get().failForTest(base::New("injected"));
  // The console counts as exited, so the silent output ends.
  std::vector<char> buf(16);
  auto n = (*p)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::ErrEOF));
  base::Cmd again;
  again.path = "/bin/true";
  auto q = Start(again);
  ASSERT_FALSE(q);
  EXPECT_TRUE(base::Is(q.error(), ErrExitNotification));
  EXPECT_EQ(q.error().message(), "pty: exit notification failed\ninjected");
  (void)(*p)->KillChild();
  (*p)->WaitChild();
}

}  // namespace
}  // namespace internal::pty
