// The methods a client calls on its own stream about itself: its key map,
// its keys, its script, its label and the undo of its closes. Each acts as
// the calling client. The stream decodes the arguments (refusing the members
// clientMethodRefusals names, and wrapping a decoding failure with
// invalidClientRequest) and calls the function of the method with its
// record, the typed input and the environment below.
//
//   ClientMethodEnv env{.sessions = reg.get(), .config = loader, ...,
//                       .stream = hooks};
//   auto out = serveClientKey(ctx, client, in, env);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/context.h"
#include "sdk/apitypes/client_methods.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/registry.h"

namespace internal::client {
class Client;
class APIDescription;
class ScriptHost;
}  // namespace internal::client

namespace internal::netapi {
class Output;
}  // namespace internal::netapi

namespace internal::server {

namespace apitypes = ::sdk::apitypes;

class Sessions;
class ConfigLoader;
class Keymaps;
class actionCache;

// What the client methods need of the calling client's stream.
class ClientMethodStream {
 public:
  virtual ~ClientMethodStream() = default;
  // Nil when the stream may act in the session; otherwise the stream's
  // access error (not attached, or no such session).
  virtual base::Error checkSessionAccess(const base::Context& ctx, const apitypes::SessionID& session) = 0;
  // Emits client_changed with the client's current view.
  virtual void reportClientChanged() = 0;
  // ctx, naming this stream as the client in scope.
  virtual base::Context clientInScope(const base::Context& ctx) = 0;
  // Serves a request exactly as if the client had sent it on its stream.
  virtual base::Result<::internal::netapi::Output> serveRequest(const base::Context& ctx, std::string_view method,
                                                                std::string args) = 0;
};

// The ports and registries the client methods use. Pointers must outlive
// the calls; a missing configuration loader reads as an empty state.
struct ClientMethodEnv {
  Sessions* sessions = nullptr;
  ConfigLoader* config = nullptr;
  Keymaps* keymaps = nullptr;
  ::internal::client::ScriptHost* scripts = nullptr;
  actionCache* actions = nullptr;
  // The session method table's description, offered to client scripts.
  std::shared_ptr<const ::internal::client::APIDescription> sessionAPI;
  // The server process's instance ID, as server.status reports it.
  std::string instanceID;
  base::Logger log;
  std::shared_ptr<ClientMethodStream> stream;
};

// A row of the stream's own method list.
struct ClientMethodRow {
  std::string_view Method;
  std::string_view Description;
  bool Ordered = false;
};
const std::vector<ClientMethodRow>& clientMethodRows();

// A top-level member a method refuses, and why.
struct RefusedMember {
  std::string_view Member;
  std::string_view Reason;
};
// The members the method refuses; none for a method not listed here.
std::vector<RefusedMember> clientMethodRefusals(std::string_view method);

// A decoding failure of the method's arguments as its answer: wrapped with
// the method's own prefix ("client key request: ...") as an invalid request.
base::Error invalidClientRequest(std::string_view method, base::Error cause);
base::Error invalidClientKeymapRequest(base::Error cause);
base::Error invalidClientKeyRequest(base::Error cause);
base::Error invalidClientScriptRequest(base::Error cause);
base::Error invalidClientSetLabelRequest(base::Error cause);
base::Error invalidClientUndoCloseRequest(base::Error cause);

base::Result<apitypes::ClientKeymapOutput> serveClientKeymap(const base::Context& ctx,
                                                             const std::shared_ptr<::internal::client::Client>& client,
                                                             const apitypes::ClientKeymapInput& in,
                                                             const ClientMethodEnv& env);
base::Result<apitypes::ClientKeyOutput> serveClientKey(const base::Context& ctx,
                                                       const std::shared_ptr<::internal::client::Client>& client,
                                                       const apitypes::ClientKeyInput& in, const ClientMethodEnv& env);
base::Result<apitypes::ClientSetScriptOutput> serveClientSetScript(
    const base::Context& ctx, const std::shared_ptr<::internal::client::Client>& client,
    const apitypes::ClientSetScriptInput& in, const ClientMethodEnv& env);
base::Result<apitypes::ClientSetLabelOutput> serveClientSetLabel(
    const base::Context& ctx, const std::shared_ptr<::internal::client::Client>& client,
    const apitypes::ClientSetLabelInput& in, const ClientMethodEnv& env);
base::Result<apitypes::ClientUndoCloseOutput> serveClientUndoClose(
    const base::Context& ctx, const std::shared_ptr<::internal::client::Client>& client,
    const apitypes::ClientUndoCloseInput& in, const ClientMethodEnv& env);

}  // namespace internal::server
