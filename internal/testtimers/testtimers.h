// Test-only overrides that shorten the server's patience with clients, and
// one that slows the snapshot store's commits so that a kill test can aim
// inside a write, and one that points device pairing at a loopback relay list, read from
// eight JOV_TEST_... variables. Zero in a field
// means no override.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace internal::testtimers {

struct Settings {
  std::chrono::nanoseconds KeepaliveInterval{0};
  std::chrono::nanoseconds KeepaliveTimeout{0};
  std::chrono::nanoseconds ReconnectGrace{0};
  std::chrono::nanoseconds StalledClientTimeout{0};
  std::chrono::nanoseconds IdleSuspendTimeout{0};
  int64_t MaxClientBacklogBytes = 0;
  // A pause before each commit of the snapshot store.
  std::chrono::nanoseconds SnapshotCommitDelay{0};
  // Where device pairing fetches its relay list: a loopback list server.
  std::string PairingRelayListURL;

  bool IsZero() const;
  // Logs one warning naming the overrides in force; nothing when none are.
  void Warn(const base::Logger& logger) const;
  bool operator==(const Settings&) const = default;
};

inline constexpr int64_t kMinBacklogBytes = 4194304;

// The variable names, in the order they are read.
inline constexpr const char* kVariables[] = {
    "JOV_TEST_KEEPALIVE_INTERVAL",     "JOV_TEST_KEEPALIVE_TIMEOUT",    "JOV_TEST_RECONNECT_GRACE",
    "JOV_TEST_STALLED_CLIENT_TIMEOUT", "JOV_TEST_IDLE_SUSPEND_TIMEOUT", "JOV_TEST_MAX_CLIENT_BACKLOG_BYTES",
    "JOV_TEST_SNAPSHOT_COMMIT_DELAY",  "JOV_TEST_PAIRING_RELAY_LIST_URL",
};

// The longest commit delay accepted: a kill test needs a window, not a hang.
inline constexpr std::chrono::nanoseconds kMaxCommitDelay = std::chrono::minutes(1);

using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

// Parse reads the variables through lookup; any invalid value fails the
// whole batch with "invalid test timers: " and every problem, one per line.
base::Result<Settings> Parse(const Lookup& lookup);

// FromEnvironment parses the process environment, then removes the eight
// variables whatever the outcome. It changes the environment, so it must
// run before the process starts other threads (unsetenv races with getenv).
base::Result<Settings> FromEnvironment();

}  // namespace internal::testtimers
