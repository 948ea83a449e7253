// Child processes.
//
// Spawn starts a program with a vfork-style clone that shares the server's
// memory until the child execs, so its cost does not grow with the server's
// size, and holds a pidfd from birth: signals and the wait go through it, so
// a reused process ID is never hit. The child runs only system calls between
// the clone and the exec; a failure there reaches the caller as
// "fork/exec PATH: cause". The child gets default signal handlers, an empty
// signal mask, the open-file limit the server started with, its standard
// streams at 0-2, the extra files at 3 and up, and no other descriptor.
//
// Cmd is the friendlier form, close to what callers expect of a command:
//
//   base::Cmd cmd = base::Command("git", {"status"});
//   std::string out;
//   cmd.stdout_ = base::Stream::Capture(&out);
//   base::Error err = cmd.Run();
//   if (auto* exit = base::As<base::ExitError>(err)) ... exit->Code() ...
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace base {

// Signal or wait on a process that has been reaped.
extern const Sentinel ErrProcessDone;  // "os: process already finished"
// LookPath found no executable of that name.
extern const Sentinel ErrExecNotFound;  // "executable file not found in $PATH"

// ExitError is a child that exited with a non-zero status or was killed by a
// signal: "exit status 3", "signal: killed".
class ExitError : public ErrorNode {
 public:
  ExitError(int code, int signal, bool core) : code_(code), signal_(signal), core_(core) {}
  std::string message() const override;
  // The exit status, or -1 when a signal ended the child.
  int Code() const { return signal_ != 0 ? -1 : code_; }
  // The signal that ended the child, or 0.
  int Signal() const { return signal_; }

 private:
  int code_;
  int signal_;
  bool core_;
};

// SignalName is the lower-case description of a signal ("killed",
// "terminated", "hangup"), as exit errors print it.
std::string SignalName(int sig);

// The outcome of a wait: code is the exit status (-1 after a signal or when
// the wait failed); err is nil for status 0, an ExitError, or the failure.
struct WaitStatus {
  int code = -1;
  Error err;
};

// Process is a started child. Wait reaps it exactly once; every later call
// returns the same status. Signal after the reap fails with ErrProcessDone
// and never reaches another process.
class Process {
 public:
  // leads_group: the child leads a process group of its own, whose ID is
  // its pid (spawned with setsid, or with setpgid and pgid 0).
  Process(pid_t pid, int pidfd, bool leads_group = false);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // The pidfd, valid for the life of this object (-1 on kernels without one).
  int Pidfd() const { return pidfd_; }
  bool LeadsGroup() const { return leads_group_; }
  Error Signal(int sig);
  Error Kill();
  // Sends sig to every process of the group the child leads. Only until the
  // reap: till then the child, a zombie or not, holds its ID, so the group
  // of that ID is surely its own and no later one. After the reap it fails
  // with ErrProcessDone, and for a child that leads no group of its own it
  // does nothing but fail.
  Error SignalGroup(int sig);
  // Whether a live process (zombies aside) is in the group the child leads,
  // from /proc; false after the reap. besides, when given, is not counted (a
  // member that the caller ends last).
  bool GroupAlive(pid_t besides = 0) const;
  // Waits for the exit without reaping: the child stays a zombie, holding
  // its ID and its group's, until Wait. The status is the one Wait gives.
  WaitStatus WaitExit();
  WaitStatus Wait();
  // Whether Wait has finished.
  bool Reaped() const;

 private:
  const pid_t pid_;
  const int pidfd_;
  const bool leads_group_;
  std::once_flag once_;
  // Guards reaped_. The reap takes it, so what is done under it (the
  // pid-only signal, the group's signal and scan) never meets a reused ID.
  mutable std::mutex mu_;
  bool reaped_ = false;
  WaitStatus status_;
};

// SpawnAttr holds what a child does to itself before the exec.
struct SpawnAttr {
  bool setsid = false;
  // With setsid: the child descriptor (0, 1, 2, ...) to take as the session's
  // controlling terminal.
  int ctty = -1;
  bool setpgid = false;
  pid_t pgid = 0;
  // A "cgroup.procs" the child writes "0" to, which moves it into that
  // group before the exec.
  int cgroup_procs = -1;
  // When set, a failed join is stored here and the child goes on without
  // the group; otherwise it fails the spawn.
  int* cgroup_errno = nullptr;
  // Run as this user and group (supplementary groups dropped).
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  // The child is killed (SIGKILL) when this process ends, and does not
  // start at all when it has ended already. The kernel ties the signal to
  // the thread that spawned the child, so such children are spawned from
  // one thread that lasts as long as the process, whichever thread asks.
  bool pdeathsig = false;
};

// SpawnRequest describes one child. fds[i] becomes the child's descriptor i;
// -1 there opens /dev/null in its place.
struct SpawnRequest {
  std::string path;
  std::vector<std::string> args;
  // Absent: the server's own environment.
  std::optional<std::vector<std::string>> env;
  std::string dir;
  std::vector<int> fds;
  SpawnAttr attr;
};

// Spawn starts the child. A NUL in the path, an argument or an environment
// entry fails with "invalid argument"; the last of duplicate environment
// names wins. Errors between the clone and the exec read
// "fork/exec PATH: cause".
Result<std::unique_ptr<Process>> Spawn(const SpawnRequest& req);

// DedupEnv keeps the last entry of each name, in the order of those last
// entries; entries without "=" are kept as they are.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);
// Environ is the server's own environment as a list.
std::vector<std::string> Environ();

// RaiseOpenFileLimit lifts the soft RLIMIT_NOFILE to its hard limit once per
// process; children get the original back.
void RaiseOpenFileLimit();

// LookPath finds an executable regular file named file on PATH (from env
// when given, else the server's). Empty and relative PATH entries are
// skipped; a name with a slash is checked as it is.
Result<std::string> LookPath(std::string_view file, const std::vector<std::string>* env = nullptr);

// Stream is one standard stream of a Cmd: /dev/null, a descriptor the child
// shares, or a writer that a copying thread feeds until the child's side
// closes.
struct Stream {
  int fd = -1;
  std::function<void(std::string_view)> writer;

  static Stream Null() { return {}; }
  static Stream FromFd(int fd) { return Stream{fd, nullptr}; }
  static Stream Writer(std::function<void(std::string_view)> w) { return Stream{-1, std::move(w)}; }
  static Stream Capture(std::string* out) {
    return Writer([out](std::string_view b) { out->append(b); });
  }
  bool empty() const { return fd < 0 && !writer; }
};

// Cmd is a command to run.
struct Cmd {
  Cmd() = default;
  Cmd(Cmd&&) = default;
  Cmd& operator=(Cmd&&) = default;
  ~Cmd();

  std::string path;
  // The first element is the program name as the child sees it; empty means
  // the path alone.
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> env;
  std::string dir;
  Stream stdin_;
  Stream stdout_;
  Stream stderr_;
  // Become the child's descriptors 3, 4, ...
  std::vector<int> extra_files;
  SpawnAttr attr;
  // An error found while preparing the command (a failed lookup); Start
  // returns it.
  Error err;
  // The started child; empty until Start.
  std::shared_ptr<Process> process;

  Error Start();
  // Wait reaps the child and joins the stream copiers; the result is nil or
  // an ExitError or the wait's failure.
  Error Wait();
  Error Run();
  // The exit status after Wait, or -1.
  int ExitCode() const { return exit_code_; }

 private:
  std::vector<std::thread> copiers_;
  int exit_code_ = -1;
};

// Command makes a Cmd; a name without a slash is looked up on PATH, and a
// failed lookup is kept in err.
Cmd Command(std::string name, std::vector<std::string> args = {});

}  // namespace base
