#include "internal/server/lifecycle/status.h"

#include <sys/stat.h>

#include "internal/rawjson/invoke.h"
#include "internal/rawjson/rawjson.h"
#include "internal/server/lifecycle/dial.h"
#include "sdk/apiclient/api.h"

namespace internal::server::lifecycle {

base::Result<ServerStatus> Connection::Status(const base::Context& ctx, std::string_view stateDir) const {
  if (!Control) return base::Unexpected(base::New("no control connection"));
  JOV_ASSIGN_OR_RETURN(auto status, rawjson::Invoke<sdk::apitypes::ServerStatusOutput>(ctx, *Control, "server.status"));
  ServerStatus out;
  out.Endpoint = Endpoint;
  out.PID = status.value.PID;
  out.InstanceID = status.value.InstanceID;
  out.HostID = status.value.HostID;
  out.StartedAt = status.value.StartedAt;
  out.ExitEmpty = status.value.ExitEmpty;
  out.SessionCount = status.value.SessionCount;
  out.Tailscale = status.value.Tailscale;
  out.Listeners = status.value.Listeners;
  JOV_ASSIGN_OR_RETURN(auto tailscale, rawjson::Field(status.raw.text, "tailscale"));
  JOV_ASSIGN_OR_RETURN(auto listeners, rawjson::Field(status.raw.text, "listeners"));
  out.TailscaleJSON = tailscale.text;
  out.ListenersJSON = listeners.text;

  JOV_ASSIGN_OR_RETURN(auto version, sdk::apiclient::ServerVersion(ctx, Control->Api()));
  out.JovVersion = version.JovVersion;
  out.APIRevision = version.APIRevision;
  out.APIMinRevision = version.APIMinRevision;

  JOV_ASSIGN_OR_RETURN(auto whoami, rawjson::Invoke<sdk::apitypes::ServerWhoamiOutput>(ctx, *Control, "server.whoami"));
  out.You = whoami.value.Principal;
  JOV_ASSIGN_OR_RETURN(auto you, rawjson::Field(whoami.raw.text, "principal"));
  out.YouJSON = you.text;

  if (Endpoint.IsLocal()) {
    if (auto path = logPathFor(stateDir, Endpoint)) {
      // lstat: a link, even to a regular file, is no log this client wrote.
      struct stat st {};
      if (::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.LogPath = *path;
    }
  }
  return out;
}

base::Result<ServerStatus> Status(const base::Context& ctx, const Config& in) {
  const Config config = in.resolved();
  auto [cfg, used] = config.withServerEnv();
  JOV_ASSIGN_OR_RETURN(Endpoint ep, cfg.serverEndpoint());
  auto conn = dialServer(ctx, cfg.Server, cfg.ControlOptions, ep);
  if (!conn) {
    base::Error err = unreachableError(conn.error(), !cfg.Server.empty(), ep, cfg.Environment);
    addServerEnvPrefix(&err, used);
    return base::Unexpected(err);
  }
  auto report = conn->Status(ctx, cfg.StateDir);
  conn->Control->CloseNow();
  return report;
}

}  // namespace internal::server::lifecycle
