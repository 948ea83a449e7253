/*
 * Decodes the text rune by rune and appends the original bytes of what it keeps; white space only
 * sets a flag, which becomes one space when a later character fits.
 */
#include "internal/termtext/termtext.h"

#include "base/text/utf8.h"

namespace internal::termtext {

bool IsBidiControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

std::string Clean(std::string_view text, int max) {
  std::string out;
  if (max <= 0) return out;
  const size_t limit = static_cast<size_t>(max);
  bool pending_space = false;
  while (!text.empty()) {
    const base::DecodedRune d = base::DecodeRune(text);
    const std::string_view bytes = text.substr(0, static_cast<size_t>(d.size));
    text.remove_prefix(static_cast<size_t>(d.size));
    const char32_t r = d.rune;  // an invalid byte reads as U+FFFD
    // Tested before IsControl, since tab, newline and U+0085 are both.
    if (base::IsSpace(r)) {
      if (!out.empty()) pending_space = true;
      continue;
    }
    // Dropped characters leave a pending space pending.
    if (base::IsControl(r) || IsBidiControl(r) || r == base::kRuneError) continue;
    // With max 6, "hello world" stops at 5 bytes: " w" would make 7.
    const size_t need = out.size() + (pending_space ? 1 : 0) + bytes.size();
    if (need > limit) break;
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(bytes);
  }
  return out;
}

}  // namespace internal::termtext
