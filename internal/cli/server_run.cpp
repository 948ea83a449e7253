// `jov server run`: the server process in the foreground.
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text/format.h"
#include "internal/cli/app.h"
#include "internal/cli/errors.h"
#include "internal/cli/root.h"
#include "internal/sdlisten/sdlisten.h"
#include "internal/sdnotify/sdnotify.h"
#include "internal/server/lifecycle/claim.h"
#include "internal/server/lifecycle/dirs.h"
#include "internal/server/lifecycle/serve/run.h"
#include "internal/server/lifecycle/serve/server_object.h"
#include "internal/testtimers/testtimers.h"

namespace internal::cli {

namespace command_ns = ::internal::cli::command;
namespace lifecycle = ::internal::server::lifecycle;
using command_ns::Command;

namespace {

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

struct socketMode {
  mode_t bits = 0;
  bool set = false;
};

// Octal owner and group bits; a bit for others would open the socket to
// every account on the machine.
class socketModeValue final : public command_ns::Value {
 public:
  explicit socketModeValue(socketMode* p) : p_(p) {}
  base::Error Set(std::string_view text) override {
    unsigned v = 0;
    bool ok = !text.empty() && text.size() <= 4;
    for (char c : text) {
      if (c < '0' || c > '7') ok = false;
      v = v * 8 + static_cast<unsigned>(c - '0');
    }
    if (!ok || (v & ~0770u) != 0) {
      return base::Errorf("invalid socket mode {}: want octal owner and group bits, such as 0600 or 0660",
                          base::Quote(text));
    }
    *p_ = socketMode{.bits = static_cast<mode_t>(v), .set = true};
    return {};
  }
  std::string String() const override { return p_->set ? fmt::format("{:04o}", p_->bits) : ""; }
  std::string Type() const override { return "mode"; }

 private:
  socketMode* p_;
};

struct serverRunOptions {
  std::string listen;
  std::vector<std::string> extraEndpoints;
  socketMode mode;
  bool allowAnonymous = false;
  bool exitEmpty = false;
  std::string logFormat;
  std::string logLevel;
};

base::Result<lifecycle::Config> lifecycleConfig(const serverRunOptions& o) {
  for (const std::string& e : o.extraEndpoints) {
    if (auto ep = lifecycle::ParseListenEndpoint(e); !ep) {
      return base::Unexpected(base::Errorf("invalid --extra-listen {}: {}", base::Quote(e), ep.error()));
    }
  }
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
  cfg.SocketMode = o.mode.set ? o.mode.bits : 0;
  cfg.AllowAnonymous = o.allowAnonymous;
  cfg.ExitEmpty = o.exitEmpty;
  for (const std::string& e : o.extraEndpoints) {
    JOV_ASSIGN_OR_RETURN(lifecycle::Endpoint ep, lifecycle::ParseListenEndpoint(e));
    auto l = lifecycle::newEndpointListener("--extra-listen", ep, cfg);
    if (!l) return base::Unexpected(base::Errorf("invalid --extra-listen {}: {}", base::Quote(e), l.error()));
    cfg.ExtraListeners.push_back(*l);
  }
  return cfg;
}

base::Level serverLogLevel(std::string_view level, int verbose) {
  if (level == "debug") return base::Level::kDebug;
  if (level == "warn") return base::Level::kWarn;
  if (level == "error") return base::Level::kError;
  if (level.empty() && verbose > 0) return base::Level::kDebug;
  return base::Level::kInfo;
}

base::Error runServer(Command& self, const serverRunOptions& o, int verbose) {
  const base::Context& ctx = self.context();
  auto sockets = internal::sdlisten::FromEnvironment();
  if (!sockets) return withExitStatus(1, sockets.error());
  struct closer {
    std::vector<internal::sdlisten::Socket>* s;
    ~closer() { (void)internal::sdlisten::CloseAll(*s); }
  } closeSockets{&*sockets};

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

  base::Writer& errOut = self.Err();
  base::Logger logger =
      base::Logger(base::LoggerOptions{
                       .sink = base::FuncSink([&errOut](std::string_view line) { (void)base::WriteString(errOut, line); }),
                       .format = o.logFormat == "json" ? base::LogFormat::kJSON : base::LogFormat::kText,
                       .level = serverLogLevel(o.logLevel, verbose)})
          .With(base::Field("command", self.CommandPath()));

  lifecycle::ServerFactoryConfig fc;
  fc.TestTimers = cfg.TestTimers;
  if (auto root = lifecycle::ResolveStateRoot(cfg.StateDir); root) {
    if (!root->Shared.empty() && root->Shared != root->Root) {
      logger.Info("another machine uses this state directory, so this machine keeps its state in a directory of its own",
                  base::Field("shared", root->Shared), base::Field("path", root->Root));
    }
    fc.StateRoot = root->Root;
  } else {
    logger.Warn("continuing without stored data, terminal snapshots on disk, or uploads", base::Err(root.error()));
  }

  if (base::Error err = lifecycle::Run(ctx, &logger, lifecycle::NewServerFactory(std::move(fc)), std::move(cfg))) {
    return withExitStatus(1, err);
  }
  logger.Info("Jov server stopped");
  return {};
}

}  // namespace

std::unique_ptr<Command> newServerRunCommand(const int* verbose, std::string use) {
  auto cmd = std::make_unique<Command>(std::move(use), "Run a foreground server");
  cmd->long_text = std::string(kServerRunLong);
  cmd->args = command_ns::NoArgs();
  cmd->Options().sorted = false;
  auto o = std::make_shared<serverRunOptions>();
  command_ns::OptionSet& f = cmd->Options();
  f.String(&o->listen, "listen", 0, "",
           "listen on `ENDPOINT` (default: the local Jov Unix socket, or the Jov named pipe on Windows)");
  f.StringArray(&o->extraEndpoints, "extra-listen", 0, {},
                "also listen on unix, http, tailnet, tailnet-serve, or login-server `ENDPOINT` (repeatable, but not "
                "tailnet-serve or login-server on Windows)");
  f.Var(std::make_unique<socketModeValue>(&o->mode), "socket-mode", 0,
        "set Unix socket permissions to `MODE`, owner and group bits only (default 0600, not available on Windows)");
  f.Bool(&o->allowAnonymous, "allow-anonymous", 0, false,
         "admit anonymous callers on plain TCP listeners (every connection gets full access)");
  f.Bool(&o->exitEmpty, "exit-empty", 0, false, "stop when no sessions or control connections remain");
  f.Var(std::make_unique<logFormatValue>(&o->logFormat), "log-format", 0, "write server logs as `FORMAT`: text or json");
  f.Var(std::make_unique<logLevelValue>(&o->logLevel), "log-level", 0,
        "log at `LEVEL` and above: debug, info, warn, or error (default info, or debug if -v is given without this "
        "flag)");
  cmd->run = [o, verbose](Command& self, const command_ns::Args&) -> base::Error {
    return runServer(self, *o, verbose ? *verbose : 0);
  };
  return cmd;
}

}  // namespace internal::cli
