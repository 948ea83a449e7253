// session ls and session inspect.
#include <fmt/format.h>

#include "internal/cli/align.h"
#include "internal/cli/app.h"
#include "internal/cli/output.h"
#include "internal/cli/session.h"
#include "internal/cli/session_road.h"
#include "internal/cli/targets.h"
#include "internal/rawjson/invoke.h"
#include "internal/rawjson/rawjson.h"
#include "sdk/apiclient/api.h"
#include "sdk/apiclient/control.h"
#include "sdk/apitypes/session_methods.h"

namespace internal::cli {

namespace apitypes = ::sdk::apitypes;
namespace apiclient = ::sdk::apiclient;

namespace {

// The count runs over every layer of the window, so layers of 2 and 1 blocks give 3, and a window
// without layers gives 0.
size_t sessionListBlockCount(const apitypes::WindowView& w) {
  size_t n = 0;
  for (const auto& layer : w.Layers) n += layer.Blocks.size();
  return n;
}

}  // namespace

// Works on decoded values and a given now and makes no request, so a test can fix the ages it
// prints. Each table gets an Aligner of its own, which keeps the widths of the client rows from
// moving the window columns.
std::string renderSessionInspect(base::Time now, const apitypes::SessionView& view,
                                 const apitypes::SessionListClientsOutput& clients) {
  std::string out = fmt::format("session: {}\nlabel: {}\nactive-window: {}\nwindows: {}\n", view.SessionID.String(),
                                CellText(view.Label.String()),
                                view.ActiveWindowID.IsZero() ? "-" : view.ActiveWindowID.String(),
                                view.Windows.size());
  // An empty client list is said outright, whereas a session without windows gets no table and
  // leaves the windows: 0 line to say so.
  if (clients.Clients.empty()) {
    out += "clients: none\n";
  } else {
    out += "clients:\n";
    Aligner a;
    for (const auto& c : clients.Clients) {
      // Tabs part the cells and the newline ends the row. The description is free text and goes
      // through CellText first, while the age and the ID are written as they are. A client
      // connected 125 seconds before now reads 2m ago.
      a.Write(fmt::format("  {}\t{}\t{}\n", CellText(describePrincipal(c.Principal)),
                          describeAge(now.Sub(c.ConnectedAt)), c.ClientID.String()));
    }
    out += a.Flush();
  }
  if (!view.Windows.empty()) {
    out += "\n";
    Aligner a;
    a.Write("WINDOW\tLABEL\tACTIVE\tFOCUSED BLOCK\tBLOCKS\n");
    for (const auto& w : view.Windows) {
      // ACTIVE comes from comparing IDs with the session's active window. When that ID is zero,
      // the heading above shows a dash and a window with an ID of its own reads false.
      a.Write(fmt::format("{}\t{}\t{}\t{}\t{}\n", w.WindowID.String(), CellText(w.Label.String()),
                          w.WindowID == view.ActiveWindowID ? "true" : "false",
                          w.FocusedBlockID.IsZero() ? "-" : w.FocusedBlockID.String(), sessionListBlockCount(w)));
    }
    out += a.Flush();
  }
  return out;
}

// Edits the server's raw text instead of encoding the decoded types again, so members keep their
// order and the text of their values. Either input that is not a JSON object ends the call with an
// error naming which of the two it was.
base::Result<std::string> renderSessionInspectJSON(std::string_view rawView, std::string_view rawClients) {
  auto view = rawjson::DecodeObject(rawView);
  if (!view) return base::Unexpected(base::Errorf("reading the session view: {}", view.error()));
  auto list = rawjson::DecodeObject(rawClients);
  if (!list) return base::Unexpected(base::Errorf("reading the client list: {}", list.error()));
  bool found = false;
  rawjson::Raw clients = list->Get("clients", &found);
  // A missing, null or blank list becomes an empty array, so a reader of the output can loop over
  // it without a null check. The reply {"clients":null} thus gives "clients":[].
  if (!found || base::TrimSpace(clients.text) == "null" || base::TrimSpace(clients.text).empty()) clients.text = "[]";
  bool set = false;
  // A clients member already in the view is overwritten where it stands: with z, clients and a,
  // the list stays between z and a. The loop has no break, so every member of that name gets the
  // list.
  for (auto& m : view->members) {
    if (m.Name == "clients") {
      m.Value = clients;
      set = true;
    }
  }
  // A view without the member gets it last, after everything the server sent.
  if (!set) view->members.push_back({"clients", clients});
  return view->MarshalJSON();
}

namespace {

base::Error listSessionsRun(App& app, command::Command& cmd, const listOptions& o) {
  const base::Context& ctx = cmd.context();
  // The list needs nothing the welcome says: it shares the handshake's
  // round trip.
  return withControlCallingFirst(app, ctx, "session.list", [&](apiclient::ControlClient& control) -> base::Error {
    // The method must match the one named to withControlCallingFirst, and the call must stay
    // without arguments, or it would not be the request that was already written with the hello.
    auto reply = rawjson::Invoke<apitypes::SessionListOutput>(ctx, control.Api().invoker(), "session.list");
    if (!reply) return withExitStatus(1, reply.error());
    const auto& sessions = reply->value.Sessions;
    base::Error err;
    // The JSON form prints from the raw reply, the other two from the decoded sessions. As json is
    // tested first, it wins over quiet when both are set.
    if (o.json) {
      err = renderListJSON(cmd.Out(), reply->raw.text, "sessions");
    } else if (o.quiet) {
      err = renderListQuiet(cmd.Out(), std::span<const apitypes::ListedSession>(sessions),
                            [](const apitypes::ListedSession& s) { return s.SessionID; });
    } else {
      const std::vector<std::string> headers = {"label", "id"};
      err = renderListTable<apitypes::ListedSession>(
          cmd.Out(), headers, sessions, [&](const apitypes::ListedSession& s) {
            return std::vector<std::string>{s.Label.String(), formatListID(o, s.SessionID)};
          });
    }
    if (err) return withExitStatus(1, std::move(err));
    // The hint comes after the output in all three forms, and a failure to write it ends the
    // command with status 1 too.
    return withExitStatus(1, app.renderEmptyListHint(sessions.empty(), "No sessions. Run 'jov new' to create one."));
  });
}

base::Error sessionInspectRun(App& app, command::Command& cmd, bool json, const command::Args& args) {
  const std::string query = args.empty() ? "" : args[0];
  // The check runs before connecting, so a target it refuses costs no round trip. Without an
  // argument there is nothing to check and the choice is left to the resolution.
  if (!args.empty()) JOV_CHECK_ERR(checkTarget(query));
  const base::Context& ctx = cmd.context();
  return withControlResolving(app, ctx, {{"session"}, {query}, "", ""}, [&](apiclient::ControlClient& control) -> base::Error {
    // Kind, query and the two trailing values repeat those given to withControlResolving. Change
    // them together, so that this call still asks what the early one asked.
    JOV_ASSIGN_OR_RETURN(auto target, app.resolveTarget(ctx, control, "session", query, "", ""));
    // The resolution was sent with attach left at false, so the session is attached by a call of
    // its own before it is read.
    JOV_RETURN_IF_ERROR(attachSession(ctx, control, target.SessionID));
    // The view and the client list are two requests, not one snapshot, so a client may come or go
    // between them.
    auto view = rawjson::Invoke<apitypes::SessionView>(ctx, control.Api().invoker(), "session.view",
                                                       apitypes::SessionViewInput{target.SessionID});
    if (!view) return withExitStatus(1, view.error());
    auto clients = rawjson::Invoke<apitypes::SessionListClientsOutput>(
        ctx, control.Api().invoker(), "session.list_clients", apitypes::SessionListClientsInput{target.SessionID});
    if (!clients) return withExitStatus(1, clients.error());
    if (json) {
      auto text = renderSessionInspectJSON(view->raw.text, clients->raw.text);
      if (!text) return withExitStatus(1, text.error());
      return withExitStatus(1, renderRawJSON(cmd.Out(), *text));
    }
    // The age is this machine's clock against the connection time in the reply. A connection time
    // slightly ahead of it gives a negative age, which describeAge shows as 0s ago.
    const base::Time now = app.nowFunc ? app.nowFunc() : base::Now();
    return withExitStatus(1, base::WriteString(cmd.Out(), renderSessionInspect(now, view->value, clients->value)));
  });
}

}  // namespace

std::unique_ptr<command::Command> newSessionListCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("ls", "List sessions");
  cmd->aliases = {"list"};
  cmd->args = command::NoArgs();
  cmd->Options().sorted = false;
  // Both closures hold the options through the shared pointer, so the values parsed into them are
  // still there when run reads them. The App is held by reference and must outlive the command.
  auto o = std::make_shared<listOptions>();
  cmd->add_options = [o](command::Command& self) { listFlags(self, *o, "sessions"); };
  cmd->run = [&app, o](command::Command& self, const command::Args&) { return listSessionsRun(app, self, *o); };
  return cmd;
}

std::unique_ptr<command::Command> newSessionInspectCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("inspect [SESSION]", "Inspect a session");
  cmd->long_text =
      "Show a session and the clients attached to it.\n\n"
      "If SESSION is omitted, Jov uses the session containing JOV_BLOCK when available. Otherwise, it uses the "
      "session in JOV_SESSION, or the only session if there is just one.";
  cmd->args = command::MaximumNArgs(1);
  cmd->Options().sorted = false;
  // Options().Bool gets a bare pointer into this value. The copy of the shared pointer in run
  // keeps it alive once this function has returned.
  auto json = std::make_shared<bool>(false);
  cmd->Options().Bool(json.get(), "json", 0, false, "output session information as JSON");
  cmd->run = [&app, json](command::Command& self, const command::Args& args) {
    return sessionInspectRun(app, self, *json, args);
  };
  return cmd;
}

}  // namespace internal::cli
