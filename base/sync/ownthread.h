// Starting a task on a thread of its own.
#pragma once

#include <string>

#include "base/sync/task.h"

namespace base {

// GoOwnThread starts fn on a new thread of its own, which ends with fn: for
// a task that waits on one thing for a long life. A pool thread would bring
// along the heap blocks its earlier tasks freed, which glibc keeps in a
// cache per thread (up to seven of each small size, tens of KiB after a
// busy task) and gives back only when the thread exits, and would hold them
// as long as the task waits. Named and failing as Go's tasks.
void GoOwnThread(std::string name, TaskFn fn);

// GoLowPriority starts fn as GoOwnThread does, its thread ten steps of nice
// below the caller's (on Linux a thread's own; at most 19): for work nothing
// waits on soon, which then takes a core only where the work that is waited
// on leaves one free. Beside a busy thread it still gets about a tenth of a
// core, so what does wait on it, rarely, waits longer but not for ever. An
// unprivileged thread cannot raise its priority again, and a thread started
// from it inherits the lower one: fn must not start tasks or threads.
void GoLowPriority(std::string name, TaskFn fn);

}  // namespace base
