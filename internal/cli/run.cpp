#include "internal/cli/run.h"

#include <fmt/format.h>

#include "base/text/format.h"
#include "blocks/terminal/shell.h"
#include "internal/cli/app.h"
#include "internal/cli/output.h"

namespace internal::cli {

namespace {

std::vector<std::string> runSplitPathList(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t colon = path.find(':', start);
    out.emplace_back(path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

base::Result<std::optional<blocks::terminal::EnvVars>> runSplitEnvVars(const std::vector<std::string>& env,
                                                                      const callerEnv& caller) {
  blocks::terminal::EnvLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    if (!caller.lookup) return std::nullopt;
    return caller.lookup(name);
  };
  // Linux names are case-sensitive: PATH and path are two variables.
  auto vars = blocks::terminal::ParseEnvVars(env, lookup, false);
  if (!vars) return base::Unexpected(base::Errorf("--env: {}", vars.error()));
  return vars;
}

}  // namespace

base::Error terminalOptions::validate(const callerEnv& caller) const {
  if (!command.empty() && command.front().empty()) return base::New("command must not be empty");
  if (!shell.empty() && command.empty()) return base::New("--shell requires a command after --");
  if (interactive && (command.empty() || shell == "none")) {
    return base::New("--interactive requires a command run through a shell");
  }
  auto vars = runSplitEnvVars(env, caller);
  if (!vars) return vars.error();
  return {};
}

base::Result<terminalBlock> terminalOptions::blockInput(bool local, const callerEnv& caller) const {
  JOV_CHECK_ERR(validate(caller));
  blocks::terminal::ShellOptions opts;
  if (!command.empty()) {
    opts.Shell = shell;
    opts.Command = command;
    if (shell == "none") {
      opts.Login = false;
    } else {
      opts.Interactive = interactive;
    }
  }
  auto getwd = [&]() -> base::Result<std::string> {
    if (!caller.getwd) return base::Unexpected(base::New("getting current working directory: unavailable"));
    auto wd = caller.getwd();
    if (!wd) return base::Unexpected(base::Errorf("getting current working directory: {}", wd.error()));
    return wd;
  };
  if (!cwd.empty()) {
    opts.Cwd = cwd;
    // The server resolves a relative path against its own directory, which
    // is not where the person typed it.
    if (local && !cwd.starts_with('/')) {
      JOV_ASSIGN_OR_RETURN(std::string wd, getwd());
      opts.Cwd = wd.ends_with('/') ? wd + cwd : wd + "/" + cwd;
    }
  } else if (local) {
    JOV_ASSIGN_OR_RETURN(opts.Cwd, getwd());
  }
  if (!command.empty() && local && caller.lookup) {
    if (auto path = caller.lookup("PATH")) opts.PathPrepend = runSplitPathList(*path);
  }
  JOV_ASSIGN_OR_RETURN(auto vars, runSplitEnvVars(env, caller));
  if (vars) opts.Env = std::move(*vars);
  if (keepOpen) opts.Exit = blocks::terminal::ExitPolicy{.OnCompletion = false};
  auto encoded = base::json::Marshal(opts);
  if (!encoded) return base::Unexpected(base::Errorf("encoding terminal options: {}", encoded.error()));
  return terminalBlock{std::string(kShellFlavor), base::json::Raw{std::move(*encoded)}};
}

void terminalFlags(command::Command& cmd, terminalOptions& options) {
  auto& o = cmd.Options();
  o.String(&options.cwd, "cwd", 'c', "", "start the terminal in directory `DIR`");
  o.Bool(&options.keepOpen, "keep-open", 0, false, "keep the terminal open after its command exits");
  o.String(&options.shell, "shell", 0, "",
           "run COMMAND through `SHELL`'s login environment (none starts it directly)");
  o.Bool(&options.interactive, "interactive", 0, false,
         "also read the shell's interactive startup files, such as ~/.zshrc");
  o.StringArray(&options.env, "env", 0, {},
                "set `NAME`=VALUE, or copy NAME from this shell (repeatable, saved with the terminal, not for secrets)")
      .repeatable = true;
}

base::Result<splitPlacement> parseSplitPlacement(std::string_view direction, int64_t ratioPercent) {
  if (ratioPercent <= 0 || ratioPercent >= 100) return base::Unexpected(base::New("ratio must be between 1 and 99"));
  const double pct = double(ratioPercent) / 100.0;
  if (direction == "left") return splitPlacement{"horizontal", "before", pct};
  if (direction == "above") return splitPlacement{"vertical", "before", pct};
  if (direction == "right") return splitPlacement{"horizontal", "after", 1.0 - pct};
  if (direction == "below") return splitPlacement{"vertical", "after", 1.0 - pct};
  return base::Unexpected(
      base::Errorf("invalid split direction {} (want right, left, above, or below)", base::Quote(direction)));
}

base::Error validateRunOrSplitArgs(const command::Command& cmd, const command::Args& args, bool isRun,
                                   std::string_view splitDirection) {
  if (!isRun && splitDirection.empty()) return base::New("--split direction must not be empty");
  const int dash = cmd.ArgsLenAtDash();
  if (dash < 0) {
    if (!args.empty()) return base::New("command arguments must follow --");
    if (isRun) return base::New("command is required after --");
    return {};
  }
  if (dash > 0) return base::New("command arguments must follow --");
  if (isRun && args.empty()) return base::New("command is required after --");
  return {};
}

base::Error writeTerminalCreationResult(base::Writer& w, std::string_view raw, bool json, std::string_view blockID) {
  if (json) return renderRawJSON(w, raw);
  return base::WriteString(w, std::string(blockID) + "\n");
}

}  // namespace internal::cli
