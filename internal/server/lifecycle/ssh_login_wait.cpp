/*
 * Turns what ssh prints during a pending login into notices for a person, and offers a time limit
 * that stands still while ssh asks a question. Each printed line is queued under the waiter's lock
 * and restarts a quiet timer; when that runs out, the queued lines are cleaned and passed on
 * through the gate. If a question is open, a task waits for the answer and then starts the quiet
 * time again. The end of the login stops both timer and task, and is reported only if a notice
 * went out before.
 */
#include "internal/server/lifecycle/ssh_login_wait.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "base/sync/context.h"
#include "base/sync/select.h"
#include "base/sync/task.h"

namespace internal::server::lifecycle {

std::string String(SSHLoginWaitStep s) {
  switch (s) {
    case SSHLoginWaitStep::Started: return "started";
    case SSHLoginWaitStep::More: return "more";
    case SSHLoginWaitStep::Ended: return "ended";
  }
  return "SSHLoginWaitStep(" + std::to_string(int(s)) + ")";
}

std::string String(SSHLoginWaitResult r) {
  switch (r) {
    case SSHLoginWaitResult::LoggedIn: return "logged in";
    case SSHLoginWaitResult::Failed: return "failed";
    case SSHLoginWaitResult::Stopped: return "stopped";
    // None has no word of its own and ends up in the numbered form, as "SSHLoginWaitResult(0)".
    default: break;
  }
  return "SSHLoginWaitResult(" + std::to_string(int(r)) + ")";
}

std::string SSHLoginWait::Message() const {
  if (Step != SSHLoginWaitStep::Started && Step != SSHLoginWaitStep::More) return "";
  const std::string block = sshtunnel::PrintedBlock(Lines, "  ");
  if (block.empty()) return "";
  if (Step == SSHLoginWaitStep::Started) {
    return "The login to " + Destination + " is waiting on the host. " + block + "\n" +
           "Jov goes on once the host lets you in.\n";
  }
  return "The login to " + Destination + " is still waiting. " + block + "\n";
}

SSHLoginWaitResult loginWaitResult(const base::Error& err) {
  if (!err) return SSHLoginWaitResult::LoggedIn;
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) return SSHLoginWaitResult::Stopped;
  return SSHLoginWaitResult::Failed;
}

uint64_t nextSSHLoginID() {
  static std::atomic<uint64_t> next{0};
  // fetch_add returns the value before the addition, so the first caller gets 0 + 1 = 1. Being
  // atomic, it gives two threads different numbers.
  return next.fetch_add(1) + 1;
}

bool terminalEchoGate::echoOff() const {
  termios t{};
  // Anything that is not a terminal, or whose settings cannot be read, counts as not asking, so
  // notices are not held back there.
  if (!::isatty(fd_) || ::tcgetattr(fd_, &t) != 0) return false;
  return (t.c_lflag & ECHO) == 0;
}

std::pair<bool, base::SignalView> terminalEchoGate::Asking() {
  // The signal is a plain timer and says nothing about a change: callers have to call again to
  // learn the new state.
  return {echoOff(), clock_->NewTimer(std::chrono::milliseconds(200)).Fired()};
}

bool terminalEchoGate::RunUnlessAsking(const std::function<void()>& action) {
  if (echoOff()) return false;
  action();
  return true;
}

sshLoginWaiter::sshLoginWaiter(std::string destination, std::shared_ptr<sshQuestionGate> gate, SSHLoginNotify notify,
                               base::Clock& clock)
    : id_(nextSSHLoginID()),
      destination_(std::move(destination)),
      gate_(std::move(gate)),
      notify_(std::move(notify)),
      clock_(&clock) {}

std::shared_ptr<sshLoginWaiter> newSSHLoginWaiter(std::string destination, std::shared_ptr<sshQuestionGate> gate,
                                                  SSHLoginNotify notify, base::Clock& clock) {
  // The waiter must be owned by a shared_ptr: the timer and the waiting task both get their
  // reference to it from there.
  return std::make_shared<sshLoginWaiter>(std::move(destination), std::move(gate), std::move(notify), clock);
}

// Call with the lock held. One timer is made on first use and then reset, so a new delay replaces
// the running one.
void sshLoginWaiter::startDelayLocked(std::chrono::nanoseconds d) {
  if (timer_) {
    timer_->Reset(d);
    return;
  }
  // The waiter owns the timer, so a strong reference in its callback would form a cycle and keep
  // the waiter alive.
  std::weak_ptr<sshLoginWaiter> weak = weak_from_this();
  timer_ = clock_->AfterFunc(d, [weak] {
    if (auto self = weak.lock()) self->delayPassed();
  });
}

void sshLoginWaiter::Line(std::string_view line) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  pending_.emplace_back(line);
  while (pending_.size() > kSSHLoginPendingLines) pending_.pop_front();
  // Each line restarts the full quiet time: lines at 0, 400 and 800 ms give one notice at 2300 ms.
  // During a question only the queue grows, and waitForAnswer starts the timer later.
  if (!asking_) startDelayLocked(kSSHLoginQuiet);
}

void sshLoginWaiter::delayPassed() {
  std::lock_guard lock(mu_);
  // The timer may already have fired while End or a question was taking the lock, so the state is
  // checked again here.
  if (ended_ || asking_) return;
  const std::vector<std::string> raw(pending_.begin(), pending_.end());
  std::vector<std::string> cleaned = sshtunnel::CleanLines(raw);
  // Output that cleans away to nothing is dropped without a notice, and the next one still counts
  // as the first.
  if (cleaned.empty()) {
    pending_.clear();
    return;
  }
  SSHLoginWait n{.ID = id_,
                 .Step = started_ ? SSHLoginWaitStep::More : SSHLoginWaitStep::Started,
                 .Destination = destination_,
                 .Lines = std::move(cleaned)};
  if (!gate_) {
    notify_(std::move(n));
  } else if (!gate_->RunUnlessAsking([&] { notify_(n); })) {
    // The gate refused, either for an open question or because it is busy for the moment; asking
    // again tells the two apart.
    auto [asking, sig] = gate_->Asking();
    if (asking) {
      // Set under the lock before the task starts, so later lines arm no timer and no second task
      // is started.
      asking_ = true;
      std::shared_ptr<sshLoginWaiter> self = shared_from_this();
      base::Go([self, sig] { self->waitForAnswer(sig); });
    } else {
      startDelayLocked(kSSHLoginGateBusyRetry);
    }
    // The queue and the started flag stay as they are, so the held lines appear in a later notice.
    return;
  }
  started_ = true;
  pending_.clear();
}

void sshLoginWaiter::waitForAnswer(base::SignalView sig) {
  while (true) {
    // Index 0 is the end of the login. Otherwise the question may have changed, and each further
    // round needs the fresh signal that came with the latest answer.
    if (base::WaitAny({done_, sig}) == 0) return;
    auto [asking, next] = gate_->Asking();
    if (!asking) break;
    sig = next;
  }
  std::lock_guard lock(mu_);
  asking_ = false;
  if (!ended_) startDelayLocked(kSSHLoginQuiet);
}

void sshLoginWaiter::End(base::Error err) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  ended_ = true;
  // Wakes a task that is waiting for an answer, which would otherwise keep the waiter alive until
  // the question closes.
  done_.Close();
  if (timer_) timer_->Stop();
  if (!started_) return;
  // The last notice does not go through the gate, so it is sent even while a question is open.
  notify_(SSHLoginWait{.ID = id_,
                       .Step = SSHLoginWaitStep::Ended,
                       .Destination = destination_,
                       .Result = loginWaitResult(err),
                       .Err = err});
}

}  // namespace internal::server::lifecycle

namespace internal::server::lifecycle {

base::Cancelable withTimeoutExcludingQuestions(const base::Context& parent, std::chrono::nanoseconds limit,
                                               std::shared_ptr<sshQuestionWatcher> watcher, base::Clock& clock) {
  if (!watcher) return base::WithTimeout(parent, limit, clock);
  base::Cancelable c = base::WithCancel(parent);
  // The task holds the context itself: the cancel action, the parent's end
  // or the expiry ends both.
  base::Go([ctx = c.ctx, cancel = c.cancel, watcher = std::move(watcher), limit, clock = &clock] {
    std::chrono::nanoseconds remaining = limit;
    while (!ctx.IsDone()) {
      auto [asking, sig] = watcher->Asking();
      if (asking) {
        // No timer runs during a question, so its time is not counted: with a limit of 10 s, 5 s
        // used and then a question of 30 s, 5 s are still left.
        if (base::WaitAny({ctx, sig}) == 0) return;
        continue;
      }
      if (remaining <= std::chrono::nanoseconds::zero()) break;
      const auto noted = clock->Monotonic();
      base::Timer timer = clock->NewTimer(remaining);
      const int got = base::WaitAny({ctx, sig, timer.Fired()});
      timer.Stop();
      if (got == 0) return;
      if (got == 2) break;
      // The signal fired first, so only the time since the timer was set is taken off. A gate that
      // signals every 200 ms brings 10 s down to 9.8 s, and so on.
      remaining -= clock->Since(noted);
    }
    // Expire ends the context with the deadline error, which callers can tell from a cancellation.
    if (!ctx.IsDone()) cancel.Expire();
  });
  return c;
}

}  // namespace internal::server::lifecycle
