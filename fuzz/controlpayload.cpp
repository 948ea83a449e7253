// The member scan behind the control route's request log lines: the ids of
// a request's payload and a block event's type, read from whatever a client
// sent. Checked: no crash, and a member is named only when the payload is
// an object whose member holds exactly that string (the first one, when a
// member comes twice).
#include <cstdint>
#include <string>

#include "fuzz/oracle.h"
#include "internal/jsonscan/jsonscan.h"
#include "internal/server/http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload = fuzz::AsText(data, size);
  auto ids = internal::server::http::controlPayloadIDs(payload);
  const std::pair<std::string_view, const std::string*> members[] = {
      {"session_id", &ids.sessionID}, {"window_id", &ids.windowID}, {"block_id", &ids.blockID}};
  for (const auto& [name, got] : members) {
    if (got->empty()) continue;
    internal::jsonscan::TopLevelField f[] = {{.Name = name}};
    FUZZ_CHECK(internal::jsonscan::TopLevelFields(payload, f) && f[0].Found, "{} named in {}", name,
               fuzz::Show(payload));
    if (f[0].Duplicate) continue;
    auto want = internal::jsonscan::TopLevelString(payload, name);
    FUZZ_CHECK(want && *want == *got, "{} named {} for {}", name, fuzz::Show(*got), fuzz::Show(payload));
  }
  if (auto t = internal::server::http::controlBlockEventType(payload)) {
    auto ev = internal::jsonscan::TopLevelValue(payload, "event");
    FUZZ_CHECK(ev.has_value(), "an event type without an event member in {}", fuzz::Show(payload));
    auto want = internal::jsonscan::TopLevelString(*ev, "type");
    FUZZ_CHECK(want && *want == *t, "event type {} for {}", fuzz::Show(*t), fuzz::Show(payload));
  }
  return 0;
}
