/*
 * Builds the table of resume rules and of coding agents once per process, and answers look-ups in
 * it. The records are made and checked first; then each agent takes a copy of the surviving record
 * whose rule name equals its ID. An entry that fails its check leaves a message instead of a place
 * in the table. The public functions reach the table through builtIn(), so the first call to one
 * of them builds everything. The table isn't changed after that, which is why pointers and
 * references into it can be handed out.
 */
#include "internal/agentharness/known/known.h"

#include <map>

#include "base/log.h"
#include "base/text/case.h"
#include "internal/agentharness/known/tables.h"

namespace internal::agentharness::known {

namespace {

using trust::Action;
using trust::Values;

// A flag listed in two rows keeps the later row and raises no error, so each table must list a
// flag once.
std::map<std::string, trust::Flag> flagTable(const std::vector<flagRow>& rows) {
  std::map<std::string, trust::Flag> out;
  for (const auto& row : rows) out[row.flag] = trust::Flag{row.action, row.values};
  return out;
}

std::map<std::string, trust::EnvVar> keep(std::string name) {
  return {{std::move(name), trust::EnvVar{Action::keep}}};
}

// Builds the command shape that the records share: program, fixed word, session id. For example
// record("codex", "resume", trust::MatchUUID()) stands for "codex resume <uuid>". Flags, Except
// and Env stay as they are by default, and build() sets those a program needs.
Resume record(std::string program, std::string literal, trust::Element id) {
  Resume r;
  r.Rule.Name = program;
  r.Rule.Command = {trust::Literal(program), trust::Literal(std::move(literal)), std::move(id)};
  return r;
}

// ResumeOf and Lookup return pointers into these vectors, so nothing may be added or removed once
// build() has returned.
struct table {
  std::vector<Resume> records;  // in rule order, the broken ones left out
  std::vector<Harness> harnesses;
  std::vector<std::string> broken;
};

// An override pairs a variable with a directory below its value: {"XDG_CONFIG_HOME", "opencode"}
// with the variable at /xdg puts the base at /xdg/opencode instead of the one under the user's
// root.
Path user(std::string base, std::string rel, std::vector<Override> overrides = {}) {
  return Path{Scope::user, std::move(base), std::move(rel), std::move(overrides)};
}
Path project(std::string base, std::string rel) { return Path{Scope::project, std::move(base), std::move(rel), {}}; }

// Leaves Resume unset in each agent, because build() fills it from the records that passed their
// check. The order here is the order callers of Harnesses() see.
std::vector<Harness> harnesses() {
  std::vector<Harness> out;

  Harness claude;
  claude.ID = "claude";
  claude.Name = "Claude Code";
  claude.Programs = {"claude"};
  claude.InvokeFormat = "/%s";
  // One list serves the agent's directory, its skills and its user settings file, so the variable
  // moves the three together.
  const std::vector<Override> claudeHome = {{"CLAUDE_CONFIG_DIR", ""}};
  claude.Dirs = {user(".claude", "", claudeHome)};
  claude.SkillDirs = {user(".claude", "skills", claudeHome), project(".claude", "skills")};
  HookSupport claudeHooks;
  // A hook goes into the first file of the target's scope, so a second file of the same scope here
  // would not be reached by a plan.
  claudeHooks.Files = {user(".claude", "settings.json", claudeHome), project(".claude", "settings.local.json")};
  claudeHooks.Format = JSONHooks();
  claudeHooks.Events = {"SessionStart", "SessionEnd",    "UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop",
                        "SubagentStart", "SubagentStop", "PreCompact",       "PostCompact", "Notification"};
  claudeHooks.ExecForm = true;
  claude.Hooks = std::move(claudeHooks);
  claude.SharedProcesses = {{"bg-spare"}, {"--bg-pty-host"}};
  out.push_back(std::move(claude));

  Harness codex;
  codex.ID = "codex";
  codex.Name = "Codex";
  codex.Programs = {"codex"};
  codex.InvokeFormat = "$%s";
  const std::vector<Override> codexHome = {{"CODEX_HOME", ""}};
  codex.Dirs = {user(".codex", "", codexHome)};
  // Order matters: an install writes to the first directory of the scope, while a removal looks
  // through each of them. The shared .agents directory comes first here and for the two agents
  // below, so one installed copy serves the three.
  codex.SkillDirs = {user(".agents", "skills"), user(".codex", "skills", codexHome), project(".agents", "skills"),
                     project(".codex", "skills")};
  HookSupport codexHooks;
  codexHooks.Files = {user(".codex", "hooks.json", codexHome)};
  codexHooks.Format = JSONHooks();
  codexHooks.Events = {"SessionStart", "SessionEnd",  "UserPromptSubmit", "PreToolUse",   "PermissionRequest",
                       "PostToolUse",  "PreCompact",  "PostCompact",      "SubagentStart", "SubagentStop",
                       "Stop",         "Interrupt"};
  codexHooks.Approval = "/hooks";
  codexHooks.Positional = true;
  codexHooks.StatusNames = true;
  // Files above has no project entry, so a project hook is skipped for this agent, and this text
  // is the reason shown in place of the general one.
  codexHooks.SkipReasons = {{Scope::project,
                             "Codex runs a project's hooks only after the user trusts the project and each hook, so "
                             "set up hooks for your account instead"}};
  codex.Hooks = std::move(codexHooks);
  codex.SharedProcesses = {{"app-server"}};
  out.push_back(std::move(codex));

  // No InvokeFormat and no Hooks are set: Invocation gives an empty string for this agent, and
  // hooks planned for it are skipped.
  Harness opencode;
  opencode.ID = "opencode";
  opencode.Name = "OpenCode";
  opencode.Programs = {"opencode"};
  const std::vector<Override> opencodeHome = {{"OPENCODE_CONFIG_DIR", ""}, {"XDG_CONFIG_HOME", "opencode"}};
  opencode.Dirs = {user(".config/opencode", "", opencodeHome)};
  opencode.SkillDirs = {user(".agents", "skills"), user(".config/opencode", "skills", opencodeHome),
                        project(".agents", "skills"), project(".opencode", "skills")};
  out.push_back(std::move(opencode));

  Harness pi;
  pi.ID = "pi";
  pi.Name = "Pi";
  pi.Programs = {"pi"};
  pi.InvokeFormat = "/skill:%s";
  const std::vector<Override> piHome = {{"PI_CODING_AGENT_DIR", ""}};
  pi.Dirs = {user(".pi/agent", "", piHome)};
  pi.SkillDirs = {user(".agents", "skills"), user(".pi/agent", "skills", piHome), project(".agents", "skills"),
                  project(".pi", "skills")};
  out.push_back(std::move(pi));
  return out;
}

// Records are listed in the order ResumeRules() returns them, and the tests pick rules by that
// position.
table build() {
  std::vector<Resume> all;

  Resume claude = record("claude", "--resume", trust::MatchUUID());
  claude.Rule.Flags = flagTable(claudeFlags());
  claude.Rule.Except = {"mcp", "ultrareview", "attach", "agents"};
  claude.Rule.Env = keep("CLAUDE_CONFIG_DIR");
  for (const auto& row : claudeNonSessionFlags()) claude.NonSessionFlags[row.flag] = row.values;
  claude.NPMScripts = {"@anthropic-ai/claude-code/cli.js"};
  all.push_back(std::move(claude));

  Resume codex = record("codex", "resume", trust::MatchUUID());
  codex.Rule.Env = keep("CODEX_HOME");
  all.push_back(std::move(codex));

  // The id is matched with MatchID here, where the other records ask for a UUID.
  Resume opencode = record("opencode", "--session", trust::MatchID());
  opencode.Rule.Env = keep("OPENCODE_DB");
  all.push_back(std::move(opencode));

  Resume pi = record("pi", "--session", trust::MatchUUID());
  pi.Rule.Env = keep("PI_CODING_AGENT_DIR");
  pi.NPMScripts = {"@earendil-works/pi-coding-agent/dist/bundle/cli.js"};
  all.push_back(std::move(pi));

  Resume gemini = record("gemini", "--resume", trust::MatchUUID());
  gemini.Rule.Flags = flagTable(geminiFlags());
  gemini.Rule.Env = keep("GEMINI_CLI_HOME");
  gemini.NPMScripts = {"@google/gemini-cli/bundle/gemini.js", "@google/gemini-cli/dist/index.js"};
  all.push_back(std::move(gemini));

  Resume copilot = record("copilot", "--resume", trust::MatchUUID());
  copilot.Rule.Flags = flagTable(copilotFlags());
  copilot.Rule.Except = {"init", "workflow"};
  copilot.NPMScripts = {"@github/copilot/npm-loader.js", "@github/copilot/index.js"};
  all.push_back(std::move(copilot));

  Resume crush = record("crush", "--session", trust::MatchUUID());
  crush.Rule.Flags = flagTable(crushFlags());
  crush.Rule.Except = {"run", "server"};
  crush.Rule.Env = keep("CRUSH_DATA_DIR");
  all.push_back(std::move(crush));

  Resume vibe = record("vibe", "--resume", trust::MatchUUID());
  vibe.Rule.Flags = flagTable(vibeFlags());
  all.push_back(std::move(vibe));

  // A record that fails its own check is a fault of this table; the server
  // runs on without that rule instead of refusing to start.
  table t;
  for (auto& r : all) {
    // Validate compares the rule's name with the one passed in. Passing its own name makes that
    // comparison hold, so what remains is the check of the record itself.
    if (base::Error err = r.Validate(r.Rule.Name)) {
      t.broken.push_back(r.Rule.Name + ": " + err.message());
      base::Logger(base::LoggerOptions{})
          .Error("agentharness: internal error: built-in resume rule left out", {"rule", r.Rule.Name},
                 base::Err(err));
      continue;
    }
    t.records.push_back(std::move(r));
  }
  // Runs after the records are settled, so that an agent can't pick up a record that was left out.
  // The record is copied, not moved, because ResumeRules() and ResumeOf() still read it.
  for (auto& h : harnesses()) {
    for (const auto& r : t.records) {
      if (r.Rule.Name == h.ID) h.Resume = r;
    }
    if (base::Error err = h.Validate()) {
      t.broken.push_back(h.ID + ": " + err.message());
      base::Logger(base::LoggerOptions{})
          .Error("agentharness: internal error: built-in agent left out", {"agent", h.ID}, base::Err(err));
      continue;
    }
    t.harnesses.push_back(std::move(h));
  }
  return t;
}

// A function-local static is built on first use and by one thread only, so callers don't depend on
// the order in which globals are set up.
const table& builtIn() {
  static const table t = build();
  return t;
}

}  // namespace

std::vector<trust::Rule> ResumeRules() {
  std::vector<trust::Rule> out;
  for (const auto& r : builtIn().records) out.push_back(r.Rule);
  return out;
}

std::vector<std::string> NPMScripts(std::string_view program) {
  // Built on the first call; a function-local static is initialised once
  // even when several threads make that call together.
  static const auto scripts = [] {
    std::map<std::string, std::vector<std::string>, std::less<>> m;
    for (const auto& r : builtIn().records) {
      // A program without scripts gets no entry, so the look-up below gives an empty list for it,
      // as for an unknown program.
      if (r.NPMScripts.empty()) continue;
      // The first command element names the program. Each of its words becomes a lower-cased key,
      // and scripts are appended so that two records sharing a word would both be found.
      for (const auto& word : r.Rule.Command.front().Words()) {
        auto& entry = m[base::ToLowerSimple(word)];
        entry.insert(entry.end(), r.NPMScripts.begin(), r.NPMScripts.end());
      }
    }
    return m;
  }();
  auto it = scripts.find(base::ToLowerSimple(program));
  if (it == scripts.end()) return {};
  return it->second;
}

// The match is exact, unlike NPMScripts(), which ignores case.
const Resume* ResumeOf(std::string_view name) {
  for (const auto& r : builtIn().records) {
    if (r.Rule.Name == name) return &r;
  }
  return nullptr;
}

const std::vector<Harness>& Harnesses() { return builtIn().harnesses; }

// Having a resume rule is not enough to be found here: "gemini" has one but no agent, so it gives
// nullptr.
const Harness* Lookup(std::string_view id) {
  for (const auto& h : builtIn().harnesses) {
    if (h.ID == id) return &h;
  }
  return nullptr;
}

const std::vector<std::string>& BrokenRecords() { return builtIn().broken; }

}  // namespace internal::agentharness::known
