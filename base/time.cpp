/*
 * Holds an instant as whole seconds since the start of year 1 plus a nanosecond part, and converts
 * it to and from Unix counts, calendar fields and RFC 3339 text. Unix, DateOf and Add all end in
 * Time::FromAbs, which brings the nanosecond part into 0..999999999; equality and ordering depend
 * on that range. Formatting goes through Date, which applies the offset before splitting the
 * seconds into fields. Parsing runs the other way: it checks each field from left to right and
 * hands the numbers to DateOf, which takes the offset off again.
 */
#include "base/time.h"

#include <time.h>

#include <limits>

#include "base/text/format.h"

namespace base {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Seconds from 0001-01-01 to 1970-01-01 (719162 days).
constexpr int64_t kUnixToAbs = 62'135'596'800;
// Must agree with kUnixToAbs: 719162 * 86400 = 62135596800. Date and DateOf use the day count,
// while Unix uses the seconds.
constexpr int64_t kDaysUnixToAbs = 719'162;

// Division in C++ rounds toward zero, which would put times before an epoch into the wrong second
// or day. This rounds down instead: FloorDiv(-1, 1000) is -1, and FloorMod(-1, 1000) is then 999.
// For a positive b the remainder is never negative.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy 306 and doe
  // 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil, using the same March-based years and 400-year eras of 146097 days. For
// z = 0 it finds era 4, doe 135080, yoe 369, doy 306 and mp 10, which is January 1; the last line
// adds one to the year because January belongs to the next calendar year, giving 1970.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days gathered so far in the era before dividing by 365; the last term keeps
  // the era's final day in year 399 instead of a year 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must be 1..12, as it indexes the table directly. ParseRFC3339 checks the month before it
// calls this.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

int64_t Saturate(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Asks for the offset in force at that very instant, so a summer time and a winter time can get
// different offsets in the same zone. When the conversion fails, the result is 0 and the time is
// shown as UTC.
int LocalOffsetAt(int64_t unix_sec) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

// Collects the digits in reverse and writes them back to front after the zero padding. The width
// covers digits only, not the sign: year -1 with width 4 gives "-0001". The do loop runs at least
// once, so 0 still yields a digit.
void AppendInt(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

std::string Format(const Time& t, bool nano) {
  const Civil c = t.Date();
  std::string out;
  out.reserve(36);
  AppendInt(out, c.year, 4);
  out.push_back('-');
  AppendInt(out, c.month, 2);
  out.push_back('-');
  AppendInt(out, c.day, 2);
  out.push_back('T');
  AppendInt(out, c.hour, 2);
  out.push_back(':');
  AppendInt(out, c.minute, 2);
  out.push_back(':');
  AppendInt(out, c.second, 2);
  if (nano && c.nanosecond != 0) {
    char digits[10];
    int ns = c.nanosecond;
    // Fills all nine places from the right so that leading zeros are kept. 120000000 becomes
    // "120000000" and is then trimmed to "12", while 100 keeps its zeros and becomes "0000001".
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int len = 9;
    while (len > 0 && digits[len - 1] == '0') --len;
    out.push_back('.');
    out.append(digits, len);
  }
  const int off = t.Offset();
  if (off == 0) {
    out.push_back('Z');
  } else {
    int m = off / 60;  // a zone's seconds are not shown in this layout
    // The sign is taken from the whole offset, not from the hour, because the hour may be 0: -1800
    // seconds is -30 minutes and prints as "-00:30".
    if (m < 0) {
      out.push_back('-');
      m = -m;
    } else {
      out.push_back('+');
    }
    AppendInt(out, m / 60, 2);
    out.push_back(':');
    AppendInt(out, m % 60, 2);
  }
  return out;
}

// Parse errors read like the ones people know from other tools built on the
// same layout texts: what was given, the layout, and the part that failed.
// What was given is cut short: a time text comes from outside and has no
// bound of its own.
Error CannotParse(std::string_view value, std::string_view value_elem, std::string_view layout_elem) {
  return New(fmt::format("parsing time {} as {}: cannot parse {} as {}", detail::TimeQuoteExcerpt(value),
                         detail::TimeQuote(kRFC3339), detail::TimeQuoteExcerpt(value_elem), detail::TimeQuote(layout_elem)));
}

// The message brings its own leading ": ", since the format puts nothing between it and the quoted
// value.
Error ParseMessage(std::string_view value, std::string_view message) {
  return New(fmt::format("parsing time {}{}", detail::TimeQuoteExcerpt(value), message));
}

// An index past the end is simply not a digit, so callers can scan forward without a separate
// length check.
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

}  // namespace

// Accepts any nsec and carries the excess into the seconds: nsec = -1 gives sec - 1 and 999999999.
// The offset is stored as given and does not shift the instant.
Time Time::FromAbs(int64_t sec, int64_t nsec, int offset_seconds) {
  Time t;
  t.sec_ = sec + FloorDiv(nsec, kNanosPerSecond);
  t.nsec_ = static_cast<int32_t>(FloorMod(nsec, kNanosPerSecond));
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Local() const { return In(LocalOffsetAt(Unix())); }

int64_t Time::Unix() const { return sec_ - kUnixToAbs; }

int64_t Time::UnixMilli() const {
  // The product is formed in 128 bits so that it can be clamped rather than overflow. As nsec_ is
  // never negative, the result rounds down: one millisecond before 1970 is second -1 with
  // 999000000 ns, so -1000 + 999 = -1.
  return Saturate(static_cast<__int128>(Unix()) * 1000 + nsec_ / 1'000'000);
}

int64_t Time::UnixMicro() const {
  return Saturate(static_cast<__int128>(Unix()) * 1'000'000 + nsec_ / 1000);
}

int64_t Time::UnixNano() const { return Saturate(static_cast<__int128>(Unix()) * kNanosPerSecond + nsec_); }

Civil Time::Date() const {
  // Adding the offset first makes every field, including weekday and yearday, describe the local
  // wall clock. Floor division then keeps secs within 0..86399 for dates before year 1 too.
  const int64_t local = sec_ + offset_;
  const int64_t days_abs = FloorDiv(local, 86400);
  const int64_t secs = local - days_abs * 86400;
  Civil c;
  const int64_t days_unix = days_abs - kDaysUnixToAbs;
  CivilFromDays(days_unix, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = nsec_;
  c.yearday = static_cast<int>(days_unix - DaysFromCivil(c.year, 1, 1)) + 1;
  c.weekday = static_cast<int>(FloorMod(days_unix + 4, 7));  // 1970-01-01 was a Thursday
  return c;
}

Time Time::Add(Duration d) const {
  const int64_t ns = d.count();
  // Splitting d keeps the nanosecond sum small. The remainder has the sign of d, so the sum may be
  // negative or exceed one second, and FromAbs carries it: 999999999 + 2 becomes one more second
  // and 1 ns.
  return FromAbs(sec_ + ns / kNanosPerSecond, int64_t{nsec_} + ns % kNanosPerSecond, offset_);
}

Duration Time::Sub(Time u) const {
  const __int128 diff = (static_cast<__int128>(sec_) - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  return Duration(Saturate(diff));
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  // Nanoseconds since year 1 pass the int64 range after about 292 years, so present-day times need
  // the 128-bit total.
  const __int128 total = static_cast<__int128>(sec_) * kNanosPerSecond + nsec_;
  __int128 rem = total % d.count();
  // Before the zero time the remainder is negative; adding d makes the subtraction below round
  // down rather than toward zero.
  if (rem < 0) rem += d.count();
  const __int128 r = total - rem;
  Time t;
  __int128 s = r / kNanosPerSecond;
  __int128 n = r % kNanosPerSecond;
  // Restores the 0..999999999 range, as this method fills the fields without FromAbs. A total of
  // -500000000 splits into s = 0 and n = -500000000, and becomes s = -1 and n = 500000000.
  if (n < 0) {
    n += kNanosPerSecond;
    s -= 1;
  }
  t.sec_ = static_cast<int64_t>(s);
  t.nsec_ = static_cast<int32_t>(n);
  t.offset_ = offset_;
  return t;
}

std::string Time::FormatRFC3339() const { return Format(*this, false); }
std::string Time::FormatRFC3339Nano() const { return Format(*this, true); }

std::chrono::system_clock::time_point Time::ToSysTime() const {
  using namespace std::chrono;
  const __int128 ns = static_cast<__int128>(Unix()) * kNanosPerSecond + nsec_;
  return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(Saturate(ns))));
}

Time Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Unix(ts.tv_sec, ts.tv_nsec).Local();
}

Time Unix(int64_t sec, int64_t nsec) { return Time::FromAbs(sec + kUnixToAbs, nsec); }
Time UnixMilli(int64_t msec) { return Unix(FloorDiv(msec, 1000), FloorMod(msec, 1000) * 1'000'000); }
Time UnixMicro(int64_t usec) { return Unix(FloorDiv(usec, 1'000'000), FloorMod(usec, 1'000'000) * 1000); }

Time FromSysTime(std::chrono::system_clock::time_point tp) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(FloorDiv(ns, kNanosPerSecond), FloorMod(ns, kNanosPerSecond));
}

Time DateOf(int64_t year, int month, int day, int hour, int minute, int second, int nanosecond,
            int offset_seconds) {
  // Normalise the month first so that the day count starts from a real month.
  int64_t m0 = static_cast<int64_t>(month) - 1;
  // Month 13 gives m0 = 12, so the year goes up by one and m is 1; month 0 gives m0 = -1, so the
  // year goes down by one and m is 12.
  year += FloorDiv(m0, 12);
  const int m = static_cast<int>(FloorMod(m0, 12)) + 1;
  // Days are added to the first of the month as a plain count, so day 29 of February 2023 lands on
  // March 1 and day 0 on the last day of the month before.
  const int64_t days = DaysFromCivil(year, m, 1) + (static_cast<int64_t>(day) - 1);
  // The fields are wall-clock values at the offset, so the offset is subtracted to reach UTC:
  // 10:00 at +7200 is 08:00Z. Hours and minutes are widened before multiplying to keep large
  // values from overflowing int.
  const int64_t secs = (days + kDaysUnixToAbs) * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 +
                       second - offset_seconds;
  return Time::FromAbs(secs, nanosecond, offset_seconds);
}

Duration Since(Time t) { return Now().Sub(t); }

Result<Time> ParseRFC3339(std::string_view value) {
  std::string_view rest = value;
  // Reads exactly n digits as a number; false when they are not all there.
  auto digits = [&](size_t n, int64_t& out) {
    // All n digits are checked before anything is consumed, so a failed call leaves rest unchanged
    // and the error can quote the text from the start of the field.
    for (size_t i = 0; i < n; ++i) {
      if (!IsDigit(rest, i)) return false;
    }
    out = 0;
    for (size_t i = 0; i < n; ++i) out = out * 10 + (rest[i] - '0');
    rest.remove_prefix(n);
    return true;
  };
  auto literal = [&](char c) {
    if (rest.empty() || rest[0] != c) return false;
    rest.remove_prefix(1);
    return true;
  };

  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string_view hold = rest;
  if (!digits(4, year)) return Unexpected(CannotParse(value, hold, "2006"));
  if (!literal('-')) return Unexpected(CannotParse(value, rest, "-"));
  hold = rest;
  if (!digits(2, month)) return Unexpected(CannotParse(value, hold, "01"));
  if (month < 1 || month > 12) return Unexpected(ParseMessage(value, ": month out of range"));
  if (!literal('-')) return Unexpected(CannotParse(value, rest, "-"));
  hold = rest;
  if (!digits(2, day)) return Unexpected(CannotParse(value, hold, "02"));
  if (day < 1 || day > 31) return Unexpected(ParseMessage(value, ": day out of range"));
  if (!literal('T')) return Unexpected(CannotParse(value, rest, "T"));
  hold = rest;
  if (!digits(2, hour)) {
    // A one-digit hour is the common slip; name just that digit.
    if (IsDigit(rest, 0)) return Unexpected(CannotParse(value, rest.substr(0, 1), "15"));
    return Unexpected(CannotParse(value, hold, "15"));
  }
  if (hour >= 24) return Unexpected(ParseMessage(value, ": hour out of range"));
  if (!literal(':')) return Unexpected(CannotParse(value, rest, ":"));
  hold = rest;
  if (!digits(2, minute)) return Unexpected(CannotParse(value, hold, "04"));
  if (minute >= 60) return Unexpected(ParseMessage(value, ": minute out of range"));
  if (!literal(':')) return Unexpected(CannotParse(value, rest, ":"));
  hold = rest;
  if (!digits(2, second)) return Unexpected(CannotParse(value, hold, "05"));
  if (second >= 60) return Unexpected(ParseMessage(value, ": second out of range"));

  int64_t nsec = 0;
  // A point counts as a fraction only when a digit follows. For ".Z" this block is skipped, and
  // the zone check below reports the text.
  if (rest.size() >= 2 && (rest[0] == '.' || rest[0] == ',') && IsDigit(rest, 1)) {
    if (rest[0] == ',') return Unexpected(CannotParse(value, ",", "."));
    size_t n = 1;
    while (IsDigit(rest, n)) ++n;
    // Nine digits are nanoseconds; further digits are below the precision kept.
    int64_t scale = kNanosPerSecond;
    // Each digit is worth a tenth of the one before: ".5" adds 5 * 100000000. The loop stops after
    // nine digits, but n covers all of them, so the rest are consumed too.
    for (size_t i = 1; i < n && i <= 9; ++i) {
      scale /= 10;
      nsec += (rest[i] - '0') * scale;
    }
    rest.remove_prefix(n);
  }

  int offset = 0;
  hold = rest;
  if (literal('Z')) {
    offset = 0;
  } else {
    // The length test comes first because the later tests read fixed positions up to rest[5].
    if (rest.size() < 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':' || !IsDigit(rest, 1) ||
        !IsDigit(rest, 2) || !IsDigit(rest, 4) || !IsDigit(rest, 5)) {
      return Unexpected(CannotParse(value, hold, "Z07:00"));
    }
    const int oh = (rest[1] - '0') * 10 + (rest[2] - '0');
    const int om = (rest[4] - '0') * 10 + (rest[5] - '0');
    if (oh >= 24) return Unexpected(ParseMessage(value, ": timezone hour out of range"));
    if (om >= 60) return Unexpected(ParseMessage(value, ": timezone minute out of range"));
    offset = (oh * 3600 + om * 60) * (rest[0] == '-' ? -1 : 1);
    rest.remove_prefix(6);
  }
  if (!rest.empty()) return Unexpected(ParseMessage(value, ": extra text: " + detail::TimeQuoteExcerpt(rest)));
  // The day can be checked against its month only here, next to the parsed year: February 29
  // passes the 1..31 test above and is refused for 2023 but accepted for 2024.
  if (day > DaysIn(static_cast<int>(month), year)) return Unexpected(ParseMessage(value, ": day out of range"));

  return DateOf(year, static_cast<int>(month), static_cast<int>(day), static_cast<int>(hour),
                static_cast<int>(minute), static_cast<int>(second), static_cast<int>(nsec), offset);
}

}  // namespace base
