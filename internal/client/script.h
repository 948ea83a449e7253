// What a client record needs of the script host and of the key maps: a
// running script, the host that builds one, the key-map layer a script
// contributes, and schema resolution for declared actions. The script host
// and key-map modules supply the real adapters; tests use fakes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/sync/chan.h"
#include "base/sync/context.h"
#include "internal/keymap/layer.h"
#include "sdk/apitypes/client_methods.h"
#include "sdk/apitypes/config.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/keymap.h"
#include "sdk/block/input/binding.h"
#include "sdk/block/input/key.h"

namespace internal::client {

// Layer is one key-map layer with what was found wrong in it; a function
// binding is a binding with Script set.
using Layer = ::internal::keymap::Layer;

// ScriptEvent is what a script sees of an event or a key.
struct ScriptEvent {
  std::string Source;
  std::string Type;
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::BlockID BlockID;
  base::json::Raw Payload;
  std::string BlockCreatorName;
  std::string BlockEventName;
  ::sdk::block::input::KeyEvent InputKey;
  bool HasInputKey = false;
};

// KeyInterests are the single keys a script's Lua function bindings use.
struct KeyInterests {
  std::vector<::sdk::block::input::KeyBinding> Bindings;
};

// The two answers of a key dispatched to a script, in this order: whether a
// binding took the key, then the error.
struct SequenceDispatch {
  base::Chan<bool> Taken{1};
  base::Chan<base::Error> Err{1};
};

inline constexpr base::Sentinel ErrScriptQueueFull{"script queue full"};
inline constexpr base::Sentinel ErrScriptClosed{"script closed"};

// Script is one running script.
class Script {
 public:
  virtual ~Script() = default;
  virtual KeyInterests keyInterests() const = 0;
  virtual Layer layer() const = 0;
  virtual std::vector<::sdk::apitypes::Action> actions() const = 0;
  // Whether the event matches one of the script's handlers or bindings.
  virtual bool interests(const ScriptEvent& event) const = 0;
  // Stops the script, once; it never fails.
  virtual void Close() = 0;
  virtual SequenceDispatch DispatchSequence(const base::Context& ctx, const ::sdk::block::input::KeySequence& prefix,
                                            const ScriptEvent& key) = 0;
  virtual bool InterestedInSequence(const ::sdk::block::input::KeySequence& prefix, const ScriptEvent& key) const = 0;
  // Hands the event over without waiting: ErrScriptQueueFull or ErrScriptClosed.
  virtual base::Error TryDispatch(const base::Context& ctx, const ScriptEvent& event) = 0;
};

// Invoker is how a script calls the API. A method that gives nothing
// answers none.
class Invoker {
 public:
  virtual ~Invoker() = default;
  virtual base::Result<std::optional<std::string>> InvokeRaw(const base::Context& ctx, std::string_view method,
                                                             std::string_view args) = 0;
};

// APIDescription describes the methods a script may call under one
// namespace; the script host knows the concrete kind.
class APIDescription {
 public:
  virtual ~APIDescription() = default;
};

// One option of a script being built; options apply in list order.
struct ScriptOption {
  enum class Kind { Sandbox, Library, API, Invoker, Source };
  enum class LibraryKind { HostDeclarations, SettingDeclarations };
  Kind kind = Kind::Sandbox;
  bool sandbox = true;                                 // Sandbox
  LibraryKind library = LibraryKind::HostDeclarations;  // Library
  std::string refusal;                                  // Library: the warning each declaration becomes
  std::string name;                                     // API: namespace; Source: file name
  std::shared_ptr<const APIDescription> api;            // API
  std::shared_ptr<Invoker> invoker;                     // Invoker
  std::string source;                                   // Source: Lua code
};

// ScriptHost starts scripts. A source that fails to load stops the build:
// the script is closed and the load error given.
class ScriptHost {
 public:
  virtual ~ScriptHost() = default;
  virtual base::Result<std::shared_ptr<Script>> NewContext(const base::Context& ctx,
                                                           const std::vector<ScriptOption>& options) = 0;
};

// ResolvedSchema is an argument schema the key-map module resolved.
class ResolvedSchema {
 public:
  virtual ~ResolvedSchema() = default;
};

// SchemaResolver resolves raw JSON Schema text.
class SchemaResolver {
 public:
  virtual ~SchemaResolver() = default;
  virtual base::Result<std::shared_ptr<const ResolvedSchema>> ResolveSchemaJSON(std::string_view schema) const = 0;
};

// The owner whose script runs in a context (a client record or the
// configuration loader), compared by address.
base::Context WithActiveOwner(const base::Context& parent, const void* owner);
const void* ActiveOwnerFromContext(const base::Context& ctx);

}  // namespace internal::client
