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

// One member of the top-level object, as TopLevelMembers gives it.
struct TopLevelMember {
  std::string_view Name;   // the bytes between the quotes, escapes not decoded
  bool PlainName = false;  // Name holds no escape and only ASCII bytes: the bytes are the name
  std::string_view Value;  // the member's raw value, a view into the input
};

// Gives every member of the top-level object to visit, in the order written,
// until visit returns false. True when data is one well-formed object and
// visit never stopped. For callers that read every member themselves (a
// record decoded by hand) without paying for a second pass over the names.
using TopLevelMemberVisitor = bool (*)(void* ctx, const TopLevelMember& m);
bool TopLevelMembers(std::string_view data, TopLevelMemberVisitor visit, void* ctx);
template <class F>
bool TopLevelMembers(std::string_view data, F& visit) {
  return TopLevelMembers(
      data, [](void* ctx, const TopLevelMember& m) -> bool { return (*static_cast<F*>(ctx))(m); }, &visit);
}

// Whether a member's name is want (written in ASCII) the way the lookups
// match names: nothing for a name that is not plain, which only the folding
// of the decoded name can settle; otherwise the comparison without regard
// to ASCII case.
std::optional<bool> PlainNameIs(const TopLevelMember& m, std::string_view want);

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

}  // namespace internal::jsonscan
