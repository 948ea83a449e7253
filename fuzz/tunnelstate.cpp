// tunnel.json as another version, an editor or a damaged disk left it.
//
// Checked: an accepted state has non-zero keys, relay IDs 1 to 65535 each
// once and no closing ID among the relays; written again it reads back to
// the same state and the same text.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/oracle.h"
#include "internal/pairing/tunnel/state/state.h"

namespace tunnel = internal::pairing::tunnel;

namespace {

bool ValidIDs(const std::vector<int>& ids) {
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] < 1 || ids[i] > 65535) return false;
    if (std::find(ids.begin(), ids.begin() + std::ptrdiff_t(i), ids[i]) != ids.begin() + std::ptrdiff_t(i)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  auto st = tunnel::parseState(text, "tunnel.json");
  if (!st) {
    FUZZ_CHECK(!st.error().message().empty(), "refusal of {} has no message", fuzz::Show(text));
    return 0;
  }
  FUZZ_CHECK(!st->Key.IsZero() && !st->PresharedKey.IsZero(), "{} gives a zero key", fuzz::Show(text));
  FUZZ_CHECK(ValidIDs(st->Relays) && ValidIDs(st->Closing), "{} gives bad relay IDs", fuzz::Show(text));
  for (int id : st->Closing) {
    FUZZ_CHECK(std::find(st->Relays.begin(), st->Relays.end(), id) == st->Relays.end(),
               "{} gives {} as relay and closing", fuzz::Show(text), id);
  }
  std::string written = tunnel::marshalState(*st);
  auto again = tunnel::parseState(written, "tunnel.json");
  FUZZ_CHECK(again.has_value(), "{} writes as {}, which fails", fuzz::Show(text), fuzz::Show(written));
  FUZZ_CHECK(again->Key == st->Key && again->PresharedKey == st->PresharedKey && again->Relays == st->Relays &&
                 again->Closing == st->Closing,
             "{} writes as {}, which reads differently", fuzz::Show(text), fuzz::Show(written));
  FUZZ_CHECK(tunnel::marshalState(*again) == written, "the state of {} changes when written again", fuzz::Show(text));
  return 0;
}
