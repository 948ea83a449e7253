// Reading what a caller needs out of raw JSON text without decoding all of it.
//
// The server peeks at envelope members (a request's "session_id", an event's
// "type", an idempotency key) on every control message, and strips members
// before forwarding arguments; decoding whole messages for that would cost
// far more than the lookups themselves. Every routine here is one pass over
// the caller's bytes, keeps no state, and returns views into the input where
// it can, so a view is valid for as long as the caller keeps the input.
//
//   if (auto type = jsonscan::TopLevelPlainString(msg, "type")) ...
//   jsonscan::TopLevelField fields[] = {{.Name = "id"}, {.Name = "method"}};
//   if (jsonscan::TopLevelFields(msg, fields) && fields[1].Found) ...
//
// Malformed text is never an error value: the lookups report it as "nothing
// found", also when the fault lies in a member nobody asked for. Member names
// match without regard to case (Unicode simple case folding, escapes
// decoded); when a name occurs more than once the last occurrence decides.
// Nesting deeper than kMaxDepth containers counts as malformed, the same
// bound the system's JSON reader keeps, so no input can exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace internal::jsonscan {

// Containers nested deeper than this make a text malformed.
inline constexpr int kMaxDepth = 100;

// One member asked of TopLevelFields.
struct TopLevelField {
  std::string_view Name;     // set by the caller
  std::string_view Value;    // the member's raw value, a view into the input; empty when not found
  bool Found = false;        // the member occurred at least once
  bool Duplicate = false;    // the member occurred more than once
};

// The decoded string value of member name of the top-level object. null gives
// nothing; any other kind of value than a string makes the lookup fail.
std::optional<std::string> TopLevelString(std::string_view data, std::string_view name);

// The bytes between the quotes of member name's string value, when it holds
// no escape; a string with escapes, null, and other kinds give nothing.
std::optional<std::string_view> TopLevelPlainString(std::string_view data, std::string_view name);

// The raw text of member name's value, of any kind (null included).
std::optional<std::string_view> TopLevelValue(std::string_view data, std::string_view name);

// Fills every entry in one pass. For each member the first entry whose Name
// matches gets it; entries after it with the same name stay empty. True when
// data is one well-formed object; on false the entries may hold what was found
// before the fault. An empty data leaves the entries untouched.
bool TopLevelFields(std::string_view data, std::span<TopLevelField> fields);

// The object without every member named name, compact between members (the
// members themselves are copied as written). A well-formed object always gives
// a new text, also when nothing was removed.
std::optional<std::string> RemoveTopLevelField(std::string_view data, std::string_view name);

// The decoded value of a text that is one JSON string.
std::optional<std::string> StringValue(std::string_view data);

// The bytes of a text that is one JSON string without escapes.
std::optional<std::string_view> PlainStringValue(std::string_view data);

// An integer written as a JSON number or as a JSON string holding one. Three
// outcomes: the integer; nothing (not a number at all: try another reading,
// such as a name); or the error "decoding integer value: ..." for a number
// that cannot be a 64-bit integer (a fraction, an exponent, out of range).
base::Result<std::optional<int64_t>> IntValue(std::string_view data);

// The building blocks, shared with Walk (walk.h) and open to tests. Each takes
// the input and a position; a position past what a routine consumed is only
// meaningful when it succeeds.
namespace detail {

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

// The two integer paths of IntValue: decimal digits converted in place, and
// the general decoding of the uncommon forms.
base::Result<std::optional<int64_t>> parseInt(std::string_view text);
base::Result<std::optional<int64_t>> intValueSlow(std::string_view text);

}  // namespace detail
}  // namespace internal::jsonscan
