// The event envelope a block plug-in sends on its control connection: the
// plug-in is another program, so every byte of it is outside input.
//
// Checked:
//   - what DecodeEvent accepts writes again, and its writing is a fixed
//     point: read back and written again it gives the same bytes;
//   - an event of a type this side does not know keeps its type and payload
//     byte for byte when written again;
//   - a refused read leaves a JSONEvent holder as it was.
#include <string>
#include <string_view>

#include "fuzz/oracle.h"
#include "sdk/blockserver/apitypes/apitypes.h"

namespace bt = sdk::blockserver::apitypes;
using fuzz::Show;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  auto ev = bt::DecodeEvent(text);
  bt::JSONEvent marker(bt::Closed{});
  bt::JSONEvent holder = marker;
  base::Error err = holder.UnmarshalJSON(text);
  FUZZ_CHECK(bool(err) == !ev, "DecodeEvent and UnmarshalJSON disagree on {}", Show(text));
  if (!ev) {
    FUZZ_CHECK(holder == marker, "a refused read changed its holder: {}", Show(text));
    return 0;
  }
  auto once = bt::JSONEvent(*ev).MarshalJSON();
  FUZZ_CHECK(bool(once), "an accepted event does not write again: {} ({})", Show(text), once.error().message());
  auto again = bt::DecodeEvent(*once);
  FUZZ_CHECK(bool(again), "a written event does not read back: {} ({})", Show(*once), again.error().message());
  auto twice = bt::JSONEvent(*again).MarshalJSON();
  FUZZ_CHECK(twice && *twice == *once, "event writing is not a fixed point: {} then {}", Show(*once),
             twice ? Show(*twice) : twice.error().message());
  if (const auto* u = std::get_if<bt::UnknownEvent>(&*ev)) {
    const auto* back = std::get_if<bt::UnknownEvent>(&*again);
    FUZZ_CHECK(back && back->Type == u->Type && back->Payload == u->Payload,
               "an unknown event changed on its way through: {} then {}", Show(text), Show(*once));
  }
  return 0;
}
