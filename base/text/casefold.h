// Unicode simple case folding.
//
// Every reader of the system that matches names without regard to case (the
// JSON reader's member names, the raw scanners that peek at members before a
// full decode) goes through this one table, so they can never disagree about
// which names are the same.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// SimpleFoldKey gives one representative per orbit of simple case folding
// (the smallest rune of the orbit): two runes are equal under simple folding
// exactly when their keys are equal. For ASCII letters the key is the upper
// case letter.
char32_t SimpleFoldKey(char32_t r);

// EqualFold compares two UTF-8 texts rune by rune under simple case folding.
// Invalid bytes decode as U+FFFD, the way every decoder of the system reads
// them.
bool EqualFold(std::string_view a, std::string_view b);

// AppendFoldKeys appends the fold key of every rune of s, UTF-8 encoded:
// EqualFold(a, b) exactly when the appended texts of a and b are equal.
void AppendFoldKeys(std::string& out, std::string_view s);

namespace detail {
struct FoldEntry {
  char32_t rune;
  char32_t key;
};
// Sorted by rune; runes absent from it fold only to themselves.
extern const FoldEntry kFoldTable[];
extern const size_t kFoldTableSize;
}  // namespace detail

}  // namespace base
