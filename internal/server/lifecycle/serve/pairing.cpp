/*
 * Gathers what a pairing controller needs and hands it to the factory in the config. The main
 * piece is the serve callback: each call wraps a PairingServer in a listener group, serves it on a
 * task of its own and returns a function that shuts the group down and waits for that task.
 */
#include "internal/server/lifecycle/serve/pairing.h"

#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "internal/server/lifecycle/claim.h"
#include "internal/server/lifecycle/dirs.h"
#include "internal/server/lifecycle/serve/groups.h"

namespace internal::server::lifecycle {

base::Result<std::string> pairingDir(const PairingConfig& cfg, const std::string& stateDir, const Endpoint& endpoint,
                                     const DirEnv& env) {
  if (!cfg.Dir.empty()) return cfg.Dir;
  auto dir = ServerStateDir(stateDir, endpoint, env);
  if (!dir) return base::Unexpected(base::Errorf("pairing: finding the server's state directory: {}", dir.error()));
  return *dir + "/pairing";
}

base::Result<std::shared_ptr<PairingController>> newPairingController(const base::Context& ctx,
                                                                      const PairingConfig& cfg,
                                                                      const std::string& stateDir,
                                                                      httpserver::Handler handler,
                                                                      const base::Logger& logger,
                                                                      std::chrono::nanoseconds shutdownTimeout,
                                                                      const Endpoint& endpoint, const DirEnv& env) {
  JOV_ASSIGN_OR_RETURN(std::string dir, pairingDir(cfg, stateDir, endpoint, env));
  if (!cfg.NewController) return base::Unexpected(base::Errorf("pairing: {}", base::New("device pairing is not built in")));
  PairingSetup setup;
  setup.ctx = ctx;
  setup.dir = dir;
  setup.relayListURL = cfg.RelayListURL;
  setup.relays = cfg.Relays;
  setup.relayRegion = cfg.RelayRegion;
  setup.logger = logger;
  // Captured by value, because the controller can call this after newPairingController has
  // returned.
  setup.serve = [handler, logger, shutdownTimeout](std::shared_ptr<PairingServer> srv,
                                                   std::function<void(base::Error)> fail) -> std::function<base::Error()> {
    auto listener = std::make_shared<pairingListener>(srv);
    std::shared_ptr<NetListener> devices = srv->Listener();
    listenerGroup g = newListenerGroup(srv->Handler(handler), listener, devices, logger);
    base::Signal finished;
    base::Go("pairing-serve", [g, fail, finished] {
      base::Error err = g.Serve();
      // ErrServerClosed is the normal end after a shutdown, so fail hears only of serving that
      // broke. An empty fail is allowed.
      if (err && !base::Is(err, httpserver::ErrServerClosed) && fail) fail(err);
      // Closed after fail returns, so fail must not call the stop function itself: it would wait
      // for a signal this task has yet to close.
      finished.Close();
    });
    return [g, logger, shutdownTimeout, finished] {
      // Starts from Background, so a run that is already cancelled still gets the full timeout for
      // its shutdown.
      auto [sctx, stop] = base::WithTimeout(base::Background(), shutdownTimeout);
      base::Error err = shutdownGroups(sctx, logger, {g});
      stop();
      finished.Wait();
      return err;
    };
  };
  return cfg.NewController(std::move(setup));
}

}  // namespace internal::server::lifecycle
