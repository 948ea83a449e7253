// Canonical gives the JSON Canonicalization Scheme form of a JSON text
// (RFC 8785): object members sorted by their names' UTF-16 code units,
// numbers in the ECMAScript form of the shortest double that reads back the
// same, strings with only the escapes JSON requires, no white space. Two
// texts that mean the same value give the same bytes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base::json {

// The text must be one JSON value; a number beyond the range of a double is
// an error, since it has no canonical form.
Result<std::string> Canonical(std::string_view text);

// A finite double in the ECMAScript Number-to-String form ("1e+21", "0.000001",
// "-0" written as "0").
std::string CanonicalNumber(double v);

}  // namespace base::json
