#include "internal/cli/targets.h"

#include "internal/cli/app.h"
#include "sdk/apiclient/control.h"
#include "sdk/apitypes/target.h"

namespace internal::cli {
namespace {
base::Error TargetsNotBuilt() { return base::New("target resolution is not built yet"); }
}  // namespace

base::Error scopeOptions::validate() const { return {}; }
void scopeFlags(command::Command& cmd, scopeOptions* scope) {
  cmd.Options().String(&scope->session, "session", 's', "", "use session `SESSION`");
}
void blockScopeFlags(command::Command& cmd, scopeOptions* scope) {
  scopeFlags(cmd, scope);
  cmd.Options().String(&scope->window, "window", 'w', "", "use window `WINDOW`");
}
base::Error checkTarget(std::string_view) { return {}; }
std::string formatTargetKinds(const std::vector<std::string>&) { return "target"; }
std::string targetError::message() const { return kind + " target was not resolved"; }

base::Result<std::vector<sdk::apitypes::TargetCandidate>> App::resolveTargets(
    const base::Context&, sdk::apiclient::ControlClient&, std::string_view, const std::vector<std::string>&,
    std::string_view, std::string_view) {
  return base::Unexpected(TargetsNotBuilt());
}
base::Result<sdk::apitypes::TargetCandidate> App::resolveTarget(const base::Context&, sdk::apiclient::ControlClient&,
                                                                std::string_view, std::string_view, std::string_view,
                                                                std::string_view) {
  return base::Unexpected(TargetsNotBuilt());
}
base::Result<sdk::apitypes::TargetCandidate> App::resolveAnyTarget(const base::Context&,
                                                                   sdk::apiclient::ControlClient&,
                                                                   const std::vector<std::string>&, std::string_view,
                                                                   std::string_view, std::string_view) {
  return base::Unexpected(TargetsNotBuilt());
}
std::optional<sdk::apitypes::TargetContext> App::targetContext() { return std::nullopt; }
bool App::envDescribesServer() { return true; }
std::string App::clientQuery() { return Client; }
base::Result<sdk::apitypes::TargetCandidate> App::resolveClient(const base::Context&, sdk::apiclient::ControlClient&) {
  return base::Unexpected(TargetsNotBuilt());
}
command::Completion App::completeClient(command::Command&, const command::Args&, std::string_view) {
  return {{}, command::kDirectiveNoFileComp};
}

}  // namespace internal::cli
