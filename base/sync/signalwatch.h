// Watching the process's stop signals without taking them over: the one
// task that reads SIGINT and SIGTERM (ossignal.h) tells every watcher which
// signal came, before it ends the run's context, so a watcher can say why
// the run is ending.
//
//   auto unwatch = base::WatchStopSignals([&](int sig) { stop("received " + base::SignalName(sig)); });
//   ...
//   unwatch();
#pragma once

#include <functional>

namespace base {

// fn runs on the signal task with the signal's number, until the returned
// function removes it (which waits for a call in progress). An interrupt
// that IgnoreInterrupts drops reaches no watcher.
std::function<void()> WatchStopSignals(std::function<void(int)> fn);

// Hands sig to every watcher; the signal task calls it, and tests may.
void NotifyStopSignalWatchers(int sig);

}  // namespace base
