// `jov server run`: the server process in the foreground.
#include <sys/stat.h>

#include <cstdlib>
#include <any>
#include <memory>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/heap.h"
#include "base/json/tables.h"
#include "base/sync/waitgroup.h"
#include "base/fs/files.h"
#include "base/log.h"
#include "base/text/format.h"
#include "blocks/filesystem/fs.h"
#include "blocks/terminal/creator.h"
#include "blocks/terminal/resume.h"
#include "blocks/onboarding/onboarding.h"
#include "blocks/tunnel/tunnel.h"
#include "internal/agentsock/agentsock.h"
#include "internal/blockplugin/blockplugin.h"
#include "internal/cli/app.h"
#include "internal/cli/byteflag/byteflag.h"
#include "internal/cli/modeflag/modeflag.h"
#include "internal/cli/server_flags.h"
#include "internal/cli/server_install.h"
#include "internal/cli/server_run.h"
#include "internal/cgroup/cgroup.h"
#include "internal/hostid/hostid.h"
#include "internal/loginserver/loginserver.h"
#include "internal/server/lifecycle/controllers.h"
#include "base/sync/ossignal.h"
#include "base/text/strings.h"
#include "base/io/io.h"
#include "base/fs/fd.h"
#include "internal/config/config.h"
#include "internal/programresume/resumerules/resumerules.h"
#include "internal/install/args.h"
#include "internal/cli/errors.h"
#include "internal/cli/root.h"
#include "internal/limitwriter/limitwriter.h"
#include "internal/pairing/host/lifecycle.h"
#include "internal/sdlisten/sdlisten.h"
#include "internal/sdnotify/sdnotify.h"
#include "internal/server/lifecycle/claim.h"
#include "internal/server/lifecycle/dirs.h"
#include "internal/server/lifecycle/endpoint.h"
#include "internal/server/lifecycle/serve/creators.h"
#include "internal/server/lifecycle/serve/run.h"
#include "internal/server/lifecycle/serve/server_object.h"
#include "internal/sessionapi/sessionapi.h"
#include "internal/settingkeys/settingkeys.h"
#include "internal/tailscale/checks.h"
#include "internal/tailscale/serve/serve.h"
#include "internal/tailscale/tailscaled/tailnet.h"
#include "internal/tailscale/tailscaled/tailscaled.h"
#include "internal/testtimers/testtimers.h"
#include "sdk/apihistory/apihistory.h"
#include "sdk/apitypes/attach.h"
#include "sdk/apitypes/control.h"
#include "sdk/apitypes/events.h"
#include "sdk/apitypes/target.h"

namespace internal::cli {

namespace command_ns = ::internal::cli::command;
namespace lifecycle = ::internal::server::lifecycle;
using command_ns::Command;

namespace {

// The composition's, the signal thread's (which took its own before the
// limit was set) and the method tables'.
constexpr int kServerHeapArenas = 3;
constexpr size_t kServerMapAtBytes = 128 * 1024;
// What compiling the method tables takes from the heap, with room to spare
// (about 2.7 MiB at its peak): each piece the preparation takes touches a
// fresh page for its header, some 7 microseconds with its mapping, so room
// that is never used costs the table task time.
constexpr size_t kTableHeapBytes = 4 * 1024 * 1024;

constexpr std::string_view kServerRunLong =
    "Run a Jov server in the foreground until it is stopped.\n\n"
    "Ctrl+C, SIGTERM and jov server stop end the server after it saves its sessions. On Unix, what SIGHUP does "
    "depends on how the server runs: a server in a terminal saves and stops; one without a terminal, such as one "
    "that systemd, launchd or a container runtime runs, logs the signal and keeps running; one under nohup keeps "
    "ignoring it; one that jov server start launched reopens its log file (see jov server logs --help).\n\n"
    "If nothing reads the server's output any more, the server keeps running and its log lines are lost; stop it "
    "with jov server stop.";

class logFormatValue final : public command_ns::Value {
 public:
  explicit logFormatValue(std::string* p) : p_(p) {}
  base::Error Set(std::string_view text) override {
    if (text != "text" && text != "json") {
      return base::Errorf("invalid log format {} (want text or json)", base::Quote(text));
    }
    p_->assign(text);
    return {};
  }
  std::string String() const override { return p_->empty() ? "text" : *p_; }
  std::string Type() const override { return "format"; }

 private:
  std::string* p_;
};

class logLevelValue final : public command_ns::Value {
 public:
  explicit logLevelValue(std::string* p) : p_(p) {}
  base::Error Set(std::string_view text) override {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "debug" && lower != "info" && lower != "warn" && lower != "error") {
      return base::Errorf("invalid log level {} (want debug, info, warn, or error)", base::Quote(text));
    }
    *p_ = std::move(lower);
    return {};
  }
  std::string String() const override { return *p_; }
  std::string Type() const override { return "level"; }

 private:
  std::string* p_;
};

// The blocks this program carries, for the server's creator map. The
// lifecycle knows them only by name, so it needs no block's code.
void registerBuiltinCreators() {
  static std::once_flag once;
  std::call_once(once, [] {
    lifecycle::RegisterBuiltinCreator(lifecycle::kTerminalCreator, [](const lifecycle::BlockCreatorOptions& o) {
      auto c = std::make_shared<blocks::terminal::Creator>();
      c->StateDir = o.StateDir;
      if (const auto* dir = std::any_cast<internal::agentsock::Dir>(&o.AgentSockets)) c->AgentSockets = *dir;
      c->Logger = o.Logger;
      c->JovExecutable = o.JovExecutable;
      c->Uploads.Dir = o.UploadDir;
      if (const auto* m = std::any_cast<std::shared_ptr<internal::cgroup::Manager>>(&o.Cgroups)) c->Cgroups = *m;
      c->IdleSuspendTimeout = o.TestTimers.IdleSuspendTimeout;
      c->StalledClientTimeout = o.TestTimers.StalledClientTimeout;
      c->MaxClientBacklogBytes = o.TestTimers.MaxClientBacklogBytes;
      c->SavesSessions = o.SavesSessions;
      std::shared_ptr<internal::programresume::resumerules::Current> rules;
      if (const auto* r = std::any_cast<std::shared_ptr<internal::programresume::resumerules::Current>>(&o.ResumeRules)) {
        rules = *r;
      }
      c->Resume = std::make_shared<blocks::terminal::ProgramResumeService>(std::move(rules));
      c->Stopping = o.Stopping;
      return std::shared_ptr<sdk::block::Creator>(std::move(c));
    });
    lifecycle::RegisterBuiltinCreator(lifecycle::kOnboardingCreator, [](const lifecycle::BlockCreatorOptions&) {
      return std::shared_ptr<sdk::block::Creator>(std::make_shared<blocks::onboarding::Creator>());
    });
    lifecycle::RegisterBuiltinCreator(lifecycle::kTunnelCreator, [](const lifecycle::BlockCreatorOptions& o) {
      auto c = std::make_shared<blocks::tunnel::Creator>();
      if (const auto* dir = std::any_cast<internal::agentsock::Dir>(&o.AgentSockets)) c->AgentSockets = *dir;
      return std::shared_ptr<sdk::block::Creator>(std::move(c));
    });
    // Left out of the creator map under --no-fs, which also leaves JournalDir empty.
    lifecycle::RegisterBuiltinCreator(lifecycle::kFSCreator, [](const lifecycle::BlockCreatorOptions& o) {
      auto c = std::make_shared<blocks::filesystem::Creator>();
      c->JournalDir = o.JournalDir;
      c->Logger = o.Logger;
      return std::shared_ptr<sdk::block::Creator>(std::move(c));
    });
  });
}

// The records of a client's attach to a session, its target lookups, and
// the session events it is then sent.
template <class... Event>
void prepareEventTables(std::type_identity<std::variant<Event...>>) {
  base::json::PrepareTablesOf<Event...>();
}

void prepareSessionRequestTables() {
  base::json::PrepareTablesOf<sdk::apitypes::SessionAttachInput, sdk::apitypes::SessionAttachOutput,
                              sdk::apitypes::TargetResolveInput, sdk::apitypes::TargetResolveOutput,
                              sdk::apitypes::StreamEvent>();
  prepareEventTables(std::type_identity<sdk::apitypes::SessionEventPayload>{});
}

// The server's construction reads the API history, and the first session
// needs the method tables of the session API and of the built-in blocks,
// compiled from their declarations once per process (a few milliseconds for
// the larger ones). They are made on a task while the composition runs, in
// the order they are needed; nothing waits for the task as a whole: what
// needs a table before the task has made it waits for that table alone, and
// the server listens and answers meanwhile. One task, not one per table: the
// server keeps few heap arenas (kServerHeapArenas), and more threads that
// allocate at once wait on their locks, the composition's own thread among
// them. Every table is compiled by its package's tests, so a faulty
// declaration fails there.
//
// Work that readiness waits for (the snapshot store opened ahead) is also
// offered to this task, which takes it before its next table unless a task
// of its own took it first: on two cores that task may wait for a core
// while this one and the composition hold both, and readiness with it, for
// tables the first session needs only later. The factory says once what it
// has (the work, or nothing); after the session API's table the task waits
// for that word, a while at most, since loading block plug-ins before it
// may take long.
class tableCompiles {
 public:
  explicit tableCompiles(bool prepareHeap) {
    pending_.Go([this, prepareHeap] {
      // The tables are megabytes of small objects, built in a heap of this
      // thread's own that would otherwise grow a page at a time.
      if (prepareHeap) base::PrepareThreadHeap(kTableHeapBytes, kServerMapAtBytes);
      // Not a method table, but built from declarations alike.
      (void)sdk::apihistory::History();
      runAhead(false);
      (void)internal::sessionapi::SessionAPIDescriptor();
      runAhead(true);
      blocks::terminal::CompileMethodTable();
      blocks::terminal::PrepareFlavors();
      // A new session describes every creator, so their tables come next.
      (void)blocks::onboarding::MethodTable();
      (void)blocks::tunnel::MethodTable();
      (void)blocks::filesystem::MethodTable();
      blocks::onboarding::PrepareFlavors();
      blocks::tunnel::PrepareFlavors();
      blocks::filesystem::PrepareFlavors();
      // Last, since no session waits for it: what a client's first requests
      // on a session and its first new terminal would make otherwise, here
      // in this thread's heap rather than among what that terminal keeps.
      internal::sessionapi::PrepareNewBlockCalls();
      prepareSessionRequestTables();
    });
  }
  // Every way out waits: a process must not run its exit while a task still
  // builds a static table or runs work given to Ahead.
  ~tableCompiles() {
    Ahead(nullptr);
    pending_.Wait();
  }
  tableCompiles(const tableCompiles&) = delete;
  tableCompiles& operator=(const tableCompiles&) = delete;

  // fn (empty: nothing) runs once, on this task before its next table or
  // on a task of its own, whichever comes to it first.
  void Ahead(std::function<void()> fn) {
    std::shared_ptr<offered> work;
    if (fn) work = std::make_shared<offered>(std::move(fn));
    {
      std::lock_guard lock(mu_);
      // Only the first word is offered to this task; later work runs on
      // tasks of its own.
      if (!said_) {
        said_ = true;
        ahead_ = work;
        cv_.notify_all();
      }
    }
    if (work) pending_.Go([work] { work->run(); });
  }

 private:
  struct offered {
    explicit offered(std::function<void()> f) : fn(std::move(f)) {}
    void run() {
      if (!taken.exchange(true)) fn();
    }
    std::function<void()> fn;
    std::atomic<bool> taken{false};
  };

  void runAhead(bool wait) {
    std::shared_ptr<offered> work;
    {
      std::unique_lock lock(mu_);
      if (wait) cv_.wait_for(lock, kAheadWait, [this] { return said_; });
      work = std::move(ahead_);
    }
    if (work) work->run();
  }

  // Longer than the composition takes from its start to the factory's
  // word on a loaded machine.
  static constexpr std::chrono::milliseconds kAheadWait{50};

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<offered> ahead_;
  bool said_ = false;
  base::WaitGroup pending_;
};

base::Error checkLimits(const serverRunOptions& o) {
  return serverflag::checkLimitFlags(o.maxSessions, o.maxBlocks, o.maxWindows, o.maxPanes);
}

// --config made absolute; else the account's configuration file.
base::Result<std::string> resolvedConfigPath(const std::string& flag) {
  if (flag.empty()) return ::internal::config::DefaultPath();
  auto abs = base::AbsPath(flag);
  if (!abs) return base::Unexpected(base::Errorf("resolving --config {}: {}", base::Quote(flag), abs.error()));
  return abs;
}

// The server's own ssh agent, if it was started with one.
std::string agentEnv() {
  const char* v = std::getenv("SSH_AUTH_SOCK");
  return v != nullptr ? std::string(v) : std::string();
}

// The composition of the server process, in order; o is a copy, so the
// supervised run's log limit can be set on it.
base::Error runServerContext(Command& self, const base::Context& ctx, serverRunOptions o, int verbose) {
  // Every terminal has threads of its own, and glibc would give each new
  // thread a new arena (up to eight per core) that keeps what the thread
  // freed. A few arenas serve the server's threads as fast; MALLOC_ARENA_MAX,
  // when set, still decides. With one fewer, the thread that compiles the
  // method tables would share the composition's arena, and each would wait
  // on the other's heap lock through the whole start (about 3 ms of it).
  if (::getenv("MALLOC_ARENA_MAX") == nullptr) base::LimitHeapArenas(kServerHeapArenas);
  // A terminal's read-ahead ring and the large results of captures and
  // snapshots then leave nothing behind in the heap once freed.
  const bool mapAtOwnBound = ::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr;
  if (mapAtOwnBound) base::MapLargeAllocations(kServerMapAtBytes);
  // A terminal's rows are freed when it seals or closes, in small blocks
  // and on the threads that happen to run that; what they leave at the top
  // of a heap then goes back too, not 128 KiB of it per heap, or all of it
  // when the last blocks freed were small ones.
  if (::getenv("MALLOC_TOP_PAD_") == nullptr) base::ReturnFreedHeapTops();
  tableCompiles tables(mapAtOwnBound);
  // 1. Whatever a service manager handed over is closed on every way out;
  // the run loop takes the sockets it serves out of the list.
  auto sockets = internal::sdlisten::FromEnvironment();
  if (!sockets) return withExitStatus(1, sockets.error());
  struct closer {
    std::vector<internal::sdlisten::Socket>* s;
    ~closer() { (void)internal::sdlisten::CloseAll(*s); }
  } closeSockets{&*sockets};

  // A bad count is a bad argument, refused before anything else is built.
  JOV_CHECK_ERR(checkLimits(o));
  // The built-in settings are the program's own data: a fault there is
  // logged as an internal error and no server starts on it.
  if (base::Error err = internal::settingkeys::Check()) return withExitStatus(1, err);
  // 2, 3.
  auto built = lifecycleConfig(o, self.In());
  if (!built) return withExitStatus(1, built.error());
  lifecycle::Config cfg = std::move(*built);
  cfg.InheritedSockets = *sockets;
  // 4.
  auto timers = internal::testtimers::FromEnvironment();
  if (!timers) return withExitStatus(1, timers.error());
  cfg.TestTimers = *timers;
  // An ordinary server can pair devices; tests point it at a loopback relay list.
  cfg.Pairing = internal::pairing::host::ServerPairing(cfg.TestTimers.PairingRelayListURL);
  // 5.
  auto notifier = internal::sdnotify::FromEnvironment();
  if (!notifier) return withExitStatus(1, notifier.error());
  cfg.Ready = [n = *notifier](const base::Context& c) -> base::Error {
    auto [rctx, stop] = base::WithTimeout(c, std::chrono::seconds(1));
    auto sent = n.Ready(rctx, "Accepting connections");
    stop();
    return sent ? base::Error() : sent.error();
  };
  // 6. No program the server starts inherits them.
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("OSC7577_TOKEN");
  // 7 to 9.
  std::unique_ptr<internal::limitwriter::Writer> limited;
  base::Writer& errOut = internal::limitwriter::New(self.Err(), o.logMaxSize.bytes, &limited);
  base::Logger logger = newServerLogger(errOut, o.logFormat, serverLogLevel(o.logLevel, verbose), self.CommandPath());
  if (auto primary = lifecycle::ParseListenEndpoint(cfg.Listen)) {
    if (auto account = defaultAccountEndpoint(o, *primary)) {
      logger.Debug("not listening for the login server, because this build has none",
                   base::Field("endpoint", account->String()));
    }
  }

  // 10. Before any task that starts programs exists; closed after the run.
  std::shared_ptr<internal::cgroup::Manager> cgroups = internal::cgroup::Manager::Setup(logger);
  struct groupCloser {
    std::shared_ptr<internal::cgroup::Manager> m;
    ~groupCloser() {
      if (m) (void)m->Close();
    }
  } closeGroups{cgroups};

  lifecycle::ServerFactoryConfig fc;
  // 11, 12.
  if (auto root = lifecycle::ResolveStateRoot(cfg.StateDir); root) {
    if (!root->Shared.empty() && root->Shared != root->Root) {
      logger.Info("another machine uses this state directory, so this machine keeps its state in a directory of its own",
                  base::Field("shared", root->Shared), base::Field("path", root->Root));
    }
    if (auto id = internal::hostid::ID(root->Root)) {
      fc.HostID = *id;
    } else {
      logger.Warn("continuing without host identity", base::Err(id.error()));
    }
  } else {
    logger.Warn("continuing without host identity", base::Err(root.error()));
  }
  // 13.
  if (auto ep = lifecycle::ParseListenEndpoint(cfg.Listen); !ep) {
    logger.Warn("not saving sessions", base::Err(ep.error()));
  } else if (auto dir = lifecycle::ServerStateDir(cfg.StateDir, *ep); !dir) {
    logger.Warn("not saving sessions", base::Err(dir.error()));
  } else {
    fc.ServerDir = *dir;
  }
  // 14. The directory is found now; the link directory in it is made by
  // the factory, once this server owns its endpoint, since making it takes
  // over whatever links are there.
  std::string agentDir;
  if (auto ep = lifecycle::ParseListenEndpoint(cfg.Listen); !ep) {
    logger.Warn("not giving terminals SSH agent sockets", base::Err(ep.error()));
  } else if (auto dir = lifecycle::AgentSocketDir(cfg.RuntimeDir, *ep); !dir) {
    logger.Warn("not giving terminals SSH agent sockets", base::Err(dir.error()));
  } else {
    agentDir = *dir;
  }
  if (!agentDir.empty()) {
    // Every terminal reaches an ssh agent through a link of its own in this
    // directory, which an ssh-agent tunnel of its session can re-point; the
    // server's own agent, if it has one, is where the links lead otherwise.
    fc.AgentSockets = [agentDir](const base::Logger& log) -> std::pair<std::any, std::function<base::Error()>> {
      auto made = internal::agentsock::Dir::New(agentDir, agentEnv());
      if (!made) {
        log.Warn("not giving terminals SSH agent sockets", base::Err(made.error()));
        return {};
      }
      return {std::any(*made), [agents = *made]() mutable { return agents.Close(); }};
    };
  }
  // 15.
  fc.BlockDirs = o.resolvedBlockDirs();
  fc.BlockPluginReload = o.blockPluginReload;
  // 16.
  if (auto path = resolvedConfigPath(o.configPath)) {
    fc.ConfigPath = *path;
  } else {
    logger.Warn("continuing without a config file", base::Err(path.error()));
  }
  // 17.
  if (auto root = lifecycle::ResolveStateRoot(cfg.StateDir)) {
    fc.StateRoot = root->Root;
  } else {
    logger.Warn("continuing without stored data, terminal snapshots on disk, or uploads", base::Err(root.error()));
  }
  // 18.
  fc.Restore = o.restore;
  fc.NoFS = o.noFS;
  fc.Limits = server::Limits{.Sessions = static_cast<int>(o.maxSessions),
                             .Blocks = static_cast<int>(o.maxBlocks),
                             .WindowsPerSession = static_cast<int>(o.maxWindows),
                             .PanesPerWindow = static_cast<int>(o.maxPanes)};
  if (cgroups) fc.Cgroups = cgroups;
  fc.TestTimers = cfg.TestTimers;
  fc.ShutdownTimeout = cfg.ShutdownTimeout;
  fc.RunAhead = [&tables](std::function<void()> fn) { tables.Ahead(std::move(fn)); };
  registerBuiltinCreators();
  // 19.
  if (base::Error err =
          lifecycle::Run(ctx, &logger, lifecycle::NewServerFactory(std::move(fc)), std::move(cfg))) {
    return withExitStatus(1, err);
  }
  logger.Info("Jov server stopped");
  return {};
}

base::Error runServer(Command& self, serverRunOptions o, int verbose) {
  // A supervisor stops its child by SIGTERM (systemd, jov server stop), so
  // only the interrupt from a terminal it shares is ignored: ignoring the
  // termination signal too would make every stop end in a SIGKILL that
  // loses the final save.
  if (const char* v = std::getenv("JOV_SERVER_SUPERVISED"); v != nullptr && *v != '\0') {
    base::IgnoreInterrupts();
    const command_ns::Option* given = self.Options().Find("log-max-size");
    if (given == nullptr || !given->given) o.logMaxSize.bytes = kSupervisedLogMaxBytes;
  }
  return runServerContext(self, self.context(), std::move(o), verbose);
}

}  // namespace

base::Error serverflag::checkLimitFlags(int64_t sessions, int64_t blocks, int64_t windows, int64_t panes) {
  const std::pair<const char*, int64_t> limits[] = {
      {"--max-sessions", sessions}, {"--max-blocks", blocks}, {"--max-windows", windows}, {"--max-panes", panes}};
  for (auto [flag, v] : limits) {
    if (v < 0 || v > INT32_MAX) return base::Errorf("invalid {} {}: want 0 (no limit) or a positive count", flag, v);
  }
  return {};
}

std::unique_ptr<command_ns::Value> serverflag::newLogFormatValue(std::string* target) {
  return std::make_unique<logFormatValue>(target);
}

std::unique_ptr<command_ns::Value> serverflag::newLogLevelValue(std::string* target) {
  return std::make_unique<logLevelValue>(target);
}

std::vector<std::string> serverRunOptions::resolvedBlockDirs() const {
  return blockDirs.empty() ? internal::blockplugin::DefaultDirs() : blockDirs;
}

base::Level serverLogLevel(std::string_view level, int verbose) {
  if (level == "debug") return base::Level::kDebug;
  if (level == "warn") return base::Level::kWarn;
  if (level == "error") return base::Level::kError;
  if (level.empty() && verbose > 0) return base::Level::kDebug;
  return base::Level::kInfo;
}

base::Logger newServerLogger(base::Writer& w, std::string_view format, base::Level level,
                             std::string_view commandPath) {
  return base::Logger(base::LoggerOptions{
                          .sink = base::FuncSink([&w](std::string_view line) { (void)base::WriteString(w, line); }),
                          .format = format == "json" ? base::LogFormat::kJSON : base::LogFormat::kText,
                          .level = level,
                          .timestamps = true,
                          .text_time_short = true})
      .With(base::Field("command", std::string(commandPath)));
}

base::Result<std::string> readTailscaleAuthKey(base::Reader* in, const std::string& path) {
  std::string raw;
  if (path == "-") {
    if (in == nullptr) return base::Unexpected(base::New("reading tailscale auth key from stdin: no standard input"));
    auto all = base::ReadAll(*in);
    if (!all) return base::Unexpected(base::Errorf("reading tailscale auth key from stdin: {}", all.error()));
    raw = std::move(*all);
  } else {
    auto all = base::ReadFile(path);
    if (!all) return base::Unexpected(base::Errorf("reading tailscale auth key: {}", all.error()));
    raw = std::move(*all);
  }
  std::string key(base::TrimSpace(raw));
  if (key.empty()) return base::Unexpected(base::New("tailscale auth key is empty"));
  return key;
}

base::Result<std::shared_ptr<lifecycle::TailscaleConfig>> tailscaleConfig(const serverRunOptions& o,
                                                                          base::Reader* in) {
  // 1, 2. The node would keep its state below the state root.
  std::string stateDir = o.stateDir;
  if (stateDir.empty()) {
    if (const char* v = std::getenv("JOV_RUNTIME_DIR")) stateDir = v;
  }
  auto root = lifecycle::ResolveStateRoot(stateDir);
  if (!root && o.tailscale) return base::Unexpected(withExitStatus(1, root.error()));
  // 3. Every check before any file is read.
  if (!o.tailscaleAuthKeyFile.empty() && !o.tailscale) {
    return base::Unexpected(base::New("--tailscale-auth-key-file requires --tailscale"));
  }
  if (!o.tailscaleAdvertiseTags.empty() && !o.tailscale) {
    return base::Unexpected(base::New("--tailscale-advertise-tag requires --tailscale"));
  }
  JOV_CHECK_ERR(internal::tailscale::ValidateAdvertiseTags(o.tailscaleAdvertiseTags));
  if (!o.tailscaleControlURL.empty()) JOV_CHECK_ERR(internal::tailscale::ValidateControlURL(o.tailscaleControlURL));
  if (!o.tailscaleAdvertiseTags.empty() && !o.tailscaleAllowTailnetMembers) {
    return base::Unexpected(base::New("--tailscale-advertise-tag requires --tailscale-allow-tailnet-members"));
  }
  auto ts = std::make_shared<lifecycle::TailscaleConfig>();
  // 4.
  if (!o.tailscaleAuthKeyFile.empty()) {
    auto key = readTailscaleAuthKey(in, o.tailscaleAuthKeyFile);
    if (!key) return base::Unexpected(withExitStatus(1, key.error()));
    ts->AuthKey = std::move(*key);
  }
  // 5.
  ts->Enabled = o.tailscale;
  ts->Hostname = o.tailscaleHostname;
  ts->ControlURL = o.tailscaleControlURL;
  ts->AllowTailnetMembers = o.tailscaleAllowTailnetMembers;
  ts->AdvertiseTags = o.tailscaleAdvertiseTags;
  base::Error rootErr = root ? base::Error() : root.error();
  ts->New = [rootErr](const lifecycle::TailscaleNodeOptions&) -> base::Result<std::shared_ptr<lifecycle::TailscaleNode>> {
    if (rootErr) return base::Unexpected(rootErr);
    return base::Unexpected(base::New("this build has no embedded Tailscale node (unsupported operation)"));
  };
  return ts;
}

std::optional<lifecycle::Endpoint> defaultAccountEndpoint(const serverRunOptions& o, const lifecycle::Endpoint& primary) {
  auto runtimeRoot = lifecycle::RuntimeRoot("");
  if (!runtimeRoot) return std::nullopt;
  auto account = internal::loginserver::DefaultAccountEndpoint(*runtimeRoot, "linux", primary);
  if (!account) return std::nullopt;
  for (const std::string& e : o.extraEndpoints) {
    auto ep = lifecycle::ParseListenEndpoint(e);
    if (ep && ep->Network() == "unix" && ep->Address() == account->Address()) return std::nullopt;
  }
  return account;
}

base::Result<lifecycle::Config> lifecycleConfig(const serverRunOptions& o, base::Reader* in) {
  // 1.
  JOV_CHECK_ERR(validateServerPlatform("linux", o.mode.IsSet(), o.extraEndpoints));
  // 2.
  lifecycle::Endpoint primary;
  if (!o.listen.empty()) {
    JOV_ASSIGN_OR_RETURN(primary, lifecycle::ParseListenEndpoint(o.listen));
    if (base::Error err = primary.ValidatePrimary()) return base::Unexpected(err);
  } else {
    auto def = lifecycle::defaultEndpoint("");
    if (!def) return base::Unexpected(withExitStatus(1, def.error()));
    primary = *def;
  }
  // 3.
  lifecycle::Config cfg;
  cfg.Listen = primary.String();
  cfg.SocketMode = o.mode.Perm();
  cfg.AllowAnonymous = o.allowAnonymous;
  cfg.ExitEmpty = o.exitEmpty;
  cfg.StateDir = o.stateDir;
  cfg.WebSocketOriginPatterns = o.webSocketOriginPatterns;
  // 4. This build has no login server to hand callers over, so the default
  // account listener would refuse every start; it is left out (the command
  // says so in its debug log) until there is one.
  // 5. One client of the host's daemon for every tailnet listener.
  auto daemon = std::make_shared<const internal::tailscale::tailscaled::Client>(
      o.tailscaledSocket.empty() ? std::string(internal::tailscale::tailscaled::kDefaultSocketPath) : o.tailscaledSocket);
  const internal::tailscale::tailscaled::Admission admission{.AllowIdentified = o.tailnetAllowIdentified};
  // 6.
  for (const std::string& e : o.extraEndpoints) {
    auto parsed = lifecycle::ParseListenEndpoint(e);
    if (!parsed) return base::Unexpected(base::Errorf("invalid --extra-listen {}: {}", base::Quote(e), parsed.error()));
    const lifecycle::Endpoint& ep = *parsed;
    if (ep.IsTailnet()) {
      cfg.ExtraListeners.push_back(std::make_shared<internal::tailscale::tailscaled::tailnetListener>(daemon, ep, admission));
      continue;
    }
    if (ep.IsTailnetServe()) {
      cfg.ExtraListeners.push_back(std::make_shared<internal::tailscale::serve::listener>(daemon, ep, admission));
      continue;
    }
    if (ep.IsLoginServer()) {
      return base::Unexpected(base::Errorf(
          "invalid --extra-listen {}: this build has no login server to hand callers to (unsupported operation)",
          base::Quote(e)));
    }
    auto l = lifecycle::newEndpointListener("--extra-listen", ep, cfg);
    if (!l) return base::Unexpected(base::Errorf("invalid --extra-listen {}: {}", base::Quote(e), l.error()));
    cfg.ExtraListeners.push_back(*l);
  }
  // 7: see 4.
  // 8.
  JOV_ASSIGN_OR_RETURN(cfg.Tailscale, tailscaleConfig(o, in));
  if (cfg.Tailscale->Enabled) {
    return base::Unexpected(withExitStatus(1, base::New(std::string(serverflag::kNoTailscaleNode))));
  }
  // No node can be built here, so the server offers no Tailscale at all: its
  // status carries no Tailscale record and the server.tailscale methods
  // answer not_supported, instead of a "disabled" node that no call can
  // turn on and that pairing would send the person to enable.
  cfg.Tailscale.reset();
  return cfg;
}

void socketModeFlag(command_ns::OptionSet& options, modeflag::SocketMode* mode) {
  command_ns::Option& opt =
      options.Var(std::make_unique<command_ns::Ref<modeflag::SocketMode>>(mode), "socket-mode", 0,
                  "set Unix socket permissions to `MODE`, owner and group bits only (default 0600, not available on "
                  "Windows)");
  opt.default_text.clear();
}

base::Error validateServerPlatform(std::string_view platform, bool socketModeSet,
                                   const std::vector<std::string>& extraEndpoints) {
  const bool windows = platform == "windows";
  if (windows && socketModeSet) {
    return base::New("--socket-mode applies to Unix sockets; Windows named pipes use the owner's access control list");
  }
  for (const std::string& text : extraEndpoints) {
    auto ep = lifecycle::ParseListenEndpoint(text);
    if (!ep) return base::Errorf("invalid --extra-listen {}: {}", base::Quote(text), ep.error());
    if (windows && (ep->IsTailnetServe() || ep->IsLoginServer())) {
      return base::New(fmt::format(
          "invalid --extra-listen {}: tailnet-serve and login-server listeners require Unix sockets", base::Quote(text)));
    }
  }
  return {};
}

// The flags of server run, on o.
void addServerRunFlags(command_ns::OptionSet& f, serverRunOptions* o) {
  namespace help = serverflag;
  f.String(&o->listen, "listen", 0, "",
           "listen on `ENDPOINT` (default: the local Jov Unix socket, or the Jov named pipe on Windows)");
  f.StringArray(&o->extraEndpoints, "extra-listen", 0, {}, std::string(help::kExtraListen));
  socketModeFlag(f, &o->mode);
  f.Bool(&o->allowAnonymous, "allow-anonymous", 0, false, std::string(help::kAllowAnonymous));
  f.Bool(&o->tailnetAllowIdentified, "tailnet-allow-identified", 0, false, std::string(help::kTailnetAllowIdentified));
  f.String(&o->tailscaledSocket, "tailscaled-socket", 0, "", std::string(help::kTailscaledSocket));
  f.Bool(&o->tailscaleAllowTailnetMembers, "tailscale-allow-tailnet-members", 0, false,
         std::string(help::kTailscaleAllowTailnetMembers));
  f.Bool(&o->exitEmpty, "exit-empty", 0, false, "stop when no sessions or control connections remain");
  f.StringArray(&o->webSocketOriginPatterns, "websocket-origin-pattern", 0, {},
                std::string(help::kWebSocketOriginPattern));
  f.StringArray(&o->blockDirs, "block-dir", 0, {}, std::string(help::kBlockDir));
  f.Bool(&o->blockPluginReload, "block-plugin-reload", 0, false, std::string(help::kBlockPluginReload));
  f.String(&o->stateDir, "state-dir", 0, "", std::string(help::kStateDir));
  f.Bool(&o->restore, "restore", 0, true, std::string(help::kRestore));
  f.Bool(&o->noFS, "no-fs", 0, false,
         "leave out the fs block, so that clients cannot copy files to or from this machine with jov cp");
  f.String(&o->configPath, "config", 0, "", std::string(help::kConfig));
  f.Int(&o->maxSessions, "max-sessions", 0, 64, std::string(help::kMaxSessions));
  f.Int(&o->maxBlocks, "max-blocks", 0, 1024, std::string(help::kMaxBlocks));
  f.Int(&o->maxWindows, "max-windows", 0, 64, std::string(help::kMaxWindows));
  f.Int(&o->maxPanes, "max-panes", 0, 64, std::string(help::kMaxPanes));
  f.Bool(&o->tailscale, "tailscale", 0, false, std::string(help::kTailscale));
  f.String(&o->tailscaleHostname, "tailscale-hostname", 0, "jov", std::string(help::kTailscaleHostname));
  f.String(&o->tailscaleControlURL, "tailscale-control-url", 0, "", std::string(help::kTailscaleControlURL));
  f.String(&o->tailscaleAuthKeyFile, "tailscale-auth-key-file", 0, "",
           "enroll --tailscale with the one-time auth key read from `FILE` ('-' for stdin)");
  f.StringArray(&o->tailscaleAdvertiseTags, "tailscale-advertise-tag", 0, {}, std::string(help::kTailscaleAdvertiseTag));
  f.Var(serverflag::newLogFormatValue(&o->logFormat), "log-format", 0, std::string(help::kLogFormat));
  f.Var(serverflag::newLogLevelValue(&o->logLevel), "log-level", 0, std::string(help::kLogLevel));
  f.Var(std::make_unique<command_ns::Ref<byteflag::Size>>(&o->logMaxSize), "log-max-size", 0,
        "empty the log file on stderr before it grows past `SIZE`, such as 50MiB (0 disables)");
}

std::unique_ptr<Command> newServerRunCommand(const int* verbose, std::string use) {
  auto cmd = std::make_unique<Command>(std::move(use), "Run a foreground server");
  cmd->long_text = std::string(kServerRunLong);
  cmd->args = command_ns::NoArgs();
  cmd->Options().sorted = false;
  auto o = std::make_shared<serverRunOptions>();
  // The longest option set of the tree, and only a server run reads it.
  cmd->add_options = [o](Command& self) { addServerRunFlags(self.Options(), o.get()); };

  cmd->run = [o, verbose](Command& self, const command_ns::Args&) -> base::Error {
    serverRunOptions copy = *o;
    return runServer(self, std::move(copy), verbose ? *verbose : 0);
  };
  return cmd;
}

base::Error validateInstallServerArgs(std::string_view subcommand, const std::vector<std::string>& words,
                                      std::string* warning) {
  if (subcommand != "run") {
    return base::Errorf("jov server {} is not a command that jov server install runs", subcommand);
  }
  serverRunOptions o;
  o.logFormat = "text";
  Command flags("server flags");
  addServerRunFlags(flags.Options(), &o);
  bool help = false;
  auto operands = flags.ParseOptions(words, &help);
  if (help) return base::New("--help is not a server flag");
  if (!operands) return operands.error();
  if (!operands->empty()) {
    return base::Errorf("{} is not a flag. The server takes only flags", base::Quote(operands->front()));
  }
  if (!o.listen.empty()) {
    return base::New(
        "--listen would move the server off the default socket, where jov commands and jov.socket look for it. Use "
        "--extra-listen to add an endpoint");
  }
  // --exit-empty stays allowed: jov.socket starts the server again at the
  // next connection.
  if (o.tailscaleAuthKeyFile == "-") {
    return base::New(
        "--tailscale-auth-key-file - reads standard input, which a service does not have. Give the path of a file "
        "instead");
  }
  JOV_CHECK_ERR(internal::install::checkAnonymousListeners(o.allowAnonymous, o.extraEndpoints, warning));
  // What server run refuses before it builds its configuration would make
  // the installed unit fail at every start.
  JOV_CHECK_ERR(checkLimits(o));
  auto cfg = lifecycleConfig(o, nullptr);
  if (!cfg) return cfg.error();
  return {};
}

}  // namespace internal::cli
