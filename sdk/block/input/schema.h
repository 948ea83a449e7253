// The JSON Schemas of the input types whose JSON form is a text: the server
// puts them in place of the types when it generates the schemas of methods
// whose records hold them (such as client.key).
#pragma once

#include "internal/jsonschema/schema.h"

namespace sdk::block::input {

// Each call gives a fresh schema object, so that callers may place it in a
// tree of their own.
internal::jsonschema::SchemaPtr KeySchema();         // the 176 key names, in value order
internal::jsonschema::SchemaPtr ModsSchema();        // modifier names joined by "+"
internal::jsonschema::SchemaPtr KeyActionSchema();   // "press", "release", "repeat"
internal::jsonschema::SchemaPtr KeyBindingSchema();  // binding text

}  // namespace sdk::block::input
