// A key event's payload, read by the scanner and by the record reader.
// Checked: whenever the scanner takes a text, the reader takes it too and
// gives the same event; the block.event payload decoder, which tries the
// scanner first, fails exactly when the reader fails and gives its event;
// block.event's one walk, reading the payload in place, gives the reader's
// event whenever it takes the payload.
#include <cstdint>
#include <string>
#include <variant>

#include "base/json/json.h"
#include "fuzz/oracle.h"
#include "internal/server/registry/routing.h"

namespace server = internal::server;
namespace input = sdk::block::input;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  input::KeyEvent want;
  base::Error err = base::json::Unmarshal(text, want);
  if (auto got = server::scanKeyEventPayload(text)) {
    FUZZ_CHECK(!err, "the scanner takes {}, which the reader refuses: {}", fuzz::Show(text), err.message());
    FUZZ_CHECK(*got == want, "key payload {}: the scanner and the reader give different events", fuzz::Show(text));
  }
  auto ev = server::decodeBlockEventPayload("key", text);
  FUZZ_CHECK(bool(ev) == !err, "key payload {}: the event decoder and the reader disagree", fuzz::Show(text));
  if (ev) {
    const auto* key = std::get_if<input::KeyEvent>(&*ev);
    FUZZ_CHECK(key && *key == want, "key payload {}: the event decoder gives another event", fuzz::Show(text));
  }
  // The same payload inside block.event's arguments, read in the one walk.
  std::string args = R"({"session_id":null,"event":{"type":"key","payload":)";
  args.append(text);
  args += "}}";
  server::DecodedBlockEvent one;
  if (server::decodeBlockEventInputOnePass(args, one)) {
    FUZZ_CHECK(!err, "the one walk takes the payload {}, which the reader refuses: {}", fuzz::Show(text),
               err.message());
    const auto* key = one.ev ? std::get_if<input::KeyEvent>(&*one.ev) : nullptr;
    FUZZ_CHECK(key && *key == want, "key payload {}: the one walk gives another event", fuzz::Show(text));
  }
  return 0;
}
