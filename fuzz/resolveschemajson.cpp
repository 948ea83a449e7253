// Action argument schemas as clients and plug-ins send them.
//
// The input is a schema's JSON text. Checked: resolution gives a schema or
// an error in bounded time and stack, the reference check agrees with it,
// and a resolved schema checks an empty object without a crash.
#include <cstdint>
#include <string>

#include "fuzz/oracle.h"
#include "internal/jsonschema/schema.h"
#include "internal/keymap/schemas.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto resolved = ::internal::keymap::ResolveSchemaJSON(text);
  auto schema = ::internal::jsonschema::Read(text);
  if (!schema) {
    FUZZ_CHECK(!resolved.has_value(), "a schema that does not read resolved");
    return 0;
  }
  base::Error refs = ::internal::keymap::checkSchemaRefs(**schema);
  if (refs) {
    FUZZ_CHECK(!resolved.has_value(), "resolved despite: {}", refs.message());
    FUZZ_CHECK(resolved.error().message() == refs.message(), "the reference check's error is not the one given");
    return 0;
  }
  if (resolved) (void)::internal::keymap::validateArgs("a", *resolved, "{}");
  return 0;
}
