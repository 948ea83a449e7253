// Hostile JSON Schemas and hostile values for them.
//
// The input is a schema document, then a NUL byte, then an instance (JSON
// text holds no raw NUL, so the split is never ambiguous). Without a NUL the
// document is checked against itself. Checked:
//   - Read and FromValue(Parse) take the same documents and give the same
//     schema;
//   - a schema that reads writes, and write, read, write gives the same
//     bytes; a clone writes the same bytes;
//   - the schema read back from its own text resolves exactly when the
//     original does, and gives every instance the same verdict;
//   - Resolve and Validate finish: the validator's step budget bounds the
//     work, and the fuzzer's timeout reports an input that escapes it.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "fuzz/oracle.h"
#include "internal/jsonschema/schema.h"

namespace {

namespace jsonschema = internal::jsonschema;
using fuzz::Show;

void CheckSchema(std::string_view doc, std::string_view instance) {
  auto schema = jsonschema::Read(doc);

  if (auto generic = base::json::Parse(doc)) {
    auto from_value = jsonschema::FromValue(*generic);
    FUZZ_CHECK(from_value.has_value() == schema.has_value(), "Read {} {}, FromValue {} it ({})",
               schema ? "takes" : "refuses", Show(doc), from_value ? "takes" : "refuses",
               schema ? from_value.error().message() : schema.error().message());
    if (schema) {
      auto a = jsonschema::Write(**schema);
      auto b = jsonschema::Write(**from_value);
      FUZZ_CHECK(a.has_value() == b.has_value() && (!a || *a == *b), "Read and FromValue give different schemas for {}",
                 Show(doc));
    }
  }
  if (!schema) return;
  const jsonschema::Schema& s = **schema;

  auto w1 = jsonschema::Write(s);
  FUZZ_CHECK(w1.has_value(), "the schema {} reads but does not write: {}", Show(doc), w1.error());
  auto back = jsonschema::Read(*w1);
  FUZZ_CHECK(back.has_value(), "the written schema {} does not read: {} (from {})", Show(*w1), back.error(), Show(doc));
  auto w2 = jsonschema::Write(**back);
  FUZZ_CHECK(w2.has_value() && *w2 == *w1, "schema write, read, write is not stable: {} then {} (from {})", Show(*w1),
             Show(w2 ? *w2 : w2.error().message()), Show(doc));
  auto clone = jsonschema::Write(*s.Clone());
  FUZZ_CHECK(clone.has_value() && *clone == *w1, "the clone of {} writes {}", Show(*w1),
             Show(clone ? *clone : clone.error().message()));

  auto resolved = jsonschema::Resolve(s);
  auto resolved_back = jsonschema::Resolve(**back);
  FUZZ_CHECK(resolved.has_value() == resolved_back.has_value(),
             "{} resolves: {}; its written form {} resolves: {}", Show(doc),
             resolved ? "yes" : resolved.error().message(), Show(*w1),
             resolved_back ? "yes" : resolved_back.error().message());
  if (!resolved) return;

  auto value = base::json::Parse(instance);
  if (!value) return;
  base::Error verdict = resolved->Validate(*value);
  base::Error verdict_back = resolved_back->Validate(*value);
  FUZZ_CHECK(!verdict == !verdict_back, "{} {} {}; its written form {} {}", Show(doc),
             verdict ? "refuses" : "accepts", Show(instance), Show(*w1),
             verdict_back ? "refuses: " + verdict_back.message() : std::string("accepts"));
  if (verdict) {
    FUZZ_CHECK(base::As<jsonschema::ValidationError>(verdict) != nullptr, "Validate fails with no ValidationError: {}",
               verdict);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::AsText(data, size);
  const size_t nul = input.find('\0');
  const std::string_view doc = input.substr(0, nul);
  const std::string_view instance = nul == std::string_view::npos ? doc : input.substr(nul + 1);
  CheckSchema(doc, instance);
  return 0;
}
