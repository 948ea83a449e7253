// The fast path of every scan over JSON string text: the plain run of bytes
// that need no look inside (no quote, backslash, control or non-ASCII byte).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base::json {

// The marks of AnyEscaped: the high bit of each byte of w that is written
// other than as itself inside a JSON string (a control byte, a byte from
// 0x80, the quote, the backslash, and with html "<", ">" and "&"). A borrow
// can mark a byte above one that is, never one alone, so the lowest mark is
// always a byte that is.
inline uint64_t EscapedMarks(uint64_t w, bool html) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto zero = [](uint64_t v) { return (v - kOnes) & ~v; };
  uint64_t stop = (w - kOnes * 0x20) | w | zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\'));
  if (html) stop |= zero(w ^ (kOnes * '<')) | zero(w ^ (kOnes * '>')) | zero(w ^ (kOnes * '&'));
  return stop & kHigh;
}

// Whether any of the eight bytes of w is written other than as itself
// inside a JSON string.
inline bool AnyEscaped(uint64_t w, bool html) { return EscapedMarks(w, html) != 0; }

#if defined(__SSE2__)
// One bit for each of the sixteen bytes at p, lowest first, set for those
// AnyEscaped marks. Inlined into the scans that stop at each such byte: a
// capture has one every dozen bytes or so, and a call per run, with its
// constants set up again, cost more than the run's search.
[[gnu::always_inline]] inline unsigned EscapedMask16(const char* p, bool html) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  // Signed, bytes from 0x80 are below the space along with the controls.
  __m128i stop = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_or_si128(is('"'), is('\\')));
  if (html) stop = _mm_or_si128(stop, _mm_or_si128(is('<'), _mm_or_si128(is('>'), is('&'))));
  return unsigned(_mm_movemask_epi8(stop));
}
#endif

// The first position at or after i of a byte that AnyEscaped marks, or n.
// Text between line breaks is short (a capture has an escape every few
// dozen bytes), so the position is found exactly from the marks rather than
// by a byte-at-a-time walk after the block that holds it.
inline size_t EscapedRunEnd(const char* p, size_t i, size_t n, bool html) {
#if defined(__SSE2__)
  while (i + 16 <= n) {
    if (const unsigned mask = EscapedMask16(p + i, html); mask != 0) return i + size_t(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i + 8 <= n) {
    uint64_t x;
    std::memcpy(&x, p + i, 8);
    if (const uint64_t marks = EscapedMarks(x, html); marks != 0) {
      if constexpr (std::endian::native == std::endian::little) return i + size_t(__builtin_ctzll(marks) / 8);
      break;
    }
    i += 8;
  }
  while (i < n) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    if (html && (c == '<' || c == '>' || c == '&')) break;
    ++i;
  }
  return i;
}

// The first position at or after i of a quote, a backslash, a control byte
// or a non-ASCII byte, or n. Member names and IDs are mostly such runs.
inline size_t PlainRunEnd(const char* p, size_t i, size_t n) { return EscapedRunEnd(p, i, n, false); }

// PlainRunEnd, inlined into the long string scans: a capture's text has an
// escape every dozen bytes or so, and a call for each run, with its
// constants set up again and the HTML test passed over, cost more than the
// run's search.
[[gnu::always_inline]] inline size_t InlinePlainRunEnd(const char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  while (i + 16 <= n) {
    if (const unsigned mask = EscapedMask16(p + i, false); mask != 0) return i + size_t(__builtin_ctz(mask));
    i += 16;
  }
#endif
  return PlainRunEnd(p, i, n);
}

#if defined(__SSE2__)
// One bit for each of the sixteen bytes at p, lowest first, set for a quote,
// a backslash or a control byte.
[[gnu::always_inline]] inline unsigned QuotedMask16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Unsigned, a byte is a control when the lesser of it and 0x1f is itself.
  const __m128i stop =
      _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v),
                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  return unsigned(_mm_movemask_epi8(stop));
}
#endif

// The first position at or after i of a quote, a backslash or a control
// byte, or n: where a scan that only checks a string, and takes every byte
// from 0x80 as it is, must look. Text in other scripts is mostly such bytes,
// and stopping at each cost a step per byte.
[[gnu::always_inline]] inline size_t QuotedRunEnd(const char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  while (i + 16 <= n) {
    if (const unsigned mask = QuotedMask16(p + i); mask != 0) return i + size_t(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < n) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++i;
  }
  return i;
}

// Whether a backslash followed by c is an escape of two bytes: any escape
// letter but u.
inline constexpr std::array<bool, 256> kShortEscape = [] {
  std::array<bool, 256> t{};
  for (const unsigned char c : {'"', '/', '\\', 'b', 'f', 'n', 'r', 't'}) t[c] = true;
  return t;
}();

// QuotedRunEnd (or, with high, InlinePlainRunEnd), but passing over each
// escape of two bytes (\n, \", \\ ...) in the same step as the plain bytes
// around it: the first position at or after i of a byte that a scan which
// only checks a string must look at, or n. A capture's text has such an
// escape every few dozen bytes, each a line's end or a quote or backslash in
// it, and leaving the step for each one, with the unpredictable branch on
// what stopped it, cost more than the run between them.
template <bool high>
[[gnu::always_inline]] inline size_t CheckedRunEnd(const char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  while (i + 16 <= n) {
    unsigned mask = high ? EscapedMask16(p + i, false) : QuotedMask16(p + i);
    size_t next = i + 16;
    while (mask != 0) {
      const unsigned k = unsigned(__builtin_ctz(mask));
      const size_t at = i + k;
      if (p[at] != '\\' || at + 1 >= n || !kShortEscape[static_cast<unsigned char>(p[at + 1])]) return at;
      if (k == 15) {
        next = at + 2;  // the escape's letter opens the next sixteen
        break;
      }
      mask &= ~(3u << k);  // the letter is no stop of its own
    }
    i = next;
  }
#endif
  while (i < n) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '\\' && i + 1 < n && kShortEscape[static_cast<unsigned char>(p[i + 1])]) {
      i += 2;
      continue;
    }
    if (c == '"' || c == '\\' || c < 0x20 || (high && c >= 0x80)) break;
    ++i;
  }
  return i;
}

#if defined(__SSE2__)
// One bit for each of the 64 bytes at p, lowest first, set for those equal
// to c.
[[gnu::always_inline]] inline uint64_t ByteMask64(const char* p, char c) {
  const __m128i k = _mm_set1_epi8(c);
  auto at = [&](int off) {
    return uint64_t(unsigned(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + off)), k))));
  };
  return at(0) | at(16) << 16 | at(32) << 32 | at(48) << 48;
}
#endif

// The position of the quote that ends a string, from i (not inside an
// escape) in text a Reader accepted already, or n when there is none. Only
// quotes and backslashes are looked at, 64 bytes at a time, and which bytes
// the backslashes escape is worked out from their marks at once (a run of
// them escapes the byte after it when it is odd), without a branch for each:
// everything else was checked when the text was read first, and a capture's
// reply, read so a second time, had each of its escapes looked at again.
[[gnu::always_inline]] inline size_t CheckedStringEnd(const char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  constexpr uint64_t kEven = 0x5555555555555555ull;
  uint64_t carried = 0;  // 1: the first byte here is escaped by the run before it
  while (i + 64 <= n) {
    const uint64_t quotes = ByteMask64(p + i, '"');
    const uint64_t slashes = ByteMask64(p + i, '\\') & ~carried;
    const uint64_t follows = slashes << 1 | carried;
    // A run of backslashes escapes the byte after it when the run is odd.
    // Adding to the marks the start of each run that starts on an odd place
    // carries past that run's end, which tells every run's parity from the
    // place where it ends, for all 64 bytes at once.
    const uint64_t oddStarts = slashes & ~kEven & ~follows;
    uint64_t evenRuns = 0;
    const bool out = __builtin_add_overflow(oddStarts, slashes, &evenRuns);
    const uint64_t escaped = (kEven ^ evenRuns << 1) & follows;
    if (const uint64_t ends = quotes & ~escaped; ends != 0) return i + size_t(__builtin_ctzll(ends));
    carried = out ? 1 : 0;
    i += 64;
  }
  i += carried;
#endif
  while (i < n) {
    if (p[i] == '"') return i;
    i += p[i] == '\\' ? 2 : 1;
  }
  return n;
}

}  // namespace base::json
