// The hidden "__internal" group: commands that other programs run, not
// people. Agents' hooks and skills run them from files an older or newer
// jov wrote, so they take any arguments, step over options they do not
// know, and end with status 0 whatever happens.
#include "internal/cli/app.h"
#include "internal/cli/root.h"
#include "internal/cli/server_status.h"
#include "internal/jovskill/jovskill.h"
#include "internal/tcc/tcc.h"

namespace internal::cli {

namespace command_ns = ::internal::cli::command;
using command_ns::Command;

namespace {

constexpr const char* kSessionNamingHelp = "tell the agent to name the session after its task";

std::unique_ptr<Command> tolerant(std::string use, std::string short_text) {
  auto cmd = std::make_unique<Command>(std::move(use), std::move(short_text));
  cmd->args = command_ns::ArbitraryArgs();
  cmd->ignore_unknown_options = true;
  cmd->Options().sorted = false;
  return cmd;
}

std::unique_ptr<Command> newSkillOutputCommand() {
  auto cmd = tolerant("skill", "Print the skill");
  auto naming = std::make_shared<bool>(true);
  cmd->Options().Bool(naming.get(), "feature-session-naming", 0, true, kSessionNamingHelp);
  cmd->run = [naming](Command& self, const command_ns::Args&) -> base::Error {
    // The agent reads what arrives; a failed write has no one to tell.
    (void)base::WriteString(self.Out(), jovskill::SkillOutput(*naming));
    return {};
  };
  return cmd;
}

std::unique_ptr<Command> newTCCPreflightCommand() {
  auto cmd = tolerant("tcc-preflight", "Print the macOS privacy decisions that apply to this process");
  cmd->run = [](Command& self, const command_ns::Args& args) -> base::Error {
    // The parent reads the lines that arrived; a failed write ends them.
    (void)tcc::WriteChildReport(self.Out(), std::vector<tcc::Service>(args.begin(), args.end()));
    return {};
  };
  return cmd;
}

// The command of a hook: runs it with this process's streams and the
// environment the run sees.
std::unique_ptr<Command> newHookCommand(const jovskill::Hook& hook, std::function<WorldEnv&()> world) {
  auto cmd = tolerant(std::string(hook.Name()), "Print the output of the " + std::string(hook.Event()) + " hook");
  auto agent = std::make_shared<std::string>();
  auto naming = std::make_shared<bool>(true);
  cmd->Options().String(agent.get(), "agent", 0, "", "the ID of the agent that runs the hook");
  cmd->Options().Bool(naming.get(), "feature-session-naming", 0, true, kSessionNamingHelp);
  cmd->run = [&hook, world = std::move(world), agent, naming](Command& self, const command_ns::Args&) -> base::Error {
    WorldEnv& env = world();
    jovskill::Invocation inv{*agent, [&env](std::string_view name) { return env.LookupEnv(name); }, !*naming,
                             self.In()};
    // The hook never fails the agent; what it could not do it leaves out.
    (void)hook.Run(self.Out(), inv);
    return {};
  };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> App::newInternalCommand() {
  auto internal = tolerant("__internal", "Commands run by the files that jov skill setup installs");
  internal->hidden = true;
  internal->run = [](Command&, const command_ns::Args&) -> base::Error { return {}; };
  internal->add_children = [this](Command& self) {
    for (const jovskill::Hook* hook : jovskill::Hooks()) {
      self.Add(newHookCommand(*hook, [this]() -> WorldEnv& { return world(); }));
    }
    self.Add(newSkillOutputCommand());
    self.Add(newTCCPreflightCommand());
    self.Add(newDialStdioCommand(*this));
    self.Add(newAskpassCommand());
    self.Add(newSSHTunnelCommand(*this));
    self.Add(newAutostartStatusCommand(*this));
  };
  return internal;
}

}  // namespace internal::cli
