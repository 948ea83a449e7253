// Waiting for a descriptor on the system clock's thread.
#pragma once

#include <functional>

namespace base::detail {

// Runs ready on the system clock's thread whenever fd is readable, until the
// returned function removes the watch (which waits out a call in progress).
// ready must be quick and must not block: timers wait for it. For the
// process's own signal watch, which then needs no thread of its own.
std::function<void()> WatchOnClockThread(int fd, std::function<void()> ready);

}  // namespace base::detail
