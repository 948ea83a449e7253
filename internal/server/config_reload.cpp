#include "internal/server/server.h"
#include "sdk/apitypes/config.h"
#include "sdk/apitypes/config_reload.h"
#include "sdk/apitypes/server_events.h"

namespace internal::server {

void Server::registerConfigReload() {
  // Only the result's severities need a rule: the generator has none for
  // an enumeration.
  static const auto options = withStringEnums({});
  router_.Handle(
      "server.config_reload",
      netapi::LocalHandler(netapi::TypedHandler<apitypes::ServerConfigReloadInput,
                                                apitypes::ServerConfigReloadOutput>(
          "server.config_reload", "Reload the configuration file and tell every client to fetch its keymap again.",
          [this](const base::Context& ctx, const netapi::Request&,
                 apitypes::ServerConfigReloadInput&) -> base::Result<apitypes::ServerConfigReloadOutput> {
            auto state = loadConfig(ctx);
            apitypes::ServerConfigReloadOutput out;
            if (state) {
              emitEvent(apitypes::KeymapChanged{state->Generation, state->Hash});
              out.Generation = state->Generation;
              out.Diagnostics = state->Layer.Diagnostics;
            }
            // The declared hosts come from the file just loaded.
            signalHostsNotifier();
            return out;
          },
          &options)));
}

}  // namespace internal::server
