// The fast path of every scan over JSON string text: the plain run of bytes
// that need no look inside (no quote, backslash, control or non-ASCII byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace base::json {

// Whether any of the eight bytes of w is written other than as itself
// inside a JSON string: a control byte, a byte from 0x80, the quote, the
// backslash, and with html "<", ">" and "&". A borrow can mark a byte above
// one that is, never one alone.
inline bool AnyEscaped(uint64_t w, bool html) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto zero = [](uint64_t v) { return (v - kOnes) & ~v; };
  uint64_t stop = (w - kOnes * 0x20) | w | zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\'));
  if (html) stop |= zero(w ^ (kOnes * '<')) | zero(w ^ (kOnes * '>')) | zero(w ^ (kOnes * '&'));
  return (stop & kHigh) != 0;
}

// The first position at or after i of a quote, a backslash, a control byte
// or a non-ASCII byte, or n; eight bytes at a time while none of them is one.
// Member names and IDs are mostly such runs.
inline size_t PlainRunEnd(const char* p, size_t i, size_t n) {
  while (i + 8 <= n) {
    uint64_t x;
    std::memcpy(&x, p + i, 8);
    if (AnyEscaped(x, false)) break;
    i += 8;
  }
  while (i < n) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++i;
  }
  return i;
}

}  // namespace base::json
