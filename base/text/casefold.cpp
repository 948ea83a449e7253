/*
 * Compares and rewrites text by fold key, so that runes differing only in simple case come out
 * equal. EqualFold walks two texts in step and AppendFoldKeys writes the keys of one text, both
 * with a short path for ASCII that gives the same keys as SimpleFoldKey.
 */
#include "base/text/casefold.h"

#include <algorithm>

#include "base/text/utf8.h"

namespace base {

namespace {
// The key of an ASCII letter is its upper case because 'K' (0x4B) comes before both 'k' (0x6B) and
// the Kelvin sign (U+212A).
constexpr unsigned char AsciiUpper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }
}  // namespace

char32_t SimpleFoldKey(char32_t r) {
  if (r < 0x80) return AsciiUpper(static_cast<unsigned char>(r));
  const detail::FoldEntry* begin = detail::kFoldTable;
  const detail::FoldEntry* end = begin + detail::kFoldTableSize;
  const detail::FoldEntry* it =
      std::lower_bound(begin, end, r, [](const detail::FoldEntry& e, char32_t v) { return e.rune < v; });
  return it != end && it->rune == r ? it->key : r;
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto ca = static_cast<unsigned char>(a.front());
    auto cb = static_cast<unsigned char>(b.front());
    if (ca < 0x80 && cb < 0x80) {
      if (AsciiUpper(ca) != AsciiUpper(cb)) return false;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    // One side is ASCII and the other not: still a match for K and the
    // Kelvin sign, s and the long s, so both go through the table.
    auto ra = DecodeRune(a);
    auto rb = DecodeRune(b);
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
    // Equal runes need no table search; only differing ones have their keys looked up.
    if (ra.rune != rb.rune && SimpleFoldKey(ra.rune) != SimpleFoldKey(rb.rune)) return false;
  }
  // A rest on either side means one text has more runes, as with "a" against "".
  return a.empty() && b.empty();
}

void AppendFoldKeys(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(char(AsciiUpper(c)));
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    AppendRune(out, SimpleFoldKey(r.rune));
    i += size_t(r.size);
  }
}

}  // namespace base
