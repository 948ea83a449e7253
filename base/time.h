// Points in time.
//
// Time is an instant with nanosecond precision plus the zone offset it was
// observed or written in (seconds east of UTC). The offset only changes how
// the instant is shown: comparisons, Sub and Equal look at the instant alone.
// The zero value is 0001-01-01T00:00:00Z, which IsZero reports; it stands for
// "no time" throughout the system.
//
//   base::Time t = base::Now();                  // local offset
//   std::string s = t.UTC().FormatRFC3339Nano();  // "2024-05-01T10:20:30.5Z"
//   auto back = base::ParseRFC3339(s);            // Result<Time>, keeps the offset
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Duration is a signed count of nanoseconds, as everywhere in the system.
using Duration = std::chrono::nanoseconds;

// Civil is a Time broken down into its calendar fields in its own offset.
struct Civil {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int yearday = 1;  // 1..366
  int weekday = 1;  // 0 = Sunday
};

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }

  // The same instant shown in UTC, or at a fixed offset (seconds east of UTC).
  Time UTC() const { return In(0); }
  Time In(int offset_seconds) const {
    Time t = *this;
    t.offset_ = offset_seconds;
    return t;
  }
  // The instant shown in the machine's local zone as of that instant.
  Time Local() const;
  // Seconds east of UTC this time is shown in.
  int Offset() const { return offset_; }

  // Seconds and nanoseconds since 1970-01-01T00:00:00Z. UnixNano saturates at
  // the int64 range (about the years 1678 to 2262); the zero time lies outside.
  int64_t Unix() const;
  int64_t UnixMilli() const;
  int64_t UnixMicro() const;
  int64_t UnixNano() const;
  // The nanoseconds within the second, 0..999999999.
  int Nanosecond() const { return nsec_; }

  Civil Date() const;
  int64_t Year() const { return Date().year; }

  Time Add(Duration d) const;
  // t - u, saturated to the Duration range.
  Duration Sub(Time u) const;
  // t rounded down to a multiple of d since the zero time (d <= 0: unchanged).
  Time Truncate(Duration d) const;

  bool Before(Time u) const { return *this < u; }
  bool After(Time u) const { return *this > u; }
  bool Equal(Time u) const { return *this == u; }
  // Instant equality and order; the offset is not compared.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  // "2006-01-02T15:04:05Z07:00": whole seconds, "Z" for offset 0.
  std::string FormatRFC3339() const;
  // As FormatRFC3339 with the fraction of a second up to nine digits,
  // trailing zeros dropped, and no fraction when it is zero.
  std::string FormatRFC3339Nano() const;

  std::chrono::system_clock::time_point ToSysTime() const;

  // Raw representation: seconds since the zero time and nanoseconds.
  static Time FromAbs(int64_t sec, int64_t nsec, int offset_seconds = 0);
  int64_t AbsSeconds() const { return sec_; }

 private:
  int64_t sec_ = 0;  // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // 0..999999999
  int32_t offset_ = 0;
};

// The current time in the local zone.
Time Now();
// The instant sec seconds and nsec nanoseconds after 1970-01-01 UTC, in UTC
// (nsec may lie outside 0..999999999).
Time Unix(int64_t sec, int64_t nsec);
Time UnixMilli(int64_t msec);
Time UnixMicro(int64_t usec);
Time FromSysTime(std::chrono::system_clock::time_point tp);
// The instant of a calendar date and time at an offset; fields outside their
// range carry over (month 13 is January of the next year).
Time DateOf(int64_t year, int month, int day, int hour, int minute, int second, int nanosecond,
            int offset_seconds = 0);

// Since is Now().Sub(t).
Duration Since(Time t);

// ParseRFC3339 reads "2006-01-02T15:04:05Z07:00" with an optional fraction
// of a second ("." or "," and digits; beyond nine digits truncated), the zone
// as "Z" or ±hh:mm. The result keeps the written offset.
Result<Time> ParseRFC3339(std::string_view text);

// The layouts' names, as error messages quote them.
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";

}  // namespace base

// fmt::format("{}", t) writes FormatRFC3339Nano.
template <>
struct fmt::formatter<base::Time> : fmt::formatter<std::string_view> {
  auto format(const base::Time& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.FormatRFC3339Nano(), ctx);
  }
};
