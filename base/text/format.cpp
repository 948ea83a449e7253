/*
 * Builds the quoted strings and duration texts used in messages, and reads durations back. Quote
 * and TimeQuote walk the input once and differ in what they escape; the excerpt forms first
 * shorten it with PrefixAtBoundary, so the cost of escaping depends on the limit and not on the
 * input. FormatDuration fills a buffer from its end, while ParseDuration sums number and unit
 * pairs in unsigned nanoseconds and quotes refused input through TimeQuoteExcerpt.
 */
#include "base/text/format.h"

#include <cstdint>

#include "base/text/utf8.h"

namespace base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out.push_back(kLowerHex[b >> 4]);
  out.push_back(kLowerHex[b & 0xF]);
}

// The order of the tests matters: '"' and '\\' are printable, so they must get their backslash
// before IsPrint lets them through unchanged.
void AppendEscapedRune(std::string& out, char32_t r) {
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    AppendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    // Takes four bits at a time from the top, so U+2028 gives 2, 0, 2, 8 and leading zeros are
    // kept.
    for (int s = 12; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
  }
}

// Writes the fraction v / 10^prec (".12345") into the tail of buf[0..w),
// dropping trailing zeros, and the point too when the fraction is zero.
// Returns the new start and v / 10^prec.
int FormatFrac(char* buf, int w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    // Digits come out last one first, and print stays set from the first nonzero one. With v =
    // 1500000000 and prec 9, eight zeros are dropped, ".5" is written and v is left at 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int FormatInt(char* buf, int w, uint64_t v) {
  // The loop below writes nothing for zero, yet "0.5s" and "1h0m0s" need the digit.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

Error InvalidDuration(std::string_view orig) {
  return New("time: invalid duration " + detail::TimeQuoteExcerpt(orig));
}

// Nanoseconds in one unit, or 0 for an unknown unit. Both Unicode spellings of the micro sign are
// accepted.
uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" /* U+00B5 */ || u == "\xCE\xBCs" /* U+03BC */) return 1000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

// The magnitude of the smallest int64, one more than the largest. A negative duration may reach
// it, a positive one may not.
constexpr uint64_t kLimit = uint64_t{1} << 63;

}  // namespace

namespace {
// The longest prefix of s of at most n bytes that ends at a character
// boundary (a byte that does not continue a UTF-8 sequence).
std::string_view PrefixAtBoundary(std::string_view s, size_t n) {
  // After this return s is longer than n, so s[n], the first byte cut off, can be read. If it
  // continues a character, n moves back to where that character starts.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}
}  // namespace

std::string Cut(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // Three bytes are set aside for the marker. With max at 3 or less no text is kept and the result
  // is "..." alone.
  std::string out(PrefixAtBoundary(s, max > 3 ? max - 3 : 0));
  out += "...";
  return out;
}

std::string QuoteExcerpt(std::string_view s, size_t max) {
  if (s.size() <= max) return Quote(s);
  // max bounds the input bytes kept, not the length of the message: with the default 64, at most
  // 60 bytes remain, and as \xNN each takes four characters.
  return Quote(PrefixAtBoundary(s, max > 4 ? max - 4 : 0)) + "...";
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < kRuneSelf) {
      AppendEscapedRune(out, b);
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune d = DecodeRune(s);
    // A valid non-ASCII character has at least two bytes, so size 1 here means a bad byte. A real
    // U+FFFD in the input has size 3 and is kept as text.
    if (d.size == 1) {  // invalid: show the byte itself
      AppendHexByte(out, b);
    } else {
      AppendEscapedRune(out, d.rune);
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
  return out;
}

// Writes from the end of buf towards its start, so each unit letter goes in before its number. The
// longest text, "-2562047h47m16.854775808s", has 25 characters and fits.
std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  int w = sizeof(buf);
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negating as unsigned also works for the smallest int64, whose magnitude 2^63 has no int64
  // value.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);

  if (u < 1'000'000'000) {
    // Below a second use smaller units, like 1.2ms.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The two UTF-8 bytes go in last one first because the buffer fills backwards.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    // For 1100 ns, prec 3 leaves ".1" and then 1, which gives "1.1µs".
    w = FormatFrac(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFrac(buf, w, u, 9);
    // u is now whole seconds
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    // Minutes are tested before the division by 60, so one hour still has u = 60 here and reads
    // "1h0m0s", with its zero minutes.
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

// Each turn of the loop reads a whole part, an optional fraction and a unit. Units may come in any
// order and may repeat. Errors quote orig, since s shrinks as it is read.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The only number accepted without a unit; the sign is already gone, so "-0" and "+0" pass too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Unexpected(InvalidDuration(orig));

  uint64_t total = 0;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return Unexpected(InvalidDuration(orig));

    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Tested before multiplying, so v * 10 plus a digit stays within uint64; the second test
      // then holds v to 2^63.
      if (v > kLimit / 10) return Unexpected(InvalidDuration(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return Unexpected(InvalidDuration(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits beyond what fits are ignored, they are below precision.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        // Further digits are still consumed, so that the unit is found after them, but f and scale
        // both stop growing and their quotient remains the fraction.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Unexpected(InvalidDuration(orig));  // e.g. ".s"

    // The unit runs up to the next digit or point, so in "2h-3m" it is "h-", which is unknown.
    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || is_digit(s[k]))) ++k;
    if (k == 0) return Unexpected(New("time: missing unit in duration " + detail::TimeQuoteExcerpt(orig)));
    const std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    const uint64_t unit = UnitOf(unit_text);
    if (unit == 0) {
      return Unexpected(New("time: unknown unit " + detail::TimeQuoteExcerpt(unit_text) + " in duration " +
                            detail::TimeQuoteExcerpt(orig)));
    }
    // Dividing the limit avoids an overflow in v * unit. For hours the quotient is 2562047, so
    // "3000000h" is refused here.
    if (v > kLimit / unit) return Unexpected(InvalidDuration(orig));
    v *= unit;
    // For "1.5h", f is 5 and scale 10, so 5 * 360000000000 ns is added to the whole hour.
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Unexpected(InvalidDuration(orig));
    }
    total += v;
    if (total > kLimit) return Unexpected(InvalidDuration(orig));
  }
  // The subtraction turns a total of 2^63 into the smallest int64, which is why the tighter limit
  // for positive values comes after it.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(uint64_t{0} - total));
  if (total > kLimit - 1) return Unexpected(InvalidDuration(orig));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

namespace detail {

std::string TimeQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= kRuneSelf || b < ' ' || b == 0x7f) {
      // A valid character is taken whole and a bad byte alone; either way each byte is written as
      // \xNN, so the output is pure ASCII.
      const int width = b < kRuneSelf ? 1 : DecodeRune(s.substr(i)).size;
      for (int j = 0; j < width; ++j) AppendHexByte(out, static_cast<unsigned char>(s[i + j]));
      i += width;
      continue;
    }
    if (b == '"' || b == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(b));
    ++i;
  }
  out.push_back('"');
  return out;
}

std::string TimeQuoteExcerpt(std::string_view s, size_t max) {
  if (s.size() <= max) return TimeQuote(s);
  return TimeQuote(PrefixAtBoundary(s, max > 4 ? max - 4 : 0)) + "...";
}

}  // namespace detail

}  // namespace base
