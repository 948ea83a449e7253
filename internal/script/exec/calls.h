// What a standalone run reaches beyond its script: the client that performs
// client actions, the user's other servers (opened on first use, closed with
// the run), and the server's own client.action for actions the script does
// not define.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"
#include "internal/script/script.h"
#include "sdk/apiclient/eventstream.h"
#include "sdk/apiclient/invoke.h"
#include "sdk/apitypes/client_calls.h"
#include "sdk/apitypes/ids.h"

namespace internal::script::exec {

// "no client in scope": a client action with no client to perform it; the
// script host's own error, so callers test one identity.
inline constexpr const base::Sentinel& ErrNoClient = ::internal::script::ErrNoClient;

// The client the run acts for.
class Client {
 public:
  virtual ~Client() = default;
  // Zero when none is known.
  virtual ::sdk::apitypes::ClientID ID() = 0;
  virtual base::Error Perform(const base::Context& ctx, const ::sdk::apitypes::ClientAction& action) = 0;
};

// An invoker that also closes its connection.
class InvokeCloser : public ::sdk::apiclient::Invoker {
 public:
  virtual base::Error Close() = 0;
};

// The user's other servers. Its ResolveServer and ServerNames are what the
// script host asks when a script names a server.
class ServerDirectory : public ::internal::script::ServerResolver {
 public:
  virtual base::Result<std::shared_ptr<InvokeCloser>> OpenServer(const base::Context& ctx, std::string_view id) = 0;
};

// "script defines no action named \"x\"", with the names it does define.
class UnknownActionError final : public base::ErrorNode {
 public:
  UnknownActionError(std::string name, std::vector<std::string> defined)
      : Name(std::move(name)), Defined(std::move(defined)) {}
  std::string message() const override;

  std::string Name;
  std::vector<std::string> Defined;  // in the script's order
};

// "deploy ran, but client action 2 of 3, open_url, failed: ...".
class ClientActionError final : public base::ErrorNode {
 public:
  std::string message() const override;
  std::span<const base::Error> causes() const override { return std::span<const base::Error>(Err, 1); }

  std::string Action;
  std::string ClientAction;
  int Index = 0;  // from 0
  int Count = 0;
  base::Error Err[1];
};

// Performs the client actions in order; the first failure stops them and
// comes back as a ClientActionError. Without a client each fails with
// ErrNoClient; an empty list never fails.
base::Error PerformClientActions(const base::Context& ctx, Client* client, std::string_view action,
                                 const std::vector<::sdk::apitypes::ClientAction>& actions);

// The other servers of a run, each opened once, on first use, and all
// closed together when the run is.
class serverSet {
 public:
  explicit serverSet(std::shared_ptr<ServerDirectory> directory) : directory_(std::move(directory)) {}
  // The open connection to the server with this ID.
  base::Result<std::shared_ptr<::sdk::apiclient::Invoker>> invoker(const base::Context& ctx, std::string_view id);
  // Closes every connection; no server opens afterwards. Their failures joined.
  base::Error close();

 private:
  std::shared_ptr<ServerDirectory> directory_;
  std::mutex mu_;  // held while a server opens, so each opens once
  std::map<std::string, std::shared_ptr<InvokeCloser>, std::less<>> servers_;
  bool closed_ = false;
};

// What the invoke fallback sends with client.action.
struct fallbackCall {
  std::string origin;
  ::sdk::apitypes::SessionID session;
  ::sdk::apitypes::BlockID block;
};

// Runs an action the script does not define on the server through
// client.action, performs the client actions that come back, and gives the
// action's result (raw JSON, empty when none).
base::Result<std::string> invokeOnServer(const base::Context& ctx, ::sdk::apiclient::Invoker& server, Client* client,
                                         const fallbackCall& call, std::string_view action, std::string_view args);

// The run's event source: the methods of sdk::apiclient::EventStream that a
// run uses. When Next returns a "session_destroyed" event, that session has
// already left Sessions.
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual void AddSession(::sdk::apitypes::SessionID id) = 0;
  virtual bool AllSessions() = 0;
  virtual base::Result<::sdk::apiclient::Event> Next(const base::Context& ctx) = 0;
  virtual bool RemoveSession(::sdk::apitypes::SessionID id) = 0;
  virtual std::vector<::sdk::apitypes::SessionID> Sessions() = 0;
};

// The invoker of a run's API calls: a call aimed at another server goes to
// that server's connection; session.attach and session.detach also make the
// event source follow the session or let it go.
class sessionInvoker final : public ::sdk::apiclient::Invoker {
 public:
  // The run's event source, opened on first use; null when the run has none.
  using EventsFunc = std::function<base::Result<EventSource*>(const base::Context&)>;
  sessionInvoker(std::shared_ptr<::sdk::apiclient::Invoker> server, serverSet* servers, EventsFunc events,
                 std::function<void()> heard)
      : server_(std::move(server)), servers_(servers), events_(std::move(events)), heard_(std::move(heard)) {}

  base::Result<std::string> InvokeRaw(const base::Context& ctx, std::string_view method,
                                      std::string_view args) override;

 private:
  std::shared_ptr<::sdk::apiclient::Invoker> server_;
  serverSet* servers_;
  EventsFunc events_;
  std::function<void()> heard_;  // the followed sessions changed
};

}  // namespace internal::script::exec
