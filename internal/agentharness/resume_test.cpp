/*
 * Checks how a Resume validates its rule and when it can report from a hook, starting from a valid
 * sample() that the cases then spoil.
 */
#include "internal/agentharness/resume.h"

#include <gtest/gtest.h>

namespace internal::agentharness {
namespace {

using Words = std::vector<std::string>;

Resume sample() {
  Resume r;
  r.Rule.Name = "tool";
  r.Rule.Command = {trust::Literal("tool"), trust::Literal("--resume"), trust::MatchUUID()};
  r.Rule.Flags = std::map<std::string, trust::Flag>{{"--model", {trust::Action::keep, trust::Values::one}},
                                                    {"--resume", {trust::Action::drop, trust::Values::optional}}};
  r.Rule.Except = {"mcp"};
  r.NonSessionFlags = {{"-p", trust::Values::none}, {"--output-format", trust::Values::one}};
  return r;
}

TEST(Resume, ValidateAndCanReport) {
  Resume r = sample();
  EXPECT_FALSE(r.Validate("tool"));
  EXPECT_EQ(r.Validate("other").message(), "rule is named \"tool\", want \"other\"");
  // sample() already lists this flag in Rule.Flags, so adding it here makes the two tables
  // overlap.
  r.NonSessionFlags["--model"] = trust::Values::one;
  EXPECT_EQ(r.Validate("tool").message(), "flag \"--model\" is in both the rule and NonSessionFlags");
  Resume broken = sample();
  broken.Rule.Command.clear();
  // Command and Dirs are both altered, and the expected message names the command, which fixes
  // what is reported first.
  broken.Rule.Dirs = {"relative"};
  EXPECT_EQ(broken.Validate("tool").message(), "resume.trust.tool: command is empty");
  EXPECT_TRUE(sample().CanReportFromHook());
  Resume noTable = sample();
  // reset() removes the table itself instead of leaving an empty one.
  noTable.Rule.Flags.reset();
  EXPECT_FALSE(noTable.CanReportFromHook());
  EXPECT_FALSE(CanReportFromHook(nullptr));
}

}  // namespace
}  // namespace internal::agentharness
