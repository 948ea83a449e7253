// The idempotency key of a request's arguments. Checked: a key is never
// longer than 128 bytes; it agrees with the document reader whenever the
// arguments are a JSON object with the member written once, in plain lower
// case; malformed or hostile text never crashes the reader.
#include <algorithm>
#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "fuzz/oracle.h"
#include "internal/server/requests/idempotency.h"

namespace server = internal::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  auto got = server::requestIdempotencyKey(text);
  if (got) FUZZ_CHECK(got->size() <= 128, "key of {} bytes from {}", got->size(), fuzz::Show(text));
  base::json::Value doc;
  if (base::json::Unmarshal(text, doc) || !doc.is_object()) return 0;
  int named = 0, folded = 0;
  const base::json::Value* member = nullptr;
  for (const auto& [name, value] : doc.as_object()) {
    if (name == "idempotency_key") {
      named++;
      member = &value;
    } else if (name.size() == 15 || std::any_of(name.begin(), name.end(), [](char c) { return c & 0x80; })) {
      folded++;  // may match without regard to case: the scanner decides
    }
  }
  if (named != 1 || folded) return 0;
  if (member->is_null()) {
    FUZZ_CHECK(got && got->empty(), "null key in {} is not \"no key\"", fuzz::Show(text));
  } else if (!member->is_string()) {
    FUZZ_CHECK(!got, "a key that is no string is taken in {}", fuzz::Show(text));
  } else if (member->as_string().size() > 128) {
    FUZZ_CHECK(!got, "a key of {} bytes is taken in {}", member->as_string().size(), fuzz::Show(text));
  } else {
    FUZZ_CHECK(got && *got == member->as_string(), "the key of {} differs from the reader's", fuzz::Show(text));
  }
  return 0;
}
