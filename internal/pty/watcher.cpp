/*
 * Waits on one epoll descriptor for children to exit or their cgroups to empty, and hands each
 * job's callback over once. The first watch starts a detached thread; each job then gets a key,
 * which travels through the epoll data back to handle, where the callback is taken out and
 * started. mu_ guards the job map and broken_, and callbacks start only after it is released. A
 * job stays in the map, its descriptors open, until unwatch or fail removes it.
 */
#include "internal/pty/watcher.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/fs/files.h"
#include "base/sync/task.h"
#include "internal/pty/pty.h"

namespace internal::pty {

constinit const base::Sentinel ErrExitNotification{"pty: exit notification failed"};

namespace {
constexpr uint64_t kEventsBit = 1;  // the low bit of the epoll data: 0 pidfd, 1 cgroup.events
constexpr uint64_t kWakeData = ~uint64_t{0};
}  // namespace

ExitWatcher& ExitWatcher::Get() {
  static ExitWatcher* w = new ExitWatcher();  // lives as long as the server
  return *w;
}

base::Error ExitWatcher::startLocked() {
  // The first outcome sticks: broken_ is empty while the watcher works, and after a failed start
  // or a later fail every new watch is refused with it.
  if (started_) return broken_;
  started_ = true;
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) {
    broken_ = base::Join(ErrExitNotification, base::Errorf("epoll_create1: {}", base::Errno(errno)));
    return broken_;
  }
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeData;
  if (wake_ < 0 || epoll_ctl(epfd_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
    broken_ = base::Join(ErrExitNotification, base::Errorf("eventfd: {}", base::Errno(errno)));
    return broken_;
  }
  // Started last, because run reads epfd_ without the lock.
  std::thread([this] { run(); }).detach();
  return {};
}

base::Result<uint64_t> ExitWatcher::watch(std::weak_ptr<Primary> primary, int pidfd, int events_fd,
                                          std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (base::Error err = startLocked()) return base::Unexpected(err);
  Job job;
  job.primary = std::move(primary);
  job.fn = std::move(fn);
  const uint64_t key = ++next_key_;
  auto undo = [&](int e) {
    if (job.pidfd >= 0) {
      epoll_ctl(epfd_, EPOLL_CTL_DEL, job.pidfd, nullptr);
      close(job.pidfd);
    }
    if (job.events_fd >= 0) close(job.events_fd);
    return base::Unexpected(base::Errorf("pty: watching the child: {}", base::Errno(e)));
  };
  // The minimum of 3 keeps the copy off the standard stream numbers.
  job.pidfd = fcntl(pidfd, F_DUPFD_CLOEXEC, 3);
  if (job.pidfd < 0) return undo(errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Key 5 registers its pidfd as 10 and its events file as 11; handle shifts either back to 5.
  ev.data.u64 = key << 1;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, job.pidfd, &ev) != 0) return undo(errno);
  if (events_fd >= 0) {
    job.events_fd = fcntl(events_fd, F_DUPFD_CLOEXEC, 3);
    if (job.events_fd < 0) return undo(errno);
    // cgroup.events reports a change as EPOLLPRI; waiting for EPOLLIN would wake at once, since
    // the file can always be read.
    ev.events = EPOLLPRI;
    ev.data.u64 = key << 1 | kEventsBit;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, job.events_fd, &ev) != 0) return undo(errno);
  }
  jobs_.emplace(key, std::move(job));
  return key;
}

void ExitWatcher::unwatch(uint64_t key) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(key);
  if (it == jobs_.end()) return;
  // Removed from the interest list before the close, so a number reused by
  // the next open never carries this job's events.
  if (it->second.pidfd >= 0) {
    epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.pidfd, nullptr);
    close(it->second.pidfd);
  }
  if (it->second.events_fd >= 0) {
    epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.events_fd, nullptr);
    close(it->second.events_fd);
  }
  jobs_.erase(it);
}

std::vector<std::shared_ptr<Primary>> ExitWatcher::primaries() {
  std::vector<std::shared_ptr<Primary>> out;
  std::lock_guard lock(mu_);
  for (auto& [key, job] : jobs_) {
    if (auto p = job.primary.lock()) out.push_back(std::move(p));
  }
  return out;
}

int ExitWatcher::codeForTest(uint64_t key) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(key);
  return it == jobs_.end() ? 0 : it->second.code;
}

void ExitWatcher::run() {
  epoll_event events[64];
  for (;;) {
    const int n = epoll_wait(epfd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(base::Errorf("epoll_wait: {}", base::Errno(errno)));
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeData) {
        std::lock_guard lock(mu_);
        if (broken_) return;
        continue;
      }
      handle(events[i].data.u64);
    }
  }
}

void ExitWatcher::handle(uint64_t data) {
  const uint64_t key = data >> 1;
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(key);
    // One batch can hold both events of a job, or an event of a job unwatched since epoll_wait
    // returned. The first event wins and sets the code; the rest end here.
    if (it == jobs_.end() || !it->second.fn) return;
    Job& job = it->second;
    if (data & kEventsBit) {
      char buf[256];
      // A change need not mean empty, so the text is read afresh. pread at 0 leaves alone the file
      // offset that the copy shares with the caller's descriptor.
      const ssize_t got = pread(job.events_fd, buf, sizeof buf - 1, 0);
      if (got <= 0) return;
      buf[got] = '\0';
      if (!std::strstr(buf, "populated 0")) return;
      job.code = kJobEmpty;
    } else {
      job.code = kChildExited;
    }
    fn = std::move(job.fn);
    // A moved-from std::function has no specified state, and the check above relies on an empty
    // one.
    job.fn = nullptr;
    // Nothing more to hear from this job: a readable pidfd or an empty
    // group stays so, and would wake the loop for ever.
    if (job.pidfd >= 0) epoll_ctl(epfd_, EPOLL_CTL_DEL, job.pidfd, nullptr);
    if (job.events_fd >= 0) epoll_ctl(epfd_, EPOLL_CTL_DEL, job.events_fd, nullptr);
  }
  base::Go("pty-close-console", std::move(fn));
}

void ExitWatcher::failForTest(base::Error cause) {
  // fail comes before the write, so the woken loop finds broken_ set and ends.
  fail(std::move(cause));
  const uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
}

void ExitWatcher::fail(base::Error cause) {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    broken_ = base::Join(ErrExitNotification, cause);
    for (auto& [key, job] : jobs_) {
      // Callbacks already handed over are empty here and do not run twice.
      if (job.fn) fns.push_back(std::move(job.fn));
      if (job.pidfd >= 0) close(job.pidfd);
      if (job.events_fd >= 0) close(job.events_fd);
    }
    jobs_.clear();
  }
  // Every terminal's console is closed, so no reader waits for an exit that
  // nobody will report.
  for (auto& fn : fns) base::Go("pty-close-console", std::move(fn));
}

}  // namespace internal::pty
