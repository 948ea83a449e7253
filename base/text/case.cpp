/*
 * Maps case rune by rune: ASCII by arithmetic, the rest by binary search in kCaseTable, where a
 * rune without an entry maps to itself. The string forms decode, map and re-encode each rune
 * through the same two functions, so both levels agree.
 */
#include "base/text/case.h"

#include <algorithm>

#include "base/text/utf8.h"

namespace base {

namespace {
// The binary search needs kCaseTable sorted by rune. It lands on the first entry not below r,
// which may be another rune, hence the equality test.
const detail::CaseEntry* lookup(char32_t r) {
  const detail::CaseEntry* end = detail::kCaseTable + detail::kCaseTableSize;
  const detail::CaseEntry* e =
      std::lower_bound(detail::kCaseTable, end, r, [](const detail::CaseEntry& a, char32_t b) { return a.rune < b; });
  return e != end && e->rune == r ? e : nullptr;
}

template <bool Upper>
std::string mapAll(std::string_view s) {
  std::string out;
  // Only a first guess: one invalid byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    AppendRune(out, Upper ? SimpleToUpper(d.rune) : SimpleToLower(d.rune));
    s.remove_prefix(d.size);
  }
  return out;
}
}  // namespace

char32_t SimpleToUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  const detail::CaseEntry* e = lookup(r);
  return e ? e->upper : r;
}

char32_t SimpleToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  const detail::CaseEntry* e = lookup(r);
  return e ? e->lower : r;
}

std::string ToUpperSimple(std::string_view s) { return mapAll<true>(s); }
std::string ToLowerSimple(std::string_view s) { return mapAll<false>(s); }

}  // namespace base
