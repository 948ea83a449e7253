// The options of a new terminal (shared by new, window new, run and split),
// their translation into the shell flavor's creation options, and run and
// split themselves.
//
//   terminalOptions t;
//   terminalFlags(cmd, t);
//   JOV_ASSIGN_OR_RETURN(terminalBlock block, t.blockInput(local, callerEnv));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "internal/cli/command/command.h"

namespace internal::cli {

class App;

inline constexpr std::string_view kShellFlavor = "com.brindlewharf.terminal.shell";

// What blockInput needs of the caller's machine.
struct callerEnv {
  // The caller's variables, for bare --env names and PATH.
  std::function<std::optional<std::string>(std::string_view)> lookup;
  // The caller's working directory.
  std::function<base::Result<std::string>()> getwd;
};

struct terminalBlock {
  std::string flavor;
  base::json::Raw options;  // the creation options, a JSON object
};

struct terminalOptions {
  std::vector<std::string> command;
  std::string cwd;
  bool keepOpen = false;
  std::string shell;
  bool interactive = false;
  std::vector<std::string> env;

  // The combination of options; first failure wins.
  base::Error validate(const callerEnv& caller) const;
  // Validates, then the flavor and its options for a server that is local
  // (same host) or not. A relative --cwd is joined to the caller's directory
  // for a local server and sent as typed to a remote one.
  base::Result<terminalBlock> blockInput(bool local, const callerEnv& caller) const;
};

// --cwd, --keep-open, --shell, --interactive, --env.
void terminalFlags(command::Command& cmd, terminalOptions& options);

struct splitPlacement {
  std::string direction;  // "horizontal" or "vertical"
  std::string side;       // "before" or "after"
  double ratio = 0.5;     // the before part's fraction
};
// The ratio is checked before the word; words match exactly, in lower case.
base::Result<splitPlacement> parseSplitPlacement(std::string_view direction, int64_t ratioPercent);

// The argument rule of run (isRun) and split, by the position of "--".
base::Error validateRunOrSplitArgs(const command::Command& cmd, const command::Args& args, bool isRun,
                                   std::string_view splitDirection);

std::unique_ptr<command::Command> newRunOrSplitCommand(App& app, bool isRun);

// The ID and a newline, or with json the raw reply indented.
base::Error writeTerminalCreationResult(base::Writer& w, std::string_view raw, bool json, std::string_view blockID);

}  // namespace internal::cli
