// Starting a terminal's own shell so that it runs a saved program once, at
// its first prompt, with the saved arguments and variables delivered
// unchanged, and then stays at its prompt with the program's status.
//
// On Linux this goes through a resume job: a directory of files that the
// shell reads while it starts (the launcher script, "argv", "vars", ...).
// bash, zsh and nushell (one that passes its check) get jobs; every other
// shell is refused, and the caller starts the plain shell.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/exec/exec.h"

namespace internal::shell {

// No resume job can be made for this shell, these variables or on this
// system; the caller then asks ResumeCommand.
extern const base::Sentinel ErrJobUnsupported;  // "shell: cannot start the program as a job"

// ResumeJob starts a shell that runs a program once from a job directory.
struct ResumeJob {
  base::Cmd Cmd;        // the shell with its launcher
  std::string Kind;     // "bash", "zsh" or "nu", logged as the shell's kind
  std::string TempDir;  // the job directory; the launcher removes it
  std::vector<std::string> env;  // the "NAME=VALUE" entries the shell needs to find the launcher

  // Environ is base without the entries whose names (compared exactly) the
  // job sets, followed by the job's own entries.
  std::vector<std::string> Environ(const std::vector<std::string>& base) const;
  // RemoveTempDir removes the job directory with everything in it, when
  // there is one.
  base::Error RemoveTempDir() const;
};

// NewResumeJob writes a job directory under jobsDir (which must exist) for
// running command (program first) with the resume variables vars
// ("NAME=VALUE") through shell. env is the environment the shell will get,
// for the ENV and ZDOTDIR that the launcher puts back. Fails with
// ErrJobUnsupported for a shell without a launcher, a nushell that fails its
// check, an empty command or a variable the launchers cannot set; a failed
// write removes the directory and returns the write's error.
base::Result<ResumeJob> NewResumeJob(const std::string& jobsDir, const std::string& shell,
                                     const std::vector<std::string>& shellArgs,
                                     const std::vector<std::string>& command, const std::vector<std::string>& vars,
                                     bool login, const std::vector<std::string>& env);

// What ResumeCommand gives: the command to start, the launcher's kind and
// whether a launch was built.
struct ResumeLaunch {
  base::Cmd Cmd;
  std::string Kind;
  bool ok = false;
};

// ResumeCommand builds a command line that runs the program through the
// shell without a job directory. Those launchers exist only for Windows
// shells (cmd.exe, PowerShell, Git Bash, nushell's Windows arguments), so
// here it refuses every shell.
ResumeLaunch ResumeCommand(const std::string& shell, const std::vector<std::string>& command,
                           const std::vector<std::string>& vars, bool login, const std::vector<std::string>& env);

// FirstPromptScript is the script that an interactive bash or zsh runs, with
// the command as its positional parameters, to run the hooks of its first
// prompt and then replace itself with the command; empty for other shells.
std::string_view FirstPromptScript(std::string_view shellName);

// IsShFamily: "sh", "ash", "dash", "mksh", "oksh", which have no launcher
// and no first prompt of their own to run a program from.
bool IsShFamily(std::string_view shellName);

// --- parts exposed for tests ---

// validVarName: an ASCII letter or "_", then letters, digits and "_".
bool validVarName(std::string_view name);
// validResumeVars: every entry is NAME=VALUE with a valid name that does not
// begin with "jov_" and a value without NUL.
bool validResumeVars(std::span<const std::string> vars);

// mustReplace applies (old, new) pairs in order, each old text occurring
// exactly once at that point.
base::Result<std::string> mustReplace(std::string_view text,
                                      std::span<const std::pair<std::string_view, std::string_view>> pairs);

// writeNuString appends text as a nushell string: ASCII letters and digits
// as they are, every other code point as \u{hex}; a byte that does not
// decode counts as U+FFFD.
void writeNuString(std::string& out, std::string_view text);

// The launcher texts: the plain forms and the forms that also set the
// resume variables (empty when deriving one failed; then jobs are refused).
struct Launchers {
  std::string_view bash, zsh, nu;
  std::string bashVars, zshVars, nuVars;
  base::Error err;  // why a variables form could not be made
};
const Launchers& launchers();

// The replacement pairs that turn each plain launcher into its variables
// form.
std::span<const std::pair<std::string_view, std::string_view>> bashVarsPairs();
std::span<const std::pair<std::string_view, std::string_view>> zshVarsPairs();
std::span<const std::pair<std::string_view, std::string_view>> nuVarsPairs();

// resumeNuJobScript is the nushell job launcher followed by its values: the
// job directory, the program, its arguments, the command line to show and,
// with variables, their names and values in turn.
std::string resumeNuJobScript(std::string_view dir, std::span<const std::string> command,
                              std::span<const std::string> vars);

// The checks whose answers checkNu keeps, each under a number of its own
// (0 belongs to the Windows launcher, which this build does not have).
inline constexpr int kNuJobCheck = 1;

// checkNu answers whether the nushell that starting path would run passes
// check: from the cache while that file keeps its identity, size and
// modification time, else from probe(the file's path), which is then kept.
// A path that cannot be found or looked at fails without a probe.
bool checkNu(const std::string& path, int check, const std::function<bool(const std::string& found)>& probe);

// probeNuJob runs the nushell at found, without its configuration, on a
// terminal of its own, with the job launcher of a stand-in program in a job
// directory made under jobsDir, and passes when within 5 seconds the
// launcher has run a pre_prompt hook, a pre_execution hook, the program with
// its "*" argument unexpanded, then the pre_prompt hook again, and has
// removed its directory.
// env is the environment nushell gets. A failure is logged with the reason.
bool probeNuJob(const std::string& found, const std::string& jobsDir, const std::vector<std::string>& env);

}  // namespace internal::shell
