#include "internal/cli/server_command.h"

#include "internal/cli/app.h"

namespace internal::cli {

std::vector<std::string> serverArgs(int, const serverStartOptions&, const std::string&, bool) { return {}; }
server::lifecycle::CommandFactory serverCommandFactory(int, serverStartOptions) {
  return [](const server::lifecycle::Endpoint&, bool) -> base::Result<base::Cmd> {
    return base::Unexpected(base::New("server command line is not built yet"));
  };
}
serverStartOptions autostartOptions() { return {}; }
void socketModeFlag(command::OptionSet&, modeflag::SocketMode*) {}
base::Error validateServerPlatform(std::string_view, bool, const std::vector<std::string>&) { return {}; }

std::unique_ptr<command::Command> App::newServerCommand() { return nullptr; }
std::function<base::Result<base::Cmd>(const server::lifecycle::Endpoint&, bool)> App::autostartCommandFactory() {
  return serverCommandFactory(Verbose, autostartOptions());
}

}  // namespace internal::cli
