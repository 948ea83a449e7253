// Running short programs of the server's own choosing to completion.
//
// Run starts a prepared command and kills it (SIGKILL through its pidfd)
// when the context ends first; Output and CombinedOutput capture what it
// writes. Nothing is left running when they return: once the context has
// ended, a pipe that the program's own children keep open delays the return
// by at most a short grace after the reap.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/exec/exec.h"
#include "base/sync/context.h"

namespace internal::executil {

// How long the output is still read, once the context has ended and the
// program is reaped, before the pipes are given up.
inline constexpr std::chrono::milliseconds kPipeGrace{200};

// ExitError is a program that ran and exited unsuccessfully, as Output
// reports it: the exit error with the standard error the program wrote.
// It prints as the exit error alone; base::As<base::ExitError> finds the
// exit error inside.
class ExitError : public base::ErrorNode {
 public:
  ExitError(base::Error exit, std::string stderr_text);
  std::string message() const override { return exit_[0].message(); }
  std::span<const base::Error> causes() const override { return exit_; }
  const std::string& Stderr() const { return stderr_; }

 private:
  base::Error exit_[1];
  std::string stderr_;
};

// Run runs cmd to completion. A command that failed while it was prepared
// returns that failure; a command already started, one that sets process
// attributes (session, group, user, cgroup) or one whose standard input is a
// writer is refused. When the context ends first the result is the killed
// program's exit error.
base::Error Run(const base::Context& ctx, base::Cmd& cmd);

// What a capturing run gives back: the bytes captured, also on failure.
struct Captured {
  std::string out;
  base::Error err;
};

// Output captures standard output; an unsuccessful exit becomes an
// ExitError that carries the captured standard error.
Captured Output(const base::Context& ctx, base::Cmd& cmd);

// CombinedOutput captures both streams in one buffer in the order written.
Captured CombinedOutput(const base::Context& ctx, base::Cmd& cmd);

}  // namespace internal::executil
