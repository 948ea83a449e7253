#include "internal/jsonscan/fold.h"

#include <algorithm>

#include "base/utf8.h"

namespace internal::jsonscan::detail {

char32_t FoldKey(char32_t r) {
  const FoldEntry* end = kFoldTable + kFoldTableSize;
  const FoldEntry* it =
      std::lower_bound(kFoldTable, end, r, [](const FoldEntry& e, char32_t v) { return e.rune < v; });
  return it != end && it->rune == r ? it->key : r;
}

namespace {
constexpr unsigned char AsciiLower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto ca = static_cast<unsigned char>(a.front());
    auto cb = static_cast<unsigned char>(b.front());
    if (ca < 0x80 && cb < 0x80) {
      if (AsciiLower(ca) != AsciiLower(cb)) return false;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    // One side is ASCII and the other not: still a match for K and the
    // Kelvin sign, s and the long s, so both go through the table.
    auto ra = base::DecodeRune(a);
    auto rb = base::DecodeRune(b);
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
    if (ra.rune != rb.rune && FoldKey(ra.rune) != FoldKey(rb.rune)) return false;
  }
  return a.empty() && b.empty();
}

}  // namespace internal::jsonscan::detail
