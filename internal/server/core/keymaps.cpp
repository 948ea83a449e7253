#include "internal/server/core/keymaps.h"

#include "internal/keymap/merge.h"

namespace internal::server {

namespace {

// A client action's argument schema as the key maps resolved it.
class resolvedArgs final : public ::internal::client::ResolvedSchema {
 public:
  explicit resolvedArgs(::internal::jsonschema::Resolved r) : resolved(std::move(r)) {}
  ::internal::jsonschema::Resolved resolved;
};

class keymaps final : public Keymaps {
 public:
  base::Result<std::shared_ptr<const ::internal::client::ResolvedSchema>> ResolveSchemaJSON(
      std::string_view schema) const override {
    auto r = ::internal::keymap::ResolveSchemaJSON(schema);
    if (!r) return base::Unexpected(r.error());
    return std::make_shared<const resolvedArgs>(std::move(*r));
  }

  base::Result<ClientKeymapLayers> ClientLayers(const apitypes::ClientKeymapInput& in) const override {
    auto layers = ::internal::keymap::ClientLayers(in);
    if (!layers) return base::Unexpected(layers.error());
    return ClientKeymapLayers{.Defaults = std::move(layers->Defaults), .Overrides = std::move(layers->Overrides)};
  }

  MergedKeymap Merge(const std::vector<apitypes::Action>& actions,
                     const std::vector<std::shared_ptr<const schemaMap>>& schemas,
                     const std::vector<::internal::client::Layer>& layers) const override {
    ::internal::keymap::Vocabulary v{.Actions = actions, .Schemas = schemas};
    ::internal::keymap::Merged m = ::internal::keymap::Merge(v, layers);
    return MergedKeymap{
        .Bindings = std::move(m.Bindings), .Diagnostics = std::move(m.Diagnostics), .Modes = std::move(m.Modes)};
  }

  base::Error ValidateArgs(std::string_view action, const ::internal::client::ResolvedSchema& schema,
                           std::string_view args) const override {
    const auto* r = dynamic_cast<const resolvedArgs*>(&schema);
    if (!r) return {};  // a schema some other resolver made: nothing of ours to check it with
    return ::internal::keymap::ValidateArgs(action, r->resolved, args);
  }
};

}  // namespace

std::unique_ptr<Keymaps> newKeymaps() { return std::make_unique<keymaps>(); }

}  // namespace internal::server
