/*
 * Implements the command that stops a local server and, on request, deletes its saved sessions
 * afterwards. A run first refuses endpoints on another machine, then asks the server to stop, then
 * either reports the result or goes on to the deletion. One configuration value drives the stop,
 * the choice of state directory and the deletion, so all three concern the same server. The
 * deletion is reached only when the server has stopped or was not running; any other failure ends
 * the run with an error before the saved sessions are touched.
 */
#include "internal/cli/server_stop.h"

#include <string_view>

#include "base/fs/files.h"
#include "base/text/format.h"
#include "internal/cli/app.h"
#include "internal/cli/connect.h"
#include "internal/cli/errors.h"
#include "internal/cli/requests.h"
#include "internal/persist/persist.h"
#include "internal/server/lifecycle/dirs.h"
#include "internal/server/lifecycle/endpoint.h"
#include "internal/server/lifecycle/final_save.h"
#include "internal/server/lifecycle/stop.h"
#include "internal/sshconfig/sshconfig.h"
#include "sdk/apitypes/control.h"
#include "sdk/apitypes/errorcode.h"

namespace internal::cli {
namespace lc = ::internal::server::lifecycle;

namespace {

// The exit statuses promised in this text come from refusedStop: 1 for a server in use, 4 for one
// too old for --if-idle. Change the two together.
constexpr std::string_view kServerStopLong =
    "Stop the server.\n\n"
    "Stopping the server ends every program running in its sessions. Without --server, the command stops the server "
    "that JOV_SERVER names, as other commands use it, and otherwise your own server on this machine (in a Jov "
    "terminal, JOV_SERVER names the server the terminal belongs to). It never stops a server on another machine, and "
    "reports an error if --server or JOV_SERVER names one.\n\n"
    "With --if-idle, the server stops only if it has no sessions and no other client is connected. Otherwise it keeps "
    "running, and the command says what is using it and exits with status 1; a client that connects at the same "
    "moment is refused.\n\n"
    "With --discard, the command also deletes the saved sessions once the server has stopped. It deletes them only "
    "if no server is running, and deletes nothing if the stop is refused. Give --state-dir if the server was started "
    "with one. The saved sessions are the snapshot directory of the server's state directory, which 'jov server "
    "status' names when they cannot be used: to keep a copy, copy that directory somewhere else first.\n\n"
    "--if-idle needs a recent enough server: with an older one, the command leaves the server running and exits with "
    "status 4. Without --if-idle, the command works with a server of any version.";

// Filled in by the option parser and read once per run. The two flags are independent: with both
// set, a refusal because the server is in use is not ErrNotRunning, so nothing is deleted.
struct serverStopOptions {
  bool ifIdle = false;
  bool discard = false;
  std::string stateDir;
};

// Adapts a plain error to the result type the request callbacks return. The true carries no
// information; callers test only whether there is a value.
base::Result<bool> asResult(base::Error err) {
  if (err) return base::Unexpected(std::move(err));
  return true;
}

// The wording of a stop that failed for another reason than a server that
// is not running.
base::Error refusedStop(base::Error err) {
  // An error answered by the server itself is told apart by its code. For a conflict the server's
  // own message becomes the start of the sentence: "2 sessions are open" would give "2 sessions
  // are open, so it was not stopped", with status 1.
  if (const auto* r = base::As<sdk::apitypes::StreamResponseError>(err); r != nullptr) {
    const std::string_view code = r->Code.String();
    if (code == sdk::apitypes::ErrorCodeConflict.String()) {
      return withExitStatus(1, base::MakeError<rewordedError>(r->Message + ", so it was not stopped", err));
    }
    if (code == sdk::apitypes::ErrorCodeMethodNotFound.String() ||
        code == sdk::apitypes::ErrorCodeRevisionTooLow.String()) {
      return withExitStatus(4, base::MakeError<rewordedError>("the server is too old for --if-idle, so it was not stopped", err));
    }
  }
  // The revision mismatch can also arrive as this separate error type. It counts as a too old
  // server only if the server is the outdated side; otherwise it falls through to status 1.
  if (const auto* r = base::As<sdk::apitypes::ControlRevisionError>(err); r != nullptr && r->Outdated() == "server") {
    return withExitStatus(4, base::MakeError<rewordedError>("the server is too old for --if-idle, so it was not stopped", err));
  }
  // Everything else keeps its own wording. Without --discard that includes ErrNotRunning, so
  // stopping a server that is not there exits with status 1.
  return withExitStatus(1, std::move(err));
}

base::Error runServerStop(App& app, command::Command& cmd, const serverStopOptions& o) {
  const base::Context& ctx = cmd.context();
  // Both refusals come before any request is sent, so a refused command leaves the server as it
  // was.
  JOV_CHECK_ERR(app.refuseHostLabel(ctx, cmd));
  JOV_CHECK_ERR(withExitStatus(1, refuseSSHServer(app, cmd)));
  // refuseSSHServer lets text it cannot parse pass, so a malformed --server value is reported
  // here, before the stop is attempted.
  if (!app.Server.empty()) {
    if (auto ep = lc::ParseEndpoint(app.Server); !ep) return withExitStatus(1, ep.error());
  }
  // A hook left empty in these calls falls back to the real lifecycle or persist function at the
  // point of use.
  const serverStopCalls calls = app.stopCalls ? *app.stopCalls : serverStopCalls{};
  lc::Config cfg;
  cfg.Server = app.Server;
  cfg.StateDir = o.stateDir;
  cfg.Environment = worldDirEnv(app);

  auto stopped = requestWithTimeout(app, ctx, "server stop request", [&](const base::Context& c) {
    if (o.ifIdle) return asResult(calls.stopIfIdle ? calls.stopIfIdle(c, cfg) : lc::StopIfIdle(c, cfg));
    return asResult(calls.stop ? calls.stop(c, cfg) : lc::Stop(c, cfg));
  });
  if (stopped && !o.discard) return withExitStatus(1, base::WriteString(cmd.Out(), "Jov server stopped.\n"));
  // The server stopped, but what changed since its last save is lost:
  // never a success. Saved sessions about to be deleted lose nothing more.
  if (!stopped) {
    if (const auto* failed = base::As<lc::FinalSaveError>(stopped.error()); failed != nullptr) {
      if (!o.discard) {
        return withExitStatus(
            1, base::MakeError<rewordedError>("the server stopped, but " + failed->message(), stopped.error()));
      }
      // From here on the run counts as a successful stop, so it skips the refusal below and the
      // final line says that the server stopped.
      stopped = true;
    }
  }
  if (!stopped) {
    // Only the error is taken out. stopped is not assigned again, because the closing message
    // still tests it to tell a stopped server from one that was not running.
    base::Error err = std::move(stopped).error();
    // Only a server that is not there at all lets --discard go on; any
    // refusal leaves the saved sessions alone.
    if (!o.discard || !base::Is(err, lc::ErrNotRunning)) {
      return refusedStop(std::move(err));
    }
  }

  // The directory of the server at the endpoint the stop chose, and only
  // of that one.
  auto chosen = cfg.chooseServer();
  if (!chosen) return withExitStatus(1, chosen.error());
  auto serverDir = lc::ServerStateDir(o.stateDir, chosen->second, cfg.Environment);
  if (!serverDir) return withExitStatus(1, serverDir.error());

  // Set from inside the callback, since the result of the deletion request says only whether it
  // failed, not whether there was anything to delete.
  bool removed = false;
  // The deletion is handed over as an action instead of being run directly, because a new server
  // could start between the stop and this point. If one holds the endpoint, ErrEndpointInUse comes
  // back and is reworded below.
  auto deleted = requestWithTimeout(app, ctx, "deleting saved sessions", [&](const base::Context& c) {
    auto action = [&]() -> base::Error {
      auto r = calls.discard ? calls.discard(*serverDir) : persist::Discard(*serverDir);
      if (!r) return r.error();
      removed = *r;
      return {};
    };
    return asResult(calls.whileStopped ? calls.whileStopped(c, action, cfg) : lc::WhileStopped(c, action, cfg));
  });
  if (!deleted) {
    base::Error err = std::move(deleted).error();
    if (base::Is(err, lc::ErrEndpointInUse)) {
      return withExitStatus(1, base::MakeError<rewordedError>(
                                   "a server started before the saved sessions could be deleted, so nothing was "
                                   "deleted. Run jov server stop --discard again",
                                   err));
    }
    return withExitStatus(1, std::move(err));
  }
  // Two independent facts make four messages. If no server was running and Discard returned false,
  // the output is "No Jov server was running, and there were no saved sessions in" followed by the
  // snapshot path.
  const std::string opening = stopped ? "Jov server stopped" : "No Jov server was running";
  const std::string line =
      removed ? opening + ". Deleted its saved sessions.\n"
              : fmt::format("{}, and there were no saved sessions in {}.\n", opening,
                            base::JoinPath(*serverDir, "snapshot"));
  return withExitStatus(1, base::WriteString(cmd.Out(), line));
}

}  // namespace

// Returns an error only if the effective endpoint parses and is an SSH one. --server takes
// precedence, and JOV_SERVER is read only when it is empty. No endpoint at all, or one that does
// not parse, gives no error here, so callers that need a valid endpoint must check that
// themselves. The command path is put into the message so that the suggested ssh line names the
// command that was refused.
base::Error refuseSSHServer(App& app, const command::Command& cmd) {
  std::string text = app.Server;
  if (text.empty()) text = app.world().Getenv("JOV_SERVER");
  if (text.empty()) return {};
  auto ep = lc::ParseEndpoint(text);
  if (!ep || !ep->IsSSH()) return {};
  const std::string path = cmd.CommandPath();
  return base::MakeError<rewordedError>(
      fmt::format("{}, and {} is a server on another machine. Run it on that host instead: ssh {} {}",
                  lc::ErrNeedLocalEndpoint.message(), text, sshconfig::DestinationCommandLine(ep->SSHDestination()),
                  path),
      lc::ErrNeedLocalEndpoint);
}

std::unique_ptr<command::Command> newServerStopCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("stop", "Stop the server");
  cmd->long_text = std::string(kServerStopLong);
  cmd->args = command::NoArgs();
  // Shared by both callbacks below, so the values written during option parsing are the ones the
  // run reads, and they live as long as either callback does. app is captured by reference and
  // must outlive the command.
  auto o = std::make_shared<serverStopOptions>();
  cmd->add_options = [o](command::Command& self) {
    self.Options().Bool(&o->ifIdle, "if-idle", 0, false,
                        "stop only if the server has no sessions and no other connected clients");
    self.Options().Bool(&o->discard, "discard", 0, false, "delete the saved sessions once the server has stopped");
    self.Options().String(&o->stateDir, "state-dir", 0, "", "find the saved sessions for --discard below `DIR`");
  };
  cmd->run = [&app, o](command::Command& self, const command::Args&) -> base::Error {
    return runServerStop(app, self, *o);
  };
  return cmd;
}

}  // namespace internal::cli
