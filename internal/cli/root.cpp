#include <cstdio>
#include <cstdlib>
#include <span>

#include "base/text/format.h"
#include "internal/cli/app.h"
#include "internal/cli/block_commands.h"
#include "internal/cli/root.h"

namespace internal::cli {

namespace command_ns = ::internal::cli::command;
using command_ns::Command;

const std::vector<commandSpec>& commandSpecs() {
  static const std::vector<commandSpec> specs = {
      {"resize [BLOCK]", "Resize a block", "layout", {}, {}},
  };
  return specs;
}

const commandSpec& mustCommandSpec(std::string_view name) {
  for (const commandSpec& spec : commandSpecs()) {
    const std::string_view use = spec.use;
    if (use.substr(0, use.find(' ')) == name) return spec;
  }
  std::fprintf(stderr, "missing command spec: %.*s\n", static_cast<int>(name.size()), name.data());
  std::abort();
}

std::unique_ptr<Command> newCommand(const commandSpec& spec) {
  auto cmd = std::make_unique<Command>(spec.use, spec.short_text);
  cmd->group = spec.group;
  cmd->aliases = spec.aliases;
  cmd->Options().sorted = false;
  cmd->args = command_ns::ArbitraryArgs();
  cmd->run = [](Command& self, const command_ns::Args&) { return commandUnavailable(self); };
  for (const commandSpec& child : spec.children) cmd->Add(newCommand(child));
  return cmd;
}

namespace {

// A command whose own issue has not landed yet: its place in the tree and in
// help is final, its run says it is not there.
std::unique_ptr<Command> Placeholder(std::string use, std::string short_text, std::string group,
                                     std::vector<std::string> aliases = {}, bool hidden = false) {
  auto cmd = newCommand(commandSpec{std::move(use), std::move(short_text), std::move(group), std::move(aliases), {}});
  cmd->hidden = hidden;
  return cmd;
}

constexpr std::string_view kKillLong =
    "End sessions and every program running in them.\n\n"
    "SESSION is a session's label, ID, or ID suffix. Jov finds every session before it ends any of them, so a "
    "mistyped name changes nothing.\n\n"
    "Examples:\n"
    "  jov kill work\n"
    "  jov kill build logs";

}  // namespace

std::unique_ptr<Command> App::newRootCommand(std::string_view name) {
  auto root = std::make_unique<Command>(std::string(name) + " [command]", "The multiplexer for all work.");
  root->args = command_ns::NoArgs();
  root->run = [](Command& self, const command_ns::Args&) -> base::Error {
    return self.ShowHelp();
  };
  root->help = [this](Command& cmd) { return renderHelp(cmd); };
  root->persistent_pre_run = [this](Command& cmd, const command_ns::Args&) -> base::Error {
    resolveAutostart(cmd);
    return {};
  };

  command_ns::OptionSet& global = root->PersistentOptions();
  global.sorted = false;
  global.String(&Server, "server", 'S', "",
                "connect to `SERVER`, a host's label or a server address (a value with a port is always an address)");
  global.String(&Client, "client", 'C', "", "act on client `CLIENT`, given as a label or ID");
  root->RegisterCompleter("client", [this](Command& cmd, const command_ns::Args& args, std::string_view prefix) {
    return completeClient(cmd, args, prefix);
  });
  global.Bool(&Autostart, "autostart", 0, true, "start a missing local server");
  global.Duration(&RequestTimeout, "timeout", 0, DefaultRequestTimeout(*this),
                  "limit each connection and nonstreaming request to `DURATION`");
  Color.value = Color.value.empty() ? "auto" : Color.value;
  global.Var(std::make_unique<command_ns::Ref<ColorMode>>(&Color), "color", 0, "set color `WHEN` to auto, always, or never");
  root->RegisterCompleter("color", [](Command&, const command_ns::Args&, std::string_view prefix) {
    command_ns::Completion out;
    out.directive = command_ns::kDirectiveNoFileComp;
    for (std::string_view mode : {"auto", "always", "never"}) {
      if (mode.starts_with(prefix)) out.candidates.push_back({std::string(mode), ""});
    }
    return out;
  });
  global.Count(&Verbose, "verbose", 'v', "increase diagnostic verbosity (repeatable)");

  root->AddGroup("common", "Common commands");
  root->AddGroup("layout", "Layout");
  root->AddGroup("resources", "Resources");
  root->AddGroup("automation", "Automation");
  root->AddGroup("server", "Server");
  root->AddGroup("other", "Other");
  root->SetHelpCommandGroup("other");

  auto kill = std::make_unique<Command>("kill SESSION...", "Kill sessions");
  kill->long_text = std::string(kKillLong);
  kill->group = "common";
  kill->args = command_ns::MinimumNArgs(1);
  kill->Options().sorted = false;
  kill->run = [](Command& self, const command_ns::Args&) { return commandUnavailable(self); };

  auto version = std::make_unique<Command>("version", "Print version information");
  version->group = "other";
  version->args = command_ns::NoArgs();
  version->Options().sorted = false;
  version->run = [this](Command& self, const command_ns::Args&) -> base::Error {
    return withExitStatus(1, base::WriteString(self.Out(), world().Version().String() + "\n"));
  };

  root->Add(Placeholder("new [LABEL] [-- COMMAND...]", "Create a session", "common"));
  root->Add(Placeholder("ls", "List sessions", "common", {"list"}));
  root->Add(Placeholder("run [flags] -- COMMAND...", "Run a command in a new block", "common"));
  root->Add(Placeholder("split [flags] [-- COMMAND...]", "Split the focused block", "common"));
  root->Add(Placeholder("do (ACTION | SCRIPT | -e CODE) [KEY=VALUE...]", "Perform an action or run a Lua script", "common"));
  root->Add(newBlockSendCommand(*this, "common"));
  root->Add(newBlockSendKeyCommand(*this, "common"));
  root->Add(newCaptureCommandWithDescription(*this, captureLongHelp("jov capture"))).group = "common";
  root->Add(std::move(kill));
  root->Add(newOpenCommand(*this));
  root->Add(Placeholder("cp [-r] SOURCE... DEST", "Copy files to or from a server", "common"));
  root->Add(Placeholder("forward [command]", "Forward TCP ports and Unix sockets", "common", {"fwd"}));
  root->Add(Placeholder("focus TARGET|DIRECTION", "Focus a block or window", "layout"));
  root->Add(Placeholder("zoom [BLOCK]", "Zoom a block to fill its window", "layout"));
  root->Add(Placeholder("move [BLOCK] DIRECTION ANCHOR", "Move a block next to another", "layout"));
  root->Add(Placeholder("swap BLOCK OTHER", "Swap two blocks", "layout"));
  root->Add(newCommand(mustCommandSpec("resize")));
  root->Add(Placeholder("session [command]", "Manage sessions", "resources"));
  root->Add(Placeholder("window [command]", "Manage windows", "resources"));
  root->Add(newBlockCommand(*this));
  root->Add(newClientCommand(*this));
  root->Add(Placeholder("events", "Stream server events", "automation"));
  root->Add(Placeholder("wait TARGET", "Wait for a block, window, or session to end", "automation"));
  root->Add(Placeholder("api [command]", "Inspect and call the server API", "automation"));
  root->Add(Placeholder("actions", "List the actions a client or the server offers", "automation"));
  root->Add(newServerCommand());
  root->Add(Placeholder("config [command]", "Work with Jov's config file", "server"));
  root->Add(Placeholder("keymap", "Show what each key does", "server"));
  root->Add(Placeholder("login-server", "Run the multi-account login server", "server"));
  root->Add(Placeholder("home [command]", "Show or choose your home server", "server", {}, true));
  root->Add(Placeholder("hosts [command]", "List and change the hosts you connect to", "server"));
  root->Add(Placeholder("whoami", "Show your identity, server, and Jov location", "server"));
  root->Add(newCompletionCommand());
  root->Add(Placeholder("terminfo [command]", "Set up and report Jov's terminal type", "other"));
  root->Add(Placeholder("skill [command]", "Set up agents to use Jov", "other"));
  root->Add(std::move(version));
  auto serve = newServerRunCommand(&Verbose, "serve");
  serve->hidden = true;
  root->Add(std::move(serve));
  root->Add(Placeholder("__internal", "Commands run by the files that jov skill setup installs", "", {}, true));
  if (extendRoot) extendRoot(*root);
  return root;
}

}  // namespace internal::cli
