/*
 * Builds the skill and hook entries that Jov puts into coding agents, and turns them into plans
 * and status reports. Options render the skill's text, and Hook builds a command line for one
 * agent and operating system. Plan and PlanKeepOptions differ only in how they choose options per
 * agent; both go through one internal plan function, which settles the agents, plans the skill,
 * then adds the hooks. Status builds the same items and compares them with what is installed, so a
 * change to a rendered text or command also changes what counts as current. Nothing here applies a
 * plan; that is left to the caller.
 */
#include "internal/jovskill/jovskill.h"

#include <algorithm>
#include <cstdlib>

#include "base/text/case.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "internal/agentharness/known/known.h"
#include "internal/jovskill/session_start.h"
#include "internal/jovskill/templates.h"

namespace internal::jovskill {

namespace ah = ::internal::agentharness;

namespace {

constexpr std::chrono::seconds kHookTimeout{5};

// Starts with a space because it is appended straight to the marker. The naming flag appears only
// when naming is off: " --agent claude" with it on, " --agent claude
// --feature-session-naming=false" with it off. buildFor lists the same arguments one by one for
// Windows, so a new flag has to go in both places.
std::string agentPart(const ah::Harness& agent, const Options& opts) {
  std::string out = " --agent " + agent.ID;
  if (!opts.SessionNaming) out += " --feature-session-naming=false";
  return out;
}

}  // namespace

// Fails when the template is not available or does not execute. Text rendered before such an error
// is dropped, so a caller never gets half a stub.
base::Result<std::string> Options::skillFile() const {
  JOV_ASSIGN_OR_RETURN(const base::Template* t, embeddedTemplate("skill_file.md"));
  std::string out;
  JOV_CHECK_ERR(t->Execute(out, {{"SessionNaming", SessionNaming}}));
  return out;
}

base::Result<std::shared_ptr<const ah::Skill>> Options::Skill() const {
  JOV_ASSIGN_OR_RETURN(std::string file, skillFile());
  auto s = std::make_shared<ah::Skill>();
  s->Name = std::string(kSkillName);
  // FileTree files are written 0644.
  s->Files.Add("SKILL.md", std::move(file));
  s->Marker = std::string(kMarker);
  return std::shared_ptr<const ah::Skill>(std::move(s));
}

const ah::Harness* Invocation::Harness() const { return Lookup(Agent); }

// A Getenv function replaces the process environment completely: a name it does not know gives an
// empty string, with no second look in the real environment. Callers cannot tell an unset variable
// from an empty one.
std::string Invocation::getenv(std::string_view name) const {
  if (Getenv) return Getenv(name).value_or("");
  // A string_view need not end in a null character, which std::getenv requires, so the name is
  // copied first.
  const std::string n(name);
  const char* v = std::getenv(n.c_str());
  return v ? v : "";
}

std::string Hook::marker() const { return "jov __internal " + std::string(Name()); }

std::optional<ah::Hook> Hook::For(const ah::Harness& agent, std::string_view os, const Options& opts) const {
  if (!agent.Hooks || !agent.Hooks->Supports(Event())) return std::nullopt;
  // On Windows only the exec form will do. plan and Status call buildFor directly and handle this
  // case themselves.
  if (os == "windows" && !agent.Hooks->ExecForm) return std::nullopt;
  return buildFor(agent, os, opts);
}

// Starts from build's entry and replaces only the command and its arguments, so event, timeout,
// status message and marker are the same in both forms. An agent without ExecForm gets the shell
// form even on Windows; plan does not install that entry there, but still uses it to plan a
// removal.
ah::Hook Hook::buildFor(const ah::Harness& agent, std::string_view os, const Options& opts) const {
  if (os != "windows" || !agent.Hooks || !agent.Hooks->ExecForm) return build(agent, opts);
  ah::Hook h = build(agent, opts);
  h.Command = "jov";
  std::vector<std::string> args = {"__internal", std::string(Name()), "--agent", agent.ID};
  if (!opts.SessionNaming) args.push_back("--feature-session-naming=false");
  h.Args = std::move(args);
  return h;
}

ah::Hook Hook::build(const ah::Harness& agent, const Options& opts) const {
  ah::Hook h;
  h.Event = std::string(Event());
  // The redirection drops error messages, and "|| true" makes the command succeed even when jov
  // fails or is no longer installed, so the agent does not see a failed hook. Standard output
  // still gets through, since that is where the hook writes its text.
  h.Command = "/bin/sh -c '" + marker() + agentPart(agent, opts) + " 2>/dev/null || true'";
  h.Timeout = kHookTimeout;
  if (agent.Hooks && agent.Hooks->StatusNames) h.StatusMessage = std::string(StatusMessage());
  h.Marker = marker();
  return h;
}

// plan, Status and HookNamed all go through this list, so a hook added here is installed, removed,
// reported and found by name. The list lives as long as the program and holds plain pointers, so
// each hook must live as long.
const std::vector<const Hook*>& Hooks() {
  static const std::vector<const Hook*> hooks = {&sessionStart()};
  return hooks;
}

const Hook* HookNamed(std::string_view name) {
  for (const Hook* h : Hooks()) {
    if (h->Name() == name) return h;
  }
  return nullptr;
}

// " Claude " finds the ID "claude". Only the given name is lower-cased, so an ID in the table must
// be lower-case itself to be found. The result points into the table and is not the caller's to
// free.
const ah::Harness* Lookup(std::string_view name) {
  const std::string id = base::ToLowerSimple(base::TrimSpace(name));
  for (const auto& h : ah::known::Harnesses()) {
    if (h.ID == id) return &h;
  }
  return nullptr;
}

const std::string& KnownIDs() {
  static const std::string ids = [] {
    std::string out;
    for (const auto& h : ah::known::Harnesses()) {
      if (!out.empty()) out += ", ";
      out += h.ID;
    }
    return out;
  }();
  return ids;
}

base::Result<std::vector<ah::Harness>> Harnesses(const ah::Target& target, ah::Action action,
                                                 std::span<const std::string> names) {
  std::vector<ah::Harness> out;
  // Named agents are taken whether or not they are detected. The first unknown name fails the
  // whole call, even when the names before it were good.
  if (!names.empty()) {
    for (const std::string& name : names) {
      const ah::Harness* h = Lookup(name);
      if (h == nullptr) {
        return base::Unexpected(base::Errorf("unknown agent {} (known agents: {})", base::Quote(name), KnownIDs()));
      }
      // Compares IDs after the lookup, so "claude" and "Claude" together give one agent, at the
      // place of the first.
      if (std::none_of(out.begin(), out.end(), [&](const ah::Harness& o) { return o.ID == h->ID; })) {
        out.push_back(*h);
      }
    }
    return out;
  }
  // A removal takes in agents that are not detected, so that entries left behind by an agent since
  // uninstalled are covered too.
  if (action == ah::Action::remove) return ah::known::Harnesses();
  for (const auto& h : ah::known::Harnesses()) {
    if (target.Detected(h)) out.push_back(h);
  }
  if (out.empty()) return base::Unexpected(base::Error(ErrNoSupportedAgent));
  return out;
}

namespace {

using optionsOf = std::function<Options(const ah::Harness&)>;

// Takes over the steps only; whatever else the second plan holds is dropped with it.
void appendSteps(ah::Plan& into, ah::Plan&& from) {
  for (auto& s : from.Steps) into.Steps.push_back(std::move(s));
}

// The skill's steps: one plan per set of options, agents grouped by them.
base::Result<ah::Plan> planSkill(const ah::Target& target, ah::Action action, const std::vector<ah::Harness>& agents,
                                 const optionsOf& options) {
  // Even with no agents a plan comes back, for a skill with default options, which means naming
  // off.
  if (agents.empty()) {
    JOV_ASSIGN_OR_RETURN(auto skill, Options{}.Skill());
    const std::shared_ptr<const ah::Item> items[] = {skill};
    return target.Plan(action, {}, items);
  }
  // Each distinct set of options needs its own skill text and so its own plan. With agents A and C
  // naming sessions and B not, the groups are A, C and then B. A linear search is enough, because
  // Options has one flag and so at most two groups.
  std::vector<std::pair<Options, std::vector<ah::Harness>>> groups;
  for (const auto& a : agents) {
    const Options o = options(a);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == o; });
    if (it == groups.end()) {
      groups.push_back({o, {a}});
    } else {
      it->second.push_back(a);
    }
  }
  std::optional<ah::Plan> plan;
  for (const auto& [opts, members] : groups) {
    JOV_ASSIGN_OR_RETURN(auto skill, opts.Skill());
    const std::shared_ptr<const ah::Item> items[] = {skill};
    JOV_ASSIGN_OR_RETURN(ah::Plan p, target.Plan(action, members, items));
    if (!plan) {
      plan = std::move(p);
    } else {
      appendSteps(*plan, std::move(p));
    }
  }
  // Planning by group puts the steps in the order A, C, B; sorting brings back the agents' order
  // A, B, C. A step shared by several agents counts as its first one's, and a step with no agent,
  // or one not in the list, goes last. A single group keeps the planner's order.
  if (groups.size() > 1) {
    auto position = [&](const ah::Step& s) {
      if (s.Harnesses.empty()) return agents.size();
      for (size_t i = 0; i < agents.size(); ++i) {
        if (agents[i].ID == s.Harnesses.front().ID) return i;
      }
      return agents.size();
    };
    // The sort has to be stable, so that steps at the same position stay in the order the planner
    // gave them.
    std::stable_sort(plan->Steps.begin(), plan->Steps.end(),
                     [&](const ah::Step& a, const ah::Step& b) { return position(a) < position(b); });
  }
  return std::move(*plan);
}

base::Result<ah::Plan> plan(const ah::Target& target, ah::Action action, std::span<const std::string> names,
                            const optionsOf& options) {
  auto agents = Harnesses(target, action, names);
  if (!agents) {
    // Only this error leads on to the shared directory. An unknown agent name goes back to the
    // caller.
    if (!base::Is(agents.error(), ErrNoSupportedAgent)) return base::Unexpected(agents.error());
    // Nothing found: the skill goes where the agents that share one skill
    // directory read it, so an agent installed later finds it there.
    std::vector<ah::Harness> shared;
    for (const auto& h : ah::known::Harnesses()) {
      // Looks at an agent's first skill directory only; one that lists ".agents/skills" further
      // down is not counted. This branch returns before the hooks, so it plans the skill alone.
      if (!h.SkillDirs.empty() && h.SkillDirs.front().Base == ".agents" && h.SkillDirs.front().Rel == "skills") {
        shared.push_back(h);
      }
    }
    JOV_ASSIGN_OR_RETURN(ah::Plan out, planSkill(target, action, shared, options));
    out.HoldOnConflict();
    return out;
  }
  JOV_ASSIGN_OR_RETURN(ah::Plan out, planSkill(target, action, *agents, options));
  const std::string os = target.Env.OS();
  for (const auto& agent : *agents) {
    const Options opts = options(agent);
    for (const Hook* hook : Hooks()) {
      // buildFor is used instead of For, which gives no entry for some agents. Every pair of agent
      // and hook thus has an item for the planner.
      auto entry = std::make_shared<ah::Hook>(hook->buildFor(agent, os, opts));
      // Applies to installs only. A removal on Windows goes on to the planner below, so that an
      // entry already there can be taken out. The skipped step tells the user why this agent gets
      // no hook.
      if (os == "windows" && action == ah::Action::install && agent.Supports(hook->Event()) &&
          !agent.Hooks->ExecForm) {
        out.Steps.push_back(ah::Step{
            {agent},
            entry,
            {},
            ah::Change::skipped,
            agent.Name + " can only run hooks through a shell, and on Windows Jov's hooks run without one",
            false,
            {}});
        continue;
      }
      // Hooks are planned one agent at a time, because the command holds the agent's ID and so
      // differs for each.
      const ah::Harness one[] = {agent};
      const std::shared_ptr<const ah::Item> items[] = {entry};
      JOV_ASSIGN_OR_RETURN(ah::Plan p, target.Plan(action, one, items));
      appendSteps(out, std::move(p));
    }
  }
  // Each part was planned alone; a skill in the way holds back the hooks too.
  out.HoldOnConflict();
  return out;
}

// The state of an agent's skill: its first item of kind skill.
ah::State skillStateOf(const ah::Status& st) {
  for (const auto& item : st.Items) {
    if (item.Item && item.Item->Kind() == ah::Kind::skill) return item.State;
  }
  return ah::State{};
}

}  // namespace

base::Result<ah::Plan> Plan(const ah::Target& target, ah::Action action, std::span<const std::string> names,
                            bool sessionNaming) {
  const Options opts{sessionNaming};
  return plan(target, action, names, [opts](const ah::Harness&) { return opts; });
}

base::Result<ah::Plan> PlanKeepOptions(const ah::Target& target, std::span<const std::string> names) {
  std::vector<std::pair<std::string, Options>> kept;
  for (const AgentStatus& st : Status(target)) {
    // Only a skill that is current shows which choice was made. A missing or outdated one matches
    // neither rendering and is left out, so its agent falls under the common choice below.
    if (skillStateOf(st.Status) == ah::State::current) kept.push_back({st.Status.Harness.ID, st.Options});
  }
  // all_of is true for an empty list, so without the first test an install with nothing current
  // would turn naming on. If claude has it on and codex off, an agent without a current skill gets
  // it off.
  const bool allOn = !kept.empty() && std::all_of(kept.begin(), kept.end(), [](const auto& k) {
    return k.second.SessionNaming;
  });
  return plan(target, ah::Action::install, names, [kept, allOn](const ah::Harness& h) {
    for (const auto& [id, opts] : kept) {
      if (id == h.ID) return opts;
    }
    return Options{allOn};
  });
}

std::vector<AgentStatus> Status(const ah::Target& target) {
  std::vector<AgentStatus> out;
  const std::string os = target.Env.OS();
  auto items = [&](const ah::Harness& agent, const Options& opts) {
    std::vector<std::shared_ptr<const ah::Item>> list;
    auto skill = opts.Skill();
    // Without a stub to compare with, the skill reads as not current; the
    // template's fault is logged where it was parsed.
    if (skill) list.push_back(*skill);
    for (const Hook* hook : Hooks()) list.push_back(std::make_shared<ah::Hook>(hook->buildFor(agent, os, opts)));
    return list;
  };
  for (const auto& agent : ah::known::Harnesses()) {
    const ah::Harness one[] = {agent};
    AgentStatus as;
    // The choice is not read from a setting but found by comparison: the items are rendered with
    // naming off, and if that skill is not current, with naming on. When neither matches, the
    // status from the first comparison stays and the options say off.
    auto off = items(agent, Options{false});
    as.Status = target.Status(one, off).front();
    if (skillStateOf(as.Status) != ah::State::current) {
      auto on = items(agent, Options{true});
      ah::Status withNaming = target.Status(one, on).front();
      if (skillStateOf(withNaming) == ah::State::current) {
        as.Status = std::move(withNaming);
        as.Options.SessionNaming = true;
      }
    }
    // The entry compared above was the shell form, which is not installed on Windows, so what was
    // found for it means nothing. The path and error are cleared along with the state, so that no
    // stale detail is shown beside "unsupported".
    if (os == "windows" && (!agent.Hooks || !agent.Hooks->ExecForm)) {
      for (auto& item : as.Status.Items) {
        if (item.Item && item.Item->Kind() == ah::Kind::hook) {
          item.State = ah::State::unsupported;
          item.Path.clear();
          item.Err = {};
        }
      }
    }
    out.push_back(std::move(as));
  }
  return out;
}

// Hooks do not count, and neither does an agent that is not detected. One detected agent with a
// missing or outdated skill is enough.
bool NeedsSetup(std::span<const AgentStatus> statuses) {
  for (const AgentStatus& st : statuses) {
    if (!st.Status.Detected) continue;
    const ah::State s = skillStateOf(st.Status);
    if (s == ah::State::missing || s == ah::State::outdated) return true;
  }
  return false;
}

std::string SkillOutput(bool sessionNaming) {
  auto t = embeddedTemplate("skill_output.md");
  // A missing template gives an empty guide, not an error, so callers have no failure to handle.
  if (!t) return "";
  std::string out;
  // The guide is printed whatever a rendering error leaves; the error was a
  // fault of this build and is logged by the template's parse or here.
  (void)(*t)->Execute(out, {{"SessionNaming", sessionNaming}, {"DocsURL", std::string(JOV_DOCS_URL)}});
  return out;
}

}  // namespace internal::jovskill
