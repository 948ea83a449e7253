#include <string_view>

#include "internal/cli/app.h"
#include "internal/cli/errors.h"
#include "internal/cli/server_stop.h"
#include "internal/server/lifecycle/endpoint.h"
#include "internal/server/lifecycle/log.h"

namespace internal::cli {
namespace lc = ::internal::server::lifecycle;

namespace {

constexpr std::string_view kServerLogsLong =
    "Show logs captured for a server launched by jov server start.\n\n"
    "Without --server, the command shows the log of the server that JOV_SERVER names, otherwise that of your own "
    "server. The server must be on this machine. On Windows, the server that jov server install runs as a Windows "
    "service writes to this log too, and the log is cleared before it grows past 50MiB, as with jov server start.\n\n"
    "Servers started by other service managers log through that manager: journalctl --user -u jov for the personal "
    "systemd user unit that the Linux packages and the home-manager module install, journalctl -u jov.service for "
    "the shared server that the Linux packages and the NixOS module install.\n\n"
    "On Unix, a log rotation tool that renames the log and creates a new file must then send SIGHUP to the server; "
    "only a server that jov server start launched reopens its log on SIGHUP (see jov server run --help). On "
    "Windows, a tool that copies the log and then empties it, or --log-max-size, is the way. --follow continues "
    "across log rotation.";

struct serverLogsOptions {
  bool follow = false;
  std::string stateDir;
  int64_t lines = 200;
  bool all = false;
};

lc::DirEnv logsDirEnv(App& app) {
  lc::DirEnv env;
  std::shared_ptr<WorldEnv> world = app.World;
  env.getenv = [world](std::string_view name) -> std::optional<std::string> {
    std::string v = world->Getenv(name);
    if (v.empty()) return std::nullopt;
    return v;
  };
  return env;
}

base::Error runServerLogs(App& app, command::Command& cmd, const serverLogsOptions& o) {
  const base::Context& ctx = cmd.context();
  JOV_CHECK_ERR(app.refuseHostLabel(ctx, cmd));
  JOV_CHECK_ERR(withExitStatus(1, refuseSSHServer(app, cmd)));
  if (!app.Server.empty()) {
    if (auto ep = lc::ParseEndpoint(app.Server); !ep) return withExitStatus(1, ep.error());
  }
  if (o.lines < 1) return withExitStatus(1, base::New("--lines must be greater than zero"));
  lc::Config cfg;
  cfg.Server = app.Server;
  cfg.StateDir = o.stateDir;
  cfg.LogLines = o.all ? 0 : o.lines;
  cfg.Environment = logsDirEnv(app);
  if (!o.follow) return withExitStatus(1, lc::Logs(cmd.Out(), cfg));
  return withExitStatus(1, lc::Tail(ctx, cmd.Out(), cfg));
}

}  // namespace

std::unique_ptr<command::Command> newServerLogsCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("logs", "Show detached server logs");
  cmd->long_text = std::string(kServerLogsLong);
  cmd->args = command::NoArgs();
  cmd->Options().sorted = false;
  auto o = std::make_shared<serverLogsOptions>();
  cmd->add_options = [o](command::Command& self) {
    self.Options().Bool(&o->follow, "follow", 0, false, "follow appended log output until the server stops");
    self.Options().String(&o->stateDir, "state-dir", 0, "", "read server logs below `DIR`");
    self.Options().Int(&o->lines, "lines", 'n', 200, "show the newest `N` log lines");
    self.Options().Bool(&o->all, "all", 0, false, "show the entire available detached log");
  };
  cmd->MarkExclusive({"lines", "all"});
  cmd->run = [&app, o](command::Command& self, const command::Args&) -> base::Error {
    return runServerLogs(app, self, *o);
  };
  return cmd;
}

}  // namespace internal::cli
