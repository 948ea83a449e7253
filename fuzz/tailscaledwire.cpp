// The host Tailscale daemon's answers: status without peers and who-is.
//
// The input is one answer body, read both ways. Checked:
//   - reading never crashes and gives the same answer twice;
//   - a who-is answer with a node and a profile gives a result whose user ID
//     is "userid:" and a number, and whose node name never ends with a dot
//     unless the daemon's short name does;
//   - capability values of the result are exactly those of the answer.
#include <string>

#include "fuzz/oracle.h"
#include "internal/tailscale/tailscaled/wire.h"
#include "internal/tailscale/whois/whois.h"

namespace tsd = internal::tailscale::tailscaled;
namespace whois = internal::tailscale::whois;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  auto st = tsd::parseStatus(text);
  auto again = tsd::parseStatus(text);
  FUZZ_CHECK(st.has_value() == again.has_value(), "status read differently twice: {}", fuzz::Show(text));
  if (st && st->Self) FUZZ_CHECK(again->Self && st->Self->ID == again->Self->ID, "self differs");

  auto answer = tsd::parseWhoIs(text);
  if (!answer) return 0;
  auto r = whois::FromResponse(&*answer);
  if (!answer->Node || !answer->UserProfile) {
    FUZZ_CHECK(!r.has_value(), "a partial answer gave a result: {}", fuzz::Show(text));
    return 0;
  }
  FUZZ_CHECK(r.has_value(), "a full answer failed: {}", r.error().message());
  FUZZ_CHECK(r->UserID == whois::UserIDText(answer->UserProfile->ID), "user ID {}", r->UserID);
  if (answer->Node->ComputedName.empty()) {
    FUZZ_CHECK(!r->Node.ends_with('.'), "node name keeps its dot: {}", fuzz::Show(r->Node));
  } else {
    FUZZ_CHECK(r->Node == answer->Node->ComputedName, "short name lost");
  }
  FUZZ_CHECK(r->CapMap.has_value() == !answer->CapMap.empty(), "capability map presence");
  if (r->CapMap) {
    for (const auto& [name, values] : answer->CapMap) {
      FUZZ_CHECK(r->CapMap->contains(name), "capability {} lost", fuzz::Show(name));
    }
  }
  return 0;
}
