// Telling a person that an ssh login waits on the host.
//
// While a login is pending and ssh has printed something, a notice follows
// once ssh has been quiet for 1.5 s ("started"), later output gives further
// notices ("more"), and when the login ends after a notice a last one says
// how ("ended"). While ssh asks the person a question, notices are held back
// until it is answered.
//
//   auto w = newSSHLoginWaiter("ann@box", gate, [](SSHLoginWait n) { print(n.Message()); });
//   cmd.WatchLogin = [w] { return w; };
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "internal/sshtunnel/errors.h"

namespace internal::server::lifecycle {

enum class SSHLoginWaitStep : int { Started = 1, More = 2, Ended = 3 };
// "started", "more", "ended", or "SSHLoginWaitStep(N)".
std::string String(SSHLoginWaitStep s);

enum class SSHLoginWaitResult : int { None = 0, LoggedIn = 1, Failed = 2, Stopped = 3 };
// "logged in", "failed", "stopped", or "SSHLoginWaitResult(N)".
std::string String(SSHLoginWaitResult r);

// One notice, handed by value to the notify operation.
struct SSHLoginWait {
  uint64_t ID = 0;  // the login's number, the same on each of its notices
  SSHLoginWaitStep Step{};
  std::string Destination;
  std::vector<std::string> Lines;  // "started" and "more": the cleaned new lines
  SSHLoginWaitResult Result{};     // "ended" only
  base::Error Err;                 // "ended": what ended the login

  // The text for a person; empty for "ended".
  std::string Message() const;
};

// loginWaitResult: logged in without an error, stopped by a cancellation or
// deadline, failed otherwise.
SSHLoginWaitResult loginWaitResult(const base::Error& err);

// nextSSHLoginID: the process's login numbers, the first being 1.
uint64_t nextSSHLoginID();

// Whether ssh is asking a question now, and a signal that fires when that
// may have changed.
class sshQuestionWatcher {
 public:
  virtual ~sshQuestionWatcher() = default;
  virtual std::pair<bool, base::SignalView> Asking() = 0;
};

// A watcher that can also hold questions off while an action runs.
class sshQuestionGate : public sshQuestionWatcher {
 public:
  // Runs action only when no question is open or being answered; whether it ran.
  virtual bool RunUnlessAsking(const std::function<void()>& action) = 0;
};

// The gate for questions ssh asks on the terminal itself: asking while the
// terminal on fd reads without echo (ssh reading a password there). Its
// signal fires 200 ms after each call, so waiters look again.
class terminalEchoGate final : public sshQuestionGate {
 public:
  explicit terminalEchoGate(int fd, base::Clock& clock = base::SystemClock()) : fd_(fd), clock_(&clock) {}
  std::pair<bool, base::SignalView> Asking() override;
  bool RunUnlessAsking(const std::function<void()>& action) override;

 private:
  bool echoOff() const;
  int fd_;
  base::Clock* clock_;
};

inline constexpr std::chrono::milliseconds kSSHLoginQuiet{1500};
inline constexpr std::chrono::milliseconds kSSHLoginGateBusyRetry{100};
inline constexpr size_t kSSHLoginPendingLines = 64;

// The notify operation is called with the waiter's lock held: it must not
// call back into the waiter.
using SSHLoginNotify = std::function<void(SSHLoginWait)>;

class sshLoginWaiter final : public sshtunnel::LoginWatcher, public std::enable_shared_from_this<sshLoginWaiter> {
 public:
  sshLoginWaiter(std::string destination, std::shared_ptr<sshQuestionGate> gate, SSHLoginNotify notify,
                 base::Clock& clock);
  void Line(std::string_view line) override;
  void End(base::Error err) override;

  // Internal steps, visible for tests.
  void delayPassed();
  void waitForAnswer(base::SignalView sig);

 private:
  void startDelayLocked(std::chrono::nanoseconds d);

  const uint64_t id_;
  const std::string destination_;
  const std::shared_ptr<sshQuestionGate> gate_;
  const SSHLoginNotify notify_;
  base::Clock* const clock_;
  std::mutex mu_;
  std::deque<std::string> pending_;
  std::optional<base::Timer> timer_;
  bool started_ = false;
  bool ended_ = false;
  bool asking_ = false;
  base::Signal done_;
};

// newSSHLoginWaiter makes the watcher of one login; gate may be null.
std::shared_ptr<sshLoginWaiter> newSSHLoginWaiter(std::string destination, std::shared_ptr<sshQuestionGate> gate,
                                                  SSHLoginNotify notify, base::Clock& clock = base::SystemClock());

}  // namespace internal::server::lifecycle

namespace internal::server::lifecycle {

// withTimeoutExcludingQuestions: a context that ends after limit, where the
// time ssh spends asking a question does not count. It reports no deadline
// of its own; its cancel action must always be called, since it ends the one
// task that counts the time. Without a watcher it is a plain time limit.
base::Cancelable withTimeoutExcludingQuestions(const base::Context& parent, std::chrono::nanoseconds limit,
                                               std::shared_ptr<sshQuestionWatcher> watcher,
                                               base::Clock& clock = base::SystemClock());

}  // namespace internal::server::lifecycle
