// The jov program: one run of the command-line application.
//
// Signals: SIGINT and SIGTERM are blocked before any thread exists, so every
// thread inherits the mask and only the watcher thread receives them through
// sigwait; the first cancels the run's context, later ones are absorbed.
// SIGPIPE is ignored so that sockets report EPIPE; a broken standard output
// or error still ends the process by SIGPIPE, silently, as a pipeline
// (`jov ls | head -1`) expects.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/fs/files.h"
#include "base/io/io.h"
#include "base/sync/context.h"
#include "internal/cli/app.h"
#include "base/text/format.h"
#include "internal/version/version.h"
#include "sdk/apihistory/apihistory.h"

namespace {

[[noreturn]] void DieOfSigpipe() {
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
  raise(SIGPIPE);
  _exit(128 + SIGPIPE);
}

// Standard output or error: a reader that went away ends the program.
class StdWriter : public base::FdWriter {
 public:
  using base::FdWriter::FdWriter;
  base::IOResult Write(std::string_view data) override {
    base::IOResult res = base::FdWriter::Write(data);
    if (res.err && base::ErrnoOf(res.err) == EPIPE) DieOfSigpipe();
    return res;
  }
};

// A signal of our own that tells the watcher to stop.
int StopSignal() { return SIGRTMIN; }

}  // namespace

int main(int argc, char** argv) {
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, StopSignal());
  pthread_sigmask(SIG_BLOCK, &watched, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread watcher([watched, cancel = cancel] {
    bool canceled = false;
    for (;;) {
      int sig = 0;
      if (sigwait(&watched, &sig) != 0) continue;
      if (sig == StopSignal()) return;
      if (!canceled) {
        canceled = true;
        cancel();
      }
    }
  });

  // A faulty revision log is a fault of this build: stop before anything runs.
  (void)sdk::apihistory::History();

  base::FdReader in(STDIN_FILENO);
  StdWriter out(STDOUT_FILENO);
  StdWriter err(STDERR_FILENO);
  internal::cli::App app;
  app.Stdin = &in;
  app.Stdout = &out;
  app.Stderr = &err;

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  args = internal::cli::ProgramArgs(argc > 0 ? argv[0] : "", std::move(args));
  const base::Error run_err = app.Run(ctx, "jov", args);
  if (run_err) {
    app.RenderError(run_err);
    std::fflush(nullptr);
    // Other threads may still hold locks; nothing after this point may need them.
    _exit(internal::cli::ExitStatus(run_err));
  }
  pthread_kill(watcher.native_handle(), StopSignal());
  watcher.join();
  return 0;
}
