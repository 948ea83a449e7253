// `jov do SCRIPT`: a Lua script run in this process as a standalone run of
// the script host, reaching the server over the command's control
// connection, the person's other servers by host label, and listening for
// events until it stops, --for passes or the person interrupts it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"
#include "base/log.h"
#include "base/loghandler.h"
#include "base/sync/context.h"
#include "internal/cli/command/command.h"
#include "internal/cli/do.h"
#include "internal/home/home.h"
#include "internal/home/hostlist.h"
#include "internal/home/lookup.h"
#include "internal/script/exec/calls.h"
#include "sdk/apiclient/eventstream.h"
#include "sdk/apitypes/config.h"

namespace internal::script::exec {
class Run;
}

namespace internal::cli {

class App;

// One script run.
struct scriptRun {
  // How messages name the script: the path as typed, "stdin" or "-e".
  std::string name;
  // The file's absolute path; empty for standard input and -e.
  std::string path;
  std::string source;
  // The arguments as a JSON object; none when no words and no --args.
  std::optional<std::string> args;
  // The KEY=VALUE words, kept only when they were typed into args here.
  std::vector<std::string> pairs;
  doOptions options;
};

// The script as read: how messages name it, its absolute path, its text.
struct scriptSource {
  std::string name;
  std::string path;
  std::string source;
};

// The most a script may be: an endless input (`jov do - < /dev/zero`)
// fails instead of taking all memory.
inline constexpr size_t kMaxScriptBytes = size_t(64) << 20;

base::Error doScript(App& app, command::Command& cmd, const std::vector<std::string>& words,
                     std::optional<std::string> rawArgs, const doOptions& options);
// "-" reads input ("stdin"); anything else is a file, named as typed.
base::Result<scriptSource> readScript(std::string_view word, base::Reader* input);
// A leading "#" line becomes an empty line, so line numbers stay.
std::string dropShebang(std::string source);
base::Error runLuaScript(App& app, command::Command& cmd, const scriptRun& run);
// Runs the script's own action under ctx: the command's, or the run's when
// that ends sooner.
base::Error runScriptAction(App& app, const base::Context& ctx, script::exec::Run& run, const scriptRun& script,
                            const actionRun& target);

// "listening: 2 handlers, session work; Ctrl-C to stop": every session, the
// session's label, or its short ID when it has none.
std::string listeningText(size_t handlers, bool everySession, const sdk::apitypes::SessionID& session,
                          std::string_view label);
// "running: 1 timer; Ctrl-C to stop".
std::string runningTimersText(size_t timers);
base::Error printScriptDiagnostics(App& app, std::span<const sdk::apitypes::ConfigDiagnostic> diagnostics);
// How a script's call reads a refusal by the server: its message (verbose
// keeps the request ID, status and code), and, in a run that works in no
// session (noSession), how to give it one when the connection was not
// attached to the session the call named. Other errors come back as they are.
base::Error scriptCallError(base::Error err, bool verbose, bool noSession);

// A script host failure for people: its diagnostics printed, then its
// location and message with the status it carries (else 1).
base::Error scriptError(App& app, base::Error err);
// How a run's end becomes the command's result.
base::Error runEndError(base::Error err);
// The status err carries, else 1.
int scriptExitStatus(const base::Error& err);

// The other servers a script reaches by host label.
class scriptHosts final : public script::exec::ServerDirectory {
 public:
  explicit scriptHosts(App& app);
  base::Result<std::shared_ptr<script::exec::InvokeCloser>> OpenServer(const base::Context& ctx,
                                                                       std::string_view id) override;
  base::Result<std::string> ResolveServer(const base::Context& ctx, std::string_view name) override;
  base::Result<std::vector<std::string>> ServerNames(const base::Context& ctx) override;

 private:
  App& app;
  // The settings of every host connection, read once from the command line.
  home::ConnectConfig connect;
  home::HostLookup lookup;
  // The lookup reads the host list once; the script host may ask from its
  // tasks and its server set at once.
  std::mutex mu;
  std::map<std::string, home::Host, std::less<>> resolved;
};
std::shared_ptr<scriptHosts> newScriptHosts(App& app);

// The script's jov.log lines: "level: message", whole lines under the lock;
// fields dropped.
class scriptLogHandler final : public base::LogHandler {
 public:
  scriptLogHandler(base::Writer* w, base::Level level) : w(w), level(level) {}
  bool Enabled(base::Level l) const override { return static_cast<int>(l) >= static_cast<int>(level); }
  base::Error Handle(const base::LogRecord& record) override;
  // Fields and groups are not written, so they change nothing.
  scriptLogHandler& WithAttrs() { return *this; }
  scriptLogHandler& WithGroup() { return *this; }
  // Writes one whole line under the lock that the log lines take, so a
  // handler failure never lands inside a log line.
  base::Error writeLine(std::string_view line);

 private:
  std::mutex mu;
  base::Writer* w;
  base::Level level;
};

// The run's events: the control connection's event stream, whose end is
// worded as `jov events` words it.
class scriptEventStream final : public script::exec::EventSource {
 public:
  explicit scriptEventStream(std::unique_ptr<sdk::apiclient::EventStream> stream) : stream(std::move(stream)) {}
  void AddSession(sdk::apitypes::SessionID id) override { stream->AddSession(id); }
  bool AllSessions() override { return stream->AllSessions(); }
  base::Result<sdk::apiclient::Event> Next(const base::Context& ctx) override;
  bool RemoveSession(sdk::apitypes::SessionID id) override { return stream->RemoveSession(id); }
  std::vector<sdk::apitypes::SessionID> Sessions() override { return stream->Sessions(); }

 private:
  std::unique_ptr<sdk::apiclient::EventStream> stream;
};

}  // namespace internal::cli
