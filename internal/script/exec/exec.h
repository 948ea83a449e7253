// Standalone script runs for the command line: one Lua script with every
// facility of a run (timers, jov.exec, jov.wait, jov.stop, the session
// namespace with session.attach and session.detach), fed the server's events
// until it ends.
//
//   exec::Script desc{.Name = "watch.lua", .Source = text, .Server = control,
//                     .OpenEvents = [&](const base::Context& ctx) { ... follow the session ... }};
//   JOV_ASSIGN_OR_RETURN(auto run, desc.Start(ctx));
//   for (const auto& d : run->Diagnostics()) ... print it ...
//   base::Error err = run->Wait(ctx);   // or run->Invoke(ctx, "deploy", "{}")
//   err = base::Join(err, run->Close());
//   if (auto* e = base::As<exec::ExitError>(err)) ... exit with e->Code ...
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/chan.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "internal/script/exec/calls.h"
#include "internal/script/exec/errors.h"
#include "internal/script/script.h"
#include "sdk/apiclient/eventstream.h"
#include "sdk/apiclient/invoke.h"
#include "sdk/apitypes/config.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/keymap.h"

namespace internal::script::timer {
class Library;
}

namespace internal::script::exec {

class Run;

// What the command line asks to run.
struct Script {
  // The name the user knows the script by; every message of the run uses it.
  std::string Name;
  // The file the script was read from; when set, the chunk name.
  std::string Path;
  std::string Source;
  // A JSON object; empty means {}.
  std::string Args;
  ::sdk::apitypes::SessionID Session;
  ::sdk::apitypes::BlockID Block;
  // "key" and "palette" mean themselves; anything else counts as api.
  std::string Origin;
  std::shared_ptr<::sdk::apiclient::Invoker> Server;
  // Where the client.action calls for actions the script does not define
  // go; null means Server.
  std::shared_ptr<::sdk::apiclient::Invoker> ActionServer;
  // The user's other servers; null when the script may name none.
  std::shared_ptr<ServerDirectory> Servers;
  // Performs client actions; its ID is the run's client. May be null.
  std::shared_ptr<::internal::script::exec::Client> Client;
  // Receives jov.log's records.
  std::optional<base::Logger> Logger;
  // Opens the run's event source on first need; null: the run has no events.
  std::function<base::Result<std::shared_ptr<EventSource>>(const base::Context&)> OpenEvents;
  // Decides what a failed handler or timer does: no error lets the run go
  // on, an error ends the wait with it. failure is always a ScriptError
  // (base::As finds it). Null ends the wait with the ScriptError.
  std::function<base::Error(const base::Error& failure)> OnHandlerError;

  // Loads the script; ctx bounds only the load. A script that stops itself
  // while loading still gives a run, whose Wait returns its stop.
  base::Result<std::unique_ptr<Run>> Start(const base::Context& ctx) const;
};

class Run {
 public:
  struct PassKey {
    explicit PassKey() = default;
  };
  Run(PassKey, Script script);
  // Closes the run if Close was not called.
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Feeds events to the handlers and lets timers fire until the run ends:
  // nil for a plain stop, the last followed session gone or the timers idle;
  // an ExitError for a stop with a code; otherwise the failure that ended it.
  base::Error Wait(const base::Context& ctx);
  // Opens the event source now, as the first read would; only its failure.
  base::Error Listen(const base::Context& ctx);
  // Runs one of the script's actions; its result as JSON, empty when none.
  base::Result<std::string> Invoke(const base::Context& ctx, std::string_view action, std::string_view args);

  std::vector<std::string> HandlerEvents() const;
  // Live timers.
  int Timers() const;
  // The script's result as JSON; empty when none.
  std::string Result() const;
  // The load's diagnostics, positions under the script's name.
  std::vector<::sdk::apitypes::ConfigDiagnostic> Diagnostics() const;
  std::vector<::sdk::apitypes::Action> Actions() const;
  // Closes the script, then the other servers; both failures joined. No
  // timer, child or callback of the script is left afterwards.
  base::Error Close();

 private:
  friend struct Script;
  struct sourceEvent {
    ::internal::script::Event ev;
    // The event decoded; in a queued copy, whether a handler wants it.
    bool valid = false;
    // The event left the source without a session after it had one.
    bool lastSessionGone = false;
  };

  void stop(int code);
  void markEnded() { ended_.Close(); }
  bool hasEnded() const { return ended_.IsClosed(); }
  void timerFailed(const base::Error& failure);
  base::Error endResult();
  base::Error waitError(const base::Context& ctx, const base::Error& failure);
  base::Error stopError();
  void startTimers();

  base::Result<EventSource*> openEvents(const base::Context& ctx);
  // One event from the source, holding the read slot. For the loop an event
  // jov.wait queued meanwhile comes first; for jov.wait what the handlers
  // want is queued for the loop.
  base::Result<sourceEvent> readSource(const base::Context& ctx, bool forLoop);
  std::optional<sourceEvent> takePending();
  base::Result<sourceEvent> nextEvent(const base::Context& ctx);
  base::Result<::internal::script::Event> nextUnseen(const base::Context& ctx);
  void updateHeard();
  base::Error dispatch(const base::Context& ctx, const ::internal::script::Event& ev);
  base::Error report(const base::Error& failure);

  ::internal::script::Origin engineOrigin() const;
  ::sdk::apitypes::ClientID clientID() const;

  const Script script_;
  std::shared_ptr<::internal::script::Script> vm_;
  std::vector<::sdk::apitypes::ConfigDiagnostic> diagnostics_;

  std::mutex stopMu_;
  base::Error stopErr_;
  base::Error timerErr_;
  bool closed_ = false;
  std::shared_ptr<timer::Library> timers_;
  base::Signal ended_;

  std::mutex reportMu_;

  std::mutex eventsMu_;
  bool eventsOpened_ = false;
  std::shared_ptr<EventSource> events_;
  base::Error eventsErr_;
  bool heard_ = false;

  // The read slot: whoever reads the source holds it, so the event loop and
  // the script's jov.wait never read at the same time.
  base::Chan<bool> reading_{1};
  ::internal::script::Interest interest_;

  std::mutex pendingMu_;
  std::deque<sourceEvent> pending_;
  base::Error sourceErr_;

  serverSet servers_;
  std::once_flag closeOnce_;
  base::Error closeErr_;
};

// An event source over the command line's event stream.
std::shared_ptr<EventSource> StreamSource(std::unique_ptr<::sdk::apiclient::EventStream> stream);

}  // namespace internal::script::exec
