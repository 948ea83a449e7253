// A wait for a connection's next bytes that holds no thread: the socket sits
// on the process's I/O loop until it is readable, the deadline passes or the
// wait is cancelled, and only then does its continuation get a task. A
// client that keeps a connection open and sends nothing costs memory for
// the connection, not a thread and its stack.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace internal::httpserver {

// Why a wait ended. kReadable may be a socket that has ended or failed, or
// (rarely) one with nothing to read after all: the reader finds out.
enum class WaitEnd { kReadable, kTimeout, kCanceled };

class IdleWait {
 public:
  virtual ~IdleWait() = default;
  // Ends the wait with kCanceled unless it has ended already; from any thread.
  virtual void Cancel() = 0;
};

// Waits until fd is readable or deadline passes, then runs done on a task
// of its own (base::Go), once. fd stays the caller's: it is neither closed
// nor changed, and must stay open until done has started. Null, and done
// never runs, when the loop cannot be started (no descriptors left).
std::shared_ptr<IdleWait> WaitReadable(int fd, std::chrono::steady_clock::time_point deadline,
                                       std::move_only_function<void(WaitEnd)> done);

}  // namespace internal::httpserver
