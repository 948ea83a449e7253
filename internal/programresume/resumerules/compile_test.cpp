/*
 * Checks how resume settings compile into a rule set: which rules are in force, which are omitted
 * and why, and which warnings come out, with the line that each one blames. Many tests queue
 * setting lines on a Lines value and call its Compile; where a test needs a value, layer or source
 * of its own choosing, it builds settings::Resolved by hand and calls Compile directly. Results
 * are mostly compared as whole ordered lists, so a change in order or wording fails a test just as
 * a missing rule does. The rules from agentharness::known and the decoded builtIns() table serve
 * as the baseline.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agentharness/known/known.h"
#include "internal/programresume/resumerules/fixture_test.h"
#include "internal/programresume/resumerules/internal.h"

namespace internal::programresume::resumerules {
namespace {

using testing::At;
using testing::Lines;
using testing::Messages;
using testing::RuleNames;
using testing::Sources;
using testing::UserRule;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sorted because callers compare it with lists that the set gives in name order.
std::vector<std::string> builtInNames() {
  std::vector<std::string> out;
  for (const auto& r : agentharness::known::ResumeRules()) out.push_back(r.Name);
  std::sort(out.begin(), out.end());
  return out;
}

// Gives 0 both for an unknown name and for a rule with no flag table, so a caller that needs a
// real count has to check it first.
size_t builtInFlags(std::string_view name) {
  for (const auto& r : agentharness::known::ResumeRules()) {
    if (r.Name == name) return r.Flags ? r.Flags->size() : 0;
  }
  return 0;
}

TEST(Compile, BuiltInRulesApplyUnlessDefaultsAreFalse) {
  const auto names = builtInNames();
  // Other tests rest on this count: 7 rules are left when one is removed, 9 when the user adds
  // one. A new built-in rule means updating those numbers too.
  ASSERT_EQ(names.size(), 8u);
  for (std::string_view value : {"", "true"}) {
    SCOPED_TRACE(value);
    Lines lines;
    // With the empty value no line is set at all, so that pass covers the setting being absent,
    // not being set to an empty text.
    if (!value.empty()) lines.Set(3, "resume.defaults", value);
    auto set = lines.Compile();
    EXPECT_EQ(RuleNames(*set), names);
    EXPECT_THAT(set->Omitted(), IsEmpty());
    EXPECT_THAT(Messages(*set), IsEmpty());
    ASSERT_NE(set->Policy(), nullptr);
    // The policy has to carry the same names in the same order as the set, not just the same
    // number of rules.
    EXPECT_EQ(set->Policy()->Names(), names);
    for (const Rule& r : set->Rules()) {
      EXPECT_TRUE(r.BuiltIn());
      EXPECT_EQ(r.Origin(), "built in");
    }
  }
  // A value no line can give, with space around it, is still not false.
  settings::Setting spaced;
  // Built by hand, since the test wants the spaces to reach Compile exactly as written.
  spaced.Key = "resume.defaults";
  spaced.RegisteredKey = "resume.defaults";
  spaced.Value = " true ";
  // Of receives just these two settings and no default layer, so no built-in rule can appear. The
  // user's rule a has to stay in force with either value.
  auto set = Compile(settings::Resolved::Of({spaced, UserRule("a", R"({"command":["a"]})", 4)}), false, "");
  EXPECT_EQ(RuleNames(*set), std::vector<std::string>{"a"});
  spaced.Value = " false\n";
  set = Compile(settings::Resolved::Of({spaced, UserRule("a", R"({"command":["a"]})", 4)}), false, "");
  EXPECT_EQ(RuleNames(*set), std::vector<std::string>{"a"});
}

// The built-in rules are taken as they are, not decoded from the default
// layer: each must be exactly what its entry decodes to.
TEST(Compile, EachBuiltInRuleIsWhatItsDefaultEntryDecodesTo) {
  // Defaults can fail, so the result is asserted before it is dereferenced.
  auto layer = settingkeys::Defaults();
  ASSERT_TRUE(layer) << layer.error().message();
  size_t rules = 0;
  for (const settings::Entry& e : (*layer)->Entries) {
    // Keys outside the trust prefix are no rules. What follows the prefix is the rule's name,
    // which is also its key in builtIns().
    if (!e.Key.starts_with(kTrustPrefix)) continue;
    const std::string name = e.Key.substr(kTrustPrefix.size());
    SCOPED_TRACE(name);
    ++rules;
    auto decoded = trust::DecodeRule(name, e.Value);
    ASSERT_TRUE(decoded) << decoded.error().message();
    // Asserted, not expected, because at() throws on a name that isn't in the table.
    ASSERT_TRUE(builtIns().contains(name));
    EXPECT_EQ(builtIns().at(name), *decoded);
  }
  // The loop shows that each default entry has a built-in rule. Equal counts close the other
  // direction: no built-in rule is without an entry.
  EXPECT_EQ(rules, builtIns().size());
  EXPECT_EQ(rules, builtInNames().size());
}

// A built-in rule already decoded is reused only for the very text it was
// decoded from: a rule a member line changed, or another text under a
// built-in rule's name and layer, is what its own setting says.
TEST(Compile, EachRuleIsWhatItsOwnSettingHolds) {
  // One member line over a shipped rule: --model goes from keep to drop, and the rest of claude
  // stays as it was.
  auto set = Lines().Set(4, "resume.trust.claude.flags.--model", R"("drop")").Compile();
  // Points into the set's own rules, so set must not be replaced while claude is in use.
  const Rule* claude = nullptr;
  for (const Rule& r : set->Rules()) {
    if (r.Name == "claude") claude = &r;
  }
  ASSERT_NE(claude, nullptr);
  ASSERT_TRUE(claude->Flags);
  EXPECT_EQ(claude->Flags->at("--model"), (trust::Flag{trust::Action::drop, trust::Values::one}));
  // The change has to land in this set's rule alone. If it reached the shared table, each later
  // compile in the process would see drop as well.
  EXPECT_EQ(builtIns().at("claude").Flags->at("--model").Action, trust::Action::keep);
  // Changing a member doesn't make the rule the user's; it still counts as built in.
  EXPECT_TRUE(claude->BuiltIn());

  // Every rule left as shipped is the built-in one.
  for (const Rule& r : set->Rules()) {
    // claude was changed above, so comparing it with the table would fail.
    if (r.Name == "claude") continue;
    SCOPED_TRACE(r.Name);
    EXPECT_EQ(r.Command, builtIns().at(r.Name).Command);
    EXPECT_EQ(r.Flags, builtIns().at(r.Name).Flags);
    EXPECT_EQ(r.Env, builtIns().at(r.Name).Env);
  }

  // Each case puts foreign text under the name claude in the default layer. If the decoded rule
  // were reused by name alone, the first case would give claude's usual command instead of
  // "other", and the second would give a rule where a missing command must lose it with one
  // diagnostic.
  struct textCase {
    const char* name;
    const char* value;
    std::vector<std::string> rules;
    size_t diagnostics;
  };
  const textCase cases[] = {
      {"another command", R"({"command":["other"]})", {"claude"}, 0},
      {"no command", R"({"dir":"/x"})", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings::Setting shipped = UserRule("claude", c.value, 0);
    // Layer and source are overwritten so that the setting looks shipped; the name and the layer
    // then match a built-in rule and only the text differs.
    shipped.Layer = "default";
    shipped.Source = overlay::Source{"default", 0};
    auto got = Compile(settings::Resolved::Of({shipped}), false, "");
    EXPECT_EQ(RuleNames(*got), c.rules);
    EXPECT_EQ(got->Diagnostics().size(), c.diagnostics);
    // The case without a command leaves no rule to index.
    if (!got->Rules().empty()) {
      ASSERT_EQ(got->Rules()[0].Command.size(), 1u);
      // A plain string in a command is held as a list of alternatives with one item.
      EXPECT_EQ(got->Rules()[0].Command[0].alts, std::vector<std::string>{"other"});
    }
  }
}

TEST(Compile, DefaultsOff) {
  auto set = Lines().Set(3, "resume.defaults", "false").Compile();
  EXPECT_THAT(set->Rules(), IsEmpty());
  EXPECT_THAT(Messages(*set), IsEmpty());
  std::vector<Omission> want;
  for (const auto& n : builtInNames()) want.push_back(Omission{n, "defaults_off", At(3)});
  EXPECT_EQ(std::vector<Omission>(set->Omitted().begin(), set->Omitted().end()), want);
  // Kept environment names come from rules in force, so with no rules there are none.
  EXPECT_THAT(set->KeptEnvNames(), IsEmpty());

  // A built-in rule changed member by member stays built in and goes with
  // the rest; each member line is told so. One set whole is the user's.
  set = Lines()
            .Set(3, "resume.defaults", "false")
            .Set(4, "resume.trust.claude.flags.--model", R"("drop")")
            .Set(5, "resume.trust.claude.dir", R"("~/code")")
            .Set(6, "resume.trust.codex", R"({"command":["codex","resume",{"match":"uuid"}]})")
            .Compile();
  EXPECT_EQ(RuleNames(*set), std::vector<std::string>{"codex"});
  EXPECT_EQ(set->Rules()[0].Origin(), "init.lua:6");
  EXPECT_FALSE(set->Rules()[0].BuiltIn());
  EXPECT_THAT(Messages(*set),
              ElementsAre("setting: resume.trust.claude.flags.--model changes a rule built into Jov, but "
                          "resume.defaults is false, so the rule is not in force. Set the whole rule to keep it",
                          "setting: resume.trust.claude.dir changes a rule built into Jov, but resume.defaults is "
                          "false, so the rule is not in force. Set the whole rule to keep it"));
  // Each member line gets its own warning, though both concern the same rule.
  EXPECT_THAT(Sources(*set), ElementsAre("init.lua:4", "init.lua:5"));
  for (const auto& d : set->Diagnostics()) EXPECT_EQ(d.Severity, ::sdk::apitypes::DiagnosticSeverityWarning);
  EXPECT_EQ(set->Omitted()[0], (Omission{"claude", "defaults_off", At(3)}));
  // 8 built-in rules less codex, which the user now owns.
  EXPECT_EQ(set->Omitted().size(), 7u);
}

TEST(Compile, RemovedRulesAndMembers) {
  auto set = Lines()
                 .Set(3, "resume.defaults", "false")
                 .Set(4, "resume.trust.claude", "false")
                 .Set(5, "resume.trust.codex.dir", "false")
                 .Compile();
  std::vector<Omission> claude;
  for (const auto& o : set->Omitted()) {
    if (o.Name == "claude") claude.push_back(o);
  }
  EXPECT_EQ(claude, std::vector<Omission>{(Omission{"claude", "removed", At(4)})});
  // One omission for each of the 8 built-in rules: claude as removed, the other 7 through the
  // defaults. Removing codex's dir adds none.
  EXPECT_EQ(set->Omitted().size(), 8u);

  // With the defaults on: only the removed rule is out, the removed member
  // is no omission.
  set = Lines().Set(4, "resume.trust.claude", "false").Set(5, "resume.trust.codex.dir", "false").Compile();
  EXPECT_EQ(std::vector<Omission>(set->Omitted().begin(), set->Omitted().end()),
            std::vector<Omission>{(Omission{"claude", "removed", At(4)})});
  // 8 less claude; codex stays in force without its dir.
  EXPECT_EQ(set->Rules().size(), 7u);
  EXPECT_THAT(Messages(*set), IsEmpty());
}

TEST(Compile, OmissionsByNameInTheOrderFound) {
  // b removed, a a mistake: a comes first. Two of one name keep their order.
  auto resolved = settings::Resolved::Of({UserRule("a", R"({"dir":"/x"})", 7), UserRule("c", "[]", 9)},
                                         {settings::RemovedItem{"resume.trust.b", At(8), "init.lua"},
                                          settings::RemovedItem{"resume.trust.c", At(2), "init.lua"},
                                          settings::RemovedItem{"resume.trust.x.dir", At(3), "init.lua"},
                                          settings::RemovedItem{"resume.trust.", At(4), "init.lua"}});
  auto set = Compile(resolved, false, "");
  EXPECT_EQ(std::vector<Omission>(set->Omitted().begin(), set->Omitted().end()),
            (std::vector<Omission>{{"a", "mistake", At(7)}, {"b", "removed", At(8)}, {"c", "mistake", At(9)},
                                   {"c", "removed", At(2)}}));
}

// An incomplete set still lists its rules but has no policy and keeps no environment names, so it
// can be shown but not used to trust a command.
TEST(Compile, IncompleteKeepsRulesButTrustsNothing) {
  Lines lines;
  lines.Set(2, "resume.trust.tool", R"({"command":["tool"],"env":{"TOOL_HOME":"keep","CODEX_HOME":"keep"}})");
  auto set = lines.Compile(true);
  EXPECT_TRUE(set->Incomplete());
  EXPECT_EQ(set->Policy(), nullptr);
  EXPECT_THAT(set->KeptEnvNames(), IsEmpty());
  // The 8 built-in rules and tool.
  EXPECT_EQ(set->Rules().size(), 9u);
  EXPECT_FALSE(set->CanDetect());

  // The same lines compiled as complete, so any difference from the block above comes from the
  // flag alone.
  set = lines.Compile(false);
  EXPECT_FALSE(set->Incomplete());
  ASSERT_NE(set->Policy(), nullptr);
  // Two rules keep CODEX_HOME: it is listed once.
  const std::vector<std::string> kept(set->KeptEnvNames().begin(), set->KeptEnvNames().end());
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "CODEX_HOME"), 1);
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
  // TOOL_HOME comes from the user's rule, which shows that the list is gathered from user rules as
  // well as built-in ones.
  EXPECT_NE(std::find(kept.begin(), kept.end(), "TOOL_HOME"), kept.end());
}

TEST(Compile, AbsentSetIsEmpty) {
  // A null set is turned into a reference to an empty one, so callers can query it without a null
  // check.
  const Set& none = Of(nullptr);
  EXPECT_EQ(none.Policy(), nullptr);
  EXPECT_FALSE(none.Incomplete());
  EXPECT_THAT(none.Rules(), IsEmpty());
  EXPECT_THAT(none.Omitted(), IsEmpty());
  EXPECT_THAT(none.Diagnostics(), IsEmpty());
  EXPECT_THAT(none.KeptEnvNames(), IsEmpty());
  EXPECT_THAT(none.Describe(), IsEmpty());
  // With no rules, Check still answers with a reason, here no_rule.
  EXPECT_EQ(none.Check(Record{.Command = {"claude"}, .Launch = {"claude"}}).Reason, "no_rule");
  EXPECT_FALSE(none.CanDetect());
  // No settings at all: still the empty set.
  auto set = Compile(settings::Resolved(), false, "");
  EXPECT_THAT(set->Rules(), IsEmpty());
  // This is where the two empty sets differ: one compiled from no settings has a policy, while the
  // absent set has none.
  ASSERT_NE(set->Policy(), nullptr);
}

TEST(Warnings, DottedRuleName) {
  // The first dot after the prefix ends the rule's name, so this key reads as member tool of a
  // rule called my.
  auto set = Lines().Set(5, "resume.trust.my.tool", R"({"command":["tool"]})").Compile();
  EXPECT_EQ(set->Rules().size(), 8u);
  EXPECT_THAT(Messages(*set),
              ElementsAre("setting: resume.trust.my: a rule's name can't have a dot in it, so resume.trust.my.tool "
                          "sets the member \"tool\" of a rule named \"my\", and this rule is ignored. Name the rule "
                          "my-tool or my_tool"));
  EXPECT_THAT(Sources(*set), ElementsAre("init.lua:5"));
  // The omission is filed under my, the name as parsed, not under the my.tool that the user wrote.
  EXPECT_EQ(set->Omitted()[0], (Omission{"my", "mistake", At(5)}));
}

TEST(Warnings, MissingCommand) {
  // Each case is a different way to end up without a command. The wording depends on how the rule
  // came about, so the messages are compared whole.
  struct Case {
    std::string name;
    Lines lines;
    std::string message;
    std::string source;
  };
  std::vector<Case> cases;
  cases.push_back({"built-in removed, then a member", Lines(), "", "init.lua:4"});
  cases.back().lines.Set(3, "resume.trust.claude", "false").Set(4, "resume.trust.claude.dir", R"("~/code")");
  cases.back().message =
      "setting: resume.trust.claude: command is missing, so this rule is ignored. An earlier line removed the rule "
      "Jov ships, with false, so this line starts a new rule with nothing but dir. To change the rule Jov ships, "
      "take out the line that sets resume.trust.claude to false";

  cases.push_back({"no rule, members only", Lines(), "", "init.lua:6"});
  cases.back()
      .lines.Set(6, "resume.trust.mine.dir", R"("~/code")")
      .Set(7, "resume.trust.mine.flags.--x", R"("keep")")
      .Set(8, "resume.trust.mine.env.A", R"("keep")")
      .Set(9, "resume.trust.mine.detect", "true");
  cases.back().message =
      "setting: resume.trust.mine: command is missing, so this rule is ignored. No line sets the whole rule, so it "
      "has nothing but dir, flags, env and detect. Set the whole rule first, as in "
      "jov.set(\"resume.trust.mine\", { command = { ... } })";

  cases.push_back({"whole rule named like a built-in one", Lines(), "", "init.lua:2"});
  cases.back().lines.Set(2, "resume.trust.codex", R"({"dir":"~/code"})");
  // The name matches a built-in rule, so the message adds that the whole rule was replaced and how
  // to change one part instead.
  cases.back().message =
      "setting: resume.trust.codex: command is missing, so this rule is ignored. This line sets the whole rule, "
      "which replaces the rule Jov ships. To change one part of it, set resume.trust.codex.flags.<flag> or "
      "resume.trust.codex.dir instead";

  cases.push_back({"a whole rule of the user's own", Lines(), "", "init.lua:2"});
  cases.back().lines.Set(2, "resume.trust.mine", R"({"dir":"~/code"})");
  // No built-in rule has this name and the line sets the whole rule, so there is no hint to add.
  cases.back().message = "setting: resume.trust.mine: command is missing, so this rule is ignored";

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = c.lines.Compile();
    EXPECT_THAT(Messages(*set), ElementsAre(c.message));
    EXPECT_THAT(Sources(*set), ElementsAre(c.source));
    bool omitted = false;
    // The omission must carry the same line as the warning, so that both lead the user to one
    // place.
    for (const auto& o : set->Omitted()) omitted |= o.Reason == "mistake" && o.Source.String() == c.source;
    EXPECT_TRUE(omitted);
  }
}

TEST(Warnings, BlameFollowsTheMemberAtFault) {
  // The member named by the error, its last line.
  auto set = Lines()
                 .Set(4, "resume.trust.claude.dir", R"("/ok")")
                 .Set(5, "resume.trust.claude.dir", R"("relative/dir")")
                 .Set(6, "resume.trust.claude.flags.--model", R"("drop")")
                 .Compile();
  ASSERT_EQ(set->Diagnostics().size(), 1u);
  EXPECT_EQ(set->Diagnostics()[0].Source, "init.lua:5");
  EXPECT_THAT(set->Diagnostics()[0].Message, ::testing::StartsWith("setting: resume.trust.claude: dir: "));
  EXPECT_THAT(set->Diagnostics()[0].Message, ::testing::EndsWith(", so this rule is ignored"));

  // An error that names no member of a changed built-in rule: the last
  // member line. Of a user rule: the rule's own line.
  settings::Setting shipped = UserRule("claude", "[]", 0, {{"resume.trust.claude.dir", At(11), false},
                                                           {"resume.trust.claude.env.X", At(12), false}});
  // Made to look shipped, so its own source is no line of the user's and the warning has to use a
  // member line: 12, the later of 11 and 12. The rule mine has a line of its own and is blamed at
  // 20, although a member follows at 21.
  shipped.Layer = "default";
  shipped.Source = overlay::Source{"default", 0};
  set = Compile(settings::Resolved::Of({shipped, UserRule("mine", "7", 20, {{"resume.trust.mine.dir", At(21)}})}),
                false, "");
  EXPECT_THAT(Sources(*set), ElementsAre("init.lua:12", "init.lua:20"));

  // runner and run share a prefix, and flags is set both whole and through one flag, to show that
  // members are matched by full name and that lines below a member count as its own.
  const settings::Setting s = UserRule("r", "{}", 1,
                                       {{"resume.trust.r.flags", At(2)},
                                        {"resume.trust.r.flags.--a", At(3)},
                                        {"resume.trust.r.runner", At(4)},
                                        {"resume.trust.r.run", At(5)}});
  EXPECT_EQ(blame(base::New("flags"), s), At(3));
  EXPECT_EQ(blame(base::New("run: element 1: must be a string"), s), At(5));
  EXPECT_EQ(blame(base::New("unknown member \"runner\" (did you mean \"run\"?)"), s), At(4));
  // Without a closing quote no member can be read, so blame falls back to the rule's own line.
  EXPECT_EQ(blame(base::New("unknown member \"runner"), s), At(1));
  // env is named, but no line sets it, so the rule's line is used here too.
  EXPECT_EQ(blame(base::New("env"), s), At(1));
  // The rule error's wrapping must not hide the member: except is found, not the rule name r.
  EXPECT_EQ(memberOf(base::MakeError<trust::RuleError>("r", base::New("except: \"x\": bad"))), "except");
}

TEST(Warnings, ReplacedFlagsOfABuiltInRule) {
  const size_t n = builtInFlags("claude");
  // The expected text says "flags", so it holds only for a count above one.
  ASSERT_GT(n, 1u);
  const std::string lead = "setting: resume.trust.claude.flags replaces the " + std::to_string(n) +
                           " flags of the rule Jov ships, so the rule ";
  const std::string tail = " is not trusted. To change one flag and keep the rest, set resume.trust.claude.flags.<flag> instead";
  struct Case {
    std::string flags;
    std::string clause;
  };
  // The cases cover the three wordings: one flag, several flags, and an empty table, where "any
  // other flag" becomes "any flag".
  for (const Case& c : std::vector<Case>{
           {R"({"--model":{"1":"keep","values":1}})", "lists only 1 flag, and a launch line with any other flag"},
           {R"({"--model":{"1":"keep","values":1},"--verbose":"keep"})",
            "lists only 2 flags, and a launch line with any other flag"},
           {"{}", "lists no flags, and a launch line with any flag"}}) {
    SCOPED_TRACE(c.flags);
    auto set = Lines().Set(13, "resume.trust.claude.flags", c.flags).Compile();
    // Exactly one warning is allowed, however many flags the new table leaves out.
    EXPECT_THAT(Messages(*set), ElementsAre(lead + c.clause + tail));
    EXPECT_THAT(Sources(*set), ElementsAre("init.lua:13"));
  }
  // One flag changed, or the table replaced in a rule of the user's own: no
  // warning.
  EXPECT_THAT(Messages(*Lines().Set(13, "resume.trust.claude.flags.--model", R"("drop")").Compile()), IsEmpty());
  // mine isn't a built-in rule, so replacing its table loses nothing that was shipped.
  EXPECT_THAT(Messages(*Lines()
                            .Set(12, "resume.trust.mine", R"({"command":["mine"],"flags":{"-a":"keep"}})")
                            .Set(13, "resume.trust.mine.flags", R"({"-b":"keep"})")
                            .Compile()),
              IsEmpty());
}

TEST(Warnings, ProgramWord) {
  struct Case {
    std::string command;  // JSON of element 1
    std::string home;
    // Empty when the word is fine and no warning is due.
    std::vector<std::string> hints;
  };
  // The full path is suggested only when ~/ can be expanded: home /home/u gives /home/u/bin/tool,
  // while an empty or relative home leaves it out. ~bob gets its own wording, as it isn't the
  // user's home. In a list with other names, only the bad name is said not to match; a list of one
  // is treated like a plain word, so the whole rule never matches.
  const std::vector<Case> cases = {
      {R"("~/bin/tool")", "/home/u",
       {"\"~/bin/tool\" starts with ~, which stands for the home directory only in dir and in jov.match.under, so "
        "this rule never matches. Write the program's name, \"tool\", or its full path, \"/home/u/bin/tool\""}},
      {R"("~/bin/tool")", "",
       {"\"~/bin/tool\" starts with ~, which stands for the home directory only in dir and in jov.match.under, so "
        "this rule never matches. Write the program's name, \"tool\", or its full path"}},
      {R"("~")", "relative/home",
       {"\"~\" starts with ~, which stands for the home directory only in dir and in jov.match.under, so this rule "
        "never matches. Write the program's name, \"~\", or its full path"}},
      {R"("~bob/tool")", "/home/u",
       {"\"~bob/tool\" starts with ~, which is not expanded here, so this rule never matches. Write the program's "
        "name, \"tool\", or its full path"}},
      {R"("bin/tool")", "/home/u",
       {"\"bin/tool\" is a relative path, and a program reports its name or its full path, so this rule never "
        "matches. Write the program's name, \"tool\", or its full path"}},
      {R"(["tool","./tool","/usr/bin/tool"])", "/home/u",
       {"\"./tool\" is a relative path, and a program reports its name or its full path, so this name never "
        "matches. Write the program's name, \"tool\", or its full path"}},
      {R"(["./tool"])", "/home/u",
       {"\"./tool\" is a relative path, and a program reports its name or its full path, so this rule never "
        "matches. Write the program's name, \"tool\", or its full path"}},
      {R"("/usr/bin/tool")", "/home/u", {}},
      {R"("tool")", "/home/u", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto set = Lines()
                   .Set(3, "resume.defaults", "false")
                   .Set(4, "resume.trust.t", R"({"command":[)" + c.command + "]}")
                   .Set(5, "resume.trust.t.command", R"([)" + c.command + "]")
                   .Compile(false, c.home);
    std::vector<std::string> want;
    for (const auto& h : c.hints) want.push_back("setting: resume.trust.t: command element 1: " + h);
    EXPECT_EQ(Messages(*set), want);
    for (const auto& d : set->Diagnostics()) EXPECT_EQ(d.Source, "init.lua:5");  // the line that set command
    // A word that never matches is only warned about; the rule stays in the set.
    EXPECT_EQ(set->Rules().size(), 1u);
  }
}

// Warnings about rules with detect or run, where the started command may differ from the one that
// was matched.
TEST(Warnings, DetectingRules) {
  struct Case {
    std::string rule;
    std::vector<std::string> messages;
  };
  // Two alternatives or match any make many command lines start one fixed command, but ["run"] has
  // a single choice and is quiet. Kept flags are listed sorted, -d before -v, and the dropped -q
  // is left out. A space in the program word matters only when detect is on and run is absent; of
  // "/opt/my tool" and "x y" just the second is reported, so a full path may hold a space.
  const std::vector<Case> cases = {
      {R"({"command":["npm","run",{"match":"any"}],"detect":true,"run":["npm","run","dev"]})",
       {"setting: resume.trust.d: command element 3 is jov.match.any, but run is fixed, so every command line that "
        "it matches starts the same command: \"npm\", \"run\", \"dev\""}},
      {R"({"command":["npm",["run"],"dev"],"detect":true,"run":["npm","run","dev"]})", {}},
      {R"({"command":["npm",["run","start"]],"detect":true,"run":["npm","start"]})",
       {"setting: resume.trust.d: command element 2 is { \"run\", \"start\" }, but run is fixed, so every command "
        "line that it matches starts the same command: \"npm\", \"start\""}},
      {R"({"command":["srv"],"detect":true,"run":["~/bin/srv"],"flags":{"-v":"keep","-d":"keep","-q":"drop"}})",
       {"setting: resume.trust.d: flags: -d and -v set to \"keep\", but a rule with run keeps no flags. Jov starts "
        "run as written. To allow a flag in the command line without keeping it, set it to \"drop\"",
        "setting: resume.trust.d: run: \"~/bin/srv\" starts with ~, which is not expanded in run, so the program "
        "won't be found. Write its name or its full path"}},
      {R"({"command":["npm run dev"],"detect":true})",
       {"setting: resume.trust.d: command element 1: \"npm run dev\" has a space in it, which is how a program "
        "looks after it changes its process title, as npm does. The rule has no run, so Jov would try to start a "
        "program named \"npm run dev\". Add run with the command to start instead, such as { \"npm\", \"run\", "
        "\"dev\" }"}},
      {R"({"command":[["/opt/my tool","x y"]],"detect":true})",
       {"setting: resume.trust.d: command element 1: \"x y\" has a space in it, which is how a program looks after "
        "it changes its process title, as npm does. The rule has no run, so Jov would try to start a program named "
        "\"x y\". Add run with the command to start instead, such as { \"x\", \"y\" }"}},
      {R"({"command":["npm run dev"],"detect":true,"run":["npm","run","dev"]})", {}},
      {R"({"command":["npm run dev"]})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto set = Lines().Set(3, "resume.defaults", "false").Set(7, "resume.trust.d", c.rule).Compile();
    EXPECT_EQ(Messages(*set), c.messages);
    for (const auto& d : set->Diagnostics()) EXPECT_EQ(d.Source, "init.lua:7");
    // On failure the first diagnostic is printed, since it may say why the rule was lost; with no
    // diagnostics there is nothing to index.
    EXPECT_EQ(set->Rules().size(), 1u) << (set->Diagnostics().empty() ? "" : set->Diagnostics()[0].Message);
  }
  // Lint blamed on a member follows that member's line.
  auto set = Lines()
                 .Set(3, "resume.defaults", "false")
                 .Set(7, "resume.trust.d", R"({"command":["srv"],"detect":true,"run":["srv"]})")
                 .Set(8, "resume.trust.d.run", R"(["~/srv"])")
                 .Compile();
  EXPECT_THAT(Sources(*set), ElementsAre("init.lua:8"));
}

TEST(Warnings, OrderDecodeAndCompileThenLintByRule) {
  // The lines are out of name order on purpose: b comes before a, and z before y, so line order
  // and name order give different results.
  auto set = Lines()
                 .Set(3, "resume.defaults", "false")
                 .Set(4, "resume.trust.b", R"({"command":["./b"]})")
                 .Set(5, "resume.trust.a", R"({"command":["./a"]})")
                 .Set(6, "resume.trust.z", R"({"command":["z"],"bogus":1})")
                 .Set(7, "resume.trust.y", R"({"command":["y"],"dir":"~/x"})")
                 .Compile(false, "");
  // Asserted because the checks below index the list.
  ASSERT_EQ(set->Diagnostics().size(), 4u);
  // z fails to decode, y to compile (its ~ needs a home), then a and b lint.
  EXPECT_THAT(Sources(*set), ElementsAre("init.lua:6", "init.lua:7", "init.lua:5", "init.lua:4"));
  EXPECT_THAT(set->Diagnostics()[0].Message, ::testing::StartsWith("setting: resume.trust.z: unknown member \"bogus\""));
  EXPECT_THAT(set->Diagnostics()[1].Message, ::testing::StartsWith("setting: resume.trust.y: dir: "));
  // z and y are lost to their errors; a and b have only lint warnings and stay.
  EXPECT_EQ(RuleNames(*set), (std::vector<std::string>{"a", "b"}));
}

TEST(Warnings, HostileSettings) {
  // Every wrong shape a value can have: a warning and a lost rule each.
  std::vector<settings::Setting> hostile;
  // Serves as both the line and part of the name, so each setting is a rule of its own and no two
  // collide.
  int line = 1;
  // Among these are an empty value, broken JSON, text after the object, a duplicate key, bytes
  // that are not UTF-8, and objects that parse but break a rule's own constraints.
  for (std::string_view v : {"", "1", "[]", "\"x\"", "null", "{", "{}", R"({"command":5})", R"({"command":[]})",
                             R"({"command":[{}]})", R"({"command":["a"],"flags":"x"})", R"({"command":["a"]} x)",
                             R"({"command":["a"],"command":["b"]})", R"({"command":["a"],"env":{"":"keep"}})",
                             R"({"command":["a"],"dir":"rel"})", R"({"command":[[]]})", "\xff\xfe",
                             R"({"command":["a"],"run":[{"match":"id"}]})"}) {
    hostile.push_back(UserRule("r" + std::to_string(line), std::string(v), line));
    ++line;
  }
  auto set = Compile(settings::Resolved::Of(hostile), false, "/home/u");
  EXPECT_THAT(RuleNames(*set), IsEmpty());
  EXPECT_EQ(set->Omitted().size(), hostile.size());
  // Exactly one warning for each setting: a bad value must neither fail silently nor report twice.
  EXPECT_EQ(set->Diagnostics().size(), hostile.size());
  for (const auto& o : set->Omitted()) EXPECT_EQ(o.Reason, "mistake") << o.Name;
}

TEST(Warnings, TenThousandRules) {
  std::vector<settings::Setting> many;
  for (int i = 0; i < 10000; ++i) {
    // Odd numbers give a rule with a relative program path, which stays but draws a lint warning.
    // Even ones have the unknown member z and are dropped with an error. That makes 5000 rules,
    // 5000 omissions and 10000 diagnostics.
    many.push_back(UserRule("r" + std::to_string(i), i % 2 ? R"({"command":["./x"]})" : R"({"command":["x"],"z":1})",
                            i + 1));
  }
  auto set = Compile(settings::Resolved::Of(many), false, "");
  EXPECT_EQ(set->Rules().size(), 5000u);
  EXPECT_EQ(set->Omitted().size(), 5000u);
  EXPECT_EQ(set->Diagnostics().size(), 10000u);
  // Names compare as text, so r10 comes before r2.
  EXPECT_TRUE(std::is_sorted(set->Omitted().begin(), set->Omitted().end(),
                             [](const Omission& a, const Omission& b) { return a.Name < b.Name; }));
}

TEST(Warnings, Helpers) {
  EXPECT_EQ(joinNames(std::vector<std::string>{}), "");
  EXPECT_EQ(joinNames(std::vector<std::string>{"a"}), "a");
  EXPECT_EQ(joinNames(std::vector<std::string>{"a", "b"}), "a and b");
  EXPECT_EQ(joinNames(std::vector<std::string>{"a", "b", "c"}), "a, b and c");
  // The quote inside a"b has to come out escaped, or the list couldn't be pasted back as Lua.
  EXPECT_EQ(luaList(std::vector<std::string>{"npm", "a\"b"}), R"("npm", "a\"b")");
  const settings::Setting s = UserRule("r", "{}", 1,
                                       {{"resume.trust.r.flags.--a", At(2)},
                                        {"resume.trust.r.dir", At(3), true},
                                        {"resume.trust.r.flags.--b", At(4)},
                                        {"resume.trust.rx.env", At(5)},
                                        {"resume.trust.r.env.A", At(6)}});
  // flags appears once despite its two lines, in the order first seen. dir, whose entry has its
  // third field true, is left out, and rx.env belongs to another rule although its name starts
  // with r.
  EXPECT_EQ(partsOf(s), (std::vector<std::string>{"flags", "env"}));
}

}  // namespace
}  // namespace internal::programresume::resumerules
