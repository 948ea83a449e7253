// The server.tailscale.* and server.pairing.* methods: each forwards to the
// controller the lifecycle installed, read once and called without the
// status lock, and passes its errors on with their codes.
#include <string>
#include <utility>

#include "internal/server/help/schema_tables.h"
#include "internal/server/core/server.h"

namespace internal::server {
namespace {

// Built on the first call and kept for the life of the process, so the reference stays valid; the
// handlers below take the function itself and share the one set of options. It starts from the
// server's own schema options, with enumerations described as strings.
const sdk::block::api::SchemaOptions& controlSchemaOptions() {
  static const auto o = [] {
    auto opts = withStringEnums(schemaOptions());
    // Gives the secret text type a plain string schema, since in JSON an auth key is an ordinary
    // string and only its C++ type keeps it apart.
    opts.Set<apitypes::SecretText>(::internal::jsonschema::TypeSchema("string"));
    return opts;
  }();
  return o;
}

// One forwarding method: reads the controller once, answers unsupported
// without one, and otherwise puts the status the operation gave into Out's
// member.
template <class In, class Out, class Controller, class Status>
void handleControl(netapi::Router& router, const char* name, const char* description,
                   std::function<std::shared_ptr<Controller>()> controller, const base::Error& unsupported,
                   Status Out::*member,
                   std::function<base::Result<Status>(Controller&, const base::Context&, In&)> call) {
  // The handler keeps unsupported by reference, so callers must pass an error that outlives the
  // router, as the two function statics below do. LocalHandler refuses a caller on another
  // transport before the lambda runs, so no controller sees a remote request.
  router.Handle(name, netapi::LocalHandler(netapi::TypedHandler<In, Out>(
                          name, description,
                          [controller = std::move(controller), &unsupported, member, call = std::move(call)](
                              const base::Context& ctx, const netapi::Request&, In& in) -> base::Result<Out> {
                            // Looked up on each request, not at registration, so a controller
                            // installed or replaced later is picked up. The shared pointer in c
                            // keeps the controller alive until the call returns, even if another
                            // one is installed meanwhile.
                            auto c = controller();
                            if (!c) return base::Unexpected(unsupported);
                            // On failure this returns the controller's error as it came; nothing
                            // here rewraps it or changes its code.
                            JOV_ASSIGN_OR_RETURN(auto st, call(*c, ctx, in));
                            Out out;
                            // member picks the field to fill: for server.tailscale.login it is
                            // &Out::Tailscale, so the answer has the form {"tailscale":{...}}.
                            out.*member = std::move(st);
                            return out;
                          },
                          &controlSchemaOptions)));
}

using tailscaleStatus = base::Result<apitypes::ServerTailscaleStatus>;

// Binds handleControl to the Tailscale controller, its error and the Tailscale member of Out. The
// getter holds the server by reference, which works because the router that stores the handler is
// a member of that same server. In and Out must be spelled out by callers, as they can't be
// deduced from a lambda.
template <class In, class Out>
void handleTailscale(netapi::Router& router, Server& s, const char* name, const char* description,
                     std::function<tailscaleStatus(TailscaleController&, const base::Context&, In&)> call) {
  handleControl<In, Out, TailscaleController, apitypes::ServerTailscaleStatus>(
      router, name, description, [&s] { return s.tailscaleController(); }, errTailscaleNotSupported(),
      &Out::Tailscale, std::move(call));
}

using pairingStatus = base::Result<apitypes::ServerPairingStatus>;

// The pairing counterpart of handleTailscale. It fits operations that return a bare pairing
// status; one with a richer result has to register its own handler.
template <class In, class Out>
void handlePairing(netapi::Router& router, Server& s, const char* name, const char* description,
                   std::function<pairingStatus(PairingController&, const base::Context&, In&)> call) {
  handleControl<In, Out, PairingController, apitypes::ServerPairingStatus>(
      router, name, description, [&s] { return s.pairingController(); }, errPairingNotSupported(), &Out::Pairing,
      std::move(call));
}

}  // namespace

// One shared object, returned by reference because the handlers hold on to it. It is made with
// tserror::New, so callers can find a TailscaleError in it just as in the controller's own
// failures.
const base::Error& errTailscaleNotSupported() {
  static const base::Error err =
      ::internal::tailscale::tserror::New(apitypes::ErrorCodeNotSupported, "this server does not support Tailscale");
  return err;
}

// Also a single lasting object, but a netapi code error: the two families carry the same code in
// different error types.
const base::Error& errPairingNotSupported() {
  static const base::Error err =
      netapi::NewCodeError(apitypes::ErrorCodeNotSupported, base::New("this server can't pair devices"));
  return err;
}

// Registers the five Tailscale methods. Each lambda only adapts the decoded input to the
// controller's signature; disable, logout and login have nothing to pass on, so their input goes
// unnamed.
void Server::registerTailscaleMethods() {
  namespace at = apitypes;
  handleTailscale<at::ServerTailscaleEnableInput, at::ServerTailscaleEnableOutput>(
      router_, *this, "server.tailscale.enable",
      "Turn on built-in Tailscale so devices on your tailnet can reach the server.",
      [](TailscaleController& c, const base::Context& ctx, at::ServerTailscaleEnableInput& in) {
        return c.TailscaleEnable(ctx, in);
      });
  handleTailscale<at::ServerTailscaleDisableInput, at::ServerTailscaleDisableOutput>(
      router_, *this, "server.tailscale.disable", "Turn off built-in Tailscale, keeping its sign-in for the next enable.",
      [](TailscaleController& c, const base::Context& ctx, at::ServerTailscaleDisableInput&) {
        return c.TailscaleDisable(ctx);
      });
  handleTailscale<at::ServerTailscaleLogoutInput, at::ServerTailscaleLogoutOutput>(
      router_, *this, "server.tailscale.logout", "Sign the server out of Tailscale and turn off built-in Tailscale.",
      [](TailscaleController& c, const base::Context& ctx, at::ServerTailscaleLogoutInput&) {
        return c.TailscaleLogout(ctx);
      });
  handleTailscale<at::ServerTailscaleLoginInput, at::ServerTailscaleLoginOutput>(
      router_, *this, "server.tailscale.login", "Ask Tailscale for a sign-in link for the server's Tailscale device.",
      [](TailscaleController& c, const base::Context& ctx, at::ServerTailscaleLoginInput&) {
        return c.TailscaleLogin(ctx);
      });
  handleTailscale<at::ServerTailscaleRenameInput, at::ServerTailscaleRenameOutput>(
      router_, *this, "server.tailscale.rename", "Change the server's Tailscale device name without signing in again.",
      [](TailscaleController& c, const base::Context& ctx, at::ServerTailscaleRenameInput& in) {
        // The controller gets a view into the request's decoded input, so it must copy the name if
        // it keeps it after the call. The name is not checked here; a bad one is the controller's
        // to refuse.
        return c.TailscaleRename(ctx, in.Hostname);
      });
}

// Registers the five pairing methods. Close, confirm, reject and remove go through handlePairing,
// while open is written out by hand.
void Server::registerPairingMethods() {
  namespace at = apitypes;
  // open is the one pairing method whose result has a second member.
  router_.Handle(
      "server.pairing.open",
      netapi::LocalHandler(netapi::TypedHandler<at::ServerPairingOpenInput, at::ServerPairingOpenOutput>(
          "server.pairing.open",
          "Let one new device ask to pair with the server, and get the pairing link to show it.",
          [this](const base::Context& ctx, const netapi::Request&,
                 at::ServerPairingOpenInput& in) -> base::Result<at::ServerPairingOpenOutput> {
            // The same steps as handleControl: fetch the controller once, refuse without one, then
            // call it. PairingOpen already returns the whole output, status and link together, so
            // there is no member to fill.
            auto c = pairingController();
            if (!c) return base::Unexpected(errPairingNotSupported());
            return c->PairingOpen(ctx, in.Name);
          },
          &controlSchemaOptions)));
  handlePairing<at::ServerPairingCloseInput, at::ServerPairingCloseOutput>(
      router_, *this, "server.pairing.close", "Stop new devices from asking to pair. Paired devices stay paired.",
      [](PairingController& c, const base::Context& ctx, at::ServerPairingCloseInput&) { return c.PairingClose(ctx); });
  handlePairing<at::ServerPairingConfirmInput, at::ServerPairingConfirmOutput>(
      router_, *this, "server.pairing.confirm", "Pair the device that asked to pair, once it shows the same code.",
      [](PairingController& c, const base::Context& ctx, at::ServerPairingConfirmInput& in) {
        return c.PairingConfirm(ctx, in.DeviceID);
      });
  handlePairing<at::ServerPairingRejectInput, at::ServerPairingRejectOutput>(
      router_, *this, "server.pairing.reject", "Turn away the device that asked to pair.",
      [](PairingController& c, const base::Context& ctx, at::ServerPairingRejectInput& in) {
        return c.PairingReject(ctx, in.DeviceID);
      });
  handlePairing<at::ServerPairingRemoveInput, at::ServerPairingRemoveOutput>(
      router_, *this, "server.pairing.remove", "Unpair a device, so that it can no longer reach the server.",
      [](PairingController& c, const base::Context& ctx, at::ServerPairingRemoveInput& in) {
        return c.PairingRemove(ctx, in.DeviceID);
      });
}

}  // namespace internal::server
