// The envelopes of events to blocks and actions from blocks, the focus
// action, and creation options: what a plug-in or a client hands a block
// across a process boundary.
//
// The input is one JSON text, read as an event envelope, an action envelope,
// a focus action and options of a small record. Checked:
//   - what a reader accepted writes again, and its writing is a fixed point:
//     read back and written again it gives the same bytes;
//   - a refused read leaves the holder as it was;
//   - a focus action read is 0 or 1;
//   - options the strict decoder accepts, the lax one accepts as the same
//     record.
#include <string>
#include <string_view>

#include "fuzz/oracle.h"
#include "sdk/block/action/action.h"
#include "sdk/block/event/event.h"
#include "sdk/block/options.h"

namespace {

namespace action = sdk::block::action;
namespace event = sdk::block::event;
using fuzz::Show;

struct Opts {
  std::string name;
  int32_t count = 0;
  std::vector<std::string> tags;
  bool operator==(const Opts&) const = default;
  JOV_JSON_FIELDS(field(&Opts::name, "name"), field(&Opts::count, "count"), field(&Opts::tags, "tags"))
};

template <class Holder>
void CheckEnvelope(std::string_view what, std::string_view text, const Holder& marker) {
  Holder h = marker;
  base::Error err = h.UnmarshalJSON(text);
  if (err) {
    FUZZ_CHECK(h == marker, "a refused {} read changed its holder: {}", what, Show(text));
    return;
  }
  auto once = h.MarshalJSON();
  FUZZ_CHECK(bool(once), "an accepted {} does not write again: {} ({})", what, Show(text), once.error().message());
  Holder again;
  base::Error err2 = again.UnmarshalJSON(*once);
  FUZZ_CHECK(!err2, "a written {} does not read back: {} ({})", what, Show(*once), err2.message());
  auto twice = again.MarshalJSON();
  FUZZ_CHECK(twice && *twice == *once, "{} writing is not a fixed point: {} then {}", what, Show(*once),
             twice ? Show(*twice) : twice.error().message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  CheckEnvelope("event", text, event::JSONEvent(event::CreatorChanged{}));
  CheckEnvelope("action", text, action::JSONAction(action::CheckpointAction{}));

  event::FocusAction a = event::FocusAction(7);
  if (!event::UnmarshalJSON(text, a)) {
    FUZZ_CHECK(a == event::FocusAction::In || a == event::FocusAction::Out, "focus action {} read from {}", int(a),
               Show(text));
  }

  auto options = sdk::block::Options::JSON(std::string(text));
  auto strict = sdk::block::DecodeOptionsStrict<Opts>(options);
  auto lax = sdk::block::DecodeOptions<Opts>(options);
  if (strict) {
    FUZZ_CHECK(lax && *lax == *strict, "strict options accepted but lax ones differ: {}", Show(text));
  }
  return 0;
}
