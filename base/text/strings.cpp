/*
 * Trims white space, compares text without regard to ASCII case, measures edit distance and picks
 * the nearest word from a list. NearestWord rests on EditDistance; the other two functions stand
 * alone, and nothing is kept between calls.
 */
#include "base/text/strings.h"

#include <algorithm>
#include <vector>

#include "base/text/case.h"
#include "base/text/utf8.h"

namespace base {

namespace {
// Must agree with IsSpace below 0x80, since TrimSpace asks this one about ASCII and IsSpace about
// the rest.
constexpr bool AsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

// The result is a view into the caller's bytes, so it must not outlive them.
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

size_t EditDistance(std::string_view a, std::string_view b) {
  // Three rows: two back for a swap of adjacent bytes.
  std::vector<size_t> prev2(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      // For "ab" and "ba" at i = 2, j = 2 both cross pairs match, so prev2[0] + 1 = 1 beats the 2
      // from single edits. The guard on i matters because prev2 holds no real row while i is 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) cur[j] = std::min(cur[j], prev2[j - 2] + 1);
    }
    std::swap(prev2, prev);
    std::swap(prev, cur);
  }
  // The last row was swapped into prev. With a empty it is still row 0, which gives b.size().
  return prev[b.size()];
}

std::string NearestWord(std::string_view word, std::span<const std::string_view> candidates) {
  const std::string lower = ToLowerSimple(word);
  std::string best;
  size_t bestDistance = 0;
  for (std::string_view c : candidates) {
    const size_t limit = c.size() <= 4 ? 1 : 2;
    // Lengths further apart than the limit are never near enough.
    const size_t gap = lower.size() > c.size() ? lower.size() - c.size() : c.size() - lower.size();
    if (gap > limit) continue;
    const size_t d = EditDistance(lower, ToLowerSimple(c));
    if (d > limit) continue;
    // An empty best means no match yet, and bestDistance says nothing until then.
    if (best.empty() || d < bestDistance) {
      best = std::string(c);
      bestDistance = d;
    }
  }
  return best;
}

}  // namespace base
