#include "internal/agentharness/known/known.h"

#include <map>

#include "base/log.h"
#include "base/text/case.h"
#include "internal/agentharness/known/tables.h"

namespace internal::agentharness::known {

namespace {

using trust::Action;
using trust::Values;

std::map<std::string, trust::Flag> flagTable(const std::vector<flagRow>& rows) {
  std::map<std::string, trust::Flag> out;
  for (const auto& row : rows) out[row.flag] = trust::Flag{row.action, row.values};
  return out;
}

std::map<std::string, trust::EnvVar> keep(std::string name) {
  return {{std::move(name), trust::EnvVar{Action::keep}}};
}

Resume record(std::string program, std::string literal, trust::Element id) {
  Resume r;
  r.Rule.Name = program;
  r.Rule.Command = {trust::Literal(program), trust::Literal(std::move(literal)), std::move(id)};
  return r;
}

struct table {
  std::vector<Resume> records;  // in rule order, the broken ones left out
  std::vector<std::string> broken;
};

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
    if (base::Error err = r.Validate(r.Rule.Name)) {
      t.broken.push_back(r.Rule.Name + ": " + err.message());
      base::Logger(base::LoggerOptions{})
          .Error("agentharness: internal error: built-in resume rule left out", {"rule", r.Rule.Name},
                 base::Err(err));
      continue;
    }
    t.records.push_back(std::move(r));
  }
  return t;
}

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
      if (r.NPMScripts.empty()) continue;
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

const Resume* ResumeOf(std::string_view name) {
  for (const auto& r : builtIn().records) {
    if (r.Rule.Name == name) return &r;
  }
  return nullptr;
}

const std::vector<std::string>& BrokenRecords() { return builtIn().broken; }

}  // namespace internal::agentharness::known
