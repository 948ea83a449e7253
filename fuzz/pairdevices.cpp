// devices.json as another version, an editor or a damaged disk left it.
//
// Checked: an accepted file names distinct, non-zero device keys with clean
// names; its rewrite reads back to the same devices and rewrites to itself,
// so nothing drifts from one rewrite to the next; a refusal has a message.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/oracle.h"
#include "internal/pairing/devices.h"
#include "internal/termtext/termtext.h"

namespace pairing = internal::pairing;

namespace {

std::vector<pairing::Device> UsableDevices(const pairing::deviceList& list) {
  std::vector<pairing::Device> out;
  for (const auto& e : list.entries) {
    if (e.usable) out.push_back(e.device);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  auto list = pairing::parseDeviceList(text, "devices.json");
  if (!list) {
    FUZZ_CHECK(!list.error().message().empty(), "refusal of {} has no message", fuzz::Show(text));
    return 0;
  }
  std::vector<pairing::Device> devices = UsableDevices(*list);
  for (size_t i = 0; i < devices.size(); ++i) {
    FUZZ_CHECK(!devices[i].Key.IsZero(), "{} gives a device with the zero key", fuzz::Show(text));
    FUZZ_CHECK(internal::termtext::Clean(devices[i].Name, 64) == devices[i].Name, "{} gives the name {}",
               fuzz::Show(text), fuzz::Show(devices[i].Name));
    for (size_t j = 0; j < i; ++j) {
      FUZZ_CHECK(!(devices[j].Key == devices[i].Key), "{} gives one key twice", fuzz::Show(text));
    }
  }
  auto written = list->marshal();
  FUZZ_CHECK(written.has_value(), "{} does not write: {}", fuzz::Show(text), written.error().message());
  auto again = pairing::parseDeviceList(*written, "devices.json");
  FUZZ_CHECK(again.has_value(), "{} writes as {}, which fails: {}", fuzz::Show(text), fuzz::Show(*written),
             again.error().message());
  FUZZ_CHECK(UsableDevices(*again) == devices, "{} writes as {}, which names other devices", fuzz::Show(text),
             fuzz::Show(*written));
  FUZZ_CHECK(again->entries.size() == list->entries.size(), "{} writes as {}, which has other elements",
             fuzz::Show(text), fuzz::Show(*written));
  auto twice = again->marshal();
  FUZZ_CHECK(twice.has_value() && *twice == *written, "the rewrite of {} changes again: {}", fuzz::Show(*written),
             fuzz::Show(twice.value_or("")));
  return 0;
}
