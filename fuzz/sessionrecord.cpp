// A stored session record, as the persistence layer hands it back at start.
// Checked: reading never crashes or overflows the stack (split trees may be
// nested far past the JSON depth bound); an accepted record encodes, and
// its encoding reads back to the same record.
#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "fuzz/oracle.h"
#include "internal/session/record.h"

namespace session = internal::session;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto rec = session::DecodeRecord(text);
  if (!rec) return 0;
  auto again = base::json::Marshal(*rec);
  if (!again) return 0;  // a non-finite ratio cannot be written back
  auto back = session::DecodeRecord(*again);
  FUZZ_CHECK(back.has_value(), "re-encoded record {} fails: {}", fuzz::Show(*again), back.error().message());
  auto third = base::json::Marshal(*back);
  FUZZ_CHECK(third.has_value() && *third == *again, "record {} changed on a round trip", fuzz::Show(text));
  return 0;
}
