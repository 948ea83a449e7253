// The configuration loader: a person's init.lua, run through the script host
// without the sandbox, turned into one immutable State (key-map layer,
// actions with resolved argument schemas, declared hosts, settings over the
// built-in defaults, program-resume rules, content hash). The script of the
// last load that has something to run stays alive for key dispatch and
// action calls. A load never fails as a whole: problems are diagnostics, and
// a failed reload keeps the last good load and its running script.
//
//   auto loader = config::NewLoader(path, invoker, config::WithPrompter(prompter));
//   config::State st = loader->Load(ctx);        // never fails
//   bool took = *loader->DispatchKey(ctx, key, prefix);
//   auto out = loader->Invoke(ctx, {.Name = "greet"});
//   loader->Close();
//
// Publishing is one swap of the immutable load result's handle: State,
// Interested, DispatchKey and Invoke never take loadMu nor wait for a load. Load and Close run one
// at a time under it; the previous script is closed after it is released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"
#include "base/sync/published.h"
#include "internal/config/errors.h"
#include "internal/hosts/hosts.h"
#include "internal/keymap/keymap.h"
#include "internal/keymap/schemas.h"
#include "internal/settings/resolve.h"
#include "sdk/apitypes/config.h"
#include "sdk/apitypes/keymap.h"
#include "sdk/block/input/binding.h"

namespace base {
class Sha256Hasher;
}

namespace sdk::apiclient {
class Invoker;
}

namespace internal::script {
class Script;
struct Event;
struct InvokeRequest;
struct InvokeOutcome;
namespace ui {
class Prompter;
}
}  // namespace internal::script

// The compiled program-resume rule set; the loader only carries it.
namespace internal::programresume::resumerules {
class Set;
}

namespace internal::config {

namespace apitypes = ::sdk::apitypes;

// ---------------------------------------------------------------- state

// Everything one load produced. Never changed once published.
struct State {
  // The file's bindings, removals, modes and script action, and every
  // diagnostic of the load.
  keymap::Layer Layer;
  std::vector<apitypes::Action> Actions;
  // Resolved argument schema per action that declares one that resolves;
  // null when there is none.
  std::shared_ptr<const keymap::Schemas> ActionSchemas;
  std::vector<hosts::Declaration> Hosts;
  std::vector<apitypes::ConfigDiagnostic> HostWarnings;
  settings::Resolved Settings;
  // The file was there but did not load: it could not be read, or its
  // script stopped (an error, or its time limit). What is in force is then
  // the last good load's, or without one, what SettingsIncomplete says.
  bool Failed = false;
  // The load failed and no earlier good load exists: Settings hold only the
  // defaults and what the file set before the failure.
  bool SettingsIncomplete = false;
  std::shared_ptr<const ::internal::programresume::resumerules::Set> ResumeRules;
  std::string Path;
  bool Exists = false;
  uint64_t Generation = 0;
  // Lower-case hex SHA-256 of the file and the modules it loaded; empty when
  // no file was read.
  std::string Hash;

  // The settings in force that differ from the built-in defaults.
  std::vector<settings::Setting> ChangedSettings() const;
};

// ---------------------------------------------------------------- location

// The account's configuration file: JOV_CONFIG made absolute, else
// jov/init.lua in the configuration home.
base::Result<std::string> DefaultPath();

using EnvLookup = std::function<std::string(std::string_view name)>;
using HomeLookup = std::function<base::Result<std::string>()>;
// The same for a named platform ("windows" or any other), with the
// environment and the home directory given.
base::Result<std::string> defaultPath(std::string_view platform, const EnvLookup& env, const HomeLookup& home);
base::Result<std::string> configHome(std::string_view platform, const EnvLookup& env, const HomeLookup& home);

// ---------------------------------------------------------------- loader

class Loader;
struct loadResult;
struct goodLoad;

using Option = std::function<void(Loader&)>;
Option WithPrompter(std::shared_ptr<::internal::script::ui::Prompter> prompter);
// Shorter time limits, for tests of hostile files.
Option withTimeouts(std::chrono::nanoseconds load, std::chrono::nanoseconds dispatch,
                    std::chrono::nanoseconds action);

// The action that function bindings of a kept script run: the client sends
// the key back to the server, which hands it to DispatchKey.
inline constexpr std::string_view kScriptAction = "client.key.forward";

class Loader {
 public:
  struct PassKey {
    explicit PassKey() = default;
  };
  Loader(PassKey, std::string path, std::shared_ptr<::sdk::apiclient::Invoker> invoker);
  ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // Loads the file again and publishes the result; problems are in the state.
  config::State Load(const base::Context& ctx);
  // A copy of the published state, without locking.
  config::State State() const;
  const std::string& Path() const { return path_; }
  std::chrono::nanoseconds RemoteCallTimeout() const { return remoteCallTimeout_; }
  // Stops the loader and its script; later calls do nothing.
  base::Error Close();

  // Whether the running script has a Lua function for the key after prefix.
  bool Interested(const ::internal::script::Event& event, const ::sdk::block::input::KeySequence& prefix) const;
  // Runs the script's Lua functions for the key; whether one took it.
  base::Result<bool> DispatchKey(const base::Context& ctx, const ::internal::script::Event& event,
                                 const ::sdk::block::input::KeySequence& prefix);
  // Runs one action of the file.
  base::Result<::internal::script::InvokeOutcome> Invoke(const base::Context& ctx,
                                                         const ::internal::script::InvokeRequest& req);

 private:
  friend Option WithPrompter(std::shared_ptr<::internal::script::ui::Prompter>);
  friend Option withTimeouts(std::chrono::nanoseconds, std::chrono::nanoseconds, std::chrono::nanoseconds);
  friend std::shared_ptr<Loader> NewLoader(std::string path, std::shared_ptr<::sdk::apiclient::Invoker> invoker,
                                           std::vector<Option> options);
  friend struct loaderTestAccess;

  struct outcome;
  std::shared_ptr<::internal::script::Script> read(config::State& st);
  bool run(const std::string& text, outcome& out, base::Sha256Hasher& digest);
  void withLastGood(config::State& st, outcome& failed);
  // The failure a load's time limit left among diags, in words a person
  // can act on; added when the script host recorded none.
  void sayTimedOut(std::vector<apitypes::ConfigDiagnostic>& diags) const;
  std::shared_ptr<::internal::script::Script> heldVM() const;
  config::State closedState() const;
  std::string dirPrefix() const;
  bool isCloseError(const base::Context& ctx, const base::Error& err) const;
  base::Error shortenError(const base::Error& err) const;

  std::string path_;
  std::shared_ptr<::sdk::apiclient::Invoker> invoker_;
  std::shared_ptr<::internal::script::ui::Prompter> prompter_;
  std::chrono::nanoseconds loadTimeout_ = std::chrono::seconds(5);
  std::chrono::nanoseconds dispatchTimeout_ = std::chrono::seconds(5);
  std::chrono::nanoseconds actionTimeout_ = std::chrono::seconds(30);
  std::chrono::nanoseconds remoteCallTimeout_ = std::chrono::seconds(10);
  base::Published<const loadResult> current_;
  std::atomic<bool> closed_{false};
  std::mutex loadMu_;
  std::shared_ptr<const goodLoad> lastGood_;  // under loadMu_
};

// A loader with the default time limits, the options applied in order, and
// a first published state holding only Path. Loads nothing.
std::shared_ptr<Loader> NewLoader(std::string path, std::shared_ptr<::sdk::apiclient::Invoker> invoker,
                                  std::vector<Option> options = {});

// The handler warning of a file with n jov.on handlers.
std::string handlerWarning(size_t n);
// The diagnostic of a file that ran past its load time limit: name is the
// file's last element, lastGood whether an earlier load stays in force.
std::string loadTimeoutMessage(std::string_view name, std::chrono::nanoseconds limit, bool lastGood);
// The text of a schema error without the resolver's own prefixes.
std::string trimSchemaError(std::string_view text);

}  // namespace internal::config
