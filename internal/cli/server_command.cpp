#include "internal/cli/server_command.h"

#include <climits>
#include <unistd.h>

#include "base/fs/files.h"
#include "base/text/format.h"
#include "internal/cli/app.h"
#include "internal/cli/byteflag/byteflag.h"
#include "internal/cli/root.h"
#include "internal/cli/server_flags.h"
#include "internal/cli/server_install.h"
#include "internal/cli/server_run.h"
#include "internal/cli/server_status.h"
#include "internal/cli/server_stop.h"
#include "internal/cli/tailscale.h"
#include "internal/server/lifecycle/endpoint.h"
#include "internal/server/lifecycle/env.h"
#include "internal/tailscale/checks.h"

namespace internal::cli {
namespace lc = ::internal::server::lifecycle;

namespace {

// The path of this program's own executable file.
base::Result<std::string> OwnExecutable() {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) {
    return base::Unexpected(base::Errorf("locating Jov executable: {}", base::Error(base::MakeError<base::ErrnoError>(errno))));
  }
  return std::string(buf, static_cast<size_t>(n));
}

void AppendEach(std::vector<std::string>& out, std::string_view option, const std::vector<std::string>& values) {
  for (const std::string& v : values) {
    out.emplace_back(option);
    out.push_back(v);
  }
}

}  // namespace

std::vector<std::string> serverArgs(int verbosity, const serverStartOptions& o, const std::string& endpoint,
                                    bool exitEmpty) {
  std::vector<std::string> a;
  for (int i = 0; i < verbosity; ++i) a.emplace_back("--verbose");
  a.insert(a.end(), {"server", "run", "--listen", endpoint});
  AppendEach(a, "--extra-listen", o.extraEndpoints);
  if (o.socketMode.IsSet()) a.insert(a.end(), {"--socket-mode", fmt::format("{:04o}", o.socketMode.Perm())});
  if (o.allowAnonymous) a.emplace_back("--allow-anonymous");
  if (o.tailnetAllowIdentified) a.emplace_back("--tailnet-allow-identified");
  if (!o.tailscaledSocket.empty()) a.insert(a.end(), {"--tailscaled-socket", o.tailscaledSocket});
  if (exitEmpty) a.emplace_back("--exit-empty");
  AppendEach(a, "--websocket-origin-pattern", o.webSocketOriginPatterns);
  AppendEach(a, "--block-dir", o.blockDirs);
  if (o.blockPluginReload) a.emplace_back("--block-plugin-reload");
  if (o.logMaxSize > 0) a.insert(a.end(), {"--log-max-size", byteflag::Format(o.logMaxSize)});
  if (!o.stateDir.empty()) a.insert(a.end(), {"--state-dir", o.stateDir});
  if (o.noRestore) a.emplace_back("--restore=false");
  if (!o.configPath.empty()) a.insert(a.end(), {"--config", o.configPath});
  a.insert(a.end(), {"--max-sessions", std::to_string(o.limits.Sessions), "--max-blocks",
                     std::to_string(o.limits.Blocks), "--max-windows", std::to_string(o.limits.WindowsPerSession),
                     "--max-panes", std::to_string(o.limits.PanesPerWindow)});
  if (!o.tailscaleControlURL.empty()) a.insert(a.end(), {"--tailscale-control-url", o.tailscaleControlURL});
  if (o.tailscale) {
    a.insert(a.end(), {"--tailscale", "--tailscale-hostname", o.tailscaleHostname});
    if (o.tailscaleAllowTailnetMembers) a.emplace_back("--tailscale-allow-tailnet-members");
    if (!o.tailscaleAuthKeyFile.empty()) a.insert(a.end(), {"--tailscale-auth-key-file", o.tailscaleAuthKeyFile});
    AppendEach(a, "--tailscale-advertise-tag", o.tailscaleAdvertiseTags);
  }
  a.insert(a.end(), {"--log-format", o.logFormat.empty() ? std::string("text") : o.logFormat});
  if (!o.logLevel.empty()) a.insert(a.end(), {"--log-level", o.logLevel});
  return a;
}

lc::CommandFactory serverCommandFactory(int verbosity, serverStartOptions opts) {
  // opts is the factory's own copy, lists included: later changes by the
  // caller do not reach the commands it builds.
  return [verbosity, opts = std::move(opts)](const lc::Endpoint& endpoint, bool exitEmpty) -> base::Result<base::Cmd> {
    JOV_ASSIGN_OR_RETURN(std::string exe, OwnExecutable());
    base::Cmd cmd;
    cmd.path = std::move(exe);
    cmd.args.emplace_back("jov");
    std::vector<std::string> args = serverArgs(verbosity, opts, endpoint.String(), exitEmpty);
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    return cmd;
  };
}

serverStartOptions defaultServerStartOptions() {
  serverStartOptions o;
  o.tailscaleHostname = "jov";
  o.logFormat = "text";
  o.logMaxSize = 50 * 1024 * 1024;
  o.limits = {64, 1024, 64, 64};
  return o;
}

namespace {

// --log-max-size over the options' byte count, written as byteflag writes it.
class byteCountValue final : public command::Value {
 public:
  explicit byteCountValue(int64_t* p) : p_(p) {}
  base::Error Set(std::string_view text) override {
    byteflag::Size size{*p_};
    JOV_CHECK_ERR(size.Set(text));
    *p_ = size.bytes;
    return {};
  }
  std::string String() const override { return byteflag::Format(*p_); }
  std::string Type() const override { return "size"; }

 private:
  int64_t* p_;
};

}  // namespace

void addServerStartFlags(command::OptionSet& f, serverStartOptions* o, bool* restore) {
  namespace help = serverflag;
  const serverStartOptions d = defaultServerStartOptions();
  auto text = [](std::string_view s) { return std::string(s); };
  f.StringArray(&o->extraEndpoints, "extra-listen", 0, {}, text(help::kExtraListen));
  socketModeFlag(f, &o->socketMode);
  f.Bool(&o->allowAnonymous, "allow-anonymous", 0, false, text(help::kAllowAnonymous));
  f.Bool(&o->tailnetAllowIdentified, "tailnet-allow-identified", 0, false, text(help::kTailnetAllowIdentified));
  f.String(&o->tailscaledSocket, "tailscaled-socket", 0, "", text(help::kTailscaledSocket));
  f.StringArray(&o->webSocketOriginPatterns, "websocket-origin-pattern", 0, {}, text(help::kWebSocketOriginPattern));
  f.StringArray(&o->blockDirs, "block-dir", 0, {}, text(help::kBlockDir));
  f.Bool(&o->blockPluginReload, "block-plugin-reload", 0, false, text(help::kBlockPluginReload));
  f.String(&o->stateDir, "state-dir", 0, "", text(help::kStateDir));
  f.Bool(restore, "restore", 0, true, text(help::kRestore));
  f.String(&o->configPath, "config", 0, "", text(help::kConfig));
  f.Int(&o->limits.Sessions, "max-sessions", 0, d.limits.Sessions, text(help::kMaxSessions));
  f.Int(&o->limits.Blocks, "max-blocks", 0, d.limits.Blocks, text(help::kMaxBlocks));
  f.Int(&o->limits.WindowsPerSession, "max-windows", 0, d.limits.WindowsPerSession, text(help::kMaxWindows));
  f.Int(&o->limits.PanesPerWindow, "max-panes", 0, d.limits.PanesPerWindow, text(help::kMaxPanes));
  f.Bool(&o->tailscaleAllowTailnetMembers, "tailscale-allow-tailnet-members", 0, false,
         text(help::kTailscaleAllowTailnetMembers));
  f.Bool(&o->tailscale, "tailscale", 0, false, text(help::kTailscale));
  f.String(&o->tailscaleHostname, "tailscale-hostname", 0, d.tailscaleHostname, text(help::kTailscaleHostname));
  f.String(&o->tailscaleControlURL, "tailscale-control-url", 0, "", text(help::kTailscaleControlURL));
  f.String(&o->tailscaleAuthKeyFile, "tailscale-auth-key-file", 0, "",
           "enroll --tailscale with the one-time auth key read from `FILE`");
  f.StringArray(&o->tailscaleAdvertiseTags, "tailscale-advertise-tag", 0, {}, text(help::kTailscaleAdvertiseTag));
  o->logFormat = d.logFormat;
  f.Var(serverflag::newLogFormatValue(&o->logFormat), "log-format", 0, text(help::kLogFormat));
  o->logLevel.clear();
  f.Var(serverflag::newLogLevelValue(&o->logLevel), "log-level", 0, text(help::kLogLevel));
  o->logMaxSize = d.logMaxSize;
  f.Var(std::make_unique<byteCountValue>(&o->logMaxSize), "log-max-size", 0,
        "limit the active detached log to `SIZE` by clearing old contents (0 disables)");
  f.StringArray(&o->env, "env", 0, {}, "pass environment variable `NAME` or NAME=VALUE to a new server (repeatable)");
  f.Bool(&o->elevated, "elevated", 0, false,
         "keep the administrator rights of a terminal opened with Run as administrator, and admit only programs with "
         "them (Windows only)");
  f.Bool(&o->json, "json", 0, false, "output server information as JSON");
}

base::Error serverStartOptions::validate() const {
  // Administrator rights of a Windows terminal have no counterpart here, so
  // none of the combinations they forbid can arise.
  if (elevated) {
    return base::New(
        "--elevated applies to Windows terminals opened with Run as administrator; it has no meaning on Linux");
  }
  JOV_CHECK_ERR(validateServerPlatform("linux", socketMode.IsSet(), extraEndpoints));
  if (!tailscaleAuthKeyFile.empty() && !tailscale) return base::New("--tailscale-auth-key-file requires --tailscale");
  if (tailscaleAuthKeyFile == "-") {
    return base::New("--tailscale-auth-key-file - (stdin) is not supported for a detached start; use a file path");
  }
  if (!tailscaleAdvertiseTags.empty() && !tailscale) return base::New("--tailscale-advertise-tag requires --tailscale");
  JOV_CHECK_ERR(internal::tailscale::ValidateAdvertiseTags(tailscaleAdvertiseTags));
  if (!tailscaleControlURL.empty()) JOV_CHECK_ERR(internal::tailscale::ValidateControlURL(tailscaleControlURL));
  if (!tailscaleAdvertiseTags.empty() && !tailscaleAllowTailnetMembers) {
    return base::New("--tailscale-advertise-tag requires --tailscale-allow-tailnet-members");
  }
  if (base::Error err = lc::ValidateEnv(env)) return base::Errorf("--env: {}", err);
  // What the server of this build would refuse at its start, refused here
  // before a detached server is launched only to fail in its log.
  JOV_CHECK_ERR(serverflag::checkLimitFlags(limits.Sessions, limits.Blocks, limits.WindowsPerSession,
                                            limits.PanesPerWindow));
  if (tailscale) return base::New(std::string(serverflag::kNoTailscaleNode));
  return {};
}

std::unique_ptr<command::Command> App::newServerCommand() {
  auto server = std::make_unique<command::Command>("server [command]", "Manage the Jov server");
  server->group = "server";
  server->args = command::NoArgs();
  server->Options().sorted = false;
  server->run = [](command::Command& self, const command::Args&) -> base::Error { return self.ShowHelp(); };
  server->add_children = [this](command::Command& self) {
    self.Add(newServerRunCommand(&Verbose, "run"));
    self.Add(newServerStartCommand(*this));
    self.Add(newServerStatusCommand(*this));
    self.Add(newServerLogsCommand(*this));
    self.Add(newServerTailscaleCommand(*this));
    self.Add(newServerStopCommand(*this));
    self.Add(newServerInstallCommand(*this));
    self.Add(newServerUninstallCommand(*this));
  };
  return server;
}

std::function<base::Result<base::Cmd>(const lc::Endpoint&, bool)> App::autostartCommandFactory() {
  return serverCommandFactory(Verbose, defaultServerStartOptions());
}

}  // namespace internal::cli
