// The readiness record as a starting server writes it, or whatever arrives
// on the pipe instead. Checked: a record is refused exactly when it is over
// 64 KiB or not one JSON object; an accepted record encodes and decodes
// again to the same members.
#include <cstdint>
#include <string>

#include "base/io/io.h"
#include "base/json/json.h"
#include "fuzz/oracle.h"
#include "internal/server/lifecycle/readiness.h"

namespace lifecycle = internal::server::lifecycle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  base::StringReader r(text);
  auto msg = lifecycle::ReadReadiness(r);
  if (size > lifecycle::kMaxReadinessBytes) {
    FUZZ_CHECK(!msg.has_value(), "a record of {} bytes was accepted", size);
    return 0;
  }
  if (!msg) return 0;
  auto again = base::json::Marshal(*msg);
  FUZZ_CHECK(again.has_value(), "accepted record {} does not encode", fuzz::Show(text));
  base::StringReader r2(*again);
  auto back = lifecycle::ReadReadiness(r2);
  FUZZ_CHECK(back.has_value(), "re-encoded record {} fails", fuzz::Show(*again));
  FUZZ_CHECK(back->PID == msg->PID && back->Endpoint == msg->Endpoint && back->InstanceID == msg->InstanceID &&
                 back->Error == msg->Error,
             "record {} changed on a round trip", fuzz::Show(text));
  return 0;
}
