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
#include "base/sync/context.h"
#include "internal/cli/command/command.h"
#include "internal/cli/errors.h"
#include "internal/version/version.h"

namespace sdk::apitypes {
struct ClientInfo;
}  // namespace sdk::apitypes

namespace internal::cli {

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
  virtual version::Info Version() const = 0;
};

class systemWorldEnv : public WorldEnv {
 public:
  std::string Getenv(std::string_view name) const override;
  bool IsTerminal(const base::Writer* w) const override;
  version::Info Version() const override { return version::Current(); }
};

// Whether to write colour on stream: --color always/never, then NO_COLOR,
// then whether the stream is a terminal.
bool colorEnabled(const ColorMode& mode, const WorldEnv& env, const base::Writer* stream);

// The arguments to run for the program file at path: a program called
// jov-open (any case, ".exe" dropped) opens its arguments.
std::vector<std::string> ProgramArgs(std::string_view path, std::vector<std::string> args);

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

  // Runs one command line; the error decides what RenderError prints and the
  // exit status.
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

 private:
  std::once_flag initializeOnce;
};

// The --timeout default of an App.
std::chrono::nanoseconds DefaultRequestTimeout(const App& app);

}  // namespace internal::cli
