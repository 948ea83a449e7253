/*
 * Checks a terminal's creation options and turns them into the program, arguments, environment and
 * directory to start it with. BuildShellCommand builds the environment first, because the default
 * shell, a resumed program and the home directory are all looked up in it, and then chooses
 * between a direct start, a plain or resumed shell, and a shell that replaces itself with the
 * command. The environment is made by a chain of steps in which later ones see what earlier ones
 * added, so their order matters. Optional parts that fail are logged and left out instead of
 * failing the build. Building doesn't call Validate itself.
 */
#include "blocks/terminal/shell.h"

#include <sys/stat.h>

#include "base/exec/exec.h"
#include "base/fs/files.h"
#include "base/text/strings.h"
#include "blocks/terminal/internal/etcenv/etcenv.h"
#include "blocks/terminal/internal/locale/locale.h"
#include "blocks/terminal/internal/termenv/termenv.h"
#include "internal/shell/resume.h"
#include "internal/shell/shell.h"

namespace blocks::terminal {

namespace environ = ::internal::environ;

// Starts from the struct's defaults and overrides only what was sent. The optionals are tested,
// not their values, so an explicit threshold of 0 stays 0 instead of becoming 250 ms.
ResolvedExitPolicy ResolveExitPolicy(const std::optional<ExitPolicy>& exit) {
  ResolvedExitPolicy p;
  if (exit && exit->OnCompletion) p.onCompletion = *exit->OnCompletion;
  if (exit && exit->QuickExitThresholdMillis) {
    p.quickExitThreshold = std::chrono::milliseconds(*exit->QuickExitThresholdMillis);
  }
  return p;
}

base::Error ValidateResize(const ResizeReq& r) {
  constexpr uint32_t kMax = 65535;
  if (r.Columns == 0 || r.Columns > kMax) return base::Errorf("columns must be between 1 and {}", kMax);
  if (r.Rows == 0 || r.Rows > kMax) return base::Errorf("rows must be between 1 and {}", kMax);
  if (r.CellWidthPx.has_value() != r.CellHeightPx.has_value()) {
    return base::New("cell_width_px and cell_height_px must be provided together");
  }
  // The height can be read here without its own test because the check above lets the pair through
  // only when both are set or both are absent.
  if (r.CellWidthPx) {
    if (*r.CellWidthPx == 0 || *r.CellHeightPx == 0) return base::New("cell pixel metrics must be nonzero");
    if (*r.CellWidthPx > kMax || *r.CellHeightPx > kMax) {
      return base::Errorf("cell pixel metrics must be at most {}", kMax);
    }
  }
  // The emulator refuses larger screens only when the resize reaches it, long
  // after the call has succeeded; refusing here keeps the two in step.
  constexpr uint64_t kMaxCells = 4'194'304;
  // The limit itself is allowed: 2048x2048 is exactly 4194304 cells and passes, while 2049x2048 is
  // 4196352 and is refused, though each side is well within kMax.
  if (uint64_t{r.Columns} * r.Rows > kMaxCells) {
    return base::Errorf("terminal size {}x{} exceeds {} cells", r.Columns, r.Rows, kMaxCells);
  }
  return {};
}

base::Error ShellOptions::Validate() const {
  if (!Command.empty() && !Args.empty()) return base::New("command and args are mutually exclusive");
  // The shell name is trimmed just as BuildShellCommand trims it, so " none " is treated as no
  // shell in both places.
  if (Interactive && (Command.empty() || base::TrimSpace(Shell) == "none")) {
    return base::New("interactive applies only to a command run through a shell");
  }
  if (auto err = ValidateEnv(Env)) return err;
  if (Size) {
    if (auto err = ValidateResize(*Size)) return err;
  }
  return {};
}

namespace {

// Tests for presence, not value: a variable set to the empty string counts as there.
bool HasName(const environ::List& env, std::string_view name) {
  for (const auto& e : env) {
    if (environ::KeyEqual(environ::Name(e), name)) return true;
  }
  return false;
}

// Compares device and inode after following symlinks, so a link and its target are the same file.
// A path that can't be read by stat matches nothing.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

environ::List ExposeJovExecutable(environ::List env, const CommandInputs& in) {
  if (in.jovExecutable.empty()) return env;
  auto dir = environ::PathDir(in.jovExecutable, env);
  if (!dir) {
    in.logger.Info("jov executable unavailable, not adding it to the environment", {"executable", in.jovExecutable},
                   base::Err(dir.error()));
    return env;
  }
  env.push_back("JOV_BIN_DIR=" + dir->dir);
  // A directory already on PATH keeps its place, so the user's own order is not changed.
  if (!dir->on_path) env = environ::PrependPath(env, {dir->dir});
  return env;
}

// Names jov-open as the browser only if nothing has set BROWSER, even to empty, and JOV_BROWSER
// isn't "off". The first jov-open found on PATH must be the same file as the server's executable;
// another program of that name leaves BROWSER unset.
environ::List ExposeJovOpen(environ::List env, const CommandInputs& in) {
  if (in.jovExecutable.empty() || HasName(env, "BROWSER")) return env;
  if (environ::Get(env, "JOV_BROWSER") == std::optional<std::string>("off")) return env;
  auto opener = environ::LookPath("jov-open", env);
  if (opener && SameFile(*opener, in.jovExecutable)) env.push_back("BROWSER=jov-open");
  return env;
}

environ::List FillSystemEnv(const environ::List& env, const CommandInputs& in) {
  if (in.systemEnvFile.empty()) return env;
  auto filled = blocks::terminal::internal::etcenv::Fill(env, in.systemEnvFile);
  // A system without this file is normal and logs nothing. Other errors are logged, and the
  // returned environment is used in either case.
  if (filled.err && base::ErrnoOf(filled.err) != ENOENT) {
    in.logger.Warn("unable to read system environment file", {"path", in.systemEnvFile}, base::Err(filled.err));
  }
  return filled.env;
}

// Takes only the path and arguments, making sure there is at least an argv[0]. Environment and
// directory are filled in at the end of BuildShellCommand.
ShellCommand FromCmd(const base::Cmd& cmd) {
  ShellCommand out;
  out.path = cmd.path;
  out.args = cmd.args.empty() ? std::vector<std::string>{cmd.path} : cmd.args;
  return out;
}

}  // namespace

bool HasTrampoline(const std::string& shell) {
  std::string name = base::Base(shell);
  static constexpr std::string_view kSh[] = {"sh", "bash", "dash", "zsh", "ksh", "mksh", "yash"};
  for (std::string_view s : kSh) {
    if (name == s) return true;
  }
  return false;
}

environ::List BuildShellEnv(const ShellOptions& opts, const CommandInputs& in) {
  environ::List env = in.serverEnv;
  // Set before the caller's changes are applied, so opts.Env has the last word on SSH_AUTH_SOCK.
  if (in.identity && !in.agentSocket.empty()) env = SetEnv(env, "SSH_AUTH_SOCK", in.agentSocket, environ::KeyEqual);
  env = ApplyEnv(env, opts.Env, false);
  env = blocks::terminal::internal::termenv::Build(env, opts.PathPrepend, in.term, in.identity, in.token);
  env = ExposeJovExecutable(std::move(env), in);
  // The list from before the fill is kept so that a variable the caller removed doesn't come back
  // from the system file.
  environ::List before = env;
  env = KeepRemoved(before, FillSystemEnv(env, in), RemovedNames(opts.Env), environ::KeyEqual);
  // Runs after the PATH step, so that the server's own directory is searched, and after the fill,
  // so that a BROWSER from the system file is respected.
  env = ExposeJovOpen(std::move(env), in);
  auto loc = blocks::terminal::internal::locale::Env(env);
  if (loc.err) in.logger.Warn("unable to supply UTF-8 shell locale", base::Err(loc.err));
  env = std::move(loc.env);
  if (!in.loginShell.empty()) env.push_back("SHELL=" + in.loginShell);
  return env;
}

base::Result<ShellCommand> BuildShellCommand(const ShellOptions& opts, const CommandInputs& in) {
  environ::List env = BuildShellEnv(opts, in);
  std::string defaultShell = in.loginShell.empty() ? ::internal::shell::DefaultIn(env) : in.loginShell;
  std::string shell(base::TrimSpace(opts.Shell));
  bool login = opts.Login.value_or(true);

  ShellCommand out;
  if (!opts.Command.empty() && shell == "none") {
    std::vector<std::string> rest(opts.Command.begin() + 1, opts.Command.end());
    out = FromCmd(::internal::shell::Command(opts.Command[0], rest, false));
  } else {
    if (shell.empty()) shell = defaultShell;
    if (opts.Command.empty()) {
      std::optional<resumeStart> resumed;
      // An empty result from resume falls through to the plain shell below, so a saved program
      // that can't be resumed still gives a working terminal.
      if (in.plan && in.resume && opts.Args.empty() && shell != "none") resumed = in.resume(shell, opts.Args, login, env);
      if (resumed) {
        out = FromCmd(resumed->cmd);
        // Changes env before the directory is chosen, so ShellDir sees the job's version of it.
        if (resumed->program.job) env = resumed->program.job->Environ(env);
        out.resumed = std::move(resumed->program);
      } else {
        out = FromCmd(::internal::shell::Command(shell, opts.Args, login));
      }
      out.shellChild = true;
    } else if (HasTrampoline(shell)) {
      // The shell reads its startup files, then replaces itself with the
      // program; "$0" "$@" pass every argument through unexpanded. An
      // interactive bash or zsh first runs the hooks of the prompt it would
      // have shown, which is where prompt tools set their variables.
      std::string_view firstPrompt;
      if (opts.Interactive) firstPrompt = ::internal::shell::FirstPromptScript(base::Base(shell));
      std::vector<std::string> args;
      if (login) args.push_back("-l");
      if (opts.Interactive) args.push_back("-i");
      args.push_back("-c");
      // After -c and its script, the next argument becomes $0. Without a prompt script the program
      // itself takes that place: for printf x, $0 is printf and "$@" is x. The prompt script
      // expects the whole command in "$@", so the shell's name is put in front as $0.
      if (firstPrompt.empty()) {
        args.push_back("exec \"$0\" \"$@\"");
      } else {
        args.emplace_back(firstPrompt);
        args.push_back(shell);  // $0; the command is all of "$@"
      }
      args.insert(args.end(), opts.Command.begin(), opts.Command.end());
      // Login is false here because -l is already among the arguments.
      out = FromCmd(::internal::shell::Command(shell, args, false));
    } else {
      // A shell such as fish gets here. The command then runs without the shell's startup files,
      // and Login and Interactive have no effect.
      in.logger.Warn("no shell trampoline, starting command directly", {"shell", shell},
                     {"command", opts.Command[0]});
      std::vector<std::string> rest(opts.Command.begin() + 1, opts.Command.end());
      out = FromCmd(::internal::shell::Command(opts.Command[0], rest, false));
    }
  }
  // The directory is worked out before env is moved away on the next line, since ShellDir reads
  // HOME from it.
  out.dir = out.resumed && !out.resumed->dir.empty() ? out.resumed->dir : ShellDir(opts.Cwd, env, in.logger);
  out.env = std::move(env);
  return out;
}

std::string ShellDir(const std::string& cwd, const environ::List& env, const base::Logger& logger) {
  auto check = checkWorkDir;
  if (!cwd.empty()) {
    auto err = check(cwd);
    if (!err) return cwd;
    logger.Info("working directory unavailable, using default", {"cwd", cwd}, base::Err(err));
  }
  // HOME comes from the terminal's environment, so a caller's change to it counts. If it is
  // missing, empty or unusable the result is empty, with no log entry.
  auto home = environ::Get(env, "HOME");
  if (home && !home->empty() && !check(*home)) return *home;
  return "";
}

}  // namespace blocks::terminal
