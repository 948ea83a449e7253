/*
 * Reports what the server is and how it is doing, and fills the router with the methods the API
 * serves. The status is put together in one place: a snapshot of the shared fields is taken under
 * a lock, then the configuration, the controllers and the saver are asked with that lock released.
 * The caller's context decides how much of it is shown, since paths, errors, sign-in links and
 * pairing are for local callers. Registration runs as one ordered pass, and handlers look up
 * controllers when called, so a controller may be set after the methods are registered.
 */
#include "internal/server/core/server.h"
#include "internal/sessionapi/sessionapi.h"
#include "internal/version/version.h"
#include "sdk/apitypes/config.h"
#include "sdk/apitypes/help.h"
#include "sdk/apitypes/server_status.h"

namespace internal::server {
namespace {

// Handlers are given this function rather than its result, so the options can be built on first
// use and are then shared.
const sdk::block::api::SchemaOptions& statusSchemaOptions() {
  static const auto o = withStringEnums({});
  return o;
}

}  // namespace

// The answer of server.stop while no stop controller is set. As a StopError with a code, it can be
// told apart by clients in the same way as a refusal from a controller.
const base::Error& errStopNotSupported() {
  static const base::Error err = base::MakeError<StopError>(
      apitypes::ErrorCode("not_supported"), base::New("this server cannot be stopped through the API"));
  return err;
}

// Takes the count from the caller instead of reading it here, so the same status can serve callers
// that count sessions their own way. Safe parts are filled for everyone; what only the local
// account may see hangs on the one test of ctx below.
apitypes::ServerStatusOutput Server::serverStatusWithSessionCount(const base::Context& ctx, int64_t count) const {
  apitypes::ServerStatusOutput out;
  std::shared_ptr<TailscaleController> ts;
  std::shared_ptr<PairingController> pairing;
  SavingStatusFunc saving;
  {
    // Only copies happen under this lock. The shared pointers keep the controllers alive after it
    // is released, so one that is replaced meanwhile can still answer, and a slow controller
    // cannot hold up whoever wants to change these fields.
    std::shared_lock lock(statusMu_);
    out.PID = runtime_.PID;
    out.InstanceID = runtime_.InstanceID;
    out.HostID = runtime_.HostID;
    out.StartedAt = runtime_.StartedAt;
    out.ExitEmpty = runtime_.ExitEmpty;
    out.Listeners = runtime_.Listeners;
    ts = tailscale_;
    pairing = pairing_;
    saving = saving_;
  }
  out.SessionCount = count;
  const auto range = history_->Range();
  out.APIRevision = range.Max.value();
  out.APIMinRevision = range.Min.value();
  const bool local = isLocalCaller(ctx);
  // Without a state the whole configuration part keeps its defaults.
  if (auto state = config_->State()) {
    out.Config.Generation = static_cast<int64_t>(state->Generation);
    out.Config.Hash = state->Hash;
    // Before the first load there is nothing to say of it.
    if (state->Generation > 0) {
      out.Config.State = configLoadState(*state);
      // A failed load keeps the last good configuration only if there was one. Failed with
      // incomplete settings, as when the very first load breaks, gives false; failed with complete
      // settings gives true; a load that succeeded gives false.
      out.Config.KeptLastGood = state->Failed && !state->SettingsIncomplete;
    }
    // Where the file lies and what its text got wrong are the account's own.
    if (local) {
      out.Config.Path = state->Path;
      if (state->Failed) {
        // Only the first error is reported. With a warning followed by a syntax error, the warning
        // is passed over and the syntax error is shown.
        for (const auto& d : state->Layer.Diagnostics) {
          if (d.Severity.String() != "error") continue;
          out.Config.Diagnostic = d;
          break;
        }
      }
    }
  }
  if (ts) {
    out.Tailscale = ts->TailscaleStatus();
    // A sign-in link signs the node in to whoever opens it first: only the
    // local account may see it.
    if (!local) out.Tailscale.AuthURL.clear();
  }
  // The caller is tested before the controller is asked, so a remote request does not even reach
  // it.
  if (pairing && local) out.Pairing = pairing->PairingStatus();
  // Asked anew for each status, outside the lock, because the saver's condition can change between
  // two requests.
  if (saving) out.Saving = saving();
  return out;
}

void Server::registerStatusMethods() {
  // Quick: a caller's thread may run these, which only copy what the
  // server holds under short locks (the status reads no controller lock that
  // an operation holds while it waits).
  router_.Handle("server.version",
                 netapi::QuickHandler(netapi::TypedHandler<apitypes::VersionInput, apitypes::VersionOutput>(
                     "server.version", "Get the version of Jov that the server is running and how it was built.",
                     [this](const base::Context&, const netapi::Request&,
                            apitypes::VersionInput&) -> base::Result<apitypes::VersionOutput> {
                       const auto v = ::internal::version::CurrentOutput();
                       apitypes::VersionOutput out;
                       out.JovVersion = v.JovVersion;
                       out.Platform = v.Platform;
                       out.Commit = v.Commit;
                       out.BuiltAt = v.BuiltAt;
                       out.Dirty = v.Dirty;
                       // The same range that server.status reports, so a client can settle on a
                       // revision from either method.
                       const auto range = history_->Range();
                       out.APIRevision = range.Max.value();
                       out.APIMinRevision = range.Min.value();
                       return out;
                     },
                     &statusSchemaOptions)));
  router_.Handle("server.status",
                 netapi::QuickHandler(netapi::TypedHandler<apitypes::ServerStatusInput, apitypes::ServerStatusOutput>(
                     "server.status",
                     "Get the server's identity, session count, configuration, and Tailscale and pairing status.",
                     [this](const base::Context& ctx, const netapi::Request&,
                            apitypes::ServerStatusInput&) -> base::Result<apitypes::ServerStatusOutput> {
                       return serverStatusWithSessionCount(ctx, sessions_->Count());
                     },
                     &statusSchemaOptions)));
  router_.Handle("server.whoami",
                 netapi::QuickHandler(netapi::TypedHandler<apitypes::ServerWhoamiInput, apitypes::ServerWhoamiOutput>(
                     "server.whoami", "Get how the server identified you, and the account the server runs as.",
                     [this](const base::Context& ctx, const netapi::Request&,
                            apitypes::ServerWhoamiInput&) -> base::Result<apitypes::ServerWhoamiOutput> {
                       auto p = identity::PrincipalFromContext(ctx);
                       // A missing principal is an error rather than an anonymous answer: an
                       // anonymous caller still has a principal, so none at all means that the
                       // request came by another way than a listener.
                       if (!p) {
                         return base::Unexpected(base::New(
                             "server.whoami: the request context carries no principal, which every served "
                             "connection has, so this request was not dispatched by a listener"));
                       }
                       // The account is read at each call, so runtime information set after
                       // registration shows up here.
                       return apitypes::ServerWhoamiOutput{p->API(), runtimeInfo().Account};
                     },
                     &statusSchemaOptions)));
}

void Server::registerBlockCreatorList() {
  router_.Handle(
      "block_creator.list",
      netapi::TypedHandler<apitypes::BlockCreatorListInput, apitypes::BlockCreatorListOutput>(
          "block_creator.list", "List the creators the server can make blocks with, and their flavors.",
          [this](const base::Context&, const netapi::Request&,
                 apitypes::BlockCreatorListInput&) -> base::Result<apitypes::BlockCreatorListOutput> {
            // Called back with the parts of a creator. Its events and methods are put into one
            // descriptor, the form in which ListedCreator takes them.
            listedCreatorFunc<apitypes::ListedBlockCreator> list =
                [](std::string_view name, const sdk::block::CreatorInfo& info, const sdk::block::Flavors& flavors,
                   const std::map<std::string, ::internal::jsonschema::ConstSchemaPtr>& events,
                   const std::map<std::string, sdk::block::api::MethodDescriptor>& methods) {
                  sdk::block::api::Descriptor d;
                  d.Events = events;
                  d.Methods = methods;
                  return ::internal::sessionapi::ListedCreator(name, info.Title, info.Description, info.HostID,
                                                               flavors, d);
                };
            auto listed = listBlockCreators(creators_, list);
            // One failure fails the whole list; no partial list is returned.
            if (!listed) return base::Unexpected(listed.error());
            return apitypes::BlockCreatorListOutput{std::move(*listed)};
          }));
}

// Registers the methods in one pass. Sessions, targets, streams and blocks are used without a
// check, so they must exist before this runs; only the client calls may be absent, and their
// methods are then left out.
void Server::registerMethods() {
  sessions_->Register(router_);
  targets_->Register(router_);
  streams_->registerClientDirectory(router_);
  if (calls_) calls_->registerClientPerform(router_);
  blocks_->Register(router_);
  registerBlockCreatorList();
  registerStatusMethods();
  registerConfigReload();
  registerTailscaleMethods();
  registerPairingMethods();
  router_.Handle("server.stop",
                 netapi::LocalHandler(netapi::TypedHandler<apitypes::ServerStopInput, apitypes::ServerStopOutput>(
                     "server.stop", "Shut the server down, or with if_idle, only if nothing is using it.",
                     [this](const base::Context& ctx, const netapi::Request&,
                            apitypes::ServerStopInput& in) -> base::Result<apitypes::ServerStopOutput> {
                       // Fetched per call, so the method exists from the start and begins to work
                       // once a controller is set.
                       auto c = stopController();
                       if (!c) return base::Unexpected(errStopNotSupported());
                       // The controller's error is passed on unchanged, which keeps its code, such
                       // as "conflict", for the client.
                       if (base::Error err = c->Stop(ctx, in)) return base::Unexpected(err);
                       return apitypes::ServerStopOutput{};
                     })));
  registerHosts();
  registerFileAccess(fileAccess_);
  registerPrivacyStatus(privacy_);
  // Last: the catalogue describes every method registered before it.
  registerHelpAll();
}

}  // namespace internal::server
