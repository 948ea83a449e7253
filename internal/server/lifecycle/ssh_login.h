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
#include <optional>
#include <span>
#include <string_view>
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
  // Dials a bridge command; Command::Dial unless set.
  std::function<base::Result<std::unique_ptr<sshtunnel::LoginConn>>(const base::Context&, const sshtunnel::Command&)>
      dial;
};

// sshOutputWithRetry is cmd.Output(ctx) inside an admission place, tried
// again while the host drops the login and the budget lasts.
base::Result<std::string> sshOutputWithRetry(const base::Context& ctx, const base::Logger& log,
                                             const sshtunnel::Command& cmd, const sshRetrySeams& seams = {});

// A dial operation: makes one long-lived ssh connection.
using sshDialFunc = std::function<base::Result<std::unique_ptr<sshtunnel::LoginConn>>(const base::Context&)>;

// sshRecoverFunc is asked about a failure that a plain redial cannot mend.
// It gives a new dial operation to use from now on, an empty one (no
// recovery possible), or an error.
using sshRecoverFunc = std::function<base::Result<sshDialFunc>(const base::Error& failure)>;

// What an sshRetryConn keeps for replay before the far side answers.
inline constexpr size_t kSSHReplayLimit = 65536;

// sshRetryConn is one logical connection made by a dial operation. Until the
// far side has answered (a read returned a byte) it keeps what was written,
// and when the host drops the login it dials again and replays those bytes
// to the replacement in one write, so the user never sees the drop. Once
// answered, overflowed (more than 64 KiB written unanswered), failed or
// closed, it is a plain connection: errors reach the caller.
//
// It holds an admission place until it is answered, fails or is closed.
// Read and Write may run at once on different tasks.
class sshRetryConn final : public sshtunnel::LoginConn, public sshtunnel::HalfCloser {
 public:
  sshRetryConn(const base::Context& ctx, std::string host, std::shared_ptr<sshtunnel::Share> share,
               base::Logger log, sshDialFunc dial, sshRecoverFunc recover, sshLoginRelease release,
               std::unique_ptr<sshtunnel::LoginConn> conn, const sshRetrySeams& seams);
  ~sshRetryConn() override;

  base::IOResult Read(std::span<char> buf) override;
  base::IOResult Write(std::string_view data) override;
  base::Error Close() override;
  sshtunnel::Addr LocalAddr() const override;
  sshtunnel::Addr RemoteAddr() const override;
  base::Error SetDeadline(sshtunnel::Deadline t) override;
  base::Error SetReadDeadline(sshtunnel::Deadline t) override;
  base::Error SetWriteDeadline(sshtunnel::Deadline t) override;
  // Whether the current underlying connection has finished its login.
  bool LoggedIn() const override;
  // No more writes; a replacement gets the same end after its replay. Fails
  // with base::ErrUnsupported when the connection cannot half-close.
  base::Error CloseWrite() override;

  // How many replacements were installed (for tests and callers that want
  // to know whether the connection they used is still current).
  int attempts() const;

 private:
  using connPtr = std::shared_ptr<sshtunnel::LoginConn>;
  struct snapshot {
    connPtr conn;
    int attempt = 0;
    base::Error err;
  };

  snapshot current() const;
  bool retryable(const base::Error& err) const;  // takes mu
  bool canRecover() const;                       // takes mu
  bool usableLocked() const;
  // Whether the connection taken at attempt was replaced meanwhile; waits
  // out a replacement in progress.
  bool replaced(int attempt);
  void releaseSlot();
  void markAnswered();
  // Both run under writeMu_.
  base::Error redial(int attempt, const base::Error& err);
  base::Error recoverAttempt(int attempt, const base::Error& err);
  // The dial-and-wait loop of redial, for a replacement already begun.
  base::Error redialLoop(base::Error err);
  base::Error install(std::unique_ptr<sshtunnel::LoginConn> c);
  base::Error fail(const base::Error& err);
  // Marks a replacement in progress; the action ends it (once).
  std::function<void()> beginReplaceLocked();

  sshDialFunc dial_;
  base::Context ctx_;
  sshLoginRelease release_;
  base::Logger log_;
  std::string host_;
  std::shared_ptr<sshtunnel::Share> share_;
  base::Signal done_;
  sshRecoverFunc recover_;
  base::Clock* clock_;
  std::mutex writeMu_;
  sshBackoff backoff_;

  mutable std::mutex mu_;
  connPtr conn_;
  int attempt_ = 0;
  bool answered_ = false;
  bool recovered_ = false;
  std::string buffer_;
  bool overflow_ = false;
  base::Error err_;
  bool closed_ = false;
  bool writeClosed_ = false;
  sshtunnel::Deadline readDeadline_{};
  sshtunnel::Deadline writeDeadline_{};
  std::optional<base::Signal> replacing_;
};

// dialSSHWithRetry makes a connection with dial inside an admission place
// for destination. The first dial is not retried: its failure comes back
// unchanged. Later drops of the login are mended underneath (sshRetryConn).
base::Result<std::unique_ptr<sshRetryConn>> dialSSHWithRetry(const base::Context& ctx, const std::string& destination,
                                                             std::shared_ptr<sshtunnel::Share> share,
                                                             base::Logger log, sshDialFunc dial,
                                                             sshRecoverFunc recover = {},
                                                             const sshRetrySeams& seams = {});

}  // namespace internal::server::lifecycle
