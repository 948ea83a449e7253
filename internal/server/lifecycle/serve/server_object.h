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
#include <vector>

#include "internal/blockplugin/blockplugin.h"
#include "internal/server/lifecycle/serve/creators.h"
#include "internal/server/lifecycle/serve/run.h"
#include "internal/server/registry/sessions.h"

namespace internal::server {
class Server;
}

namespace internal::server::lifecycle {

// srv as the run loop drives it: facts, controllers, readiness, close and
// the HTTP routes over it.
std::shared_ptr<ServerObject> AdaptServer(std::shared_ptr<server::Server> srv);

// What a plug-in load gave the factory: the creators, whether any
// discovered plug-in failed, and how to stop them all.
struct LoadedPlugins {
  CreatorMap Creators;
  bool AnyFailed = false;
  std::function<base::Error()> Close;
};
using PluginLoader =
    std::function<base::Result<LoadedPlugins>(const base::Context&, const base::Logger&, const blockplugin::Config&)>;

// What attaching persistence is told besides the server and its directory.
struct PersistenceOptions {
  std::string HostID;
  std::string Build;
  // 0: the store's own default.
  base::Duration LockWait{};
  // Saved blocks of flavors no creator offers stay saved for a later run.
  bool KeepMissingFlavors = false;
};
// Restores and keeps saving srv's sessions below serverDir; gives whether
// it saves at all (a store that cannot open gives a disabled saver).
using PersistenceAttacher = std::function<base::Result<bool>(
    const base::Context&, const std::shared_ptr<server::Server>& srv, const std::string& serverDir,
    const base::Logger&, const PersistenceOptions&)>;

// What the server factory closes over.
struct ServerFactoryConfig {
  // This machine's host identity; empty when unavailable.
  std::string HostID;
  // Absolute; empty for none.
  std::string ConfigPath;
  // Empty when unavailable: no terminal state, uploads or staging below it.
  std::string StateRoot;
  bool NoFS = false;
  // Where block plug-in programs are looked for, and whether they are
  // reloaded when their sources change.
  std::vector<std::string> BlockDirs;
  bool BlockPluginReload = false;
  // Admission limits of the server object; zero members mean none.
  server::Limits Limits;
  testtimers::Settings TestTimers;
  // The server's own state directory (<state root>/servers/<endpoint hash>);
  // its "snapshot" directory keeps the saved sessions. Empty: nothing is
  // restored or saved.
  std::string ServerDir;
  // --restore: false starts without the saved sessions and saves nothing.
  bool Restore = true;
  // The terminals' control-group manager (a std::shared_ptr<cgroup::Manager>),
  // or empty for none. The composition owns it and closes it after the run.
  std::any Cgroups;
  // Makes the ssh-agent link directory for terminals and tunnels (an
  // agentsock::Dir, or an empty value for none) and gives its clean-up. It
  // runs only once this server owns its endpoint, so a server that loses
  // the race to another never touches the other's links.
  std::function<std::pair<std::any, std::function<base::Error()>>(const base::Logger&)> AgentSockets;
  // Runs the store's early open, work that readiness waits for, exactly
  // once, where a core takes it soonest (the composition's own start-up
  // task may take it before its remaining work). Called once a build got
  // past the plug-ins, with an empty function when nothing is opened ahead,
  // so that nothing waits for it longer. Empty: a task of its own.
  std::function<void(std::function<void()>)> RunAhead;
  // How long a stop waits for the server's process to end (0: the
  // lifecycle's default). The clean-up waits for the closed terminals'
  // programs to end within it, counted from when the stop began.
  base::Duration ShutdownTimeout{};
  // Seams for tests; empty: blockplugin::Load and persist::attach.
  PluginLoader LoadPlugins;
  PersistenceAttacher AttachPersistence;
};

// A factory that loads the block plug-ins of BlockDirs, clears stale
// file-system staging, makes the server object with the plug-ins' creators
// before the built-in ones, and restores the saved sessions of ServerDir
// and saves them while it runs. Its clean-up (plug-ins, the agent
// directory, then a wait for the programs of the closed terminals to end)
// runs at most once, however often it is called.
ServerFactory NewServerFactory(ServerFactoryConfig cfg);

}  // namespace internal::server::lifecycle
