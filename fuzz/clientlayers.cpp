// The key-map layers a client sends with client.keymap.
//
// The input is a request's JSON text. Checked:
//   - the request gives layers or an error, never both, never a crash;
//   - a layer's index strings are stable: a binding's own keys, sent again
//     as a layer of their own, give the same index strings and key texts;
//   - a removal that takes a whole mode has a mode and no keys.
#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "fuzz/oracle.h"
#include "internal/keymap/layer.h"
#include "sdk/apitypes/client_methods.h"

namespace {

namespace apitypes = ::sdk::apitypes;
namespace keymap = ::internal::keymap;

void checkLayers(const std::vector<keymap::Layer>& layers) {
  for (const auto& l : layers) {
    apitypes::KeymapLayer again{.Name = l.Name};
    for (const auto& b : l.Entries) again.Bindings.push_back({.Keys = b.keys(), .Action = b.Action, .Mode = b.Mode});
    auto second = keymap::ClientLayers({.Overrides = {again}});
    FUZZ_CHECK(second.has_value(), "a layer's own keys are refused: {}", second.error().message());
    const auto& entries = second->Overrides.at(0).Entries;
    FUZZ_CHECK(entries.size() == l.Entries.size(), "{} bindings became {}", l.Entries.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      FUZZ_CHECK(entries[i].indexKey() == l.Entries[i].indexKey(), "index string of binding {} changed: {} then {}", i,
                 fuzz::Show(l.Entries[i].indexKey()), fuzz::Show(entries[i].indexKey()));
      FUZZ_CHECK(entries[i].keyString() == l.Entries[i].keyString(), "key text of binding {} changed", i);
    }
    for (const auto& r : l.Removals) {
      if (r.RemovesMode()) FUZZ_CHECK(!r.Mode.empty() && r.keys().size() == 1, "a mode removal without a mode");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  apitypes::ClientKeymapInput in;
  if (base::json::Unmarshal(fuzz::AsText(data, size), in)) return 0;
  auto got = keymap::ClientLayers(in);
  if (!got) {
    FUZZ_CHECK(!got.error().message().empty(), "an error without a message");
    return 0;
  }
  FUZZ_CHECK(got->Defaults.size() == in.Defaults.size() && got->Overrides.size() == in.Overrides.size(),
             "layers lost");
  checkLayers(got->Defaults);
  checkLayers(got->Overrides);
  return 0;
}
