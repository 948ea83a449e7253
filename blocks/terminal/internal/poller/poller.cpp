/*
 * Calls a function once when a watched process exits, using a pidfd per process in an epoll set
 * served by one thread. watchProcess starts the set and the thread on first use and files the
 * callback under the pid and a fresh generation number, which the kernel hands back with the
 * event. run turns that number into the registration, removes it and calls the function after
 * releasing mu_, which guards the maps and flags. If waiting fails, the pending callbacks are
 * called as well, so a call does not prove that the process has exited.
 */
#include "blocks/terminal/internal/poller/poller.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "base/fs/files.h"

namespace blocks::terminal::internal::poller {

constinit const base::Sentinel ErrAlreadyExited{"poller: process already exited"};

namespace {
constinit const base::Sentinel ErrBroken{"poller: unsupported on this platform"};
}  // namespace

// Never deleted, so static destruction at exit does not tear it down under its running thread.
Poller& Poller::Shared() {
  static Poller* p = new Poller();  // lives as long as the server
  return *p;
}

// Called with mu_ held, which also guards the test hook.
int Poller::ctl(int op, int fd, epoll_event* ev) {
  if (ctl_for_test_) return ctl_for_test_(fd_, op, fd, ev);
  return epoll_ctl(fd_, op, fd, ev);
}

// The flag is set before the wake-up so that run sees it, and the thread is joined before the
// descriptors it uses are closed. Callbacks still registered are dropped without a call. A
// callback must not destroy the poller, as the thread would then join itself.
Poller::~Poller() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (wake_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  for (auto& [key, reg] : entries_) close(reg.closeFd);
  if (wake_ >= 0) close(wake_);
  if (fd_ >= 0) close(fd_);
}

// Needs mu_ held. It is tried once: after a failure, here or later in run, further calls return
// the same broken_.
base::Error Poller::startLocked() {
  if (started_) return broken_;
  started_ = true;
  fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (fd_ < 0) {
    broken_ = base::Join(ErrBroken, base::Errorf("epoll_create1: {}", base::Errno(errno)));
    return broken_;
  }
  // The destructor's wake-up, so that the thread can be joined.
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    broken_ = base::Join(ErrBroken, base::Errorf("eventfd: {}", base::Errno(errno)));
    return broken_;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeGen;
  if (epoll_ctl(fd_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
    broken_ = base::Join(ErrBroken, base::Errorf("epoll_ctl: {}", base::Errno(errno)));
    return broken_;
  }
  // Started last, so a failed set-up leaves no thread behind.
  thread_ = std::thread([this] { run(); });
  return {};
}

base::Error Poller::watchProcess(int pid, std::function<void()> callback) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // The callback is not kept in this case, so the caller has to act on the exit itself.
    if (errno == ESRCH) return ErrAlreadyExited;
    return base::Errorf("poller: pidfd_open: {}", base::Errno(errno));
  }
  std::function<void()> replaced;
  {
    std::lock_guard lock(mu_);
    if (base::Error err = startLocked()) {
      close(pidfd);
      return err;
    }
    // A new number per registration tells a stale event apart: if a pid is watched again after its
    // event for generation 1 was fetched, run no longer finds 1 and skips it.
    const uint64_t gen = ++next_gen_;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = gen;
    // The registration is stored only once the kernel took the descriptor:
    // a failure leaves the caller's own waiter as the only one.
    if (ctl(EPOLL_CTL_ADD, pidfd, &ev) != 0) {
      // Saved first, since close may change errno.
      const int e = errno;
      close(pidfd);
      return base::Errorf("poller: epoll_ctl: {}", base::Errno(e));
    }
    const Key key{pid, kExit};
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      ctl(EPOLL_CTL_DEL, it->second.closeFd, nullptr);
      close(it->second.closeFd);
      by_gen_.erase(it->second.gen);
      replaced = std::move(it->second.fn);  // dropped outside the lock
      entries_.erase(it);
    }
    // Still under the lock taken before the descriptor was added, so if the process exits at once,
    // run waits until both maps are filled.
    entries_.emplace(key, Registration{std::move(callback), pidfd, gen});
    by_gen_.emplace(gen, key);
  }
  return {};
}

void Poller::run() {
  std::vector<epoll_event> events(128);
  for (;;) {
    const int n = epoll_wait(fd_, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(base::Errorf("epoll_wait: {}", base::Errno(errno)));
      return;
    }
    // Collected under the lock and called after it, so a callback can itself call watchProcess.
    // They run one after another on this thread, and a slow one delays the rest.
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard lock(mu_);
      if (broken_ || stopping_) return;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeGen) continue;
        auto g = by_gen_.find(events[i].data.u64);
        if (g == by_gen_.end()) continue;  // replaced meanwhile
        auto it = entries_.find(g->second);
        by_gen_.erase(g);
        if (it == entries_.end()) continue;
        ctl(EPOLL_CTL_DEL, it->second.closeFd, nullptr);
        close(it->second.closeFd);
        ready.push_back(std::move(it->second.fn));
        entries_.erase(it);
      }
    }
    for (auto& fn : ready) {
      if (fn) fn();
    }
  }
}

void Poller::fail(base::Error cause) {
  std::vector<std::function<void()>> pending;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock that empties the maps, so no registration can slip in afterwards and
    // be left without a call.
    broken_ = base::Join(ErrBroken, cause);
    for (auto& [key, reg] : entries_) {
      close(reg.closeFd);
      pending.push_back(std::move(reg.fn));
    }
    entries_.clear();
    by_gen_.clear();
  }
  // Every waiter hears once, so none waits for ever.
  for (auto& fn : pending) {
    if (fn) fn();
  }
}

void Poller::setEpollCtlForTest(EpollCtl fn) {
  std::lock_guard lock(mu_);
  ctl_for_test_ = std::move(fn);
}

size_t Poller::registeredForTest() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void Poller::failForTest(base::Error cause) { fail(std::move(cause)); }

}  // namespace blocks::terminal::internal::poller
