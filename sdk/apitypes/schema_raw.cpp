/*
 * Reads JSON Schema text through the jsonschema reader, and answers empty text itself with a null
 * schema.
 */
#include "sdk/apitypes/schema_raw.h"

namespace sdk::apitypes {

base::Result<internal::jsonschema::SchemaPtr> SchemaFromRaw(std::string_view raw) {
  if (raw.empty()) return internal::jsonschema::SchemaPtr();
  return internal::jsonschema::Read(raw);
}

}  // namespace sdk::apitypes
