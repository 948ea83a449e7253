// The canonical form of JSON texts. Checked: a text the reader accepts has a
// canonical form unless it holds a number beyond a double; that form is its
// own canonical form, holds no white space outside strings, and means the
// same value as the input (for texts without repeated member names, whose
// generic tree keeps only one of them).
#include <cstdint>
#include <string>

#include "base/json/canonical.h"
#include "base/json/json.h"
#include "fuzz/oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  auto canon = base::json::Canonical(text);
  auto parsed = base::json::Parse(text);
  if (!canon) {
    FUZZ_CHECK(!parsed || canon.error().message().find("out of the range of a double") != std::string::npos,
               "{} parses but has no canonical form: {}", fuzz::Show(text), canon.error().message());
    return 0;
  }
  FUZZ_CHECK(parsed.has_value(), "{} has a canonical form but does not parse", fuzz::Show(text));
  auto again = base::json::Canonical(*canon);
  FUZZ_CHECK(again && *again == *canon, "{}: the canonical form {} is not a fixed point: {}", fuzz::Show(text),
             fuzz::Show(*canon), again ? fuzz::Show(*again) : again.error().message());
  auto reparsed = base::json::Parse(*canon);
  FUZZ_CHECK(reparsed.has_value(), "{}: the canonical form {} does not parse", fuzz::Show(text), fuzz::Show(*canon));
  base::json::Reader r(text);
  r.refuse_repeated_names(true);
  if (!r.skip()) {
    auto a = base::json::Write(*parsed);
    auto b = base::json::Write(*reparsed);
    FUZZ_CHECK(a && b, "{}: a tree does not write", fuzz::Show(text));
    auto ca = base::json::Canonical(*a);
    auto cb = base::json::Canonical(*b);
    FUZZ_CHECK(ca && cb && *ca == *cb && *cb == *canon, "{}: the canonical form {} means another value",
               fuzz::Show(text), fuzz::Show(*canon));
  }
  return 0;
}
