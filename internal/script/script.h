// The script host: every Lua program (init.lua, a connected client's script,
// a standalone script) is one Script, a Lua state owned by one task of its
// own and fed through a queue of 64 requests. Callers on any task build
// scripts, dispatch to them and close them; only the script's task touches
// the Lua state.
//
//   auto s = script::NewContext(ctx, script::WithSource("demo.lua", code));
//   if (!s) ... a LoadError carries the layer of what loaded before the failure ...
//   script::DispatchResult r = (*s)->Dispatch(ctx, event);
//   (*s)->Close();
//
// What the host puts into the context of a script's API call: the other
// server the call is addressed to, when the script chose one.
//
//   ctx = script::WithServer(ctx, {.Name = "laptop", .ID = "srv-2"});
//   if (auto target = script::ServerFromContext(ctx)) ... relay to target->Name ...
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/chan.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "base/sync/waitgroup.h"
#include "internal/keymap/keymap.h"
#include "sdk/apiclient/invoke.h"
#include "sdk/apitypes/client_calls.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/keymap.h"
#include "sdk/block/input/binding.h"
#include "sdk/block/input/key.h"

namespace sdk::apitypes {
struct SessionEvent;
}

namespace sdk::block::api {
struct Descriptor;
}

namespace internal::script {

namespace lualib {
class Library;
}

// Another server that the calling client is connected to: the record a
// client_call_requested event names it by.
using ActionServer = ::sdk::apitypes::ActionServer;

inline constexpr base::ContextKey<ActionServer> kServerKey{"script.server"};

inline base::Context WithServer(const base::Context& ctx, ActionServer server) {
  return base::WithValue(ctx, kServerKey, std::move(server));
}

// The server the call is addressed to, and whether there is one.
inline std::optional<ActionServer> ServerFromContext(const base::Context& ctx) {
  if (const ActionServer* s = ctx.Value(kServerKey)) return *s;
  return std::nullopt;
}

inline constexpr base::Sentinel ErrScriptClosed{"script closed"};
inline constexpr base::Sentinel ErrScriptQueueFull{"script queue full"};
// Raised by jov.stop and os.exit; every later run of the script gives it. A
// plain, successful stop.
inline constexpr base::Sentinel ErrScriptStopped{"script stopped"};
// jov.client.queue found no client to perform for; standalone runs use it too.
inline constexpr base::Sentinel ErrNoClient{"no client in scope"};

// What caused an action call; its text reaches the action as ctx.origin.
enum class Origin : uint8_t {
  Key = 0,
  Palette = 1,
  API = 2,
  // An action called by another action with jov.invoke.
  Script = 3,
};
// "key", "palette", "api", "script"; "origin(N)" for any other value.
std::string String(Origin o);

// One call of a script's action.
struct InvokeRequest {
  std::string Name;
  // Empty, or a JSON object.
  std::string Args;
  ::internal::script::Origin Origin{};
  ::sdk::apitypes::ClientID ClientID;
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::BlockID BlockID;
  // Other servers the calling client is connected to and the action may call.
  std::vector<ActionServer> Servers;
  // The name, among Servers, of the server holding SessionID and BlockID;
  // empty when they are on this server.
  std::string Server;

  base::Error validateServers() const;
};

// What an action gave back: its result as JSON (empty when none) and the
// client actions it queued, in order.
struct InvokeOutcome {
  std::string Result;
  std::vector<::sdk::apitypes::ClientAction> ClientActions;
};

// The answer to a deferred API call.
struct Reply {
  std::string Result;
  base::Error Err;
};

// An invoker that can also start a call and hand its one reply over later,
// so that an action body waits for another server without holding the
// script's task. The host finds it on the invoker it is given.
class DeferredInvoker : public ::sdk::apiclient::Invoker {
 public:
  virtual base::Result<base::Chan<Reply>> InvokeDeferred(const base::Context& ctx, std::string_view method,
                                                         std::string_view args) = 0;
};

// Turns the server names a standalone script uses into servers on demand.
class ServerResolver {
 public:
  virtual ~ServerResolver() = default;
  // The ID the script's invoker understands for name.
  virtual base::Result<std::string> ResolveServer(const base::Context& ctx, std::string_view name) = 0;
  // The names a script may use.
  virtual base::Result<std::vector<std::string>> ServerNames(const base::Context& ctx) = 0;
};

// One thing a script can hear: a server or session event, a key press, or
// the occasion an action body runs under.
struct Event {
  std::string Source;
  std::string Type;
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::BlockID BlockID;
  // The event's fields as JSON; empty when it has none.
  std::string Payload;
  std::string BlockCreatorName;
  std::string BlockEventName;
  ::sdk::block::input::KeyEvent InputKey;
  bool HasInputKey = false;

  // Checks an event handed to the public dispatch operations.
  base::Error Validate() const;
  // The first handler name the event answers to, or its Type.
  std::string Name() const;
  // The handler names the event answers to, most specific first.
  std::vector<std::string> Names() const;
  // Creator and event name of a block event; both empty otherwise.
  std::pair<std::string, std::string> BlockEvent() const;
  // The key press the event carries, if any.
  std::optional<::sdk::block::input::KeyEvent> InputKeyEvent() const;
};

// The event a script hears for a session event (its payload and session);
// a caller that gets an error skips the event.
base::Result<Event> FromSessionEvent(const ::sdk::apitypes::SessionEvent& ev);
// The event of one event message body as an API client receives it.
base::Result<Event> FromWireEvent(std::string_view data);

// What a dispatch gives back. Each channel receives exactly one value and is
// then closed, so a caller may wait on both, on one, or on neither.
struct DispatchResult {
  // Whether a key binding took the key; may come before the dispatch ends.
  base::Chan<bool> Handled{1};
  // Nil when the dispatch finished without error.
  base::Chan<base::Error> Done{1};
};

// The error of a failed load: it reads as Err and unwraps to it, and carries
// the layer of what the script had bound before it failed.
class LoadError final : public base::ErrorNode {
 public:
  LoadError(base::Error err, keymap::Layer layer) : Err{std::move(err)}, Layer(std::move(layer)) {}
  std::string message() const override { return Err[0].message(); }
  std::span<const base::Error> causes() const override { return std::span<const base::Error>(Err, 1); }

  base::Error Err[1];
  keymap::Layer Layer;
};

// What a standalone run knows about itself.
struct Run {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::BlockID BlockID;
  ::sdk::apitypes::ClientID ClientID;
  ::internal::script::Origin Origin{};
};

struct invocation;
struct runServers;
class luaHost;

// Delivers the next event of the creator's source; returns when ctx ends.
using WaitFunc = std::function<base::Result<Event>(const base::Context&)>;

// Lets the creator of a script ask, on the script's task, whether the script
// has handlers for an event. Kept by the creator for the script's life.
struct Interest {
  luaHost* host = nullptr;
  bool Matches(const Event& event) const;
};

// The hooks of a standalone run, filled by its options.
struct hostHooks {
  std::optional<Run> run;
  std::shared_ptr<invocation> runInvocation;
  std::shared_ptr<::internal::script::runServers> runServers;
  std::function<base::Error(const base::Context&, std::string_view action, std::string_view args)> clientPerformer;
  std::optional<base::Logger> logger;
  std::function<base::Result<std::string>(const base::Context&, std::string_view action, std::string_view args)>
      invokeFallback;
  std::function<void(int code)> stop;
  std::function<base::Result<Event>(const base::Context&)> wait;
  Interest* interest = nullptr;
};

// A module file read by a script's require: its absolute path and its bytes.
using ModuleRecorder = std::function<void(std::string_view path, std::string_view bytes)>;

struct source {
  std::string Name;
  std::string Body;
};

// The options gathered for one script.
struct config {
  std::shared_ptr<::sdk::apiclient::Invoker> Invoker;
  std::map<std::string, std::shared_ptr<const ::sdk::block::api::Descriptor>> APIs;
  int QueueSize = 0;
  bool Sandbox = true;
  bool SandboxSet = false;
  std::chrono::nanoseconds LoadTimeout{0};
  std::chrono::nanoseconds DispatchTimeout{0};
  std::chrono::nanoseconds ActionTimeout{0};
  // Bytes of Lua objects the script may hold: 0 the default (64 MiB when
  // sandboxed, none otherwise), negative none.
  int64_t MemoryLimit = 0;
  std::vector<source> Sources;
  ModuleRecorder moduleRecorder;
  std::map<std::string, std::string> JovGlobals;
  hostHooks hooks;
  std::vector<std::shared_ptr<lualib::Library>> libraries;
  // Null: the system's.
  base::Clock* clock = nullptr;
};

using Option = std::function<void(config&)>;

Option WithInvoker(std::shared_ptr<::sdk::apiclient::Invoker> invoker);
Option WithAPI(std::string ns, const ::sdk::block::api::Descriptor& descriptor);
Option WithSandbox(bool on);
Option WithLoadTimeout(std::chrono::nanoseconds d);
Option WithDispatchTimeout(std::chrono::nanoseconds d);
Option WithActionTimeout(std::chrono::nanoseconds d);
Option WithMemoryLimit(int64_t bytes);
Option WithSource(std::string name, std::string body);
Option WithModuleRecorder(ModuleRecorder recorder);
Option WithGlobalJSON(std::string name, std::string_view raw);
Option WithLibrary(std::shared_ptr<lualib::Library> library);
// The facts of a standalone run: its script may read standard input, loads
// under the run's IDs and keeps the last source's result.
Option WithRun(Run run);
// Gives the script jov.stop, and lets os.exit end it, through stop.
Option WithStop(std::function<void(int code)> stop);
// jov.client.queue performs each client action at once through perform.
Option WithClientPerformer(
    std::function<base::Error(const base::Context&, std::string_view action, std::string_view args)> perform);
// jov.log writes to logger.
Option WithLogger(base::Logger logger);
// Answers jov.invoke for actions the script does not define.
Option WithInvokeFallback(
    std::function<base::Result<std::string>(const base::Context&, std::string_view action, std::string_view args)>
        fallback);
// Gives the script jov.wait over fn.
Option WithWait(WaitFunc fn);
Option WithInterest(Interest* interest);
// The resolver of the servers a standalone run's script may name; a null
// resolver clears it.
Option WithRunServers(std::shared_ptr<ServerResolver> resolver);

// The memory budget of a sandboxed script unless an option says otherwise.
inline constexpr int64_t kSandboxMemoryLimit = int64_t{64} << 20;
// The time limit of a sandboxed script unless an option says otherwise.
inline constexpr std::chrono::nanoseconds kSandboxTimeout = std::chrono::seconds(5);

class luaHost;
struct scriptCore;
struct interestMatcher;

class Script {
 public:
  struct PassKey {
    explicit PassKey() = default;
  };
  Script(PassKey, std::shared_ptr<scriptCore> core);
  ~Script();
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  // Queues a dispatch of the event, waiting for room; every failure arrives
  // on the result's channels.
  DispatchResult Dispatch(const base::Context& ctx, const Event& event);
  // Dispatch without waiting for room: ErrScriptQueueFull among others.
  base::Result<DispatchResult> TryDispatch(const base::Context& ctx, const Event& event);
  // A key event that continues a sequence whose earlier keys are prefix.
  DispatchResult DispatchSequence(const base::Context& ctx, const ::sdk::block::input::KeySequence& prefix,
                                  const Event& event);
  // Runs the named action and waits for its outcome, a failure, or the end of
  // queueing (ctx ending first, the script closing).
  base::Result<InvokeOutcome> Invoke(const base::Context& ctx, const InvokeRequest& request);
  // Whether the loaded script exported an action of that name.
  bool HasAction(std::string_view name) const;
  bool Interested(const Event& event) const;
  bool InterestedInSequence(const ::sdk::block::input::KeySequence& prefix, const Event& event) const;
  // Closes the script; a second or concurrent call returns once the first
  // has finished. Never from inside a request of the same script.
  base::Error Close();

  // The layer of the finished load; the same value every time.
  const keymap::Layer& Keymap() const { return layer_; }
  // The declared actions in declaration order; shared, read-only.
  const std::vector<::sdk::apitypes::Action>& Actions() const { return actions_; }
  const std::vector<std::string>& HandlerEvents() const { return handlerEvents_; }
  const std::vector<::sdk::block::input::KeyBinding>& KeyInterests() const { return keyInterests_; }
  // The result of a standalone run's last source, raw JSON; empty otherwise.
  const std::string& Result() const { return result_; }

  std::chrono::nanoseconds dispatchTimeout() const;
  std::chrono::nanoseconds actionTimeout() const;

 private:
  friend base::Result<std::shared_ptr<Script>> NewContext(const base::Context& ctx, std::vector<Option> options);
  friend struct scriptTestAccess;
  std::shared_ptr<scriptCore> core_;
  keymap::Layer layer_;
  std::vector<::sdk::apitypes::Action> actions_;
  std::set<std::string, std::less<>> actionNames_;
  std::vector<std::string> handlerEvents_;
  std::vector<::sdk::block::input::KeyBinding> keyInterests_;
  std::string result_;
  std::shared_ptr<const interestMatcher> interests_;
};

// Builds and loads a script: the sources in order, then the finish. ctx
// bounds only the loading; the script lives until Close. A failed source
// gives a LoadError; the script is closed then.
base::Result<std::shared_ptr<Script>> NewContext(const base::Context& ctx, std::vector<Option> options);

template <class... O>
base::Result<std::shared_ptr<Script>> NewContext(const base::Context& ctx, O&&... options) {
  return NewContext(ctx, std::vector<Option>{Option(std::forward<O>(options))...});
}

}  // namespace internal::script
