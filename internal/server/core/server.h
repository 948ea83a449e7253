// internal/server/core: the server object and what it installs: the
// configuration loader and its reloads, the client scripts' host, the key
// maps, the host list and the block creators. This header is the server's
// public face; the other folders of internal/server are its parts.
//
// The server object: one per server process. NewConfig builds it with its
// method table, session registry, client streams, data authorizer, event
// listener set and configuration loader; the lifecycle then installs the
// runtime facts, the persister and the controllers, marks it ready, and at
// the end closes it, once, in a fixed order.
//
//   auto srv = server::NewConfig({.Creators = creators, .ConfigPath = path});
//   srv->SetPersister(saver);  srv->SetRuntimeInfo(facts);  srv->SetStopController(tracker);
//   srv->MarkReady();
//   auto out = srv->ServeAPI(ctx, req);   // every request, after its client stream
//   base::Error err = srv->Close();        // the persister's and the loader's errors, joined
//
// Locks: statusMu guards the runtime facts and the three controllers;
// readers copy them out and call a controller only after releasing it.
// loadMu makes configuration loads run one at a time. Everything else set by
// NewConfig never changes afterwards and is read without locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding/uuid.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/sync/rwmutex.h"
#include "base/sync/signal.h"
#include "base/time.h"
#include "internal/hosts/hosts.h"
#include "internal/netapi/netapi.h"
#include "internal/overlay/overlay.h"
#include "internal/server/requests/actions.h"
#include "internal/server/streams/client_calls.h"
#include "internal/server/streams/client_ports.h"
#include "internal/server/core/creators.h"
#include "internal/server/requests/events.h"
#include "internal/server/requests/idempotency.h"
#include "internal/server/identity/identity.h"
#include "internal/server/registry/routing.h"
#include "internal/server/registry/sessions.h"
#include "internal/server/streams/stream.h"
#include "internal/server/registry/targets.h"
#include "internal/server/requests/permissions.h"
#include "internal/tailscale/tserror/tserror.h"
#include "sdk/apitypes/help.h"
#include "sdk/apitypes/privacy.h"
#include "sdk/apitypes/server.h"
#include "sdk/apitypes/server_controls.h"
#include "sdk/compat/registry.h"

namespace internal::server {

class Server;
class configScriptInvoker;
// The data plane's records and the configuration prompter, defined with them.
class DataConnection;
class DataSink;
class dataAuthorizer;
class configPrompter;
class hostsNotifier;
struct hostListRead;
struct hostsEdit;

// ---------------------------------------------------------------- configuration

// The facts server.status and server.whoami report.
struct RuntimeInfo {
  int64_t PID = 0;
  std::string InstanceID;
  std::string HostID;
  base::Time StartedAt;
  bool ExitEmpty = false;
  std::string Account;
  std::vector<apitypes::ServerListenerStatus> Listeners;  // primary first
  bool operator==(const RuntimeInfo&) const = default;
};

// The holder of the current program-resume rule set, which every
// configuration load replaces with its own.
class ResumeRules {
 public:
  virtual ~ResumeRules() = default;
  virtual void Store(const ConfigState& loaded) = 0;
};

// Every member is optional.
struct Config {
  creatorMap Creators;
  SessionSetupFunc SessionSetup;
  std::optional<base::Logger> Logger;  // a text logger on standard error when none
  const RuntimeInfo* Runtime = nullptr;
  std::string ConfigPath;
  std::shared_ptr<server::ResumeRules> ResumeRules;
  std::string StateDir;
  // What hosts.put applies to a host's endpoints; none passes every endpoint.
  hosts::CheckEndpointFunc CheckHostEndpoint;
  server::Limits Limits;
  const compat::Registry* History = nullptr;  // the build's own registry when none
  std::chrono::nanoseconds ReconnectGrace{0};
};

// ---------------------------------------------------------------- what others install

class Persister {
 public:
  virtual ~Persister() = default;
  virtual void Checkpoint(const SessionID& session, const std::shared_ptr<session::Block>& block) = 0;
  // The final save; called once, from Close.
  virtual base::Error Close(const base::Context& ctx) = 0;
};

class StopController {
 public:
  virtual ~StopController() = default;
  virtual base::Error Stop(const base::Context& ctx, const apitypes::ServerStopInput& in) = 0;
};

// What server.status says of saving the sessions. A status request may run
// on a caller's thread, so it only copies what it holds under short locks.
using SavingStatusFunc = std::function<apitypes::ServerSavingStatus()>;

using TailscaleStatusListener = std::function<void(const apitypes::ServerTailscaleStatus&)>;

class TailscaleController {
 public:
  virtual ~TailscaleController() = default;
  virtual void SetTailscaleStatusListener(TailscaleStatusListener listener) = 0;
  virtual base::Result<apitypes::ServerTailscaleStatus> TailscaleDisable(const base::Context& ctx) = 0;
  virtual base::Result<apitypes::ServerTailscaleStatus> TailscaleEnable(
      const base::Context& ctx, const apitypes::ServerTailscaleEnableInput& in) = 0;
  virtual base::Result<apitypes::ServerTailscaleStatus> TailscaleLogin(const base::Context& ctx) = 0;
  virtual base::Result<apitypes::ServerTailscaleStatus> TailscaleLogout(const base::Context& ctx) = 0;
  virtual base::Result<apitypes::ServerTailscaleStatus> TailscaleRename(const base::Context& ctx,
                                                                        std::string_view name) = 0;
  virtual apitypes::ServerTailscaleStatus TailscaleStatus() = 0;
};

class PairingController {
 public:
  virtual ~PairingController() = default;
  virtual base::Result<apitypes::ServerPairingStatus> PairingClose(const base::Context& ctx) = 0;
  virtual base::Result<apitypes::ServerPairingStatus> PairingConfirm(const base::Context& ctx,
                                                                     std::string_view deviceID) = 0;
  virtual base::Result<apitypes::ServerPairingOpenOutput> PairingOpen(const base::Context& ctx,
                                                                       std::string_view name) = 0;
  virtual base::Result<apitypes::ServerPairingStatus> PairingReject(const base::Context& ctx,
                                                                    std::string_view deviceID) = 0;
  virtual base::Result<apitypes::ServerPairingStatus> PairingRemove(const base::Context& ctx,
                                                                    std::string_view deviceID) = 0;
  virtual apitypes::ServerPairingStatus PairingStatus() = 0;
};

// ---------------------------------------------------------------- ports of other parts

// The configuration loader the server owns: what the client methods read,
// plus loading and closing.
class ServerConfigLoader : public ConfigLoader {
 public:
  // One load; the new current state.
  virtual std::shared_ptr<const ConfigState> Load(const base::Context& ctx) = 0;
  // Once: keeps the last state and stops the running script.
  virtual base::Error Close() = 0;
};

// A refused data handshake's reason; 0 means admitted.
using dataRejectReason = int;
inline constexpr dataRejectReason kDataRejectInternal = 6;

struct dataAuthorizerSettings {
  base::Logger log;
  std::chrono::nanoseconds grace{0};
  base::Clock* clock = nullptr;
};

// The data plane's admission of data connections.
class dataAuthorizerPort {
 public:
  virtual ~dataAuthorizerPort() = default;
  virtual std::pair<std::shared_ptr<DataConnection>, dataRejectReason> redeemHello(
      const base::Context& ctx, Sessions& sessions, std::string_view subprotocol, const Secret& ticket,
      const identity::Principal& principal) = 0;
  virtual std::pair<std::shared_ptr<DataSink>, dataRejectReason> redeemResume(std::string_view subprotocol,
                                                                              const Secret& token, uint64_t count,
                                                                              const identity::Principal& principal) = 0;
  // Ends the client's data connections and forgets its tickets.
  virtual void releaseClient(const ClientID& client) = 0;
  // How block methods issue data tickets; empty for none.
  virtual BlockTicketIssuerFunc ticketIssuer() = 0;
  // Once: drops unredeemed tickets and closes every active connection.
  virtual void close() = 0;
  // The data plane itself, for the streams' data.connect; none for a fake.
  virtual std::shared_ptr<dataAuthorizer> plane() { return nullptr; }
};

// The client-interaction methods: client.perform, and the stream methods
// served with them (client.action, client.reply, session.bootstrap, ...).
class clientCallsPort {
 public:
  virtual ~clientCallsPort() = default;
  virtual void registerClientPerform(netapi::Router& router) = 0;
  virtual std::map<std::string, StreamMethod, std::less<>> streamMethods() = 0;
  virtual std::shared_ptr<configPrompter> prompter() = 0;
};

// Relays a configuration-script call through the client in scope to another
// server; startRelay is the same without waiting.
struct configRelayPort {
  std::function<base::Result<std::optional<std::string>>(const StreamPtr& s, const base::Context& ctx,
                                                         std::string_view serverName, std::string_view serverID,
                                                         std::string_view method, std::string_view args)>
      relay;
  std::function<base::Result<replyQueue>(const StreamPtr& s, const base::Context& ctx, std::string_view serverName,
                                         std::string_view serverID, std::string_view method, std::string_view args)>
      startRelay;
};

// What NewConfig makes its parts with; tests replace it.
struct serverDeps {
  std::function<std::shared_ptr<ServerConfigLoader>(const std::string& path,
                                                    std::shared_ptr<configScriptInvoker> invoker,
                                                    std::shared_ptr<configPrompter> prompter)>
      newLoader;
  base::Clock* clock = nullptr;  // the system clock when none
  std::function<base::Uuid()> newUUID;
  std::function<std::shared_ptr<dataAuthorizerPort>(const dataAuthorizerSettings&)> newDataAuthorizer;
  std::function<std::shared_ptr<clientCallsPort>(Server&)> newClientCalls;
  configRelayPort relay;
  // The key maps, scripts and session API description of the client methods.
  ClientMethodEnv clientMethods;
  // The layered store over a directory, and the host-list rules; without
  // them the server keeps no stored host list and lists no declared host.
  std::function<std::shared_ptr<overlay::Store>(const std::string& dir)> newStore;
  std::shared_ptr<const hosts::Library> hostsLibrary;
  // The permission methods' backends; this platform's when none.
  std::optional<fileAccessBackend> fileAccess;
  std::optional<privacyBackend> privacy;
};

// What NewConfig uses when nobody replaces them: the real data plane, the
// client-interaction methods, the relay through the client in scope, and
// the client streams' neighbours for those calls.
std::shared_ptr<dataAuthorizerPort> newServerDataPlane(const dataAuthorizerSettings& s);
std::shared_ptr<clientCallsPort> newServerClientCalls(Server& s);
configRelayPort streamConfigRelay();
ClientCallEnv serverCallEnv(Server& s);

// The configuration loader over path: init.lua run with the configuration
// script's invoker and prompter.
std::shared_ptr<ServerConfigLoader> newConfigLoader(const std::string& path,
                                                    std::shared_ptr<configScriptInvoker> invoker,
                                                    std::shared_ptr<configPrompter> prompter);

// ---------------------------------------------------------------- errors

// The coded error of server.stop: its text is the cause's, its code Code.
struct StopErrorTag;
using StopError = apitypes::CodedCause<StopErrorTag>;
// server.stop without a stop controller.
// How a configuration load went, as server.status and server.config_reload
// name it: "loaded", "failed" or "none".
std::string configLoadState(const ConfigState& state);
// The log lines of one load: what is in force, and each of its problems.
void logConfigLoad(const base::Logger& log, const ConfigState& state);

const base::Error& errStopNotSupported();

// The coded error of the server.tailscale.* methods, shared with the
// lifecycle's controller and the built-in node.
using TailscaleError = ::internal::tailscale::tserror::TailscaleError;
// server.tailscale.* without a Tailscale controller: "not_supported".
const base::Error& errTailscaleNotSupported();
// server.pairing.* without a pairing controller: "not_supported".
const base::Error& errPairingNotSupported();

// ---------------------------------------------------------------- dispatch helpers

// Whether the request came over the local Unix socket (or a named pipe).
bool isLocalCaller(const base::Context& ctx);

// A handler with a fixed description of its own.
class describedHandler final : public netapi::HandlerDesc {
 public:
  describedHandler(netapi::MethodDesc desc, netapi::HandlerFn fn) : desc(std::move(desc)), fn(std::move(fn)) {}
  std::vector<netapi::MethodDesc> MethodDesc() const override { return {desc}; }
  base::Result<netapi::Output> ServeAPI(const base::Context& ctx, const netapi::Request& req) const override {
    return fn(ctx, req);
  }
  netapi::MethodDesc desc;
  netapi::HandlerFn fn;
};

// o with a string schema for each enumeration of the server's records.
sdk::block::api::SchemaOptions withStringEnums(sdk::block::api::SchemaOptions o);

// The seven client methods the stream serves itself, with their schemas.
const std::vector<netapi::MethodDesc>& fixedStreamMethodDescs();

// ---------------------------------------------------------------- the server

using ServerPtr = std::shared_ptr<Server>;

ServerPtr NewConfig(Config cfg);
// NewConfig with its parts made by deps.
ServerPtr newConfigWith(Config cfg, serverDeps deps);

class Server : public std::enable_shared_from_this<Server> {
 public:
  struct PassKey {
   private:
    PassKey() = default;
    friend ServerPtr newConfigWith(Config, serverDeps);
  };
  Server(PassKey, Config& cfg, serverDeps& deps);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Accessors.
  const std::shared_ptr<server::Sessions>& Sessions() const { return sessions_; }
  const std::shared_ptr<server::Blocks>& Blocks() const { return blocks_; }
  netapi::Router& Router() { return router_; }
  const base::Logger& Logger() const { return log_; }
  ServerConfigLoader& ConfigLoader() const { return *config_; }
  std::chrono::nanoseconds ReconnectGrace() const { return grace_; }
  const compat::Registry& ControlHistory() const { return *history_; }
  compat::Revision currentRevision() const { return currentRevision_; }
  const creatorMap& creators() const { return creators_; }
  StreamServer& streams() { return *streams_; }
  listenerSet& listeners() { return listeners_; }
  base::Clock& clock() const { return *clock_; }

  // What the lifecycle installs.
  void SetRuntimeInfo(RuntimeInfo info);
  RuntimeInfo runtimeInfo() const;
  void SetStopController(std::shared_ptr<StopController> c);
  void SetTailscaleController(std::shared_ptr<TailscaleController> c);
  void SetPairingController(std::shared_ptr<PairingController> c);
  void SetPersister(std::shared_ptr<Persister> p);
  // Unset: server.status leaves saving out, as for a server that keeps no
  // saved sessions.
  void SetSavingStatus(SavingStatusFunc f);
  std::shared_ptr<StopController> stopController() const;
  std::shared_ptr<TailscaleController> tailscaleController() const;
  std::shared_ptr<PairingController> pairingController() const;

  // Events.
  void emitEvent(const apitypes::Event& ev);
  RemoveFunc Listen(std::function<void(const apitypes::Event&)> fn);
  RemoveFunc EventListener(base::Chan<apitypes::Event> queue);

  void MarkReady();
  base::SignalView Ready() const { return ready_; }

  // Client streams and data connections.
  base::Result<StreamConnection> ConnectStream(std::function<void()> closeTransport,
                                               const identity::Principal& principal,
                                               const apitypes::ControlHello& hello);
  std::pair<std::shared_ptr<DataConnection>, dataRejectReason> RedeemDataHello(
      const base::Context& ctx, std::string_view subprotocol, const Secret& ticket,
      const identity::Principal& principal);
  std::pair<std::shared_ptr<DataSink>, dataRejectReason> RedeemDataResume(std::string_view subprotocol,
                                                                          const Secret& token, uint64_t count,
                                                                          const identity::Principal& principal);

  // Dispatch.
  base::Result<netapi::Output> ServeAPI(const base::Context& ctx, const netapi::Request& req);
  bool OrderedMethod(std::string_view method);
  // Whether the method answers at once from memory (netapi::MethodDesc::Quick).
  bool QuickMethod(std::string_view method);
  bool localMethod(std::string_view method);
  // The name under which a request's translation is looked up.
  std::string RequestName(std::string_view method, std::string_view args) const;

  // Configuration.
  std::shared_ptr<const ConfigState> loadConfig(const base::Context& ctx);

  // Status.
  apitypes::ServerStatusOutput serverStatusWithSessionCount(const base::Context& ctx, int64_t count) const;

  base::Error Close();

  // The catalogue of every method the server accepts and every block type
  // with methods, built afresh from the router and the creators.
  std::pair<std::vector<apitypes::HelpMethod>, std::vector<apitypes::HelpBlockType>> DescribeHelp();

  // The platform permission methods over the given backends; the server
  // keeps them. NewConfig registers them with this platform's backends.
  void registerFileAccess(fileAccessBackend backend);
  void registerPrivacyStatus(privacyBackend backend);
  apitypes::FileAccessResult grantFileAccess(const std::string& path, const std::string& token) const;

  const std::shared_ptr<idempotencyCache>& idempotency() const { return idempotency_; }
  const configRelayPort& relay() const { return relay_; }
  // Step 17 of NewConfig.
  void registerMethods();
  // Step 18 of NewConfig.
  void startHostsNotifier();

  // The host list (hosts.cpp).
  base::Result<hostListRead> readHostList();
  using hostsEditFunc = std::function<base::Result<hostsEdit>(const hosts::Declared&, const overlay::RawLayer&)>;
  base::Result<std::string> updateHostList(const hostsEditFunc& edit);
  const std::shared_ptr<overlay::Store>& store() const { return store_; }
  // Wakes the notifier without waiting; a wake already queued absorbs it.
  void signalHostsNotifier();

 private:
  void registerStatusMethods();
  void registerBlockCreatorList();
  void registerConfigReload();
  void registerHosts();
  hosts::Declared declaredHosts() const;
  void registerTailscaleMethods();
  void registerPairingMethods();
  void registerHelpAll();
  std::vector<netapi::MethodDesc> describeMethods();
  RuntimeInfo normalizedRuntime(const RuntimeInfo* info) const;
  // The methods marked ordered, local-only and quick.
  struct methodMarkSets {
    std::set<std::string, std::less<>> ordered, local, quick;
  };
  const methodMarkSets& markSets();

  base::Logger log_;
  netapi::Router router_;
  listenerSet listeners_;
  MarshalEventFunc marshalEvent_;
  const compat::Registry* history_ = nullptr;
  compat::Revision currentRevision_{};
  creatorMap creators_;
  std::shared_ptr<ServerConfigLoader> config_;
  mutable base::RWMutex statusMu_{kStatusRank};
  RuntimeInfo runtime_;
  std::shared_ptr<TailscaleController> tailscale_;
  std::shared_ptr<PairingController> pairing_;
  std::shared_ptr<StopController> stop_;
  SavingStatusFunc saving_;
  fileAccessBackend fileAccess_;
  privacyBackend privacy_;
  std::once_flag markSetsOnce_;
  methodMarkSets markSets_;
  std::shared_ptr<server::Sessions> sessions_;
  std::shared_ptr<Targets> targets_;
  std::shared_ptr<server::Blocks> blocks_;
  std::shared_ptr<dataAuthorizerPort> data_;
  std::unique_ptr<StreamServer> streams_;
  std::unique_ptr<actionCache> actions_;
  std::unique_ptr<Keymaps> keymaps_;
  std::string stateDir_;
  std::shared_ptr<overlay::Store> store_;
  hosts::CheckEndpointFunc checkHostEndpoint_;
  std::unique_ptr<hostsNotifier> hostsNotifier_;
  std::mutex hostsWriteMu_;
  std::shared_ptr<Persister> persister_;
  std::shared_ptr<server::ResumeRules> resumeRules_;
  std::mutex loadMu_;
  base::Signal ready_;
  std::once_flag readyOnce_;

  // Not among the Part's members, but owned here for the parts above.
  base::Clock* clock_ = nullptr;
  std::function<base::Uuid()> newUUID_;
  std::chrono::nanoseconds grace_{0};
  std::shared_ptr<idempotencyCache> idempotency_;
  std::shared_ptr<clientCallsPort> calls_;
  configRelayPort relay_;
  std::shared_ptr<configScriptInvoker> invoker_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<const hosts::Library> hostsLib_;
  std::mutex closeMu_;

 public:
  static constexpr base::LockRank kStatusRank{65, "Server.statusMu"};
};

}  // namespace internal::server
