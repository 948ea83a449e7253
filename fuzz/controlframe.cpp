// What a server sends on the control connection, as the client reads it.
//
// The first byte picks the server's API revision (0 to 31); the rest is one
// control message. Checked:
//   - decoding refuses exactly what the connection must refuse: invalid
//     UTF-8 with 1007, anything else with 1002 and its reason; an accepted
//     event has a payload, an accepted response an id, and a response with an
//     error object no payload;
//   - an accepted event translated up from that revision keeps its seq and
//     type, is queued as the very bytes that arrived when nothing applies,
//     and is still one JSON value when its bytes were rebuilt;
//   - at the newest revision translation changes no byte;
//   - an accepted frame's payload is text a reader told it was checked
//     reads as a checking reader does (a capture's reply is read so).
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/text/utf8.h"
#include "fuzz/oracle.h"
#include "sdk/apiclient/frames.h"
#include "sdk/apihistory/apihistory.h"

namespace {

namespace apiclient = sdk::apiclient;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto& history = sdk::apihistory::History();
  sdk::compat::Revision rev(data[0] % 32);
  std::string_view msg = fuzz::AsText(data + 1, size - 1);

  apiclient::detail::FrameFault fault;
  auto frame = apiclient::detail::DecodeFrame(std::string(msg), &fault);
  if (!frame) {
    if (!base::ValidString(msg)) {
      FUZZ_CHECK(fault.status == 1007, "invalid UTF-8 closed with {}", fault.status);
    } else {
      FUZZ_CHECK(fault.status == 1002, "refusal closed with {}: {}", fault.status, frame.error().message());
      FUZZ_CHECK(fault.reason == "malformed control frame" || fault.reason == "malformed control envelope",
                 "reason {}", fuzz::Show(fault.reason));
    }
    return 0;
  }
  FUZZ_CHECK(base::ValidString(msg), "accepted invalid UTF-8 {}", fuzz::Show(msg));
  if (!frame->Payload.empty()) {
    const std::string& payload = frame->Payload.text;
    base::json::Reader a(payload), b(payload);
    b.checked_text(true);
    const bool skipped = !a.skip() && !a.finish();
    FUZZ_CHECK(skipped, "accepted payload {} does not read whole", fuzz::Show(payload));
    FUZZ_CHECK(!b.skip() && !b.finish() && b.offset() == a.offset(), "payload {} read as checked differs",
               fuzz::Show(payload));
  }
  if (frame->Type == "response") {
    FUZZ_CHECK(!frame->ID.empty(), "response without id accepted: {}", fuzz::Show(msg));
    if (frame->Error) FUZZ_CHECK(frame->Payload.empty(), "error response kept its payload: {}", fuzz::Show(msg));
  }
  if (frame->Type != "event") return 0;
  FUZZ_CHECK(!frame->Payload.empty(), "event without payload accepted: {}", fuzz::Show(msg));

  const std::string before = frame->Payload.text;
  const uint64_t seq = frame->Seq;
  auto newest = apiclient::detail::UpgradeEvent(history, history.Range().Max, *frame);
  FUZZ_CHECK(newest && newest->Payload.text == before, "the newest revision changed {}", fuzz::Show(before));

  auto up = apiclient::detail::UpgradeEvent(history, rev, std::move(*frame));
  if (!up) return 0;  // did not exist at rev
  FUZZ_CHECK(up->Seq == seq && up->Type == "event", "envelope changed for {}", fuzz::Show(before));
  if (up->Payload.text != before) {
    auto parsed_before = base::json::Parse(before);
    if (parsed_before) {
      auto parsed = base::json::Parse(up->Payload.text);
      FUZZ_CHECK(parsed.has_value(), "rebuilt event is no JSON value: {} from {}", fuzz::Show(up->Payload.text),
                 fuzz::Show(before));
    }
  }
  return 0;
}
