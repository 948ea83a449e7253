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

}  // namespace base
