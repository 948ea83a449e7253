// Starting tasks: the kit's "go" statement.
//
// Go(fn) runs fn on a thread of a process-wide elastic pool. A task is handed
// to an idle pool thread when there is one, and a new thread is made when
// there is none, so a task never waits for another task to finish: tasks may
// block for as long as they like (one task per request, per session, per
// pump is the intended use). Some idle threads (as many as the usable cores,
// at least 32 and at most 64) stay parked for good, so that work coming now
// and then (a timer, a request) finds one and the pool makes and ends no
// thread while a process idles; idle threads beyond those exit after the
// idle timeout (10 seconds by default), so the pool shrinks back after a
// burst. The most recently idle thread is reused first, which lets the
// others age out.
//
// Tasks are detached: to wait for one, use a WaitGroup or a Future
// (base/sync.h). A task that lets an exception escape is a bug (expected
// failures are error values): the pool writes the task's name and the
// exception to stderr and calls std::terminate.
//
//   base::Go([req] { Serve(req); });
//   base::Go("session-actions", [s] { s->RunActions(); });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace base {

using TaskFn = std::move_only_function<void()>;

// Go starts fn on a pool thread.
void Go(TaskFn fn);
// Go with a name for debugging: the thread carries it (first 15 bytes, as
// ps and debuggers show) while the task runs, and CurrentTaskName returns it.
void Go(std::string name, TaskFn fn);

// The name of the task running on this thread; empty when none was given or
// when the thread is not a pool thread.
std::string_view CurrentTaskName();

struct TaskPoolStats {
  int64_t threads = 0;          // live pool threads
  int64_t idle = 0;             // of which waiting for a task
  int64_t threads_started = 0;  // threads made since the start of the process
  int64_t threads_ended = 0;    // threads that timed out idle and exited
  int64_t tasks_started = 0;    // tasks started since the start of the process
};
TaskPoolStats GetTaskPoolStats();

// Sets how long a pool thread waits for a new task before it exits (for
// tests and tuning); applies to the idle threads at once.
void SetTaskIdleTimeout(std::chrono::nanoseconds timeout);

// Sets how many idle threads never time out (for tests and tuning); a
// negative number restores the default. Applies to the idle threads at once.
void SetTaskIdleKeep(int64_t threads);

}  // namespace base
