#include "base/sync/ossignal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>

#include "base/fs/fd.h"
#include "base/sync/signal.h"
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

StopSignals NotifyStopSignals(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  auto [again, cancelAgain] = WithCancel(parent);
  sigset_t s = watchedSet();
  auto sfd = std::make_shared<Fd>(::signalfd(-1, &s, SFD_CLOEXEC | SFD_NONBLOCK));
  auto wake = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  Signal done;
  if (!*sfd || !*wake) {
    // Without a signalfd the signals stay blocked: nothing can end the run
    // but the run itself, which is better than dying half-way.
    done.Close();
    return StopSignals{ctx, again, [] {}};
  }
  Go("signals", [sfd, wake, cancel = cancel, cancelAgain = cancelAgain, done] {
    bool canceled = false;
    for (;;) {
      pollfd p[2] = {{sfd->get(), POLLIN, 0}, {wake->get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents) break;
      signalfd_siginfo info{};
      while (::read(sfd->get(), &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGHUP) {
          std::shared_ptr<std::function<void()>> fn;
          {
            std::lock_guard lock(g_hup_mu);
            fn = g_hup_fn;
          }
          if (!fn) DieBySignal(SIGHUP);  // nobody watches: the default action
          (*fn)();
          continue;
        }
        if (info.ssi_signo == SIGINT && g_int_ignored.load()) continue;
        NotifyStopSignalWatchers(static_cast<int>(info.ssi_signo));
        if (!canceled) {
          canceled = true;
          cancel();
        } else {
          cancelAgain();
        }
      }
    }
    done.Close();
  });
  return StopSignals{ctx, again, [wake, done] {
                       uint64_t one = 1;
                       (void)!::write(wake->get(), &one, sizeof one);
                       done.Wait();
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
