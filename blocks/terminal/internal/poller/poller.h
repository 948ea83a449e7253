// The process-exit poller: one epoll thread calls a function once when a
// watched process exits. Each process is watched through a pidfd, so a
// reused process ID is never mistaken for the one registered.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/error.h"

namespace blocks::terminal::internal::poller {

// The process is gone (or was never there); no callback will run.
extern const base::Sentinel ErrAlreadyExited;  // "poller: process already exited"

class Poller {
 public:
  Poller() = default;
  // Stops and joins the thread; callbacks still registered never run. Not
  // to be called from one of this poller's callbacks.
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // The one poller the server shares.
  static Poller& Shared();

  // watchProcess runs callback once, on the poller's thread with no lock
  // held, when process pid exits. A later registration for the same pid
  // replaces this one, whose callback then never runs. On an error nothing
  // stays registered, so the caller's own fallback is the only waiter.
  base::Error watchProcess(int pid, std::function<void()> callback);

  // For tests.
  using EpollCtl = std::function<int(int epfd, int op, int fd, epoll_event* ev)>;
  void setEpollCtlForTest(EpollCtl fn);
  size_t registeredForTest();
  // Makes the poller fail as a failed wait would.
  void failForTest(base::Error cause);

 private:
  struct Key {
    int id;
    uint8_t kind;
    bool operator<(const Key& o) const { return id != o.id ? id < o.id : kind < o.kind; }
  };
  struct Registration {
    std::function<void()> fn;
    int closeFd = -1;
    uint64_t gen = 0;
  };
  static constexpr uint8_t kExit = 1;
  // The epoll data of the wake-up descriptor; registrations count from 1.
  static constexpr uint64_t kWakeGen = 0;

  base::Error startLocked();
  void run();
  int ctl(int op, int fd, epoll_event* ev);
  void fail(base::Error cause);

  std::mutex mu_;
  std::map<Key, Registration> entries_;
  std::unordered_map<uint64_t, Key> by_gen_;
  uint64_t next_gen_ = 0;
  base::Error broken_;
  bool started_ = false;
  bool stopping_ = false;
  int fd_ = -1;
  int wake_ = -1;
  std::thread thread_;
  EpollCtl ctl_for_test_;
};

}  // namespace blocks::terminal::internal::poller
