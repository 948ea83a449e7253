/*
 * Builds the jov completion command, whose subcommands each print a script for one shell; run
 * without a subcommand it shows its help. One helper makes every subcommand from a name, two texts
 * and a generator. The generator gets the root command and returns the whole script, which goes to
 * the command's output in a single write. Bash, Zsh, Fish and PowerShell take their generators
 * from the command library, while Nushell returns the fixed text held here.
 */
#include "internal/cli/app.h"
#include "internal/cli/command/complete.h"

namespace internal::cli {

using command::Command;

namespace {

// Nushell has no script the parser makes; this one speaks the same request.
constexpr std::string_view kNushellScript = R"NU(# Add this to your config.nu to complete Jov commands.
let jov_completer = {|place|
    # The parameter must be named place: Nushell 0.116 and later pass a record
    # whose member command holds the typed words, and warn about any other
    # positional parameter name. Earlier releases pass the word list itself.
    let words = if ($place | describe | str starts-with "list") { $place } else { $place.command }
    if ($words | is-empty) or ($words | first) != "jov" {
        return null
    }
    # Nushell already includes the word being typed, also the empty word after
    # a blank, which is what the completion request expects.
    let lines = (^jov __complete ...($words | skip 1) | complete | get stdout | lines)
    let directive = ($lines | last | str replace ":" "" | into int)
    # A list of records already stops Nushell's file completion, so only the
    # error bit needs handling.
    if ($directive mod 2) == 1 {
        return []
    }
    $lines | drop 1 | each {|line|
        let fields = ($line | split row "\t")
        {value: ($fields | first), description: ($fields | get -i 1 | default "")}
    }
}

$env.config.completions.external = {
    enable: true
    completer: $jov_completer
}
)NU";

// Builds one shell's subcommand. The generator is called when the subcommand runs, not here, so it
// sees the command tree as it stands at that moment.
std::unique_ptr<Command> completionShellCommand(std::string use, std::string short_text, std::string long_text,
                                                std::function<std::string(const Command& root)> generator) {
  auto cmd = std::make_unique<Command>(std::move(use), std::move(short_text));
  cmd->long_text = std::move(long_text);
  cmd->args = command::NoArgs();
  cmd->Options().sorted = false;
  // The closure owns the generator, because the parameter is gone by the time the command runs.
  cmd->run = [generator = std::move(generator)](Command& self, const command::Args&) -> base::Error {
    Command& root = self.Root();
    // This has to come before the generator call: the generator is handed the same root and can
    // only describe commands that are already attached to it.
    root.EnsureGeneratedCommands();
    // The write's result is wrapped without a test first, so withExitStatus must pass a success
    // through as no error.
    return withExitStatus(1, base::WriteString(self.Out(), generator(root)));
  };
  return cmd;
}

}  // namespace


std::unique_ptr<Command> App::newCompletionCommand() {
  auto cmd = std::make_unique<Command>("completion [command]", "Generate shell completion");
  cmd->long_text = "Generate shell completion scripts for Jov.";
  cmd->group = "other";
  cmd->args = command::NoArgs();
  cmd->Options().sorted = false;
  cmd->run = [](Command& self, const command::Args&) -> base::Error {
    return self.ShowHelp();
  };
  cmd->add_children = [](Command& self) {
    self.Add(completionShellCommand(
        "bash", "Generate Bash completion",
        "Print a Bash completion script. Load it with source <(jov completion bash), or save it in a "
        "bash-completion directory.",
        command::BashScript));
    self.Add(completionShellCommand("zsh", "Generate Zsh completion",
                                    "Print a Zsh completion script. Install it with jov completion zsh > "
                                    "\"${fpath[1]}/_jov\".",
                                    command::ZshScript));
    self.Add(completionShellCommand("fish", "Generate Fish completion",
                                    "Print a Fish completion script. Install it with jov completion fish > "
                                    "~/.config/fish/completions/jov.fish.",
                                    command::FishScript));
    self.Add(completionShellCommand("powershell", "Generate PowerShell completion",
                                    "Print a PowerShell completion script. Add it to your PowerShell profile.",
                                    command::PowerShellScript));
    // The lambda ignores the root: the Nushell script asks jov __complete for candidates while the
    // user types, so it needs no knowledge of the command tree when it is printed.
    self.Add(completionShellCommand("nu", "Generate Nushell completion",
                                    "Print a Nushell completion script. Add it to your config.nu.",
                                    [](const Command&) { return std::string(kNushellScript); }));
  };
  return cmd;
}

}  // namespace internal::cli
