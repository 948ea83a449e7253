// The exit watcher: one epoll thread per server that hands each terminal's
// close callback over once, when the child's pidfd becomes readable (the
// child exited) or the cgroup's "cgroup.events" says "populated 0".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace internal::pty {

class Primary;

class ExitWatcher {
 public:
  static ExitWatcher& Get();

  // watch registers a job: pidfd and events_fd (-1 for none) are duplicated,
  // so the caller keeps its own. fn runs at most once, on a thread of its own.
  base::Result<uint64_t> watch(std::weak_ptr<Primary> primary, int pidfd, int events_fd, std::function<void()> fn);
  void unwatch(uint64_t key);
  // Every live job's Primary, for LookupJobProcess.
  std::vector<std::shared_ptr<Primary>> primaries();

  // Codes of the handed-over notifications, for tests.
  static constexpr int kChildExited = 7;
  static constexpr int kJobEmpty = 4;
  // The code of a watched job's hand-over (0 before it), for tests. Keyed,
  // because other jobs' late exits may be heard in between.
  int codeForTest(uint64_t key);
  // Makes the watcher fail as if epoll_wait had failed.
  void failForTest(base::Error cause);

 private:
  struct Job {
    std::weak_ptr<Primary> primary;
    std::function<void()> fn;
    int pidfd = -1;
    int events_fd = -1;
    int code = 0;
  };
  ExitWatcher() = default;
  base::Error startLocked();
  void run();
  void handle(uint64_t data);
  void fail(base::Error cause);

  std::mutex mu_;
  int epfd_ = -1;
  int wake_ = -1;
  bool started_ = false;
  base::Error broken_;
  uint64_t next_key_ = 0;
  std::map<uint64_t, Job> jobs_;
};

}  // namespace internal::pty
