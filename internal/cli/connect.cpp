/*
 * Connects a command to a Jov server or to the home, and turns a failed attempt into an error with
 * advice and an exit status. Both connect paths build a configuration from the App's settings,
 * dial under RequestTimeout, then install a request invoker and print start-up warnings. Failures
 * go through serverError or homeError, which rule out cancellation first, then weigh timeouts
 * against the error's type before rewording it. resolveAutostart has to run before a configuration
 * is built, because building one reads Autostart and prints any warning still pending.
 */
#include "internal/cli/connect.h"

#include <unistd.h>

#include <algorithm>

#include "base/fs/files.h"
#include "base/logctx.h"
#include "base/text/format.h"
#include "internal/cli/requests.h"
#include "internal/cli/server_status.h"
#include "internal/home/endpoints.h"
#include "internal/home/home.h"
#include "internal/home/lookup.h"
#include "internal/server/lifecycle/dirs.h"
#include "internal/server/lifecycle/log.h"
#include "internal/sshconfig/sshconfig.h"
#include "internal/wsconn/wsconn.h"
#include "base/fs/path.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apitypes/client.h"
#include "sdk/apitypes/control.h"

namespace internal::cli {
namespace lc = ::internal::server::lifecycle;

namespace {

constexpr std::string_view kConnectPlatform = "linux";

// Replaces the text shown to the user while handing the original error along as the cause.
base::Error Reword(std::string message, base::Error err) {
  return base::MakeError<rewordedError>(std::move(message), std::move(err));
}

// Looks at the context rather than at the returned error, so a timeout is noticed even when the
// failing call reported something else. A cancelled context does not count.
bool DeadlinePassed(const base::Context& ctx) { return ctx.IsDone() && base::Is(ctx.Err(), base::ErrDeadlineExceeded); }

// The server chosen by a configuration whose only setting is Server.
base::Result<std::pair<bool, lc::Endpoint>> ChooseServer(App& app) {
  // The bool in the result tells whether the environment picked the server; connectTimeoutError
  // uses it to mention the variable.
  lc::Config cfg;
  cfg.Server = app.Server;
  cfg.Environment = worldDirEnv(app);
  return cfg.chooseServer();
}

}  // namespace

lc::DirEnv worldDirEnv(App& app) {
  lc::DirEnv env;
  // The lambda holds its own shared pointer to the world, so the returned DirEnv does not depend
  // on the App staying alive.
  std::shared_ptr<WorldEnv> world = app.World;
  env.getenv = [world](std::string_view name) -> std::optional<std::string> {
    std::string v = world->Getenv(name);
    // A variable that is set but empty is treated the same as one that is not set.
    if (v.empty()) return std::nullopt;
    return v;
  };
  return env;
}

std::vector<sdk::apiclient::ControlOption> controlOptions(const App&) {
  return {sdk::apiclient::WithClientInfo(clientInfo())};
}

// Gives back the context's error only for a cancellation. An expired deadline yields an empty
// error, which leaves the callers free to describe it as a timeout.
base::Error interrupted(const base::Context& ctx) {
  if (ctx.IsDone() && base::Is(ctx.Err(), base::ErrCanceled)) return ctx.Err();
  return {};
}

// Ends with exit status 4 for every non-empty error. A refusal is reported in the server's own
// words: a 403 whose message is "not a member" reads "server refused the connection: not a
// member".
base::Error connectionError(base::Error err) {
  if (!err) return {};
  if (const auto* r = base::As<sdk::apiclient::ResponseError>(err); r != nullptr && r->StatusCode == 403) {
    return withExitStatus(4, Reword("server refused the connection: " + r->Message, err));
  }
  // 1008 is the WebSocket close code for a policy violation. Without a reason there is nothing to
  // quote, so such a close falls through to the unchanged error below.
  if (const auto* c = base::As<sdk::apiclient::WebSocketCloseError>(err);
      c != nullptr && c->Status == 1008 && !c->Reason.empty()) {
    return withExitStatus(4, Reword("server refused the connection: " + c->Reason, err));
  }
  if (base::As<sdk::apitypes::ControlRevisionError>(err) != nullptr) {
    return withExitStatus(4, base::Errorf("cannot use the server: {}", err));
  }
  return withExitStatus(4, err);
}

// Makes a string safe to paste into a POSIX shell as one word. Text made only of harmless
// characters is returned unquoted, to keep suggested commands readable.
std::string shellQuote(std::string_view s) {
  // Characters the shell may interpret, such as space, $, * and ~, must stay off this list. Bytes
  // outside ASCII are not on it either, so they lead to quoting.
  static constexpr std::string_view kSafe = "@%+=:,./-_";
  // An empty string counts as not plain and comes out as '', since otherwise the argument would
  // vanish from the command line.
  bool plain = !s.empty();
  for (char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kSafe.find(c) == std::string_view::npos) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so this closes the quoting, adds an
      // escaped quote and reopens it: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// Returns an empty string when no system unit is known for the path, which makes
// refusedAutostartError suggest running a server by hand instead.
std::string systemdUnitFor(std::string_view path, std::string_view platform) {
  if (platform != "linux") return {};
  const std::string clean = base::CleanPath(path);
  if (clean == "/run/jov/server.sock") return "jov.service";
  if (clean == "/run/jov/login-server.sock") return "jov-login-server.service";
  return {};
}

base::Error refusedAutostartError(const lc::AutostartRefusedError& refusal, base::Error err, std::string_view platform) {
  const std::string path = refusal.Endpoint.Address();
  std::string message = fmt::format(
      "no Jov server is running at {}. Jov starts a server on its own only for your personal socket, below {}, so it "
      "did not start one here.\n",
      path, refusal.RuntimeRoot);
  if (std::string unit = systemdUnitFor(path, platform); !unit.empty()) {
    message += "This is the socket of the system service. To start it, run: sudo systemctl start " + unit;
  } else {
    message += "To run a server of your own there, run: jov server run --listen " + path;
  }
  return Reword(std::move(message), std::move(err));
}

base::Error serverElsewhereError(const lc::ServerElsewhereError& e, base::Error err) {
  return Reword(fmt::format("{}\nTo use that server, add -S {} to the command.", e.message(),
                            shellQuote(e.Elsewhere.Address())),
                std::move(err));
}

// Counterpart of connectionError that ends with exit status 1. Two error types gain a hint naming
// the -S option to add; others keep their text.
base::Error localServerError(base::Error err) {
  if (!err) return {};
  if (const auto* e = base::As<lc::ServerElsewhereError>(err)) return withExitStatus(1, serverElsewhereError(*e, err));
  if (const auto* e = base::As<lc::NoPersonalServerError>(err)) {
    std::string hint;
    // When access to the shared server was denied, the hint can point only to its directory;
    // otherwise the full address is known and given ready to paste.
    if (e->SharedDenied) {
      hint = fmt::format("Once you have joined, add -S with the path of the shared server's socket in {} to the command.",
                         shellQuote(e->SharedDir));
    } else {
      const std::string addr = shellQuote(e->Shared.Address());
      hint = fmt::format("To use the shared server, add -S {} to the command, or set JOV_SERVER={} in your shell profile.",
                         addr, addr);
    }
    return withExitStatus(1, Reword(e->message() + "\n" + hint, err));
  }
  return withExitStatus(1, err);
}

// --- App ---

bool App::autostart() {
  // The warning from resolveAutostart is held back until autostart is first consulted, then
  // cleared so that it prints once however many configurations are built.
  if (!autostartWarning.empty()) {
    initialize();
    (void)base::WriteString(*Stderr, "warning: " + autostartWarning + "\n");
    autostartWarning.clear();
  }
  return Autostart;
}

// The command-line option wins over the environment variable, and an empty variable leaves the
// default alone. Returning early also keeps autostartEnv empty, which tells autostartError that
// the variable was not the deciding factor.
void App::resolveAutostart(command::Command& cmd) {
  if (const command::Option* opt = cmd.FindOption("autostart"); opt != nullptr && opt->given) return;
  const std::string value = world().Getenv(lc::kAutostartEnv);
  if (value.empty()) return;
  auto [on, err] = lc::ParseAutostartEnv(value);
  // Takes the parser's answer even when it also reports an error; the error becomes a warning and
  // does not stop the command.
  Autostart = on;
  autostartEnv = value;
  if (err) autostartWarning = err.message();
}

home::ConnectConfig App::homeConnectConfig() {
  home::ConnectConfig cfg;
  // This call can write the pending autostart warning to Stderr, so building a configuration has a
  // visible effect.
  cfg.Autostart = autostart();
  cfg.CommandFactory = autostartCommandFactory();
  cfg.ControlOptions = controlOptions(*this);
  cfg.retryForward = false;
  cfg.Environment = worldDirEnv(*this);
  return cfg;
}

home::HostsConfig App::hostsConfig() { return home::HostsConfig{homeConnectConfig(), RequestTimeout}; }

namespace {

// The invoker keeps plain pointers to the control client and the App, so the App must outlive the
// connection's use.
void InstallRequestInvoker(App& app, lc::Connection& conn) {
  if (!conn.Control) return;
  auto invoker = std::make_shared<requestInvoker>(conn.Control.get(), &app);
  // Early calls are handed over before the API is replaced; after the move below, the local
  // pointer no longer holds the invoker.
  invoker->TakeEarly(*conn.Control);
  conn.Control->SetAPI(sdk::apiclient::API(std::move(invoker)));
}

}  // namespace

// Only the command that started the server warns that it saves nothing, or
// that its configuration file did not load: the server's log says so where
// no one looks, and jov server status keeps saying it for every later
// command.
// So does it tell, once, that the server before it stopped unexpectedly:
// only the new server's first command can, and nothing else would.
void warnOfStart(App& app, const lc::Connection& conn) {
  if (!conn.Started) return;
  if (!conn.StartNotice.empty()) (void)base::WriteString(*app.Stderr, conn.StartNotice);
  const std::string warning = savingWarning(conn.StartedSaving);
  if (!warning.empty()) {
    (void)base::WriteString(*app.Stderr, warning);
    // Set only when a saving warning was really printed.
    app.savingOffTold = true;
  }
  (void)base::WriteString(*app.Stderr, uncleanShutdownNotice(conn.StartedSaving));
  (void)base::WriteString(*app.Stderr, configWarning(conn.StartedConfig));
}

base::Result<lc::Connection> App::connect(const base::Context& ctx) { return connect(ctx, {}); }

// The timeout covers the connecting alone. On success the result already carries the request
// invoker, and any start-up warnings have been written.
base::Result<lc::Connection> App::connect(const base::Context& ctx, std::vector<sdk::apiclient::EarlyCall> early) {
  initialize();
  // The connection's I/O thread starts while the server is looked up.
  if (!connectServerFunc) internal::wsconn::StartIO();
  auto [cctx, cancel] = base::WithTimeout(ctx, RequestTimeout);
  home::HostsConfig cfg = hostsConfig();
  // Early calls are attached only when Server is not shaped like a host label. With a label they
  // are left out and the connection opens without them.
  if (!early.empty() && !home::LabelShaped(Server)) {
    std::function<void(const sdk::apiclient::EarlyCall&)> before;
    if (beforeRequest) before = [this](const sdk::apiclient::EarlyCall& c) { beforeRequest(c.method, c.args); };
    cfg.Connect.ControlOptions.push_back(sdk::apiclient::WithEarlyCalls(std::move(early), std::move(before)));
  }
  // What reaching a host notices on the way (a held change the home
  // refused) shows at -v, beside the ssh route's own lines.
  base::Context logged = cctx;
  // The logging context derives from cctx and therefore keeps its deadline; without a logger, cctx
  // itself is used.
  if (auto l = newSSHLogger(Stderr, Verbose)) logged = base::WithLogger(cctx, *l);
  base::Result<lc::Connection> conn =
      connectServerFunc ? connectServerFunc(logged, cfg, Server) : home::ConnectServer(logged, cfg, Server);
  if (!conn) {
    // The error is classified before cancel(), so that the context still shows how the attempt
    // ended and not the cancellation that follows.
    base::Error err = serverError(ctx, cctx, conn.error());
    cancel();
    return base::Unexpected(std::move(err));
  }
  cancel();
  InstallRequestInvoker(*this, *conn);
  warnOfStart(*this, *conn);
  return conn;
}

base::Result<lc::Connection> App::connectHome(const base::Context& ctx, home::Record* record) {
  initialize();
  home::Record local;
  // A caller with no interest in the record may pass null; the local one then stands in, so the
  // connector still gets a valid pointer.
  if (record == nullptr) record = &local;
  auto [cctx, cancel] = base::WithTimeout(ctx, RequestTimeout);
  home::ConnectConfig cfg = homeConnectConfig();
  base::Result<lc::Connection> conn =
      connectHomeFunc ? connectHomeFunc(cctx, cfg, record) : home::Connect(cctx, cfg, record);
  if (!conn) {
    base::Error err = homeError(ctx, cctx, "connecting to the home", conn.error());
    cancel();
    return base::Unexpected(std::move(err));
  }
  cancel();
  InstallRequestInvoker(*this, *conn);
  warnOfStart(*this, *conn);
  return conn;
}

// The order decides the exit status: a bad endpoint gives 2 and an unreachable host 4, even after
// the deadline. A lookup error gives 1, but if the deadline has passed it is normally reported as
// a timeout with 4.
base::Error App::serverError(const base::Context& cmdCtx, const base::Context& connectCtx, base::Error err) {
  if (base::Error stop = interrupted(cmdCtx)) return stop;
  if (base::As<home::EndpointError>(err) != nullptr) return withExitStatus(2, err);
  if (base::As<home::HostUnreachableError>(err) != nullptr) return withExitStatus(4, err);
  if (DeadlinePassed(connectCtx) && !outlivedTimeout(err)) return connectTimeoutError(cmdCtx, err);
  if (base::As<home::LookupError>(err) != nullptr) return withExitStatus(1, err);
  err = autostartError(err);
  // The unit hint needs an endpoint to check, so it is skipped when no server can be chosen.
  if (auto chosen = ChooseServer(*this)) err = withUserUnitHint(cmdCtx, err, chosen->second);
  return connectionError(err);
}

// True when the error is a failure of its own although the deadline has passed, which can happen
// while ssh waits for someone to answer a prompt. Reporting a timeout would then hide the real
// cause.
bool App::outlivedTimeout(const base::Error& err) {
  if (base::Is(err, base::ErrDeadlineExceeded)) return false;
  if (!sshMayPrompt) return false;
  auto chosen = ChooseServer(*this);
  return chosen && chosen->second.IsSSH();
}

// The text is built afresh from RequestTimeout and the chosen server, and the incoming error is
// not quoted. If no server can be chosen, the message does without an address.
base::Error App::connectTimeoutError(const base::Context& ctx, base::Error err) {
  (void)err;
  const std::string limit = base::FormatDuration(RequestTimeout);
  auto chosen = ChooseServer(*this);
  if (!chosen) {
    return withExitStatus(4, base::Errorf("connecting to the server timed out after {}; increase --timeout: {}", limit,
                                          base::ErrDeadlineExceeded));
  }
  const auto& [byEnv, endpoint] = *chosen;
  const std::string subject = "connecting to Jov server " + endpoint.String();
  // A failed user unit explains the timeout better than advice to raise --timeout, so that general
  // advice is used only when no failure is found.
  base::Error out = userUnitTimeoutError(ctx, subject, endpoint);
  if (!out) {
    out = base::Errorf("connecting to Jov server {} timed out after {}; increase --timeout: {}", endpoint.String(),
                       limit, base::ErrDeadlineExceeded);
  }
  if (byEnv) out = lc::WrapServerEnvError(out);
  return withExitStatus(4, out);
}

base::Error App::autostartError(base::Error err) {
  if (const auto* r = base::As<lc::AutostartRefusedError>(err)) return refusedAutostartError(*r, err, kConnectPlatform);
  if (const auto* e = base::As<lc::ServerElsewhereError>(err)) return serverElsewhereError(*e, err);
  // Blames the environment variable only if it was read and autostart is off.
  if (autostartEnv.empty() || Autostart) return err;
  if (const auto* d = base::As<lc::AutostartDisabledError>(err)) {
    auto [on, perr] = lc::ParseAutostartEnv(autostartEnv);
    (void)on;
    // A value the parser rejects is shown quoted, so that odd text stands out from the sentence;
    // an accepted one appears as it was set.
    const std::string value = perr ? base::Quote(autostartEnv) : autostartEnv;
    return Reword(fmt::format("no Jov server is running at {}, and {}={} turns autostart off", d->Endpoint.Address(),
                              lc::kAutostartEnv, value),
                  err);
  }
  return err;
}

// Only Unix socket endpoints are looked up. A checkUserUnit function, when set, replaces the real
// check, which runs for the current user's uid.
std::optional<sdunit::Failure> App::userUnitFailure(const base::Context& ctx, const lc::Endpoint& e) {
  if (!e.IsUnix()) return std::nullopt;
  if (checkUserUnit) return checkUserUnit(ctx, e.Address());
  sdunit::Checker checker{std::string(kConnectPlatform), static_cast<uint32_t>(::getuid()), nullptr, {}};
  return checker.Check(ctx, e.Address());
}

base::Error App::withUserUnitHint(const base::Context& ctx, base::Error err, const lc::Endpoint& e) {
  // On a Unix socket, ECONNREFUSED usually means that the socket exists but nobody is listening,
  // which a failed unit can explain.
  const bool refused = [&] {
    const auto* n = base::As<base::ErrnoError>(err);
    return n != nullptr && n->Errno() == ECONNREFUSED;
  }();
  if (base::As<lc::StartupError>(err) == nullptr && !base::Is(err, lc::ErrNotRunning) && !refused) return err;
  std::optional<sdunit::Failure> failure = userUnitFailure(ctx, e);
  if (!failure) return err;
  return Reword(err.message() + "\n" + failure->Hint(), err);
}

// An empty result means that no unit failure was found and the caller must word the timeout
// itself.
base::Error App::userUnitTimeoutError(const base::Context& ctx, std::string_view subject, const lc::Endpoint& e) {
  std::optional<sdunit::Failure> failure = userUnitFailure(ctx, e);
  if (!failure) return {};
  return Reword(fmt::format("{} timed out after {}\n{}", subject, base::FormatDuration(RequestTimeout), failure->Hint()),
                base::ErrDeadlineExceeded);
}

// Before the deadline, an unreachable home gets the autostart wording and status 4, and other
// errors get 1. The what text is used only for a timeout that names no endpoint.
base::Error App::homeError(const base::Context& cmdCtx, const base::Context& connectCtx, std::string_view what,
                           base::Error err) {
  if (base::Error stop = interrupted(cmdCtx)) return stop;
  const auto* unreachable = base::As<home::UnreachableError>(err);
  if (!DeadlinePassed(connectCtx)) {
    if (unreachable != nullptr) return connectionError(autostartError(err));
    return withExitStatus(1, err);
  }
  if (unreachable == nullptr) return timeoutError(what, RequestTimeout);
  return withExitStatus(4, base::Errorf("connecting to the home at {} timed out after {}; increase --timeout: {}",
                                        unreachable->Endpoint, base::FormatDuration(RequestTimeout),
                                        base::ErrDeadlineExceeded));
}

// An empty error lets the command go on. That is also the answer when the lookup fails or finds no
// host, so only a label known to be a host is refused.
base::Error App::refuseHostLabel(const base::Context& ctx, const command::Command& cmd) {
  if (!home::LabelShaped(Server)) return {};
  auto found = home::FindHost(ctx, hostsConfig(), Server);
  if (!found || !found->second) return {};
  // The way there, when the host is reached over ssh: the endpoint that
  // answered last time, since an earlier one in the list may be dead, else
  // the first ssh endpoint.
  const sdk::apitypes::HostRecord& record = found->first.Record;
  // Stays empty when no ssh endpoint is found; the message then shows the bare command to run on
  // the host.
  std::string there;
  auto sshWay = [&](const std::string& e) {
    auto ep = server::lifecycle::ParseEndpoint(e);
    if (!ep || !ep->IsSSH()) return false;
    there = "ssh " + sshconfig::DestinationCommandLine(ep->SSHDestination()) + " ";
    return true;
  };
  const home::rememberedEndpoints remembered = home::readEndpoints(worldDirEnv(*this));
  bool chosen = false;
  // The remembered endpoint counts only if the record still lists it and it is an ssh one. With
  // endpoints https A, ssh B and ssh C, remembering C picks C, while remembering A or nothing
  // picks B in the loop below.
  if (remembered.hosts) {
    auto it = remembered.hosts->find(record.ID.String());
    chosen = it != remembered.hosts->end() &&
             std::find(record.Endpoints.begin(), record.Endpoints.end(), it->second) != record.Endpoints.end() &&
             sshWay(it->second);
  }
  for (size_t i = 0; !chosen && i < record.Endpoints.size(); ++i) chosen = sshWay(record.Endpoints[i]);
  return base::New(fmt::format(
      "--server {} is a host, but {} works only with the server on this machine (give that server's socket or pipe "
      "path instead). Run it on that host instead: {}{}",
      base::Quote(Server), cmd.CommandPath(), there, cmd.CommandPath()));
}

}  // namespace internal::cli
