// Starting block plug-in programs: a program is started with a pipe on which
// it reports how to reach its block server (the connection record), the
// record is checked, and the caller gets a Process with the record, clients
// for the block-server method set, notice of the program's exit and an
// orderly stop (interrupt, then kill after the stop time-out) that ends
// the processes the program started in its group too. Nothing of the
// program's group outlives this process, however this process ends.
//
//   auto cmd = std::make_shared<base::Cmd>();
//   cmd->path = "/usr/lib/jov/blocks/notes";
//   JOV_ASSIGN_OR_RETURN(auto proc, blockexec::Start(ctx, cmd, {blockexec::WithPIDValidation(false)}));
//   JOV_ASSIGN_OR_RETURN(auto control, proc->ControlClient(ctx));
//   ...
//   base::Error err = proc->Close();
//
// The program finds the pipe's descriptor in JOV_BLOCKSERVER_INFO_FD and
// writes one JSON ConnectionInfo object on it (at most 1 MiB). The process
// set (processset.h) starts several programs at once; DiscoverDir finds the
// programs in plug-in directories.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/valueend.h"
#include "base/exec/exec.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "sdk/blockcmd/blockcmd.h"
#include "sdk/blockserver/apiclient/apiclient.h"

namespace sdk::blockexec {

namespace bsclient = ::sdk::blockserver::apiclient;

// A program that has exited, for calls that need it running.
extern const base::Sentinel ErrProcessExited;  // "blockexec: process exited"
// Add and Err of a set that is closed (or missing).
extern const base::Sentinel ErrProcessSetClosed;  // "blockexec: process set closed"

inline constexpr std::chrono::seconds kDefaultStopTimeout{5};
// The most a connection record may take; a program that writes more is not
// a block server, and reading on would only grow this process.
inline constexpr size_t kMaxConnectionInfoBytes = 1 << 20;

// The start options after every Option ran.
struct config {
  // The variable naming the record's descriptor; empty: JOV_BLOCKSERVER_INFO_FD.
  std::string InfoFDEnv;
  // How long Close waits after the interrupt before it kills; zero: 5 s.
  std::chrono::nanoseconds StopTimeout{0};
  // The record's pid is not compared with the child's (a wrapper may report
  // the server it runs).
  bool DisablePIDValidation = false;
};

using Option = std::function<void(config&)>;
Option WithPIDValidation(bool enabled);

// One started block server. The caller owns it and must Close it.
class Process {
 public:
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // A copy of the accepted record.
  blockcmd::ConnectionInfo ConnectionInfo() const { return info_; }
  // The started command's process ID; 0 without a process.
  int CommandPID() const;
  // A new block-server client over a fresh HTTP client for the record.
  base::Result<std::shared_ptr<bsclient::Client>> APIClient() const;
  // APIClient, then a control connection; ctx bounds only the opening.
  base::Result<std::shared_ptr<bsclient::ControlClient>> ControlClient(const base::Context& ctx) const;
  // Raised once the program has exited.
  base::SignalView Done() const { return state_->waitDone; }
  // Waits for the exit: nil for a clean one, else the exit status or signal.
  base::Error Wait() const;
  // Stops the program: the interrupt, then the kill after the stop time-out.
  // When it leads its own process group, what is left in the group once the
  // program has gone is terminated, and killed at the same time-out, and the
  // stop waits (2 s at most after the kill) until none of it runs; the
  // group's guard (see Start) goes last. Once; every call returns the first
  // call's result.
  base::Error Close();

  struct WaitState {
    base::Signal waitDone;
    base::Error waitErr;  // written once, before waitDone is raised
  };

 private:
  friend base::Result<std::shared_ptr<Process>> Start(const base::Context&, std::shared_ptr<base::Cmd>,
                                                      std::vector<Option>);
  Process(std::shared_ptr<base::Cmd> cmd, std::chrono::nanoseconds stopTimeout);
  base::Error exitedError() const;
  base::Error stop();
  static base::Error endGroup(base::Process& proc, pid_t guard, std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<base::Cmd> cmd_;
  // Kills the program's group if this process dies; set by Start alone,
  // before anyone else sees the Process.
  std::unique_ptr<base::Process> guard_;
  blockcmd::ConnectionInfo info_;
  std::chrono::nanoseconds stopTimeout_;
  std::shared_ptr<WaitState> state_;
  std::once_flag closeOnce_;
  base::Error closeErr_;
};

// Starts cmd and returns once its block server has reported a valid
// connection record. ctx bounds only that wait; the program is not tied to
// it. The command gets the pipe's write end as its next extra file and the
// variable in its environment, and leads a process group of its own unless
// its attributes already place it (setsid or setpgid); its other settings
// are the caller's. The program is reaped only by Close. A failure after
// the program started stops it before Start returns.
//
// The program is killed when this process ends, even by SIGKILL: the
// parent-death signal reaches the program itself, and for a program that
// leads a group in this process's session, a guard (a /bin/sh that is a
// member of that group and waits on a pipe whose write end only this
// process holds) kills the whole group once the pipe ends. A program in a
// session of its own has no guard: only the program is tied then.
base::Result<std::shared_ptr<Process>> Start(const base::Context& ctx, std::shared_ptr<base::Cmd> cmd,
                                             std::vector<Option> options = {});

// Runs every closer at once, each on a task of its own, and returns when
// all have returned: their errors joined in the order given. For stops that
// each wait out a grace of their own.
base::Error CloseTogether(std::vector<std::function<base::Error()>> closers);

// A program DiscoverDir found but left out, and why.
struct SkippedProgram {
  std::string Path;
  std::string Reason;
};

struct Discovered {
  // The usable programs: by directory order, then by name.
  std::vector<std::string> Paths;
  // Programs that other accounts can change, which are not run.
  std::vector<SkippedProgram> Skipped;
};

// Finds the plug-in programs in dirs: executable regular files (links
// followed), the first directory with a usable program of a name winning.
// Empty, repeated and missing directories are skipped, and so are dangling
// links. A program that another account could change, or that sits in a
// directory another account could change, is skipped with its reason: it
// would run as this server's account.
base::Result<Discovered> DiscoverDir(std::span<const std::string> dirs);

namespace detail {
// env with the first entry of name replaced by name=value, or one appended;
// later entries of the name are left alone.
std::vector<std::string> MergeEnv(const std::vector<std::string>& env, std::string_view name,
                                  std::string_view value);
// One connection record taken a chunk at a time, as the reading task gets
// it from the pipe: the first JSON value, at most kMaxConnectionInfoBytes.
class RecordDecoder {
 public:
  // Takes the next bytes; once the value is complete, or past the bound, the
  // outcome. Nothing after the value is looked at.
  std::optional<base::Result<blockcmd::ConnectionInfoPayload>> Feed(std::string_view chunk);
  // At the end of the stream: ErrEOF when nothing but white space came, else
  // the value's decoding (cut short, its unexpected end).
  base::Result<blockcmd::ConnectionInfoPayload> End() const;
  // How many more bytes Feed takes before the bound (one past it, so that a
  // record of exactly the bound is whole).
  size_t Room() const { return kMaxConnectionInfoBytes + 1 - buf_.size(); }

 private:
  std::string buf_;
  base::json::ValueEnd end_;
};
// Reads one connection record from fd until wake is readable (then it
// gives ErrCanceled).
base::Result<blockcmd::ConnectionInfoPayload> ReadConnectionInfo(int fd, int wake);
// The record checks, in order; wantPID 0 checks no pid.
base::Error CheckConnectionInfo(const blockcmd::ConnectionInfo& info, int64_t wantPID);
}  // namespace detail

}  // namespace sdk::blockexec
