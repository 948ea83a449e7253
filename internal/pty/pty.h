// Terminal programs on a pseudo-terminal.
//
// Start runs a command on a new pty: the child makes a session of its own,
// takes the replica as its controlling terminal on 0-2, changes to its
// directory and execs. The server keeps the master in a Primary, through
// which it reads the program's output, writes its input, resizes the
// terminal and waits for or kills the child.
//
// A terminal's processes form its job: the child's cgroup when it was
// started in one, else its session (session ID = the child's PID). A process
// that calls setsid itself leaves a session job; only a cgroup holds it.
// One exit-watcher thread per server closes a terminal's console once its
// child has exited (or its cgroup emptied). Closing the Primary hangs up the
// session; whatever is left of the job two seconds later is killed, and
// WaitClosedJobs lets an exiting server wait for that.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/exec/exec.h"
#include "base/io/io.h"

namespace base {
class Context;
}

namespace internal::pty {

struct Winsize {
  uint16_t Rows = 0;
  uint16_t Cols = 0;
  uint16_t Width = 0;   // pixels
  uint16_t Height = 0;  // pixels
};

// Cgroup places the child in a control group: OpenDir opens the group's
// directory, OpenProcs its "cgroup.procs" for writing. Both return a
// descriptor the caller then owns.
class Cgroup {
 public:
  virtual ~Cgroup() = default;
  virtual base::Result<int> OpenDir() = 0;
  virtual base::Result<int> OpenProcs() = 0;
};

struct startOptions {
  Winsize size{24, 80, 0, 0};
  std::shared_ptr<Cgroup> cgroup;
  std::function<void(const base::Error&)> cgroupError;
};
using StartOption = std::function<void(startOptions&)>;

StartOption WithSize(Winsize size);
// WithCgroup starts the child inside cgroup; when that fails, onError gets
// the error and the child starts without the group.
StartOption WithCgroup(std::shared_ptr<Cgroup> cgroup, std::function<void(const base::Error&)> onError);

// One process of a terminal.
struct ProcessEntry {
  uint32_t PID = 0;
  uint32_t ParentPID = 0;
  uint64_t CreateTime = 0;  // 100 ns units since 1601-01-01 UTC
  bool ConsoleHelper = false;
  uint32_t PGID = 0;  // the process group, so a walk can tell the foreground job from background ones
  uint32_t Threads = 0;  // 0 when not read
};

class Primary;

// ProcessTable is a snapshot of the system's processes, read at most once
// per Reset; one scan may serve many terminals.
class ProcessTable {
 public:
  bool FollowAll = false;
  // Walk: a session job's processes are found by walking down from its
  // leader, and from what the reapers above this server adopted, instead of
  // reading every process on the system. A caller that wants only the IDs
  // sets it; each process it passes is read once per Reset.
  bool Walk = false;
  // Called after each file the walk reads (three system calls), so that a
  // caller can pace itself; may be empty.
  std::function<void()> AfterRead;
  void Reset() {
    read_ = false;
    err_ = {};
    walked_.clear();
    reapers_.clear();
    reapers_read_ = false;
    reaper_kids_.clear();
  }
  uint64_t Reads() const { return reads_; }

  struct Proc {
    int pid = 0;
    int ppid = 0;
    int pgrp = 0;
    int session = 0;
    int tty_nr = 0;
    int64_t order = 0;  // start time in ticks after boot: larger is newer
  };
  // Ensure reads the table unless this reset already did; the error of
  // that reading is kept until the next Reset.
  base::Error Ensure();
  const std::vector<Proc>& procs() const { return procs_; }
  // The entry of pid, or null.
  const Proc* Find(int pid) const;
  // The indexes into procs() of pid's children, in table order.
  std::span<const uint32_t> ChildrenOf(int pid) const;
  // For tests: read from another /proc.
  void SetRootForTest(std::string root) { root_ = std::move(root); }

  // AppendSession appends the live processes of session sid, whose leader
  // started at start (ticks after boot), found by the walk; with follow also
  // their descendants that left the session, as AppendProcessIDs follows
  // them, except those of another terminal's job. A leader's number taken
  // over by another process gives none. ErrUnsupported: the kernel lists no
  // children, or a reaper's list cannot be read, so only the whole table
  // can tell.
  base::Error AppendSession(int sid, uint64_t start, const Primary* self, bool follow, std::vector<uint32_t>& ids);

 private:
  struct Node {
    bool live = false;
    Proc p;
    int threads = 0;
  };
  const Node& node(int pid);
  base::Error children(const Node& n, std::vector<int>& out, bool reaper = false);
  const std::vector<int>& reapers();
  base::Result<const std::vector<int>*> reaperChildren(int pid);

  bool read_ = false;
  base::Error err_;
  uint64_t reads_ = 0;
  std::string root_ = "/proc";
  std::vector<Proc> procs_;
  std::vector<uint32_t> by_pid_;     // indexes sorted by pid
  std::vector<uint32_t> by_parent_;  // indexes sorted by parent, then table order
  std::unordered_map<int, Node> walked_;
  std::vector<int> reapers_;
  bool reapers_read_ = false;
  std::deque<std::pair<int, std::vector<int>>> reaper_kids_;  // deque: the lists stay in place
};

class ExitWatcher;

class Primary : public std::enable_shared_from_this<Primary> {
 public:
  ~Primary();

  // Read reads the program's output. It returns base::ErrEOF once the
  // output has ended and base::ErrClosed after Close.
  base::Result<size_t> Read(std::span<char> buf);
  // ReadReady is Read without the wait: 0 when the program has printed
  // nothing that is not read yet, so a caller can hand on what it holds
  // before it blocks in Read.
  base::Result<size_t> ReadReady(std::span<char> buf);
  base::Result<size_t> Write(std::string_view data);
  int Fd() const { return master_; }
  pid_t ChildPID() const { return child_pid_; }
  // Close wakes blocked reads and writes, waits for them to leave, then
  // closes the master, which hangs up the session. Every call returns the
  // first call's result.
  base::Error Close();
  // KillChild sends SIGKILL through the child's pidfd; after the reap it
  // fails with base::ErrProcessDone and reaches no other process.
  base::Error KillChild();
  // WaitChild reaps the child once: the exit status, or -1 with
  // "signal: NAME"; later calls return the same.
  std::pair<int, base::Error> WaitChild();

  // The child has exited: output ends at EIO, or once no byte came for
  // about 100 ms (background jobs may keep the replica open).
  void closeConsole();
  // For a reader that does not block in Read (one on a readiness loop):
  // whether closeConsole has run, after which that reader ends output
  // itself once nothing came for kExitQuiet; and fn, called once (on the
  // thread that closes the console, or at once when it is closed already)
  // so that it may look again. Set at most once.
  static constexpr std::chrono::milliseconds kExitQuiet{100};
  bool ConsoleClosed() const { return exited_.load(std::memory_order_acquire); }
  void OnConsoleClosed(std::function<void()> fn);

  // Job queries.
  base::Result<bool> JobContains(pid_t pid);
  base::Error AppendJobProcessIDs(std::vector<uint32_t>& ids);
  base::Error AppendProcessIDs(std::vector<uint32_t>& ids, ProcessTable* table);
  base::Result<bool> ContainsProcess(pid_t pid, std::span<const uint32_t> ancestors);
  base::Error RefreshJobProcesses();
  base::Result<std::function<void()>> WatchProcesses(std::function<void()> callback);
  base::Result<int> NewestProcessPID();
  base::Error AppendProcessEntries(std::vector<ProcessEntry>& entries);
  // What a walk down the foreground job reads instead of the system's whole
  // process table: the terminal's foreground process group as the master
  // reports it, one live process of the job, and the live children of a
  // process (from its threads' children lists), in PID order.
  base::Result<int> ForegroundGroup();
  base::Result<ProcessEntry> JobEntry(int pid);
  base::Error AppendChildEntries(const ProcessEntry& parent, std::vector<ProcessEntry>& entries);
  // Whether the job is the child's cgroup (else its session).
  bool InCgroup() const { return in_cgroup_; }

  friend bool hasScreenBuffer(Primary& p);
  friend base::Error clearScreenBuffer(Primary& p);
  friend base::Error resize(Primary& p, Winsize size);
  friend base::Result<uint64_t> ReplicaDevice(Primary& p);
  friend base::Result<std::shared_ptr<Primary>> Start(base::Cmd& cmd, std::vector<StartOption> options);

  Primary();  // use Start

 private:
  friend class ExitWatcher;
  bool enter();
  // One read that does not wait: the bytes, 0 when none are ready, or the end.
  base::Result<size_t> readOnce(std::span<char> buf);
  void leave();
  // Whether the job's session ID now belongs to a process other than the
  // child (same number, another start time).
  bool sessionStale() const;
  base::Error members(std::vector<uint32_t>& ids, ProcessTable* table);
  bool childrenMayLeaveJob() const { return !in_cgroup_; }

  int master_ = -1;
  int close_ev_ = -1;  // readable once Close began
  int exit_ev_ = -1;   // readable once the child exited
  std::atomic<bool> closing_{false};
  std::atomic<bool> exited_{false};
  std::atomic<bool> output_done_{false};
  std::mutex mu_;  // guards active_, master_ for resize, on_closed_
  std::function<void()> on_closed_;
  std::condition_variable idle_;
  int active_ = 0;
  std::once_flag close_once_;
  base::Error close_err_;

  std::shared_ptr<base::Process> child_;
  pid_t child_pid_ = 0;
  uint64_t child_start_ = 0;  // ticks after boot
  uint64_t replica_dev_ = 0;
  bool in_cgroup_ = false;
  std::string cgroup_path_;  // the child's group, as /proc/PID/cgroup names it
  int cgroup_dir_ = -1;
  uint64_t exit_key_ = 0;
};

// Start runs cmd on a new pty. Refusals, in order: a command already
// started, a preparation error, process attributes set, a size outside 1 to
// 32767, an empty program. Extra files are passed on at 3 and up.
base::Result<std::shared_ptr<Primary>> Start(base::Cmd& cmd, std::vector<StartOption> options = {});

// The pty keeps no screen of its own.
bool hasScreenBuffer(Primary& p);
base::Error clearScreenBuffer(Primary& p);
// resize sets the terminal size, pixels included.
base::Error resize(Primary& p, Winsize size);
// ReplicaDevice is the device number of the child's side.
base::Result<uint64_t> ReplicaDevice(Primary& p);

// WaitClosedJobs waits until the job of every closed Primary has ended:
// gone after the hang-up, or killed after its grace. Once ctx ends, the job
// of every terminal closed so far is killed at once, and the wait goes on
// only as long as the kills take. A server calls it as it exits, since
// nothing would end those jobs after it; the error counts the jobs whose
// processes outlived even the kill.
base::Error WaitClosedJobs(const base::Context& ctx);

// LookupJobProcess names the terminal whose job holds pid, or null.
std::shared_ptr<Primary> LookupJobProcess(pid_t pid);

// IsConsoleHelperImage tells a console host's own helper programs by the
// base name of their image; no such helpers run beside a pty.
bool IsConsoleHelperImage(std::string_view path);

// The exit watcher's failure, for every later start.
extern const base::Sentinel ErrExitNotification;  // "pty: exit notification failed"

}  // namespace internal::pty
