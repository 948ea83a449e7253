/*
 * Reports how a configuration load went and serves the method that loads the file again on
 * request. The handler calls loadConfig, emits the new generation and hash as a keymap event,
 * fills its answer from the returned state and then wakes the hosts notifier. The two free
 * functions read the same ConfigState: Exists is tested before Failed, so a missing file counts as
 * "none" whatever Failed holds.
 */
#include <fmt/format.h>

#include "internal/server/core/server.h"
#include "sdk/apitypes/config.h"
#include "sdk/apitypes/config_reload.h"
#include "sdk/apitypes/server_events.h"

namespace internal::server {

namespace {

// A file with hundreds of mistakes should not bury the rest of the log at
// every reload; config check lists them all.
constexpr size_t kLoggedProblems = 20;

}  // namespace

std::string configLoadState(const ConfigState& state) {
  if (!state.Exists) return "none";
  return state.Failed ? "failed" : "loaded";
}

// Writes one summary line for the load, then the single problems, whichever summary was chosen,
// since a file that loaded can still carry diagnostics. With 23 diagnostics the log gets the
// summary, 20 problem lines and one line saying that 3 more exist.
void logConfigLoad(const base::Logger& log, const ConfigState& state) {
  const auto& diags = state.Layer.Diagnostics;
  if (!state.Exists) {
    log.Info("no configuration file, so the built-in defaults are in force", {"path", state.Path},
             {"generation", state.Generation});
  } else if (!state.Failed) {
    log.Info("configuration loaded", {"path", state.Path}, {"generation", state.Generation},
             {"bindings", state.Layer.Entries.size()}, {"actions", state.Actions ? state.Actions->size() : 0},
             {"problems", diags.size()});
  } else {
    // The summary names the first diagnostic of severity "error", passing over warnings that came
    // before it. If none is an error, the first diagnostic of any severity stands in.
    const apitypes::ConfigDiagnostic* first = nullptr;
    for (const auto& d : diags) {
      if (d.Severity.String() == "error") {
        first = &d;
        break;
      }
    }
    if (first == nullptr && !diags.empty()) first = &diags.front();
    const std::string err =
        first == nullptr ? std::string("no diagnostic")
                         : (first->Source.empty() ? first->Message : first->Source + ": " + first->Message);
    log.Warn(state.SettingsIncomplete
                 ? "the configuration file did not load; only the built-in defaults and what it set before it "
                   "stopped are in force. Fix it and run 'jov config reload'"
                 : "the configuration file did not load; the last good configuration stays in force. Fix it and "
                   "run 'jov config reload'",
             {"path", state.Path}, {"generation", state.Generation}, {"err", err});
  }
  for (size_t i = 0; i < diags.size() && i < kLoggedProblems; ++i) {
    const auto& d = diags[i];
    log.Warn("configuration problem", {"path", state.Path}, {"severity", d.Severity.String()},
             {"source", d.Source}, {"message", d.Message});
  }
  if (diags.size() > kLoggedProblems) {
    log.Warn(fmt::format("{} more configuration problems; 'jov config check' lists them all",
                         diags.size() - kLoggedProblems),
             {"path", state.Path});
  }
}

void Server::registerConfigReload() {
  // Only the result's severities need a rule: the generator has none for
  // an enumeration.
  static const auto options = withStringEnums({});
  // The options are static because the handler is given their address and stays registered after
  // this function returns.
  router_.Handle(
      "server.config_reload",
      netapi::LocalHandler(netapi::TypedHandler<apitypes::ServerConfigReloadInput,
                                                apitypes::ServerConfigReloadOutput>(
          "server.config_reload", "Reload the configuration file and tell every client to fetch its keymap again.",
          [this](const base::Context& ctx, const netapi::Request&,
                 apitypes::ServerConfigReloadInput&) -> base::Result<apitypes::ServerConfigReloadOutput> {
            auto state = loadConfig(ctx);
            apitypes::ServerConfigReloadOutput out;
            // Without a state there is nothing to announce, so the answer keeps its default fields
            // and the call still succeeds.
            if (state) {
              emitEvent(apitypes::KeymapChanged{state->Generation, state->Hash});
              out.Generation = state->Generation;
              out.Diagnostics = state->Layer.Diagnostics;
              out.State = configLoadState(*state);
              // This is the same split as the two warnings in logConfigLoad: a failed load that
              // left the settings incomplete did not keep the last good configuration.
              out.KeptLastGood = state->Failed && !state->SettingsIncomplete;
            }
            // The declared hosts come from the file just loaded.
            signalHostsNotifier();
            return out;
          },
          &options)));
}

}  // namespace internal::server
