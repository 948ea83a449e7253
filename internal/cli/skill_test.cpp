// The skill commands' renderings, from plan and status records built by
// hand, and their help. The commands themselves run through the built
// program in cmd/jov/skill_process_test.cpp.
#include "internal/cli/skill.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json/json.h"
#include "internal/agentharness/known/known.h"
#include "internal/cli/test_world.h"

namespace internal::cli {
namespace {

namespace ah = ::internal::agentharness;

// Returns what the golden file holds, for the caller to compare with got. With JOV_UPDATE_GOLDEN
// set, even to an empty value, got is written to the file first, so the comparison that follows
// passes and the file takes the new text. A file that cannot be read gives an empty string, which
// fails the comparison for any output that has text. Both streams are binary so that the bytes
// compare exactly.
std::string skillGolden(const std::string& name, const std::string& got) {
  const std::string path = JOV_TEST_SOURCE_DIR "/testdata/" + name;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the same file is opened for reading.
  if (std::getenv("JOV_UPDATE_GOLDEN") != nullptr) std::ofstream(path, std::ios::binary) << got;
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The ID has to be one that Lookup knows, because its result is dereferenced without a check.
const ah::Harness& skillAgent(std::string_view id) { return *ah::known::Lookup(id); }

// An item that the renderers print as "skill". Plans and statuses hold items as pointers to the
// const base type, so the kind has to be found from the item itself.
std::shared_ptr<const ah::Item> skillItemOf() {
  auto s = std::make_shared<ah::Skill>();
  s->Name = "jov";
  return s;
}
// The counterpart of skillItemOf, for an item printed as "hook".
std::shared_ptr<const ah::Item> hookItemOf() {
  auto h = std::make_shared<ah::Hook>();
  h->Event = "SessionStart";
  return h;
}

// Builds one step that may serve several agents at once, whose names then share a heading, as in
// "Codex, Pi". The item may be null. Reason, Err and Shifted keep their defaults, and a test that
// needs them sets them on the returned step.
ah::Step skillStep(std::vector<std::string_view> ids, std::shared_ptr<const ah::Item> item, std::string path,
              ah::Change change) {
  ah::Step s;
  for (std::string_view id : ids) s.Harnesses.push_back(skillAgent(id));
  s.Item = std::move(item);
  s.Path = std::move(path);
  s.Change = change;
  return s;
}

// The root is the same for both scopes. Tests that pass the project scope give their steps whole
// paths of their own, so nothing here joins a path to the root.
ah::Plan skillPlanOf(ah::Action action, std::vector<ah::Step> steps, ah::Scope scope = ah::Scope::user) {
  ah::Plan p;
  p.Target.Scope = scope;
  p.Target.Root = "/home/a";
  p.Action = action;
  p.Steps = std::move(steps);
  return p;
}

// The same folder as the root in skillPlanOf. A step path below it is expected with "~" in its
// place, so "/home/a/p1" prints as "~/p1".
constexpr std::string_view kSkillHome = "/home/a";

// Fixes the column widths. The kind is padded to 5 and the change to 11, each followed by two
// spaces, so "created" gets 4 spaces of padding and 2 of gap before the path. With no detail the
// line ends right after the change, with no trailing blanks.
TEST(SkillRender, ItemLinesNamesAndPaths) {
  EXPECT_EQ(skillItemLine("skill", "created", "~/.claude/skills/jov"), "  skill  created      ~/.claude/skills/jov\n");
  EXPECT_EQ(skillItemLine("hook", "unsupported", ""), "  hook   unsupported\n");
  EXPECT_EQ(skillItemLine("skill", "Change(11)", "x"), "  skill  Change(11)   x\n");
  EXPECT_EQ(knownAgentIDs(), "claude, codex, opencode or pi");
  const std::vector<ah::Harness> two = {skillAgent("claude"), skillAgent("codex")};
  EXPECT_EQ(harnessNames(two), "Claude Code, Codex");

  struct Row {
    std::string_view path, home, want;
  };
  // The home folder counts only as whole path components: "/home/ab" begins with the text
  // "/home/a" but is left as it is. An empty home shortens nothing, while a home of "/" turns
  // "/x/y" into "~/x/y" without doubling or losing the slash.
  for (const Row& r : std::vector<Row>{
           {"/home/a", "/home/a", "~"},
           {"/home/a/x/y", "/home/a", "~/x/y"},
           {"/home/ab", "/home/a", "/home/ab"},
           {"/home/ab/x", "/home/a", "/home/ab/x"},
           {"/home", "/home/a", "/home"},
           {"/home/a/x", "", "/home/a/x"},
           {"/x/y", "/", "~/x/y"},
           {"/", "/", "~"},
       }) {
    EXPECT_EQ(shortenHomePath(r.path, r.home), r.want) << r.path << " under " << r.home;
  }
}

// Runs the change values 1 to 11 through the text renderer, odd ones with a skill and even ones
// with a hook. Number 6, absent, has no block in the expected text, which goes from ~/p5 to ~/p7.
// Number 11 has no name and prints as "Change(11)" rather than being dropped.
TEST(SkillRender, EveryChangeAndKindByName) {
  std::vector<ah::Step> steps;
  for (int c = 1; c <= 11; ++c) {
    steps.push_back(skillStep({"claude"}, c % 2 ? skillItemOf() : hookItemOf(), "/home/a/p" + std::to_string(c),
                         static_cast<ah::Change>(c)));
  }
  // The index is one less than the change number, so steps[8] has change 9 and steps[9] has change
  // 10. In both, the reason or error text is printed where the path would stand.
  steps[8].Reason = "not here";              // skipped
  steps[9].Err = base::New("disk full");     // failed
  // Covers two fallbacks at once. A null item prints as "Kind(0)", which is wider than the kind
  // column and pushes the rest of the line right. A failed step without an error prints no detail
  // at all, and its path is not used instead.
  steps.push_back(skillStep({"codex", "pi"}, nullptr, "/elsewhere", ah::Change::failed));  // no error, no item
  const std::string got = renderSkillPlan(skillPlanOf(ah::Action::install, std::move(steps)), false, kSkillHome);
  // Each step has its own heading here, although the first ten blocks belong to the same agent.
  // The notes come after all the steps: first the conflict at ~/p8, then the advice to start a
  // session, which the created, updated and replaced steps call for.
  EXPECT_EQ(got,
            "Claude Code\n  skill  unchanged    ~/p1\n"
            "\nClaude Code\n  hook   created      ~/p2\n"
            "\nClaude Code\n  skill  updated      ~/p3\n"
            "\nClaude Code\n  hook   replaced     ~/p4\n"
            "\nClaude Code\n  skill  removed      ~/p5\n"
            "\nClaude Code\n  skill  kept         ~/p7\n"
            "\nClaude Code\n  hook   conflict     ~/p8\n"
            "\nClaude Code\n  skill  skipped      not here\n"
            "\nClaude Code\n  hook   failed       disk full\n"
            "\nClaude Code\n  skill  Change(11)   ~/p11\n"
            "\nCodex, Pi\n  Kind(0)  failed\n"
            "\n~/p8 was not installed by Jov, so it was left alone. Run again with --force to replace it.\n"
            "\nStart a new agent session inside Jov to use it.\n");
}

// When a removal finds nothing installed, one sentence replaces the list of steps. The skipped Pi
// hook must not prevent that: its reason matters to someone installing, but on a removal it would
// only be noise.
TEST(SkillRender, APlanOfAbsentStepsHasNothingToRemove) {
  ah::Step noHooks = skillStep({"pi"}, hookItemOf(), "", ah::Change::skipped);
  noHooks.Reason = "Pi has no command hooks";
  auto p = skillPlanOf(ah::Action::remove,
                       {skillStep({"claude"}, skillItemOf(), "/home/a/.claude/skills/jov", ah::Change::absent),
                        skillStep({"claude"}, hookItemOf(), "/home/a/.claude/settings.json", ah::Change::absent),
                        noHooks});
  EXPECT_EQ(renderSkillPlan(p, false, kSkillHome), "Jov's skill and hooks are not installed. Nothing to remove.\n");
  // The dry run's banner comes before the sentence and does not replace it.
  EXPECT_EQ(renderSkillPlan(p, true, kSkillHome),
            "Dry run: nothing was changed. This is what would happen.\n\n"
            "Jov's skill and hooks are not installed. Nothing to remove.\n");
  EXPECT_TRUE(skillPlanNotes(p, false, kSkillHome).empty());
  // An install tells why it left an agent out.
  p.Action = ah::Action::install;
  // The same steps under an install. The two absent ones still print nothing, but the skipped one
  // now shows its reason. No note follows, since no step changed anything.
  EXPECT_EQ(renderSkillPlan(p, false, kSkillHome), "Pi\n  hook   skipped      Pi has no command hooks\n");
}

// Checks which notes a plan earns, in what order, and that each appears once however many steps
// call for it.
TEST(SkillRender, Notes) {
  const std::string approval =
      "Codex asks before it runs a new or changed hook. Approve Jov's hook with /hooks in Codex. Until then, Codex "
      "skips it.";
  const std::string shifted =
      "Codex will also ask you to approve the hooks after Jov's in ~/.codex/hooks.json again, because their place in "
      "the file changed.";
  const std::string conflict =
      "~/.claude/skills/jov was not installed by Jov, so it was left alone. Run again with --force to replace it.";
  const std::string start = "Start a new agent session inside Jov to use it.";

  // A Codex hook step, the kind that can earn the approval note. Shifted is independent of the
  // change: it can be set on a hook that is itself unchanged.
  auto codexHook = [](ah::Change c, bool shift) {
    ah::Step s = skillStep({"codex"}, hookItemOf(), "/home/a/.codex/hooks.json", c);
    s.Shifted = shift;
    return s;
  };
  struct Row {
    const char* name;
    ah::Action action;
    std::vector<ah::Step> steps;
    bool dryRun;
    std::vector<std::string> want;
  };
  // The approval note needs a created or updated hook of an agent that approves hooks, so the
  // Claude Code row goes without it. The shifted note depends on the flag alone. The start note
  // needs an install that changed something and is not a dry run. The last row fixes the order as
  // conflict, approval, shifted, start, with two conflicts on one path giving one note and two
  // Codex hooks giving one approval.
  const std::vector<Row> rows = {
      {"a created hook of an agent that approves hooks",
       ah::Action::install,
       {skillStep({"codex"}, skillItemOf(), "/home/a/.agents/skills/jov", ah::Change::unchanged),
        codexHook(ah::Change::created, false)},
       false,
       {approval, start}},
      {"an updated and shifted hook", ah::Action::install, {codexHook(ah::Change::updated, true)}, false,
       {approval, shifted, start}},
      {"shifted while unchanged", ah::Action::install, {codexHook(ah::Change::unchanged, true)}, false, {shifted}},
      {"an agent without approvals", ah::Action::install,
       {skillStep({"claude"}, hookItemOf(), "/home/a/.claude/settings.json", ah::Change::created)}, false, {start}},
      {"a dry run never says to start a session", ah::Action::install, {codexHook(ah::Change::created, false)}, true,
       {approval}},
      {"a removal never says to start a session", ah::Action::remove,
       {skillStep({"claude"}, skillItemOf(), "/home/a/.claude/skills/jov", ah::Change::removed)}, false, {}},
      {"only unchanged items", ah::Action::install,
       {skillStep({"claude"}, skillItemOf(), "/home/a/.claude/skills/jov", ah::Change::unchanged)}, false, {}},
      {"a replaced skill", ah::Action::install,
       {skillStep({"claude"}, skillItemOf(), "/home/a/.claude/skills/jov", ah::Change::replaced)}, false, {start}},
      {"a conflict, once, then the rest", ah::Action::install,
       {skillStep({"claude"}, skillItemOf(), "/home/a/.claude/skills/jov", ah::Change::conflict),
        skillStep({"claude"}, skillItemOf(), "/home/a/.claude/skills/jov", ah::Change::conflict),
        codexHook(ah::Change::created, false), codexHook(ah::Change::created, true)},
       false,
       {conflict, approval, shifted, start}},
  };
  for (const Row& r : rows) {
    const auto p = skillPlanOf(r.action, r.steps);
    // An empty list in want means that the plan must give no notes, so extra notes fail a row just
    // as missing ones do.
    EXPECT_EQ(skillPlanNotes(p, r.dryRun, kSkillHome), r.want) << r.name;
  }

  // In the text each note follows an empty line, after the steps.
  const auto p = skillPlanOf(ah::Action::install, {codexHook(ah::Change::created, false)});
  EXPECT_EQ(renderSkillPlan(p, false, kSkillHome),
            "Codex\n  hook   created      ~/.codex/hooks.json\n\n" + approval + "\n\n" + start + "\n");
}

// Makes one status for each known agent, in the order of the known list. The tests index the
// result and count on that order: 0 is Claude Code, 1 Codex, 2 OpenCode and 3 Pi. Only Claude Code
// varies with the arguments; the others have a single missing skill and are left undetected.
std::vector<jovskill::AgentStatus> skillStatuses(ah::State claudeSkill, bool claudeFound) {
  std::vector<jovskill::AgentStatus> out;
  for (const ah::Harness& h : ah::known::Harnesses()) {
    jovskill::AgentStatus as;
    as.Status.Harness = h;
    // The path is made from the agent's ID to keep the four apart, so Codex gets
    // "/home/a/.codex/skills/jov" here while the plans above use "/home/a/.agents/skills/jov" for
    // it.
    as.Status.Items.push_back({skillItemOf(), "/home/a/." + h.ID + "/skills/jov", ah::State::missing, {}});
    if (h.ID == "claude") {
      as.Status.Detected = claudeFound;
      as.Status.Items[0].State = claudeSkill;
      // An unreadable item carries an error, and the text shows that error in place of the path.
      as.Status.Items.push_back({hookItemOf(), "/home/a/.claude/settings.json", ah::State::unreadable,
                                 base::New("permission denied")});
    }
    out.push_back(std::move(as));
  }
  return out;
}

// Besides the layout, this fixes when the closing hint appears. An outdated skill of a found agent
// calls for it, and the project scope adds --project to the command it names.
TEST(SkillRender, StatusText) {
  const std::string body =
      "Claude Code (found)\n"
      "  skill  outdated     ~/.claude/skills/jov\n"
      "  hook   unreadable   permission denied\n"
      "\nCodex (not found)\n  skill  missing      ~/.codex/skills/jov\n"
      "\nOpenCode (not found)\n  skill  missing      ~/.opencode/skills/jov\n"
      "\nPi (not found)\n  skill  missing      ~/.pi/skills/jov\n";
  EXPECT_EQ(renderSkillStatus(skillStatuses(ah::State::outdated, true), ah::Scope::user, kSkillHome),
            body + "\nRun \"jov skill setup\" to install or update the skill.\n");
  EXPECT_EQ(renderSkillStatus(skillStatuses(ah::State::outdated, true), ah::Scope::project, kSkillHome),
            body + "\nRun \"jov skill setup --project\" to install or update the skill.\n");
  // Missing skills of agents not found need no setup; nor does a foreign one.
  for (ah::State s : {ah::State::current, ah::State::foreign}) {
    // Here Claude Code is found and its hook is still unreadable, so the test also shows that an
    // unreadable hook alone does not bring the hint.
    auto st = skillStatuses(s, true);
    EXPECT_EQ(renderSkillStatus(st, ah::Scope::user, kSkillHome).find("Run "), std::string::npos) << ah::String(s);
  }
  // Every skill is missing and no agent is found, so there is nothing to set up for.
  EXPECT_EQ(renderSkillStatus(skillStatuses(ah::State::missing, false), ah::Scope::user, kSkillHome).find("Run "),
            std::string::npos);
  // A state out of range, and no home to shorten against.
  auto odd = skillStatuses(static_cast<ah::State>(9), true);
  // Drops the unreadable hook, leaving the skill with the unnamed state as Claude Code's only
  // item.
  odd[0].Status.Items.pop_back();
  // Only the start is compared, because the other agents' blocks follow. With an empty home the
  // path is printed whole.
  EXPECT_TRUE(renderSkillStatus(odd, ah::Scope::user, "")
                  .starts_with("Claude Code (found)\n  skill  State(9)     /home/a/.claude/skills/jov\n"));
}

// The session_naming member is written only for an agent whose skill is current. The four agents
// cover the cases: current with naming on gives true, current with naming off gives false, and the
// two whose skill is missing have no such member, even where the option is on.
TEST(SkillRender, StatusJSON) {
  auto st = skillStatuses(ah::State::current, true);
  st[0].Options.SessionNaming = true;
  st[0].Status.Items[1].Path = "/home/a&b/<x>.json";
  st[1].Status.Items[0].State = ah::State::current;  // naming off, and written so
  st[2].Options.SessionNaming = true;                // not current: left out
  auto got = renderSkillStatusJSON(st, ah::Scope::project);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, skillGolden("skill_status.json", *got));
  EXPECT_NE(got->find("\"/home/a&b/<x>.json\""), std::string::npos);
  EXPECT_TRUE(got->ends_with("}\n"));
  auto back = base::json::Parse(*got);
  ASSERT_TRUE(back);
  // Parsing the output again proves it is valid JSON and lets the members be checked one by one. A
  // null result from find means the member is not there, which differs from a false value.
  const auto& hs = back->find("harnesses")->as_array();
  ASSERT_EQ(hs.size(), 4u);
  EXPECT_EQ(hs[0].find("session_naming")->as_bool(), true);
  EXPECT_EQ(hs[1].find("session_naming")->as_bool(), false);
  EXPECT_EQ(hs[2].find("session_naming"), nullptr);
  EXPECT_EQ(hs[3].find("session_naming"), nullptr);

  // With no agents the member is still written, as an empty list, and a scope without a name
  // prints as its number.
  auto odd = renderSkillStatusJSON({}, static_cast<ah::Scope>(3));
  ASSERT_TRUE(odd);
  EXPECT_EQ(*odd, "{\n  \"scope\": \"Scope(3)\",\n  \"harnesses\": []\n}\n");
}

// The JSON form of a plan. Unlike the text, it lists absent steps as well, and it leaves out
// members that have nothing to say.
TEST(SkillRender, PlanJSON) {
  ah::Step shifted = skillStep({"codex"}, hookItemOf(), "/home/a&b/.codex/hooks.json", ah::Change::updated);
  shifted.Shifted = true;
  ah::Step skipped = skillStep({"codex"}, hookItemOf(), "", ah::Change::skipped);
  skipped.Reason = "Codex runs a project's hooks only after <trust>";
  ah::Step failed = skillStep({"claude"}, hookItemOf(), "/r/.claude/settings.local.json", ah::Change::failed);
  failed.Err = base::New("settings.local.json: not an object");
  // One step for each special case, in the order the checks below index them: absent and shared by
  // two agents, shifted, skipped without a path, failed with an error, and a change value of 0,
  // which has no name.
  auto p = skillPlanOf(ah::Action::install,
                {skillStep({"claude", "codex"}, skillItemOf(), "/r/.agents/skills/jov", ah::Change::absent), shifted, skipped,
                 failed, skillStep({"pi"}, skillItemOf(), "/r/.pi/skills/jov", static_cast<ah::Change>(0))},
                ah::Scope::project);
  auto got = renderSkillPlanJSON(p, true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, skillGolden("skill_plan.json", *got));
  EXPECT_NE(got->find("\"/home/a&b/.codex/hooks.json\""), std::string::npos);
  EXPECT_EQ(got->find("\\u00"), std::string::npos);
  auto back = base::json::Parse(*got);
  ASSERT_TRUE(back);
  const auto& steps = back->find("steps")->as_array();
  ASSERT_EQ(steps.size(), 5u) << "absent steps are listed too";
  // The shifted member appears only when it is true, so its absence stands for false. In the same
  // way, the skipped step's empty path is left out below and not written as "".
  EXPECT_EQ(steps[0].find("shifted"), nullptr);
  EXPECT_TRUE(steps[1].find("shifted")->as_bool());
  EXPECT_EQ(steps[2].find("path"), nullptr);

  // An action without a name prints as its number, as the scope does in the status.
  p.Action = static_cast<ah::Action>(0);
  auto odd = renderSkillPlanJSON(p, false);
  ASSERT_TRUE(odd);
  EXPECT_NE(odd->find("\"action\": \"Action(0)\""), std::string::npos);
}

// The note needs three things together: jov is not found on PATH, at least one step left something
// installed, and the system is not Windows. Otherwise the text is empty.
TEST(SkillRender, PathNoteWhenJovIsNotFound) {
  const std::string line = "jov is not on your PATH, so the agents' hooks and skill cannot run it. Add its folder to "
                           "PATH in your shell's startup file (such as ~/.profile), then start a new agent session";
  struct Row {
    const char* name;
    ah::Change change;
    bool found;
    std::string os, self, want;
  };
  // An unchanged step counts as installed, since the hooks cannot run without jov however old they
  // are, but a conflict does not. The folder is the program's path without its last part, so
  // "/opt/jov/jov" gives "/opt/jov". It stands in double quotes, so a quote, dollar sign,
  // backquote or backslash in it gets a backslash, while the $PATH after it must stay open to
  // expansion. When the program's own path is empty, the sentence ends without the export line.
  for (const Row& r : std::vector<Row>{
           {"found", ah::Change::created, true, "", "/opt/jov/bin/jov", ""},
           {"not found", ah::Change::created, false, "", "/opt/jov/bin/jov",
            line + ":\n\n  export PATH=\"/opt/jov/bin:$PATH\""},
           {"already installed", ah::Change::unchanged, false, "", "/opt/jov/jov",
            line + ":\n\n  export PATH=\"/opt/jov:$PATH\""},
           {"a folder the shell would expand", ah::Change::updated, false, "", "/home/a \"$x`y`\\/jov",
            line + ":\n\n  export PATH=\"/home/a \\\"\\$x\\`y\\`\\\\:$PATH\""},
           {"own path unknown", ah::Change::created, false, "", "", line + "."},
           {"nothing installed", ah::Change::conflict, false, "", "/opt/jov/jov", ""},
           {"windows", ah::Change::created, false, "windows", "C:/jov/jov.exe", ""},
       }) {
    SCOPED_TRACE(r.name);
    ah::Env env;
    env.GOOS = r.os;
    // Stands in for the PATH search, so the result does not depend on the machine that runs the
    // test.
    env.LookPath = [found = r.found](std::string_view p) -> base::Result<std::string> {
      if (found && p == "jov") return "/usr/bin/jov";
      return base::Unexpected(base::New(std::string(p) + ": not found"));
    };
    // The skipped hook is in every row, and the conflict row shows that a skipped step does not
    // count as installed.
    const std::vector<ah::Step> steps = {skillStep({"claude"}, skillItemOf(), "/home/a/.claude/skills/jov", r.change),
                                         skillStep({"codex"}, hookItemOf(), "", ah::Change::skipped)};
    EXPECT_EQ(skillPathNote(steps, env, r.self), r.want);
  }
}

// Runs each command with --project twice: from a folder outside any repository, where it must fail
// and write nothing, and from a folder inside one, where it must work. The temporary directory
// must not lie inside a repository itself, because the search for .git goes through all the
// folders above.
TEST(SkillCommands, ProjectOutsideARepositoryIsAnError) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "jov-skillproj-XXXXXX").string();
  // mkdtemp replaces the X's in the string itself, so tmpl holds the real path only after this
  // call.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/home");
  std::filesystem::create_directories(dir + "/work/deep");
  std::filesystem::create_directories(dir + "/repo/src");
  std::filesystem::create_directories(dir + "/repo/.git");
  // Each call makes a new App, so nothing but the files on disk passes from one command to the
  // next. HOME points into the temporary directory, and only claude and jov can be found as
  // programs.
  auto run = [&](const std::vector<std::string>& args, const std::string& cwd) {
    App app;
    base::BufferWriter out, err;
    app.Stdout = &out;
    app.Stderr = &err;
    auto world = std::make_shared<FakeWorld>();
    world->env = {{"HOME", dir + "/home"}};
    app.World = world;
    app.agentWorkDir = cwd;
    app.agentLookPath = [](std::string_view p) -> base::Result<std::string> {
      if (p == "claude" || p == "jov") return "/usr/bin/" + std::string(p);
      return base::Unexpected(base::New(std::string(p) + ": not found"));
    };
    const base::Error e = app.Run(base::Background(), "jov", args);
    // Run hands the error back, and RenderError prints it. Without this call the expected message
    // would not be in err.
    app.RenderError(e);
    return TestRun{ExitStatus(e), out.str(), err.str()};
  };
  const std::string deep = dir + "/work/deep";
  // The order matters: the real setup comes before the removal, which is last, so the listing at
  // the end shows whether the removal took back all that setup wrote.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"skill", "status", "--project"},
           {"skill", "setup", "--project"},
           {"skill", "setup", "--project", "--dry-run"},
           {"skill", "remove", "--project"},
       }) {
    SCOPED_TRACE(args[1]);
    const TestRun outside = run(args, deep);
    EXPECT_EQ(outside.status, 1);
    EXPECT_EQ(outside.out, "");
    EXPECT_EQ(outside.err, "Error: --project: " + deep +
                               " is not inside a repository (no .git in it or any folder above it); run the command "
                               "from inside the repository, or leave out --project to use your account\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir + "/work/deep"));
    // The folder above the working directory is checked too, in case a command wrote there
    // instead: it must still hold "deep" and nothing else.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir + "/work"), {}), 1);
    // Starts in a subfolder, so the command has to find the repository by going up to the folder
    // that holds .git.
    const TestRun inside = run(args, dir + "/repo/src");
    EXPECT_EQ(inside.status, 0) << inside.err;
  }
  // The last run removed what setup wrote in the repository, and all of it.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir + "/repo")) {
    left.push_back(e.path().string().substr(dir.size()));
  }
  // Directory iteration has no fixed order, so the paths are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"/repo/.git", "/repo/src"}));
  std::filesystem::remove_all(dir);
}

// Compares each help text whole, so a flag that is added, renamed or moved shows up as a
// difference from its golden file. Plain "skill" without a subcommand prints help too and counts
// as a success.
TEST(SkillCommands, HelpListsFlagsInDefinitionOrder) {
  for (const auto& [file, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"help_skill.txt", {"skill"}},
           {"help_skill_status.txt", {"skill", "status", "--help"}},
           {"help_skill_setup.txt", {"skill", "setup", "--help"}},
           {"help_skill_remove.txt", {"skill", "remove", "--help"}},
           {"help_skill_show.txt", {"skill", "show", "--help"}},
       }) {
    SCOPED_TRACE(file);
    const TestRun r = RunJov(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, skillGolden(file, r.out));
  }
  // An operand the command does not take is a usage error, with status 2 and not the 1 of a
  // command that ran and failed.
  const TestRun r = RunJov({"skill", "status", "extra"});
  EXPECT_EQ(r.status, 2) << r.err;
}

}  // namespace
}  // namespace internal::cli
