#include "base/text/strings.h"

#include "base/text/utf8.h"

namespace base {

namespace {
constexpr bool AsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      if (!AsciiSpace(c)) break;
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(size_t(d.size));
  }
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s.back());
    if (c < 0x80) {
      if (!AsciiSpace(c)) break;
      s.remove_suffix(1);
      continue;
    }
    DecodedRune d = DecodeLastRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_suffix(size_t(d.size));
  }
  return s;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace base
