#include "sdk/block/input/text.h"

#include "base/utf8.h"

namespace sdk::block::input::detail {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    if (!base::IsSpace(r)) break;
    s.remove_prefix(size_t(n));
  }
  while (!s.empty()) {
    auto [r, n] = base::DecodeLastRune(s);
    if (!base::IsSpace(r)) break;
    s.remove_suffix(size_t(n));
  }
  return s;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace sdk::block::input::detail
