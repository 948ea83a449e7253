#include "internal/server/core/server.h"
#include "internal/server/core/hosts.h"
#include "base/text/format.h"

#include <unistd.h>

#include <utility>

#include "internal/hosts/hosts.h"
#include "internal/overlay/overlay.h"
#include "internal/server/dataplane/data.h"
#include "internal/server/requests/invoker.h"
#include "internal/keymap/schemas.h"
#include "internal/server/core/keymaps.h"
#include "internal/server/core/scripthost.h"
#include "sdk/apihistory/apihistory.h"

namespace internal::server {
namespace {

constexpr std::chrono::nanoseconds kDefaultGrace = std::chrono::seconds(60);

std::chrono::nanoseconds graceOrDefault(std::chrono::nanoseconds g) { return g > g.zero() ? g : kDefaultGrace; }

base::Logger defaultLogger() {
  base::LoggerOptions o;
  o.level = base::Level::kInfo;
  o.timestamps = true;
  return base::Logger(o);
}

}  // namespace

ServerPtr NewConfig(Config cfg) {
  serverDeps deps;
  deps.newDataAuthorizer = newServerDataPlane;
  deps.newClientCalls = newServerClientCalls;
  deps.relay = streamConfigRelay();
  deps.clientMethods.scripts = &ClientScriptHost();
  static const auto sessionAPI = std::make_shared<const ScriptAPIDescription>(&sessionapi::SessionAPIDescriptor);
  deps.clientMethods.sessionAPI = sessionAPI;
  deps.newStore = [](const std::string& dir) { return overlay::NewStore(dir); };
  deps.hostsLibrary = hosts::NewLibrary();
  deps.newLoader = newConfigLoader;
  return newConfigWith(std::move(cfg), std::move(deps));
}

ServerPtr newConfigWith(Config cfg, serverDeps deps) {
  auto s = std::make_shared<Server>(Server::PassKey(), cfg, deps);
  s->registerMethods();
  // 18. The hosts notifier.
  s->startHostsNotifier();
  return s;
}

Server::Server(PassKey, Config& cfg, serverDeps& deps)
    : clock_(deps.clock ? deps.clock : &base::SystemClock()),
      newUUID_(deps.newUUID ? std::move(deps.newUUID) : [] { return base::NewV4(); }),
      grace_(graceOrDefault(cfg.ReconnectGrace)),
      relay_(std::move(deps.relay)) {
  fileAccess_ = deps.fileAccess ? std::move(*deps.fileAccess) : defaultFileAccessBackend();
  privacy_ = deps.privacy ? std::move(*deps.privacy) : defaultPrivacyBackend();
  // 1. The logger.
  log_ = (cfg.Logger ? *cfg.Logger : defaultLogger()).With({"component", "server"});
  // 2. The creators, each behind its cache.
  creators_ = wrapCreators(cfg.Creators, log_);
  // 3. The listener set is a member. 4. The runtime facts.
  runtime_ = normalizedRuntime(cfg.Runtime);
  marshalEvent_ = marshalEvent;
  // 5. The configuration loader, with the script's invoker and the prompter.
  calls_ = deps.newClientCalls ? deps.newClientCalls(*this) : nullptr;
  invoker_ = std::make_shared<configScriptInvoker>(relay_);
  auto prompter = calls_ ? calls_->prompter() : nullptr;
  config_ = deps.newLoader ? deps.newLoader(cfg.ConfigPath, invoker_, prompter)
                           : newConfigLoader(cfg.ConfigPath, invoker_, prompter);
  // 6. The layered store, over the state directory's "overlay".
  stateDir_ = cfg.StateDir;
  if (!stateDir_.empty() && deps.newStore) store_ = deps.newStore(stateDir_ + "/overlay");
  checkHostEndpoint_ = std::move(cfg.CheckHostEndpoint);
  hostsLib_ = std::move(deps.hostsLibrary);
  // 7. The revision registry.
  history_ = cfg.History ? cfg.History : &::sdk::apihistory::History();
  currentRevision_ = history_->Range().Max;
  // 8. The ready signal is a member. 9. The record is this object.
  resumeRules_ = cfg.ResumeRules;
  // 10. The first load, never cancelled.
  loadConfig(base::Background());
  // 11. The session setup.
  SessionSetupFunc setup = cfg.SessionSetup;
  if (!setup) {
    setup = [this] { return std::vector<session::Option>{session::WithCreators(creators_)}; };
  }
  // 12. The session registry, with the server's one idempotency cache.
  idempotency_ = std::make_shared<idempotencyCache>(*clock_);
  auto cache = idempotency_;
  sessions_ = NewSessions(
      std::move(setup), log_, [this](const apitypes::Event& ev) { emitEvent(ev); },
      [cache](std::shared_ptr<const netapi::HandlerDesc> h) { return newIdempotentHandler(std::move(h), cache); },
      {WithLimits(cfg.Limits), WithUndoClock(*clock_)});
  // 13. The target resolver lists the streams of step 16 when it runs.
  targets_ = std::make_shared<Targets>(sessions_, [this] { return streams_->targetClients()(); });
  // 14. The block entry points.
  blocks_ = std::make_shared<server::Blocks>(sessions_, log_);
  // 15. The data authorizer.
  if (deps.newDataAuthorizer) {
    data_ = deps.newDataAuthorizer(dataAuthorizerSettings{log_, grace_, clock_});
    if (data_) {
      if (auto issuer = data_->ticketIssuer()) blocks_->setData(std::move(issuer));
    }
  }
  // 16. The client streams.
  actions_ = std::make_unique<actionCache>(&creators_, log_, ::internal::keymap::ResolveSchemaPtr);
  StreamServerConfig sc;
  sc.log = log_;
  sc.listeners = &listeners_;
  sc.marshal = marshalEvent_;
  sc.history = history_;
  sc.sessions = sessions_;
  sc.dispatch = [this](const base::Context& ctx, const netapi::Request& req) { return ServeAPI(ctx, req); };
  if (data_) {
    sc.releaseClient = [d = data_](const ClientID& id) { d->releaseClient(id); };
    if (auto plane = data_->plane()) useDataAuthorizer(plane, sc, blocks_.get());
  }
  sc.calls = serverCallEnv(*this);
  sc.clock = clock_;
  sc.grace = grace_;
  sc.scriptEvents = [](const ClientPtr& c, const base::Context& ctx, const apitypes::SessionEvent& ev) {
    return OfferScriptEvent(*c, ctx, ev);
  };
  if (calls_) {
    sc.methods = streamMethods();
    for (auto& [name, m] : calls_->streamMethods()) sc.methods[name] = std::move(m);
  }
  sc.clientMethods = std::move(deps.clientMethods);
  sc.clientMethods.config = config_.get();
  sc.clientMethods.actions = actions_.get();
  if (!sc.clientMethods.keymaps) {
    keymaps_ = newKeymaps();
    sc.clientMethods.keymaps = keymaps_.get();
  }
  sc.clientMethods.instanceID = runtime_.InstanceID;
  streams_ = std::make_unique<StreamServer>(std::move(sc));
}

// An owner that never closed the server still ends its parts; their errors
// have nobody left to go to.
Server::~Server() { (void)Close(); }

RuntimeInfo Server::normalizedRuntime(const RuntimeInfo* info) const {
  RuntimeInfo r = info ? *info : RuntimeInfo{};
  if (r.PID <= 0) r.PID = static_cast<int64_t>(::getpid());
  if (r.InstanceID.empty()) r.InstanceID = newUUID_().String();
  if (r.StartedAt.IsZero()) r.StartedAt = base::FromSysTime(clock_->Now()).UTC();
  return r;
}

void Server::SetRuntimeInfo(RuntimeInfo info) {
  RuntimeInfo r = normalizedRuntime(&info);
  std::unique_lock lock(statusMu_);
  runtime_ = std::move(r);
}

RuntimeInfo Server::runtimeInfo() const {
  std::shared_lock lock(statusMu_);
  return runtime_;
}

void Server::SetStopController(std::shared_ptr<StopController> c) {
  std::unique_lock lock(statusMu_);
  stop_ = std::move(c);
}

void Server::SetTailscaleController(std::shared_ptr<TailscaleController> c) {
  if (!c) return;
  // The controller calls its listener under its own mutex; the listener
  // takes the listener set's lock after it.
  c->SetTailscaleStatusListener([this](const apitypes::ServerTailscaleStatus& st) {
    // The event carries the status member for member.
    apitypes::TailscaleStatusChanged ev;
    auto text = base::json::Marshal(st);
    if (!text || base::json::Unmarshal(*text, ev)) {
      log_.Error("encoding a tailscale status failed");
      return;
    }
    emitEvent(ev);
  });
  std::unique_lock lock(statusMu_);
  tailscale_ = std::move(c);
}

void Server::SetPairingController(std::shared_ptr<PairingController> c) {
  std::unique_lock lock(statusMu_);
  pairing_ = std::move(c);
}

std::shared_ptr<StopController> Server::stopController() const {
  std::shared_lock lock(statusMu_);
  return stop_;
}
std::shared_ptr<TailscaleController> Server::tailscaleController() const {
  std::shared_lock lock(statusMu_);
  return tailscale_;
}
std::shared_ptr<PairingController> Server::pairingController() const {
  std::shared_lock lock(statusMu_);
  return pairing_;
}

void Server::SetPersister(std::shared_ptr<Persister> p) {
  persister_ = p;
  if (p) {
    sessions_->setCheckpoint(
        [p](const SessionID& id, const std::shared_ptr<session::Block>& b) { p->Checkpoint(id, b); });
  } else {
    sessions_->setCheckpoint(nullptr);
  }
}

void Server::SetSavingStatus(SavingStatusFunc f) {
  std::unique_lock lock(statusMu_);
  saving_ = std::move(f);
}

void Server::emitEvent(const apitypes::Event& ev) { server::emitEvent(log_, marshalEvent_, listeners_, ev); }

RemoveFunc Server::Listen(std::function<void(const apitypes::Event&)> fn) {
  return server::Listen(listeners_, std::move(fn));
}

RemoveFunc Server::EventListener(base::Chan<apitypes::Event> queue) {
  return server::EventListener(listeners_, std::move(queue));
}

void Server::MarkReady() {
  std::call_once(readyOnce_, [this] { ready_.Close(); });
}

base::Result<StreamConnection> Server::ConnectStream(std::function<void()> closeTransport,
                                                     const identity::Principal& principal,
                                                     const apitypes::ControlHello& hello) {
  return streams_->ConnectStream(std::move(closeTransport), principal, hello);
}

std::pair<std::shared_ptr<DataConnection>, dataRejectReason> Server::RedeemDataHello(
    const base::Context& ctx, std::string_view subprotocol, const Secret& ticket,
    const identity::Principal& principal) {
  if (!data_) return {nullptr, kDataRejectInternal};
  return data_->redeemHello(ctx, *sessions_, subprotocol, ticket, principal);
}

std::pair<std::shared_ptr<DataSink>, dataRejectReason> Server::RedeemDataResume(std::string_view subprotocol,
                                                                                const Secret& token, uint64_t count,
                                                                                const identity::Principal& principal) {
  if (!data_) return {nullptr, kDataRejectInternal};
  return data_->redeemResume(subprotocol, token, count, principal);
}

std::shared_ptr<const ConfigState> Server::loadConfig(const base::Context& ctx) {
  std::lock_guard lock(loadMu_);
  auto before = config_->State();
  auto state = config_->Load(ctx);
  if (resumeRules_ && state) resumeRules_->Store(*state);
  // A load refused before it read anything publishes no new generation.
  if (state && (!before || before->Generation != state->Generation)) logConfigLoad(log_, *state);
  return state;
}

}  // namespace internal::server
