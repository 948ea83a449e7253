// Unicode simple case mapping: one rune to one rune.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

char32_t SimpleToUpper(char32_t r);
char32_t SimpleToLower(char32_t r);

// Maps every rune of s; bytes that are not valid UTF-8 become U+FFFD.
std::string ToUpperSimple(std::string_view s);
std::string ToLowerSimple(std::string_view s);

namespace detail {
struct CaseEntry {
  char32_t rune;
  char32_t upper;
  char32_t lower;
};
extern const CaseEntry kCaseTable[];
extern const size_t kCaseTableSize;
}  // namespace detail

}  // namespace base
