// The `shell` flavor's creation options and the command a terminal runs:
// its program, arguments, working directory and environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/log.h"
#include "blocks/terminal/env.h"
#include "blocks/terminal/records.h"
#include "blocks/terminal/resumeplan.h"
#include "internal/environ/environ.h"
#include "sdk/block/block.h"

namespace blocks::terminal {

struct ExitPolicy {
  std::optional<bool> OnCompletion;
  std::optional<uint32_t> QuickExitThresholdMillis;

  bool operator==(const ExitPolicy&) const = default;
  JOV_JSON_FIELDS(
      field(&ExitPolicy::OnCompletion, "on_completion", omitempty,
            "Whether to close the terminal when its program exits. A quick failure leaves it open either way. "
            "Defaults to true."),
      field(&ExitPolicy::QuickExitThresholdMillis, "quick_exit_threshold_ms", omitempty,
            "The longest run, in milliseconds, that counts as quick. A program that fails within this time leaves "
            "the terminal open. Defaults to 250."))
};

// What a block keeps of its exit policy.
struct ResolvedExitPolicy {
  bool onCompletion = true;
  std::chrono::nanoseconds quickExitThreshold = std::chrono::milliseconds(250);
  bool operator==(const ResolvedExitPolicy&) const = default;
};
ResolvedExitPolicy ResolveExitPolicy(const std::optional<ExitPolicy>& exit);

// A terminal's default colors in their JSON form, as set_theme takes them.
struct ThemeColors {
  std::string Foreground;
  std::string Background;
  std::string Cursor;
  std::vector<std::string> Palette;
  std::string Scheme;

  bool operator==(const ThemeColors&) const = default;
  bool IsZero() const { return *this == ThemeColors{}; }
  JOV_JSON_FIELDS(
      field(&ThemeColors::Foreground, "foreground", omitempty,
            "The default text color, as hex RRGGBB or #RRGGBB, such as #d6deeb. Empty or left out uses the built-in "
            "color."),
      field(&ThemeColors::Background, "background", omitempty,
            "The default background color, as hex RRGGBB or #RRGGBB, such as #011627. Empty or left out uses the "
            "built-in color."),
      field(&ThemeColors::Cursor, "cursor", omitempty,
            "The cursor color, as hex RRGGBB or #RRGGBB, such as #80a4c2. Empty or left out uses the built-in color."),
      field(&ThemeColors::Palette, "palette", omitempty,
            "Changes to the 256-color palette, each written as index=RRGGBB or index=#RRGGBB with an index from 0 to "
            "255, such as 1=#ef5350. Colors not listed keep their built-in values."),
      field(&ThemeColors::Scheme, "scheme", omitempty,
            "Whether the theme is 'light' or 'dark', which programs in the terminal can ask for. If empty, the "
            "terminal decides from how bright background is, and treats no background as dark."))
};

struct ShellOptions {
  std::string Shell;
  std::vector<std::string> Command;
  std::vector<std::string> Args;
  std::optional<bool> Login;
  bool Interactive = false;
  std::string Cwd;
  std::vector<std::string> PathPrepend;
  EnvVars Env;
  std::optional<ResizeReq> Size;
  ThemeColors Theme;
  std::string InitialInput;
  std::optional<ExitPolicy> Exit;

  base::Error Validate() const;

  JOV_JSON_FIELDS(
      field(&ShellOptions::Shell, "shell", omitempty,
            "The shell to start, or to run command through, such as /bin/zsh or fish. Empty uses the user's default "
            "shell. Set it to 'none' to start command directly, with no shell."),
      field(&ShellOptions::Command, "command", omitempty,
            "A program and its arguments, to run instead of an interactive shell. Unless shell is 'none', the shell "
            "reads its startup files first, so the program is found on the PATH they set. The arguments reach the "
            "program unchanged."),
      field(&ShellOptions::Args, "args", omitempty,
            "Deprecated: use command instead. Starts shell directly as the terminal's program, with these arguments. "
            "Can't be sent together with command."),
      field(&ShellOptions::Login, "login", omitempty,
            "Whether to start the shell as a login shell, which reads the account's profile. Left out, it is true. "
            "On Windows, it is false unless command runs through a shell."),
      field(&ShellOptions::Interactive, "interactive", omitempty,
            "Whether the shell that command runs through also reads its interactive startup files, such as "
            "~/.zshrc, and runs the hooks of its first prompt, so the program starts with what a command typed at "
            "the user's prompt would have. They can print output or ask questions before the program starts. Only "
            "applies to command run through a shell."),
      field(&ShellOptions::Cwd, "cwd", omitempty,
            "The directory to start in. If it's empty, doesn't exist on the server's machine, isn't a directory, or "
            "is a directory the server's user isn't allowed to enter, the terminal starts in the user's home "
            "directory."),
      field(&ShellOptions::PathPrepend, "path_prepend", omitempty,
            "Directories to put at the front of the program's PATH, in this order. A login shell's startup files "
            "can still change PATH."),
      field(&ShellOptions::Env, "env", omitempty,
            "Environment variables to set or remove for the program. A string sets a variable, a number sets it to "
            "the number's decimal text, and null or false removes it. The changes apply to the server's "
            "environment, and then Jov sets TERM, PWD, SHELL and the JOV_ variables, and removes variables that "
            "other terminals set, such as TMUX. PATH is taken from here, with path_prepend in front. A login or "
            "interactive shell's startup files can still change any variable."),
      field(&ShellOptions::Size, "size", omitempty,
            "The terminal's starting size. Left out, it starts at 80 columns by 24 rows."),
      field(&ShellOptions::Theme, "theme", omitzero,
            "The terminal's default colors, in the same form that set_theme takes. Left out, the terminal uses its "
            "built-in colors."),
      field(&ShellOptions::InitialInput, "initial_input", omitempty,
            "Text to type into the terminal once its program starts, sent exactly as given. No newline is added, so "
            "end the text with one to run a command."),
      field(&ShellOptions::Exit, "exit", omitempty,
            "When to close the terminal after its program exits. Left out, it closes after most exits but stays "
            "open after a quick failure, so the user can read the error."))
};

// The checks of a requested size, first failure wins.
base::Error ValidateResize(const ResizeReq& r);

// What building a command needs of the creator and the call.
struct CommandInputs {
  ::internal::environ::List serverEnv;
  std::string agentSocket;    // the block's agent socket link, empty for none
  std::string jovExecutable;  // empty: no JOV_BIN_DIR, PATH entry or BROWSER
  std::string systemEnvFile = "/etc/environment";
  std::string loginShell;     // empty: the default shell of the environment
  std::string term;           // the decided TERM
  std::optional<sdk::block::Identity> identity;
  std::string token;          // the resume token, empty for none
  base::Logger logger;
  // A restored terminal's saved program, started through the shell when
  // the options name no command, no args and not the shell "none". resume
  // turns it into the shell's command (shell path, shell args, login, the
  // shell's environment); none from it starts the plain shell.
  std::shared_ptr<const ResumePlan> plan;
  std::function<std::optional<resumeStart>(const std::string&, const std::vector<std::string>&, bool,
                                           const ::internal::environ::List&)>
      resume;
};

struct ShellCommand {
  std::string path;               // the program, looked up as base::Command does
  std::vector<std::string> args;  // argv, the first element what the program sees as its name
  ::internal::environ::List env;
  std::string dir;                // empty: the server's own
  bool shellChild = false;        // an interactive shell runs directly
  std::optional<resumedProgram> resumed;  // the saved program the shell starts
};

// The environment, program and directory for a terminal with these options.
base::Result<ShellCommand> BuildShellCommand(const ShellOptions& opts, const CommandInputs& in);
// The environment alone (steps before choosing the program).
::internal::environ::List BuildShellEnv(const ShellOptions& opts, const CommandInputs& in);
// cwd when it is a directory, else the home directory of env when that is
// one, else empty.
std::string ShellDir(const std::string& cwd, const ::internal::environ::List& env, const base::Logger& logger);
// Whether a shell runs commands through `-c 'exec "$0" "$@"'`.
bool HasTrampoline(const std::string& shell);

}  // namespace blocks::terminal
