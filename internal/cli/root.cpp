/*
 * Builds the whole command tree under the root. newRootCommand binds the persistent options to
 * fields of the App, declares the help groups and then adds the subcommands, most of them from
 * constructors in other headers. Commands described only by a commandSpec go through newCommand
 * and answer with commandUnavailable. The options and several callbacks keep pointers to the App,
 * so it must outlive the tree and stay at the same address.
 */
#include <cstdio>
#include <cstdlib>
#include <span>

#include "base/text/format.h"
#include "internal/cli/actions.h"
#include "internal/cli/api.h"
#include "internal/cli/app.h"
#include "internal/cli/block_commands.h"
#include "internal/cli/config.h"
#include "internal/cli/cp.h"
#include "internal/cli/do.h"
#include "internal/cli/events_cmd.h"
#include "internal/cli/forward.h"
#include "internal/cli/hosts.h"
#include "internal/cli/layout.h"
#include "internal/cli/root.h"
#include "internal/cli/run.h"
#include "internal/cli/session.h"
#include "internal/cli/skill.h"
#include "internal/cli/terminfo.h"
#include "internal/cli/wait.h"
#include "internal/cli/whoami.h"
#include "internal/cli/window.h"

namespace internal::cli {

namespace command_ns = ::internal::cli::command;
using command_ns::Command;

// Built once, on first use, and not changed afterwards, which is why mustCommandSpec can hand out
// references into it.
const std::vector<commandSpec>& commandSpecs() {
  static const std::vector<commandSpec> specs = {
      {"resize [BLOCK]", "Resize a block", "layout", {}, {}},
  };
  return specs;
}

// Compares name with the first word of use: "resize [BLOCK]" is found as "resize". A use without a
// space is compared whole, because find then gives npos. Only top-level specs are searched, not
// their children.
const commandSpec& mustCommandSpec(std::string_view name) {
  for (const commandSpec& spec : commandSpecs()) {
    const std::string_view use = spec.use;
    if (use.substr(0, use.find(' ')) == name) return spec;
  }
  // A string_view need not end in a null byte, so its length is passed as the precision.
  std::fprintf(stderr, "missing command spec: %.*s\n", static_cast<int>(name.size()), name.data());
  std::abort();
}

// Calls itself for the children, so a spec with nested specs becomes a whole subtree.
std::unique_ptr<Command> newCommand(const commandSpec& spec) {
  auto cmd = std::make_unique<Command>(spec.use, spec.short_text);
  cmd->group = spec.group;
  cmd->aliases = spec.aliases;
  cmd->Options().sorted = false;
  // Accepting any arguments lets run be reached, so the user hears that the command is unavailable
  // and not that the arguments are wrong.
  cmd->args = command_ns::ArbitraryArgs();
  cmd->run = [](Command& self, const command_ns::Args&) { return commandUnavailable(self); };
  for (const commandSpec& child : spec.children) cmd->Add(newCommand(child));
  return cmd;
}

namespace {

// Overwrites the group the constructor may have set. Constructors that take the group as an
// argument do not need this.
std::unique_ptr<Command> inGroup(std::unique_ptr<Command> cmd, std::string group) {
  cmd->group = std::move(group);
  return cmd;
}

}  // namespace

std::unique_ptr<Command> App::newRootCommand(std::string_view name) {
  auto root = std::make_unique<Command>(std::string(name) + " [command]", "The multiplexer for all work.");
  root->args = command_ns::NoArgs();
  root->run = [](Command& self, const command_ns::Args&) -> base::Error {
    return self.ShowHelp();
  };
  root->help = [this](Command& cmd) { return renderHelp(cmd); };
  root->persistent_pre_run = [this](Command& cmd, const command_ns::Args&) -> base::Error {
    configureSSHLogger();
    resolveAutostart(cmd);
    return {};
  };

  command_ns::OptionSet& global = root->PersistentOptions();
  global.sorted = false;
  // Each option writes straight into the App field it is given, and on the persistent set it is
  // accepted by the subcommands too.
  global.String(&Server, "server", 'S', "",
                "connect to `SERVER`, a host's label or a server address (a value with a port is always an address)");
  global.String(&Client, "client", 'C', "", "act on client `CLIENT`, given as a label or ID");
  root->RegisterCompleter("client", [this](Command& cmd, const command_ns::Args& args, std::string_view prefix) {
    return completeClient(cmd, args, prefix);
  });
  global.Bool(&Autostart, "autostart", 0, true, "start a missing local server");
  // The default is worked out now, while the tree is built, so whatever it reads from the App has
  // to be set before newRootCommand is called.
  global.Duration(&RequestTimeout, "timeout", 0, DefaultRequestTimeout(*this),
                  "limit each connection and nonstreaming request to `DURATION`");
  // A mode set before this call stays as the default; only an empty one becomes auto. This has to
  // come before the option is bound to Color below.
  Color.value = Color.value.empty() ? "auto" : Color.value;
  global.Var(std::make_unique<command_ns::Ref<ColorMode>>(&Color), "color", 0, "set color `WHEN` to auto, always, or never");
  root->RegisterCompleter("color", [](Command&, const command_ns::Args&, std::string_view prefix) {
    command_ns::Completion out;
    out.directive = command_ns::kDirectiveNoFileComp;
    // The prefix "a" offers auto and always, "n" offers only never, and an empty prefix offers all
    // three.
    for (std::string_view mode : {"auto", "always", "never"}) {
      if (mode.starts_with(prefix)) out.candidates.push_back({std::string(mode), ""});
    }
    return out;
  });
  global.Count(&Verbose, "verbose", 'v', "increase diagnostic verbosity (repeatable)");

  // Commands refer to a group by the first string, so these IDs must match the ones passed to
  // inGroup, to constructors and in commandSpecs.
  root->AddGroup("common", "Common commands");
  root->AddGroup("layout", "Layout");
  root->AddGroup("resources", "Resources");
  root->AddGroup("automation", "Automation");
  root->AddGroup("server", "Server");
  root->AddGroup("other", "Other");
  root->SetHelpCommandGroup("other");

  root->Add(inGroup(newSessionCreateCommand(*this), "common"));
  root->Add(inGroup(newSessionListCommand(*this), "common"));
  root->Add(newRunOrSplitCommand(*this, true));
  root->Add(newRunOrSplitCommand(*this, false));
  root->Add(newDoCommand(*this));
  root->Add(newBlockSendCommand(*this, "common"));
  root->Add(newBlockSendKeyCommand(*this, "common"));
  root->Add(inGroup(newCaptureCommandWithDescription(*this, captureLongHelp("jov capture")), "common"));
  root->Add(inGroup(newSessionKillCommand(*this), "common"));
  root->Add(newOpenCommand(*this));
  root->Add(newCpCommand(*this));
  root->Add(newForwardCommand(*this));
  root->Add(newFocusCommand(*this));
  root->Add(inGroup(newZoomCommandWithDescription(*this, zoomLongHelp("jov zoom")), "layout"));
  root->Add(inGroup(newMoveCommandWithDescription(*this, moveLongHelp("jov move")), "layout"));
  root->Add(inGroup(newSwapCommandWithDescription(*this, swapLongHelp("jov swap")), "layout"));
  // The name must remain the first word of a spec, or mustCommandSpec aborts the process while the
  // tree is being built. The group comes from the spec as well.
  root->Add(newCommand(mustCommandSpec("resize")));
  root->Add(newSessionCommand(*this));
  root->Add(newWindowCommand(*this));
  root->Add(newBlockCommand(*this));
  root->Add(newClientCommand(*this));
  root->Add(newEventsCommand(*this));
  root->Add(newWaitCommand(*this));
  root->Add(newAPICommand(*this));
  root->Add(newActionsCommand(*this));
  root->Add(newServerCommand());
  root->Add(newConfigCommand(*this));
  root->Add(newKeymapCommand(*this));
  root->Add(newLoginServerCommand());
  root->Add(newHomeCommand(*this));
  root->Add(newHostsCommand(*this));
  root->Add(newWhoamiCommand(*this));
  root->Add(newCompletionCommand());
  root->Add(newTerminfoCommand(*this));
  root->Add(newSkillCommand(*this));
  root->Add(newVersionCommand(*this, std::string(name)));
  auto serve = newServerRunCommand(&Verbose, "serve");
  // Set before the move below, which hands the command over to the root and leaves serve empty.
  serve->hidden = true;
  root->Add(std::move(serve));
  root->Add(newInternalCommand());
  // Runs last, so an extension finds the complete tree and can change or add to any of it.
  if (extendRoot) extendRoot(*root);
  return root;
}

}  // namespace internal::cli
