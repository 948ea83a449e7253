// The merge of a stack of key-map layers into one key map: the bindings in
// the order to try them, the problems to show, and the modes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/keymap/layer.h"
#include "internal/keymap/schemas.h"
#include "sdk/apitypes/config.h"
#include "sdk/apitypes/keymap.h"

namespace internal::keymap {

struct Merged {
  std::vector<::sdk::apitypes::KeymapBinding> Bindings;
  std::vector<::sdk::apitypes::ConfigDiagnostic> Diagnostics;
  std::vector<::sdk::apitypes::KeymapMode> Modes;
};

// Layers lowest first. It reads its arguments only and never fails: every
// problem is a warning.
Merged Merge(const Vocabulary& vocabulary, const std::vector<Layer>& layers);

// The mode a client.mode.enter binding's arguments name, if any.
struct EnteredMode {
  std::string name;
  bool found = false;
};
EnteredMode enteredMode(std::string_view args);

}  // namespace internal::keymap
