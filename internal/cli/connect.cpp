#include "internal/cli/connect.h"

#include "internal/home/home.h"

namespace internal::cli {
namespace {
base::Error ConnectNotBuilt() { return base::New("connecting is not built yet"); }
}  // namespace

std::vector<sdk::apiclient::ControlOption> controlOptions(const App&) { return {}; }
base::Error interrupted(const base::Context& ctx) {
  return ctx.IsDone() && base::Is(ctx.Err(), base::ErrCanceled) ? ctx.Err() : base::Error{};
}
base::Error connectionError(base::Error err) { return withExitStatus(4, err); }
base::Error localServerError(base::Error err) { return withExitStatus(1, err); }
base::Error refusedAutostartError(const server::lifecycle::AutostartRefusedError&, base::Error err, std::string_view) {
  return err;
}
base::Error serverElsewhereError(const server::lifecycle::ServerElsewhereError&, base::Error err) { return err; }
std::string shellQuote(std::string_view s) { return std::string(s); }
std::string systemdUnitFor(std::string_view, std::string_view) { return {}; }

base::Result<server::lifecycle::Connection> App::connect(const base::Context&) {
  return base::Unexpected(ConnectNotBuilt());
}
base::Result<server::lifecycle::Connection> App::connectHome(const base::Context&, home::Record*) {
  return base::Unexpected(ConnectNotBuilt());
}
home::ConnectConfig App::homeConnectConfig() { return {}; }
home::HostsConfig App::hostsConfig() { return {}; }
bool App::autostart() { return Autostart; }
void App::resolveAutostart(command::Command&) {}
base::Error App::serverError(const base::Context&, const base::Context&, base::Error err) { return err; }
base::Error App::autostartError(base::Error err) { return err; }
base::Error App::homeError(const base::Context&, const base::Context&, std::string_view, base::Error err) {
  return err;
}
base::Error App::refuseHostLabel(const base::Context&, const command::Command&) { return {}; }
bool App::outlivedTimeout(const base::Error&) { return false; }
base::Error App::connectTimeoutError(const base::Context&, base::Error err) { return err; }
std::optional<sdunit::Failure> App::userUnitFailure(const base::Context&, const server::lifecycle::Endpoint&) {
  return std::nullopt;
}
base::Error App::withUserUnitHint(const base::Context&, base::Error err, const server::lifecycle::Endpoint&) {
  return err;
}
base::Error App::userUnitTimeoutError(const base::Context&, std::string_view, const server::lifecycle::Endpoint&) {
  return {};
}

}  // namespace internal::cli
