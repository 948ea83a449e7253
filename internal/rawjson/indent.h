// Layout of JSON text that changes nothing but white space: member order,
// repeated members, number texts and string escapes stay as written.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace internal::rawjson {

// One element or member per line, prefix then indent repeated per level
// before each, ": " after names; empty objects and arrays stay {} and [].
// White space around the value is dropped. Text that is not one JSON value
// fails with the reader's error.
base::Result<std::string> Indent(std::string_view data, std::string_view prefix = "", std::string_view indent = "  ");

// The same value without any white space outside strings.
base::Result<std::string> Compact(std::string_view data);

}  // namespace internal::rawjson
