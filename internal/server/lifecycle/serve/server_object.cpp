#include "internal/server/lifecycle/serve/server_object.h"

#include <atomic>

#include "base/fs/path.h"
#include "base/sync/context.h"
#include "base/sync/waitgroup.h"
#include "internal/hostid/hostid.h"
#include "internal/persist/persist.h"
#include "internal/programresume/programresume.h"
#include "internal/programresume/resumerules/resumerules.h"
#include "internal/pty/pty.h"
#include "internal/server/lifecycle/config.h"
#include "internal/snapshot/generation.h"
#include "internal/snapshot/store.h"
#include "internal/version/version.h"

#include <mutex>
#include <tuple>
#include <utility>

#include "base/json/json.h"
#include "blocks/filesystem/journal.h"
#include "internal/blockplugin/blockplugin.h"
#include "internal/server/http/server_api.h"
#include "internal/server/lifecycle/endpoint.h"
#include "internal/server/lifecycle/final_save.h"
#include "internal/server/lifecycle/serve/creators.h"
#include "internal/server/lifecycle/serve/tailscale.h"
#include "internal/server/core/server.h"
#include "sdk/apitypes/server_controls.h"

namespace internal::server::lifecycle {

namespace {

// What the stop's time keeps back from the wait for the terminals' programs:
// the kill of those still in their grace, and the rest of the exit.
constexpr base::Duration kProgramsEndMargin = std::chrono::milliseconds(1500);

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
  // The run loop's pairing controller only resumes and closes; device
  // pairing's is also the server's pairing controller, and only then does
  // the server answer its pairing methods.
  void SetPairingController(std::shared_ptr<PairingController> c) override {
    srv_->SetPairingController(std::dynamic_pointer_cast<server::PairingController>(c));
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

// Each configuration load's rule set becomes the live one. Runs under the
// server's configuration-load lock, so the subscribers only queue work.
class resumeRulesHolder final : public server::ResumeRules {
 public:
  explicit resumeRulesHolder(std::shared_ptr<programresume::resumerules::Current> c) : current_(std::move(c)) {}
  void Store(const server::ConfigState& loaded) override { current_->Store(loaded.ResumeRules); }

 private:
  std::shared_ptr<programresume::resumerules::Current> current_;
};

}  // namespace

std::shared_ptr<ServerObject> AdaptServer(std::shared_ptr<server::Server> srv) {
  return std::make_shared<serverObject>(std::move(srv));
}

namespace {

base::Result<LoadedPlugins> loadPlugins(const base::Context& ctx, const base::Logger& logger,
                                        const blockplugin::Config& cfg) {
  auto set = blockplugin::Load(ctx, logger, cfg);
  if (!set) return base::Unexpected(set.error());
  return LoadedPlugins{.Creators = set->Creators(),
                       .AnyFailed = !set->Failed().empty(),
                       .Close = [set = *set] { return set.Close(); }};
}

base::Result<bool> attachWith(const base::Context& ctx, const std::shared_ptr<server::Server>& srv,
                              const std::string& serverDir, const base::Logger& logger, const PersistenceOptions& o,
                              persist::OpenFunc openFn) {
  snapshot::Options open;
  open.HostID = o.HostID;
  open.Build = o.Build;
  open.LockTimeout = o.LockWait;
  auto saver = persist::attach(ctx, srv, serverDir, logger,
                               persist::RestoreOptions{.KeepMissingFlavors = o.KeepMissingFlavors}, std::move(open),
                               std::move(openFn));
  if (!saver) return base::Unexpected(saver.error());
  // A saver disabled at the open is no persister of the server's, so the
  // status keeps it to say why nothing is saved.
  srv->SetSavingStatus([s = *saver] { return persist::SavingStatus(*s); });
  // The command that stops the server hears of a final save that failed;
  // the server's instance ID names whom to tell.
  std::weak_ptr<server::Server> weak = srv;
  (*saver)->setFinalSaveHook([weak](const base::Error& err, base::Time lastSaved) {
    if (!err) return;
    if (auto s = weak.lock()) ReportFinalSave(s->runtimeInfo().InstanceID, err, lastSaved);
  });
  return (*saver)->Status().State != "disabled";
}

base::Result<bool> attachPersistence(const base::Context& ctx, const std::shared_ptr<server::Server>& srv,
                                     const std::string& serverDir, const base::Logger& logger,
                                     const PersistenceOptions& o) {
  return attachWith(ctx, srv, serverDir, logger, o, nullptr);
}

using openedStore = base::Result<std::shared_ptr<snapshot::Store>>;

// A first try at the store, made while the server object is built: opening
// one with saved sessions (its database, the run record's commit) takes
// milliseconds of CPU that readiness would otherwise wait for after the
// construction; a new one only takes its lock and the file its database is
// later built in. It never waits for the lock and
// says nothing; a store it could not open is opened again by attach, in its
// place among the steps, which then waits and reports as it always did.
class earlyStore {
 public:
  // The open runs through runAhead when given, else on a task of its own.
  earlyStore(const base::Context& ctx, std::string dir, snapshot::Options opts,
             const std::function<void(std::function<void()>)>& runAhead) {
    // A function dropped unrun breaks the promise: attach then opens the
    // store itself.
    base::Promise<openedStore> promise;
    opened_ = promise.GetFuture();
    auto open = [promise = std::move(promise), ctx = base::WithoutCancel(ctx), dir = std::move(dir),
                 opts = std::move(opts)]() mutable {
      opts.LockTimeout = std::chrono::nanoseconds(1);
      try {
        promise.Set(snapshot::Open(ctx, dir, std::move(opts)));
      } catch (...) {
        // attach's own try reports it.
        promise.Set(openedStore(base::Unexpected(base::New("opening the store ahead failed"))));
      }
    };
    if (runAhead) {
      runAhead(std::move(open));
    } else {
      base::Go(std::move(open));
    }
  }
  earlyStore(const earlyStore&) = delete;
  earlyStore& operator=(const earlyStore&) = delete;
  // A store taken by no one is closed, so its lock is not kept.
  ~earlyStore() {
    if (auto st = take()) (void)(*st)->Close();
  }

  // The store opened ahead; an error when it was not.
  openedStore take() {
    if (taken_) return base::Unexpected(base::New("the store opened ahead was taken"));
    taken_ = true;
    auto got = opened_.Take();
    if (!got) return base::Unexpected(got.error());
    return std::move(*got);
  }

  // Opens as attach would, handing out the store opened ahead first.
  persist::OpenFunc opener(std::shared_ptr<earlyStore> self) {
    return [self = std::move(self)](const base::Context& ctx, const std::string& dir,
                                    snapshot::Options opts) -> openedStore {
      if (!self->taken_) {
        if (auto st = self->take()) return st;
      }
      return snapshot::Open(ctx, dir, std::move(opts));
    };
  }

 private:
  base::Future<openedStore> opened_;
  bool taken_ = false;
};

}  // namespace

ServerFactory NewServerFactory(ServerFactoryConfig cfg) {
  if (!cfg.LoadPlugins) cfg.LoadPlugins = loadPlugins;
  // Only the real store is opened ahead; a given attacher opens its own.
  const bool openAhead = !cfg.AttachPersistence;
  if (!cfg.AttachPersistence) cfg.AttachPersistence = attachPersistence;
  return [cfg = std::move(cfg), openAhead](const base::Context& ctx, const base::Logger& logger) -> BuiltServer {
    BlockCreatorOptions opts;
    opts.HostID = cfg.HostID;
    if (!cfg.StateRoot.empty()) {
      opts.StateDir = cfg.StateRoot + "/terminal";
      opts.UploadDir = cfg.StateRoot + "/uploads";
      if (!cfg.NoFS) opts.JournalDir = cfg.StateRoot + "/fs-staging";
    }
    opts.NoFS = cfg.NoFS;
    opts.TestTimers = cfg.TestTimers;
    opts.Cgroups = cfg.Cgroups;
    // 1.
    auto plugins = cfg.LoadPlugins(ctx, logger,
                                   blockplugin::Config{.Dirs = cfg.BlockDirs,
                                                       .Plugins = {},
                                                       .Reload = cfg.BlockPluginReload,
                                                       .HostID = cfg.HostID});
    if (!plugins) {
      return BuiltServer{
          .server = nullptr, .cleanup = {}, .err = base::Errorf("loading block plugins: {}", plugins.error())};
    }
    // 7, begun here where the store's name and identity are known, once the
    // plug-ins loaded: readiness waits for the store, and the steps between
    // touch other directories.
    std::shared_ptr<earlyStore> ahead;
    if (openAhead && !cfg.ServerDir.empty() && cfg.Restore && !cfg.HostID.empty() && !ctx.IsDone()) {
      if (cfg.TestTimers.SnapshotCommitDelay.count() > 0) {
        snapshot::detail::SetCommitDelay(cfg.TestTimers.SnapshotCommitDelay);
      }
      snapshot::Options so;
      so.HostID = cfg.HostID;
      so.Build = version::Current().Number();
      ahead = std::make_shared<earlyStore>(ctx, base::JoinPath(cfg.ServerDir, "snapshot"), std::move(so), cfg.RunAhead);
    } else if (cfg.RunAhead) {
      cfg.RunAhead(nullptr);
    }
    // 2. Staging directories that a server which died mid-upload left among
    // the user's files go before any new file-system block exists.
    if (!opts.JournalDir.empty()) blocks::filesystem::CleanStale(opts.JournalDir, logger);
    // 3. The one live rule set of program resume: each configuration load
    // stores its own, and the terminal blocks judge their programs against
    // it and subscribe to hear of the next. The saves-sessions flag is false
    // until persistence is attached, then whether it saves.
    auto saves = std::make_shared<std::atomic<bool>>(false);
    auto resumeRules = std::make_shared<programresume::resumerules::Current>();
    // Said once here, as nothing else would: the terminals only go without
    // tokens, and the rules still load and read as in force.
    if (programresume::SystemAccount()) {
      logger.Warn("program resume is off, because the server runs as root; run it as another account to have "
                  "programs in terminals started again after a restart");
    }
    // 4. Runs after the server object is closed, so no block of a plug-in
    // is left when its program is stopped. A plug-in that died while the
    // server ran was reported then; its exit status again at the stop would
    // turn a clean stop into a failed one, so what stopping the plug-ins
    // reports is logged instead. Once only: the run loop may reach it on
    // more than one way out.
    //
    // Then the programs of the terminals the server object closed: each
    // terminal's job has its grace after the hang-up and is then killed, on
    // tasks that the process's exit would cut short, leaving a program that
    // ignores the hang-up running. They get the stop's time, counted from
    // when the stop began, less what the kill and the rest of the exit take.
    std::function<base::Error()> agentsCleanup;
    if (cfg.AgentSockets) std::tie(opts.AgentSockets, agentsCleanup) = cfg.AgentSockets(logger);
    auto stopBegan = std::make_shared<std::atomic<int64_t>>(0);
    base::AfterFuncHandle watchStop = base::AfterFunc(ctx, [stopBegan] {
      stopBegan->store(std::chrono::steady_clock::now().time_since_epoch().count());
    });
    const base::Duration stopLimit = cfg.ShutdownTimeout > base::Duration::zero() ? cfg.ShutdownTimeout
                                                                                : kDefaultShutdownTimeout;
    auto once = std::make_shared<std::once_flag>();
    std::function<base::Error()> cleanup = [once, closePlugins = plugins->Close, agentsCleanup, logger, stopBegan,
                                            watchStop, stopLimit]() -> base::Error {
      base::Error err;
      std::call_once(*once, [&] {
        if (closePlugins) {
          if (base::Error e = closePlugins()) logger.Warn("stopping block plugins", base::Err(e));
        }
        if (agentsCleanup) err = agentsCleanup();
        (void)watchStop.Stop();
        const auto now = std::chrono::steady_clock::now();
        auto began = now;
        if (const int64_t at = stopBegan->load(); at != 0) {
          began = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
        }
        const auto left = std::max<base::Duration>(began + stopLimit - kProgramsEndMargin - now, base::Duration::zero());
        auto [wait, stop] = base::WithTimeout(base::Background(), left);
        if (base::Error e = pty::WaitClosedJobs(wait)) logger.Warn("terminal programs outlived the stop", base::Err(e));
        stop();
      });
      return err;
    };
    // 5.
    opts.ResumeRules = resumeRules;
    opts.SavesSessions = [saves] { return saves->load(); };
    opts.Stopping = ctx.Done();
    opts.Logger = logger;
    // 6.
    server::Config sc;
    sc.ResumeRules = std::make_shared<resumeRulesHolder>(resumeRules);
    sc.Creators = BlockCreators(plugins->Creators, std::move(opts));
    sc.Logger = logger;
    sc.ConfigPath = cfg.ConfigPath;
    sc.StateDir = cfg.StateRoot;
    sc.CheckHostEndpoint = [](std::string_view endpoint) { return CheckHostEndpoint(endpoint); };
    sc.Limits = cfg.Limits;
    sc.ReconnectGrace = cfg.TestTimers.ReconnectGrace;
    std::shared_ptr<server::Server> srv = server::NewConfig(std::move(sc));
    BuiltServer built{.server = AdaptServer(srv), .cleanup = std::move(cleanup), .err = {}};
    // 7.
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
    PersistenceOptions po;
    po.HostID = cfg.HostID;
    // The store names its host; without the composition's identity the
    // state root's own is the next best.
    if (po.HostID.empty() && !cfg.StateRoot.empty()) {
      if (auto id = hostid::ID(cfg.StateRoot)) po.HostID = *id;
    }
    po.Build = version::Current().Number();
    if (auto [deadline, ok] = StartupDeadline(ctx); ok) {
      po.LockWait = std::max<base::Duration>(deadline.Sub(base::Now()), std::chrono::milliseconds(1));
    }
    po.KeepMissingFlavors = plugins->AnyFailed;
    auto saving = ahead ? attachWith(ctx, srv, cfg.ServerDir, logger, po, ahead->opener(ahead))
                        : cfg.AttachPersistence(ctx, srv, cfg.ServerDir, logger, po);
    if (!saving) {
      built.err = saving.error();
      return built;
    }
    saves->store(*saving);
    // 8.
    return built;
  };
}

}  // namespace internal::server::lifecycle
