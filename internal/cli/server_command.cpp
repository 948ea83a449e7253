#include "internal/cli/server_command.h"

#include <climits>
#include <unistd.h>

#include "base/fs/files.h"
#include "base/text/format.h"
#include "internal/cli/app.h"
#include "internal/cli/byteflag/byteflag.h"
#include "internal/cli/root.h"
#include "internal/server/lifecycle/endpoint.h"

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

// A subcommand whose own constructor has not landed: its place and words
// are final, running it says it is not there.
std::unique_ptr<command::Command> ServerPlaceholder(std::string use, std::string short_text) {
  auto cmd = newCommand(commandSpec{std::move(use), std::move(short_text), "", {}, {}});
  return cmd;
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

serverStartOptions autostartOptions() {
  serverStartOptions o;
  o.logFormat = "text";
  o.logMaxSize = 50 * 1024 * 1024;
  o.limits = {64, 1024, 64, 64};
  return o;
}

void socketModeFlag(command::OptionSet& options, modeflag::SocketMode* mode) {
  command::Option& opt =
      options.Var(std::make_unique<command::Ref<modeflag::SocketMode>>(mode), "socket-mode", 0,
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
    auto ep = lc::ParseListenEndpoint(text);
    if (!ep) return base::Errorf("invalid --extra-listen {}: {}", base::Quote(text), ep.error());
    if (windows && (ep->IsTailnetServe() || ep->IsLoginServer())) {
      return base::New(fmt::format(
          "invalid --extra-listen {}: tailnet-serve and login-server listeners require Unix sockets", base::Quote(text)));
    }
  }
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
    self.Add(ServerPlaceholder("start", "Start a persistent server"));
    self.Add(ServerPlaceholder("status", "Show server status"));
    self.Add(ServerPlaceholder("logs", "Show detached server logs"));
    self.Add(ServerPlaceholder("tailscale [command]", "Manage the server's Tailscale node"));
    self.Add(ServerPlaceholder("stop", "Stop the server"));
    self.Add(ServerPlaceholder("install [flags] [ssh://[USER@]HOST[:PORT]] [-- SERVER-FLAG...]",
                                  "Start your server at boot and keep it running"));
    self.Add(ServerPlaceholder("uninstall [ssh://[USER@]HOST[:PORT]]", "Stop starting your server on its own"));
  };
  return server;
}

std::function<base::Result<base::Cmd>(const lc::Endpoint&, bool)> App::autostartCommandFactory() {
  return serverCommandFactory(Verbose, autostartOptions());
}

}  // namespace internal::cli
