/*
 * Runs a Lua script from a file, standard input or the command line against a server. doScript
 * reads the source and types the arguments, then runLuaScript connects, picks the target and fills
 * an exec::Script with the callbacks through which the script reaches servers, clients, events and
 * logs. Once started, the script either has one of its actions invoked, or is waited for while its
 * handlers and timers run. Errors are turned into exit statuses on the way out, and a closed
 * control connection takes precedence over the error it caused. Teardown order matters: the run is
 * closed before the connection it uses.
 */
#include "internal/cli/do_script.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <utility>

#include "base/fs/files.h"
#include "base/io/readlimit.h"
#include "base/sync/select.h"
#include "base/sync/waitgroup.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "internal/cli/action_args.h"
#include "internal/cli/actions.h"
#include "internal/cli/app.h"
#include "internal/cli/block_run.h"
#include "internal/cli/config.h"
#include "internal/cli/do_client.h"
#include "internal/cli/errors.h"
#include "internal/cli/events.h"
#include "internal/cli/requests.h"
#include "internal/home/dial.h"
#include "internal/script/exec/exec.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apitypes/control.h"

namespace internal::cli {

namespace exec = ::internal::script::exec;
namespace apitypes = ::sdk::apitypes;
namespace lc = ::internal::server::lifecycle;

namespace {

constexpr std::string_view kScriptBoldRed = "\x1b[1;31m";
constexpr std::string_view kScriptReset = "\x1b[0m";

// Tells whether the person wrote the option, whatever its value, so an option given with an empty
// value still counts. An option the command does not have reads as not given.
bool scriptOptionGiven(const command::Command& cmd, std::string_view name) {
  const command::Option* opt = cmd.Options().Find(name);
  return opt != nullptr && opt->given;
}

// A file the script is read from; the descriptor is closed with it.
class scriptFile final : public base::Reader {
 public:
  // Takes ownership of fd; the path is kept only for error messages.
  scriptFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~scriptFile() override { ::close(fd_); }
  base::IOResult Read(std::span<char> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return {size_t(n), {}};
      if (n == 0) return {0, base::ErrEOF};
      // A read interrupted by a signal is tried again instead of being reported as a failure to
      // read the script.
      if (errno != EINTR) return {0, base::MakePathError("read", path_, errno)};
    }
  }

 private:
  int fd_;
  std::string path_;
};

// The script's calls. A refusal reads as the server's message, as the
// command line shows every refusal (-v keeps the request ID, status and
// code); in a run that works in no session, one that names a session the
// connection is not attached to also says how to give the script one.
class scriptCalls final : public sdk::apiclient::Invoker {
 public:
  // The inner invoker is borrowed, so whoever makes this object must keep the connection behind it
  // alive.
  scriptCalls(sdk::apiclient::Invoker* inner, const App& app, bool noSession)
      : calls_(inner, &app), app_(app), noSession_(noSession) {}
  base::Result<std::string> InvokeRaw(const base::Context& ctx, std::string_view method,
                                      std::string_view args) override {
    auto out = calls_.InvokeRaw(ctx, method, args);
    if (out) return out;
    return base::Unexpected(scriptCallError(std::move(out).error(), app_.Verbose > 0, noSession_));
  }

 private:
  requestInvoker calls_;
  const App& app_;
  bool noSession_;
};

// The script's wording of a refusal, which stays in the chain.
class scriptRefusal final : public base::ErrorNode {
 public:
  scriptRefusal(std::string message, base::Error cause) : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string message() const override { return message_; }
  // A view of the single member cause_, valid as long as this node. Through it the server's reply
  // can still be found in the chain after the rewording.
  std::span<const base::Error> causes() const override { return {&cause_, 1}; }

 private:
  std::string message_;
  base::Error cause_;
};

// The connection to one of the person's other servers, its calls under the
// per-request limit.
class hostInvoker final : public exec::InvokeCloser {
 public:
  // conn_ takes the connection first and calls_ then borrows its control client. The hint about
  // sessions is switched off, since it speaks of this command's own connection.
  hostInvoker(const App& app, lc::Connection conn)
      : conn_(std::move(conn)), calls_(conn_.Control.get(), app, /*noSession=*/false) {}
  ~hostInvoker() override { (void)Close(); }
  base::Result<std::string> InvokeRaw(const base::Context& ctx, std::string_view method,
                                      std::string_view args) override {
    return calls_.InvokeRaw(ctx, method, args);
  }
  base::Error Close() override {
    // Close may be called by the run and again by the destructor. The connection is closed once,
    // and later calls return the first outcome.
    std::call_once(closed_, [this] { err_ = conn_.Close(); });
    return err_;
  }

 private:
  // Must stay declared before calls_: members are built in this order and destroyed in reverse, so
  // the borrowed control client exists for the whole life of calls_.
  lc::Connection conn_;
  scriptCalls calls_;
  std::once_flag closed_;
  base::Error err_;
};

// The context a run works under: the command's, ended too when the control
// connection closes. The script's calls hear of that closing from their
// replies, but a script that makes none (a loop of jov.sleep) would run on
// for ever against a server that is gone.
class connectionWatch {
 public:
  connectionWatch(const base::Context& parent, std::shared_ptr<sdk::apiclient::ControlClient> control)
      : parent_(parent), control_(std::move(control)) {
    auto [ctx, cancel] = base::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    // The watcher captures copies of the context, the cancel function and the control client, not
    // this. It ends when either the context or the connection does, and cancels only for the
    // connection.
    watcher_.Go([ctx = ctx_, cancel = cancel_, control = control_] {
      base::WaitAny({ctx, control->Done()});
      if (control->Done().IsClosed()) cancel();
    });
  }
  ~connectionWatch() {
    // Cancelling has to come before waiting: the watcher sleeps until the context or the
    // connection ends, so with a healthy connection Wait would otherwise not return.
    cancel_();
    watcher_.Wait();
  }
  connectionWatch(const connectionWatch&) = delete;
  connectionWatch& operator=(const connectionWatch&) = delete;

  const base::Context& context() const { return ctx_; }

  // err as the run's end: when the connection's closing is what ended the
  // run (and not the person), the connection's failure as a call or the
  // event stream would have told it (the server went away, status 4).
  base::Error runEnd(base::Error err) const {
    // The error passes through unchanged if there is none, if the run's context is still live, if
    // the command's own context ended (an interrupt), or if the connection is still open. Only
    // what remains is blamed on the connection.
    if (!err || !ctx_.IsDone() || parent_.IsDone() || !control_->Done().IsClosed()) return err;
    std::optional<sdk::apiclient::ControlStatus> status = control_->Status();
    // Without a recorded reason the plain "closed" error stands in. A recorded reason of another
    // kind is wrapped as a control error before it is classified.
    base::Error cause = status && status->Err ? status->Err : base::Error(sdk::apiclient::ErrControlClosed);
    if (!base::Is(cause, sdk::apiclient::ErrControlClosed)) {
      cause = sdk::apiclient::NewControlError("api control", cause);
    }
    return classifyEventStreamError(std::move(cause));
  }

 private:
  base::Context parent_;
  std::shared_ptr<sdk::apiclient::ControlClient> control_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::WaitGroup watcher_;
};

// Status lines go to standard error, so standard output carries only the script's result.
base::Error writeScriptStatus(App& app, const std::string& line) {
  return withExitStatus(1, base::WriteString(*app.Stderr, line + "\n"));
}

// What follows a successful start: the diagnostics, then one action, or
// the listening and the wait.
base::Error afterStart(App& app, command::Command& cmd, const base::Context& ctx, exec::Run& run,
                       const scriptRun& script, const actionRun& target, const actionRun::target& chosen,
                       bool everySession) {
  // Diagnostics are shown before anything else happens, for a single action as well as for a
  // listening script.
  JOV_CHECK_ERR(printScriptDiagnostics(app, run.Diagnostics()));
  // With --action the run ends after that one call; handlers and timers the script set up are not
  // waited for.
  if (scriptOptionGiven(cmd, "action")) return runScriptAction(app, ctx, run, script, target);

  const size_t handlers = run.HandlerEvents().size();
  // A negative count is raised to zero before the cast, which would otherwise turn -1 into a huge
  // number and make the run wait for timers.
  const size_t timers = static_cast<size_t>(std::max(0, run.Timers()));
  // Nothing is left to listen for, so the script is waited for first and its result printed
  // afterwards. In the other case the result is printed at once, since the wait below may last
  // until the person stops it.
  if (handlers == 0 && timers == 0) {
    JOV_CHECK_ERR(runEndError(run.Wait(ctx)));
    return target.printResult(run.Result());
  }
  JOV_CHECK_ERR(target.printResult(run.Result()));
  if (handlers > 0) {
    // Listening starts before the status line is written, so "listening" is not announced when
    // opening the events failed.
    if (base::Error err = run.Listen(ctx)) return runEndError(std::move(err));
    JOV_CHECK_ERR(writeScriptStatus(app, listeningText(handlers, everySession, chosen.session, chosen.label)));
  } else {
    JOV_CHECK_ERR(writeScriptStatus(app, runningTimersText(timers)));
  }
  const std::chrono::nanoseconds limit = script.options.duration;
  // A zero or negative --for means no limit.
  if (limit <= std::chrono::nanoseconds::zero()) return runEndError(run.Wait(ctx));
  // With --for 10s the wait ends after ten seconds in a deadline error, which is turned into
  // success below. That takes both the error and waitCtx to show the deadline while ctx is still
  // live; a script failing with a deadline error of its own after three seconds, or an interrupt,
  // goes through runEndError instead.
  auto [waitCtx, cancel] = base::WithTimeout(ctx, limit);
  base::Error err = run.Wait(waitCtx);
  // --for passing is how such a run is meant to end.
  const bool passed = err && base::Is(err, base::ErrDeadlineExceeded) &&
                      base::Is(waitCtx.Err(), base::ErrDeadlineExceeded) && !ctx.IsDone();
  cancel();
  if (passed) return {};
  return runEndError(std::move(err));
}

}  // namespace

// Rewords a server's refusal for a script. Errors that hold no server reply pass through
// untouched, and so does a refusal whose text would not change, so a scriptRefusal is only made
// when there is new wording to carry.
base::Error scriptCallError(base::Error err, bool verbose, bool noSession) {
  constexpr std::string_view kNotAttached = "stream is not attached to session ";
  const auto* reply = base::As<apitypes::StreamResponseError>(err);
  if (reply == nullptr) return err;
  std::string text = err.message();
  if (!verbose) text = withoutReplyWrapping(err, std::move(text));
  // The hint needs all three: a run without a session, the conflict code, and a message starting
  // with the exact words above. The code alone would also catch other conflicts, for which passing
  // -s is no help.
  if (noSession && reply->Code == apitypes::ErrorCodeConflict && reply->Message.starts_with(kNotAttached)) {
    text += "; this script runs in no session: pass -s SESSION to jov do, or attach the script to the session "
            "first with jov.session.attach({session_id = ...})";
  }
  if (text == err.message()) return err;
  return base::MakeError<scriptRefusal>(std::move(text), std::move(err));
}

// ---------------------------------------------------------------- reading

std::string dropShebang(std::string source) {
  if (!source.starts_with("#")) return source;
  const size_t nl = source.find('\n');
  // The whole source is that one line, so what remains is an empty script.
  if (nl == std::string::npos) return "\n";
  return source.substr(nl);
}

// Reads the script named by word, with "-" meaning standard input. Both ways are held to
// kMaxScriptBytes. The source comes back as written; doScript drops the first "#" line.
base::Result<scriptSource> readScript(std::string_view word, base::Reader* input) {
  scriptSource out;
  if (word == "-") {
    if (input == nullptr) return base::Unexpected(base::New("reading script from stdin: stdin is unavailable"));
    auto text = base::ReadAllAtMost(*input, kMaxScriptBytes);
    if (!text) return base::Unexpected(base::Errorf("reading script from stdin: {}", text.error()));
    // A script from standard input has a name for messages but no path.
    out.name = "stdin";
    out.source = std::move(*text);
    return out;
  }
  const std::string path(word);
  auto fd = base::Open(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return base::Unexpected(base::Errorf("reading script: {}", fd.error()));
  // From here the descriptor belongs to file and is closed on every return below.
  scriptFile file(*fd, path);
  auto text = base::ReadAllAtMost(file, kMaxScriptBytes);
  if (!text) return base::Unexpected(base::Errorf("reading script: {}", text.error()));
  auto abs = base::AbsPath(path);
  if (!abs) return base::Unexpected(base::Errorf("reading script: {}", abs.error()));
  // The name stays as the person typed it, for messages, while the path is made absolute.
  out.name = path;
  out.path = std::move(*abs);
  out.source = std::move(*text);
  return out;
}

// Turns the command line into a scriptRun. With --eval every word is an argument; otherwise the
// first word names the script, so words must not be empty then. For "build.lua a=1 b=2" the pairs
// are "a=1" and "b=2".
base::Error doScript(App& app, command::Command& cmd, const std::vector<std::string>& words,
                     std::optional<std::string> rawArgs, const doOptions& options) {
  scriptRun run;
  run.options = options;
  std::vector<std::string> pairs;
  if (scriptOptionGiven(cmd, "eval")) {
    run.name = "-e";
    run.source = options.eval;
    pairs = words;
  } else {
    // A failure here carries no status: the command ends as misused.
    JOV_ASSIGN_OR_RETURN(scriptSource got, readScript(words[0], app.Stdin));
    run.name = std::move(got.name);
    run.path = std::move(got.path);
    run.source = dropShebang(std::move(got.source));
    pairs.assign(words.begin() + 1, words.end());
  }
  // Raw arguments win over pairs. The pairs are then not recorded in the run, which keeps
  // runScriptAction from typing over them.
  if (rawArgs) {
    run.args = std::move(rawArgs);
  } else {
    // Scripts have no schema: each value is typed by how it is written.
    auto typed = parseActionArgs("", pairs);
    if (!typed) return withExitStatus(2, std::move(typed).error());
    run.args = std::move(*typed);
    // The untyped pairs are kept beside the typed value because an action of the script may have a
    // schema, and runScriptAction then types them again by it.
    run.pairs = std::move(pairs);
  }
  return runLuaScript(app, cmd, run);
}

// ---------------------------------------------------------------- the run

base::Error runLuaScript(App& app, command::Command& cmd, const scriptRun& script) {
  const base::Context& ctx = cmd.context();
  // Declared first, so it closes last: after the run and everything the
  // run holds of it.
  JOV_ASSIGN_OR_RETURN(std::unique_ptr<blockConn> conn, blockConnect(app, ctx));
  std::shared_ptr<sdk::apiclient::ControlClient> control = conn->conn.Control;
  // This actionRun has no name or arguments. It serves to choose the target, to reach the client
  // and to print results in the same way as a plain action. It borrows the control client, which
  // the shared pointer above keeps alive.
  const actionRun target{&app, &cmd, control.get(), "", {}, std::nullopt, script.options};
  JOV_ASSIGN_OR_RETURN(const actionRun::target chosen, target.luaTarget());
  // Decides only which events are heard. With --all a chosen session is still the script's own
  // session below, although events come from every session.
  const bool everySession = script.options.all || chosen.session.IsZero();

  auto client = std::make_shared<targetedClient>(target);
  // A client named on the command line is looked up now, so a wrong name fails before any of the
  // script has run.
  if (!app.clientQuery().empty()) JOV_CHECK_ERR(client->resolve(ctx));

  // One handler is shared by the script's logger and the handler errors below, so both write
  // through the same lock.
  auto logs = std::make_shared<scriptLogHandler>(app.Stderr, app.Verbose > 0 ? base::Level::kDebug : base::Level::kInfo);
  const bool color = colorEnabled(app.Color, app.world(), app.Stderr);
  const bool failFast = script.options.failFast;

  exec::Script s;
  s.Name = script.name;
  s.Path = script.path;
  s.Source = script.source;
  s.Args = script.args.value_or("");
  s.Session = chosen.session;
  s.Block = chosen.block;
  s.Origin = script.options.origin;
  // The hint about sessions depends on whether a session was attached, not on everySession: a run
  // with --all may well have one.
  s.Server = std::make_shared<scriptCalls>(control.get(), app, chosen.session.IsZero());
  // Action calls get their own invoker because they may wait for a person: it applies a time limit
  // only when --timeout was given.
  s.ActionServer = std::make_shared<luaActionInvoker>(target);
  s.Servers = newScriptHosts(app);
  s.Client = client;
  s.Logger = base::HandlerLogger(logs);
  // The callback holds the control client by shared pointer and the session by value, so it does
  // not depend on this function's locals.
  s.OpenEvents = [control, everySession, session = chosen.session](
                     const base::Context& c) -> base::Result<std::shared_ptr<exec::EventSource>> {
    sdk::apiclient::EventScope scope;
    scope.AllSessions = everySession;
    // Either all sessions or exactly the chosen one; server events are asked for in both cases.
    if (!everySession) scope.Sessions.push_back(session);
    scope.ServerEvents = true;
    auto stream = sdk::apiclient::OpenEventStream(c, control, scope);
    if (!stream) return base::Unexpected(classifyEventStreamError(std::move(stream).error()));
    return std::shared_ptr<exec::EventSource>(std::make_shared<scriptEventStream>(std::move(*stream)));
  };
  // Called with a failed handler's error. With failFast the failure is returned with status 1 and
  // not printed here. Otherwise it is written as an "Error:" line, a failure to write it is
  // ignored, and an empty error is returned.
  s.OnHandlerError = [logs, color, failFast](const base::Error& failure) -> base::Error {
    const auto* se = base::As<exec::ScriptError>(failure);
    const std::string text = se != nullptr ? se->message() : failure.message();
    if (failFast) return withExitStatus(1, base::New(text));
    const std::string label =
        color ? std::string(kScriptBoldRed) + "Error:" + std::string(kScriptReset) : std::string("Error:");
    (void)logs->writeLine(label + " " + text + "\n");
    return {};
  };

  // Created after the script's settings and before the start, so that a connection closing during
  // the start ends it as well.
  const connectionWatch watch(ctx, control);
  auto started = s.Start(watch.context());
  if (!started) {
    // The connection's failure is asked about first: if its closing broke the start, that is
    // reported, not the script error it led to. An error that already has a status is final;
    // others have their diagnostics printed.
    base::Error err = watch.runEnd(std::move(started).error());
    if (hasExitStatus(err)) return err;
    return scriptError(app, std::move(err));
  }
  std::unique_ptr<exec::Run> run = std::move(*started);
  base::Error err = afterStart(app, cmd, watch.context(), *run, script, target, chosen, everySession);
  // The script stops, and its other servers close, before this
  // connection does; an interrupt ends here too, once all is closed.
  (void)run->Close();
  // Releases what the run still holds while the connection and the watch are alive. The error is
  // judged last, after everything is closed.
  run.reset();
  return watch.runEnd(std::move(err));
}

// Invokes one action the started script defines and prints its result, turning each kind of
// failure into its own exit status.
base::Error runScriptAction(App& app, const base::Context& ctx, exec::Run& run, const scriptRun& script,
                            const actionRun& target) {
  (void)app;
  const std::string& name = script.options.action;
  // Starts from the arguments as doScript typed them, by how they are written.
  std::optional<std::string> args = script.args;
  const std::vector<apitypes::Action> actions = run.Actions();
  auto own = std::find_if(actions.begin(), actions.end(), [&](const apitypes::Action& a) { return a.Name == name; });
  // If the script defines the action and pairs were given, they are typed again by the action's
  // schema. An undefined action skips this, so the call below reports the unknown name and not a
  // typing error.
  if (own != actions.end() && !script.pairs.empty()) {
    auto typed = parseActionArgs(own->Args.text, script.pairs);
    if (!typed) return withExitStatus(2, std::move(typed).error());
    args = std::move(*typed);
  }
  auto result = run.Invoke(ctx, name, args.value_or(""));
  if (result) return target.printResult(*result);
  base::Error err = std::move(result).error();
  // The script ended itself during the call; runEndError decides whether that was an exit code or
  // a plain stop.
  if (base::Is(err, exec::ErrStopped)) return runEndError(std::move(err));
  if (const auto* unknown = base::As<exec::UnknownActionError>(err)) {
    std::string defined = "It defines no actions.";
    // The names are joined into one sentence: for "build" and "test" it reads "It defines: build,
    // test." This case exits with status 3.
    if (!unknown->Defined.empty()) {
      defined = "It defines: ";
      for (size_t i = 0; i < unknown->Defined.size(); ++i) defined += (i > 0 ? ", " : "") + unknown->Defined[i];
      defined += ".";
    }
    return withExitStatus(3, base::New(fmt::format("{} defines no action named {}. {}", script.name,
                                                   base::Quote(name), defined)));
  }
  // A cancelled call is returned as it is, so runEnd in runLuaScript can replace it with the
  // connection's failure if that was the reason.
  if (base::Is(err, base::ErrCanceled)) return err;
  return withExitStatus(scriptExitStatus(err), base::New(err.message()));
}

// ---------------------------------------------------------------- texts

std::string listeningText(size_t handlers, bool everySession, const apitypes::SessionID& session,
                          std::string_view label) {
  std::string scope = "every session";
  // A session without a label is shown by its short ID. One handler in a session labelled "web"
  // reads "listening: 1 handler, session web; Ctrl-C to stop".
  if (!everySession) scope = "session " + (label.empty() ? session.Short() : std::string(label));
  return fmt::format("listening: {} {}, {}; Ctrl-C to stop", handlers, handlers == 1 ? "handler" : "handlers", scope);
}

std::string runningTimersText(size_t timers) {
  return fmt::format("running: {} {}; Ctrl-C to stop", timers, timers == 1 ? "timer" : "timers");
}

base::Error printScriptDiagnostics(App& app, std::span<const apitypes::ConfigDiagnostic> diagnostics) {
  return withExitStatus(1, renderConfigDiagnostics(*app.Stderr, diagnostics));
}

// ---------------------------------------------------------------- ends

int scriptExitStatus(const base::Error& err) { return hasExitStatus(err) ? ExitStatus(err) : 1; }

// Prints a script error's diagnostics and returns its bare message, keeping a status it already
// had and using 1 otherwise. Errors of another kind are returned unchanged, with nothing printed.
base::Error scriptError(App& app, base::Error err) {
  const auto* se = base::As<exec::ScriptError>(err);
  if (se == nullptr) return err;
  JOV_CHECK_ERR(printScriptDiagnostics(app, se->Diagnostics));
  return withExitStatus(scriptExitStatus(err), base::New(se->message()));
}

// Translates the error that ended a run. The order counts: an exit code the script chose comes
// first, then a plain stop, which is success, then errors that already have a status. Whatever is
// left is treated as a failure of the event stream.
base::Error runEndError(base::Error err) {
  if (!err) return {};
  if (const auto* code = base::As<exec::ExitError>(err)) return quietExit(code->Code);
  if (base::Is(err, exec::ErrStopped)) return {};
  if (hasExitStatus(err)) return err;
  return classifyEventStreamError(std::move(err));
}

// ---------------------------------------------------------------- hosts

scriptHosts::scriptHosts(App& app) : app(app), connect(app.homeConnectConfig()), lookup(app.hostsConfig()) {}

std::shared_ptr<scriptHosts> newScriptHosts(App& app) { return std::make_shared<scriptHosts>(app); }

base::Result<std::vector<std::string>> scriptHosts::ServerNames(const base::Context& ctx) {
  // The mutex covers both lookup and resolved, and is held for the whole lookup.
  std::lock_guard lock(mu);
  auto labels = lookup.Labels(ctx);
  if (!labels) return base::Unexpected(base::Errorf("reading the hosts this device knows: {}", labels.error()));
  return labels;
}

base::Result<std::string> scriptHosts::ResolveServer(const base::Context& ctx, std::string_view name) {
  std::lock_guard lock(mu);
  auto host = lookup.Find(ctx, name);
  if (!host) {
    base::Error err = std::move(host).error();
    // Only an unknown name gets the pointer to jov hosts; other failures, such as an unreadable
    // record, would be misdescribed by it.
    if (base::As<home::UnknownHostError>(err) != nullptr) {
      return base::Unexpected(base::Errorf("{}: jov hosts lists the hosts this device knows", err));
    }
    return base::Unexpected(std::move(err));
  }
  std::string id = host->Record.ID.String();
  // Remembers the host under its ID, since OpenServer accepts only IDs found here. Resolving the
  // same host again replaces the record with the newer one. The ID is taken before the host is
  // moved away.
  resolved.insert_or_assign(id, std::move(*host));
  return id;
}

base::Result<std::shared_ptr<exec::InvokeCloser>> scriptHosts::OpenServer(const base::Context& ctx,
                                                                          std::string_view id) {
  std::optional<home::Host> host;
  {
    // The host is copied out under the lock and dialled after it is released, so a slow connection
    // does not hold up other lookups.
    std::lock_guard lock(mu);
    if (auto it = resolved.find(id); it != resolved.end()) host = it->second;
  }
  if (!host) return base::Unexpected(base::New(fmt::format("no host with ID {} was resolved", base::Quote(id))));
  // The request timeout bounds the connecting; later calls go through the hostInvoker, which owns
  // the connection from then on.
  auto [dialCtx, cancel] = base::WithTimeout(ctx, app.RequestTimeout);
  auto conn = home::ConnectHost(dialCtx, connect, *host);
  cancel();
  if (!conn) return base::Unexpected(std::move(conn).error());
  return std::shared_ptr<exec::InvokeCloser>(std::make_shared<hostInvoker>(app, std::move(*conn)));
}

// ---------------------------------------------------------------- logs, events

base::Error scriptLogHandler::writeLine(std::string_view line) {
  // Keeps lines written at the same time by the logger and by handler errors from mixing.
  std::lock_guard lock(mu);
  return base::WriteString(*w, line);
}

base::Error scriptLogHandler::Handle(const base::LogRecord& record) {
  std::string line = base::LevelName(record.level);
  // The character is taken as unsigned because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  line += ": " + record.message + "\n";
  return writeLine(line);
}

base::Result<sdk::apiclient::Event> scriptEventStream::Next(const base::Context& ctx) {
  auto ev = stream->Next(ctx);
  // Stream errors are classified here, just as when the stream is opened, so a lost server ends
  // the run in the same way in both places.
  if (!ev) return base::Unexpected(classifyEventStreamError(std::move(ev).error()));
  return ev;
}

}  // namespace internal::cli
