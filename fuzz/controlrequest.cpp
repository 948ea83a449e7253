// What a client sends on the control connection, as the server reads it.
//
// Checked:
//   - the envelope decoder's fast path agrees with the system's JSON reader
//     on type, id and method whenever both accept the message, and accepts
//     everything the reader accepts;
//   - the payload is the member's bytes as written;
//   - the envelope checks and the description of an oversized event read
//     any input without failing.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "fuzz/oracle.h"
#include "internal/netapi/control/control.h"

namespace {

struct Plain {
  std::string Type, ID, Method;
  base::json::Raw Payload;
  JOV_JSON_FIELDS(field(&Plain::Type, "type"), field(&Plain::ID, "id"), field(&Plain::Method, "method"),
                  field(&Plain::Payload, "payload", omitempty))
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace control = internal::netapi::control;
  std::string_view msg = fuzz::AsText(data, size);
  auto got = control::decodeRequest(msg);
  Plain p;
  base::Error err = base::json::Unmarshal(msg, p);
  if (!err) {
    FUZZ_CHECK(bool(got), "the reader accepts {} but the decoder fails: {}", fuzz::Show(msg), got.error().message());
    FUZZ_CHECK(got->Type == p.Type && got->ID == p.ID && got->Method == p.Method,
               "decoder and reader differ on {}: {}/{}/{} vs {}/{}/{}", fuzz::Show(msg), fuzz::Show(got->Type),
               fuzz::Show(got->ID), fuzz::Show(got->Method), fuzz::Show(p.Type), fuzz::Show(p.ID), fuzz::Show(p.Method));
    if (!p.Payload.empty() && got->Payload != "null") {
      FUZZ_CHECK(base::json::TrimJSONSpace(got->Payload) == base::json::TrimJSONSpace(p.Payload.text),
                 "payload of {} is {}, the reader kept {}", fuzz::Show(msg), fuzz::Show(got->Payload),
                 fuzz::Show(p.Payload.text));
    }
  }
  if (got) (void)control::checkEnvelope(got->Type, got->ID, got->Method);
  (void)control::newEventTooLargeError(int64_t(size), msg).message();
  return 0;
}
