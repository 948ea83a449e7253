#include "base/sync/processthread.h"

#include <unistd.h>

#include <chrono>

#include "base/sync/signal.h"

namespace base {

struct ProcessThread::State {
  Signal stopped;
};

ProcessThread::ProcessThread(std::function<void()> run, std::function<void()> stop)
    : state_(std::make_shared<State>()), stop_(std::move(stop)), pid_(::getpid()) {
  std::thread th([state = state_, run = std::move(run)] {
    run();
    state->stopped.Close();
    for (;;) ::pause();
  });
  id_ = th.get_id();
  th.detach();
}

ProcessThread::~ProcessThread() {
  if (std::this_thread::get_id() == id_ || ::getpid() != pid_) return;
  stop_();
  // A handler stuck past this bound is not worth hanging the exit for.
  (void)state_->stopped.WaitFor(std::chrono::seconds(2));
}

}  // namespace base
