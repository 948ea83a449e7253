/*
 * Builds the home command, which shows, sets or forgets the home server. Showing it connects
 * first, collects the record and two server replies in one homeInspection, and then renders that
 * as text or as JSON. Setting and unsetting hand the work to home::Choose and home::Unset and
 * print one line. Results go to standard output and the warning about a changed host ID to
 * standard error, which keeps the JSON parseable. An endpoint that does not parse ends with status
 * 2, a failed reply or write with status 1.
 */
#include <fmt/format.h>

#include "base/json/json.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "internal/cli/app.h"
#include "internal/cli/connect.h"
#include "internal/cli/hosts.h"
#include "internal/cli/output.h"
#include "internal/cli/session.h"
#include "internal/home/home.h"
#include "internal/rawjson/invoke.h"
#include "internal/rawjson/rawjson.h"
#include "internal/server/lifecycle/endpoint.h"
#include "sdk/apiclient/control.h"
#include "sdk/apitypes/server.h"

namespace internal::cli {

namespace {

namespace lc = ::internal::server::lifecycle;

constexpr std::string_view kHomeLong =
    "Configure your home server.\n"
    "\n"
    "IMPORTANT: Home servers are still a work-in-progress.\n"
    "\n"
    "Your home server is the Jov server that is the source of truth for your host directory,\n"
    "keyboard shortcuts, Lua configuration, settings and more. It is this machine's own server\n"
    "unless you choose another with jov home set.\n"
    "\n"
    "JOV_HOME names another home for one command. JOV_SERVER defines which server a command\n"
    "talks to, but not where it takes its home data from.";

constexpr std::string_view kHomeSetLong =
    "Make the server at ENDPOINT your home.\n"
    "\n"
    "ENDPOINT takes the same forms as --server. The server is asked for its status first;\n"
    "when it cannot be reached, the home is not changed, so a mistyped address or a server\n"
    "that is down never becomes your home.\n"
    "\n"
    "The home is named by --label, or by the endpoint's host or socket name. The choice is\n"
    "written to home.json in the state directory with the host ID the server reports, which\n"
    "jov home uses to warn when the address later leads to a different machine.\n"
    "\n"
    "This fails while JOV_HOME is set.";

constexpr std::string_view kHomeUnsetLong =
    "Forget the home you chose, so this machine's own server is your home again. This removes\n"
    "home.json. It succeeds if no home was chosen.\n"
    "\n"
    "This fails while JOV_HOME is set, because that variable takes precedence over the file.";

struct homeJSONRecord {
  bool ThisMachine = false;
  std::string Label;
  std::string Endpoint;
  std::string HostID;
  std::string Source;
  JOV_JSON_FIELDS(field(&homeJSONRecord::ThisMachine, "this_machine"), field(&homeJSONRecord::Label, "label"),
                  field(&homeJSONRecord::Endpoint, "endpoint"), field(&homeJSONRecord::HostID, "host_id"),
                  field(&homeJSONRecord::Source, "source"))
};

// What the connected home says of itself and of the caller.
struct homeInspection {
  home::Record record;
  lc::Endpoint endpoint;
  sdk::apitypes::ServerWhoamiOutput whoami;
  sdk::apitypes::ServerStatusOutput status;
  // The raw replies are kept next to the decoded ones because homeJSON copies members from them
  // unchanged, and because the decoded status alone cannot show whether "config" was sent.
  std::string whoamiRaw;
  std::string statusRaw;
};

std::string homeLine(const std::string& name, const std::string& endpoint) {
  // The widths are minimums: a name longer than 34 characters pushes the endpoint to the right and
  // is not cut.
  return fmt::format("{:<10} {:<34} {}\n", "home:", name, endpoint);
}

base::Error homeWrite(base::Writer& w, std::string_view text) { return withExitStatus(1, base::WriteString(w, text)); }

// {"home":...,"principal":...,"account":...,"config":...}, the last three
// exactly as the server sent them and only when it did.
base::Result<std::string> homeJSON(const homeInspection& in) {
  // The values are matched by position, so their order must follow the fields of homeJSONRecord.
  // For this machine the label is left empty, and this_machine tells the reader why.
  homeJSONRecord rec{in.record.IsThisMachine(), in.record.IsThisMachine() ? "" : in.record.Label,
                     in.endpoint.String(), in.record.HostID, std::string(home::String(in.record.Source))};
  JOV_ASSIGN_OR_RETURN(std::string head, base::json::Marshal(rec));
  // The replies are decoded again as objects, this time to get at the untouched text of single
  // members.
  auto whoami = rawjson::DecodeObject(in.whoamiRaw);
  if (!whoami) return base::Unexpected(base::Errorf("reading the server.whoami reply: {}", whoami.error()));
  auto status = rawjson::DecodeObject(in.statusRaw);
  if (!status) return base::Unexpected(base::Errorf("reading the server.status reply: {}", status.error()));
  // The object is put together by hand so that the server's members are not re-encoded. "home" is
  // written first, so each later member can begin with a comma.
  std::string out = "{\"home\":" + head;
  auto member = [&out](const rawjson::Object& obj, std::string_view name) {
    bool found = false;
    rawjson::Raw v = obj.Get(name, &found);
    // An absent member is skipped, while one that is present without text becomes null, since a
    // name with nothing after the colon would be invalid JSON.
    if (found) out += fmt::format(",\"{}\":{}", name, v.text.empty() ? "null" : v.text);
  };
  member(*whoami, "principal");
  member(*whoami, "account");
  member(*status, "config");
  return out + "}";
}

// hasConfig comes from the raw reply. Without it, a missing config would print the default
// generation of the decoded struct as if the server had reported it.
std::string homeText(const homeInspection& in, bool hasConfig) {
  std::string out = homeLine(in.record.Name(), in.endpoint.String());
  if (!in.record.HostID.empty()) out += fmt::format("{:<10} {}\n", "host:", in.record.HostID);
  std::string you = describePrincipal(in.whoami.Principal);
  if (!in.whoami.Account.empty()) you += ", acting as " + in.whoami.Account;
  const std::string config = hasConfig ? fmt::format("generation {}", in.status.Config.Generation) : "unknown";
  out += fmt::format("{:<10} {}\n{:<10} {}\n", "you:", you, "config:", config);
  // The "from:" line appears only for a home that was chosen, and names what to change: the
  // variable JOV_HOME, or the file the record was read from.
  if (in.record.Source != home::Source::kDefault) {
    out += fmt::format("{:<10} {}\n", "from:", in.record.Source == home::Source::kEnv ? "JOV_HOME" : in.record.Path);
  }
  return out;
}

// One call of the home's, decoded into out; its raw text. A reply that is
// not an object is no reply of that method.
template <class T>
base::Result<std::string> homeReply(const base::Context& ctx, sdk::apiclient::Invoker& invoker,
                                    std::string_view method, T& out) {
  // Asking for raw JSON keeps the text for the caller; the typed value is decoded from that same
  // text below.
  auto reply = rawjson::Invoke<base::json::Raw>(ctx, invoker, method);
  if (!reply) return base::Unexpected(withExitStatus(1, reply.error()));
  const std::string& text = reply->raw.text;
  base::Error err;
  if (auto obj = rawjson::DecodeObject(text); !obj) {
    err = obj.error();
  } else if (!base::TrimSpace(text).empty()) {
    err = base::json::Unmarshal(text, out);
  }
  if (err) return base::Unexpected(withExitStatus(1, base::Errorf("reading the {} reply: {}", method, err)));
  return text;
}

base::Error homeShow(App& app, const base::Context& ctx, bool json) {
  homeInspection in;
  // The record is filled through a pointer because it is needed even when connecting fails: the
  // branch below prints its name.
  auto conn = app.connectHome(ctx, &in.record);
  if (!conn) {
    const auto* unreachable = base::As<home::UnreachableError>(conn.error());
    // An unreachable home still gets its line on standard output before the error is returned.
    // With --json nothing is written there, so a script does not receive text in place of JSON.
    if (!json && unreachable != nullptr) {
      JOV_CHECK_ERR(homeWrite(*app.Stdout, homeLine(in.record.Name(), unreachable->Endpoint)));
    }
    return conn.error();
  }
  // The destructor closes the connection on each return below, including those inside the macros.
  // It holds a reference and is declared after conn, so it runs while the connection still exists.
  struct closer {
    lc::Connection& c;
    ~closer() { (void)c.Close(); }
  } closeAtEnd{*conn};
  in.endpoint = conn->Endpoint;
  sdk::apiclient::Invoker& invoker = conn->Control->Api().invoker();
  JOV_ASSIGN_OR_RETURN(in.whoamiRaw, homeReply(ctx, invoker, "server.whoami", in.whoami));
  JOV_ASSIGN_OR_RETURN(in.statusRaw, homeReply(ctx, invoker, "server.status", in.status));

  // An empty ID on either side says nothing about the machine, so both must be known before they
  // are compared. A mismatch only warns, and the command carries on with the home that answered.
  if (!in.record.HostID.empty() && !in.status.HostID.empty() && in.status.HostID != in.record.HostID) {
    JOV_CHECK_ERR(homeWrite(*app.Stderr, fmt::format("warning: home {} now reports host ID {}, but reported {} when "
                                                     "it was chosen. It may be a different machine. Run jov home set "
                                                     "to follow it.\n",
                                                     in.record.Name(), in.status.HostID, in.record.HostID)));
  }
  if (json) {
    auto text = homeJSON(in);
    if (!text) return withExitStatus(1, text.error());
    return withExitStatus(1, renderRawJSON(*app.Stdout, *text));
  }
  auto statusObj = rawjson::DecodeObject(in.statusRaw);
  bool hasConfig = false;
  if (statusObj) (void)statusObj->Get("config", &hasConfig);
  return homeWrite(*app.Stdout, homeText(in, hasConfig));
}

base::Error homeSet(App& app, const base::Context& ctx, const std::string& endpoint, const std::string& label) {
  // The parsed endpoint is dropped, because home::Choose takes the text itself. Parsing here first
  // gives a mistyped address status 2 before a server is contacted.
  if (auto ep = lc::ParseEndpoint(endpoint); !ep) return withExitStatus(2, ep.error());
  app.initialize();
  auto [sctx, cancel] = base::WithTimeout(ctx, app.RequestTimeout);
  auto rec = home::Choose(sctx, app.homeConnectConfig(), endpoint, label);
  if (!rec) {
    // homeError gets both contexts and so can tell an interrupted command from a request that ran
    // out of time. It has to run before cancel(), which would make sctx look ended even if it was
    // not.
    base::Error err = app.homeError(ctx, sctx, "setting the home", rec.error());
    cancel();
    return err;
  }
  cancel();
  std::string host;
  if (!rec->HostID.empty()) {
    // Long IDs are cut to eight characters: "0123456789ab" is shown as "01234567…", while an ID of
    // eight or fewer appears whole.
    host = " (host " + (rec->HostID.size() > 8 ? rec->HostID.substr(0, 8) + "…" : rec->HostID) + ")";
  }
  return homeWrite(*app.Stdout, fmt::format("Home is now {}{}, reached at {}.\n", rec->Label, host, rec->Endpoint));
}

base::Error homeUnset(App& app) {
  app.initialize();
  if (base::Error err = home::Unset(worldDirEnv(app))) return withExitStatus(1, err);
  return homeWrite(*app.Stdout, "Home is this machine again.\n");
}

}  // namespace

std::unique_ptr<command::Command> newHomeCommand(App& app) {
  auto group = std::make_unique<command::Command>("home [command]", "Show or choose your home server");
  group->long_text = std::string(kHomeLong);
  group->group = "server";
  group->hidden = true;
  group->args = command::NoArgs();
  group->Options().sorted = false;
  // The option writes through the raw pointer when the arguments are parsed, after this function
  // has returned. The shared pointer captured by run keeps the bool alive until then. The app is
  // captured by reference and must outlive the command.
  auto json = std::make_shared<bool>(false);
  group->Options().Bool(json.get(), "json", 0, false, "output the home and your identity as JSON");
  group->run = [&app, json](command::Command& self, const command::Args&) {
    return homeShow(app, self.context(), *json);
  };

  // The subcommands come into being when this callback runs, not when the group is built. The
  // group has its own run, so a bare "home" shows the home.
  group->add_children = [&app](command::Command& homeCmd) {
    auto set = std::make_unique<command::Command>("set ENDPOINT", "Follow ENDPOINT for hosts and shortcuts");
    set->long_text = std::string(kHomeSetLong);
    set->args = command::ExactArgs(1);
    set->Options().sorted = false;
    auto label = std::make_shared<std::string>();
    set->Options().String(label.get(), "label", 0, "", "call the home `NAME` in output");
    set->run = [&app, label](command::Command& self, const command::Args& args) {
      // ExactArgs(1) above is what makes args[0] valid here.
      return homeSet(app, self.context(), args[0], *label);
    };

    auto unset = std::make_unique<command::Command>("unset", "Follow this machine again");
    unset->long_text = std::string(kHomeUnsetLong);
    unset->args = command::NoArgs();
    unset->Options().sorted = false;
    unset->run = [&app](command::Command&, const command::Args&) { return homeUnset(app); };

    homeCmd.Add(std::move(set));
    homeCmd.Add(std::move(unset));
  };
  return group;
}

}  // namespace internal::cli
