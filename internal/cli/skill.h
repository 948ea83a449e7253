// The "skill" commands: setting up coding agents to use Jov from the shell.
// The agent harness finds the agents, plans and writes; these commands pick
// the target, decide around a plan, and show plans and statuses to people
// (text) and to scripts (JSON).
//
//   jov skill status --json
//   jov skill setup --agent claude --session-naming
//   jov skill remove --dry-run
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"
#include "internal/agentharness/harness.h"
#include "internal/agentharness/plan.h"
#include "internal/cli/command/command.h"
#include "internal/jovskill/jovskill.h"

namespace internal::cli {

class App;

struct skillOptions {
  std::vector<std::string> agents;  // --agent, repeatable
  bool project = false;
  bool dryRun = false;
  bool force = false;
  bool sessionNaming = false;
  bool jsonOutput = false;
};

// The "skill" group and its commands.
std::unique_ptr<command::Command> newSkillCommand(App& app);

// The known IDs as a sentence: "claude, codex, opencode or pi".
std::string knownAgentIDs();
// The agents' display names joined by ", ".
std::string harnessNames(std::span<const agentharness::Harness> agents);
// "  <kind>  <change or state>  <detail>" in columns of 5 and 11, blanks at
// the end removed, with its newline.
std::string skillItemLine(std::string_view kind, std::string_view change, std::string_view detail);
// path with the home directory written "~"; in full when it is not below
// home, or home is empty.
std::string shortenHomePath(std::string_view path, std::string_view home);

// The advice after an install when "jov", which the agents' hooks and skill
// run by name, is not on env's PATH: the line that puts self's folder there.
// Empty when jov is found, or nothing was installed.
std::string skillPathNote(std::span<const agentharness::Step> steps, const agentharness::Env& env,
                          std::string_view self);

// The notes after a plan, each once, in the order first produced.
std::vector<std::string> skillPlanNotes(const agentharness::Plan& plan, bool dryRun, std::string_view home);
// A plan as people read it; home shortens paths and may be empty.
std::string renderSkillPlan(const agentharness::Plan& plan, bool dryRun, std::string_view home);
// A plan as scripts read it: every step, paths in full.
base::Result<std::string> renderSkillPlanJSON(const agentharness::Plan& plan, bool dryRun);
std::string renderSkillStatus(std::span<const jovskill::AgentStatus> statuses, agentharness::Scope scope,
                              std::string_view home);
base::Result<std::string> renderSkillStatusJSON(std::span<const jovskill::AgentStatus> statuses,
                                                agentharness::Scope scope);

}  // namespace internal::cli
