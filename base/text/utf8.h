// UTF-8 text and the few Unicode classes the system needs.
//
// Text is held in std::string / std::string_view as UTF-8 bytes that may be
// invalid. Decoding never fails: a byte that does not start a valid encoding
// decodes as kRuneError with size 1, so callers can step over it.
//
//   for (std::string_view s = text; !s.empty();) {
//     auto [r, size] = base::DecodeRune(s);
//     s.remove_prefix(size);
//   }
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kRuneError = 0xFFFD;  // the replacement character
inline constexpr char32_t kRuneSelf = 0x80;     // below this a rune is one byte
inline constexpr char32_t kMaxRune = 0x10FFFF;
inline constexpr int kUTFMax = 4;

struct DecodedRune {
  char32_t rune;
  int size;  // bytes consumed; 0 only for empty input
};

// DecodeRune decodes the first rune of s. Empty input gives {kRuneError, 0};
// an invalid, overlong or surrogate encoding gives {kRuneError, 1}.
DecodedRune DecodeRune(std::string_view s);
// DecodeLastRune decodes the last rune of s, with the same rules.
DecodedRune DecodeLastRune(std::string_view s);

// ValidRune: r is a Unicode scalar value (not a surrogate, not above kMaxRune).
constexpr bool ValidRune(char32_t r) { return r < 0xD800 || (r > 0xDFFF && r <= kMaxRune); }
// ValidString: s is entirely valid UTF-8.
bool ValidString(std::string_view s);
// RuneCount counts runes, each invalid byte as one.
size_t RuneCount(std::string_view s);
// RuneLen is the encoded length of r, or -1 when r is not a valid rune.
int RuneLen(char32_t r);
// EncodeRune writes the encoding of r at d, which has room for four bytes,
// and returns how many it wrote; an invalid rune writes U+FFFD.
size_t EncodeRune(char* d, char32_t r);
// AppendRune appends the encoding of r; an invalid rune appends U+FFFD.
void AppendRune(std::string& out, char32_t r);
// FullRune reports whether s begins with a complete encoding (valid or not),
// so a reader of partial input knows whether to wait for more bytes.
bool FullRune(std::string_view s);
// ToValid replaces each run of invalid bytes with one U+FFFD.
std::string ToValid(std::string_view s);

// IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
// Other spaces (U+00A0, U+2028, ...), controls, format characters, surrogates,
// private use and unassigned code points are not printable.
bool IsPrint(char32_t r);
// IsSpace: '\t', '\n', '\v', '\f', '\r', ' ', U+0085, U+00A0 and the Unicode
// space separators (U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);
// IsControl: the C0 and C1 control characters (below U+0020 and U+007F..U+009F).
constexpr bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r < 0xA0); }

}  // namespace base
