// The coding agents Jov knows, and the built-in trust rules that let a
// restored terminal start each agent again on the session it was running.
//
//   for (const trust::Rule& r : known::ResumeRules()) defaults["resume.trust." + r.Name] = *trust::EncodeRule(r);
//   known::NPMScripts("claude");  // {"@anthropic-ai/claude-code/cli.js"}
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agentharness/harness.h"
#include "internal/agentharness/resume.h"
#include "internal/programresume/trust/trust.h"

namespace internal::agentharness::known {

// The eight built-in rules: claude, codex, opencode, pi, gemini, copilot,
// crush, vibe. Each call returns the caller's own copies.
std::vector<programresume::trust::Rule> ResumeRules();

// The npm script paths that run the program (its name lower-cased first);
// empty for a program that has none.
std::vector<std::string> NPMScripts(std::string_view program);

// The resume record of an agent by its rule name; nullptr for none.
const Resume* ResumeOf(std::string_view name);

// The four agents Jov can set up: claude, codex, opencode, pi.
const std::vector<Harness>& Harnesses();
// The agent of that ID; nullptr for none.
const Harness* Lookup(std::string_view id);

// The built-in records that failed their check at start, one message each;
// they are left out of everything above.
const std::vector<std::string>& BrokenRecords();

}  // namespace internal::agentharness::known
