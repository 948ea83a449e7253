/*
 * Answers three naming questions for the schema code: whether a member name is a known keyword,
 * what a JSON kind is called, and how a place in a schema is written. Places are built one segment
 * at a time with AppendPointer, and Where turns the finished pointer into message text.
 */
#include "internal/jsonschema/names.h"

#include "base/text/format.h"

namespace internal::jsonschema {

using base::json::Value;

bool IsKeyword(std::string_view name) {
  static constexpr std::string_view kKeywords[] = {
      "$schema",          "$id",           "$anchor",       "$ref",          "$defs",
      "definitions",      "title",         "description",   "default",       "format",
      "type",             "enum",          "const",         "minimum",       "maximum",
      "exclusiveMinimum", "exclusiveMaximum", "multipleOf", "minLength",     "maxLength",
      "pattern",          "items",         "prefixItems",   "additionalItems", "minItems",
      "maxItems",         "uniqueItems",   "properties",    "required",      "additionalProperties",
      "patternProperties", "propertyNames", "minProperties", "maxProperties", "dependentRequired",
      "allOf",            "anyOf",         "oneOf",         "not",           "if",
      "then",             "else",          "$dynamicRef",   "$dynamicAnchor", "contentSchema",
      "contains",         "minContains",   "maxContains",   "unevaluatedItems", "unevaluatedProperties",
      "dependentSchemas", "dependencies",
  };
  // The comparison is exact and case-sensitive, and an unlisted name gives false.
  for (auto k : kKeywords) {
    if (k == name) return true;
  }
  return false;
}

std::string_view KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "boolean";
    case Value::Kind::Number: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  // Reached only when k holds none of the kinds above.
  return "value";
}

// Escaping character by character means an inserted "~" is never escaped again: the segment
// "a/b~c" appends "/a~1b~0c". An empty segment appends just "/", which is the pointer token of a
// member named "".
void AppendPointer(std::string& path, std::string_view segment) {
  path += '/';
  for (char c : segment) {
    if (c == '~') {
      path += "~0";
    } else if (c == '/') {
      path += "~1";
    } else {
      path += c;
    }
  }
}

std::string Where(const std::string& path) {
  return path.empty() ? std::string("schema") : "schema at " + base::Quote(path);
}

}  // namespace internal::jsonschema
