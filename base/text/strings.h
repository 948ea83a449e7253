// Small text helpers with the semantics of Go's strings package.
#pragma once

#include <cstddef>
#include <span>
#include <string>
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

// EditDistance is the optimal string alignment distance over bytes: the
// fewest insertions, deletions, substitutions and swaps of two adjacent
// bytes that turn a into b.
size_t EditDistance(std::string_view a, std::string_view b);

// NearestWord is the candidate a person most likely meant by word, for a
// "did you mean" hint: the one at the smallest EditDistance once both are
// lower-cased (ToLowerSimple), within 1 for a candidate of up to 4 bytes and within 2 for a
// longer one (the first of equally near ones); "" when none is that near.
std::string NearestWord(std::string_view word, std::span<const std::string_view> candidates);

}  // namespace base
