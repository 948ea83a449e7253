// JSON objects whose member order and member values must come out exactly as
// they went in.
//
// The command line's --json output shows the server's reply as the server
// wrote it: same member order, values untouched, repeated members kept. List
// replies are patched to carry [] where the server left a list out or sent
// null, and single members are picked out of replies without decoding the
// rest.
//
//   auto obj = rawjson::DecodeObject(reply);      // members in text order
//   auto tailscale = rawjson::Field(reply, "tailscale");
//   auto patched = rawjson::EnsureArray(reply, "sessions");
//
// Calling an API method and keeping its raw reply is in invoke.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace internal::rawjson {

using Raw = base::json::Raw;

// DecodeObject's failure for a value that is not an object.
inline constexpr base::Sentinel ErrNotObject{"rawjson: value is not a JSON object"};

struct Member {
  std::string Name;  // decoded
  Raw Value;         // the value's text as written; empty means no value
};

// The members of one object in the order they stood in the text; a repeated
// name gives one member per occurrence.
struct Object {
  std::vector<Member> members;

  // The value of the last member whose name equals name byte for byte.
  // Nothing found gives an empty Raw and found = false.
  Raw Get(std::string_view name, bool* found = nullptr) const;

  // {"name":value,...} without added whitespace: names escaped as the
  // system's writer escapes strings, values copied unchanged (an empty one
  // as null). Values are not checked, so this cannot fail.
  std::string MarshalJSON() const;
};

// Blank text and null give an empty object; any other value than an object
// fails with "rawjson: value is not a JSON object". Text after the closing
// brace is not examined. Syntax failures are the JSON reader's own.
base::Result<Object> DecodeObject(std::string_view data);

// The raw value of member name (the last one when repeated); an empty Raw
// when there is none.
base::Result<Raw> Field(std::string_view data, std::string_view name);

// The elements of an array as raw values; blank text and null give none.
base::Result<std::vector<Raw>> Elements(std::string_view data);

// data with member name holding [] when it is missing or null. A member that
// already holds anything else leaves data as it is, byte for byte; otherwise
// the result is the object written compact, the member added last if it was
// missing.
base::Result<std::string> EnsureArray(std::string_view data, std::string_view name);


}  // namespace internal::rawjson
