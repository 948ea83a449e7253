// The process's own signals: interrupt and termination end the run's
// context, a hang-up goes to whoever watches for it.
//
//   int main() {
//     base::BlockStopSignals();                        // before any thread
//     auto stop = base::NotifyStopSignals(base::Background());
//     Run(stop.ctx);
//     stop.Stop();
//   }
//
// SIGINT, SIGTERM and SIGHUP are blocked in every thread (the mask is
// inherited by threads started later, and base/exec clears it for
// children), so they wait to be read from a signalfd, which the system
// clock's thread waits for besides its timers; a task then handles them in
// order. SIGPIPE is ignored so that sockets report EPIPE.
#pragma once

#include <functional>

#include "base/sync/context.h"

namespace base {

// Blocks the three signals in the calling thread and ignores SIGPIPE. A
// SIGHUP that was ignored when the process started (nohup) stays ignored and
// is not blocked.
void BlockStopSignals();
// Whether SIGHUP was ignored when BlockStopSignals ran.
bool HangupIgnoredAtStart();

struct StopSignals {
  // Cancelled at the first SIGINT or SIGTERM.
  Context ctx;
  // Cancelled at the second: lets a bounded clean-up after an interrupt
  // (closing what the run made on a server) be cut short by another one.
  // Later signals are absorbed.
  Context again;
  // Ends the watch and waits for a signal being handled.
  std::function<void()> Stop;
};
StopSignals NotifyStopSignals(const Context& parent);

// From now on an interrupt (SIGINT) is read and dropped: it no longer ends
// the run's context. For a server whose supervisor stops it by other means
// and whose terminal's Ctrl+C must not reach it. Children still get the
// default disposition.
void IgnoreInterrupts();

// What a SIGHUP does until the returned function removes fn again: fn runs
// on the watching task. With no fn installed a SIGHUP ends the process as it
// would by default. With SIGHUP ignored at start nothing is installed.
std::function<void()> OnHangup(std::function<void()> fn);

// Ends the process by sig with its default action, as if nobody had
// blocked or handled it.
[[noreturn]] void DieBySignal(int sig);

// Whether the process has a controlling terminal.
bool HasControllingTerminal();

}  // namespace base
