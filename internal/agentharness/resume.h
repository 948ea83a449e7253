// An agent's resume record: the trust rule that lets a restored terminal
// start the agent again on its session, the flags that mark a launch as no
// interactive session at all, and the npm scripts that run the agent under
// node.
//
//   auto cmd = rec.Command(sessionID, launchLine);  // claude --resume <id> --model opus
//   if (auto arg = rec.NonSessionArg(launchLine); !arg.empty()) ...  // "-p": not a session
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/programresume/trust/trust.h"

namespace internal::agentharness {

namespace trust = programresume::trust;

struct Resume {
  trust::Rule Rule;  // named after the agent
  // Flags whose presence means the launch is no interactive session; never
  // also in Rule.Flags.
  std::map<std::string, trust::Values> NonSessionFlags;
  // Script paths, relative to a node package directory, that run the agent.
  std::vector<std::string> NPMScripts;

  // The rule's pattern filled with the session ID, followed by the flags the
  // rule keeps from launch. A launch line the rule refuses gives the filled
  // pattern alone; only an ID that does not fit fails.
  base::Result<std::vector<std::string>> Command(std::string_view sessionID,
                                                 std::span<const std::string> launch) const;
  // The first argument of launch that marks it as no interactive session
  // (a non-session flag or an except word), or "".
  std::string NonSessionArg(std::span<const std::string> launch) const;
  // The session-start hook can feed a program-resume report for the agent.
  bool CanReportFromHook() const;
  // The record fits the agent of that ID and its rule compiles.
  base::Error Validate(std::string_view name) const;
};

// A missing record cannot report.
bool CanReportFromHook(const Resume* r);

}  // namespace internal::agentharness
