// The run loop's view of the real server object, and the factory that
// `jov server run` hands the run loop.
//
//   lifecycle::ServerFactory f = lifecycle::NewServerFactory({.StateRoot = root});
//   base::Error err = lifecycle::Run(ctx, &logger, f, cfg);
#pragma once

#include <any>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "internal/server/lifecycle/serve/run.h"
#include "internal/server/sessions.h"

namespace internal::server {
class Server;
}

namespace internal::server::lifecycle {

// srv as the run loop drives it: facts, controllers, readiness, close and
// the HTTP routes over it.
std::shared_ptr<ServerObject> AdaptServer(std::shared_ptr<server::Server> srv);

// What the server factory closes over.
struct ServerFactoryConfig {
  std::string HostID;
  // Absolute; empty for none.
  std::string ConfigPath;
  // Empty when unavailable: no terminal state, uploads or staging below it.
  std::string StateRoot;
  bool NoFS = false;
  // Admission limits of the server object; zero members mean none.
  server::Limits Limits;
  testtimers::Settings TestTimers;
  // The server's own state directory (<state root>/servers/<endpoint hash>);
  // its "snapshot" directory keeps the saved sessions. Empty: nothing is
  // restored or saved.
  std::string ServerDir;
  // --restore: false starts without the saved sessions and saves nothing.
  bool Restore = true;
  // Makes the ssh-agent link directory for terminals and tunnels (an
  // agentsock::Dir, or an empty value for none) and gives its clean-up. It
  // runs only once this server owns its endpoint, so a server that loses
  // the race to another never touches the other's links.
  std::function<std::pair<std::any, std::function<base::Error()>>(const base::Logger&)> AgentSockets;
};

// A factory that makes the server object with the built-in block creators,
// restores the saved sessions of ServerDir and saves them while it runs.
ServerFactory NewServerFactory(ServerFactoryConfig cfg);

}  // namespace internal::server::lifecycle
