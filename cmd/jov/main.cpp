// The jov program: one run of the command-line application.
//
// Signals: SIGINT, SIGTERM and SIGHUP are blocked before any thread exists,
// so every thread inherits the mask and only the signal task receives them;
// the first SIGINT or SIGTERM cancels the run's context, a second one cuts
// short the clean-up a command does after it (App::stopAgain), later ones are
// absorbed, and a SIGHUP nobody watches ends the program as it always would.
// SIGPIPE is ignored so that sockets report EPIPE; a broken standard output
// or error still ends the process by SIGPIPE, silently, as a pipeline
// (`jov ls | head -1`) expects. The socket-activation variables are taken
// before any thread can read the environment.
// The revision registry is built at its first use (the server's start, a
// message a client translates for an older server): commands that meet a
// server of this revision do not pay for it. A faulty revision log still ends
// the program there, and its test keeps such a build from shipping.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "base/fs/files.h"
#include "base/heap.h"
#include "base/io/io.h"
#include "base/sync/context.h"
#include "base/sync/ossignal.h"
#include "internal/sdlisten/sdlisten.h"
#include "internal/cli/app.h"
#include "internal/cli/do.h"
#include "internal/server/lifecycle/env.h"
#include "base/text/format.h"
#include "internal/version/version.h"

namespace {

// Standard output or error: a reader that went away ends the program.
class StdWriter : public base::FdWriter {
 public:
  using base::FdWriter::FdWriter;
  base::IOResult Write(std::string_view data) override {
    base::IOResult res = base::FdWriter::Write(data);
    if (res.err && base::ErrnoOf(res.err) == EPIPE) base::DieBySignal(SIGPIPE);
    return res;
  }
};

// The server's command line as its clients and service units start it
// (jov [--verbose...] server run ..., or its hidden name serve): only a
// long-lived server has its heap's thread caches made small, at the price
// of a second start unless the command that started it handed the setting
// over; a short command keeps its start as it is.
bool runsServer(int argc, char** argv) {
  int i = 1;
  while (i < argc && (std::string_view(argv[i]) == "--verbose" || std::string_view(argv[i]) == "-v")) ++i;
  if (i < argc && std::string_view(argv[i]) == "serve") return true;
  return i + 1 < argc && std::string_view(argv[i]) == "server" && std::string_view(argv[i + 1]) == "run";
}

}  // namespace

int main(int argc, char** argv) {
  // Before the socket-activation variables are taken out of the
  // environment, which the restarted process needs again.
  if (runsServer(argc, argv)) {
    base::RestartWithSmallThreadCaches(argv, internal::server::lifecycle::kServerThreadCacheBytes);
  }
  base::BlockStopSignals();
  internal::sdlisten::CaptureEnvironment();
  base::StopSignals stop = base::NotifyStopSignals(base::Background());
  const base::Context& ctx = stop.ctx;

  base::FdReader in(STDIN_FILENO);
  StdWriter out(STDOUT_FILENO);
  StdWriter err(STDERR_FILENO);
  internal::cli::App app;
  app.Stdin = &in;
  app.Stdout = &out;
  app.Stderr = &err;
  app.stopAgain = stop.again;
  internal::cli::StayOnOneCPUForActions();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  args = internal::cli::ProgramArgs(argc > 0 ? argv[0] : "", std::move(args));
  const base::Error run_err = app.Run(ctx, "jov", args);
  if (run_err) {
    app.RenderError(run_err);
    std::fflush(nullptr);
    // Other threads may still hold locks; nothing after this point may need them.
    _exit(internal::cli::ExitStatus(run_err));
  }
  // As after a failure: the command tree, the App and the libraries' static
  // state are not torn down, which only cost time (and heap trims) on the
  // way out; the signal task needs no join either.
  std::fflush(nullptr);
  _exit(0);
}
