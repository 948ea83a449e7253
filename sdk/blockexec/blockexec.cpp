#include "sdk/blockexec/blockexec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <thread>

#include "base/fs/fd.h"
#include "base/fs/files.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/sync/chan.h"
#include "base/sync/select.h"
#include "base/sync/task.h"
#include "base/sync/waitgroup.h"
#include "base/text/format.h"
#include "sdk/apiclient/http.h"

namespace sdk::blockexec {

using base::Error;
using base::Errorf;
using base::Result;
using base::Unexpected;

constinit const base::Sentinel ErrProcessExited{"blockexec: process exited"};
constinit const base::Sentinel ErrProcessSetClosed{"blockexec: process set closed"};

namespace {

// How long a start that saw one of the program's exit and the pipe's end
// waits for the other. A program that closes the pipe by exiting makes both
// happen at once, but they reach this process in either order; the wait
// lets the message name the exit rather than the closed pipe.
constexpr std::chrono::milliseconds kExitGrace{500};

// How long the processes left in a stopped program's group have to go
// after the kill, and how often the group is looked at meanwhile.
constexpr std::chrono::seconds kGroupKillWait{2};
constexpr std::chrono::milliseconds kGroupPoll{20};

// The guard of a program's process group: a member of the group that
// blocks reading a pipe whose write end only this process holds, so the
// read ends when this process has exited, whatever ended it, and the guard
// then kills its own group, itself with it. Being a member keeps the
// group's ID from being reused while it waits, so that kill can reach no
// other group. It ignores the signals a stop sends the group before the
// kill; the stop ends it last, through its pidfd. The name is what ps shows.
constexpr const char* kGuardShell = "/bin/sh";
constexpr const char* kGuardName = "jov-plugin-guard";
constexpr const char* kGuardScript = "trap '' HUP INT TERM; read -r _; kill -9 0";

// The read end every guard gets as its standard input. The write end is
// never closed and never passed on: it is close-on-exec, and a spawn hands
// a child only the descriptors it names.
Result<int> guardPipe() {
  struct ends {
    std::mutex mu;
    int read = -1;
  };
  static ends* const pipe = new ends;  // never destroyed: a guard may start while the process exits
  std::lock_guard lock(pipe->mu);
  if (pipe->read < 0) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return Unexpected(Errorf("pipe: {}", base::Errno(errno)));
    pipe->read = p[0];
  }
  return pipe->read;
}

Result<std::unique_ptr<base::Process>> startGuard(pid_t group) {
  JOV_ASSIGN_OR_RETURN(const int rd, guardPipe());
  base::SpawnRequest req;
  req.path = kGuardShell;
  req.args = {kGuardName, "-c", kGuardScript};
  req.env = std::vector<std::string>{};
  // Holds no directory that someone may want to unmount.
  req.dir = "/";
  req.fds = {rd};
  req.attr.setpgid = true;
  req.attr.pgid = group;
  return base::Spawn(req);
}

constexpr std::string_view kExitedBeforeReporting = "blockexec: process exited before reporting connection info";
constexpr std::string_view kExitedBeforeStartup = "blockexec: process exited before startup completed";

struct connectionInfoResult {
  blockcmd::ConnectionInfoPayload info;
  Error err;
};

Error exitMessage(std::string_view msg, const Error& waitErr) {
  if (waitErr) return Errorf("{}: {}", msg, waitErr);
  return base::New(std::string(msg));
}

bool streamEnded(const Error& err) { return base::Is(err, base::ErrEOF) || base::Is(err, base::json::ErrUnexpectedEnd); }

Result<std::shared_ptr<::sdk::apiclient::HTTPClient>> httpClientFor(const blockcmd::ConnectionInfo& info) {
  if (info.Network == "unix") return ::sdk::apiclient::UnixSocketHTTPClient(info.Addr);
  if (info.Network.starts_with("tcp")) {
    // The library's client reads no proxy settings, so a block server on
    // the loopback is never sent through one.
    return std::make_shared<::sdk::apiclient::HTTPClient>(::sdk::apiclient::DialTCP);
  }
  return Unexpected(Errorf("blockexec: unsupported connection network {}", base::Quote(info.Network)));
}

}  // namespace

Option WithPIDValidation(bool enabled) {
  return [enabled](config& c) { c.DisablePIDValidation = !enabled; };
}

namespace detail {

std::vector<std::string> MergeEnv(const std::vector<std::string>& env, std::string_view name,
                                  std::string_view value) {
  std::vector<std::string> out = env;
  std::string entry = std::string(name) + "=" + std::string(value);
  for (auto& e : out) {
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') {
      e = std::move(entry);
      return out;
    }
  }
  out.push_back(std::move(entry));
  return out;
}

namespace {

Result<blockcmd::ConnectionInfoPayload> decodeRecord(std::string_view text) {
  blockcmd::ConnectionInfoPayload payload;
  if (Error err = base::json::Unmarshal(text, payload)) return Unexpected(err);
  return payload;
}

}  // namespace

std::optional<Result<blockcmd::ConnectionInfoPayload>> RecordDecoder::Feed(std::string_view chunk) {
  const size_t before = buf_.size();
  buf_.append(chunk);
  if (auto stop = end_.Feed(chunk)) return decodeRecord(std::string_view(buf_).substr(0, before + *stop));
  if (buf_.size() > kMaxConnectionInfoBytes) {
    return Unexpected(Errorf("connection record exceeds {} bytes", kMaxConnectionInfoBytes));
  }
  return std::nullopt;
}

Result<blockcmd::ConnectionInfoPayload> RecordDecoder::End() const {
  if (!end_.Started()) return Unexpected(base::ErrEOF);
  // A bare number is whole at the end; anything else cut short is the
  // decoder's unexpected end.
  return decodeRecord(buf_);
}

Result<blockcmd::ConnectionInfoPayload> ReadConnectionInfo(int fd, int wake) {
  RecordDecoder dec;
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {wake, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Errorf("poll: {}", base::Errno(errno)));
    }
    if (fds[1].revents != 0) return Unexpected(base::ErrCanceled);
    const ssize_t n = ::read(fd, chunk.data(), std::min(chunk.size(), dec.Room()));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Unexpected(Errorf("read: {}", base::Errno(errno)));
    }
    if (n == 0) return dec.End();
    if (auto done = dec.Feed(std::string_view(chunk.data(), static_cast<size_t>(n)))) return std::move(*done);
  }
}

Error CheckConnectionInfo(const blockcmd::ConnectionInfo& info, int64_t wantPID) {
  if (wantPID != 0 && info.PID != 0 && info.PID != wantPID) {
    return Errorf("blockexec: connection info pid = {}, want child pid {}", info.PID, wantPID);
  }
  if (info.BaseURL.empty()) return base::New("blockexec: connection info base URL is empty");
  if (info.Addr.empty()) return base::New("blockexec: connection info address is empty");
  if (!info.Network.starts_with("tcp") && info.Network != "unix") {
    return Errorf("blockexec: unsupported connection network {}", base::Quote(info.Network));
  }
  return {};
}

}  // namespace detail

Process::Process(std::shared_ptr<base::Cmd> cmd, std::chrono::nanoseconds stopTimeout)
    : cmd_(std::move(cmd)), stopTimeout_(stopTimeout), state_(std::make_shared<WaitState>()) {}

Process::~Process() = default;

int Process::CommandPID() const { return cmd_ && cmd_->process ? cmd_->process->Pid() : 0; }

Error Process::Wait() const {
  state_->waitDone.Wait();
  return state_->waitErr;
}

Error Process::exitedError() const {
  if (state_->waitErr) return base::Join(ErrProcessExited, state_->waitErr);
  return ErrProcessExited;
}

Result<std::shared_ptr<bsclient::Client>> Process::APIClient() const {
  if (state_->waitDone.IsClosed()) return Unexpected(exitedError());
  JOV_ASSIGN_OR_RETURN(auto http, httpClientFor(info_));
  auto client = bsclient::NewConfig(info_.BaseURL, std::move(http));
  if (!client) return Unexpected(Errorf("blockexec: creating blockserver client: {}", client.error()));
  return std::move(*client);
}

Result<std::shared_ptr<bsclient::ControlClient>> Process::ControlClient(const base::Context& ctx) const {
  JOV_ASSIGN_OR_RETURN(auto client, APIClient());
  auto control = client->Control(ctx);
  if (!control) {
    if (state_->waitDone.IsClosed()) return Unexpected(exitedError());
    return Unexpected(Errorf("blockexec: opening blockserver control: {}", control.error()));
  }
  return std::move(*control);
}

Error Process::Close() {
  std::call_once(closeOnce_, [this] { closeErr_ = stop(); });
  return closeErr_;
}

Error Process::stop() {
  const std::shared_ptr<base::Process> proc = cmd_ ? cmd_->process : nullptr;
  if (!proc) return {};
  const bool group = proc->LeadsGroup();
  const auto deadline = std::chrono::steady_clock::now() + stopTimeout_;
  // Signals go through the pidfd, or to the group while the program is not
  // reaped: either way they never reach a process that took a number over.
  auto kill = [&]() -> Error {
    Error err = group ? proc->SignalGroup(SIGKILL) : proc->Signal(SIGKILL);
    if (err && !base::Is(err, base::ErrProcessDone)) return Errorf("blockexec: killing process: {}", err);
    return {};
  };
  Error result;
  if (state_->waitDone.IsClosed()) {
    result = state_->waitErr;
  } else if (Error err = proc->Signal(SIGINT)) {
    if (base::Is(err, base::ErrProcessDone)) {
      result = Wait();
    } else {
      Error killErr = kill();
      result = base::Join(killErr, Wait());
    }
  } else if (state_->waitDone.WaitUntil(deadline)) {
    result = state_->waitErr;
  } else {
    Error late = Errorf("blockexec: process did not exit within {}", base::FormatDuration(stopTimeout_));
    Error killErr = kill();
    result = base::Join(late, killErr, Wait());
  }
  Error left = group ? endGroup(*proc, guard_ ? guard_->Pid() : 0, deadline) : Error();
  if (guard_) {
    // Dead already when the group was killed; its pidfd reaches it alone.
    (void)guard_->Kill();
    (void)guard_->Wait();
  }
  // The reap, only now: the program's zombie held its group's ID until here.
  (void)cmd_->Wait();
  return left ? base::Join(result, left) : result;
}

Error Process::endGroup(base::Process& proc, pid_t guard, std::chrono::steady_clock::time_point deadline) {
  // Whether the group, the guard aside, emptied by until.
  auto emptied = [&](std::chrono::steady_clock::time_point until) {
    while (proc.GroupAlive(guard)) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return false;
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kGroupPoll, until - now));
    }
    return true;
  };
  if (!proc.GroupAlive(guard)) return {};
  // What the program left behind had no word of the stop yet.
  (void)proc.SignalGroup(SIGTERM);
  if (emptied(deadline)) return {};
  Error killErr = proc.SignalGroup(SIGKILL);
  if (emptied(std::chrono::steady_clock::now() + kGroupKillWait)) return {};
  Error err = Errorf("blockexec: process group {} still has running processes after the kill", proc.Pid());
  return killErr ? base::Join(err, killErr) : err;
}

Error CloseTogether(std::vector<std::function<Error()>> closers) {
  std::vector<Error> errs(closers.size());
  base::WaitGroup wg;
  for (size_t i = 0; i < closers.size(); ++i) {
    wg.Go([&closers, &errs, i] { errs[i] = closers[i] ? closers[i]() : Error(); });
  }
  wg.Wait();
  return base::Join(errs);
}

Result<std::shared_ptr<Process>> Start(const base::Context& ctx, std::shared_ptr<base::Cmd> cmd,
                                       std::vector<Option> options) {
  static constexpr base::Sentinel errNilCommand{"command is nil"};
  static constexpr base::Sentinel errEmptyPath{"command path is empty"};
  if (!cmd) return Unexpected(Errorf("blockexec: {}", errNilCommand));
  if (cmd->path.empty()) return Unexpected(Errorf("blockexec: {}", errEmptyPath));

  config cfg;
  for (auto& opt : options) {
    if (opt) opt(cfg);
  }
  const std::string envName = cfg.InfoFDEnv.empty() ? std::string(blockcmd::kInfoFDEnv) : cfg.InfoFDEnv;
  const std::chrono::nanoseconds stopTimeout = cfg.StopTimeout > std::chrono::nanoseconds::zero()
                                                   ? cfg.StopTimeout
                                                   : std::chrono::nanoseconds(kDefaultStopTimeout);

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    return Unexpected(Errorf("blockexec: creating connection-info pipe: {}", base::Errno(errno)));
  }
  // The read end lives as long as the reading task; the write end is the
  // child's alone once it has started, so that the reader sees the end of
  // the pipe when the child closes it.
  auto rd = std::make_shared<base::Fd>(p[0]);
  base::Fd wr(p[1]);
  auto wake = std::make_shared<base::Fd>(::eventfd(0, EFD_CLOEXEC));
  if (!wake->valid()) {
    return Unexpected(Errorf("blockexec: creating connection-info pipe: {}", base::Errno(errno)));
  }

  // The program leads a process group of its own, unless the caller chose
  // where it goes: the stop then ends whatever the program started in it.
  if (!cmd->attr.setsid && !cmd->attr.setpgid) {
    cmd->attr.setpgid = true;
    cmd->attr.pgid = 0;
  }
  // Until its guard has joined the group, the program alone dies with this
  // process; after, the guard covers it too.
  cmd->attr.pdeathsig = true;
  // The spawn moves the extra files to 3, 4, ... in the child, without
  // close-on-exec there.
  const size_t childFD = 3 + cmd->extra_files.size();
  cmd->extra_files.push_back(wr.get());
  cmd->env = detail::MergeEnv(cmd->env ? *cmd->env : base::Environ(), envName, std::to_string(childFD));
  Error startErr = cmd->Start();
  wr.Reset();
  if (startErr) return Unexpected(Errorf("blockexec: starting command: {}", startErr));

  auto proc = std::shared_ptr<Process>(new Process(cmd, stopTimeout));
  base::Go("blockexec wait", [child = cmd->process, st = proc->state_] {
    // Not reaped here: the stop reaps once it has ended the program's group.
    st->waitErr = child->WaitExit().err;
    st->waitDone.Close();
  });
  // A session of its own is out of the guard's reach (a group can only be
  // joined from its session). The group exists even if the program has
  // exited already: its zombie, unreaped, holds it.
  if (cmd->process->LeadsGroup() && !cmd->attr.setsid) {
    auto guard = startGuard(cmd->process->Pid());
    if (!guard) {
      Error err = Errorf("blockexec: starting the guard of the process group: {}", guard.error());
      return Unexpected(base::Join(err, proc->Close()));
    }
    proc->guard_ = std::move(*guard);
  }

  base::Chan<connectionInfoResult> results(1);
  base::Go("blockexec record", [rd = std::move(rd), wake, results] {
    auto got = detail::ReadConnectionInfo(rd->get(), wake->get());
    connectionInfoResult r;
    if (got) {
      r.info = std::move(*got);
    } else {
      r.err = got.error();
    }
    (void)results.TrySend(std::move(r));
  });
  // However Start ends, the reading task stops and closes the read end: it
  // may be waiting on a pipe that a grandchild of the program still holds
  // open, and a program still writing sees the pipe break.
  struct stopReader {
    std::shared_ptr<base::Fd> wake;
    void operator()() const {
      const uint64_t one = 1;
      (void)!::write(wake->get(), &one, sizeof one);
    }
    ~stopReader() { (*this)(); }
  } stopReading{wake};

  auto fail = [&](Error err) -> Result<std::shared_ptr<Process>> {
    stopReading();
    Error closeErr = proc->Close();
    // The close of an exited program gives its exit result, which the exit
    // messages carry already.
    if (closeErr && base::Is(err, closeErr)) return Unexpected(err);
    return Unexpected(base::Join(err, closeErr));
  };

  const base::SignalView exited = proc->state_->waitDone;
  const base::Waitable readable = results.Readable();
  connectionInfoResult got;
  switch (base::WaitAny({ctx, exited, readable})) {
    case 0:
      return fail(ctx.Err());
    case 1: {
      // The record may be on its way: the program's end closed the pipe.
      (void)base::WaitAny({ctx, readable}, kExitGrace);
      auto r = results.TryRecv();
      const bool reported = r && !r->err;
      return fail(exitMessage(reported ? kExitedBeforeStartup : kExitedBeforeReporting, proc->state_->waitErr));
    }
    default: {
      auto r = results.TryRecv();
      if (!r) return fail(r.error());  // cannot happen: the queue was readable and this is its only reader
      got = std::move(*r);
    }
  }
  if (got.err) {
    if (streamEnded(got.err)) (void)base::WaitAny({ctx, exited}, kExitGrace);
    if (exited.IsClosed()) return fail(exitMessage(kExitedBeforeReporting, proc->state_->waitErr));
    if (base::Is(got.err, base::ErrEOF)) {
      return fail(Errorf("blockexec: connection info closed before reporting connection info: {}", got.err));
    }
    return fail(Errorf("blockexec: reading connection info: {}", got.err));
  }
  const int64_t wantPID = cfg.DisablePIDValidation ? 0 : proc->CommandPID();
  if (Error err = detail::CheckConnectionInfo(got.info.Info, wantPID)) return fail(err);
  proc->info_ = std::move(got.info.Info);
  return proc;
}

}  // namespace sdk::blockexec
