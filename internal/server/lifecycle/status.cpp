/*
 * Builds one status report from three control calls and, for a local endpoint, a look at the log
 * file. The free function resolves the configuration, dials the endpoint, runs the member function
 * on that connection and closes it. Each reply is kept both as typed values and as raw JSON, so
 * the report carries the known fields next to the untouched text of selected members. A failure in
 * any of the calls fails the whole report; a missing log only leaves its path empty.
 */
#include "internal/server/lifecycle/status.h"

#include <sys/stat.h>

#include <optional>

#include "base/text/strings.h"
#include "internal/rawjson/invoke.h"
#include "internal/rawjson/rawjson.h"
#include "internal/server/lifecycle/dial.h"
#include "sdk/apiclient/api.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/errors.h"

namespace internal::server::lifecycle {

namespace {

using frameResult = std::pair<std::optional<sdk::apitypes::StreamFrame>, base::Error>;

// One reply of a batch, read as rawjson::Invoke reads its own.
template <class T>
base::Result<rawjson::Reply<T>> decodeReply(std::string_view method, frameResult got) {
  // The frame is empty when the error is set, so this return must come before the payload is
  // touched.
  if (got.second) return base::Unexpected(sdk::apiclient::MarkSessionGone(method, got.second));
  rawjson::Reply<T> reply{};
  const std::string& text = got.first->Payload.text;
  // A blank payload counts as success with a default value and empty raw text, not as a decode
  // error.
  if (base::TrimSpace(text).empty()) return reply;
  // Decoded in two passes: first into the raw text, then from that text into the typed value, so
  // both describe the same bytes.
  if (base::Error err = base::json::Unmarshal(text, reply.raw)) {
    return base::Unexpected(rawjson::detail::DecodeReplyError(method, err));
  }
  if (base::Error err = base::json::Unmarshal(reply.raw.text, reply.value)) {
    return base::Unexpected(rawjson::detail::DecodeReplyError(method, err));
  }
  return reply;
}

}  // namespace

base::Result<ServerStatus> Connection::Status(const base::Context& ctx, std::string_view stateDir) const {
  if (!Control) return base::Unexpected(base::New("no control connection"));
  // The three questions go out together and their answers come back in one
  // round trip: a status command spends much of its time waiting on them.
  JOV_ASSIGN_OR_RETURN(const std::string noArgs, rawjson::detail::EncodeArgs(rawjson::NoArgs{}));
  const sdk::apiclient::ControlClient::RawCall calls[] = {
      {"server.status", noArgs}, {"server.version", noArgs}, {"server.whoami", noArgs}};
  auto replies = Control->InvokeRawFrames(ctx, calls);
  // The indexes follow the order of calls above; reordering one list without the other would
  // decode a reply as the wrong type.
  auto statusGot = decodeReply<sdk::apitypes::ServerStatusOutput>("server.status", std::move(replies[0]));
  auto versionGot = decodeReply<sdk::apitypes::VersionOutput>("server.version", std::move(replies[1]));
  auto whoamiGot = decodeReply<sdk::apitypes::ServerWhoamiOutput>("server.whoami", std::move(replies[2]));

  // All three are decoded by now, but errors surface in this order: if status and whoami both
  // failed, the caller sees the status error.
  JOV_ASSIGN_OR_RETURN(auto status, std::move(statusGot));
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
  out.Saving = status.value.Saving;
  out.Config = status.value.Config;
  // Cut from the raw reply rather than re-encoded from the typed value, which would drop members
  // the type does not have.
  JOV_ASSIGN_OR_RETURN(auto tailscale, rawjson::Field(status.raw.text, "tailscale"));
  JOV_ASSIGN_OR_RETURN(auto listeners, rawjson::Field(status.raw.text, "listeners"));
  JOV_ASSIGN_OR_RETURN(auto saving, rawjson::Field(status.raw.text, "saving"));
  JOV_ASSIGN_OR_RETURN(auto configMember, rawjson::Field(status.raw.text, "config"));
  out.TailscaleJSON = tailscale.text;
  out.ListenersJSON = listeners.text;
  out.SavingJSON = saving.text;
  out.ConfigJSON = configMember.text;

  JOV_ASSIGN_OR_RETURN(auto version, std::move(versionGot));
  out.JovVersion = version.value.JovVersion;
  out.APIRevision = version.value.APIRevision;
  out.APIMinRevision = version.value.APIMinRevision;

  JOV_ASSIGN_OR_RETURN(auto whoami, std::move(whoamiGot));
  out.You = whoami.value.Principal;
  out.Account = whoami.value.Account;
  JOV_ASSIGN_OR_RETURN(auto you, rawjson::Field(whoami.raw.text, "principal"));
  out.YouJSON = you.text;

  // A log path only means something on this machine, so a remote endpoint leaves LogPath empty.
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
  // The flag records whether the environment chose the server; the dial error below needs it for
  // its prefix.
  auto [cfg, used] = config.withServerEnv();
  JOV_ASSIGN_OR_RETURN(Endpoint ep, cfg.serverEndpoint());
  auto conn = dialServer(ctx, cfg.Server, cfg.ControlOptions, ep);
  if (!conn) {
    base::Error err = unreachableError(conn.error(), !cfg.Server.empty(), ep, cfg.Environment);
    addServerEnvPrefix(&err, used);
    return base::Unexpected(err);
  }
  // The result is held, not returned at once, so that the connection is closed after a failed
  // report too.
  auto report = conn->Status(ctx, cfg.StateDir);
  (void)conn->Close();
  return report;
}

}  // namespace internal::server::lifecycle
