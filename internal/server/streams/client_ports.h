// What the client methods need of the configuration loader and of the key
// maps: the loader's current state, key dispatch to the configuration
// script and its actions, and the conversion and merge of key-map layers.
// The configuration and key-map modules supply the adapters; tests use the
// fakes of servertest.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/sync/context.h"
#include "internal/client/script.h"
#include "internal/config/errors.h"
#include "internal/hosts/hosts.h"
#include "internal/server/requests/actions.h"
#include "sdk/apitypes/client_calls.h"
#include "sdk/apitypes/client_methods.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/keymap.h"
#include "internal/settings/resolve.h"

namespace internal::programresume::resumerules {
class Set;
}

namespace internal::server {

namespace apitypes = ::sdk::apitypes;

// One load of the configuration file, never changed once made.
struct ConfigState {
  ::internal::client::Layer Layer;
  actionList Actions;
  std::shared_ptr<const schemaMap> ActionSchemas;
  std::string Path;
  bool Exists = false;
  // The file was there but did not load; what is in force is the last good
  // load's, or without one (SettingsIncomplete) the partial one's.
  bool Failed = false;
  uint64_t Generation = 0;
  std::string Hash;
  // The hosts the script declared, and the warnings about them.
  std::vector<::internal::hosts::Declaration> Hosts;
  std::vector<apitypes::ConfigDiagnostic> HostWarnings;
  // The default settings beneath the file's; incomplete when the file failed
  // before its end and no earlier load succeeded.
  settings::Resolved Settings;
  bool SettingsIncomplete = false;
  // The program-resume rules compiled from Settings; null when none were.
  std::shared_ptr<const ::internal::programresume::resumerules::Set> ResumeRules;
};

// A call of a configuration action.
struct ScriptInvokeRequest {
  std::string Name;
  base::json::Raw Args;
  std::string Origin;
  apitypes::ClientID ClientID;
  apitypes::SessionID SessionID;
  apitypes::BlockID BlockID;
  // The other servers the client is connected to, which the action can call.
  std::vector<apitypes::ActionServer> Servers;
  std::string Server;
};

struct ScriptInvokeResult {
  base::json::Raw Result;
  // The client actions the configuration script queued, in order.
  std::vector<apitypes::ClientAction> ClientActions;
};

// What the loader's failures wrap, so that callers can tell them apart: the
// loader's own sentinels.
inline constexpr const base::Sentinel& ErrConfigNoAction = ::internal::config::ErrNoAction;
inline constexpr const base::Sentinel& ErrConfigLoaderClosed = ::internal::config::ErrClosed;
inline constexpr const base::Sentinel& ErrConfigReentry = ::internal::config::ErrSelfCall;

// The configuration loader.
class ConfigLoader {
 public:
  virtual ~ConfigLoader() = default;
  // The current state, read in one step.
  virtual std::shared_ptr<const ConfigState> State() const = 0;
  // Whether a binding of the configuration script took the key.
  virtual base::Result<bool> DispatchKey(const base::Context& ctx, const ::sdk::block::input::KeySequence& prefix,
                                         const ::internal::client::ScriptEvent& key) = 0;
  virtual bool Interested(const ::sdk::block::input::KeySequence& prefix,
                          const ::internal::client::ScriptEvent& key) const = 0;
  virtual base::Result<ScriptInvokeResult> Invoke(const base::Context& ctx, const ScriptInvokeRequest& req) = 0;
};

// The client's own layers of a client.keymap request.
struct ClientKeymapLayers {
  std::vector<::internal::client::Layer> Defaults;
  std::vector<::internal::client::Layer> Overrides;
};

struct MergedKeymap {
  std::vector<apitypes::KeymapBinding> Bindings;
  std::vector<apitypes::ConfigDiagnostic> Diagnostics;
  std::vector<apitypes::KeymapMode> Modes;
};

// The key-map operations.
class Keymaps : public ::internal::client::SchemaResolver {
 public:
  // The request's layers, checked: defaults with the base scope and
  // silent, overrides with the device scope, all of client origin.
  virtual base::Result<ClientKeymapLayers> ClientLayers(const apitypes::ClientKeymapInput& in) const = 0;
  // An empty action list skips the checks for unknown actions and wrong
  // arguments. Layers lowest first; null schema tables are skipped.
  virtual MergedKeymap Merge(const std::vector<apitypes::Action>& actions,
                             const std::vector<std::shared_ptr<const schemaMap>>& schemas,
                             const std::vector<::internal::client::Layer>& layers) const = 0;
  virtual base::Error ValidateArgs(std::string_view action, const ::internal::client::ResolvedSchema& schema,
                                   std::string_view args) const = 0;
};

}  // namespace internal::server

namespace internal::server {

class ClientMethodStream;

// clientScriptInvoker is how a client script calls the API: as its client
// would on its stream, except that it cannot replace its own script.
class clientScriptInvoker final : public ::internal::client::Invoker {
 public:
  explicit clientScriptInvoker(std::weak_ptr<ClientMethodStream> stream) : stream(std::move(stream)) {}
  base::Result<std::optional<std::string>> InvokeRaw(const base::Context& ctx, std::string_view method,
                                                     std::string_view args) override;

  // Weak: the stream owns the client, which owns the script holding this.
  std::weak_ptr<ClientMethodStream> stream;
};

}  // namespace internal::server
