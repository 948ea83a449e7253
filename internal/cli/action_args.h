// KEY=VALUE words as the JSON object of an action's or a script's
// arguments, each value typed by the property's JSON Schema type or, where
// there is none, by how it is written.
//
//   auto args = parseActionArgs(R"({"properties":{"n":{"type":"integer"}}})", {"n=2"});
//   // *args == R"({"n":2})"; no words give std::nullopt (no args member)
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace internal::cli {

// What typing reads of one property of a schema.
struct argSchema {
  std::vector<std::string> types;  // in the schema's order
  std::vector<std::string> enumValues;  // raw JSON

  // One type: that type decides. Several: null, integer, number, boolean,
  // object, array in that order, then string, else "expected A or B, got
  // %q". None: a string enum member equal to the value, else by how it is
  // written.
  base::Result<std::string> parse(std::string_view value) const;
};

using argProperties = std::map<std::string, argSchema, std::less<>>;

// The property table, or none for a schema that is blank, does not decode,
// or has no properties.
std::optional<argProperties> schemaProperties(std::string_view schema);

// The arguments as one JSON object with its members in name order; none
// for no words. Errors are the person's (the callers give them status 2).
base::Result<std::optional<std::string>> parseActionArgs(std::string_view schema,
                                                         const std::vector<std::string>& words);

// value typed as one JSON Schema type; unknown type names type by how the
// value is written.
base::Result<std::string> parseAs(std::string_view type, std::string_view value);

// null, true, false and JSON numbers as written, a JSON object or array
// (trimmed), anything else a JSON string.
std::string parseUntyped(std::string_view value);

// Exactly one JSON number, white space around it allowed: 01, +1, .5, 1.,
// NaN and 0x10 are not numbers.
bool isJSONNumber(std::string_view text);

}  // namespace internal::cli
