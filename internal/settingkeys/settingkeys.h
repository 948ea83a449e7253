// The settings Jov knows, and the built-in default layer beneath every
// resolution: one resume.trust.<name> per trust rule that comes with Jov.
//
//   auto defaults = settingkeys::Defaults();
//   if (!defaults) refuse_to_start(defaults.error());
//   auto [resolved, diags] = settingkeys::Registry().Resolve({**defaults, fileLayer});
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/programresume/trust/trust.h"
#include "internal/settings/registry.h"
#include "internal/settings/resolve.h"

namespace internal::settingkeys {

// The registry of resume.defaults and resume.trust, built once. Should the
// built-in keys ever be refused, it is empty and Check says why.
const settings::Registry& Registry();

// The default layer, built on the first call and shared read-only after;
// an error when the built-in data is at fault, on every call.
base::Result<std::shared_ptr<const settings::Layer>> Defaults();

// The rules the default layer's resume.trust entries encode, one each, in
// the layer's order; made once.
const std::vector<programresume::trust::Rule>& DefaultRules();

// The built-in data is sound: the server refuses to start otherwise.
base::Error Check();

struct defaultEntry {
  std::string key;
  std::string value;
  bool operator==(const defaultEntry&) const = default;
};
// The default layer's settings, computed afresh.
base::Result<std::vector<defaultEntry>> defaultEntries();
// The default layer of entries as they are, each entry one whole setting
// encoded as a request for it would leave it.
std::shared_ptr<const settings::Layer> defaultsLayer(std::vector<defaultEntry> entries);

}  // namespace internal::settingkeys
