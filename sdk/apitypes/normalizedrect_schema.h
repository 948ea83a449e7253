// The input schema of a NormalizedRect (sdk/apitypes/normalizedrect.h), apart
// from the type itself so that the records holding rectangles do not bring
// the schema library to everyone who includes them.
#pragma once

#include "internal/jsonschema/schema.h"

namespace sdk::apitypes {

// The input schema of a rectangle: either of its two forms. A new object on
// every call.
internal::jsonschema::SchemaPtr NormalizedRectInputSchema();

}  // namespace sdk::apitypes
