// Text formatting beyond libfmt: quoted strings and duration texts.
//
// Quote writes a string the way messages show user input ("%q"): in double
// quotes, with escapes for anything that is not printable, so a message never
// carries raw control characters or invalid UTF-8.
//
//   base::Quote("a\tb")                        // "\"a\\tb\""
//   base::FormatDuration(std::chrono::milliseconds(1500))  // "1.5s"
//   base::ParseDuration("1h30m")               // Result<nanoseconds>
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Quote returns s in double quotes. '"' and '\\' are escaped with a
// backslash; \a \b \f \n \r \t \v by name; other ASCII controls and DEL as
// \xNN; each byte of invalid UTF-8 as \xNN; other non-printable runes (see
// IsPrint in base/utf8.h: C1 controls, U+2028, format characters, ...) as
// \uNNNN or \UNNNNNNNN. Printable runes, combining marks and U+FFFD itself
// are kept as they are.
std::string Quote(std::string_view s);

// How much of a piece of outside input a message shows: error texts quote
// what they refuse, and a refused megabyte must not become a megabyte of
// message (nor the time to escape it).
inline constexpr size_t kExcerptBytes = 64;

// Cut returns s when it is at most max bytes long; else its first bytes, cut
// back to a UTF-8 character boundary so that at most max bytes remain with
// the marker "..." appended.
std::string Cut(std::string_view s, size_t max = kExcerptBytes);

// QuoteExcerpt is Quote of a cut-short s: the quoted prefix, then "..." when
// s was longer than max bytes. Use it wherever a message quotes input of
// unbounded length.
std::string QuoteExcerpt(std::string_view s, size_t max = kExcerptBytes);

// FormatDuration writes d as hours, minutes and seconds with a decimal
// fraction: "2h3m4.5s", "10m0s", "1.5s", "-2s". Below one second it uses the
// smaller units "ms", "µs" and "ns" ("250ms", "1.5µs"); zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
template <class Rep, class Period>
std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// ParseDuration reads a possibly signed sequence of decimal numbers, each
// with an optional fraction and a unit: "300ms", "-1.5h", "2h45m". Units are
// "ns", "us" (or "µs"), "ms", "s", "m", "h". A bare "0" is zero. Errors:
// `time: invalid duration "x"`, `time: missing unit in duration "x"`,
// `time: unknown unit "u" in duration "x"`; values beyond the int64
// nanosecond range are invalid.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

namespace detail {
// The quoting of time and duration messages: like Quote for ASCII, but every
// byte of a non-ASCII or control character is written as \xNN.
std::string TimeQuote(std::string_view s);
// TimeQuote of a cut-short s, marked like QuoteExcerpt.
std::string TimeQuoteExcerpt(std::string_view s, size_t max = kExcerptBytes);
}  // namespace detail

}  // namespace base
