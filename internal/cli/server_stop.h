// `jov server stop`: stopping the server on this machine, only when idle
// with --if-idle, and deleting its saved sessions with --discard; and
// `jov server logs`, the log a detached server writes.
//
//   app.stopCalls = std::make_shared<serverStopCalls>(fakes);  // tests
//   server->Add(newServerStopCommand(app));
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/sync/context.h"
#include "internal/cli/command/command.h"
#include "internal/server/lifecycle/config.h"

namespace internal::cli {

class App;

// What the command asks of the lifecycle and of persistence; an unset
// member is the real call.
struct serverStopCalls {
  std::function<base::Error(const base::Context&, const server::lifecycle::Config&)> stop;
  std::function<base::Error(const base::Context&, const server::lifecycle::Config&)> stopIfIdle;
  std::function<base::Error(const base::Context&, const std::function<base::Error()>&,
                            const server::lifecycle::Config&)>
      whileStopped;
  std::function<base::Result<bool>(const std::string& serverDir)> discard;
};

// For a command that works only with the server on this machine, when
// --server or JOV_SERVER names an ssh:// server: the refusal that says to
// run it on that host. No error otherwise.
base::Error refuseSSHServer(App& app, const command::Command& cmd);

std::unique_ptr<command::Command> newServerStopCommand(App& app);
std::unique_ptr<command::Command> newServerLogsCommand(App& app);

}  // namespace internal::cli
