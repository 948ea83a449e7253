/*
 * Builds the command that resumes an agent's session and tells from a launch line whether there
 * was a session at all. Both rest on the trust rule, with NonSessionArg reading its answer out of
 * the rule's refusal where it can.
 */
#include "internal/agentharness/resume.h"

#include <algorithm>

#include "base/text/format.h"
#include "internal/programresume/trust/policy.h"

namespace internal::agentharness {

base::Result<std::vector<std::string>> Resume::Command(std::string_view sessionID,
                                                       std::span<const std::string> launch) const {
  auto filled = Rule.FillCommand(sessionID);
  if (!filled) return filled;
  auto withFlags = Rule.ResumeCommand(*filled, launch);
  if (!withFlags) return filled;
  return withFlags;
}

std::string Resume::NonSessionArg(std::span<const std::string> launch) const {
  // A launch line the rule accepts has nothing that marks it, so just a refusal is looked into.
  auto walked = Rule.KeptFlags(launch);
  if (walked) return "";
  const base::Error& err = walked.error();
  if (const auto* we = base::As<trust::WordError>(err)) return we->Word;
  const auto* fe = base::As<trust::FlagError>(err);
  if (!fe) return "";
  if (NonSessionFlags.contains(fe->Flag) && base::Is(fe->Err[0], trust::ErrFlagNotListed)) return fe->Flag;
  // The refusal named something else, and a marking argument may follow it, so the line is
  // searched again from after the program name.
  for (size_t i = 1; i < launch.size(); ++i) {
    const std::string& arg = launch[i];
    if (arg == "--") break;
    if (arg.starts_with("-")) {
      std::string_view name = arg;
      // "--print=x" is looked up as "--print"; an argument with a single dash is compared whole.
      if (arg.starts_with("--")) name = name.substr(0, name.find('='));
      if (NonSessionFlags.contains(std::string(name))) return std::string(name);
      continue;
    }
    if (std::find(Rule.Except.begin(), Rule.Except.end(), arg) != Rule.Except.end()) return arg;
  }
  return "";
}

bool Resume::CanReportFromHook() const { return Rule.Flags.has_value() && !NonSessionFlags.empty(); }

bool CanReportFromHook(const Resume* r) { return r != nullptr && r->CanReportFromHook(); }

base::Error Resume::Validate(std::string_view name) const {
  if (Rule.Name != name) {
    return base::New("rule is named " + base::Quote(Rule.Name) + ", want " + base::Quote(name));
  }
  // Compile takes a list of rules, so the single rule is passed as a span of one.
  trust::Compiled c = trust::Compile(std::span<const trust::Rule>(&Rule, 1), "");
  if (!c.errs.empty()) return base::Join(std::span<const base::Error>(c.errs));
  // NonSessionFlags is a map, so its names come in byte order.
  for (const auto& [flag, values] : NonSessionFlags) {
    if (Rule.Flags && Rule.Flags->contains(flag)) {
      return base::New("flag " + base::Quote(flag) + " is in both the rule and NonSessionFlags");
    }
  }
  return {};
}

}  // namespace internal::agentharness
