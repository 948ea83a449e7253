/*
 * Builds the `server tailscale` command group and carries its subcommands from parsed flags to
 * printed output. on, off, logout, login and rename check the target server, then meet in
 * callTailscale, which sends one method name with JSON arguments and renders the reply. pair takes
 * another path: it reads the server's status, and writePairingFor turns that into a QR code, a
 * JSON address or an error that says what to do next. Option values live in shared_ptrs held by
 * the command's closures, because parsing and running happen after the function that built the
 * command has returned.
 */
#include "internal/cli/tailscale.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json/json.h"
#include "internal/cli/app.h"
#include "internal/cli/connect.h"
#include "internal/cli/output.h"
#include "internal/cli/requests.h"
#include "internal/cli/server_run.h"
#include "internal/cli/server_status.h"
#include "internal/server/lifecycle/controllers.h"
#include "internal/server/lifecycle/dirs.h"
#include "internal/server/lifecycle/endpoint.h"
#include "internal/tailscale/checks.h"
#include "sdk/apitypes/server_controls.h"

namespace internal::cli {
namespace lc = ::internal::server::lifecycle;
namespace apitypes = ::sdk::apitypes;

namespace {

constexpr std::string_view kTailscaleOnLong =
    "Serve the API over the tailnet.\n"
    "\n"
    "Running on more than once succeeds. The setting lasts until the server stops: a restarted server goes back to\n"
    "its start flags. To keep Tailscale on, start the server with --tailscale (on Windows, \"jov server install --\n"
    "--tailscale\" does that each time the server starts).\n"
    "\n"
    "The first time a node is turned on, sign in to Tailscale: the sign-in URL is in the server log and in 'jov\n"
    "server status'. To enroll a new node without a browser, pass a one-time auth key with --auth-key-file, a path\n"
    "or '-' for standard input; never on the command line, where the process list would show it. Only a node's\n"
    "first enrollment needs the key, since the server keeps the enrolled identity; the key is ignored while the node\n"
    "is already on. Tags given with --advertise-tag apply only when this call enrolls the node for the first time.\n"
    "\n"
    "--control-url registers a node this call starts with another control server, such as Headscale. Each control\n"
    "server keeps its own saved login, so a node moved to a new one signs in again; a node that is on must be turned\n"
    "off first to move. Without the flag the server's --tailscale-control-url is used.";

constexpr std::string_view kTailscaleOffLong =
    "Stop serving the API over the tailnet.\n"
    "\n"
    "Running off more than once succeeds. Tailnet connections close while sessions keep running. You stay signed\n"
    "in, so the next 'on' reconnects without signing in again; 'logout' forgets the device.";

constexpr std::string_view kTailscaleLogoutLong =
    "Sign out of the enabled Tailscale node and stop tailnet serving. The next 'on' must sign in again. If already "
    "off, this leaves the saved login unchanged.";

constexpr std::string_view kTailscaleLoginLong =
    "Request a sign-in link for the enabled Tailscale node. Tailscale can take a few seconds to produce the link. "
    "If none is shown, run the command again or check 'jov server status'.";

constexpr std::string_view kTailscaleRenameLong =
    "Rename the enabled Tailscale node without restarting or signing in again. NAME must be one DNS label of 1 to "
    "63 ASCII letters, digits, or hyphens, with no leading or trailing hyphen. The new DNS name may appear after "
    "this command returns.";

constexpr std::string_view kTailscalePairLong =
    "Show the server's tailnet address as a QR code to scan with Jov on another device.\n"
    "\n"
    "The code holds only the address, not a credential. The other device must be on the same tailnet, and\n"
    "Tailscale must be on with its HTTPS address ready.";

constexpr std::string_view kTailscaleJSONHelp = "output the resulting state as JSON";

// Option parsing writes here through raw pointers, so one instance has to stay at the same address
// until run has read it. An empty string counts as not given: `--auth-key-file ""` reads no key.
struct tailscaleOnFlags {
  std::string hostname;
  bool allowTailnetMembers = false;
  std::string authKeyFile;
  std::vector<std::string> advertiseTags;
  std::string controlURL;
  bool json = false;
};

struct pairingJSON {
  std::string URL;
  JOV_JSON_FIELDS(field(&pairingJSON::URL, "url", "The server's tailnet address."))
};

// The -S text goes in as typed. On the node commands' path it has already been parsed once by
// checkLocalTailscaleServer, so a malformed endpoint fails before this is built.
lc::Config tailscaleClientConfig(App& app) {
  lc::Config cfg;
  cfg.Server = app.Server;
  cfg.Environment = worldDirEnv(app);
  cfg.ControlOptions = controlOptions(app);
  return cfg;
}

// What every node command checks first: the node belongs to this
// machine's server, so a host of the host list is refused.
base::Error checkLocalTailscaleServer(App& app, const command::Command& cmd) {
  app.initialize();
  if (base::Error err = app.refuseHostLabel(cmd.context(), cmd)) return withExitStatus(1, std::move(err));
  if (!app.Server.empty()) {
    if (auto ep = lc::ParseEndpoint(app.Server); !ep) return withExitStatus(1, ep.error());
  }
  return {};
}

// args is taken by value so that this function owns the buffer it overwrites; callers move their
// JSON in rather than keep a second copy. login only controls the hint at the end.
base::Error callTailscale(App& app, command::Command& cmd, std::string_view method, std::string_view label,
                          std::string args, bool json, bool login) {
  const base::Context& ctx = cmd.context();
  const lc::Config cfg = tailscaleClientConfig(app);
  // The lambda borrows method, args and cfg by reference, so the overwrite of args has to stay
  // after this call has returned.
  auto result = requestWithTimeout(app, ctx, label,
                                   [&](const base::Context& c) { return lc::invokeTailscale(c, method, args, cfg); });
  // The arguments may hold an auth key: gone once the call is over.
  std::fill(args.begin(), args.end(), '\0');
  // An interrupt takes precedence over whatever error the broken-off request gave. Other failures
  // go through localServerError, which picks the exit status itself: a refusal by the server ends
  // with 1, a method the server does not know with 3.
  if (!result) {
    if (base::Error stop = interrupted(ctx)) return stop;
    return localServerError(std::move(result).error());
  }
  // withExitStatus lets a success through unchanged, so status 1 here means the output could not
  // be written.
  JOV_CHECK_ERR(withExitStatus(1, renderTailscaleResult(cmd.Out(), *result, json)));
  // The hint is left out with --json, where an extra line would spoil the document. It is not a
  // failure: the command still ends with status 0.
  if (login && !json && result->Status.AuthURL.empty()) {
    return withExitStatus(1, base::WriteString(cmd.Out(), "no sign-in link yet; run again\n"));
  }
  return {};
}

base::Error serverTailscaleOn(App& app, command::Command& cmd, const tailscaleOnFlags& f) {
  JOV_CHECK_ERR(checkLocalTailscaleServer(app, cmd));
  if (base::Error err = internal::tailscale::ValidateAdvertiseTags(f.advertiseTags)) {
    return withExitStatus(1, std::move(err));
  }
  if (!f.advertiseTags.empty() && !f.allowTailnetMembers) {
    return withExitStatus(1, base::New("--advertise-tag requires --allow-tailnet-members"));
  }
  if (base::Error err = internal::tailscale::ValidateControlURL(f.controlURL)) {
    return withExitStatus(1, std::move(err));
  }
  // Fields left empty drop out of the JSON: a bare `on` sends just
  // {"allow_tailnet_members":false}.
  apitypes::ServerTailscaleEnableInput in;
  in.Hostname = f.hostname;
  in.AllowTailnetMembers = f.allowTailnetMembers;
  in.AdvertiseTags = f.advertiseTags;
  in.ControlURL = f.controlURL;
  // White space around the key is trimmed, and a file with nothing else in it is an error rather
  // than an enrollment without a key. Marshal writes the key in clear text, so the args string is
  // as secret as the key until callTailscale overwrites it.
  if (!f.authKeyFile.empty()) {
    auto key = readTailscaleAuthKey(app.Stdin, f.authKeyFile);
    if (!key) return withExitStatus(1, std::move(key).error());
    in.AuthKey = apitypes::SecretText(std::move(*key));
  }
  JOV_ASSIGN_OR_RETURN(std::string args, base::json::Marshal(in));
  return callTailscale(app, cmd, "server.tailscale.enable", "tailscale enable request", std::move(args), f.json,
                       false);
}

// off, logout, login and rename: one method each, no checks of their own.
std::unique_ptr<command::Command> newTailscaleNodeCommand(App& app, std::string use, std::string short_text,
                                                          std::string_view long_text, std::string method,
                                                          std::string label) {
  auto cmd = std::make_unique<command::Command>(std::move(use), std::move(short_text));
  cmd->long_text = std::string(long_text);
  // The method name also selects behaviour: rename takes exactly one argument and sends a body,
  // login gets the hint. This has to be worked out before method is moved into the run closure.
  const bool rename = method == "server.tailscale.rename";
  cmd->args = rename ? command::ExactArgs(1) : command::NoArgs();
  cmd->Options().sorted = false;
  // Both closures share this flag. Bool keeps the raw pointer, which would dangle after the return
  // if the flag were a local variable.
  auto json = std::make_shared<bool>(false);
  cmd->add_options = [json](command::Command& self) {
    self.Options().Bool(json.get(), "json", 0, false, std::string(kTailscaleJSONHelp));
  };
  cmd->run = [&app, json, method = std::move(method), label = std::move(label), rename](
                 command::Command& self, const command::Args& args) -> base::Error {
    JOV_CHECK_ERR(checkLocalTailscaleServer(app, self));
    // Stays empty for off, logout and login, which send no arguments at all, not an empty object.
    std::string body;
    if (rename) {
      // The server checks the name; it goes as typed.
      JOV_ASSIGN_OR_RETURN(body, base::json::Marshal(apitypes::ServerTailscaleRenameInput{args.front()}));
    }
    return callTailscale(app, self, method, label, std::move(body), *json, method == "server.tailscale.login");
  };
  return cmd;
}

std::unique_ptr<command::Command> newTailscaleOnCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("on", "Serve the API over the tailnet");
  cmd->long_text = std::string(kTailscaleOnLong);
  cmd->args = command::NoArgs();
  // Keeps the flags in the help in the order they are registered below, hostname first and json
  // last.
  cmd->Options().sorted = false;
  auto flags = std::make_shared<tailscaleOnFlags>();
  cmd->add_options = [flags](command::Command& self) {
    command::OptionSet& o = self.Options();
    o.String(&flags->hostname, "hostname", 0, "",
             "tailnet device `NAME` when this call starts the node (defaults to the server's configured name)");
    o.Bool(&flags->allowTailnetMembers, "allow-tailnet-members", 0, false,
           "allow any caller admitted by the tailnet instead of only this node's owner");
    o.String(&flags->authKeyFile, "auth-key-file", 0, "",
             "enroll a new node with the one-time tailscale auth key read from `FILE` ('-' for stdin)");
    o.StringArray(&flags->advertiseTags, "advertise-tag", 0, {},
                  "advertise ACL `TAG` (tag:name) when this call enrolls a new node (repeatable)");
    o.String(&flags->controlURL, "control-url", 0, "",
             "register a node this call starts with the control server at `URL`, such as Headscale");
    o.Bool(&flags->json, "json", 0, false, std::string(kTailscaleJSONHelp));
  };
  cmd->run = [&app, flags](command::Command& self, const command::Args&) -> base::Error {
    return serverTailscaleOn(app, self, *flags);
  };
  return cmd;
}

// Sends none of the node methods and does not go through checkLocalTailscaleServer; the address
// comes from the status the server reports.
std::unique_ptr<command::Command> newTailscalePairCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("pair", "Show a QR code to pair another device");
  cmd->long_text = std::string(kTailscalePairLong);
  cmd->args = command::NoArgs();
  cmd->Options().sorted = false;
  auto json = std::make_shared<bool>(false);
  cmd->add_options = [json](command::Command& self) {
    self.Options().Bool(json.get(), "json", 0, false, "output the address as JSON");
  };
  cmd->run = [&app, json](command::Command& self, const command::Args&) -> base::Error {
    JOV_ASSIGN_OR_RETURN(lc::ServerStatus status, readServerStatus(app, self.context()));
    return writePairingFor(app, self, status, *json);
  };
  return cmd;
}

}  // namespace

// The name is quoted for the shell so that the suggestion can be pasted: `/tmp/my server/a.sock`
// becomes `jov -S '/tmp/my server/a.sock' server tailscale on`, while a plain path stays bare.
std::string pairingNaming::suggest(std::string_view subcommand) const {
  if (name.empty()) return fmt::format("jov {}", subcommand);
  return fmt::format("jov -S {} {}", shellQuote(name), subcommand);
}

// The choice follows the endpoint that was reached, not the typed text. A local server reached
// without -S gets an empty name, and so does a remote one even when something was typed; both then
// yield a suggestion without -S.
pairingNaming namePairingServer(const lc::Endpoint& reached, std::string_view typed) {
  pairingNaming n;
  // Tested before IsLocal, so the shared socket is named by its path even when typed is empty.
  if (reached.IsUnix() && reached.Address() == lc::kSystemSocketPath) {
    n.shared = true;
    n.name = std::string(lc::kSystemSocketPath);
  } else if (reached.IsLocal()) {
    n.name = std::string(typed);
  }
  return n;
}

base::Result<std::string> pairingURL(const apitypes::ServerTailscaleStatus& status, const pairingNaming& naming) {
  // Both halves matter: a server that reports "available" without a URL falls through to the "not
  // ready yet" message instead of yielding an empty address.
  if (status.HTTPS.State.String() == "available" && !status.HTTPS.URL.empty()) return status.HTTPS.URL;
  auto fail = [](std::string message) { return base::Unexpected(withExitStatus(1, base::New(std::move(message)))); };
  // A reply without a tailscale member leaves the status at its default value. This has to come
  // before the state checks, since an empty state would otherwise end in the advice to try again
  // in a few seconds.
  if (status == apitypes::ServerTailscaleStatus{}) return fail("this server does not support Tailscale");
  const std::string state = status.State.String();
  if (state == "disabled") {
    const std::string on = naming.suggest("server tailscale on");
    // Turning the node on lasts only until the server restarts, so for the shared server the
    // lasting remedy, its command line, is named first.
    if (naming.shared) {
      return fail(fmt::format(
          "tailscale is off. To keep it on, add --tailscale to the shared server's command line, as Remote Access in "
          "the Jov docs shows. To turn it on until the server restarts, run: {}",
          on));
    }
    return fail(fmt::format("tailscale is off (turn it on with '{}')", on));
  }
  if (state == "needs_login") {
    return fail(fmt::format("tailscale needs you to sign in (run '{}')", naming.suggest("server tailscale login")));
  }
  if (state == "needs_machine_approval") {
    return fail("tailscale is waiting for this device to be approved in the admin console");
  }
  // Takes in everything else: starting, running with HTTPS pending, and any state string this
  // client does not know.
  return fail("tailscale HTTPS is not ready yet (try again in a few seconds)");
}

// The address is worked out before json is looked at, so a node that is not ready gives the same
// error in both forms.
base::Error writePairingFor(App& app, command::Command& cmd, const lc::ServerStatus& status, bool json) {
  const pairingNaming naming = namePairingServer(status.Endpoint, app.Server);
  JOV_ASSIGN_OR_RETURN(std::string url, pairingURL(status.Tailscale, naming));
  if (json) {
    JOV_ASSIGN_OR_RETURN(std::string encoded, base::json::Marshal(pairingJSON{url}));
    return withExitStatus(1, renderRawJSON(cmd.Out(), encoded));
  }
  // Decided for the command's own output: a terminal gets colour, `--color always` forces it
  // elsewhere, and NO_COLOR turns it off.
  const bool color = colorEnabled(app.Color, app.world(), &cmd.Out());
  auto drawing = renderQRCode(url, color);
  if (!drawing) return withExitStatus(1, std::move(drawing).error());
  // The drawing ends with a line break of its own, so the one after it leaves a blank line above
  // the address.
  return withExitStatus(
      1, base::WriteString(cmd.Out(), fmt::format("Tap \"Pair via QR Code\" in Jov on your other device.\n\n{}\n{}\n"
                                                  "Your device must be connected to the same Tailscale network.\n",
                                                  *drawing, url)));
}

// The JSON form relays the member's text rather than the decoded Status, so fields this client
// does not know survive, and a number such as 1.50 keeps its spelling. A reply without the member
// prints {}.
base::Error renderTailscaleResult(base::Writer& w, const lc::TailscaleResult& result, bool json) {
  if (json) return renderRawJSON(w, result.JSON);
  return writeTailscaleStatus(w, result.Status);
}

std::unique_ptr<command::Command> newServerTailscaleCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("tailscale [command]", "Manage the server's Tailscale node");
  cmd->args = command::NoArgs();
  cmd->Options().sorted = false;
  cmd->run = [](command::Command& self, const command::Args&) -> base::Error { return self.ShowHelp(); };
  // The order of the Add calls is the order in the help. Each label becomes the subject of the
  // timeout message, as in "tailscale enable request timed out after 1s", and follows the method's
  // last word, not the command's.
  cmd->add_children = [&app](command::Command& self) {
    self.Add(newTailscaleOnCommand(app));
    self.Add(newTailscaleNodeCommand(app, "off", "Stop serving the API over the tailnet", kTailscaleOffLong,
                                     "server.tailscale.disable", "tailscale disable request"));
    self.Add(newTailscaleNodeCommand(app, "logout", "Sign out of Tailscale and stop tailnet serving",
                                     kTailscaleLogoutLong, "server.tailscale.logout", "tailscale logout request"));
    self.Add(newTailscaleNodeCommand(app, "login", "Request a Tailscale sign-in link", kTailscaleLoginLong,
                                     "server.tailscale.login", "tailscale login request"));
    self.Add(newTailscaleNodeCommand(app, "rename NAME", "Rename the enabled Tailscale node", kTailscaleRenameLong,
                                     "server.tailscale.rename", "tailscale rename request"));
    self.Add(newTailscalePairCommand(app));
  };
  return cmd;
}

}  // namespace internal::cli
