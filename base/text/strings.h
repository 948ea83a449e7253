// Small text helpers with the semantics of Go's strings package.
#pragma once

#include <string_view>

namespace base {

// TrimSpace removes leading and trailing Unicode white space (IsSpace of
// base/utf8.h). An invalid byte reads as U+FFFD, which is not space, so
// trimming stops there.
std::string_view TrimSpace(std::string_view s);

// EqualFoldASCII compares two texts with ASCII letters matched without regard
// to case; every other byte must be equal. For fixed ASCII words (prefixes,
// keywords), where Unicode folding would let look-alikes such as the Kelvin
// sign through.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace base
