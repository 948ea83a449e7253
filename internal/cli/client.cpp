/*
 * Lists the clients connected to the server and shows one of them in detail. Both commands check
 * their input, connect, resolve a session or client query to an ID where one is needed, call the
 * server's method, and then write either its JSON or text built from the typed reply. The text
 * builders take the caller's own ID and the current time as arguments, so they need no connection
 * or clock of their own.
 */
#include "base/text/format.h"
#include "base/time.h"
#include "internal/cli/actions.h"
#include "internal/cli/align.h"
#include "internal/cli/app.h"
#include "internal/cli/block_commands.h"
#include "internal/cli/block_run.h"
#include "internal/cli/output.h"
#include "internal/cli/requests.h"
#include "internal/cli/session.h"
#include "internal/cli/targets.h"
#include "internal/rawjson/invoke.h"
#include "sdk/apiclient/control.h"
#include "sdk/apitypes/client_directory.h"

namespace internal::cli {

namespace command_ns = ::internal::cli::command;
namespace api = ::sdk::apitypes;
using command_ns::Command;

namespace {

struct clientListOptions {
  listOptions list;
  bool all = false;
};

// A welcome without a client gives a zero ID, which describeClientPrincipal takes as own ID
// unknown.
api::ClientID clientOwnID(const blockConn& c) {
  const api::ControlWelcome welcome = c.conn.Control->Welcome();
  return welcome.Client ? welcome.Client->ID : api::ClientID{};
}

}  // namespace

std::string describeClientPrincipal(const api::ClientView& client, const api::ClientID& own) {
  std::string out = describePrincipal(client.Principal);
  // The zero test keeps a client whose ID is also zero from being marked as the caller when the
  // own ID is unknown. Both notes can apply, and then (you) comes first.
  if (!own.IsZero() && client.ClientID == own) out += " (you)";
  if (client.ConnectionState.String() == "lost") out += " (connection lost)";
  return out;
}

std::string clientAge(const api::ClientView& client, const base::Time& now) {
  return describeAge(now.Sub(client.ConnectedAt));
}

base::Error renderClientTable(base::Writer& w, const listOptions& opts, std::span<const api::ClientView> clients,
                              const api::ClientID& own, const base::Time& now) {
  static const std::vector<std::string> headers = {"label", "client", "kind", "principal", "age", "id"};
  // The cells must stay in the order of the headers above, since nothing but position ties them
  // together. An empty kind becomes a dash here; the label is passed on as it is.
  return renderListTable<api::ClientView>(w, headers, clients, [&](const api::ClientView& c) {
    return std::vector<std::string>{c.Info.Label,
                                    cutClientCell(describeProgram(c.Info)),
                                    c.Info.Kind.empty() ? "-" : c.Info.Kind.String(),
                                    describeClientPrincipal(c, own),
                                    clientAge(c, now),
                                    formatListID(opts, c.ClientID)};
  });
}

std::string renderClientInspect(const api::ClientInspectOutput& out, const api::ClientID& own, const base::Time& now) {
  const api::ClientView& c = out.Client;
  // An empty list leaves this string empty, and the loop over the lines below then prints a dash
  // for it.
  std::string sessions;
  for (const api::SessionID& id : c.SessionIDs) {
    if (!sessions.empty()) sessions += ", ";
    sessions += formatShortID(id);
  }
  const std::pair<std::string_view, std::string> lines[] = {
      {"label", c.Info.Label},
      {"client", describeProgram(c.Info)},
      {"kind", c.Info.Kind.String()},
      {"platform", c.Info.Platform.String()},
      {"principal", describeClientPrincipal(c, own)},
      {"connected", clientAge(c, now)},
      {"state", c.ConnectionState.String()},
      {"sessions", sessions},
      {"id", c.ClientID.String()},
  };
  Aligner aligned;
  for (const auto& [name, value] : lines) {
    // The tab separates the name from the value for the Aligner, which gives out its text at
    // Flush. The dash for an empty value keeps every line present, whatever the client left out.
    aligned.Write(fmt::format("{}:\t{}\n", name, value.empty() ? "-" : CellText(value)));
  }
  return aligned.Flush();
}

namespace {

std::unique_ptr<Command> newClientListCommand(App& app) {
  auto cmd = std::make_unique<Command>("ls", "List clients");
  cmd->aliases = {"list"};
  cmd->long_text =
      "List the clients connected to the server.\n\n"
      "Each client says what it is when it connects. The label is the name a person\n"
      "gave it, and two clients may share one. Command line clients such as this one\n"
      "are hidden unless --all is given. With --json, the output is the server's full\n"
      "reply, including command line clients. Use -s to list only the clients\n"
      "attached to one session.\n\n"
      "Examples:\n"
      "  jov client ls\n"
      "  jov client ls -s work\n"
      "  jov client ls --all\n"
      "  jov client ls -q";
  cmd->args = command_ns::NoArgs();
  cmd->Options().sorted = false;
  // The option parser keeps raw pointers into these objects, and the run function reads them after
  // this function has returned. The shared pointers captured by run keep them alive until then.
  auto scope = std::make_shared<scopeOptions>();
  auto opts = std::make_shared<clientListOptions>();
  scopeFlags(*cmd, scope.get());
  cmd->Options().Bool(&opts->all, "all", 0, false, "include command line clients");
  listFlags(*cmd, opts->list, "clients");
  cmd->run = [&app, scope, opts](Command& self, const command_ns::Args&) -> base::Error {
    JOV_CHECK_ERR(scope->validate());
    const base::Context& ctx = self.context();
    JOV_ASSIGN_OR_RETURN(auto c, blockConnect(app, ctx));
    api::ClientListInput in;
    // The request filters by session ID, so the text given with -s is resolved first. Without -s
    // the SessionID field keeps its default.
    if (!scope->session.empty()) {
      JOV_ASSIGN_OR_RETURN(auto session, app.resolveTarget(ctx, *c->conn.Control, "session", scope->session, "", ""));
      in.SessionID = session.SessionID;
    }
    auto reply = rawjson::Invoke<api::ClientListOutput>(ctx, c->invoker(), "client.list", in);
    if (!reply) return tooOldError(withExitStatus(1, reply.error()), self.CommandPath(), "client.list");
    // JSON leaves before the filter below, so command line clients stay in it even without --all.
    if (opts->list.json) return withExitStatus(1, renderListJSON(*app.Stdout, reply->raw.text, "clients"));
    std::vector<api::ClientView> clients = std::move(reply->value.Clients);
    // The filter runs before the quiet branch, so -q hides command line clients as the table does.
    // A client that gives no kind is kept.
    if (!opts->all) std::erase_if(clients, [](const api::ClientView& v) { return v.Info.Kind.String() == "cli"; });
    if (opts->list.quiet) {
      return withExitStatus(1, renderListQuiet<api::ClientView>(*app.Stdout, clients,
                                                                [](const api::ClientView& v) { return v.ClientID; }));
    }
    return withExitStatus(1, renderClientTable(*app.Stdout, opts->list, clients, clientOwnID(*c), base::Now()));
  };
  return cmd;
}

std::unique_ptr<Command> newClientInspectCommand(App& app) {
  auto cmd = std::make_unique<Command>("inspect [CLIENT]", "Inspect a client");
  cmd->long_text =
      "Show one client and the actions it offers.\n\n"
      "CLIENT is a client ID, label, or ID suffix. With no CLIENT, -C or JOV_CLIENT\n"
      "names the client, and otherwise the app client is used when exactly one is\n"
      "connected.\n\n"
      "Examples:\n"
      "  jov client inspect studio\n"
      "  jov client inspect 3f9a\n"
      "  jov client inspect --json";
  cmd->args = command_ns::MaximumNArgs(1);
  cmd->Options().sorted = false;
  // Shared with the run function, which reads the flag long after this function has returned.
  auto json = std::make_shared<bool>(false);
  cmd->Options().Bool(json.get(), "json", 0, false, "output the client and its actions as JSON");
  cmd->run = [&app, json](Command& self, const command_ns::Args& args) -> base::Error {
    std::string query;
    // An argument wins over the app's own client query and is checked before a connection is made.
    // The query from clientQuery is not checked here.
    if (!args.empty()) {
      JOV_CHECK_ERR(checkTarget(args[0]));
      query = args[0];
    } else {
      query = app.clientQuery();
    }
    const base::Context& ctx = self.context();
    JOV_ASSIGN_OR_RETURN(auto c, blockConnect(app, ctx));
    // Resolution comes first because client.inspect takes an ID, not a label or suffix. Its error
    // goes on without withExitStatus, unlike the failed call below, which is given status 1.
    auto target = app.resolveTarget(ctx, *c->conn.Control, "client", query, "", "");
    if (!target) return tooOldError(target.error(), self.CommandPath(), "target.resolve client");
    auto reply = rawjson::Invoke<api::ClientInspectOutput>(ctx, c->invoker(), "client.inspect",
                                                           api::ClientInspectInput{target->ClientID});
    if (!reply) return tooOldError(withExitStatus(1, reply.error()), self.CommandPath(), "client.inspect");
    if (*json) return withExitStatus(1, renderRawJSON(*app.Stdout, reply->raw.text));
    std::string text = renderClientInspect(reply->value, clientOwnID(*c), base::Now());
    JOV_CHECK_ERR(withExitStatus(1, base::WriteString(*app.Stdout, text)));
    // The blank line belongs to the action list, so a client without actions ends right after its
    // details.
    if (reply->value.Actions.empty()) return {};
    JOV_CHECK_ERR(withExitStatus(1, base::WriteString(*app.Stdout, "\n")));
    return withExitStatus(1, renderActions(*app.Stdout, reply->value.Actions));
  };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newClientCommand(App& app) {
  auto cmd = std::make_unique<Command>("client [command]", "Manage clients");
  cmd->long_text =
      "Inspect the clients connected to the server.\n\n"
      "A client is one program connected to the server, such as Jov.app or this\n"
      "command. Each client says what it is when it connects, and a person may give\n"
      "it a label.";
  cmd->group = "resources";
  cmd->args = command_ns::NoArgs();
  cmd->Options().sorted = false;
  // Plain client, with no subcommand, shows the help.
  cmd->run = [](Command& self, const command_ns::Args&) { return self.ShowHelp(); };
  // The children are made when this callback runs, not here. It holds app by reference, as their
  // run functions do, so app must outlive the command tree.
  cmd->add_children = [&app](Command& self) {
    self.Add(newClientListCommand(app));
    self.Add(newClientInspectCommand(app));
  };
  return cmd;
}

}  // namespace internal::cli
