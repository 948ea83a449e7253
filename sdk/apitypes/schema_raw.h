// SchemaFromRaw turns a JSON Schema received as text (a block's description
// from another program) back into a schema object.
#pragma once

#include <string_view>

#include "base/error.h"
#include "internal/jsonschema/schema.h"

namespace sdk::apitypes {

// Empty text gives no schema (null) and no error; otherwise the text must be
// true, false or a schema object whose known keywords have the right kinds.
// Keywords the reader does not know are kept and written back.
base::Result<internal::jsonschema::SchemaPtr> SchemaFromRaw(std::string_view raw);

}  // namespace sdk::apitypes
