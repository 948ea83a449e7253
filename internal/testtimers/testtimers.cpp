/*
 * Turns override texts, fetched by name through a lookup, into a checked Settings, and logs the
 * ones in force. One table ties each duration's variable name to its field, so parsing and the
 * warning go through the same rows. Problems are collected while reading, and a single one
 * withholds the whole result, including the values that were fine. The environment reader wraps
 * the same parser and clears the variables afterwards, so a second call finds none unless they are
 * set again.
 */
#include "internal/testtimers/testtimers.h"

#include <stdlib.h>

#include <charconv>
#include <vector>

#include "base/text/format.h"

namespace internal::testtimers {
namespace {

using std::chrono::nanoseconds;

constexpr nanoseconds kMinDuration = std::chrono::seconds(1);

struct DurationVar {
  const char* name;
  nanoseconds Settings::*field;
};
// The rows, like the three names below, index kVariables by position, so reordering that list
// alone would bind a name to the wrong field.
constexpr DurationVar kDurations[] = {
    {kVariables[0], &Settings::KeepaliveInterval},    {kVariables[1], &Settings::KeepaliveTimeout},
    {kVariables[2], &Settings::ReconnectGrace},       {kVariables[3], &Settings::StalledClientTimeout},
    {kVariables[4], &Settings::IdleSuspendTimeout},
};
constexpr const char* kBacklog = kVariables[5];
constexpr const char* kCommitDelay = kVariables[6];
constexpr const char* kRelayList = kVariables[7];

// A decimal integer with an optional sign.
std::optional<int64_t> ParseWhole(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone sign is not a number.
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // INT64_MIN has no positive counterpart: 9223372036854775808 after a minus is returned as a
    // constant, because negating it as an int64_t would overflow.
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return v == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace

bool Settings::IsZero() const { return *this == Settings{}; }

void Settings::Warn(const base::Logger& logger) const {
  if (IsZero()) return;
  // Fields keep views of their values, so the texts must outlive the call.
  std::string texts[6];
  // The five duration rows use texts 0 to 4 and the commit delay uses 5; with the backlog and the
  // list that makes at most eight fields. A new row needs these sizes and the loop bound raised.
  base::Field f[8];
  int n = 0;
  for (int i = 0; i < 5; ++i) {
    const DurationVar& d = kDurations[i];
    if ((this->*d.field).count() == 0) continue;
    texts[i] = base::FormatDuration(this->*d.field);
    f[n++] = base::Field(d.name, texts[i]);
  }
  if (MaxClientBacklogBytes != 0) f[n++] = base::Field(kBacklog, MaxClientBacklogBytes);
  if (SnapshotCommitDelay.count() != 0) {
    texts[5] = base::FormatDuration(SnapshotCommitDelay);
    f[n++] = base::Field(kCommitDelay, texts[5]);
  }
  if (!PairingRelayListURL.empty()) f[n++] = base::Field(kRelayList, PairingRelayListURL);
  logger.Warn("running with test timers, which give up on clients sooner than a real server does", f[0], f[1], f[2],
              f[3], f[4], f[5], f[6], f[7]);
}

base::Result<Settings> Parse(const Lookup& lookup) {
  Settings s;
  std::vector<base::Error> errs;
  for (const DurationVar& d : kDurations) {
    auto v = lookup(d.name);
    // Unset and empty are treated alike: both leave the field at zero.
    if (!v || v->empty()) continue;
    auto parsed = base::ParseDuration(*v);
    // A negative value such as -5s does parse, so it is reported as too short, not as malformed.
    if (!parsed) {
      errs.push_back(base::Errorf("{}={} is not a duration such as 5s", d.name, base::Quote(*v)));
    } else if (*parsed < kMinDuration) {
      errs.push_back(base::Errorf("{}={} is shorter than the minimum of {}", d.name, base::Quote(*v),
                                  base::FormatDuration(kMinDuration)));
    } else {
      s.*d.field = *parsed;
    }
  }
  if (auto v = lookup(kBacklog); v && !v->empty()) {
    auto n = ParseWhole(*v);
    if (!n) {
      errs.push_back(base::Errorf("{}={} is not a whole number of bytes", kBacklog, base::Quote(*v)));
    } else if (*n < kMinBacklogBytes) {
      errs.push_back(base::Errorf("{}={} is less than the minimum of {}", kBacklog, base::Quote(*v), kMinBacklogBytes));
    } else {
      s.MaxClientBacklogBytes = *n;
    }
  }
  if (auto v = lookup(kCommitDelay); v && !v->empty()) {
    auto parsed = base::ParseDuration(*v);
    // Zero is refused here because Settings reads it as no override; exactly 1m is still accepted.
    if (!parsed) {
      errs.push_back(base::Errorf("{}={} is not a duration such as 5s", kCommitDelay, base::Quote(*v)));
    } else if (*parsed <= nanoseconds::zero() || *parsed > kMaxCommitDelay) {
      errs.push_back(base::Errorf("{}={} must be above 0s and at most {}", kCommitDelay, base::Quote(*v),
                                  base::FormatDuration(kMaxCommitDelay)));
    } else {
      s.SnapshotCommitDelay = *parsed;
    }
  }
  if (auto v = lookup(kRelayList); v && !v->empty()) s.PairingRelayListURL = *v;
  if (!errs.empty()) return base::Unexpected(base::Errorf("invalid test timers: {}", base::Join(errs)));
  return s;
}

base::Result<Settings> FromEnvironment() {
  auto s = Parse([](const std::string& name) -> std::optional<std::string> {
    const char* v = ::getenv(name.c_str());
    if (!v) return std::nullopt;
    // Copied at once, since the unsetenv calls below can invalidate what getenv returned.
    return std::string(v);
  });
  for (const char* name : kVariables) ::unsetenv(name);
  return s;
}

}  // namespace internal::testtimers
