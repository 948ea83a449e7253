// Untrusted text made safe to show on one line of a terminal.
//
// Clean drops control characters and bidirectional formatting controls (a
// name like "evil\u202Etxt.exe" must not reorder what follows it), folds
// white space into single spaces, trims both ends and caps the length in
// bytes without cutting a character.
//
//   termtext::Clean("  device\tname\u202e\n", 64)   // "device name"
#pragma once

#include <string>
#include <string_view>

namespace internal::termtext {

// Clean returns text cleaned as above, at most max bytes long (max <= 0
// gives the empty text). Invalid UTF-8 decodes to U+FFFD, which is dropped.
std::string Clean(std::string_view text, int max);

// IsBidiControl: U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069.
bool IsBidiControl(char32_t r);

}  // namespace internal::termtext
