// Running one command on another host through the system's ssh.
//
// Output collects the command's standard output, Run joins it to the
// caller's streams, and Dial makes its standard input and output a two-way
// connection. A failure is a RemoteError when the remote command itself
// failed, or an Error with a kind when ssh did (errors.h).
//
//   sshtunnel::Command c{.Destination = "ann@box", .Args = {"jov", "server", "status", "--json"}};
//   auto out = c.Output(ctx);
//   if (auto* r = base::As<sshtunnel::RemoteError>(out.error())) ... r->ExitCode ...
//
// Words reach the remote shell joined with blanks, so quote them with
// QuoteArg. The process running these must ignore SIGPIPE (jov does).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/exec/exec.h"
#include "base/io/io.h"
#include "base/log.h"
#include "base/sync/context.h"
#include "internal/sshtunnel/errors.h"
#include "internal/sshtunnel/share.h"

namespace internal::sshtunnel {

// How ssh may ask its questions (passwords, host keys).
struct NoPrompt {};        // not at all: BatchMode
struct TerminalPrompt {};  // on this process's terminal
struct AskpassPrompt {     // through an askpass program
  std::string Program;
  std::vector<std::string> Env;  // "NAME=value" entries ssh also gets
  bool EveryRun = false;         // later runs may ask again, not only the first
};
using Prompt = std::variant<NoPrompt, TerminalPrompt, AskpassPrompt>;

struct RunIO {
  base::Reader* Stdin = nullptr;  // nullptr: none
  base::Writer* Stdout = nullptr;  // nullptr: discarded
  base::Writer* Stderr = nullptr;  // nullptr: only kept for the error
  bool TTY = false;                // ask for a remote terminal
};

// RemoteError: ssh logged in and the remote command failed.
class RemoteError final : public base::ErrorNode {
 public:
  RemoteError(std::string destination, int exit_code, std::vector<std::string> stderr_lines)
      : Destination(std::move(destination)), ExitCode(exit_code), Stderr(std::move(stderr_lines)) {}
  const std::string Destination;
  const int ExitCode;
  const std::vector<std::string> Stderr;
  // "command on DEST failed: LAST-LINE" or "command on DEST exited with status N".
  std::string message() const override;
};

// An address of a Dial connection: network "ssh".
struct Addr {
  std::string Network;
  std::string Text;
};

// A deadline of a connection; the zero time point means none.
using Deadline = std::chrono::steady_clock::time_point;

// LoginConn is a network connection that also says whether it logged in
// itself.
class LoginConn {
 public:
  virtual ~LoginConn() = default;
  virtual base::Error Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual bool LoggedIn() const = 0;
  virtual base::IOResult Read(std::span<char> buf) = 0;
  virtual Addr RemoteAddr() const = 0;
  virtual base::Error SetDeadline(Deadline t) = 0;
  virtual base::Error SetReadDeadline(Deadline t) = 0;
  virtual base::Error SetWriteDeadline(Deadline t) = 0;
  virtual base::IOResult Write(std::string_view data) = 0;
};

// A connection that can stop sending while it goes on reading: for a Dial
// connection, the end of ssh's standard input.
class HalfCloser {
 public:
  virtual ~HalfCloser() = default;
  virtual base::Error CloseWrite() = 0;
};

struct Command {
  std::string Destination;
  std::vector<std::string> Args;  // the remote words; quote them with QuoteArg
  sshtunnel::Prompt Prompt;       // NoPrompt unless set
  std::string SSHPath;            // empty: found on PATH
  std::vector<std::string> Options;  // "Keyword=value" each
  base::Logger Logger;               // discards unless set
  // Called at most once per run, and only when the login may ask a person.
  std::function<std::shared_ptr<LoginWatcher>()> WatchLogin;
  std::string StartMarker;  // printed first by the remote command; Output removes it
  // Master connections to ride on; Run never uses them.
  std::shared_ptr<sshtunnel::Share> Share;
  bool ShareCarriesDial = false;

  base::Result<std::string> Output(const base::Context& ctx) const;
  base::Error Run(const base::Context& ctx, const RunIO& io) const;
  // The context bounds only the start; the connection lives until Close or
  // until ssh exits.
  base::Result<std::unique_ptr<LoginConn>> Dial(const base::Context& ctx) const;
};

// QuoteArg quotes a word for a POSIX shell: letters, digits and @%+=,./-_
// stay as they are; anything else goes in single quotes.
std::string QuoteArg(std::string_view word);

// FindSSH finds ssh on PATH; an Error of kind not installed when it is not
// there.
base::Result<std::string> FindSSH();

// Shared by the runs of this package.

// checkCommon: the destination, the options and the prompt, in that order.
base::Error checkCommon(std::string_view destination, std::span<const std::string> options, const Prompt& prompt);
// checkSSHPath: path exists and is no directory, else kind not installed.
base::Error checkSSHPath(const std::string& path);
// environ: the environment ssh runs with under prompt, from inherited.
std::vector<std::string> environ(const Prompt& prompt, const std::vector<std::string>& inherited);
// keepaliveArgs: the four keep-alive words; long for runs a person waits on.
std::vector<std::string> keepaliveArgs(bool long_run);
// startProcess starts ssh with exactly three files, tied to this process:
// ssh is killed when this process ends. With group it gets a process group
// of its own, so the terminal's ^C does not reach it.
base::Result<std::unique_ptr<base::Process>> startProcess(const std::string& program,
                                                          const std::vector<std::string>& words,
                                                          const std::vector<std::string>& env, int in, int out,
                                                          int err, bool group);

// What ties a tunnel's ssh to this process. The tie is made when the
// process is spawned (the parent-death signal), so there is no watcher
// process: watcherPID stays 0.
struct parentWatcher {
  pid_t watcherPID = 0;
};
base::Result<parentWatcher> startParentWatcher(const base::Process& proc, bool group);

// A command checked and with its ssh found.
struct normalizedCommand {
  Command cmd;
  std::string ssh;

  // The words after the ssh program.
  std::vector<std::string> args(bool batch, bool tty, bool dial, std::span<const std::string> lease_words) const;
  // What a failed run means: RemoteError, not installed, or classified.
  base::Error failure(std::vector<std::string> lines, const base::Error& err) const;
};
base::Result<normalizedCommand> normalized(const Command& c);

// The ssh process behind a connection of Dial, or 0 for another connection.
pid_t dialProcessID(const LoginConn& c);

// lineWriter takes ssh's standard error: every line goes to the ring and the
// watch; every write first to out until out fails once.
class lineWriter {
 public:
  static constexpr size_t kMaxPending = 65536;
  lineWriter(ring* r, loginWatch* watch, base::Writer* out) : ring_(r), watch_(watch), out_(out) {}
  void write(std::string_view data);
  void flush();

 private:
  void emit();
  ring* ring_;
  loginWatch* watch_;
  base::Writer* out_;
  std::mutex mu_;
  std::string pending_;
  bool overflow_ = false;
};

// firstWriter takes ssh's standard output for Output: it keeps the bytes
// and runs first once, at the first non-empty write.
class firstWriter {
 public:
  explicit firstWriter(std::function<void()> first) : first_(std::move(first)) {}
  void write(std::string_view data) {
    if (data.empty()) return;
    if (first_) std::exchange(first_, nullptr)();
    buf_.append(data);
  }
  std::string& bytes() { return buf_; }

 private:
  std::function<void()> first_;
  std::string buf_;
};

}  // namespace internal::sshtunnel
