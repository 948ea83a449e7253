// `jov server run`: the server process in the foreground.
#include <sys/stat.h>

#include <cstdlib>
#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/heap.h"
#include "base/fs/files.h"
#include "base/log.h"
#include "base/text/format.h"
#include "blocks/terminal/creator.h"
#include "blocks/onboarding/onboarding.h"
#include "blocks/tunnel/tunnel.h"
#include "internal/agentsock/agentsock.h"
#include "internal/cli/app.h"
#include "internal/cli/byteflag/byteflag.h"
#include "internal/cli/modeflag/modeflag.h"
#include "internal/cli/server_command.h"
#include "internal/cli/server_install.h"
#include "internal/install/args.h"
#include "internal/cli/errors.h"
#include "internal/cli/root.h"
#include "internal/limitwriter/limitwriter.h"
#include "internal/sdlisten/sdlisten.h"
#include "internal/sdnotify/sdnotify.h"
#include "internal/server/lifecycle/claim.h"
#include "internal/server/lifecycle/dirs.h"
#include "internal/server/lifecycle/endpoint.h"
#include "internal/server/lifecycle/serve/creators.h"
#include "internal/server/lifecycle/serve/run.h"
#include "internal/server/lifecycle/serve/server_object.h"
#include "internal/tailscale/checks.h"
#include "internal/tailscale/serve/serve.h"
#include "internal/tailscale/tailscaled/tailnet.h"
#include "internal/tailscale/tailscaled/tailscaled.h"
#include "internal/testtimers/testtimers.h"

namespace internal::cli {

namespace command_ns = ::internal::cli::command;
namespace lifecycle = ::internal::server::lifecycle;
using command_ns::Command;

namespace {

constexpr int kServerHeapArenas = 2;
constexpr size_t kServerMapAtBytes = 128 * 1024;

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
      c->Stopping = o.Stopping;
      return std::shared_ptr<sdk::block::Creator>(std::move(c));
    });
    // Compiled here, at start, so a faulty table stops the server before it
    // serves anything.
    (void)blocks::onboarding::MethodTable();
    (void)blocks::tunnel::MethodTable();
    lifecycle::RegisterBuiltinCreator(lifecycle::kOnboardingCreator, [](const lifecycle::BlockCreatorOptions&) {
      return std::shared_ptr<sdk::block::Creator>(std::make_shared<blocks::onboarding::Creator>());
    });
    lifecycle::RegisterBuiltinCreator(lifecycle::kTunnelCreator, [](const lifecycle::BlockCreatorOptions& o) {
      auto c = std::make_shared<blocks::tunnel::Creator>();
      if (const auto* dir = std::any_cast<internal::agentsock::Dir>(&o.AgentSockets)) c->AgentSockets = *dir;
      return std::shared_ptr<sdk::block::Creator>(std::move(c));
    });
  });
}

struct serverRunOptions {
  std::string listen;
  std::vector<std::string> extraEndpoints;
  modeflag::SocketMode mode;
  bool allowAnonymous = false;
  bool tailnetAllowIdentified = false;
  std::string tailscaledSocket;
  bool exitEmpty = false;
  std::vector<std::string> webSocketOriginPatterns;
  std::vector<std::string> blockDirs;
  bool blockPluginReload = false;
  std::string stateDir;
  bool restore = true;
  bool noFS = false;
  std::string configPath;
  int64_t maxSessions = 64;
  int64_t maxBlocks = 1024;
  int64_t maxWindows = 64;
  int64_t maxPanes = 64;
  bool tailscale = false;
  std::string tailscaleHostname = "jov";
  std::string tailscaleControlURL;
  bool tailscaleAllowTailnetMembers = false;
  std::string tailscaleAuthKeyFile;
  std::vector<std::string> tailscaleAdvertiseTags;
  std::string logFormat;
  std::string logLevel;
  byteflag::Size logMaxSize;
};

// The Tailscale options are checked in full even though this build has no
// node to give them to, so that a mistake reads the same everywhere.
base::Error checkTailscaleOptions(const serverRunOptions& o) {
  if (!o.tailscaleAuthKeyFile.empty() && !o.tailscale) return base::New("--tailscale-auth-key-file requires --tailscale");
  if (!o.tailscaleAdvertiseTags.empty() && !o.tailscale) {
    return base::New("--tailscale-advertise-tag requires --tailscale");
  }
  JOV_CHECK_ERR(internal::tailscale::ValidateAdvertiseTags(o.tailscaleAdvertiseTags));
  if (!o.tailscaleControlURL.empty()) JOV_CHECK_ERR(internal::tailscale::ValidateControlURL(o.tailscaleControlURL));
  if (!o.tailscaleAdvertiseTags.empty() && !o.tailscaleAllowTailnetMembers) {
    return base::New("--tailscale-advertise-tag requires --tailscale-allow-tailnet-members");
  }
  if (o.tailscale) {
    return withExitStatus(1, base::New("--tailscale: this build has no embedded Tailscale node (unsupported operation); "
                                       "serve over the host's tailscaled with --extra-listen tailnet://... instead"));
  }
  return {};
}

base::Error checkLimits(const serverRunOptions& o) {
  const std::pair<const char*, int64_t> limits[] = {{"--max-sessions", o.maxSessions},
                                                    {"--max-blocks", o.maxBlocks},
                                                    {"--max-windows", o.maxWindows},
                                                    {"--max-panes", o.maxPanes}};
  for (auto [flag, v] : limits) {
    if (v < 0 || v > INT32_MAX) return base::Errorf("invalid {} {}: want 0 (no limit) or a positive count", flag, v);
  }
  return {};
}

base::Result<lifecycle::Config> lifecycleConfig(const serverRunOptions& o) {
  JOV_CHECK_ERR(validateServerPlatform("linux", o.mode.IsSet(), o.extraEndpoints));
  lifecycle::Endpoint primary;
  if (!o.listen.empty()) {
    JOV_ASSIGN_OR_RETURN(primary, lifecycle::ParseListenEndpoint(o.listen));
    if (base::Error err = primary.ValidatePrimary()) return base::Unexpected(err);
  } else {
    auto def = lifecycle::defaultEndpoint("");
    if (!def) return base::Unexpected(withExitStatus(1, def.error()));
    primary = *def;
  }
  lifecycle::Config cfg;
  cfg.Listen = primary.String();
  cfg.SocketMode = o.mode.Perm();
  cfg.AllowAnonymous = o.allowAnonymous;
  cfg.ExitEmpty = o.exitEmpty;
  cfg.StateDir = o.stateDir;
  cfg.WebSocketOriginPatterns = o.webSocketOriginPatterns;
  // One client of the host's daemon for every tailnet listener.
  auto daemon = std::make_shared<const internal::tailscale::tailscaled::Client>(
      o.tailscaledSocket.empty() ? std::string(internal::tailscale::tailscaled::kDefaultSocketPath) : o.tailscaledSocket);
  const internal::tailscale::tailscaled::Admission admission{.AllowIdentified = o.tailnetAllowIdentified};
  for (const std::string& e : o.extraEndpoints) {
    JOV_ASSIGN_OR_RETURN(lifecycle::Endpoint ep, lifecycle::ParseListenEndpoint(e));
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
  return cfg;
}

// --config made absolute; else JOV_CONFIG; else jov/init.lua in the
// configuration directory.
base::Result<std::string> resolvedConfigPath(const std::string& flag) {
  std::string path = flag;
  if (path.empty()) {
    if (const char* env = std::getenv("JOV_CONFIG"); env != nullptr && *env != '\0') {
      path = env;
    } else if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
      path = std::string(xdg) + "/jov/init.lua";
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
      path = std::string(home) + "/.config/jov/init.lua";
    } else {
      return base::Unexpected(base::New("no configuration directory: neither XDG_CONFIG_HOME nor HOME is set"));
    }
  }
  if (path[0] == '/') return path;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    return base::Unexpected(base::Errorf("resolving {}: {}", base::Quote(path), base::Errno(errno)));
  }
  return std::string(cwd) + "/" + path;
}

base::Level serverLogLevel(std::string_view level, int verbose) {
  if (level == "debug") return base::Level::kDebug;
  if (level == "warn") return base::Level::kWarn;
  if (level == "error") return base::Level::kError;
  if (level.empty() && verbose > 0) return base::Level::kDebug;
  return base::Level::kInfo;
}

// The server's own ssh agent, if it was started with one.
std::string agentEnv() {
  const char* v = std::getenv("SSH_AUTH_SOCK");
  return v != nullptr ? std::string(v) : std::string();
}

base::Error runServer(Command& self, const serverRunOptions& o, int verbose) {
  const base::Context& ctx = self.context();
  // Every terminal has threads of its own, and glibc would give each new
  // thread a new arena (up to eight per core) that keeps what the thread
  // freed. A few arenas serve the server's threads as fast; MALLOC_ARENA_MAX,
  // when set, still decides.
  if (::getenv("MALLOC_ARENA_MAX") == nullptr) base::LimitHeapArenas(kServerHeapArenas);
  // A terminal's read-ahead ring and the large results of captures and
  // snapshots then leave nothing behind in the heap once freed.
  if (::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) base::MapLargeAllocations(kServerMapAtBytes);
  auto sockets = internal::sdlisten::FromEnvironment();
  if (!sockets) return withExitStatus(1, sockets.error());
  struct closer {
    std::vector<internal::sdlisten::Socket>* s;
    ~closer() { (void)internal::sdlisten::CloseAll(*s); }
  } closeSockets{&*sockets};

  JOV_CHECK_ERR(checkLimits(o));
  JOV_CHECK_ERR(checkTailscaleOptions(o));
  if (!o.blockDirs.empty()) {
    return withExitStatus(1, base::New("--block-dir: this build loads no block plugins (unsupported operation)"));
  }
  JOV_ASSIGN_OR_RETURN(lifecycle::Config cfg, lifecycleConfig(o));
  cfg.InheritedSockets = *sockets;

  auto timers = internal::testtimers::FromEnvironment();
  if (!timers) return withExitStatus(1, timers.error());
  cfg.TestTimers = *timers;

  auto notifier = internal::sdnotify::FromEnvironment();
  if (!notifier) return withExitStatus(1, notifier.error());
  cfg.Ready = [n = *notifier](const base::Context& c) -> base::Error {
    auto [rctx, stop] = base::WithTimeout(c, std::chrono::seconds(1));
    auto sent = n.Ready(rctx, "Accepting connections");
    stop();
    return sent ? base::Error() : sent.error();
  };
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("OSC7577_TOKEN");

  std::unique_ptr<internal::limitwriter::Writer> limited;
  base::Writer& errOut = internal::limitwriter::New(self.Err(), o.logMaxSize.bytes, &limited);
  base::Logger logger =
      base::Logger(base::LoggerOptions{
                       .sink = base::FuncSink([&errOut](std::string_view line) { (void)base::WriteString(errOut, line); }),
                       .format = o.logFormat == "json" ? base::LogFormat::kJSON : base::LogFormat::kText,
                       .level = serverLogLevel(o.logLevel, verbose)})
          .With(base::Field("command", self.CommandPath()));

  lifecycle::ServerFactoryConfig fc;
  fc.TestTimers = cfg.TestTimers;
  fc.NoFS = o.noFS;
  fc.Limits = server::Limits{.Sessions = static_cast<int>(o.maxSessions),
                             .Blocks = static_cast<int>(o.maxBlocks),
                             .WindowsPerSession = static_cast<int>(o.maxWindows),
                             .PanesPerWindow = static_cast<int>(o.maxPanes)};
  if (o.blockPluginReload) logger.Debug("no block plugins to reload: this build loads none");
  if (auto path = resolvedConfigPath(o.configPath)) {
    fc.ConfigPath = *path;
  } else {
    logger.Warn("continuing without a config file", base::Err(path.error()));
  }
  if (auto root = lifecycle::ResolveStateRoot(cfg.StateDir); root) {
    if (!root->Shared.empty() && root->Shared != root->Root) {
      logger.Info("another machine uses this state directory, so this machine keeps its state in a directory of its own",
                  base::Field("shared", root->Shared), base::Field("path", root->Root));
    }
    fc.StateRoot = root->Root;
  } else {
    logger.Warn("continuing without stored data, terminal snapshots on disk, or uploads", base::Err(root.error()));
  }

  fc.Restore = o.restore;
  if (auto ep = lifecycle::ParseListenEndpoint(cfg.Listen); !ep) {
    logger.Warn("not saving sessions", base::Err(ep.error()));
  } else if (auto dir = lifecycle::ServerStateDir(cfg.StateDir, *ep); !dir) {
    logger.Warn("not saving sessions", base::Err(dir.error()));
  } else {
    fc.ServerDir = *dir;
  }

  // Every terminal reaches an ssh agent through a link of its own in this
  // directory, which an ssh-agent tunnel of its session can re-point; the
  // server's own agent, if it has one, is where the links lead otherwise.
  fc.AgentSockets = [listen = cfg.Listen](const base::Logger& log)
      -> std::pair<std::any, std::function<base::Error()>> {
    auto endpoint = lifecycle::ParseListenEndpoint(listen);
    auto dir = endpoint ? lifecycle::AgentSocketDir("", *endpoint)
                        : base::Result<std::string>(base::Unexpected(endpoint.error()));
    base::Result<internal::agentsock::Dir> made =
        dir ? internal::agentsock::Dir::New(*dir, agentEnv())
            : base::Result<internal::agentsock::Dir>(base::Unexpected(dir.error()));
    if (!made) {
      log.Warn("not giving terminals SSH agent sockets", base::Err(made.error()));
      return {};
    }
    return {std::any(*made), [agents = *made]() mutable { return agents.Close(); }};
  };

  registerBuiltinCreators();
  if (base::Error err = lifecycle::Run(ctx, &logger, lifecycle::NewServerFactory(std::move(fc)), std::move(cfg))) {
    return withExitStatus(1, err);
  }
  logger.Info("Jov server stopped");
  return {};
}

}  // namespace

// The flags of server run, on o.
void addServerRunFlags(command_ns::OptionSet& f, serverRunOptions* o) {
  f.String(&o->listen, "listen", 0, "",
           "listen on `ENDPOINT` (default: the local Jov Unix socket, or the Jov named pipe on Windows)");
  f.StringArray(&o->extraEndpoints, "extra-listen", 0, {},
                "also listen on unix, http, tailnet, tailnet-serve, or login-server `ENDPOINT` (repeatable, but not "
                "tailnet-serve or login-server on Windows)");
  socketModeFlag(f, &o->mode);
  f.Bool(&o->allowAnonymous, "allow-anonymous", 0, false,
         "admit anonymous callers on plain TCP listeners (every connection gets full access)");
  f.Bool(&o->tailnetAllowIdentified, "tailnet-allow-identified", 0, false,
         "admit every identified caller through the host's tailscaled (default: node owner)");
  f.String(&o->tailscaledSocket, "tailscaled-socket", 0, "",
           "use the tailscaled LocalAPI socket at `PATH` (default: platform socket)");
  f.Bool(&o->tailscaleAllowTailnetMembers, "tailscale-allow-tailnet-members", 0, false,
         "allow any tailnet member permitted by ACLs to reach Jov");
  f.Bool(&o->exitEmpty, "exit-empty", 0, false, "stop when no sessions or control connections remain");
  f.StringArray(&o->webSocketOriginPatterns, "websocket-origin-pattern", 0, {},
                "allow browser WebSockets from cross-origin `PATTERN` (repeatable)");
  f.StringArray(&o->blockDirs, "block-dir", 0, {}, "discover executable block plugins in `DIR` (repeatable)");
  f.Bool(&o->blockPluginReload, "block-plugin-reload", 0, false, "reload block plugins after source changes");
  f.String(&o->stateDir, "state-dir", 0, "", "store persistent server state below `DIR`");
  f.Bool(&o->restore, "restore", 0, true, "restore the saved sessions (false starts without them and saves nothing)");
  f.Bool(&o->noFS, "no-fs", 0, false,
         "leave out the fs block, so that clients cannot copy files to or from this machine with jov cp");
  f.String(&o->configPath, "config", 0, "",
           "read the config file at `PATH` (default: JOV_CONFIG, else jov/init.lua in the config directory)");
  f.Int(&o->maxSessions, "max-sessions", 0, 64, "refuse new sessions once the server holds `N` (0 for no limit)");
  f.Int(&o->maxBlocks, "max-blocks", 0, 1024,
        "refuse new blocks once the server holds `N` across all sessions (0 for no limit)");
  f.Int(&o->maxWindows, "max-windows", 0, 64, "refuse new windows once a session holds `N` (0 for no limit)");
  f.Int(&o->maxPanes, "max-panes", 0, 64, "refuse new panes once a window holds `N` (0 for no limit)");
  f.Bool(&o->tailscale, "tailscale", 0, false, "also serve the API over the tailnet as an embedded Tailscale node");
  f.String(&o->tailscaleHostname, "tailscale-hostname", 0, "jov", "tailnet device `NAME` for --tailscale");
  f.String(&o->tailscaleControlURL, "tailscale-control-url", 0, "",
           "register the tailnet node with the control server at `URL`, such as Headscale");
  f.String(&o->tailscaleAuthKeyFile, "tailscale-auth-key-file", 0, "",
           "enroll --tailscale with the one-time auth key read from `FILE` ('-' for stdin)");
  f.StringArray(&o->tailscaleAdvertiseTags, "tailscale-advertise-tag", 0, {},
                "advertise ACL `TAG` (tag:name) when --tailscale enrolls the node (repeatable)");
  f.Var(std::make_unique<logFormatValue>(&o->logFormat), "log-format", 0, "write server logs as `FORMAT`: text or json");
  f.Var(std::make_unique<logLevelValue>(&o->logLevel), "log-level", 0,
        "log at `LEVEL` and above: debug, info, warn, or error (default info, or debug if -v is given without this "
        "flag)");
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
    return runServer(self, *o, verbose ? *verbose : 0);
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
  JOV_CHECK_ERR(checkTailscaleOptions(o));
  if (!o.blockDirs.empty()) return base::New("--block-dir: this build loads no block plugins (unsupported operation)");
  auto cfg = lifecycleConfig(o);
  if (!cfg) return cfg.error();
  return {};
}

}  // namespace internal::cli
