// Program resume reports: the OSC 7577 sequence in which a program tells its
// terminal how to start it again.
//
//   std::string token = programresume::NewToken();      // one per terminal
//   auto seq = programresume::Sequence(token, pid, base::Now(), false, argv, cwd);
//   programresume::Report r;
//   switch (programresume::Parse(payload, token, base::Now(), std::chrono::seconds(60), r)) ...
//
// The payload is "pid=N:time=N:" then "clear=1" or "argv=B64,B64,...", an
// optional ":cwd=B64" and last ":mac=" with 64 lower-case hex digits: the
// SHA-256 of the payload before ":mac", one ":" and the token. The token is
// the secret suffix; with 128 random bits and a constant-time compare that
// plain hash is as good as an HMAC for telling the terminal's own programs
// from bytes that merely pass through it (a cat of an old log).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace internal::programresume {

inline constexpr base::Sentinel ErrInvalidToken{"programresume: invalid token"};
inline constexpr base::Sentinel ErrInvalidPid{"programresume: pid is not a positive number"};
inline constexpr base::Sentinel ErrInvalidTime{"programresume: time is not after the Unix epoch"};
inline constexpr base::Sentinel ErrInvalidCommand{"programresume: command can't be reported"};
inline constexpr base::Sentinel ErrTooManyArguments{"programresume: command has more than 64 arguments"};
inline constexpr base::Sentinel ErrInvalidCwd{"programresume: working directory can't be reported"};
inline constexpr base::Sentinel ErrSequenceTooLong{"programresume: sequence is longer than 2048 bytes"};

// Limits of the format.
inline constexpr size_t kMaxSequence = 2048;   // whole sequence, introducer and terminator included
inline constexpr size_t kMinPayload = 70;      // the mac field and at least one byte before it
inline constexpr size_t kMaxPayload = 2048;    // what the reader accepts
inline constexpr size_t kMaxTokenBytes = 64;
inline constexpr size_t kMinTokenChars = 22;
inline constexpr size_t kMaxArguments = 64;

enum Outcome : int {
  // Not authentic, no readable time or outside the window: ignore it entirely.
  OutcomeBad = 0,
  // Authentic but malformed: only Pid (0 when unreadable) and Time are set.
  OutcomeRejected = 1,
  OutcomeAccepted = 2,
};

// What Parse read from a report.
struct Report {
  int64_t Pid = 0;
  base::Time Time;  // whole seconds
  bool Clear = false;
  std::vector<std::string> Argv;  // program first
  std::string Cwd;                // empty when the report gave none

  bool operator==(const Report&) const = default;
};

// NewToken gives a fresh terminal token: 16 random bytes as 22 characters of
// unpadded base64url.
std::string NewToken();

// Encode builds the payload with its mac field, without any check.
std::string Encode(std::string_view token, int64_t pid, base::Time time, bool clear,
                   std::span<const std::string> argv, std::string_view cwd);

// Sequence checks its inputs and frames the payload as ESC ] 7577 ; ... ESC \.
// argv is ignored when clear is true. Errors: the sentinels above.
base::Result<std::string> Sequence(std::string_view token, int64_t pid, base::Time time, bool clear,
                                   std::span<const std::string> argv, std::string_view cwd);

// Parse verifies and classifies a captured payload (the bytes between
// "7577;" and the terminator). report is overwritten as the outcome says.
Outcome Parse(std::string_view payload, std::string_view token, base::Time now, base::Duration window,
              Report& report);

// Enabled says whether this server gives its terminals tokens: only when it
// saves sessions and does not run as root (a root server would let every
// program that reports make the server start it again as root).
bool Enabled(bool savesSessions);

// SystemAccount says whether the server runs as root, which alone keeps
// Enabled false for a server that saves sessions; the account is read as
// Enabled reads it, and an unreadable one is not root.
bool SystemAccount();

// Account reads the server's effective uid; tests replace it. SetAccount
// returns the previous one; nullptr restores geteuid().
using Account = base::Result<uint32_t> (*)();
Account SetAccount(Account account);

}  // namespace internal::programresume
