// jov api call, list and describe.
#include "internal/cli/api.h"

#include <fmt/format.h>

#include <map>

#include "base/text/format.h"
#include "base/text/strings.h"
#include "internal/cli/actions.h"
#include "internal/cli/app.h"
#include "internal/cli/block_run.h"
#include "internal/cli/errors.h"
#include "internal/cli/output.h"
#include "internal/cli/requests.h"
#include "internal/cli/session_road.h"
#include "internal/cli/targets.h"
#include "internal/jsonarg/jsonarg.h"
#include "internal/rawjson/indent.h"
#include "internal/termtext/termtext.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/control.h"

namespace internal::cli {

namespace command_ns = ::internal::cli::command;
namespace apitypes = ::sdk::apitypes;
using command_ns::Command;

namespace {

// Runs three subcommands against a connected server: one raw request by method name, a listing of
// its methods, and a description of one method. The builder functions at the end set up commands
// and options, and each run handler connects and passes what it gets to a render function that
// writes to app.Stdout. call and describe check their input before connecting, so bad input costs
// no connection. list and describe fetch the help document over HTTP while the control connection
// is open, whereas call first attaches to a session, if one is named, and then sends its request.
struct apiListOptions {
  bool quiet = false;
  bool jsonOutput = false;
};

// Pairs a block method with the creator, which the document stores one level up, on the block
// type. method points into the HelpDoc being rendered, so a row must not outlive that document.
struct blockMethodRow {
  std::string creator;
  const apitypes::HelpBlockMethod* method = nullptr;
};

// Table cells are one line of plain text: help texts come from block
// creators and plug-ins, and an escape sequence in one would reach the
// person's terminal.
std::string apiCell(std::string_view text) { return termtext::Clean(text, static_cast<int>(text.size())); }

using apiMembers = std::map<std::string, base::json::Raw>;

// Splits a JSON object into its top-level members and leaves each value as raw JSON text, so
// numbers, escapes and nested objects pass through undecoded. The map orders members by name, and
// a repeated name keeps its last value. Blank text is not JSON, so both callers test for it before
// they come here.
base::Result<apiMembers> apiDecodeMembers(std::string_view args) {
  apiMembers members;
  if (base::Error err = base::json::Unmarshal(args, members)) {
    return base::Unexpected(base::Errorf("decoding JSON argument: {}", err));
  }
  return members;
}

// The help document of the server conn reached, over HTTP beside the
// control connection.
base::Result<std::pair<std::string, apitypes::HelpDoc>> fetchAPIHelp(App& app, const base::Context& ctx,
                                                                     const server::lifecycle::Connection& conn) {
  auto config = conn.Endpoint.Config();
  if (!config) return base::Unexpected(config.error());
  auto client = sdk::apiclient::NewConfig(std::move(*config));
  if (!client) return base::Unexpected(client.error());
  // The lambda uses the context it is handed instead of ctx, so that whatever limit
  // requestWithTimeout sets applies to the HTTP request.
  auto raw = requestWithTimeout(app, ctx, "help request", [&](const base::Context& c) { return client->HelpRaw(c); });
  if (!raw) return base::Unexpected(raw.error());
  apitypes::HelpDoc doc;
  if (base::Error err = base::json::Unmarshal(*raw, doc)) {
    return base::Unexpected(base::Errorf("decoding API help: {}", err));
  }
  // Both forms are returned because list --json prints the server's own text, while the tables and
  // describe need the decoded one. raw is moved only here, after Unmarshal has read it.
  return std::pair{std::move(*raw), std::move(doc)};
}

// Goes from checks that need no server to steps that do: the name, the scope, ARGS and a
// session_id inside ARGS are settled first, then come connect, resolve, attach and the request.
// The attach must precede the request because a method that takes a session_id needs the
// connection attached to that session.
base::Error callAPIMethod(App& app, Command& cmd, const command_ns::Args& args, const scopeOptions& scope) {
  const std::string& method = args[0];
  JOV_CHECK_ERR(validateAPIMethodName(method));
  JOV_CHECK_ERR(scope.validate());
  // Stays empty when ARGS is omitted; the request then has no arguments member, which is not the
  // same as sending {}.
  std::string callArgs;
  if (args.size() == 2) {
    JOV_ASSIGN_OR_RETURN(callArgs, jsonarg::Read(args[1], app.Stdin));
  }
  // Parsed even when --session is given: a malformed session_id is refused here, and whether there
  // is one decides below if ARGS must be extended.
  JOV_ASSIGN_OR_RETURN(std::optional<apitypes::SessionID> given, sessionIDFromAPIArgs(callArgs));
  const base::Context& ctx = cmd.context();
  JOV_ASSIGN_OR_RETURN(auto c, blockConnect(app, ctx));
  // Borrowed from c, which has to stay alive until the request is done.
  sdk::apiclient::ControlClient& control = *c->conn.Control;
  if (!scope.session.empty()) {
    // The user's text may be an ID or a label; from here on only the resolved ID is used, for the
    // attach as well as for ARGS.
    JOV_ASSIGN_OR_RETURN(auto target, app.resolveTarget(ctx, control, "session", scope.session, "", ""));
    JOV_RETURN_IF_ERROR(attachSession(ctx, control, target.SessionID));
    // A session_id of the caller's own stays: when it names another
    // session the server refuses the request, not the client.
    if (!given) {
      // Omitted ARGS become an object holding just session_id, and {"z":[1,2],"a":{"b":1}} comes
      // back with its members in the order a, session_id, z.
      auto with = addSessionIDToAPIArgs(callArgs, target.SessionID);
      if (!with) return withExitStatus(1, with.error());
      callArgs = std::move(*with);
    }
  } else if (given) {
    // Without --session, the session_id in ARGS picks the session to attach to, and callArgs is
    // sent as the caller wrote it. With neither, nothing is attached.
    JOV_RETURN_IF_ERROR(attachSession(ctx, control, *given));
  }
  auto result = c->invoker().InvokeRaw(ctx, method, callArgs);
  // The 1 is not the final status for every failure: a method the server does not know ends in
  // status 3, as the tests expect.
  if (!result) return withExitStatus(1, std::move(result).error());
  // An empty error from the renderer stays a success, so its result can go straight through
  // withExitStatus. The terminal check picks indented or one-line JSON.
  return withExitStatus(1, renderAPIJSON(*app.Stdout, *result, app.world().IsTerminal(app.Stdout)));
}

base::Error listAPIMethods(App& app, Command& cmd, const apiListOptions& o) {
  const base::Context& ctx = cmd.context();
  JOV_ASSIGN_OR_RETURN(auto c, blockConnect(app, ctx));
  auto help = fetchAPIHelp(app, ctx, c->conn);
  if (!help) return withExitStatus(1, std::move(help).error());
  // first is the help text as received, so the JSON form does not depend on what HelpDoc can
  // decode; the other two forms read the decoded document in second.
  if (o.jsonOutput) return withExitStatus(1, renderAPIJSON(*app.Stdout, help->first, app.world().IsTerminal(app.Stdout)));
  if (o.quiet) return withExitStatus(1, renderAPIListNames(*app.Stdout, help->second));
  return withExitStatus(1, renderAPIList(*app.Stdout, help->second));
}

base::Error describeAPIMethod(App& app, Command& cmd, std::string_view name, bool json) {
  JOV_CHECK_ERR(validateAPIMethodName(name));
  const base::Context& ctx = cmd.context();
  JOV_ASSIGN_OR_RETURN(auto c, blockConnect(app, ctx));
  auto help = fetchAPIHelp(app, ctx, c->conn);
  if (!help) return withExitStatus(1, std::move(help).error());
  auto entry = findAPIMethod(name, help->second);
  if (!entry) {
    // Status 3 separates an unknown name from a failed fetch or encoding, which give 1 here.
    return withExitStatus(3, base::New(fmt::format("API method {} not found. Run jov api list", base::Quote(name))));
  }
  if (json) {
    // record holds either a server method or a block method, and visit encodes whichever it is.
    // The JSON thus has the member names of the help document, such as input_schema, and not those
    // of apiMethodEntry.
    auto encoded = std::visit([](const auto& r) { return base::json::Marshal(r); }, entry->record);
    if (!encoded) return withExitStatus(1, base::Errorf("encoding API method help: {}", encoded.error()));
    return withExitStatus(1, renderAPIJSON(*app.Stdout, *encoded, app.world().IsTerminal(app.Stdout)));
  }
  return withExitStatus(1, renderAPIDescription(*app.Stdout, *entry));
}

}  // namespace

// Has three outcomes: an error for ARGS that do not decode or a bad session_id, an empty optional
// when there is no such member, or the parsed ID. A missing session_id is normal and must not be
// treated as a failure.
base::Result<std::optional<apitypes::SessionID>> sessionIDFromAPIArgs(std::string_view args) {
  if (base::TrimSpace(args).empty()) return std::optional<apitypes::SessionID>();
  JOV_ASSIGN_OR_RETURN(apiMembers members, apiDecodeMembers(args));
  // Nested objects are still raw text at this point, so {"x":{"session_id":7}} counts as having no
  // session_id.
  auto it = members.find("session_id");
  if (it == members.end()) return std::optional<apitypes::SessionID>();
  std::string text;
  // A value such as 7 fails here with "session_id: want a string, got a number"; a string that is
  // no ID, such as "nope", gets past and fails in ParseSessionID.
  if (base::Error err = base::json::Unmarshal(it->second.text, text)) {
    // The reader's own words, under the member's name as their path.
    if (const auto* te = base::As<base::json::TypeError>(err)) err = te->under_member("session_id");
    return base::Unexpected(std::move(err));
  }
  auto id = apitypes::ParseSessionID(text);
  if (!id) return base::Unexpected(base::Errorf("invalid session_id: {}", id.error()));
  return std::optional<apitypes::SessionID>(*id);
}

// Overwrites a session_id that is already there, which is why callAPIMethod calls it only when
// ARGS has none.
base::Result<std::string> addSessionIDToAPIArgs(std::string_view args, const apitypes::SessionID& id) {
  apiMembers members;
  if (!base::TrimSpace(args).empty()) {
    JOV_ASSIGN_OR_RETURN(members, apiDecodeMembers(args));
  }
  auto encoded = base::json::Marshal(id);
  if (!encoded) return base::Unexpected(base::Errorf("encoding session_id: {}", encoded.error()));
  // The map holds raw JSON text, so id has to be encoded first; put in as it is, it would lack its
  // quotes and break the object.
  members["session_id"] = base::json::Raw{std::move(*encoded)};
  auto out = base::json::Marshal(members);
  if (!out) return base::Unexpected(base::Errorf("encoding JSON argument: {}", out.error()));
  return std::move(*out);
}

// Compares with the name a request carries, not with the short name: a block method named take is
// found only as com.example.notes.take if that is its invoke name. Server methods are searched
// first and so win over a block method with the same invoke name. The entry holds copies and does
// not need doc afterwards.
std::optional<apiMethodEntry> findAPIMethod(std::string_view name, const apitypes::HelpDoc& doc) {
  for (const apitypes::HelpMethod& m : doc.Catalog.Methods) {
    if (m.Invoke.Method != name) continue;
    // Filled by position, so this list has to follow the member order of apiMethodEntry. The two
    // schemas share a type, as do the two examples, and swapping a pair would still compile.
    return apiMethodEntry{m.Invoke.Method,          m.Description,          m.Local,
                          m.InputSchema,            m.OutputSchema,         m.RequestExample.text,
                          m.ResponseExample.text,   m.ValidationNotes,      m};
  }
  for (const apitypes::HelpBlockType& t : doc.Catalog.BlockTypes) {
    for (const apitypes::HelpBlockMethod& m : t.Methods) {
      if (m.Invoke.Method != name) continue;
      // ArgsSchema takes the place of the input schema here. The empty examples make
      // renderAPIDescription leave those two sections out.
      return apiMethodEntry{m.Invoke.Method, m.Description, false, m.ArgsSchema, m.OutputSchema, "", "",
                            m.ValidationNotes, m};
    }
  }
  return std::nullopt;
}

// Writes section by section and stops at the first failed write or unreadable schema, with the
// earlier sections already in w. An optional section without content is left out together with its
// heading.
base::Error renderAPIDescription(base::Writer& w, const apiMethodEntry& entry) {
  JOV_CHECK_ERR(base::WriteString(w, entry.description + "\n"));
  JOV_CHECK_ERR(base::WriteString(w, fmt::format("\nMethod: {}\n", entry.method)));
  if (entry.local) JOV_CHECK_ERR(base::WriteString(w, "Local: true\n"));
  for (const auto& [label, schema] : {std::pair<std::string_view, const base::json::Raw*>{"Input schema", &entry.inputSchema},
                                      {"Output schema", &entry.outputSchema}}) {
    if (base::TrimSpace(schema->text).empty()) continue;
    auto text = rawjson::Indent(schema->text);
    if (!text) {
      // The heading also supplies the error's wording, lowered letter by letter for ASCII: "Input
      // schema" gives "encoding input schema: ...".
      std::string lower(label);
      for (char& ch : lower) ch = (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch;
      return base::Errorf("encoding {}: {}", lower, text.error());
    }
    JOV_CHECK_ERR(base::WriteString(w, fmt::format("\n{}:\n{}\n", label, *text)));
  }
  for (const auto& [label, example] : {std::pair<std::string_view, const std::string*>{"Request example", &entry.requestExample},
                                       {"Response example", &entry.responseExample}}) {
    if (example->empty()) continue;
    // Unlike schemas, examples are not indented again, so {"a": 1} is printed with the spacing it
    // has in the entry.
    JOV_CHECK_ERR(base::WriteString(w, fmt::format("\n{}:\n{}\n", label, *example)));
  }
  if (!entry.validationNotes.empty()) {
    JOV_CHECK_ERR(base::WriteString(w, "\nValidation notes:\n"));
    for (const std::string& note : entry.validationNotes) JOV_CHECK_ERR(base::WriteString(w, "- " + note + "\n"));
  }
  return {};
}

base::Error renderAPIList(base::Writer& w, const apitypes::HelpDoc& doc) {
  static const std::vector<std::string> methodHeaders = {"method", "description"};
  JOV_CHECK_ERR(renderListTable<apitypes::HelpMethod>(w, methodHeaders, doc.Catalog.Methods,
                                                      [](const apitypes::HelpMethod& m) {
                                                        return std::vector<std::string>{apiCell(m.Invoke.Method),
                                                                                        apiCell(m.Description)};
                                                      }));
  // This heading and the second table's header are written even when the document has no block
  // methods.
  JOV_CHECK_ERR(base::WriteString(w, "\nBlock methods:\n"));
  std::vector<blockMethodRow> rows;
  for (const apitypes::HelpBlockType& t : doc.Catalog.BlockTypes) {
    // The address of m stays valid because both loop variables are references into doc; a loop
    // over copies would leave the rows dangling.
    for (const apitypes::HelpBlockMethod& m : t.Methods) rows.push_back({t.Creator, &m});
  }
  static const std::vector<std::string> blockHeaders = {"creator", "method", "description"};
  return renderListTable<blockMethodRow>(w, blockHeaders, rows, [](const blockMethodRow& r) {
    return std::vector<std::string>{apiCell(r.creator), apiCell(r.method->Invoke.Method),
                                    apiCell(r.method->Description)};
  });
}

// Keeps the order of the tables and does not remove repeats: if a server method and a block method
// are both invoked as x, x is printed twice.
base::Error renderAPIListNames(base::Writer& w, const apitypes::HelpDoc& doc) {
  std::string out;
  for (const apitypes::HelpMethod& m : doc.Catalog.Methods) out += m.Invoke.Method + "\n";
  for (const apitypes::HelpBlockType& t : doc.Catalog.BlockTypes) {
    for (const apitypes::HelpBlockMethod& m : t.Methods) out += m.Invoke.Method + "\n";
  }
  return base::WriteString(w, out);
}

// The group has no action of its own and shows its help when run alone. The lambdas here and in
// the builders below hold app by reference, so app must outlive the commands.
std::unique_ptr<Command> newAPICommand(App& app) {
  auto cmd = std::make_unique<Command>("api [command]", "Inspect and call the server API");
  cmd->group = "automation";
  cmd->long_text =
      "Inspect and call methods exposed by the server's control API.\n\n"
      "Use call to run a method by name. Use list to discover the methods exposed by\n"
      "the connected server, including methods provided by block creators. Use describe\n"
      "to read one method's schemas, examples, and validation rules.\n\n"
      "Examples:\n"
      "  jov api call server.status\n"
      "  jov api call -s work session.view\n"
      "  jov api list\n"
      "  jov api describe session.new_split";
  cmd->args = command_ns::NoArgs();
  cmd->Options().sorted = false;
  cmd->run = [](Command& self, const command_ns::Args&) -> base::Error { return self.ShowHelp(); };
  cmd->add_children = [&app](Command& self) {
    // Help lists the children in the order they are added.
    self.Add(newAPICallCommand(app));
    self.Add(newAPIListCommand(app));
    self.Add(newAPIDescribeCommand(app));
  };
  return cmd;
}

std::unique_ptr<Command> newAPICallCommand(App& app) {
  auto cmd = std::make_unique<Command>("call METHOD [ARGS]", "Call a server API method");
  cmd->long_text =
      "Call one method exposed by the server's control API.\n\n"
      "METHOD is the API method name, such as server.status. ARGS must be a JSON object.\n"
      "Pass the object directly, use @path to read it from a file, or use - to read it\n"
      "from stdin. When ARGS is omitted, the request sends no arguments.\n\n"
      "Methods that take a session_id require the connection to attach to that session.\n"
      "Use --session to resolve a session by ID or label and attach before the request.\n"
      "The command adds session_id to ARGS when it is missing. If ARGS already contains\n"
      "session_id, the value is preserved and must match the selected session. Without\n"
      "--session, a top-level session_id in ARGS is used for the attachment.\n\n"
      "Method results are JSON. Output written to a terminal uses two-space indentation.\n"
      "Redirected output stays on one line for use in scripts.\n\n"
      "Examples:\n"
      "  jov api call server.status\n"
      "  jov api call -s work session.view | jq '.windows | length'\n"
      "  jov api call session.create @layout.json\n"
      "  echo '{\"label\":\"x\"}' | jov api call session.create -";
  // callAPIMethod relies on this when it reads args[0] without a check and takes a size of 2 to
  // mean that ARGS was given.
  cmd->args = command_ns::RangeArgs(1, 2);
  cmd->Options().sorted = false;
  // scopeFlags gets a raw pointer to the place for parsed values, and the run lambda holds the
  // shared_ptr, so that place lives as long as the handler that reads it.
  auto scope = std::make_shared<scopeOptions>();
  scopeFlags(*cmd, scope.get());
  cmd->run = [&app, scope](Command& self, const command_ns::Args& args) -> base::Error {
    return callAPIMethod(app, self, args, *scope);
  };
  return cmd;
}

std::unique_ptr<Command> newAPIListCommand(App& app) {
  auto cmd = std::make_unique<Command>("list", "List server API methods");
  cmd->aliases = {"ls"};
  cmd->long_text =
      "List methods exposed by the connected server.\n\n"
      "The default output has separate tables for regular API methods and methods\n"
      "provided by block creators. Use --quiet to print only method names, one per line.\n"
      "Use --json to print the complete help document returned by the server.";
  cmd->args = command_ns::NoArgs();
  cmd->Options().sorted = false;
  auto o = std::make_shared<apiListOptions>();
  cmd->Options().Bool(&o->quiet, "quiet", 'q', false, "print method names only");
  cmd->Options().Bool(&o->jsonOutput, "json", 0, false, "output the API help document as JSON");
  // listAPIMethods looks at jsonOutput first and would silently ignore quiet; because of this
  // line, giving both is a usage error instead.
  cmd->MarkExclusive({"quiet", "json"});
  cmd->run = [&app, o](Command& self, const command_ns::Args&) -> base::Error { return listAPIMethods(app, self, *o); };
  return cmd;
}

std::unique_ptr<Command> newAPIDescribeCommand(App& app) {
  auto cmd = std::make_unique<Command>("describe METHOD", "Describe a server API method");
  cmd->long_text =
      "Describe one method exposed by the connected server.\n\n"
      "The default output includes the method's description and any available schemas,\n"
      "examples, and validation rules. Use --json to print the method's entry from the\n"
      "server's help document.";
  cmd->args = command_ns::ExactArgs(1);
  cmd->Options().sorted = false;
  // Shared with the run lambda, since the option writes through a raw pointer after this function
  // has returned.
  auto json = std::make_shared<bool>(false);
  cmd->Options().Bool(json.get(), "json", 0, false, "output the method description as JSON");
  cmd->run = [&app, json](Command& self, const command_ns::Args& args) -> base::Error {
    return describeAPIMethod(app, self, args[0], *json);
  };
  return cmd;
}

}  // namespace internal::cli
