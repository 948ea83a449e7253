// What went wrong when the system's ssh failed, as far as its exit and the
// lines it printed tell.
//
// This package never speaks SSH: it runs the OpenSSH client and learns about
// a failure only from how the process ended and from its standard error. A
// run keeps the last lines in a ring; classifyStderr turns them into a Kind
// and the one line that explains it; an Error carries both, tests as its
// kind's sentinel, and prints for people:
//
//   if (base::Is(err, sshtunnel::ErrAuthentication)) ...
//   for (auto& l : sshtunnel::PrintedLines(err)) ...   // what else ssh said
//
// A caller that wants to follow a login while it happens hands in a
// LoginWatcher: it is told each printed line and then, once, the outcome.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace internal::sshtunnel {

// Kind names what went wrong; every kind but KindOther has a sentinel.
enum Kind : int {
  KindOther = 0,
  KindNotInstalled = 1,
  KindAuthentication = 2,
  KindHostKey = 3,
  KindForward = 4,
  KindConnect = 5,
  KindNoServer = 6,
  KindTimeout = 7,
  KindInUse = 8,
};

// String gives the kind's name ("host key"), or "Kind(N)".
std::string String(Kind k);

extern const base::Sentinel ErrNotInstalled;    // "no ssh client is installed"
extern const base::Sentinel ErrAuthentication;  // "ssh authentication failed"
extern const base::Sentinel ErrHostKey;         // "ssh host key verification failed"
extern const base::Sentinel ErrForward;         // "ssh could not set up the forward"
extern const base::Sentinel ErrConnect;         // "ssh could not connect to the host"
extern const base::Sentinel ErrNoServer;        // "no Jov server is reachable at the remote socket"
extern const base::Sentinel ErrTimeout;         // "ssh tunnel was not ready in time"
extern const base::Sentinel ErrInUse;           // "this ssh tunnel is already running"
// A tunnel's wait ended because the tunnel itself was closed; no kind.
extern const base::Sentinel ErrClosed;  // "ssh tunnel closed"

// The sentinel of a kind, or nullptr for KindOther and unknown values.
const base::Sentinel* SentinelOf(Kind k);

// How many printed lines a run keeps, and how many bytes of each.
inline constexpr size_t kRingLines = 64;
inline constexpr size_t kRingLineBytes = 1024;

// Error is one classified ssh failure. Immutable once made: share it.
class Error final : public base::ErrorNode {
 public:
  Error(sshtunnel::Kind kind, std::string destination, std::string detail, std::vector<std::string> stderr_lines,
        base::Time time, base::Error err)
      : Kind(kind),
        Destination(std::move(destination)),
        Detail(std::move(detail)),
        Stderr(std::move(stderr_lines)),
        Time(time),
        Err(std::move(err)) {}

  const sshtunnel::Kind Kind;
  const std::string Destination;  // as the caller gave it; may be empty
  const std::string Detail;       // one line that explains the failure
  const std::vector<std::string> Stderr;  // what ssh printed, oldest first
  const base::Time Time;                  // when the failure was recorded
  const base::Error Err;                  // the cause; may be nil

  // "SENTINEL-TEXT (destination): detail" (or ": cause" without a detail).
  std::string message() const override;
  std::span<const base::Error> causes() const override;
  // True exactly for the sentinel of the error's kind.
  bool is(const base::Error& target) const override;

  // The host dropped the connection before the login (sshd does when too
  // many logins are in progress): a connect failure whose detail is a real
  // host's "Connection closed by HOST port N".
  bool DroppedBeforeLogin() const;
  // ssh gave up waiting for the login ("Connection to HOST port N timed
  // out"), but not for the banner.
  bool LoginTimedOut() const;
  // The host's key is not the one known_hosts holds for it: a changed key,
  // which ssh refuses without offering to accept it, unlike an unknown one.
  bool HostKeyChanged() const;
  // The command ssh printed to forget the known key ("ssh-keygen -f FILE
  // -R HOST"), trimmed; empty when it printed none.
  std::string RemoveKnownKeyCommand() const;
};

// NewError makes an Error stamped now. An empty detail becomes the last
// printed line: every producer applies that rule, so it lives here.
base::Error NewError(Kind kind, std::string destination, std::string detail, std::vector<std::string> stderr_lines,
                     base::Error err);

// StoppedError: the caller's own cancellation ended an ssh run after ssh
// had printed something. It reads as the cancellation.
class StoppedError final : public base::ErrorNode {
 public:
  StoppedError(std::string destination, std::vector<std::string> stderr_lines, base::Error err)
      : Destination(std::move(destination)), Stderr(std::move(stderr_lines)), Err(std::move(err)) {}

  const std::string Destination;
  const std::vector<std::string> Stderr;
  const base::Error Err;

  std::string message() const override { return Err.message(); }
  std::span<const base::Error> causes() const override { return {&Err, 1}; }
};

// Stopped gives a StoppedError when lines were printed, else err bare.
base::Error Stopped(std::string destination, std::vector<std::string> stderr_lines, base::Error err);

// PrintedLines: the lines worth showing a person beside err's own text,
// from a StoppedError in the chain, else from an Error (without the lines
// its text already holds), cleaned by CleanLines.
std::vector<std::string> PrintedLines(const base::Error& err);

// CleanLines: at most the last 10 lines, 2000 bytes in all, each cleaned
// for a terminal; noise (known-hosts additions, login time-outs) left out.
std::vector<std::string> CleanLines(std::span<const std::string> lines);

// PrintedBlock: "ssh printed:" and each line on its own line after indent;
// empty for no lines; no line feed at the end.
std::string PrintedBlock(std::span<const std::string> lines, std::string_view indent);

// Used by the runs of this package.

struct Classification {
  sshtunnel::Kind kind = KindOther;
  std::string detail;
};

// classifyStderr reads printed lines, oldest first, into a kind and the
// line that explains it (empty for KindOther).
Classification classifyStderr(std::span<const std::string> lines);
// classified is classifyStderr made into an Error.
base::Error classified(std::string destination, std::vector<std::string> lines, base::Error err);
// "channel N: open failed: ..."
bool isChannelFailure(std::string_view line);
// "Connection to HOST port N timed out"
bool isLoginTimedOutLine(std::string_view line);
// "Connection closed by HOST port N" or "Connection reset by HOST port N":
// the host, and whether the line has that form (N all digits).
std::pair<std::string, bool> closedConnectionHost(std::string_view line);

// ring keeps the last lines ssh printed, each cut to kRingLineBytes.
class ring {
 public:
  explicit ring(size_t capacity = kRingLines) : lines_(capacity) {}
  void add(std::string_view line);
  // The kept lines, oldest first.
  std::vector<std::string> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  size_t next_ = 0;
  bool full_ = false;
};

// LoginWatcher follows one login: Line for each printed line while the
// login lasts, then End once (nil: logged in). Both run under the watch's
// lock, so they never overlap and no Line follows End; they must return
// quickly and must not call back into the watch.
class LoginWatcher {
 public:
  virtual ~LoginWatcher() = default;
  virtual void End(base::Error err) = 0;
  virtual void Line(std::string_view line) = 0;
};

class loginWatch {
 public:
  explicit loginWatch(std::shared_ptr<LoginWatcher> watcher) : watcher_(std::move(watcher)) {}
  void line(std::string_view text);
  bool watching() const;
  void end(base::Error err);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<LoginWatcher> watcher_;
  bool ended_ = false;
};

// The same for a run without a watch (nullptr): nothing to tell.
inline void line(loginWatch* w, std::string_view text) {
  if (w) w->line(text);
}
inline bool watching(const loginWatch* w) { return w && w->watching(); }
inline void end(loginWatch* w, base::Error err) {
  if (w) w->end(std::move(err));
}

}  // namespace internal::sshtunnel
