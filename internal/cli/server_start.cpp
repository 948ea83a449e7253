// `jov server start`, `jov server status` and `jov __internal
// autostart-status`, and the two forms of the server status record.
#include <algorithm>
#include <cctype>

#include "base/json/json.h"
#include "base/text/format.h"
#include "internal/cli/app.h"
#include "internal/cli/config.h"
#include "internal/cli/connect.h"
#include "internal/cli/errors.h"
#include "internal/cli/requests.h"
#include "internal/cli/server_status.h"
#include "internal/cli/session.h"
#include "internal/home/home.h"
#include "internal/rawjson/indent.h"
#include "internal/server/lifecycle/connect.h"
#include "internal/server/lifecycle/endpoint.h"
#include "internal/server/lifecycle/env.h"
#include "base/net/url.h"

namespace internal::cli {
namespace lc = ::internal::server::lifecycle;
namespace apitypes = ::sdk::apitypes;

namespace {

constexpr std::string_view kServerStartLong =
    "Start a persistent server.\n\n"
    "If a server is already running, the command leaves it alone and succeeds. Start options apply only to a new "
    "server: a running server keeps its settings until it is restarted.\n\n"
    "With --env, when the command does not start the server, it prints a warning naming the variables it did not "
    "apply. To apply them, stop the server and start it again, or set them in the service that starts the server, "
    "such as a systemd unit.\n\n"
    "--log-max-size applies only to the log file created for a detached server, which is cleared before a write "
    "would make it larger than the limit.";

constexpr std::string_view kStartLabel = "starting the server";
constexpr std::string_view kStatusLabel = "server status request";

bool startDeadlinePassed(const base::Context& ctx) {
  return ctx.IsDone() && base::Is(ctx.Err(), base::ErrDeadlineExceeded);
}

// A --server text that can only be a host's label.
bool namesHostForm(std::string_view server) {
  return !server.empty() && server.find_first_of(":/\\") == std::string_view::npos;
}

lc::Config statusClientConfig(App& app) {
  lc::Config cfg;
  cfg.Server = app.Server;
  cfg.Environment = worldDirEnv(app);
  cfg.ControlOptions = controlOptions(app);
  return cfg;
}

// The hint of a failed systemd user unit for the endpoint the lifecycle
// would have chosen; a time-out becomes the unit's own time-out message,
// with the status of the error it replaces.
base::Error statusUserUnitError(App& app, const base::Context& ctx, std::string_view server, std::string_view label,
                                base::Error err) {
  lc::Config cfg;
  cfg.Server = std::string(server);
  cfg.Environment = worldDirEnv(app);
  auto chosen = cfg.chooseServer();
  if (!chosen) return err;
  if (!base::Is(err, base::ErrDeadlineExceeded)) return app.withUserUnitHint(ctx, std::move(err), chosen->second);
  base::Error unit = app.userUnitTimeoutError(ctx, label, chosen->second);
  if (!unit) return err;
  return withExitStatus(ExitStatus(err), std::move(unit));
}

void appendStatusMember(std::string& doc, std::string_view name, std::string_view json) {
  if (doc.size() > 1) doc += ',';
  base::json::AppendString(doc, name);
  doc += ':';
  doc += json;
}

std::string statusJSONString(std::string_view s) {
  std::string out;
  base::json::AppendString(out, s);
  return out;
}

std::string statusJoin(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

bool statusEqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether address is the one the endpoint text names, so that the listener
// line need not repeat it.
bool ownAddress(std::string_view endpoint, std::string_view address) {
  if (auto url = base::ParseURL(endpoint); url && url->host.empty() && url->path == address &&
                                                  (statusEqualFold(url->scheme, "unix") || statusEqualFold(url->scheme, "login-server") ||
                                                   statusEqualFold(url->scheme, "tailnet-serve"))) {
    return true;
  }
  auto parsed = lc::ParseListenEndpoint(endpoint);
  return parsed && parsed->Address() == address;
}

}  // namespace

// Sets the options of the command line that words name and skips every
// other word, for commands that must run whatever a newer caller passes.
base::Error applyKnownOptions(command::Command& self, const command::Args& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") break;
    if (w.size() < 2 || w[0] != '-') continue;
    command::Option* opt = nullptr;
    std::optional<std::string> value;
    if (w[1] == '-') {
      std::string_view name = std::string_view(w).substr(2);
      if (size_t eq = name.find('='); eq != std::string_view::npos) {
        value = std::string(name.substr(eq + 1));
        name = name.substr(0, eq);
      }
      opt = self.FindOption(name);
    } else {
      opt = self.FindShort(w[1]);
      if (opt == nullptr) continue;
      const std::string_view rest = std::string_view(w).substr(2);
      if (rest.starts_with('=')) {
        value = std::string(rest.substr(1));
      } else if (!rest.empty() && opt->no_value_text.empty()) {
        value = std::string(rest);  // -S/path
      } else if (!rest.empty()) {
        // -vv: one flag given again in the same word; other clusters are
        // not this build's to read.
        if (rest.find_first_not_of(w[1]) != std::string_view::npos) continue;
        for (size_t n = 0; n <= rest.size(); ++n) JOV_CHECK_ERR(opt->value->Set(opt->no_value_text));
        opt->given = true;
        continue;
      }
    }
    if (opt == nullptr) continue;
    if (!value) {
      if (!opt->no_value_text.empty()) {
        value = opt->no_value_text;
      } else if (i + 1 < words.size()) {
        value = words[++i];
      } else {
        continue;
      }
    }
    if (base::Error err = opt->value->Set(*value)) {
      return withExitStatus(2, base::Errorf("invalid argument {} for --{}: {}", base::Quote(*value), opt->name, err));
    }
    opt->given = true;
  }
  return {};
}

bool helpAsked(const command::Command& self) {
  const command::Option* help = self.FindOption("help");
  return help != nullptr && help->given && help->value->String() == "true";
}

// --- status record ---

std::string formatServerListener(std::string_view endpoint, const std::vector<std::string>& addresses,
                                 std::string_view transport, std::string_view admission, bool primary) {
  std::string out(endpoint);
  if (addresses.size() >= 2 || (addresses.size() == 1 && !ownAddress(endpoint, addresses[0]))) {
    out += " at " + statusJoin(addresses, ", ");
  }
  out += " (";
  out += transport;
  if (!admission.empty()) {
    out += ", ";
    out += admission;
  }
  if (primary) out += ", primary";
  out += ")";
  return out;
}

base::Error writeTailscaleStatus(base::Writer& w, const apitypes::ServerTailscaleStatus& status) {
  const std::string state = status.State.String();
  std::string shown = state;
  if (state == "running") {
    if (!status.DNSName.empty()) shown = "running \u00b7 " + status.DNSName;
  } else if (state == "needs_login") {
    shown = "needs login";
  } else if (state == "needs_machine_approval") {
    shown = "needs device approval";
  }
  JOV_CHECK_ERR(base::WriteString(w, "tailscale: " + shown + "\n"));
  if (state == "needs_login" && !status.AuthURL.empty()) {
    JOV_CHECK_ERR(base::WriteString(w, "  authenticate: " + status.AuthURL + "\n"));
  }
  if (!status.Error.empty()) JOV_CHECK_ERR(base::WriteString(w, "  error: " + status.Error + "\n"));
  if (!status.Tags.empty()) JOV_CHECK_ERR(base::WriteString(w, "  tags: " + statusJoin(status.Tags, ", ") + "\n"));
  if (!status.ControlURL.empty()) JOV_CHECK_ERR(base::WriteString(w, "  control server: " + status.ControlURL + "\n"));
  const std::string https = status.HTTPS.State.String();
  if (!https.empty()) {
    JOV_CHECK_ERR(base::WriteString(w, "  https: " + (status.HTTPS.URL.empty() ? https : status.HTTPS.URL) + "\n"));
  }
  return {};
}

base::Error writeSavingStatus(base::Writer& w, const apitypes::ServerSavingStatus& status) {
  std::string shown = status.State;
  if (shown == "ok") {
    shown = "on";
  } else if (shown == "disabled") {
    shown = "off";
  } else if (shown == "degraded") {
    shown = "failing";
  }
  JOV_CHECK_ERR(base::WriteString(w, "saving: " + shown + "\n"));
  if (!status.Message.empty()) JOV_CHECK_ERR(base::WriteString(w, "  " + status.Message + "\n"));
  if (!status.Error.empty()) JOV_CHECK_ERR(base::WriteString(w, "  error: " + status.Error + "\n"));
  if (status.NotRunning > 0) {
    const std::string line =
        status.NotRunning == 1
            ? "1 saved block is not running: it could not start, and is kept with its saved state"
            : std::to_string(status.NotRunning) +
                  " saved blocks are not running: they could not start, and are kept with their saved state";
    JOV_CHECK_ERR(base::WriteString(w, "  " + line + "; the server tries again\n"));
    if (!status.NotRunningError.empty()) JOV_CHECK_ERR(base::WriteString(w, "  why: " + status.NotRunningError + "\n"));
  }
  return {};
}

std::string savingWarning(const apitypes::ServerSavingStatus& status) {
  if (status.IsZero() || status.State == "ok") return "";
  if (!status.Message.empty()) return "warning: " + status.Message + "\n";
  std::string out = "warning: saving sessions is " + status.State;
  if (!status.Error.empty()) out += ": " + status.Error;
  return out + "\n";
}

std::string uncleanShutdownNotice(const apitypes::ServerSavingStatus& status) {
  if (!status.UncleanShutdown) return "";
  return "warning: the previous Jov server stopped unexpectedly, so changes made in the last moments before it "
         "stopped may be missing\n";
}

namespace {

std::string configKept(const apitypes::ServerConfigStatus& status) {
  return status.KeptLastGood ? "the last good configuration stays in force"
                             : "only the built-in defaults and what the file set before it stopped are in force";
}

}  // namespace

base::Error writeConfigStatus(base::Writer& w, const apitypes::ServerConfigStatus& status) {
  if (status.State.empty()) return {};
  std::string line = "config: " + status.State;
  if (!status.Path.empty()) {
    line += status.State == "none" ? " (no file at " + status.Path + ")" : " (" + status.Path + ")";
  }
  JOV_CHECK_ERR(base::WriteString(w, line + "\n"));
  if (status.State == "loaded" || status.State == "none") return {};
  if (!(status.Diagnostic == apitypes::ConfigDiagnostic{})) {
    JOV_CHECK_ERR(base::WriteString(w, "  " + formatConfigDiagnostics(std::span(&status.Diagnostic, 1))));
  }
  return base::WriteString(w, "  " + configKept(status) + "; fix the file and run 'jov config reload'\n");
}

std::string configWarning(const apitypes::ServerConfigStatus& status) {
  if (status.State.empty() || status.State == "loaded" || status.State == "none") return "";
  std::string out = "warning: the configuration file did not load";
  if (!(status.Diagnostic == apitypes::ConfigDiagnostic{})) {
    std::string first = formatConfigDiagnostics(std::span(&status.Diagnostic, 1));
    if (first.ends_with('\n')) first.pop_back();
    out += ": " + first;
  }
  return out + "\n  The server runs, but " + configKept(status) +
         ". Run 'jov config check' to see every problem, and 'jov config reload' once the file is fixed.\n";
}

base::Error renderServerStatus(base::Writer& w, std::string_view caller, const lc::ServerStatus& s) {
  JOV_CHECK_ERR(base::WriteString(w, fmt::format("you: {}\nendpoint: {}\n", caller, s.Endpoint.String())));
  for (const apitypes::ServerListenerStatus& l : s.Listeners) {
    JOV_CHECK_ERR(base::WriteString(
        w, "listener: " +
               formatServerListener(l.Endpoint, l.Addresses, l.Transport.String(), l.Admission.String(), l.Primary) +
               "\n"));
  }
  JOV_CHECK_ERR(base::WriteString(w, fmt::format("pid: {}\ninstance: {}\n", s.PID, s.InstanceID)));
  if (!s.HostID.empty()) JOV_CHECK_ERR(base::WriteString(w, "host: " + s.HostID + "\n"));
  JOV_CHECK_ERR(base::WriteString(
      w, fmt::format("started: {}\nversion: {}\napi: revision {} (supports {} to {})\nexit-empty: {}\nsessions: {}\n",
                     s.StartedAt.UTC().FormatRFC3339(), s.JovVersion, s.APIRevision, s.APIMinRevision,
                     s.APIRevision, s.ExitEmpty, s.SessionCount)));
  if (!s.Saving.IsZero()) JOV_CHECK_ERR(writeSavingStatus(w, s.Saving));
  JOV_CHECK_ERR(writeConfigStatus(w, s.Config));
  if (!(s.Tailscale == apitypes::ServerTailscaleStatus{})) JOV_CHECK_ERR(writeTailscaleStatus(w, s.Tailscale));
  if (!s.LogPath.empty()) JOV_CHECK_ERR(base::WriteString(w, "log: " + s.LogPath + "\n"));
  return {};
}

base::Error renderServerStatusJSON(base::Writer& w, std::optional<bool> started, const lc::ServerStatus& s) {
  std::string doc = "{";
  appendStatusMember(doc, "endpoint", statusJSONString(s.Endpoint.String()));
  appendStatusMember(doc, "pid", std::to_string(s.PID));
  appendStatusMember(doc, "instance_id", statusJSONString(s.InstanceID));
  if (!s.HostID.empty()) appendStatusMember(doc, "host_id", statusJSONString(s.HostID));
  appendStatusMember(doc, "started_at", statusJSONString(s.StartedAt.UTC().FormatRFC3339Nano()));
  appendStatusMember(doc, "jov_version", statusJSONString(s.JovVersion));
  if (s.APIRevision != 0) appendStatusMember(doc, "api_revision", std::to_string(s.APIRevision));
  if (s.APIMinRevision != 0) appendStatusMember(doc, "api_min_revision", std::to_string(s.APIMinRevision));
  appendStatusMember(doc, "exit_empty", s.ExitEmpty ? "true" : "false");
  appendStatusMember(doc, "session_count", std::to_string(s.SessionCount));
  appendStatusMember(doc, "log_path", statusJSONString(s.LogPath));
  if (started) appendStatusMember(doc, "started", *started ? "true" : "false");
  JOV_ASSIGN_OR_RETURN(auto tailscale,
                       relayedJSON(s.TailscaleJSON, s.Tailscale, s.Tailscale == apitypes::ServerTailscaleStatus{}));
  if (tailscale) appendStatusMember(doc, "tailscale", *tailscale);
  JOV_ASSIGN_OR_RETURN(auto listeners, relayedJSON(s.ListenersJSON, s.Listeners, s.Listeners.empty()));
  if (listeners) appendStatusMember(doc, "listeners", *listeners);
  JOV_ASSIGN_OR_RETURN(auto saving, relayedJSON(s.SavingJSON, s.Saving, s.Saving.IsZero()));
  if (saving) appendStatusMember(doc, "saving", *saving);
  // A server too old to say how its file loaded has nothing here a reader
  // of this document needs (its generation and hash only count loads).
  if (!s.Config.State.empty()) {
    JOV_ASSIGN_OR_RETURN(auto configMember, relayedJSON(s.ConfigJSON, s.Config, false));
    appendStatusMember(doc, "config", *configMember);
  }
  JOV_ASSIGN_OR_RETURN(auto you, relayedJSON(s.YouJSON, s.You, false));
  appendStatusMember(doc, "you", *you);
  doc += "}";
  auto indented = rawjson::Indent(doc, "", "  ");
  if (!indented) return base::Errorf("formatting the server status: {}", indented.error());
  return base::WriteString(w, *indented + "\n");
}

void writeUnappliedEnvWarning(base::Writer& w, const std::vector<std::string>& env) {
  (void)base::WriteString(
      w, fmt::format("warning: --env {} did not apply, because this command did not start the server. A running "
                     "server keeps the environment it started with. Stop it with jov server stop and run this "
                     "command again. If a service manager such as systemd starts the server, set the variables in "
                     "its service instead.\n",
                     statusJoin(lc::EnvNames(env), ", ")));
}

// --- the commands ---

base::Error serverStart(App& app, command::Command& cmd, const serverStartOptions& o) {
  const base::Context& ctx = cmd.context();
  app.initialize();
  JOV_CHECK_ERR(app.refuseHostLabel(ctx, cmd));
  if (!app.Server.empty()) {
    if (auto ep = lc::ParseEndpoint(app.Server); !ep) return withExitStatus(2, ep.error());
  }
  JOV_CHECK_ERR(o.validate());

  lc::Config cfg = statusClientConfig(app);
  cfg.StateDir = o.stateDir;
  cfg.Env = o.env;
  cfg.Elevated = o.elevated;
  cfg.CommandFactory = serverCommandFactory(app.Verbose, o);
  auto [tctx, cancel] = base::WithTimeout(ctx, app.RequestTimeout);
  auto ran = lc::RunDetached(tctx, cfg);
  const bool late = startDeadlinePassed(tctx);
  cancel();
  if (!ran) {
    if (base::Error stop = interrupted(ctx)) return stop;
    if (late) return timeoutError(kStartLabel, app.RequestTimeout);
    base::Error err = ran.error();
    if (auto chosen = cfg.chooseServer()) err = app.withUserUnitHint(ctx, std::move(err), chosen->second);
    return withExitStatus(1, std::move(err));
  }
  const auto& [status, started] = *ran;
  if (!started && !o.env.empty()) writeUnappliedEnvWarning(cmd.Err(), o.env);
  if (started) (void)base::WriteString(cmd.Err(), status.StartNotice);
  // The JSON form goes to a program, which reads saving from it.
  if (started && !o.json) {
    (void)base::WriteString(cmd.Err(), savingWarning(status.Saving));
    (void)base::WriteString(cmd.Err(), uncleanShutdownNotice(status.Saving));
    (void)base::WriteString(cmd.Err(), configWarning(status.Config));
  }
  if (o.json) return withExitStatus(1, renderServerStatusJSON(cmd.Out(), started, status));
  return withExitStatus(
      1, base::WriteString(cmd.Out(), fmt::format("Jov server running at {} (pid {})\n", status.Endpoint.String(),
                                                  status.PID)));
}

base::Result<lc::ServerStatus> readServerStatus(App& app, const base::Context& ctx) {
  app.initialize();
  if (namesHostForm(app.Server)) {
    // Another machine's server is never started from here, and the
    // warning about this machine's autostart setting does not concern it.
    app.Autostart = false;
    app.autostartWarning.clear();
    JOV_ASSIGN_OR_RETURN(lc::Connection conn, app.connect(ctx));
    auto status = requestWithTimeout(app, ctx, kStatusLabel, [&](const base::Context& c) { return conn.Status(c, ""); });
    (void)conn.Close();
    if (!status) return base::Unexpected(withExitStatus(1, status.error()));
    return status;
  }
  if (!app.Server.empty()) {
    if (auto ep = lc::ParseEndpoint(app.Server); !ep) return base::Unexpected(withExitStatus(2, ep.error()));
  }
  const lc::Config cfg = statusClientConfig(app);
  auto status = requestWithTimeout(app, ctx, kStatusLabel, [&](const base::Context& c) { return lc::Status(c, cfg); });
  if (!status) {
    if (base::Error stop = interrupted(ctx)) return base::Unexpected(stop);
    return base::Unexpected(localServerError(statusUserUnitError(app, ctx, app.Server, kStatusLabel, status.error())));
  }
  return status;
}

base::Error serverStatus(App& app, command::Command& cmd, bool json) {
  JOV_ASSIGN_OR_RETURN(lc::ServerStatus status, readServerStatus(app, cmd.context()));
  if (json) return withExitStatus(1, renderServerStatusJSON(cmd.Out(), std::nullopt, status));
  std::string caller = describePrincipal(status.You);
  if (!status.Account.empty()) caller += ", acting as " + status.Account;
  return withExitStatus(1, renderServerStatus(cmd.Out(), caller, status));
}

std::unique_ptr<command::Command> newServerStartCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("start", "Start a persistent server");
  cmd->long_text = std::string(kServerStartLong);
  cmd->args = command::NoArgs();
  cmd->Options().sorted = false;
  struct startFlags {
    serverStartOptions o = defaultServerStartOptions();
    bool restore = true;
  };
  auto flags = std::make_shared<startFlags>();
  cmd->add_options = [flags](command::Command& self) {
    addServerStartFlags(self.Options(), &flags->o, &flags->restore);
  };
  cmd->run = [&app, flags](command::Command& self, const command::Args&) -> base::Error {
    serverStartOptions o = flags->o;
    o.noRestore = !flags->restore;
    return serverStart(app, self, o);
  };
  return cmd;
}

std::unique_ptr<command::Command> newServerStatusCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("status", "Show server status");
  cmd->args = command::NoArgs();
  auto json = std::make_shared<bool>(false);
  cmd->add_options = [json](command::Command& self) {
    self.Options().Bool(json.get(), "json", 0, false, "output server information as JSON");
  };
  cmd->run = [&app, json](command::Command& self, const command::Args&) -> base::Error {
    return serverStatus(app, self, *json);
  };
  return cmd;
}

std::unique_ptr<command::Command> newAutostartStatusCommand(App& app) {
  auto cmd = std::make_unique<command::Command>(
      "autostart-status", "Print the server status as JSON, starting the server first if autostart is on");
  // A newer caller may pass words this build does not know: the options it
  // knows still count, the rest is ignored.
  cmd->disable_option_parsing = true;
  cmd->args = command::ArbitraryArgs();
  cmd->run = [&app](command::Command& self, const command::Args& args) -> base::Error {
    JOV_CHECK_ERR(applyKnownOptions(self, args));
    if (helpAsked(self)) return self.ShowHelp();
    app.resolveAutostart(self);
    if (!app.autostart()) return serverStatus(app, self, true);
    serverStartOptions o = defaultServerStartOptions();
    o.json = true;
    return serverStart(app, self, o);
  };
  return cmd;
}

}  // namespace internal::cli
