/*
 * Checks the exact text, depth and order of what a compiled set says about itself. Most cases
 * build settings through the fixture's Lines, which runs init.lua lines over the built-in
 * defaults, while shapes that path does not give are made by hand with UserRule. The set is then
 * compiled and its description compared line by line, often after ruleLines has cut out a single
 * rule. The line numbers given to the fixture come back as "init.lua:N" in the expected text, so
 * changing one means changing both.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/programresume/resumerules/fixture_test.h"

namespace internal::programresume::resumerules {
namespace {

using testing::At;
using testing::Lines;
using testing::UserRule;

// The lines of one rule, from its heading to the next heading.
std::vector<Line> ruleLines(const std::vector<Line>& all, std::string_view name) {
  std::vector<Line> out;
  bool in = false;
  for (const Line& l : all) {
    // The " (" after the name keeps a rule whose name merely starts the same from matching. Each
    // heading decides anew, so the "not in force:" heading ends the last rule too.
    if (l.Depth == 0) in = l.Text.starts_with(std::string(name) + " (");
    if (in) out.push_back(l);
  }
  return out;
}

TEST(Describe, IncompleteAndEmpty) {
  // Even with no settings, an incomplete set gives its notice and nothing else.
  EXPECT_EQ(Compile(settings::Resolved(), true, "")->Describe(),
            (std::vector<Line>{{0,
                                "The file stopped with an error before its end, so none of these rules trusts "
                                "anything until it runs to the end."}}));
  // With no rules and no omissions there is not even a "not in force:" heading.
  EXPECT_TRUE(Compile(settings::Resolved(), false, "")->Describe().empty());
}

TEST(Describe, BuiltInRuleUnchanged) {
  auto set = Lines().Compile();
  // No member line touched codex, so no part carries a source, and its missing dir, except, flags,
  // detect and run leave no line.
  EXPECT_EQ(ruleLines(set->Describe(), "codex"),
            (std::vector<Line>{{0, "codex (built in)"}, {1, "command: codex resume <uuid>"}, {1, "env: keeps CODEX_HOME"}}));
  const auto claude = ruleLines(set->Describe(), "claude");
  // Stops the test here if lines are missing, since the indexes below would run past the end.
  ASSERT_GE(claude.size(), 4u);
  EXPECT_EQ(claude[0], (Line{0, "claude (built in)"}));
  EXPECT_EQ(claude[1], (Line{1, "command: claude --resume <uuid>"}));
  EXPECT_EQ(claude[2].Text.substr(0, 7), "except:");
  // The counts are matched as any number, so the built-in flag list can grow or shrink without
  // breaking this test.
  EXPECT_THAT(claude[3].Text, ::testing::MatchesRegex("flags: [0-9]+ kept, [0-9]+ dropped"));
  for (const Line& l : claude) EXPECT_EQ(l.Text.find("init.lua"), std::string::npos) << l.Text;
}

TEST(Describe, ChangedBuiltInRule) {
  auto set = Lines()
                 .Set(12, "resume.trust.claude.dir", R"("~/code")")
                 .Set(13, "resume.trust.claude.flags.--model", R"({"1":"keep","values":1})")
                 .Set(14, "resume.trust.claude.env.NAME", "false")
                 .Set(15, "resume.trust.claude.flags.--nope", "false")
                 .Set(16, "resume.trust.claude.flags.--verbose", R"("drop")")
                 .Set(17, "resume.trust.claude.env.CLAUDE_CONFIG_DIR", R"("drop")")
                 .Compile();
  const auto claude = ruleLines(set->Describe(), "claude");
  // The heading and the five change lines make at least six; taking the last five below relies on
  // it.
  ASSERT_GE(claude.size(), 6u);
  // The directory comes right after the command, ahead of the built-in except line, because the
  // order of parts is fixed and does not follow the lines of init.lua.
  EXPECT_EQ(claude[2], (Line{1, "dir: ~/code (init.lua:12)"}));
  // No env line: the rule now keeps nothing and no line changed env whole.
  for (const Line& l : claude) EXPECT_FALSE(l.Text.starts_with("env:")) << l.Text;
  // After every other line; in the order of the setting's member lines,
  // which the settings model gives removals first.
  const std::vector<Line> changes(claude.end() - 5, claude.end());
  EXPECT_THAT(changes, ::testing::UnorderedElementsAre(Line{2, "--model kept, takes 1 value (init.lua:13)"},
                                                       Line{2, "NAME removed (init.lua:14)"},
                                                       Line{2, "--nope removed (init.lua:15)"},
                                                       Line{2, "--verbose dropped (init.lua:16)"},
                                                       Line{2, "CLAUDE_CONFIG_DIR dropped (init.lua:17)"}));
}

TEST(Describe, UserRuleParts) {
  // With the defaults off, the three user rules are the ones in force: dev fills in the parts,
  // plain turns them off one by one, and det has a flag but no member lines.
  auto set =
      Lines()
          .Set(3, "resume.defaults", "false")
          .Set(4, "resume.trust.dev",
               R"({"command":["npm",["run","start"],{"match":"under","dir":"~/w"}],"dir":["~/a","/b c"],)"
               R"("except":["x"],"flags":{"-a":"keep","-b":"keep","-c":"keep"},"env":{"B":"keep","A":"keep","C":"drop"},)"
               R"("detect":true,"run":["npm","run","my dev"]})")
          .Set(5, "resume.trust.dev.flags.-a", R"({"1":"keep","values":"many"})")
          .Set(6, "resume.trust.dev.run", R"(["npm","run","my dev"])")
          .Set(7, "resume.trust.dev.flags.-z", R"("keep")")
          .Set(8, "resume.trust.plain", R"({"command":["p"]})")
          .Set(9, "resume.trust.plain.detect", "false")
          .Set(10, "resume.trust.plain.dir", "false")
          .Set(11, "resume.trust.plain.run", "false")
          .Set(12, "resume.trust.plain.flags", "{}")
          .Set(13, "resume.trust.plain.except", "false")
          .Set(14, "resume.trust.det", R"({"command":["d"],"detect":true,"flags":{"-q":{"1":"drop","values":"optional"}}})")
          .Compile();
  const auto lines = set->Describe();
  EXPECT_EQ(ruleLines(lines, "dev"),
            (std::vector<Line>{{0, "dev (init.lua:4)"},
                               {1, "command: npm <one of run, start> <path under ~/w>"},
                               {1, "dir: ~/a, \"/b c\""},
                               {1, "except: x"},
                               {1, "flags: 4 kept"},
                               {1, "env: keeps A, B"},
                               {1, "detect: resumes without a report"},
                               {1, "run: npm run \"my dev\" (init.lua:6)"},
                               {2, "-a kept, takes any number of values (init.lua:5)"},
                               {2, "-z kept (init.lua:7)"}}))
      << "flags keep -z too, set at line 7";
  EXPECT_EQ(ruleLines(lines, "plain"),
            (std::vector<Line>{{0, "plain (init.lua:8)"},
                               {1, "command: p"},
                               {1, "dir: any directory (init.lua:10)"},
                               {1, "except: none (init.lua:13)"},
                               {1, "flags: none may be given (init.lua:12)"},
                               {1, "detect: off (init.lua:9)"},
                               {1, "run: the command it detected (init.lua:11)"}}));
  // The flags map has an entry, though a dropped one, so the detect line goes without "if started
  // with no flags". The optional value of -q is not told, since that text belongs to change lines.
  EXPECT_EQ(ruleLines(lines, "det"), (std::vector<Line>{{0, "det (init.lua:14)"},
                                                        {1, "command: d"},
                                                        {1, "flags: 1 dropped"},
                                                        {1, "detect: resumes without a report"}}));
}

TEST(Describe, FlagChangeLookups) {
  // Hand-made member lines: a part of a flag's entry, a refused flag, a
  // change of no known part, and an unknown source.
  settings::Setting s = UserRule("r", R"({"command":["r"],"flags":{"--m":{"1":"keep","values":"optional"}},"detect":true})", 1,
                                 {{"resume.trust.r.flags.--m.values", At(2)},
                                  {"resume.trust.r.flags.--gone", At(3)},
                                  {"resume.trust.r.flags.--x.y", At(4), true},
                                  {"resume.trust.r.label", At(5)},
                                  {"resume.trust.r.detect", {}}});
  auto set = Compile(settings::Resolved::Of({s}), false, "");
  // "--m.values" is not a flag of the rule, so it is cut to "--m", whose entry supplies the words.
  // "--gone" and "--x" are not found either way; only the second line is marked as removed. The
  // detect member has an empty source, so its line has no suffix.
  EXPECT_EQ(set->Describe(), (std::vector<Line>{{0, "r (init.lua:1)"},
                                                {1, "command: r"},
                                                {1, "flags: 1 kept"},
                                                {1, "detect: resumes without a report"},
                                                {2, "--m kept, takes an optional value (init.lua:2)"},
                                                {2, "--gone refused (init.lua:3)"},
                                                {2, "--x removed (init.lua:4)"},
                                                {2, "label set (init.lua:5)"}}))
      << "the label line makes the rule a mistake? "
      << (set->Diagnostics().empty() ? "" : set->Diagnostics()[0].Message);
}

TEST(Describe, NotInForce) {
  // One rule for each reason: bad has an unknown member, claude is removed by a line, and the
  // remaining built-in rules fall to resume.defaults.
  auto set = Lines()
                 .Set(3, "resume.defaults", "false")
                 .Set(4, "resume.trust.bad", R"({"command":["x"],"oops":1})")
                 .Set(6, "resume.trust.claude", "false")
                 .Compile();
  auto lines = set->Describe();
  auto at = std::find(lines.begin(), lines.end(), Line{0, "not in force:"});
  // Without the heading, the range starting one past it would be invalid.
  ASSERT_NE(at, lines.end());
  // claude is told as removed and so is missing from the list of rules that are off. That list
  // comes last, although some of its names sort before others above it.
  EXPECT_EQ(std::vector<Line>(at + 1, lines.end()),
            (std::vector<Line>{{1, "bad left out for a mistake, see the warning for init.lua:4"},
                               {1, "claude removed at init.lua:6"},
                               {1, "codex, copilot, crush, gemini, opencode, pi and vibe off because "
                                   "resume.defaults is false at init.lua:3"}}));

  // Made by hand so that the names in the joined line are the test's own and do not depend on
  // which rules are built in.
  settings::Setting defaults;
  defaults.Key = "resume.defaults";
  defaults.RegisteredKey = "resume.defaults";
  defaults.Value = "false";
  defaults.Source = At(3);
  std::vector<settings::Setting> three{defaults};
  for (std::string name : {"a", "b", "c"}) {
    settings::Setting s = UserRule(name, R"({"command":["x"]})", 0);
    s.Layer = "default";
    three.push_back(s);
  }
  lines = Compile(settings::Resolved::Of(three), false, "")->Describe();
  EXPECT_EQ(lines, (std::vector<Line>{{0, "not in force:"},
                                      {1, "a, b and c off because resume.defaults is false at init.lua:3"}}));
  // Leaves the defaults setting and rule a, to check that a single name is written without a comma
  // or "and".
  three.resize(2);
  lines = Compile(settings::Resolved::Of(three), false, "")->Describe();
  EXPECT_EQ(lines.back(), (Line{1, "a off because resume.defaults is false at init.lua:3"}));
}

}  // namespace
}  // namespace internal::programresume::resumerules
