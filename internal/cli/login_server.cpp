// `jov login-server` and its hidden `session`: the command surface of the
// multi-account login server. Its serving side (running as root, the
// accounts file, PAM, identities handed on to account servers) is not in
// this build, so both end, after their checks, with an unsupported error.
#include <memory>
#include <string>
#include <vector>

#include "internal/cli/errors.h"
#include "internal/cli/root.h"

namespace internal::cli {
namespace {

constexpr std::string_view kLoginServerLong =
    "Run the login server, which connects each caller to the Jov server of an account they are allowed to use.\n\n"
    "The login server runs as root. It identifies each caller, selects an operating-system account through the "
    "accounts file, starts or reuses a Jov server for that account, and proxies each accepted connection to it. "
    "Clients select an account by giving its name as the user part of the server's HTTPS address. Tailnet listeners "
    "admit every identified caller, because the accounts file controls authorization. Local users use sudo to "
    "request another account.\n\n"
    "SIGHUP reloads the accounts file, closing revoked connections but leaving account servers and sessions running.";

constexpr std::string_view kNotBuilt =
    "jov login-server is not built yet: this build cannot run the multi-account login server (unsupported operation)";

struct loginServerOptions {
  std::string listen;
  std::vector<std::string> extraEndpoints;
  bool allowAnonymous = false;
  std::string tailscaledSocket;
  std::string accounts;
  std::string runtimeRoot;
  std::string logFormat = "text";
  bool pam = true;
  std::string pamService = "jov-login-server";
};

struct loginSessionOptions {
  std::string account;
  std::string principal;
  std::string remoteAddr;
  std::string runtimeRoot;
  bool pam = true;
  std::string pamService = "jov-login-server";
};

// --pam and --pam-service, on either command, their defaults left out of help.
void pamFlags(command::OptionSet& f, bool* pam, std::string* service) {
  f.Bool(pam, "pam", 0, true,
         "open PAM sessions and run PAM account checks (default true, --pam=false uses shadow-based checks and no "
         "login session)")
      .default_text.clear();
  f.String(service, "pam-service", 0, "jov-login-server",
           "use the PAM policy for service `NAME` (default jov-login-server)")
      .default_text.clear();
}

std::unique_ptr<command::Command> newLoginSessionCommand() {
  auto cmd = std::make_unique<command::Command>("session --account NAME [--principal DISPLAY] [--remote-addr IP] -- "
                                                "ARGS...",
                                                "Run an account server inside a login session");
  cmd->hidden = true;
  cmd->args = command::ArbitraryArgs();
  cmd->Options().sorted = false;
  auto o = std::make_shared<loginSessionOptions>();
  cmd->add_options = [o](command::Command& self) {
    auto& f = self.Options();
    f.String(&o->account, "account", 0, "", "run the server as account `NAME` (required)");
    f.String(&o->principal, "principal", 0, "", "record the caller's `DISPLAY` name");
    f.String(&o->remoteAddr, "remote-addr", 0, "", "record the caller's `IP` address (a literal, never a name)");
    f.String(&o->runtimeRoot, "runtime-root", 0, "",
             "keep fallback accounts/ below `DIR` (default: $JOV_RUNTIME_DIR, else /run/jov, or /var/run/jov on "
             "FreeBSD)");
    pamFlags(f, &o->pam, &o->pamService);
  };
  cmd->run = [o](command::Command& self, const command::Args& args) -> base::Error {
    if (o->account.empty()) return withExitStatus(1, base::New("--account is required"));
    if (args.empty() || self.ArgsLenAtDash() != 0) {
      return withExitStatus(1, base::New("account server arguments must follow -- and must not be empty"));
    }
    return withExitStatus(1, base::New(std::string(kNotBuilt)));
  };
  return cmd;
}

}  // namespace

std::unique_ptr<command::Command> newLoginServerCommand() {
  auto cmd = std::make_unique<command::Command>("login-server", "Run the multi-account login server");
  cmd->group = "server";
  cmd->long_text = std::string(kLoginServerLong);
  cmd->args = command::NoArgs();
  cmd->Options().sorted = false;
  auto o = std::make_shared<loginServerOptions>();
  cmd->add_options = [o](command::Command& self) {
    auto& f = self.Options();
    f.String(&o->listen, "listen", 0, "",
             "listen on the root-only Unix `ENDPOINT` (default: unix://RUNTIME-ROOT/login-server.sock)");
    f.StringArray(&o->extraEndpoints, "extra-listen", 0, {},
                  "also listen on unix, http, tailnet, or tailnet-serve `ENDPOINT` (repeatable)");
    f.Bool(&o->allowAnonymous, "allow-anonymous", 0, false,
           "admit anonymous callers on plain TCP listeners (every connection gets full access)");
    f.String(&o->tailscaledSocket, "tailscaled-socket", 0, "",
             "use the tailscaled LocalAPI socket at `PATH` (default: platform socket)");
    f.String(&o->accounts, "accounts", 0, "",
             "map callers to accounts with the HuJSON `FILE` (default /etc/jov/accounts.jsonc, or "
             "/usr/local/etc/jov/accounts.jsonc on FreeBSD)");
    f.String(&o->runtimeRoot, "runtime-root", 0, "",
             "keep the socket and accounts/ below `DIR` (default: $JOV_RUNTIME_DIR, else /run/jov, or /var/run/jov on "
             "FreeBSD)");
    pamFlags(f, &o->pam, &o->pamService);
    f.String(&o->logFormat, "log-format", 0, "text", "write server logs as `FORMAT`: text or json");
  };
  // The run holds the options too: the flags point into them after
  // add_options has gone.
  cmd->run = [o](command::Command&, const command::Args&) -> base::Error {
    return withExitStatus(1, base::New(std::string(kNotBuilt)));
  };
  cmd->add_children = [](command::Command& self) { self.Add(newLoginSessionCommand()); };
  return cmd;
}

}  // namespace internal::cli
