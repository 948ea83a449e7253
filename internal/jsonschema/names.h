// The names this folder's reader, writer, resolver and validator share: which
// member names are keywords, what a JSON kind is called, and how a place in a
// schema or a value is written (a JSON pointer; "schema at ..." in messages).
#pragma once

#include <string>
#include <string_view>

#include "base/json/json.h"

namespace internal::jsonschema {

// Whether name is a keyword that Schema holds in a field of its own.
bool IsKeyword(std::string_view name);

// "null", "boolean", "number", "string", "array" or "object".
std::string_view KindName(base::json::Value::Kind k);

// Appends "/" and segment to a JSON pointer, escaping "~" and "/".
void AppendPointer(std::string& path, std::string_view segment);

// How a message names the schema at a JSON pointer: "schema" for the root,
// else `schema at "/properties/a"`.
std::string Where(const std::string& path);

}  // namespace internal::jsonschema
