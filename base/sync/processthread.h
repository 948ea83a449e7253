// A thread that lasts as long as the process, for a library's one I/O loop.
//
//   net::io_context& ioContext() {
//     static auto* ioc = new net::io_context(1);
//     static base::ProcessThread thread([] { ioc->run(); }, [] { ioc->stop(); });
//     return *ioc;
//   }
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <thread>

namespace base {

// ProcessThread runs run on a thread of its own. Keep it in a function-local
// static: its destructor then runs at exit before the statics made ahead of
// it are destroyed (the sentinel errors and library state its handlers
// touch), and there it calls stop, which must make run return, and waits up
// to two seconds for that. The thread is then parked rather than ended, so
// that its thread-local state (OpenSSL's per-thread random generators, say)
// stays in place for the rest of the exit. Nothing is done when the exit
// comes from the thread itself or from a forked child, which has no such
// thread.
class ProcessThread {
 public:
  ProcessThread(std::function<void()> run, std::function<void()> stop);
  ~ProcessThread();
  ProcessThread(const ProcessThread&) = delete;
  ProcessThread& operator=(const ProcessThread&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::function<void()> stop_;
  std::thread::id id_;
  pid_t pid_;
};

}  // namespace base
