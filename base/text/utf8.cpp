/*
 * Decodes, encodes, checks and classifies UTF-8 text and code points. DecodeRune is the base: the
 * functions that walk a text call it and drop as many bytes as it reports. An invalid byte gives
 * kRuneError with size 1, while a properly encoded U+FFFD gives the same rune with size 3, so
 * callers must look at the size to tell them apart. Size 0 occurs only for empty input, which
 * keeps those loops moving.
 */
#include "base/text/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/text/unicode_tables.h"

namespace base {
namespace {

// Length of the encoding a first byte announces; 0 for a byte that cannot
// start one (continuation bytes, C0, C1, F5..FF).
int SeqLen(unsigned char b) {
  // The tests run in rising order, so each one relies on those before it: 0xC2 to 0xDF is what
  // remains for two bytes.
  if (b < 0x80) return 1;
  if (b < 0xC2) return 0;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF5) return 4;
  return 0;
}

// The allowed range of the second byte, which rules out overlong forms,
// surrogates and code points above U+10FFFF.
void SecondRange(unsigned char b, unsigned char& lo, unsigned char& hi) {
  lo = 0x80;
  hi = 0xBF;
  if (b == 0xE0) lo = 0xA0;
  if (b == 0xED) hi = 0x9F;
  if (b == 0xF0) lo = 0x90;
  if (b == 0xF4) hi = 0x8F;
}

bool IsCont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  const int n = SeqLen(b0);
  // A sequence cut off by the end of the text is invalid too and uses up one byte. The check also
  // makes the later reads of s[1] to s[3] stay in bounds.
  if (n == 0 || static_cast<int>(s.size()) < n) return {kRuneError, 1};
  unsigned char lo, hi;
  SecondRange(b0, lo, hi);
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return {kRuneError, 1};
  // The first byte gives its low five bits: C2 A0 becomes 2 << 6 | 0x20 = 0xA0.
  if (n == 2) return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b1 & 0x3F)), 2};
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (!IsCont(b2)) return {kRuneError, 1};
  // E2 80 83 becomes 2 << 12 | 0 << 6 | 3 = 0x2003.
  if (n == 3) return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F)), 3};
  const auto b3 = static_cast<unsigned char>(s[3]);
  if (!IsCont(b3)) return {kRuneError, 1};
  return {static_cast<char32_t>((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (b2 & 0x3F) << 6 | (b3 & 0x3F)), 4};
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const size_t end = s.size();
  const auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return {last, 1};
  // Back up over at most three continuation bytes to a possible start byte.
  const size_t lim = end >= static_cast<size_t>(kUTFMax) ? end - kUTFMax : 0;
  size_t start = end - 1;
  while (start > lim && IsCont(static_cast<unsigned char>(s[start]))) --start;
  const DecodedRune d = DecodeRune(s.substr(start));
  // The sequence found must end exactly at the end of s. In C2 A0 80 the decoder takes two bytes
  // from C2, which leaves the last 80 stray, so only that byte is reported as invalid.
  if (start + static_cast<size_t>(d.size) != end) return {kRuneError, 1};
  return d;
}

bool ValidString(std::string_view s) {
  while (!s.empty()) {
    // Text is mostly ASCII, and a whole reply or capture is checked at
    // once: eight bytes at a time while none has its high bit set.
    while (s.size() >= 8) {
      uint64_t w;
      // memcpy reads the word without any demand on alignment. Byte order does not matter, as the
      // mask is the same for each byte.
      std::memcpy(&w, s.data(), 8);
      if (w & 0x8080808080808080ull) break;
      s.remove_prefix(8);
    }
    if (s.empty()) break;
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune d = DecodeRune(s);
    // The size test lets a real U+FFFD in the text pass.
    if (d.rune == kRuneError && d.size == 1) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

// Each invalid byte counts as one, so FF 61 gives 2.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++n;
  }
  return n;
}

// Gives -1 for a value that is no valid rune, whereas EncodeRune writes the replacement character
// for it. Do not use the result as a size unchecked.
int RuneLen(char32_t r) {
  if (!ValidRune(r)) return -1;
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r < 0x10000) return 3;
  return 4;
}

// The caller must provide room for the bytes written, up to four; no terminating zero is added.
size_t EncodeRune(char* d, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    d[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    d[0] = static_cast<char>(0xC0 | (r >> 6));
    d[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    d[0] = static_cast<char>(0xE0 | (r >> 12));
    d[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    d[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  // U+1F600 becomes F0 9F 98 80: the shifts give 0, 0x1F, 0x18 and 0.
  d[0] = static_cast<char>(0xF0 | (r >> 18));
  d[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  d[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  d[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

void AppendRune(std::string& out, char32_t r) {
  char buf[4];
  out.append(buf, EncodeRune(buf, r));
}

// Tells whether more bytes could still change what DecodeRune says about the start of s. E2 80
// gives false, as a third byte may follow; E2 41 gives true, as it is already invalid.
bool FullRune(std::string_view s) {
  if (s.empty()) return false;
  const auto b0 = static_cast<unsigned char>(s[0]);
  const int n = SeqLen(b0);
  if (n == 0 || static_cast<int>(s.size()) >= n) return true;  // invalid (one byte) or complete
  unsigned char lo, hi;
  SecondRange(b0, lo, hi);
  if (s.size() > 1) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 < lo || b1 > hi) return true;
  }
  // Reached with three bytes only when four are announced, so this is the third byte of an
  // incomplete sequence.
  if (s.size() > 2 && !IsCont(static_cast<unsigned char>(s[2]))) return true;
  return false;
}

std::string ToValid(std::string_view s) {
  std::string out;
  // A first guess only: a lone invalid byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  bool in_invalid = false;
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.size == 1) {
      // A run of invalid bytes becomes one replacement character.
      if (!in_invalid) AppendRune(out, kRuneError);
      in_invalid = true;
    } else {
      // Valid text is copied as it stands and ends the run, so FF 61 FF gives two replacement
      // characters.
      out.append(s.substr(0, d.size));
      in_invalid = false;
    }
    s.remove_prefix(d.size);
  }
  return out;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const detail::RuneRange* begin = detail::kPrintRanges;
  const detail::RuneRange* end = begin + detail::kPrintRangesSize;
  // Finds the first range that starts above r, so the one before it is the only range that can
  // hold r. This depends on the table being sorted and disjoint.
  const auto* it = std::upper_bound(begin, end, r, [](char32_t v, const detail::RuneRange& rr) { return v < rr.lo; });
  if (it == begin) return false;
  --it;
  return r <= it->hi;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range ends at U+200A, so the zero-width space U+200B is not white space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace base
