#include "base/sync/ossignal.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <csignal>
#include <memory>
#include <mutex>

#include "base/fs/fd.h"
#include "base/sync/clockwatch.h"
#include "base/sync/context.h"
#include "base/sync/signalwatch.h"
#include "base/sync/task.h"

namespace base {
namespace {

std::atomic<bool> g_hup_ignored{false};
std::atomic<bool> g_blocked{false};
std::atomic<bool> g_int_ignored{false};

std::mutex g_hup_mu;
std::shared_ptr<std::function<void()>> g_hup_fn;  // the installed watcher, or null

sigset_t watchedSet() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  if (!g_hup_ignored.load()) sigaddset(&s, SIGHUP);
  return s;
}

}  // namespace

void BlockStopSignals() {
  struct sigaction old{};
  if (sigaction(SIGHUP, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) g_hup_ignored = true;
  sigset_t s = watchedSet();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  g_blocked = true;
}

bool HangupIgnoredAtStart() { return g_hup_ignored.load(); }

void IgnoreInterrupts() { g_int_ignored = true; }

namespace {

// The signals read but not yet handled, handled in order by one task at a
// time: the clock's thread only reads them, since a watcher or a hang-up
// function may take its time.
struct signalQueue {
  std::mutex mu;
  std::condition_variable idle;
  std::deque<int> signals;  // guarded by mu
  bool draining = false;    // guarded by mu: a task handles signals
  bool canceled = false;    // touched by the draining task only
  CancelFunc cancel, cancelAgain;

  void handle(int signo) {
    if (signo == SIGHUP) {
      std::shared_ptr<std::function<void()>> fn;
      {
        std::lock_guard lock(g_hup_mu);
        fn = g_hup_fn;
      }
      if (!fn) DieBySignal(SIGHUP);  // nobody watches: the default action
      (*fn)();
      return;
    }
    if (signo == SIGINT && g_int_ignored.load()) return;
    NotifyStopSignalWatchers(signo);
    if (!canceled) {
      canceled = true;
      cancel();
    } else {
      cancelAgain();
    }
  }

  void drain() {
    std::unique_lock lock(mu);
    while (!signals.empty()) {
      const int signo = signals.front();
      signals.pop_front();
      lock.unlock();
      handle(signo);
      lock.lock();
    }
    draining = false;
    idle.notify_all();
  }
};

}  // namespace

StopSignals NotifyStopSignals(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  auto [again, cancelAgain] = WithCancel(parent);
  sigset_t s = watchedSet();
  auto sfd = std::make_shared<Fd>(::signalfd(-1, &s, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!*sfd) {
    // Without a signalfd the signals stay blocked: nothing can end the run
    // but the run itself, which is better than dying half-way.
    return StopSignals{ctx, again, [] {}};
  }
  auto q = std::make_shared<signalQueue>();
  q->cancel = cancel;
  q->cancelAgain = cancelAgain;
  // The system clock's thread waits for the signals besides its timers: a
  // command that sets a deadline (they all do) then starts one thread for
  // both rather than two.
  std::function<void()> unwatch = detail::WatchOnClockThread(sfd->get(), [sfd, q] {
    signalfd_siginfo info{};
    bool start = false;
    {
      std::lock_guard lock(q->mu);
      while (::read(sfd->get(), &info, sizeof info) == sizeof info) q->signals.push_back(static_cast<int>(info.ssi_signo));
      if (!q->signals.empty() && !q->draining) start = q->draining = true;
    }
    if (start) Go("signals", [q] { q->drain(); });
  });
  return StopSignals{ctx, again, [sfd, q, unwatch = std::move(unwatch)] {
                       unwatch();
                       std::unique_lock lock(q->mu);
                       q->idle.wait(lock, [&] { return !q->draining; });
                     }};
}

std::function<void()> OnHangup(std::function<void()> fn) {
  if (g_hup_ignored.load()) return [] {};
  auto p = std::make_shared<std::function<void()>>(std::move(fn));
  {
    std::lock_guard lock(g_hup_mu);
    g_hup_fn = p;
  }
  return [p] {
    std::lock_guard lock(g_hup_mu);
    if (g_hup_fn == p) g_hup_fn = nullptr;
  };
}

void DieBySignal(int sig) {
  std::signal(sig, SIG_DFL);
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, sig);
  pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
  ::raise(sig);
  _exit(128 + sig);
}

bool HasControllingTerminal() {
  int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace base
