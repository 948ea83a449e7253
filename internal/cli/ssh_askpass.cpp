// The command line's half of the askpass bridge: the server that asks
// ssh's questions on this terminal, and the re-entry as ssh's askpass
// program.
#include <unistd.h>

#include <cctype>
#include <filesystem>

#include "base/fs/files.h"
#include "internal/cli/app.h"
#include "internal/cli/errors.h"
#include "internal/cli/server_status.h"
#include "internal/server/lifecycle/dirs.h"
#include "internal/sshaskpass/sshaskpass.h"

namespace internal::cli {

namespace command_ns = ::internal::cli::command;

// Finds the path of the running program through /proc/self/exe, so it does not depend on how the
// program was called or on PATH. Returns an empty string when the link cannot be read. When the
// path cannot be resolved further, the link's own text is returned.
std::string askpassProgram() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "";
  const std::filesystem::path resolved = std::filesystem::canonical(exe, ec);
  if (ec) return exe.string();
  return resolved.string();
}

// Returns null when the program's path or the runtime directory is unknown. configureSSH then
// leaves the Askpass option unset.
std::unique_ptr<sshaskpass::Server> App::newSSHAskpass(const base::Context& ctx) {
  const std::string program = askpassProgram();
  if (program.empty()) return nullptr;
  auto root = server::lifecycle::RuntimeRoot("");
  if (!root || root->empty()) return nullptr;
  // A stream that is not backed by a file descriptor gives a null pointer here and is passed on as
  // -1.
  const auto* in = dynamic_cast<const base::FdStream*>(Stdin);
  const auto* err = dynamic_cast<const base::FdStream*>(Stderr);
  auto prompter = std::make_shared<sshaskpass::TerminalPrompter>(in ? in->fd() : -1, err ? err->fd() : -1);
  return sshaskpass::NewServer(ctx, {.Program = program, .Dir = *root + "/ssh", .Prompter = std::move(prompter),
                                     .EveryRun = false});
}

std::vector<std::string> App::askpassArgs(const std::vector<std::string>& args) {
  initialize();
  // ssh runs its askpass program with the question as the only argument,
  // which may begin with "-".
  if (args.size() != 1 || World->Getenv(sshaskpass::kSocketVar).empty()) return args;
  // The "--" marks the question as an operand, so "--help" asked by ssh becomes {"__internal",
  // "askpass", "--", "--help"} and does not print help.
  return {"__internal", "askpass", "--", args[0]};
}

namespace {

// Turns each run of white space into one space and drops it at both ends, so " a\n b " becomes "a
// b". A space is written only once a further character follows, which is why none is left at the
// end.
std::string OneLine(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::unique_ptr<command_ns::Command> App::newAskpassCommand() {
  auto askpass = std::make_unique<command_ns::Command>(
      "askpass <prompt>", "Ask the Jov process that started ssh one of ssh's questions");
  // ssh's question is the operand, whatever it looks like.
  askpass->disable_option_parsing = true;
  askpass->args = command_ns::ArbitraryArgs();
  askpass->run = [this](command_ns::Command& self, const command_ns::Args& args) -> base::Error {
    // With option parsing off, the "--" that askpassArgs put in arrives as an ordinary argument
    // and is skipped here. Without any argument the question is empty.
    size_t first = !args.empty() && args[0] == "--" ? 1 : 0;
    const std::string prompt = first < args.size() ? args[first] : "";
    WorldEnv& env = world();
    base::Error err = sshaskpass::RunHelper(
        self.context(), [&env](std::string_view name) -> std::optional<std::string> { return env.LookupEnv(name); },
        prompt, self.Out());
    if (!err) return {};
    return withExitStatus(1, base::New(OneLine(err.message())));
  };
  return askpass;
}

}  // namespace internal::cli
