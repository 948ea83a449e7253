// `jov __internal ssh-tunnel ssh://HOST[/SOCKET]`: a desktop app's route to
// a server on another host, spoken as JSON lines on standard input and
// output. Apps of other versions start it, so unknown options are stepped
// over; the helper says everything on its output, so a failure prints
// nothing more.
#include <unistd.h>

#include "internal/cli/app.h"
#include "internal/cli/connect.h"
#include "internal/cli/errors.h"
#include "internal/home/endpoints.h"
#include "internal/sshhelper/sshhelper.h"

namespace internal::cli {

std::unique_ptr<command::Command> newSSHTunnelCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("ssh-tunnel <endpoint>",
                                                "Keep a connection open to a Jov server over ssh, for a Jov app");
  cmd->args = command::ArbitraryArgs();
  cmd->ignore_unknown_options = true;
  cmd->Options().sorted = false;
  auto noPrompt = std::make_shared<bool>(false);
  cmd->Options().Bool(noPrompt.get(), "no-prompt", 0, false, "never let ssh ask a question");
  cmd->run = [&app, noPrompt](command::Command& self, const command::Args& args) -> base::Error {
    sshhelper::RunOptions o;
    o.Endpoint = args.empty() ? "" : args[0];
    o.Autostart = app.autostart();
    o.NoPrompt = *noPrompt;
    o.AskpassProgram = askpassProgram();
    if (app.sshOptions) {
      o.SSHPath = app.sshOptions->SSHPath;
      o.Options = app.sshOptions->Options;
    }
    o.UseLoginPath = true;
    auto cache = std::make_shared<home::SSHEndpointCache>(worldDirEnv(app));
    o.SocketCache = cache;
    o.ForwardCache = cache;
    o.StdioHostCache = cache;
    o.Timeout = app.RequestTimeout;
    o.Logger = newSSHLogger(&self.Err(), app.Verbose);
    // The reading of the app's input may outlast the run; the process's
    // own standard input does.
    static base::FdReader processStdin(STDIN_FILENO);
    base::Reader* in = self.In() != nullptr ? self.In() : &processStdin;
    if (sshhelper::Run(self.context(), *in, self.Out(), std::move(o)) == 0) return {};
    return quietExit(1);
  };
  return cmd;
}

}  // namespace internal::cli
