// What Jov installs into coding agents, and where: for each known agent a
// skill directory "jov" holding a short SKILL.md stub, and, where the agent
// runs command hooks, the session-start hook. Planning goes through the
// agent harness's planner, which writes nothing until the plan is applied.
//
//   JOV_ASSIGN_OR_RETURN(auto target, agentharness::UserTarget({}));
//   JOV_ASSIGN_OR_RETURN(auto plan, jovskill::Plan(target, agentharness::Action::install, {}, true));
//   JOV_CHECK_ERR(plan.Apply());
//   if (jovskill::NeedsSetup(jovskill::Status(target))) hint();
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"
#include "internal/agentharness/harness.h"
#include "internal/agentharness/plan.h"

namespace internal::jovskill {

// The skill's directory name, and the line of SKILL.md by which Jov knows
// the file for its own.
inline constexpr std::string_view kSkillName = "jov";
inline constexpr std::string_view kMarker =
    "<!-- Installed by \"jov skill setup\". Remove it with \"jov skill remove\". -->";

// An install with no agent named and none found; the IDs are those of the
// agent table, in its order.
inline constexpr base::Sentinel ErrNoSupportedAgent{
    "no supported agent found (name one of: claude, codex, opencode, pi)"};

struct Options {
  bool SessionNaming = false;  // the agent names each session after its task

  // The skill item: "jov" with SKILL.md (0644) rendered for these options.
  // Fails only when the embedded stub cannot be rendered.
  base::Result<std::shared_ptr<const agentharness::Skill>> Skill() const;
  // The stub's text for these options.
  base::Result<std::string> skillFile() const;

  friend bool operator==(const Options&, const Options&) = default;
};

// How a hook was called, from the command line of its hook entry.
struct Invocation {
  std::string Agent;  // the --agent value
  std::function<std::optional<std::string>(std::string_view)> Getenv;  // none: the process environment
  bool NoSessionNaming = false;  // "--feature-session-naming=false" was given
  base::Reader* Stdin = nullptr;  // the hook input; may be absent

  // The known agent Agent names; nullptr for none.
  const agentharness::Harness* Harness() const;
  std::string getenv(std::string_view name) const;
};

// A hook that setup installs and "jov __internal <Name>" runs.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::string_view Event() const = 0;
  // The entry for an agent on an operating system; none when the agent has
  // no such hook event, or cannot run it there.
  std::optional<agentharness::Hook> For(const agentharness::Harness& agent, std::string_view os,
                                        const Options& opts) const;
  virtual std::string_view Name() const = 0;
  // Does what the hook is for; writes its text to out.
  virtual base::Error Run(base::Writer& out, const Invocation& inv) const = 0;
  virtual std::string_view StatusMessage() const = 0;

  // The exec form on Windows for an agent that can run one, else build's.
  agentharness::Hook buildFor(const agentharness::Harness& agent, std::string_view os, const Options& opts) const;
  // The shell form: "/bin/sh -c '<marker> --agent <ID>[ ...] 2>/dev/null || true'".
  agentharness::Hook build(const agentharness::Harness& agent, const Options& opts) const;
  // "jov __internal <Name>", the text every entry's command line holds.
  std::string marker() const;
};

class hookBase : public Hook {
 public:
  hookBase(std::string name, std::string event, std::string status)
      : name_(std::move(name)), event_(std::move(event)), status_(std::move(status)) {}
  std::string_view Event() const override { return event_; }
  std::string_view Name() const override { return name_; }
  std::string_view StatusMessage() const override { return status_; }

 private:
  std::string name_;
  std::string event_;
  std::string status_;
};

// The hooks setup installs: the session-start hook alone.
const std::vector<const Hook*>& Hooks();
// The hook of that name; nullptr for none.
const Hook* HookNamed(std::string_view name);

// The known agent of a name, trimmed and lower-cased; nullptr for none.
const agentharness::Harness* Lookup(std::string_view name);
// The known IDs in table order, joined by ", ".
const std::string& KnownIDs();

// The agents to act on: the named ones (each once, in the order given);
// else every known agent for a removal, or those found for an install.
base::Result<std::vector<agentharness::Harness>> Harnesses(const agentharness::Target& target,
                                                          agentharness::Action action,
                                                          std::span<const std::string> names);

// Plans installing or removing the skill and hooks with one session-naming
// choice for every agent. An install with no names and no agent found puts
// the skill in the shared ".agents/skills" directory only.
base::Result<agentharness::Plan> Plan(const agentharness::Target& target, agentharness::Action action,
                                      std::span<const std::string> names, bool sessionNaming);
// Plans an install that keeps each agent's installed session-naming choice;
// an agent without a current skill gets naming on only when every agent
// that has one has it on.
base::Result<agentharness::Plan> PlanKeepOptions(const agentharness::Target& target,
                                                 std::span<const std::string> names);

// An agent's status and the options under which its skill was found current
// (naming off when it is current under neither).
struct AgentStatus {
  agentharness::Status Status;
  jovskill::Options Options;
};
// One per known agent, in table order.
std::vector<AgentStatus> Status(const agentharness::Target& target);
// Whether some agent found has its skill missing or outdated.
bool NeedsSetup(std::span<const AgentStatus> statuses);

// The skill guide for agents, with or without its session-naming section.
// A rendering error leaves whatever rendered before it.
std::string SkillOutput(bool sessionNaming);

}  // namespace internal::jovskill
