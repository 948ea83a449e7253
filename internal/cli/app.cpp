/*
 * Runs one command line from start to finish and prints what went wrong. Run resets the option
 * values, sets up ssh, builds a fresh command tree and executes it, and hands back a failure,
 * other than a cancellation, together with the command it concerns. RenderError turns that error
 * into text afterwards, and since it reads the Color and Verbose values the run left in the App,
 * it has to be called on the same App. Streams and environment that the caller left unset are
 * filled in once, before first use, with the process's own.
 */
#include "internal/cli/app.h"

#include <cstdlib>
#include <unistd.h>

#include "base/exec/exec.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "internal/cli/align.h"
#include "internal/cli/command/help.h"
#include "internal/cli/requests.h"
#include "internal/server/lifecycle/ssh_route.h"
#include "internal/cli/targets.h"
#include "sdk/apitypes/client.h"

namespace internal::cli {
namespace {

// A function-local static is built on first use and lasts until the process exits, so the pointer
// an App keeps to it stays valid, and all Apps share one reader.
base::FdReader& ProcessStdin() {
  static base::FdReader r(STDIN_FILENO);
  return r;
}
base::FdWriter& ProcessStdout() {
  static base::FdWriter w(STDOUT_FILENO);
  return w;
}
base::FdWriter& ProcessStderr() {
  static base::FdWriter w(STDERR_FILENO);
  return w;
}

constexpr std::string_view kBoldRed = "\x1b[1;31m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kReset = "\x1b[0m";

// "…" and the last six hex digits of the most specific ID a candidate has.
std::string ShortCandidateID(const sdk::apitypes::TargetCandidate& c) {
  std::string id;
  if (!c.BlockID.IsZero()) {
    id = c.BlockID.String();
  } else if (!c.WindowID.IsZero()) {
    id = c.WindowID.String();
  } else if (!c.ClientID.IsZero()) {
    id = c.ClientID.String();
  } else {
    id = c.SessionID.String();
  }
  // An ID of six characters or fewer is returned whole, as the unsigned subtraction would wrap
  // around for a shorter one.
  return id.size() > 6 ? id.substr(id.size() - 6) : id;
}

// The candidates of an ambiguous name, one aligned row each.
std::string CandidateTable(const std::vector<sdk::apitypes::TargetCandidate>& candidates) {
  bool kindsDiffer = false;
  for (const auto& c : candidates) kindsDiffer = kindsDiffer || c.Kind != candidates.front().Kind;
  Aligner aligner;
  for (const auto& c : candidates) {
    std::string row = "  ";
    if (kindsDiffer) row += CellText(c.Kind) + "\t";
    row += CellText(c.Label) + "\t\u2026" + ShortCandidateID(c);
    if (!c.Where.empty()) row += "\t" + CellText(c.Where);
    aligner.Write(row + "\n");
  }
  return aligner.Flush();
}

}  // namespace

base::Error ColorMode::Set(std::string_view text) {
  if (text == "auto" || text == "always" || text == "never") {
    // Reached only for an exact, lower-case match; a refused text, the empty one included, leaves
    // the old value in place.
    value = std::string(text);
    return {};
  }
  return base::New(fmt::format("invalid color mode {} (want auto, always, or never)", base::QuoteExcerpt(text)));
}

std::string systemWorldEnv::Getenv(std::string_view name) const {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

std::vector<std::string> systemWorldEnv::Environ() const { return base::Environ(); }

std::optional<std::string> systemWorldEnv::LookupEnv(std::string_view name) const {
  // Unlike the base class's default, a variable set to an empty text comes back as an empty string
  // here, not as unset.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool systemWorldEnv::IsTerminal(const base::Writer* w) const {
  // The cast gives null for a null writer and for one without a descriptor, such as a memory
  // buffer, and both count as no terminal.
  const auto* fd = dynamic_cast<const base::FdStream*>(w);
  return fd != nullptr && fd->fd() >= 0 && ::isatty(fd->fd()) == 1;
}

bool WorldEnv::IsTerminalInput(const base::Reader* r) const {
  const auto* fd = dynamic_cast<const base::FdStream*>(r);
  return fd != nullptr && fd->fd() >= 0 && ::isatty(fd->fd()) == 1;
}

bool colorEnabled(const ColorMode& mode, const WorldEnv& env, const base::Writer* stream) {
  const std::string m = mode.String();
  if (m == "always") return true;
  if (m == "never") return false;
  if (!env.Getenv("NO_COLOR").empty()) return false;
  return env.IsTerminal(stream);
}

std::vector<std::string> ProgramArgs(std::string_view path, std::vector<std::string> args) {
  const size_t slash = path.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A name that is nothing but ".exe" keeps it; "JOV-OPEN.EXE" becomes "JOV-OPEN", which the next
  // check accepts in any case.
  if (base.size() > 4 && base::EqualFoldASCII(base.substr(base.size() - 4), ".exe")) base.remove_suffix(4);
  if (!base::EqualFoldASCII(base, "jov-open")) return args;
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return {"open", args[0]};
  // The "--" ends the options, so {"--help", "x"} opens two targets; a lone help flag was let
  // through above.
  std::vector<std::string> out{"open", "--"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

sdk::apitypes::ClientInfo clientInfo() {
  sdk::apitypes::ClientInfo info;
  info.Kind = sdk::apitypes::ClientKindCLI;
  info.Platform = sdk::apitypes::ClientPlatformLinux;
  info.Name = "jov";
  info.Version = version::Current().Version;
  return info;
}

base::Error commandUnavailable(const command::Command& cmd) {
  return withExitStatus(1, base::New(fmt::format("command {} is not implemented", base::Quote(cmd.CommandPath()))));
}

std::chrono::nanoseconds DefaultRequestTimeout(const App& app) {
  return app.defaultTimeout.count() == 0 ? std::chrono::seconds(10) : app.defaultTimeout;
}

void App::initialize() {
  std::call_once(initializeOnce, [this] {
    if (Stdin == nullptr) Stdin = &ProcessStdin();
    if (Stdout == nullptr) Stdout = &ProcessStdout();
    if (Stderr == nullptr) Stderr = &ProcessStderr();
    if (!World) World = std::make_shared<systemWorldEnv>();
  });
}

WorldEnv& App::world() {
  initialize();
  return *World;
}

base::Error App::Run(const base::Context& ctx, std::string_view name, const std::vector<std::string>& args) {
  initialize();
  if (name.empty()) return withExitStatus(1, base::New("executable name must not be empty"));
  // Assigning through the base class resets only the option values; streams, World and the hooks
  // survive from run to run.
  static_cast<GlobalOptions&>(*this) = GlobalOptions{};
  Autostart = true;
  Color.value = "auto";
  RequestTimeout = DefaultRequestTimeout(*this);

  lastRoot_.reset();
  configureSSH(ctx, sshPrompt());
  std::shared_ptr<command::Command> root = newRootCommand(name);
  lastRoot_ = root;
  command::Outcome outcome = root->Execute(ctx, askpassArgs(args), {Stdin, Stdout, Stderr});
  // No ssh process of this run outlives it.
  (void)server::lifecycle::CloseSSHTunnels();
  base::Error err = outcome.err;
  if (!err) return {};
  // A cancellation goes back without status 2 or a command, so it gets no usage hint.
  if (base::Is(err, base::ErrCanceled) || (ctx.IsDone() && base::Is(err, base::Cause(ctx)))) return err;
  // No status anywhere in the chain: a usage error.
  if (!hasExitStatus(err)) err = withExitStatus(2, err);
  // The error shares the tree, so its command pointer stays valid even after a later run drops
  // lastRoot_.
  return base::MakeError<executionError>(root, outcome.command, err);
}

void App::RenderError(const base::Error& err) {
  if (!err || base::As<quietExitError>(err) != nullptr) return;
  initialize();
  const int status = ExitStatus(err);
  const bool color = colorEnabled(Color, *World, Stderr);
  const bool child = base::As<childExitError>(err) != nullptr;
  std::string message = err.message();
  // A different node means requestTooLarge returned an error of its own, whose text then replaces
  // the original.
  if (base::Error reworded = requestTooLarge(err, ""); reworded.node() != err.node()) message = reworded.message();
  // The request ID, status and code of a server's answer are for whoever
  // debugs the exchange; -v shows them.
  if (Verbose == 0) message = withoutReplyWrapping(err, std::move(message));
  // A child that itself exited with 130 keeps its message, since the status is the child's own.
  if (status == 130 && !child) message = "interrupted";
  std::string out = color ? std::string(kBoldRed) + "Error:" + std::string(kReset) : "Error:";
  out += " " + message + "\n";
  if (const auto* target = base::As<targetError>(err); target != nullptr && !target->result.Candidates.empty()) {
    out += CandidateTable(target->result.Candidates);
  }
  const auto* exec = base::As<executionError>(err);
  // The hint is for a mistake in this command line only: status 2 from a child or a server says
  // nothing about how the command was typed.
  if (status == 2 && !child && exec != nullptr && exec->command() != nullptr && base::As<::internal::cli::serverError>(err) == nullptr) {
    const command::Command& cmd = *exec->command();
    out += "\n";
    out += color ? std::string(kBold) + "Usage:" + std::string(kReset) : "Usage:";
    out += "\n  " + cmd.UseLine() + "\n\n";
    const std::string quoted = "\"" + cmd.CommandPath() + " --help\"";
    out += "Run " + (color ? std::string(kCyan) + quoted + std::string(kReset) : quoted) + " for more information.\n";
  }
  (void)base::WriteString(*Stderr, out);
}

base::Error App::renderHelp(command::Command& cmd) {
  cmd.EnsureHelpOption();
  const bool color = colorEnabled(Color, world(), &cmd.Out());
  // withExitStatus leaves an empty error empty, so a successful write still returns success.
  return withExitStatus(1, base::WriteString(cmd.Out(), command::FormatHelp(cmd, color)));
}

base::Error App::renderEmptyListHint(bool empty, std::string_view hint) {
  initialize();
  if (!empty || !World->IsTerminal(Stderr)) return {};
  return base::WriteString(*Stderr, std::string(hint) + "\n");
}

}  // namespace internal::cli
