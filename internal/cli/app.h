// The command-line application of one run: standard streams, global option
// values, the view of the environment and the hooks commands use. Every
// command of the program is built from an App.
//
//   cli::App app;
//   app.Stdout = &out;                         // unset streams are the process's own
//   base::Error err = app.Run(ctx, "jov", {"ls", "-q"});
//   app.RenderError(err);
//   return cli::ExitStatus(err);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"
#include "base/log.h"
#include "base/sync/context.h"
#include "base/time.h"
#include "internal/cli/command/command.h"
#include "internal/cli/errors.h"
#include "internal/sdunit/sdunit.h"
#include "internal/version/version.h"

namespace sdk::apitypes {
struct ClientInfo;
struct TargetCandidate;
struct TargetContext;
struct TargetResolveInput;
struct TargetResolveOutput;
}  // namespace sdk::apitypes
namespace sdk::apiclient {
class ControlClient;
struct EarlyCall;
}  // namespace sdk::apiclient
namespace base {
struct Cmd;
}  // namespace base
namespace internal::sshaskpass {
class Server;
}
namespace internal::server::lifecycle {
struct Connection;
class Endpoint;
struct SSHOptions;
}  // namespace internal::server::lifecycle
namespace internal::sshconfig {
struct Paths;
class Prober;
}  // namespace internal::sshconfig
namespace internal::home {
struct ConnectConfig;
struct HostsConfig;
struct Record;
}  // namespace internal::home

namespace internal::cli {

struct serverStopCalls;

// The standard streams a run reads and writes.
struct IO {
  base::Reader* Stdin = nullptr;
  base::Writer* Stdout = nullptr;
  base::Writer* Stderr = nullptr;
};

// --color: "auto", "always" or "never"; empty reads as "auto".
struct ColorMode {
  std::string value;
  base::Error Set(std::string_view text);
  std::string String() const { return value.empty() ? "auto" : value; }
  std::string Type() const { return "mode"; }
};

// The targets of the global options.
struct GlobalOptions {
  std::string Server;
  std::string Client;
  bool Autostart = true;
  std::chrono::nanoseconds RequestTimeout{};
  ColorMode Color;
  int Verbose = 0;
  std::string autostartEnv;
  std::string autostartWarning;
};

// The run's view of the environment.
class WorldEnv {
 public:
  virtual ~WorldEnv() = default;
  virtual std::string Getenv(std::string_view name) const = 0;
  // Only a writer over a descriptor that isatty accepts is a terminal.
  virtual bool IsTerminal(const base::Writer* w) const = 0;
  // Whether a reader is a terminal: only one over a descriptor that isatty
  // accepts (commands that read standard input refuse to wait on a person).
  virtual bool IsTerminalInput(const base::Reader* r) const;
  virtual version::Info Version() const = 0;
  // The whole environment as NAME=value entries, the form a child gets;
  // none unless the world says.
  virtual std::vector<std::string> Environ() const { return {}; }
  // The variable's value, or none when it is unset; by default an empty
  // value counts as unset.
  virtual std::optional<std::string> LookupEnv(std::string_view name) const {
    std::string v = Getenv(name);
    if (v.empty()) return std::nullopt;
    return v;
  }
};

class systemWorldEnv : public WorldEnv {
 public:
  std::string Getenv(std::string_view name) const override;
  std::optional<std::string> LookupEnv(std::string_view name) const override;
  bool IsTerminal(const base::Writer* w) const override;
  version::Info Version() const override { return version::Current(); }
  std::vector<std::string> Environ() const override;
};

// Whether to write colour on stream: --color always/never, then NO_COLOR,
// then whether the stream is a terminal.
bool colorEnabled(const ColorMode& mode, const WorldEnv& env, const base::Writer* stream);

// The arguments to run for the program file at path: a program called
// jov-open (any case, ".exe" dropped) opens its arguments.
std::vector<std::string> ProgramArgs(std::string_view path, std::vector<std::string> args);

// The logger for ssh's lines at -v (info) and -vv (debug), without time
// stamps; none at verbosity 0.
std::optional<base::Logger> newSSHLogger(base::Writer* w, int verbosity);
// Whether stream is the process's own standard file fd, and a terminal.
bool isTerminalStream(const base::FdStream* stream, int fd);

// The path of this executable, links resolved when that works; empty when
// the system does not say.
std::string askpassProgram();

// What the command line says of itself when it connects (sdk/apitypes/client.h).
sdk::apitypes::ClientInfo clientInfo();

// Around every failed command line: the command that ran or refused its
// words. The tree stays alive with the error, for the usage hint.
class executionError : public base::ErrorNode, public exitStatuser {
 public:
  executionError(std::shared_ptr<command::Command> tree, command::Command* cmd, base::Error err)
      : tree_(std::move(tree)), command_(cmd), err_(std::move(err)) {}
  std::string message() const override { return err_.message(); }
  std::span<const base::Error> causes() const override { return {&err_, 1}; }
  int ExitStatus() const override { return cli::ExitStatus(err_); }
  const command::Command* command() const { return command_; }

 private:
  std::shared_ptr<command::Command> tree_;
  command::Command* command_;
  base::Error err_;
};

// The error of a command that is listed but not built: status 1.
base::Error commandUnavailable(const command::Command& cmd);

class App : public IO, public GlobalOptions {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The environment; systemWorldEnv when unset.
  std::shared_ptr<WorldEnv> World;
  // Replaces "/usr/share/terminfo" for the terminal-type commands.
  std::optional<std::string> systemTerminfoDir;
  // The terminal-type commands' ssh configuration paths; unset:
  // sshconfig::DefaultPaths.
  std::shared_ptr<const sshconfig::Paths> sshPaths;
  // The ssh client they ask; unset: the one on PATH. Set to null: none.
  std::optional<std::shared_ptr<const sshconfig::Prober>> sshProber;
  // Runs ssh for `terminfo host install`: the arguments after the program
  // name, standard input, output and error; unset: "ssh" on PATH.
  std::function<base::Error(const base::Context&, const std::vector<std::string>& args, base::Reader* in,
                            base::Writer* out, base::Writer* err)>
      sshRunner;
  // The default of --timeout; 0 means 10 seconds.
  std::chrono::nanoseconds defaultTimeout{};
  // The operating system the commands act for; empty: this build's ("linux").
  std::string goos;
  // Replace the program search and working directory of the agent set-up commands.
  std::function<base::Result<std::string>(std::string_view name)> agentLookPath;
  std::string agentWorkDir;
  // Replaces the local opener of URLs and files.
  std::function<base::Error(const base::Context&, std::string_view target)> openURLFunc;
  // Called before every request the run sends.
  std::function<void(std::string_view method, std::string_view args)> beforeRequest;
  // Replace this machine's host identifier and the working directory of
  // the terminal options (tests).
  std::function<base::Result<std::string>()> hostIDFunc;
  std::function<base::Result<std::string>()> getwdFunc;
  // Replaces the clock of inspection texts (tests).
  std::function<base::Time()> nowFunc;
  // Replaces the systemd user unit check of a socket (tests); unset: the
  // sdunit Checker for this build and the current user.
  std::function<std::optional<sdunit::Failure>(const base::Context&, std::string_view socket)> checkUserUnit;
  // Replace home::ConnectServer and home::Connect (tests inject failures).
  std::function<base::Result<server::lifecycle::Connection>(const base::Context&, const home::HostsConfig&,
                                                            std::string_view server)>
      connectServerFunc;
  std::function<base::Result<server::lifecycle::Connection>(const base::Context&, const home::ConnectConfig&,
                                                            home::Record*)>
      connectHomeFunc;
  // Done at a second interrupt or termination signal, so that the clean-up
  // a command does after the first can be cut short; unset: nothing does.
  std::optional<base::Context> stopAgain;
  // Whether ssh may ask the person at the keyboard (an askpass server, a
  // terminal or askpass prompt); set by the ssh set-up.
  bool sshMayPrompt = false;
  // Replaces sshPrompt's look at the terminals (tests).
  std::function<int()> sshPromptFunc;
  // Called with the finished root of every run (tests add commands).
  std::function<void(command::Command& root)> extendRoot;
  // Replaces the lifecycle's stop, stop-if-idle, while-stopped and
  // persistence's discard under jov server stop (tests); unset: the real ones.
  std::shared_ptr<serverStopCalls> stopCalls;
  // The command started the server and has told that it saves nothing, so
  // that a later look at the saving status does not say it again.
  bool savingOffTold = false;

  // Runs one command line; the error decides what RenderError prints and the
  // exit status. The run's command tree lives on in the App until the next
  // run or the App's end, so a process that ends right after its run never
  // spends time freeing it.
  base::Error Run(const base::Context& ctx, std::string_view name, const std::vector<std::string>& args);
  // Prints err on Stderr: the "Error:" line and, for a usage error, the hint.
  void RenderError(const base::Error& err);
  // Fills in what the caller left unset; at most once.
  void initialize();

  // The whole command tree of one run.
  std::unique_ptr<command::Command> newRootCommand(std::string_view name);
  // The help of any command, on its output stream; a failed write is status 1.
  base::Error renderHelp(command::Command& cmd);
  std::unique_ptr<command::Command> newCompletionCommand();
  // Prints the hint of an empty list on a terminal's standard error only.
  base::Error renderEmptyListHint(bool empty, std::string_view hint);

  WorldEnv& world();
  std::shared_ptr<command::Command> lastRoot_;

  // Connecting (connect.cpp). connect reaches the server of -S, JOV_SERVER
  // or the account's own under one --timeout deadline; its control client's
  // typed API then gives every request its own deadline and wording.
  base::Result<server::lifecycle::Connection> connect(const base::Context& ctx);
  // The same, with calls written right behind the hello, which the typed
  // API then takes as sent ahead (requestInvoker::SendAhead). A server
  // named by a host's label gets none: its lookup may reach the home first.
  base::Result<server::lifecycle::Connection> connect(const base::Context& ctx,
                                                      std::vector<sdk::apiclient::EarlyCall> early);
  // The home server; record is filled also on failure.
  base::Result<server::lifecycle::Connection> connectHome(const base::Context& ctx, home::Record* record);
  home::ConnectConfig homeConnectConfig();
  home::HostsConfig hostsConfig();
  // The effective autostart choice; prints a pending JOV_AUTOSTART warning once.
  bool autostart();
  // Settles the autostart choice before cmd runs.
  void resolveAutostart(command::Command& cmd);
  base::Error serverError(const base::Context& cmdCtx, const base::Context& connectCtx, base::Error err);
  base::Error autostartError(base::Error err);
  base::Error homeError(const base::Context& cmdCtx, const base::Context& connectCtx, std::string_view what,
                        base::Error err);
  base::Error refuseHostLabel(const base::Context& ctx, const command::Command& cmd);
  bool outlivedTimeout(const base::Error& err);
  base::Error connectTimeoutError(const base::Context& ctx, base::Error err);
  std::optional<sdunit::Failure> userUnitFailure(const base::Context& ctx, const server::lifecycle::Endpoint& e);
  base::Error withUserUnitHint(const base::Context& ctx, base::Error err, const server::lifecycle::Endpoint& e);
  base::Error userUnitTimeoutError(const base::Context& ctx, std::string_view subject,
                                   const server::lifecycle::Endpoint& e);

  // Targets (targets.cpp): what a person typed, resolved by the server.
  // With attachOnResolve, every target.resolve asks the server to attach
  // the connection to the sessions it resolved (revision 34); those it did
  // are gathered in attachedByResolve (their IDs' text), and session.attach
  // of them is spared.
  bool attachOnResolve = false;
  std::vector<std::string> attachedByResolve;
  base::Result<std::vector<sdk::apitypes::TargetCandidate>> resolveTargets(
      const base::Context& ctx, sdk::apiclient::ControlClient& client, std::string_view kind,
      const std::vector<std::string>& queries, std::string_view session, std::string_view window);
  // resolveTargets with the request given whole (its kinds naming kind):
  // the server's whole answer, every result resolved with its target.
  base::Result<sdk::apitypes::TargetResolveOutput> resolveTargetsWith(const base::Context& ctx,
                                                                      sdk::apiclient::ControlClient& client,
                                                                      std::string_view kind,
                                                                      const sdk::apitypes::TargetResolveInput& in);
  // resolveTargetsWith's checks of the server's answer out to request in,
  // and its note of the sessions attached.
  base::Error takeResolution(std::string_view kind, const sdk::apitypes::TargetResolveInput& in,
                             sdk::apitypes::TargetResolveOutput& out);
  // The target.resolve request of resolveTargets and resolveAnyTarget.
  sdk::apitypes::TargetResolveInput targetResolveInput(std::vector<std::string> kinds,
                                                       std::vector<std::string> queries, std::string_view session,
                                                       std::string_view window);
  base::Result<sdk::apitypes::TargetCandidate> resolveTarget(const base::Context& ctx,
                                                             sdk::apiclient::ControlClient& client,
                                                             std::string_view kind, std::string_view query,
                                                             std::string_view session, std::string_view window);
  base::Result<sdk::apitypes::TargetCandidate> resolveAnyTarget(const base::Context& ctx,
                                                                sdk::apiclient::ControlClient& client,
                                                                const std::vector<std::string>& kinds,
                                                                std::string_view query, std::string_view session,
                                                                std::string_view window);
  // The caller context of JOV_SESSION, JOV_BLOCK and JOV_CLIENT, when they
  // describe the server this run talks to and any of them parses.
  std::optional<sdk::apitypes::TargetContext> targetContext();
  bool envDescribesServer();
  // -C, else JOV_CLIENT when it describes this server, else empty.
  std::string clientQuery();
  base::Result<sdk::apitypes::TargetCandidate> resolveClient(const base::Context& ctx,
                                                             sdk::apiclient::ControlClient& client);
  // Completes --client values; never starts a server or prints anything.
  command::Completion completeClient(command::Command& cmd, const command::Args& args, std::string_view typed);

  // The server command line (server_command.cpp).
  std::unique_ptr<command::Command> newServerCommand();
  // The hidden "__internal" commands (internal_command.cpp).
  std::unique_ptr<command::Command> newInternalCommand();
  // Its "askpass" command (ssh_askpass.cpp).
  std::unique_ptr<command::Command> newAskpassCommand();
  // The askpass server that asks ssh's questions on this run's terminal;
  // none without this program's path or a runtime directory. Not started.
  std::unique_ptr<sshaskpass::Server> newSSHAskpass(const base::Context& ctx);
  // ssh's question, when ssh runs this program as its askpass program,
  // becomes the "__internal askpass" command.
  std::vector<std::string> askpassArgs(const std::vector<std::string>& args);
  // The ssh set-up of a run (ssh_setup.cpp). sshPrompt: 0 when ssh may not
  // ask anything, 1 when ssh asks by itself, 2 when this process's askpass
  // bridge asks for it.
  int sshPrompt();
  void configureSSH(const base::Context& ctx, int kind);
  // Puts the logger of -v into the options; run after each command's
  // options are read.
  void configureSSHLogger();
  std::shared_ptr<server::lifecycle::SSHOptions> sshOptions;

  // The terminal-type commands' view of ssh (terminfo.cpp): the paths, the
  // client to ask (null for none) and the configuration file to hand it,
  // which is the App's own only when the App's paths are set (so that a run
  // with test paths never reads the account's ~/.ssh), and /dev/null when
  // that file does not exist.
  base::Result<sshconfig::Paths> sshSetupPaths();
  std::shared_ptr<const sshconfig::Prober> sshProbe();
  std::string sshConfigFile();

  // The command an autostarted server runs (see serverCommandFactory).
  std::function<base::Result<base::Cmd>(const server::lifecycle::Endpoint&, bool exit_empty)>
  autostartCommandFactory();

 private:
  std::once_flag initializeOnce;
};

// The --timeout default of an App.
std::chrono::nanoseconds DefaultRequestTimeout(const App& app);

}  // namespace internal::cli
