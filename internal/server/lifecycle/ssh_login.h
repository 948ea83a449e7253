// ssh logins to remote hosts: admission per host, and retries of logins the
// host dropped before authentication.
//
// A host that sees many ssh logins start at once (sshd's MaxStartups) closes
// some of them before they authenticate. The SSH route opens several logins
// to one host in quick succession, so it admits at most 8 at a time per
// destination, and tries a dropped login again with a jittered back-off of
// 50 ms doubling to 1 s within 6 s in all.
//
//   auto out = sshOutputWithRetry(ctx, log, cmd);   // like cmd.Output(ctx)
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "internal/sshtunnel/command.h"
#include "internal/sshtunnel/errors.h"
#include "internal/sshtunnel/share.h"

namespace internal::server::lifecycle {

// What admission gives back: frees its place once, however often and from
// whichever task it is called; does nothing when no place was taken.
class sshLoginRelease {
 public:
  sshLoginRelease() = default;
  explicit sshLoginRelease(std::function<void()> free);
  void operator()() const;

 private:
  struct State {
    std::once_flag once;
    std::function<void()> free;
  };
  std::shared_ptr<State> st_;
};

// The places for logins to one destination.
inline constexpr int kSSHLoginsPerHost = 8;
// How long a login waits for a place before it goes ahead without one.
inline constexpr std::chrono::seconds kSSHLoginPlaceWait{3};

// acquireSSHLogin takes a login place for destination (compared exactly). A
// run that can join a shared connection already up makes no login and takes
// none. No place within 3 s: the login goes ahead without one, silently.
// Fails only with the context's error.
base::Result<sshLoginRelease> acquireSSHLogin(const base::Context& ctx, const std::string& destination,
                                             const sshtunnel::Share* share, base::Clock& clock = base::SystemClock());

// asDroppedLogin: the ssh failure in err's chain, and whether it is a login
// the host dropped before authentication.
std::pair<const sshtunnel::Error*, bool> asDroppedLogin(const base::Error& err);

// A login the host dropped on every try within the budget. Unwraps to the
// last ssh failure, so callers that classify ssh failures still see its
// kind.
class sshLoginDroppedError final : public base::ErrorNode {
 public:
  sshLoginDroppedError(int tries, base::Error err) : Tries(tries), Err(std::move(err)) {}
  std::string message() const override;
  std::span<const base::Error> causes() const override { return {&Err, 1}; }
  const int Tries;
  const base::Error Err;
};

// The stop signal's error: the connection was closed during the wait.
extern const base::Sentinel ErrSSHConnClosed;  // "use of closed network connection"

// sshBackoff paces the tries of one retried operation.
struct sshBackoff {
  base::Clock::MonoTime start{};  // when the first wait began
  int tries = 0;                  // waits asked for, the current one included
  std::chrono::nanoseconds delay{0};

  base::Clock* clock = &base::SystemClock();
  // A uniform number in [0, n]; the process's random source unless a test
  // fixes it.
  std::function<uint64_t(uint64_t n)> random;

  // wait: nil means try again now. Past the 6 s budget it gives an
  // sshLoginDroppedError; the stop signal gives ErrSSHConnClosed; the
  // context's end its error.
  base::Error wait(const base::Context& ctx, base::SignalView stop, const base::Error& dropped);
};

inline constexpr std::chrono::milliseconds kSSHBackoffBase{50};
inline constexpr std::chrono::seconds kSSHBackoffMax{1};
inline constexpr std::chrono::seconds kSSHBackoffBudget{6};

// Seams of sshOutputWithRetry, for tests.
struct sshRetrySeams {
  base::Clock* clock = &base::SystemClock();
  std::function<uint64_t(uint64_t n)> random;
  // Runs the command; Command::Output unless set.
  std::function<base::Result<std::string>(const base::Context&, const sshtunnel::Command&)> output;
};

// sshOutputWithRetry is cmd.Output(ctx) inside an admission place, tried
// again while the host drops the login and the budget lasts.
base::Result<std::string> sshOutputWithRetry(const base::Context& ctx, const base::Logger& log,
                                             const sshtunnel::Command& cmd, const sshRetrySeams& seams = {});

}  // namespace internal::server::lifecycle
