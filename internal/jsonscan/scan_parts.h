// The building blocks of the lookups in jsonscan.h and of Walk (walk.h), kept
// out of jsonscan.h so that its users see only the lookups. Included by
// jsonscan.cpp, walk.h and the tests; nothing else should need them.
//
// Each routine takes the input and a position; a position past what a
// routine consumed is only meaningful when it succeeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace internal::jsonscan::detail {

constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline size_t skipSpace(std::string_view data, size_t pos) {
  while (pos < data.size() && IsSpace(data[pos])) ++pos;
  return pos;
}

struct NameMatch {
  bool matches;
  size_t end;  // just past the closing quote
};
// Compares the member name starting (at its opening quote) at pos with want.
// Nothing when the name is not a well-formed string.
std::optional<NameMatch> matchName(std::string_view data, size_t pos, std::string_view want);
// The decoding path of matchName, for names with escapes or non-ASCII bytes.
std::optional<NameMatch> matchNameSlow(std::string_view data, size_t pos, std::string_view want);

struct ScannedString {
  std::string text;  // decoded
  size_t end;        // just past the closing quote
};
// Decodes the string whose opening quote is at pos. A string without escapes
// is copied as it is; one with escapes is decoded, invalid UTF-8 and lone
// surrogate escapes becoming U+FFFD.
std::optional<ScannedString> scanString(std::string_view data, size_t pos);
// Checks the string at pos and gives the position past its closing quote.
std::optional<size_t> skipString(std::string_view data, size_t pos);
// Whether a valid escape starts at pos, the byte after a backslash.
bool validStringEscape(std::string_view data, size_t pos);

struct PlainScan {
  std::string_view bytes;  // between the quotes; empty unless plain
  size_t end;
  bool plain;  // the string holds no escape
};
// Scans the string at pos; bytes is a view only for a string without escapes.
std::optional<PlainScan> scanPlainString(std::string_view data, size_t pos);

// Skip one value, object, array or number starting at pos (after whitespace
// for skipValue); the position given back is just past it.
std::optional<size_t> skipValue(std::string_view data, size_t pos);
std::optional<size_t> skipObject(std::string_view data, size_t pos);
std::optional<size_t> skipArray(std::string_view data, size_t pos);
std::optional<size_t> skipNumber(std::string_view data, size_t pos);
// Skips one value at pos that sits inside depth open containers, so that
// the whole text keeps the kMaxDepth bound.
std::optional<size_t> skipValueAt(std::string_view data, size_t pos, int depth);

// The two integer paths of IntValue: decimal digits converted in place, and
// the general decoding of the uncommon forms.
base::Result<std::optional<int64_t>> parseInt(std::string_view text);
base::Result<std::optional<int64_t>> intValueSlow(std::string_view text);

}  // namespace internal::jsonscan::detail
