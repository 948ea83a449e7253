#include "internal/server/lifecycle/serve/server_object.h"

#include <atomic>

#include "base/fs/path.h"
#include "internal/hostid/hostid.h"
#include "internal/persist/persist.h"
#include "internal/server/lifecycle/config.h"
#include "internal/snapshot/generation.h"
#include "internal/version/version.h"

#include <mutex>
#include <tuple>
#include <utility>

#include "base/json/json.h"
#include "blocks/filesystem/journal.h"
#include "internal/server/http/server_api.h"
#include "internal/server/lifecycle/endpoint.h"
#include "internal/server/lifecycle/serve/creators.h"
#include "internal/server/lifecycle/serve/tailscale.h"
#include "internal/server/server.h"
#include "sdk/apitypes/server_controls.h"

namespace internal::server::lifecycle {

namespace {

class registryActivity final : public ActivitySource {
 public:
  explicit registryActivity(std::shared_ptr<server::Sessions> s) : sessions_(std::move(s)) {}
  std::pair<int, base::SignalView> Activity() const override { return sessions_->Activity(); }

 private:
  std::shared_ptr<server::Sessions> sessions_;
};

// The tracker answers a refused stop with a coded error of its own; the
// server's methods answer with StopError, so the code reaches the caller
// the same way every other stop refusal does.
class stopFunction final : public server::StopController {
 public:
  explicit stopFunction(StopControllerFunc fn) : fn_(std::move(fn)) {}
  base::Error Stop(const base::Context& ctx, const sdk::apitypes::ServerStopInput& in) override {
    base::Error err = fn_(ctx, in);
    if (!err) return err;
    if (base::As<server::StopError>(err)) return err;
    std::string_view code = base::CodeOf(err);
    if (code.empty()) return err;
    return base::MakeError<server::StopError>(sdk::apitypes::ErrorCode(std::string(code)), err);
  }

 private:
  StopControllerFunc fn_;
};

base::Result<sdk::apitypes::ServerTailscaleStatus> tailscaleResult(tailscaleReply r) {
  if (r.second) return base::Unexpected(r.second);
  return std::move(r.first);
}

class tailnetAdapter final : public server::TailscaleController {
 public:
  explicit tailnetAdapter(std::shared_ptr<tailnetController> c) : c_(std::move(c)) {}
  void SetTailscaleStatusListener(server::TailscaleStatusListener listener) override {
    c_->SetTailscaleStatusListener(std::move(listener));
  }
  base::Result<sdk::apitypes::ServerTailscaleStatus> TailscaleDisable(const base::Context& ctx) override {
    return tailscaleResult(c_->TailscaleDisable(ctx));
  }
  base::Result<sdk::apitypes::ServerTailscaleStatus> TailscaleEnable(
      const base::Context& ctx, const sdk::apitypes::ServerTailscaleEnableInput& in) override {
    return tailscaleResult(c_->TailscaleEnable(ctx, TailscaleEnableInput{.Hostname = in.Hostname,
                                                                          .AllowTailnetMembers = in.AllowTailnetMembers,
                                                                          .AuthKey = in.AuthKey.Reveal(),
                                                                          .AdvertiseTags = in.AdvertiseTags,
                                                                          .ControlURL = in.ControlURL}));
  }
  base::Result<sdk::apitypes::ServerTailscaleStatus> TailscaleLogin(const base::Context& ctx) override {
    return tailscaleResult(c_->TailscaleLogin(ctx));
  }
  base::Result<sdk::apitypes::ServerTailscaleStatus> TailscaleLogout(const base::Context& ctx) override {
    return tailscaleResult(c_->TailscaleLogout(ctx));
  }
  base::Result<sdk::apitypes::ServerTailscaleStatus> TailscaleRename(const base::Context& ctx,
                                                                     std::string_view name) override {
    return tailscaleResult(c_->TailscaleRename(ctx, std::string(name)));
  }
  sdk::apitypes::ServerTailscaleStatus TailscaleStatus() override { return c_->TailscaleStatus(); }

 private:
  std::shared_ptr<tailnetController> c_;
};

class serverObject final : public ServerObject {
 public:
  explicit serverObject(std::shared_ptr<server::Server> srv)
      : srv_(std::move(srv)), activity_(std::make_shared<registryActivity>(srv_->Sessions())) {}

  void SetRuntimeInfo(RuntimeFacts f) override {
    srv_->SetRuntimeInfo(server::RuntimeInfo{.PID = f.PID,
                                             .InstanceID = std::move(f.InstanceID),
                                             .HostID = std::move(f.HostID),
                                             .StartedAt = f.StartedAt,
                                             .ExitEmpty = f.ExitEmpty,
                                             .Account = std::move(f.Account),
                                             .Listeners = std::move(f.Listeners)});
  }
  RuntimeFacts RuntimeInfo() const override {
    server::RuntimeInfo r = srv_->runtimeInfo();
    return RuntimeFacts{.PID = r.PID,
                        .InstanceID = std::move(r.InstanceID),
                        .HostID = std::move(r.HostID),
                        .StartedAt = r.StartedAt,
                        .ExitEmpty = r.ExitEmpty,
                        .Account = std::move(r.Account),
                        .Listeners = std::move(r.Listeners)};
  }
  std::shared_ptr<const ActivitySource> Sessions() override { return activity_; }
  void SetStopController(StopControllerFunc stop) override {
    srv_->SetStopController(stop ? std::make_shared<stopFunction>(std::move(stop)) : nullptr);
  }
  void SetTailscaleController(std::shared_ptr<tailnetController> c) override {
    srv_->SetTailscaleController(c ? std::make_shared<tailnetAdapter>(std::move(c)) : nullptr);
  }
  // The run loop's pairing controller only resumes and closes; the
  // server's pairing methods need the device-pairing one, which this
  // build does not make, so they keep answering that pairing is off.
  void SetPairingController(std::shared_ptr<PairingController> c) override {
    std::lock_guard lock(mu_);
    pairing_ = std::move(c);
  }
  void MarkReady() override { srv_->MarkReady(); }
  base::Error Close() override { return srv_->Close(); }
  base::Result<httpserver::Handler> Transport(const TransportSettings& s) override {
    http::Config c;
    c.WebSocketOriginPatterns = s.WebSocketOriginPatterns;
    c.Logger = s.Logger;
    c.Context = s.RunContext;
    c.ControlOpened = s.ControlOpened;
    c.ControlClosed = s.ControlClosed;
    c.Keepalive.Interval = s.KeepaliveInterval;
    c.Keepalive.Timeout = s.KeepaliveTimeout;
    std::shared_ptr<http::Server> routes = http::NewConfig(http::NewTransportConfig(srv_, std::move(c)));
    return routes->Handler();
  }

 private:
  std::shared_ptr<server::Server> srv_;
  std::shared_ptr<const ActivitySource> activity_;
  std::mutex mu_;
  std::shared_ptr<PairingController> pairing_;
};

}  // namespace

std::shared_ptr<ServerObject> AdaptServer(std::shared_ptr<server::Server> srv) {
  return std::make_shared<serverObject>(std::move(srv));
}

ServerFactory NewServerFactory(ServerFactoryConfig cfg) {
  return [cfg = std::move(cfg)](const base::Context& ctx, const base::Logger& logger) -> BuiltServer {
    BlockCreatorOptions opts;
    opts.HostID = cfg.HostID;
    if (!cfg.StateRoot.empty()) {
      opts.StateDir = cfg.StateRoot + "/terminal";
      opts.UploadDir = cfg.StateRoot + "/uploads";
      if (!cfg.NoFS) opts.JournalDir = cfg.StateRoot + "/fs-staging";
    }
    opts.NoFS = cfg.NoFS;
    opts.TestTimers = cfg.TestTimers;
    std::function<base::Error()> cleanup;
    if (cfg.AgentSockets) std::tie(opts.AgentSockets, cleanup) = cfg.AgentSockets(logger);
    // False until persistence is attached, then whether it saves.
    auto saves = std::make_shared<std::atomic<bool>>(false);
    opts.SavesSessions = [saves] { return saves->load(); };
    opts.Stopping = ctx.Done();
    opts.Logger = logger;
    // Staging directories that a server which died mid-upload left among the
    // user's files go before any new file-system block exists.
    if (!opts.JournalDir.empty()) blocks::filesystem::CleanStale(opts.JournalDir, logger);
    server::Config sc;
    sc.Creators = BlockCreators({}, std::move(opts));
    sc.Logger = logger;
    sc.ConfigPath = cfg.ConfigPath;
    sc.StateDir = cfg.StateRoot;
    sc.CheckHostEndpoint = [](std::string_view endpoint) { return CheckHostEndpoint(endpoint); };
    sc.Limits = cfg.Limits;
    sc.ReconnectGrace = cfg.TestTimers.ReconnectGrace;
    std::shared_ptr<server::Server> srv = server::NewConfig(std::move(sc));
    BuiltServer built{.server = AdaptServer(srv), .cleanup = std::move(cleanup), .err = {}};
    if (cfg.ServerDir.empty()) return built;
    if (!cfg.Restore) {
      logger.Info("not restoring or saving sessions, because the server was started with --restore=false",
                  base::Field("dir", base::JoinPath(cfg.ServerDir, "snapshot")));
      return built;
    }
    if (ctx.IsDone()) return built;
    if (cfg.TestTimers.SnapshotCommitDelay.count() > 0) {
      snapshot::detail::SetCommitDelay(cfg.TestTimers.SnapshotCommitDelay);
    }
    snapshot::Options open;
    open.HostID = cfg.HostID;
    if (open.HostID.empty() && !cfg.StateRoot.empty()) {
      if (auto id = hostid::ID(cfg.StateRoot)) open.HostID = *id;
    }
    open.Build = version::Current().Number();
    if (auto [deadline, ok] = StartupDeadline(ctx); ok) {
      open.LockTimeout = std::max<base::Duration>(deadline.Sub(base::Now()), std::chrono::milliseconds(1));
    }
    auto saver = persist::attach(ctx, srv, cfg.ServerDir, logger,
                                 persist::RestoreOptions{.KeepMissingFlavors = false}, std::move(open));
    if (!saver) {
      built.err = saver.error();
      return built;
    }
    saves->store((*saver)->Status().State != "disabled");
    return built;
  };
}

}  // namespace internal::server::lifecycle
