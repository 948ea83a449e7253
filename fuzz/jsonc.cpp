// JSON with comments. Checked: a text that parses writes back byte for
// byte; its standard view reads with base/json and means the same value
// as the view of its view; adding a member to an object and removing it
// again gives the text back, and laid out it reads back as the same value.
#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "fuzz/oracle.h"
#include "internal/jsonc/jsonc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  auto v = internal::jsonc::Parse(text);
  if (!v) return 0;
  FUZZ_CHECK(v->Write() == text, "{} writes back as {}", fuzz::Show(text), fuzz::Show(v->Write()));
  const std::string view = v->Standard();
  auto parsed = base::json::Parse(view);
  FUZZ_CHECK(parsed.has_value(), "{}: the standard view {} does not parse: {}", fuzz::Show(text), fuzz::Show(view),
             parsed ? std::string() : parsed.error().message());
  auto again = internal::jsonc::Parse(view);
  FUZZ_CHECK(again && again->Standard() == view && again->IsStandard(), "{}: the view {} is not its own view",
             fuzz::Show(text), fuzz::Show(view));
  if (v->is_object() && v->Find(std::string("/\0jov", 5)) == nullptr) {
    internal::jsonc::Value copy = *v;
    base::Error add = copy.Patch(R"([{"op":"add","path":"/\u0000jov","value":{"x":[1,2]}}])");
    FUZZ_CHECK(!add, "{}: adding a member failed: {}", fuzz::Show(text), add.message());
    internal::jsonc::Value laid = copy;
    internal::jsonc::Format(laid, "  ");
    auto reread = internal::jsonc::Parse(laid.Write());
    FUZZ_CHECK(reread && reread->Standard() == copy.Standard(), "{}: the added member laid out reads as {}",
               fuzz::Show(text), fuzz::Show(laid.Write()));
    base::Error remove = copy.Patch(R"([{"op":"remove","path":"/\u0000jov"}])");
    FUZZ_CHECK(!remove, "{}: removing the member failed: {}", fuzz::Show(text), remove.message());
    FUZZ_CHECK(copy.Write() == text, "{}: add and remove gave {}", fuzz::Show(text), fuzz::Show(copy.Write()));
  }
  return 0;
}
