/*
 * Pins the built-in rules and agents to what is expected of them: names and order, flag counts,
 * script look-ups, resumed commands, resolved paths and the encoded form of the rules. Many
 * expectations are counts or positions, so a deliberate change to a table needs its number changed
 * here too. The tests read one table built once per process and edit just their own copies, so
 * they don't depend on the order they run in.
 */
#include "internal/agentharness/known/known.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "internal/agentharness/known/tables.h"
#include "internal/programresume/trust/policy.h"

namespace internal::agentharness::known {
namespace {

using Words = std::vector<std::string>;
constexpr const char* kU = "123e4567-e89b-12d3-a456-426614174000";

TEST(Known, ResumeRulesOrderAndCopies) {
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(BrokenRecords().empty()) << BrokenRecords().front();
  std::vector<trust::Rule> rules = ResumeRules();
  Words names;
  for (const auto& r : rules) names.push_back(r.Name);
  // FlagTablesMatchTheirLists picks rules by index, so a new rule placed before the end shifts the
  // positions used there.
  EXPECT_EQ(names, (Words{"claude", "codex", "opencode", "pi", "gemini", "copilot", "crush", "vibe"}));
  for (const auto& r : rules) {
    SCOPED_TRACE(r.Name);
    ASSERT_EQ(r.Command.size(), 3u);
    EXPECT_EQ(r.Command[0], trust::Literal(r.Name));
    // Opencode is the exception: its session ids are not held to the UUID form.
    EXPECT_EQ(r.Command[2].kind, r.Name == "opencode" ? trust::elementKind::id : trust::elementKind::uuid);
    EXPECT_TRUE(r.Dirs.empty());
    EXPECT_FALSE(r.Detect);
    EXPECT_FALSE(r.Run);
    // An unset Flags differs from an empty table; these three rules have no flag list at all.
    EXPECT_EQ(r.Flags.has_value(), r.Name != "codex" && r.Name != "opencode" && r.Name != "pi");
  }
  // Damages this copy and then asks again. Getting the full 56 flags and three command elements
  // back shows that callers can't alter the shared table.
  rules[0].Flags->clear();
  rules[0].Command.pop_back();
  EXPECT_EQ(ResumeRules()[0].Flags->size(), 56u);
  EXPECT_EQ(ResumeRules()[0].Command.size(), 3u);
  // The whole set compiles as one policy.
  auto compiled = trust::Compile(ResumeRules(), "/home/me");
  EXPECT_TRUE(compiled.errs.empty());
  EXPECT_EQ(compiled.policy.Names().size(), 8u);
}

TEST(Known, FlagTablesMatchTheirLists) {
  using A = trust::Action;
  using V = trust::Values;
  // One expected count: how many rows of a table have this action together with this kind of
  // value.
  struct Group {
    const std::vector<flagRow>* rows;
    A action;
    V values;
    size_t want;
  };
  const Group groups[] = {
      {&claudeFlags(), A::keep, V::none, 14},   {&claudeFlags(), A::keep, V::one, 18},
      {&claudeFlags(), A::keep, V::optional, 4}, {&claudeFlags(), A::keep, V::many, 8},
      {&claudeFlags(), A::drop, V::none, 4},    {&claudeFlags(), A::drop, V::one, 1},
      {&claudeFlags(), A::drop, V::optional, 6}, {&claudeFlags(), A::drop, V::many, 1},
      {&copilotFlags(), A::keep, V::none, 25},  {&copilotFlags(), A::keep, V::one, 22},
      {&copilotFlags(), A::keep, V::optional, 3}, {&copilotFlags(), A::keep, V::many, 7},
      {&copilotFlags(), A::drop, V::none, 2},   {&copilotFlags(), A::drop, V::one, 6},
      {&copilotFlags(), A::drop, V::optional, 2}, {&crushFlags(), A::keep, V::none, 5},
      {&crushFlags(), A::keep, V::one, 3},      {&crushFlags(), A::drop, V::none, 2},
      {&crushFlags(), A::drop, V::one, 4},      {&geminiFlags(), A::keep, V::none, 10},
      {&geminiFlags(), A::keep, V::one, 10},    {&geminiFlags(), A::drop, V::one, 4},
      {&geminiFlags(), A::drop, V::optional, 4}, {&vibeFlags(), A::keep, V::none, 4},
      {&vibeFlags(), A::keep, V::one, 5},       {&vibeFlags(), A::drop, V::none, 2},
      {&vibeFlags(), A::drop, V::one, 3},       {&vibeFlags(), A::drop, V::optional, 2},
  };
  // Adds up the wanted counts for each table, keyed by its address, which works because the table
  // functions return a reference to the same vector on each call. For Claude that is
  // 14+18+4+8+4+1+6+1 = 56. A row whose combination isn't listed above makes the table larger than
  // its sum and fails the size check.
  std::map<const void*, size_t> total;
  for (const auto& g : groups) {
    size_t n = 0;
    for (const auto& row : *g.rows) n += row.action == g.action && row.values == g.values;
    EXPECT_EQ(n, g.want) << trust::String(g.action) << " " << trust::String(g.values);
    total[g.rows] += g.want;
  }
  for (const auto& [rows, n] : total) {
    EXPECT_EQ(static_cast<const std::vector<flagRow>*>(rows)->size(), n);
  }
  // Counts by value kind alone, since these rows have no action; the three groups make 21 rows.
  std::map<trust::Values, size_t> nonSession;
  for (const auto& row : claudeNonSessionFlags()) ++nonSession[row.values];
  EXPECT_EQ(nonSession, (std::map<trust::Values, size_t>{{V::none, 14}, {V::one, 6}, {V::optional, 1}}));
  // No flag is listed twice in one table.
  for (const auto* rows : {&claudeFlags(), &copilotFlags(), &crushFlags(), &geminiFlags(), &vibeFlags()}) {
    // Needed because flagTable() would silently keep the later of two rows, and the rule would
    // then hold fewer flags than its table.
    std::map<std::string, int> seen;
    for (const auto& row : *rows) EXPECT_EQ(++seen[row.flag], 1) << row.flag;
  }
  const auto rules = ResumeRules();
  // The same flag may be treated differently by each program: --model is kept for one and dropped
  // for another, and --add-dir takes many values or one.
  EXPECT_EQ(rules[4].Flags->at("--model"), (trust::Flag{A::keep, V::one}));   // gemini
  EXPECT_EQ(rules[7].Flags->at("--model"), (trust::Flag{A::drop, V::one}));   // vibe
  EXPECT_EQ(rules[0].Flags->at("--add-dir"), (trust::Flag{A::keep, V::many}));  // claude
  EXPECT_EQ(rules[5].Flags->at("--add-dir"), (trust::Flag{A::keep, V::one}));   // copilot
}

TEST(Known, NPMScripts) {
  EXPECT_EQ(NPMScripts("Claude"), Words{"@anthropic-ai/claude-code/cli.js"});
  EXPECT_EQ(NPMScripts("claude"), Words{"@anthropic-ai/claude-code/cli.js"});
  EXPECT_EQ(NPMScripts("GEMINI"), (Words{"@google/gemini-cli/bundle/gemini.js", "@google/gemini-cli/dist/index.js"}));
  EXPECT_EQ(NPMScripts("copilot").size(), 2u);
  EXPECT_EQ(NPMScripts("pi"), Words{"@earendil-works/pi-coding-agent/dist/bundle/cli.js"});
  // Codex has a resume record but no scripts, so it answers just like a name that isn't known.
  EXPECT_TRUE(NPMScripts("codex").empty());
  EXPECT_TRUE(NPMScripts("").empty());
  // Concurrent first calls are safe (this is the first in this program only
  // when run alone; the guard holds either way).
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { EXPECT_EQ(NPMScripts("crush").size(), 0u); });
  for (auto& t : threads) t.join();
}

TEST(Known, ClaudeRecord) {
  const Resume* claude = ResumeOf("claude");
  ASSERT_NE(claude, nullptr);
  // The arg field is the word NonSessionArg should pick out of the launch, or empty when it finds
  // none.
  struct Case {
    Words launch;
    std::string arg;
  };
  // An unknown flag doesn't end the search, so -p is still found after --unknown, while a bare --
  // does end it. A flag written as --name=value is answered by its name alone.
  const Case cases[] = {
      {{"claude", "-p", "hi"}, "-p"},
      {{"claude", "mcp", "list"}, "mcp"},
      {{"claude", "--model", "opus"}, ""},
      {{"claude", "--unknown", "-p", "x"}, "-p"},
      {{"claude", "--output-format=json"}, "--output-format"},
      {{"claude", "--unknown", "--", "-p"}, ""},
      {{"claude"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(claude->NonSessionArg(c.launch), c.arg) << testing::PrintToString(c.launch);

  // The old id gives way to the new one, the resume words move to the front, and the known flag
  // follows with its value.
  EXPECT_EQ(*claude->Command(kU, Words{"claude", "--model", "opus", "--resume", "OLD"}),
            (Words{"claude", "--resume", kU, "--model", "opus"}));
  // An unknown flag is left out of the command; it doesn't make the call fail.
  EXPECT_EQ(*claude->Command(kU, Words{"claude", "--frobnicate"}), (Words{"claude", "--resume", kU}));
  EXPECT_TRUE(base::Is(claude->Command("", Words{"claude"}).error(), trust::ErrIDMismatch));

  EXPECT_EQ(claude->Validate("codex").message(), "rule is named \"claude\", want \"codex\"");
  // Of the agents with a harness, Claude's record alone may report from a hook.
  const std::pair<const char*, bool> report[] = {{"claude", true}, {"codex", false}, {"opencode", false}, {"pi", false}};
  for (const auto& [name, want] : report) {
    EXPECT_EQ(CanReportFromHook(ResumeOf(name)), want) << name;
  }
}

TEST(Known, Harnesses) {
  Words ids;
  for (const auto& h : Harnesses()) {
    ids.push_back(h.ID);
    EXPECT_FALSE(h.Validate()) << h.Validate().message();
    ASSERT_TRUE(h.Resume) << h.ID;
    // This pairing is made by name in build(), so renaming a rule without its agent would leave
    // Resume unset.
    EXPECT_EQ(h.Resume->Rule.Name, h.ID);
  }
  EXPECT_EQ(ids, (Words{"claude", "codex", "opencode", "pi"}));
  const Harness* claude = Lookup("claude");
  ASSERT_NE(claude, nullptr);
  EXPECT_EQ(claude->String(), "Claude Code");
  EXPECT_EQ(claude->Invocation("jov"), "/jov");
  EXPECT_TRUE(claude->Supports("SessionStart"));
  EXPECT_TRUE(claude->Hooks->ExecForm);
  // The program is recognised by its last path part and without regard to case.
  EXPECT_TRUE(claude->IsSharedProcess(Words{"/opt/Tools/CLAUDE", "bg-spare"}));
  const Harness* codex = Lookup("codex");
  EXPECT_EQ(codex->Invocation("jov"), "$jov");
  EXPECT_EQ(codex->Hooks->Approval, "/hooks");
  EXPECT_TRUE(codex->Hooks->Positional);
  EXPECT_EQ(codex->Hooks->Events.size(), 12u);
  EXPECT_TRUE(codex->Hooks->SkipReasons.contains(Scope::project));
  EXPECT_EQ(Lookup("opencode")->Invocation("jov"), "");
  EXPECT_FALSE(Lookup("opencode")->Hooks);
  EXPECT_EQ(Lookup("pi")->Invocation("jov"), "/skill:jov");
  EXPECT_EQ(Lookup("gemini"), nullptr);

  std::map<std::string, std::string> vars = {{"XDG_CONFIG_HOME", "/xdg"}};
  Env env;
  // Stands in for the process environment, so the result doesn't depend on the machine. It answers
  // nullopt for a variable that isn't set, and it holds vars by reference, so vars must outlive
  // env.
  env.Getenv = [&](std::string_view n) -> std::optional<std::string> {
    auto it = vars.find(std::string(n));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  Target t{Scope::user, "/home/me", env, false};
  // OPENCODE_CONFIG_DIR is unset, so XDG_CONFIG_HOME applies: /xdg, then its "opencode" part, then
  // "skills". The Claude path has no variable set and falls back to the root.
  EXPECT_EQ(Lookup("opencode")->SkillDirs[1].Resolve(t), "/xdg/opencode/skills");
  EXPECT_EQ(claude->Hooks->Files[0].Resolve(t), "/home/me/.claude/settings.json");
}

// The encoded rules are kept in a golden file, so that any change to the
// built-in rules shows in review.
TEST(Known, RulesRoundTripAndMatchTheGoldenFile) {
  std::string got;
  for (const auto& r : ResumeRules()) {
    auto json = trust::EncodeRule(r);
    ASSERT_TRUE(json) << json.error().message();
    auto back = trust::DecodeRule(r.Name, *json);
    ASSERT_TRUE(back) << back.error().message();
    // Decoding must give back an equal rule, so a field lost in the encoding shows here even if
    // the golden file was made without it.
    EXPECT_EQ(*back, r);
    got += r.Name + " " + *json + "\n";
  }
  const std::string path = std::string(JOV_TEST_SOURCE_DIR) + "/testdata/resume_rules.golden";
  // A file that can't be opened reads as empty text, so the comparison fails and prints the whole
  // content to store.
  std::ifstream in(path);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << "regenerate " << path << " with:\n" << got;
}

}  // namespace
}  // namespace internal::agentharness::known
