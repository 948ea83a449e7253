// Unicode simple case folding, as member-name matching needs it.
#pragma once

#include <cstddef>
#include <string_view>

namespace internal::jsonscan::detail {

struct FoldEntry {
  char32_t rune;
  char32_t key;  // the smallest rune of its folding orbit
};

// Sorted by rune; runes absent from it fold only to themselves.
extern const FoldEntry kFoldTable[];
extern const size_t kFoldTableSize;

// FoldKey gives one representative per orbit of simple case folding: two
// runes are equal under simple folding exactly when their keys are equal.
char32_t FoldKey(char32_t r);

// EqualFold compares two UTF-8 texts rune by rune under simple case folding.
// Invalid bytes decode as U+FFFD, the way every decoder of the system reads
// them.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace internal::jsonscan::detail
