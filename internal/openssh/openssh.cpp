#include "internal/openssh/openssh.h"

#include <charconv>

namespace internal::openssh {
namespace {

// Reads the digits at s[i...]; the position after them, or npos when there
// are none or they do not fit an int.
size_t Digits(std::string_view s, size_t i, int* out) {
  size_t j = i;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
  if (j == i) return std::string_view::npos;
  auto [p, ec] = std::from_chars(s.data() + i, s.data() + j, *out);
  if (ec != std::errc()) return std::string_view::npos;
  return j;
}

}  // namespace

Version ParseVersion(std::string_view text) {
  constexpr std::string_view kPrefix = "OpenSSH_";
  Version v;
  v.Raw = std::string(text);
  for (size_t at = text.find(kPrefix); at != std::string_view::npos; at = text.find(kPrefix, at + 1)) {
    int major = 0, minor = 0;
    size_t i = Digits(text, at + kPrefix.size(), &major);
    if (i == std::string_view::npos || i >= text.size() || text[i] != '.') continue;
    if (Digits(text, i + 1, &minor) == std::string_view::npos) continue;
    v.Major = major;
    v.Minor = minor;
    break;
  }
  return v;
}

std::string Version::Describe() const {
  if (!Raw.empty()) return Raw;
  return "an ssh client that would not report its version";
}

}  // namespace internal::openssh
