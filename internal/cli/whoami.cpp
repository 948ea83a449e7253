/*
 * Asks a server who the caller is, how the server is doing and where the caller's terminal sits,
 * then prints the answers as text or as one JSON object. The command connects, inspectWhoami fills
 * a whoamiReport with the replies, and a renderer reads the report, so a failed request leaves the
 * output empty. The whoami reply is held twice, decoded for the text form and raw for the JSON
 * form, which lays its members over a document built from the status and the location. The
 * connection is closed after success and failure alike.
 */
#include "internal/cli/whoami.h"

#include <fmt/format.h>

#include "base/json/json.h"
#include "internal/cli/app.h"
#include "internal/cli/connect.h"
#include "internal/cli/output.h"
#include "internal/cli/requests.h"
#include "internal/cli/server_status.h"
#include "internal/cli/session.h"
#include "internal/rawjson/invoke.h"
#include "internal/server/lifecycle/dial.h"
#include "sdk/apiclient/api.h"
#include "sdk/apiclient/control.h"

namespace internal::cli {
namespace lc = ::internal::server::lifecycle;
namespace apitypes = ::sdk::apitypes;

namespace {

constexpr std::string_view kWhoamiLong =
    "Show your identity, server, and Jov location.\n"
    "\n"
    "Answers \"who/where am I?\": who you are as the server sees you, which server you are connected to and by what\n"
    "means, that server's identifiers, and where in Jov this command runs: the session, window, and block of the\n"
    "terminal it runs in, or \"-\" outside one.\n"
    "\n"
    "Use it to get the right IDs for API calls, and to check that you reach the server and the place you expect.\n"
    "With --json the output is machine-readable.";

// The --json document before the server's own members are laid over it.
struct whoamiJSONOutput {
  apitypes::Principal Principal;
  std::string Account;
  std::string Endpoint;
  int64_t PID = 0;
  std::string InstanceID;
  std::string HostID;
  base::Time StartedAt;
  std::string JovVersion;
  int64_t APIRevision = 0;
  int64_t APIMinRevision = 0;
  bool ExitEmpty = false;
  int64_t SessionCount = 0;
  std::string LogPath;
  // Raw text, so that members and number spellings this client does not model pass through; left
  // empty, it drops out of the document.
  base::json::Raw Tailscale;
  apitypes::SessionID SessionID;
  apitypes::WindowID WindowID;
  apitypes::BlockID BlockID;

  // The order here is the order of the printed members. Those with no omit option are printed even
  // when zero: a server without sessions still shows "session_count": 0.
  JOV_JSON_FIELDS(field(&whoamiJSONOutput::Principal, "principal", "How the server identified the caller."),
                  field(&whoamiJSONOutput::Account, "account", omitempty, "The account the server runs as."),
                  field(&whoamiJSONOutput::Endpoint, "endpoint", "The endpoint reached."),
                  field(&whoamiJSONOutput::PID, "pid", "The server's process."),
                  field(&whoamiJSONOutput::InstanceID, "instance_id", "This run of the server."),
                  field(&whoamiJSONOutput::HostID, "host_id", omitempty, "The server's host."),
                  field(&whoamiJSONOutput::StartedAt, "started_at", "When the server started."),
                  field(&whoamiJSONOutput::JovVersion, "jov_version", "The server's version."),
                  field(&whoamiJSONOutput::APIRevision, "api_revision", omitempty, "The newest API revision."),
                  field(&whoamiJSONOutput::APIMinRevision, "api_min_revision", omitempty,
                        "The oldest API revision."),
                  field(&whoamiJSONOutput::ExitEmpty, "exit_empty", "Whether the server stops when empty."),
                  field(&whoamiJSONOutput::SessionCount, "session_count", "The sessions it holds."),
                  field(&whoamiJSONOutput::LogPath, "log_path", omitempty, "The server's log file."),
                  field(&whoamiJSONOutput::Tailscale, "tailscale", omitempty, "The Tailscale status."),
                  field(&whoamiJSONOutput::SessionID, "session_id", omitzero, "The caller's session."),
                  field(&whoamiJSONOutput::WindowID, "window_id", omitzero, "The caller's window."),
                  field(&whoamiJSONOutput::BlockID, "block_id", omitzero, "The caller's block."))
};

// A location known only by its session has zero window and block IDs, which print as dashes.
template <class ID>
std::string whoamiIDOrDash(const ID& id) {
  return id.IsZero() ? std::string("-") : id.String();
}

}  // namespace

base::Result<apitypes::TargetCandidate> inspectWhoamiLocation(App& app, const base::Context& ctx,
                                                              sdk::apiclient::ControlClient& control) {
  const std::optional<apitypes::TargetContext> place = app.targetContext();
  // Without a place in the environment no request is sent; the zero IDs become dashes in the text
  // and are left out of the JSON.
  if (!place) return apitypes::TargetCandidate{};
  apitypes::TargetResolveInput in;
  // The block is asked for first because its answer can also name the window and session around
  // it. With only a session known, the window and block stay zero unless the server fills them in.
  if (!place->BlockID.IsZero()) {
    in.Kinds = {"block"};
    in.Queries = {place->BlockID.String()};
  } else {
    in.Kinds = {"session"};
    in.Queries = {place->SessionID.String()};
  }
  auto out = sdk::apiclient::TargetResolve(ctx, control.Api(), in);
  if (!out) return base::Unexpected(withExitStatus(1, std::move(out).error()));
  // One query went out, so exactly one result must come back: front() on an empty list is
  // undefined, and two results would leave the place ambiguous.
  if (out->Results.size() != 1) {
    return base::Unexpected(withExitStatus(
        1, base::New(fmt::format("target.resolve returned {} results for 1 query", out->Results.size()))));
  }
  apitypes::TargetResult& result = out->Results.front();
  // A terminal that has closed, or IDs of another server, is simply no place.
  if (result.Status != "resolved") return apitypes::TargetCandidate{};
  // Status and target are separate members of the reply, so "resolved" alone does not prove that
  // there is a target to dereference below.
  if (!result.Target) {
    return base::Unexpected(
        withExitStatus(1, base::New("target.resolve reported a resolved location without a target")));
  }
  // The target is moved out of the local reply, which ends with this function.
  return std::move(*result.Target);
}

base::Result<whoamiReport> inspectWhoami(App& app, const base::Context& ctx, lc::Connection& conn) {
  whoamiReport report;
  // Invoked through rawjson to get the reply's text along with the decoded value; whoamiJSON needs
  // that text to keep unknown members and the way numbers were written.
  auto whoami = rawjson::Invoke<apitypes::ServerWhoamiOutput>(ctx, conn.Control->Api().invoker(), "server.whoami");
  if (!whoami) return base::Unexpected(withExitStatus(1, std::move(whoami).error()));
  report.whoami = std::move(whoami->value);
  report.whoamiRaw = std::move(whoami->raw);

  // The lambda must pass on c, the context it is handed, and not the outer ctx, or a time limit
  // carried by c would not reach the request. The label becomes part of the timeout message.
  auto status = requestWithTimeout(app, ctx, "server status request",
                                   [&](const base::Context& c) { return conn.Status(c, ""); });
  if (!status) return base::Unexpected(withExitStatus(1, std::move(status).error()));
  report.status = std::move(*status);

  // An error here discards the replies already gathered, so the caller gets either a whole report
  // or none.
  JOV_ASSIGN_OR_RETURN(report.location, inspectWhoamiLocation(app, ctx, *conn.Control));
  return report;
}

base::Error renderWhoami(base::Writer& w, const whoamiReport& report) {
  // Builds the text after "you:", for example "ana over unix, acting as ana"; without an account
  // it ends at "ana over unix".
  std::string caller = describePrincipal(report.whoami.Principal);
  if (!report.whoami.Account.empty()) caller += ", acting as " + report.whoami.Account;
  JOV_CHECK_ERR(renderServerStatus(w, caller, report.status));
  const apitypes::TargetCandidate& at = report.location;
  return base::WriteString(w, fmt::format("session: {}\nwindow: {}\nblock: {}\n", whoamiIDOrDash(at.SessionID),
                                          whoamiIDOrDash(at.WindowID), whoamiIDOrDash(at.BlockID)));
}

// Works in two steps: the report becomes a typed document that is encoded and split into ordered
// members, then the raw whoami reply is merged into that list. Output is written at the very end,
// so an error on the way prints nothing.
base::Error whoamiJSON(base::Writer& w, const whoamiReport& report) {
  const lc::ServerStatus& s = report.status;
  whoamiJSONOutput doc;
  doc.Principal = report.whoami.Principal;
  doc.Account = report.whoami.Account;
  doc.Endpoint = s.Endpoint.String();
  doc.PID = s.PID;
  doc.InstanceID = s.InstanceID;
  doc.HostID = s.HostID;
  doc.StartedAt = s.StartedAt;
  doc.JovVersion = s.JovVersion;
  doc.APIRevision = s.APIRevision;
  doc.APIMinRevision = s.APIMinRevision;
  doc.ExitEmpty = s.ExitEmpty;
  doc.SessionCount = s.SessionCount;
  doc.LogPath = s.LogPath;
  // The last argument says whether the decoded status equals a default one. When no text comes
  // back, the member stays empty and is omitted.
  JOV_ASSIGN_OR_RETURN(auto tailscale,
                       relayedJSON(s.TailscaleJSON, s.Tailscale, s.Tailscale == apitypes::ServerTailscaleStatus{}));
  if (tailscale) doc.Tailscale.text = std::move(*tailscale);
  doc.SessionID = report.location.SessionID;
  doc.WindowID = report.location.WindowID;
  doc.BlockID = report.location.BlockID;

  // Encoding and splitting again turns the struct into a list of names and raw values that can be
  // replaced one by one. Members omitted as empty are already gone, so a reply that does carry one
  // of them gets it appended instead.
  JOV_ASSIGN_OR_RETURN(std::string encoded, base::json::Marshal(doc));
  JOV_ASSIGN_OR_RETURN(rawjson::Object out, rawjson::DecodeObject(encoded));
  auto reply = rawjson::DecodeObject(report.whoamiRaw.text);
  if (!reply) return base::Errorf("reading the server.whoami reply: {}", reply.error());
  // The server's members win, in its order: a newer server's principal keeps
  // what this client cannot model, and members it has no field for follow.
  for (rawjson::Member& m : reply->members) {
    bool replaced = false;
    // A match is replaced where it stands: "principal" stays first but takes the server's value,
    // with a badge still written 1.50. "extra" finds no match and goes to the end. Appended
    // members are searched too, so for a name repeated in the reply the last value wins.
    for (rawjson::Member& have : out.members) {
      if (have.Name != m.Name) continue;
      have.Value = m.Value;
      replaced = true;
      break;
    }
    if (!replaced) out.members.push_back(std::move(m));
  }
  return renderRawJSON(w, out.MarshalJSON());
}

std::unique_ptr<command::Command> newWhoamiCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("whoami", "Show your identity, server, and Jov location");
  cmd->long_text = std::string(kWhoamiLong);
  cmd->group = "server";
  cmd->args = command::NoArgs();
  cmd->Options().sorted = false;
  // Shared by both closures, because the option writes the value and run reads it after this
  // function has returned. The App is captured by reference and must outlive the command.
  auto json = std::make_shared<bool>(false);
  cmd->add_options = [json](command::Command& self) {
    self.Options().Bool(json.get(), "json", 0, false, "output identity, server, and location as JSON");
  };
  cmd->run = [&app, json](command::Command& self, const command::Args&) -> base::Error {
    const base::Context& ctx = self.context();
    // A failed connect returns at once, as there is no connection to close yet; from here on each
    // path must reach Close.
    JOV_ASSIGN_OR_RETURN(lc::Connection conn, app.connect(ctx));
    auto report = inspectWhoami(app, ctx, conn);
    base::Error err;
    if (!report) {
      err = std::move(report).error();
    } else {
      err = withExitStatus(1, *json ? whoamiJSON(self.Out(), *report) : renderWhoami(self.Out(), *report));
    }
    (void)conn.Close();
    // Looked at after closing, so that an interruption is reported as such and not as the request
    // or write error it caused.
    if (base::Error stop = interrupted(ctx)) return stop;
    return err;
  };
  return cmd;
}

}  // namespace internal::cli
