// The trust rule decoder of program resume (trust::DecodeRule).
//
// The input is a rule's JSON value. Checked:
//   - it decodes, or fails with a RuleError naming the rule;
//   - a decoded rule passes validation and is written by EncodeRule, whose
//     output decodes to the same rule and is written again the same way.
#include <cstdint>
#include <string>

#include "fuzz/oracle.h"
#include "internal/programresume/trust/trust.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace trust = internal::programresume::trust;
  const std::string_view text = fuzz::AsText(data, size);
  auto rule = trust::DecodeRule("fuzz", text);
  if (!rule) {
    auto* re = base::As<trust::RuleError>(rule.error());
    FUZZ_CHECK(re != nullptr && re->Name == "fuzz", "{} for {}", rule.error().message(), fuzz::Show(text));
    FUZZ_CHECK(rule.error().message().starts_with("resume.trust.fuzz: "), "{}", rule.error().message());
    return 0;
  }
  FUZZ_CHECK(!trust::validate(*rule), "{} decoded but fails validation", fuzz::Show(text));
  auto json = trust::EncodeRule(*rule);
  FUZZ_CHECK(json.has_value(), "{} decoded but does not encode: {}", fuzz::Show(text), json.error().message());
  auto back = trust::DecodeRule("fuzz", *json);
  FUZZ_CHECK(back.has_value(), "{} (from {}) does not decode: {}", fuzz::Show(*json), fuzz::Show(text),
             back.error().message());
  FUZZ_CHECK(*back == *rule, "{} decodes to another rule than {}", fuzz::Show(*json), fuzz::Show(text));
  auto again = trust::EncodeRule(*back);
  FUZZ_CHECK(again.has_value() && *again == *json, "{} is written differently the second time", fuzz::Show(*json));
  return 0;
}
