// Relay-list documents as the endpoint (or a man in the middle of a broken
// deployment) serves them.
//
// Checked: an accepted list has relays of distinct IDs 1 to 65535, at least
// one not retired, normalised host names, ports in range and clean names,
// a clean message and a maximum age within its bounds; a refusal has a
// message.
#include <cstdint>
#include <set>
#include <string_view>

#include "fuzz/oracle.h"
#include "internal/pairing/relaylist/list.h"
#include "internal/termtext/termtext.h"

namespace relaylist = internal::pairing::relaylist;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  auto list = relaylist::Parse(text);
  if (!list) {
    FUZZ_CHECK(!list.error().message().empty(), "refusal of {} has no message", fuzz::Show(text));
    return 0;
  }
  std::set<int> ids;
  bool usable = false;
  for (const relaylist::Relay& r : list->Relays) {
    FUZZ_CHECK(r.ID >= 1 && r.ID <= 65535 && ids.insert(r.ID).second, "{} gives relay ID {} badly", fuzz::Show(text),
               r.ID);
    FUZZ_CHECK(relaylist::normalizeHost(r.Host) == r.Host, "{} gives the host {}", fuzz::Show(text),
               fuzz::Show(r.Host));
    FUZZ_CHECK(r.Port >= 1 && r.Port <= 65535 && r.STUNPort >= 1 && r.STUNPort <= 65535, "{} gives ports {} {}",
               fuzz::Show(text), r.Port, r.STUNPort);
    FUZZ_CHECK(internal::termtext::Clean(r.Name, 64) == r.Name, "{} gives the name {}", fuzz::Show(text),
               fuzz::Show(r.Name));
    usable |= r.State != relaylist::State::kRetired;
  }
  FUZZ_CHECK(usable, "{} gives a list of retired relays only", fuzz::Show(text));
  FUZZ_CHECK(internal::termtext::Clean(list->Message, 1024) == list->Message, "{} gives the message {}",
             fuzz::Show(text), fuzz::Show(list->Message));
  FUZZ_CHECK(list->MaxAge >= relaylist::kMinMaxAge && list->MaxAge <= relaylist::kMaxMaxAge,
             "{} gives a maximum age of {} ns", fuzz::Show(text), list->MaxAge.count());
  return 0;
}
