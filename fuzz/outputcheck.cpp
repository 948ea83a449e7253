// The output check over a result's text against reading the text into a
// generic value and validating that: the same verdict and the same words,
// for hostile schemas and hostile results alike.
//
// The input is a schema document, then a NUL byte, then the result's text
// (JSON text holds no raw NUL, so the split is never ambiguous). Without a
// NUL the document is checked against itself. A result that reads is also
// written again and checked as a record, the way a method's result is.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "fuzz/oracle.h"
#include "internal/jsonschema/schema.h"
#include "sdk/block/api/handler.h"

namespace {

namespace api = sdk::block::api;
namespace jsonschema = internal::jsonschema;
using fuzz::Show;

std::string ReadAndValidate(const jsonschema::Resolved& schema, std::string_view text) {
  auto value = base::json::Parse(text);
  if (!value) return base::Errorf("preparing output for validation: {}", value.error()).message();
  if (base::Error err = schema.Validate(*value)) return base::Errorf("validating output: {}", err).message();
  return "";
}

void Check(std::string_view doc, std::string_view result) {
  auto schema = jsonschema::Read(doc);
  if (!schema) return;
  auto resolved = jsonschema::Resolve(**schema);
  if (!resolved) return;

  const std::string want = ReadAndValidate(*resolved, result);
  base::Error err = api::detail::ValidateOutput(*resolved, api::Input::RawJSON(result));
  const std::string got = err ? err.message() : "";
  FUZZ_CHECK(got == want, "schema {} on {}: the text check says {}, reading the value says {}", Show(doc),
             Show(result), Show(got), Show(want));

  auto value = base::json::Parse(result);
  if (!value) return;
  std::string written;
  err = api::detail::ValidateOutput(*resolved, api::Input(*value), &written);
  auto text = base::json::Write(*value);
  if (!text) return;
  const std::string want_written = ReadAndValidate(*resolved, *text);
  const std::string got_written = err ? err.message() : "";
  FUZZ_CHECK(got_written == want_written, "schema {} on the record {}: the text check says {}, reading says {}",
             Show(doc), Show(*text), Show(got_written), Show(want_written));
  FUZZ_CHECK(err || written == *text, "the check of {} handed on {}", Show(*text), Show(written));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::AsText(data, size);
  const size_t nul = input.find('\0');
  const std::string_view doc = input.substr(0, nul);
  const std::string_view result = nul == std::string_view::npos ? doc : input.substr(nul + 1);
  Check(doc, result);
  return 0;
}
