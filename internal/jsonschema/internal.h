// Helpers shared by the reader, the writer and the resolver of this folder.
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

}  // namespace internal::jsonschema
