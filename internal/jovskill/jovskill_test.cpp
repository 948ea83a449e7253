/*
 * Checks the setup of the jov skill and the session-start hook: templates, agent selection, plans,
 * status and the printed guide. Golden files pin long texts, while short ones are compared in
 * place. The tests on the Setup fixture share one pattern: lay out a temporary home or repository,
 * build a Target from a made-up environment, call Plan or PlanKeepOptions, Apply the result, then
 * read the files back or ask Status. Targets copy the fixture's state when they are built, so
 * directories may be added at any time but the list of found programs must be set first.
 */
#include "internal/jovskill/jovskill.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/fs/files.h"
#include "internal/agentharness/known/known.h"
#include "internal/jovskill/templates.h"

namespace internal::jovskill {
namespace {

namespace fs = std::filesystem;
namespace ah = ::internal::agentharness;
using namespace std::chrono_literals;

std::string testdata(std::string_view name) { return std::string(JOV_TEST_SOURCE_DIR) + "/testdata/" + std::string(name); }

// Compares got with a golden file; JOV_UPDATE_GOLDEN=1 writes it instead.
void expectGolden(std::string_view name, const std::string& got) {
  const std::string path = testdata(name);
  // The variable counts as set whatever its value, even "0". In that mode nothing is compared, so
  // the test cannot fail on content.
  if (std::getenv("JOV_UPDATE_GOLDEN")) {
    // Binary mode keeps the bytes as they are, so the comparison on a later run sees the same line
    // ends on every system.
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  auto want = base::ReadFile(path);
  // A fatal assertion returns from this helper only; the calling test goes on with its next
  // statement.
  ASSERT_TRUE(want) << "missing " << path << "; run with JOV_UPDATE_GOLDEN=1 to write it";
  EXPECT_EQ(got, *want) << "differs from " << path << "; review and rerun with JOV_UPDATE_GOLDEN=1";
}

std::vector<std::string> ids(const std::vector<ah::Harness>& hs) {
  std::vector<std::string> out;
  for (const auto& h : hs) out.push_back(h.ID);
  return out;
}

TEST(Templates, EveryEmbeddedTemplateParses) {
  const auto paths = embeddedPaths();
  // Compared as a set, so the order of the embedded paths is free but an added or dropped template
  // fails here.
  EXPECT_EQ(std::set<std::string_view>(paths.begin(), paths.end()),
            (std::set<std::string_view>{"skill_file.md", "skill_output.md", "hooks/session-start.md"}));
  for (std::string_view p : paths) {
    auto t = embeddedTemplate(p);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a template.
    EXPECT_TRUE(t) << p << ": " << t.error().message();
  }
  auto missing = embeddedTemplate("nope.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "jovskill: internal error: no embedded template \"nope.md\"");
}

TEST(Stub, MatchesItsGoldenFilesAndCarriesTheMarker) {
  // Status tells an own stub from a foreign one by this marker, as the outdated-stub test below
  // shows, so a changed marker would make installed stubs look like someone else's.
  EXPECT_EQ(kMarker.size(), 75u);
  for (bool naming : {true, false}) {
    auto file = Options{naming}.skillFile();
    ASSERT_TRUE(file) << file.error().message();
    // With naming on this is the stub every earlier release installed; it
    // must never change.
    expectGolden(naming ? "skill_file_naming_on.golden" : "skill_file_naming_off.golden", *file);
    EXPECT_TRUE(file->starts_with("---\nname: jov\n")) << *file;
    // The line breaks on both sides require the marker to stand alone on its line.
    EXPECT_NE(file->find("\n" + std::string(kMarker) + "\n"), std::string::npos);
    EXPECT_NE(file->find("  jov-stub: \"2\"\n"), std::string::npos);
    // One comparison covers both directions: the flag must be in the stub with naming off and must
    // be missing with naming on.
    EXPECT_EQ(file->find("--feature-session-naming=false") != std::string::npos, !naming);
    // Three line breaks in a row would mean that a template condition left a gap of two blank
    // lines behind.
    EXPECT_EQ(file->find("\n\n\n"), std::string::npos);

    auto skill = Options{naming}.Skill();
    ASSERT_TRUE(skill);
    EXPECT_EQ((*skill)->Name, "jov");
    EXPECT_EQ((*skill)->Validate(), base::Error());
    // What gets installed is the text checked above, since the skill's own file must equal
    // skillFile() byte for byte.
    EXPECT_EQ(*(*skill)->Files.ReadFile("SKILL.md"), *file);
  }
}

TEST(Hooks, TheOneHookAndItsEntriesForEveryAgent) {
  ASSERT_EQ(Hooks().size(), 1u);
  const Hook& h = *Hooks().front();
  EXPECT_EQ(h.Name(), "session-start");
  EXPECT_EQ(h.Event(), "SessionStart");
  EXPECT_EQ(h.StatusMessage(), "Loading Jov terminal context");
  // The addresses are compared, so the lookup must return the very instance that Hooks() lists and
  // not an equal one.
  EXPECT_EQ(HookNamed("session-start"), &h);
  EXPECT_EQ(HookNamed("skill"), nullptr);

  // Builds one line for each agent, system and naming choice, including the combinations that have
  // no entry, so that a hook gained or lost shows up as a changed line in the golden file.
  std::ostringstream got;
  for (const auto& agent : ah::known::Harnesses()) {
    for (std::string_view os : {"linux", "windows"}) {
      for (bool naming : {true, false}) {
        got << agent.ID << " " << os << " naming=" << (naming ? "on" : "off") << ": ";
        auto entry = h.For(agent, os, Options{naming});
        if (!entry) {
          got << "none\n";
          continue;
        }
        EXPECT_EQ(entry->Validate(), base::Error()) << agent.ID;
        got << "event=" << entry->Event << " command=" << entry->Command;
        // Args is optional: without it Command is a line for a shell, with it Command is the
        // program and Args its arguments.
        if (entry->Args) {
          got << " args=[";
          for (size_t i = 0; i < entry->Args->size(); ++i) got << (i ? " " : "") << (*entry->Args)[i];
          got << "]";
        }
        // The cast cuts to whole seconds, so a change of the timeout below one second would not
        // show here.
        got << " timeout=" << std::chrono::duration_cast<std::chrono::seconds>(entry->Timeout).count() << "s"
            << " status=\"" << entry->StatusMessage << "\" marker=\"" << entry->Marker << "\"\n";
      }
    }
  }
  expectGolden("hook_entries.golden", got.str());

  const ah::Harness& claude = *Lookup("claude");
  // The "|| true" makes the command end with success even when jov is missing or fails, and the
  // redirection drops its error output, so the agent sees neither.
  EXPECT_EQ(h.build(claude, Options{true}).Command,
            "/bin/sh -c 'jov __internal session-start --agent claude 2>/dev/null || true'");
  // Codex cannot run a program without a shell: on Windows buildFor still
  // gives the shell form, and For gives nothing.
  const ah::Harness& codex = *Lookup("codex");
  EXPECT_FALSE(h.buildFor(codex, "windows", Options{}).Args);
  EXPECT_FALSE(h.For(codex, "windows", Options{}));
}

TEST(Agents, LookupAndSelection) {
  EXPECT_EQ(KnownIDs(), "claude, codex, opencode, pi");
  EXPECT_EQ(std::string(ErrNoSupportedAgent.message()),
            "no supported agent found (name one of: " + KnownIDs() + ")");
  // Case and surrounding white space are ignored, tabs and line breaks included, but a name must
  // otherwise match in full.
  for (std::string_view name : {" Claude ", "CLAUDE", "claude", "\tclaude\n"}) {
    ASSERT_NE(Lookup(name), nullptr) << name;
    EXPECT_EQ(Lookup(name)->ID, "claude");
  }
  EXPECT_EQ(Lookup("cursor"), nullptr);
  EXPECT_EQ(Lookup(""), nullptr);

  // The home does not exist and the program search finds nothing, so no agent can be detected and
  // the results below depend on the names and the action alone.
  ah::Target t{ah::Scope::user, "/nonexistent-jov-home", {}, false};
  t.Env.LookPath = [](std::string_view p) -> base::Result<std::string> { return base::Unexpected(base::New(std::string(p))); };
  const std::vector<std::string> names = {" Claude ", "codex", "CLAUDE"};
  auto got = Harnesses(t, ah::Action::install, names);
  ASSERT_TRUE(got) << got.error().message();
  // " Claude " and "CLAUDE" come down to the same agent, which is listed once: three names give
  // two agents.
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"claude", "codex"}));

  const std::vector<std::string> unknown = {"claude", "cursor"};
  auto bad = Harnesses(t, ah::Action::install, unknown);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown agent \"cursor\" (known agents: claude, codex, opencode, pi)");
  // Plan passes on the error of the selection unchanged, and an unknown name is refused for
  // removal just as for an install.
  auto badPlan = Plan(t, ah::Action::remove, unknown, true);
  ASSERT_FALSE(badPlan);
  EXPECT_EQ(badPlan.error().message(), bad.error().message());

  // With no names the action decides. Install takes the detected agents and fails when there are
  // none, while remove takes every known agent, because an agent that is gone may have left files
  // behind.
  auto none = Harnesses(t, ah::Action::install, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoSupportedAgent));
  auto all = Harnesses(t, ah::Action::remove, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"claude", "codex", "opencode", "pi"}));
}

// A home directory and a repository in a temporary directory, with agents
// found through their directories and a program search that finds only the
// programs a test names.
class Setup : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and root_ is taken
  // only after the call. If it fails, the fatal assertion keeps the test body from running.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "jov-skillsetup-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    repo_ = root_ + "/repo";
    fs::create_directories(home_);
    // The .git directory marks the repository root that ProjectRoot has to find from src/deep, two
    // levels below.
    fs::create_directories(repo_ + "/.git");
    fs::create_directories(repo_ + "/src/deep");
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw, so a failed cleanup cannot fail a test that
    // passed.
    fs::remove_all(root_, ec);
  }

  // Both functions capture copies of home_ and found_. A test must therefore fill found_ before it
  // calls env(), user() or project(); a later change does not reach a target that exists already.
  ah::Env env(std::string os = "") const {
    ah::Env e;
    const std::string home = home_;
    e.Getenv = [home](std::string_view name) -> std::optional<std::string> {
      // Answers both the Unix and the Windows name of the home variable and reports all others as
      // unset, so the settings of the machine that runs the tests have no effect.
      if (name == "HOME" || name == "USERPROFILE") return home;
      return std::nullopt;
    };
    auto found = found_;
    e.LookPath = [found](std::string_view p) -> base::Result<std::string> {
      if (found.contains(std::string(p))) return "/usr/bin/" + std::string(p);
      return base::Unexpected(base::New(std::string(p) + ": not found"));
    };
    e.GOOS = std::move(os);
    return e;
  }
  ah::Target user(std::string os = "") const {
    auto t = ah::UserTarget(env(std::move(os)));
    // ASSERT_TRUE cannot be used here, because it returns without a value and this function has to
    // return a Target.
    EXPECT_TRUE(t);
    return *t;
  }
  ah::Target project() const {
    return ah::Target{ah::Scope::project, ah::ProjectRoot(repo_ + "/src/deep"), env(), false};
  }
  // A missing file reads as "<absent>", so a test for content fails with a clear text, but a test
  // that some text is not there passes for a missing file too.
  std::string get(const std::string& path) const {
    auto d = base::ReadFile(path);
    return d ? *d : "<absent>";
  }

  std::string root_, home_, repo_;
  std::set<std::string> found_;
};

// Writes one line per step in plan order, such as "hook skipped [pi] (Pi has no command hooks)".
// Path and reason appear only when set, so the tests compare kind, change, agents, path, reason
// and order in a single string.
std::string describe(const ah::Plan& p) {
  std::ostringstream out;
  for (const auto& s : p.Steps) {
    out << ah::String(s.Item->Kind()) << " " << ah::String(s.Change) << " [";
    for (size_t i = 0; i < s.Harnesses.size(); ++i) out << (i ? "," : "") << s.Harnesses[i].ID;
    out << "]";
    if (!s.Path.empty()) out << " " << s.Path;
    if (!s.Reason.empty()) out << " (" << s.Reason << ")";
    out << "\n";
  }
  return out.str();
}

// The reference points into the vector passed in, so callers keep that vector in a named variable
// for as long as they use the result.
const AgentStatus& statusOf(const std::vector<AgentStatus>& all, std::string_view id) {
  for (const auto& s : all) {
    if (s.Status.Harness.ID == id) return s;
  }
  // Static, so that the reference returned after a failed search stays valid and the test can go
  // on to report its other failures.
  static const AgentStatus none;
  ADD_FAILURE() << "no status for " << id;
  return none;
}

TEST_F(Setup, UserScopeInstallThenStatusIsCurrent) {
  // An agent counts as found when its directory exists in the home; no program is on the search
  // path in this test.
  fs::create_directories(home_ + "/.claude");
  fs::create_directories(home_ + "/.codex");
  const ah::Target t = user();
  auto plan = Plan(t, ah::Action::install, {}, true);
  ASSERT_TRUE(plan) << plan.error().message();
  // Skills come before hooks in the plan. Claude has a skill directory of its own, while codex
  // reads the shared one under .agents.
  EXPECT_EQ(describe(*plan),
            "skill created [claude] " + home_ + "/.claude/skills/jov\n" +
            "skill created [codex] " + home_ + "/.agents/skills/jov\n" +
            "hook created [claude] " + home_ + "/.claude/settings.json\n" +
            "hook created [codex] " + home_ + "/.codex/hooks.json\n");
  ASSERT_EQ(plan->Apply(), base::Error());
  expectGolden("claude_settings.golden", get(home_ + "/.claude/settings.json"));
  EXPECT_EQ(get(home_ + "/.claude/skills/jov/SKILL.md"), *Options{true}.skillFile());
  struct stat st{};
  ASSERT_EQ(::stat((home_ + "/.claude/skills/jov/SKILL.md").c_str(), &st), 0);
  // The mask removes the file type bits from st_mode and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const auto status = Status(t);
  // Status reports on each of the four known agents, found or not; the Detected flag tells them
  // apart.
  ASSERT_EQ(status.size(), 4u);
  for (std::string_view id : {"claude", "codex"}) {
    const AgentStatus& s = statusOf(status, id);
    EXPECT_TRUE(s.Status.Detected) << id;
    EXPECT_TRUE(s.Options.SessionNaming) << id;
    // The two items are the skill and then the hook; other tests rely on this order through
    // front() and at(1).
    ASSERT_EQ(s.Status.Items.size(), 2u) << id;
    for (const auto& item : s.Status.Items) EXPECT_EQ(item.State, ah::State::current) << id << " " << item.Path;
  }
  EXPECT_FALSE(statusOf(status, "opencode").Status.Detected);
  EXPECT_FALSE(NeedsSetup(status));

  // Installing again changes nothing.
  auto again = Plan(t, ah::Action::install, {}, true);
  ASSERT_TRUE(again);
  // Steps for items that are already current may remain in the plan, but Changes() must not list
  // them.
  EXPECT_TRUE(again->Changes().empty()) << describe(*again);
}

TEST_F(Setup, ProjectScopeInstallWithTheOtherNamingChoice) {
  // Here the agents are found through their programs, since the repository holds no agent
  // directories. The line must come before project(), which copies the set.
  found_ = {"claude", "pi"};
  const ah::Target t = project();
  // The target starts from src/deep, so this shows that the search climbed to the directory that
  // holds .git.
  EXPECT_EQ(t.Root, repo_);
  auto plan = Plan(t, ah::Action::install, {}, false);
  ASSERT_TRUE(plan) << plan.error().message();
  // In a project claude's hook goes into settings.local.json, not settings.json. Pi has no place
  // for a hook, which gives a skipped step with its reason and not an error.
  EXPECT_EQ(describe(*plan), "skill created [claude] " + repo_ + "/.claude/skills/jov\n" +
                                 "skill created [pi] " + repo_ + "/.agents/skills/jov\n" +
                                 "hook created [claude] " + repo_ + "/.claude/settings.local.json\n" +
                                 "hook skipped [pi] (Pi has no command hooks)\n");
  // A skipped step does not stop Apply, unlike the conflict in the test further down.
  ASSERT_EQ(plan->Apply(), base::Error());
  EXPECT_NE(get(repo_ + "/.claude/settings.local.json")
                .find("jov __internal session-start --agent claude --feature-session-naming=false"),
            std::string::npos);

  const auto status = Status(t);
  for (std::string_view id : {"claude", "pi"}) {
    const AgentStatus& s = statusOf(status, id);
    // The naming choice is not passed to Status; it is read back from what the install wrote.
    EXPECT_FALSE(s.Options.SessionNaming) << id;
    ASSERT_FALSE(s.Status.Items.empty());
    EXPECT_EQ(s.Status.Items.front().State, ah::State::current) << id;
  }
  EXPECT_EQ(statusOf(status, "claude").Status.Items.at(1).State, ah::State::current);
  // Codex shares pi's directory and so finds the skill too, but it was not
  // found on this machine: no setup is asked for on its behalf.
  EXPECT_FALSE(NeedsSetup(status));
}

TEST_F(Setup, RemovalCoversAllFourAgents) {
  fs::create_directories(home_ + "/.claude");
  auto install = Plan(user(), ah::Action::install, {}, true);
  ASSERT_TRUE(install);
  ASSERT_EQ(install->Apply(), base::Error());

  auto plan = Plan(user(), ah::Action::remove, {}, true);
  ASSERT_TRUE(plan) << plan.error().message();
  std::set<std::string> agents;
  // One step can stand for several agents that share a directory, so the agents are gathered over
  // all steps before they are compared.
  for (const auto& s : plan->Steps) {
    for (const auto& h : s.Harnesses) agents.insert(h.ID);
  }
  EXPECT_EQ(agents, (std::set<std::string>{"claude", "codex", "opencode", "pi"}));
  ASSERT_EQ(plan->Apply(), base::Error());
  EXPECT_FALSE(fs::exists(home_ + "/.claude/skills/jov"));
  // Holds whether the removal took out just the entry or the whole file, since get() gives
  // "<absent>" for a missing one.
  EXPECT_EQ(get(home_ + "/.claude/settings.json").find("jov __internal"), std::string::npos);
}

TEST_F(Setup, ASkillInTheWayHoldsBackEveryWrite) {
  fs::create_directories(home_ + "/.claude");
  fs::create_directories(home_ + "/.codex");
  fs::create_directories(home_ + "/.claude/skills/jov");
  // The file has no marker, which makes it the user's own. The stream is a temporary, so it is
  // flushed and closed before the plan reads the file.
  std::ofstream(home_ + "/.claude/skills/jov/SKILL.md") << "# my own jov notes\n";
  auto plan = Plan(user(), ah::Action::install, {}, false);
  ASSERT_TRUE(plan) << plan.error().message();
  const std::string held = " (" + std::string(ah::kHeldForConflict) + ")\n";
  // Planning succeeds and shows the conflict as a step. The other steps are all held back, also
  // those of codex, whose own paths are free, so that a setup is written as a whole or not at all.
  EXPECT_EQ(describe(*plan), "skill conflict [claude] " + home_ + "/.claude/skills/jov\n" +
                                 "skill skipped [codex] " + home_ + "/.agents/skills/jov" + held +
                                 "hook skipped [claude] " + home_ + "/.claude/settings.json" + held +
                                 "hook skipped [codex] " + home_ + "/.codex/hooks.json" + held);
  EXPECT_TRUE(base::Is(plan->Apply(), ah::ErrConflict));
  // Neither the shared skill nor claude's settings exist, and the .codex directory made above is
  // still empty.
  EXPECT_FALSE(fs::exists(home_ + "/.agents"));
  EXPECT_FALSE(fs::exists(home_ + "/.claude/settings.json"));
  EXPECT_TRUE(fs::is_empty(home_ + "/.codex"));
}

TEST_F(Setup, NoAgentFoundInstallsOnlyTheSharedSkill) {
  auto plan = Plan(user(), ah::Action::install, {}, true);
  ASSERT_TRUE(plan) << plan.error().message();
  // Harnesses alone reports an error when it finds no agent, but Plan falls back to the directory
  // that three agents share and leaves out hooks and claude.
  EXPECT_EQ(describe(*plan), "skill created [codex,opencode,pi] " + home_ + "/.agents/skills/jov\n");
  ASSERT_EQ(plan->Apply(), base::Error());
  EXPECT_TRUE(fs::exists(home_ + "/.agents/skills/jov/SKILL.md"));
  // The walk leaves out the home itself and counts .agents, skills, jov and SKILL.md, which makes
  // four; any further file would show up here.
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(home_), fs::recursive_directory_iterator()), 4);
}

TEST_F(Setup, OnWindowsCodexHookIsSkippedAndClaudeRunsWithoutAShell) {
  const ah::Target t = user("windows");
  const std::vector<std::string> names = {"codex", "claude"};
  auto plan = Plan(t, ah::Action::install, names, true);
  ASSERT_TRUE(plan) << plan.error().message();
  // These point into plan->Steps, so the plan must stay alive and unchanged while they are used.
  const ah::Step* codexHook = nullptr;
  const ah::Step* claudeHook = nullptr;
  for (const auto& s : plan->Steps) {
    if (s.Item->Kind() != ah::Kind::hook) continue;
    (s.Harnesses.front().ID == "codex" ? codexHook : claudeHook) = &s;
  }
  ASSERT_NE(codexHook, nullptr);
  EXPECT_EQ(codexHook->Change, ah::Change::skipped);
  EXPECT_EQ(codexHook->Reason, "Codex can only run hooks through a shell, and on Windows Jov's hooks run without one");
  ASSERT_NE(claudeHook, nullptr);
  // The cast is valid because the loop above kept only steps whose item is of the hook kind.
  const auto& entry = static_cast<const ah::Hook&>(*claudeHook->Item);
  EXPECT_EQ(entry.Command, "jov");
  EXPECT_EQ(entry.Args, (std::vector<std::string>{"__internal", "session-start", "--agent", "claude"}));
  EXPECT_EQ(claudeHook->Change, ah::Change::created);

  // Removal is not skipped: it takes out whatever an earlier setup wrote.
  auto removal = Plan(t, ah::Action::remove, names, true);
  ASSERT_TRUE(removal);
  for (const auto& s : removal->Steps) EXPECT_NE(s.Change, ah::Change::skipped) << describe(*removal);

  const auto status = Status(t);
  for (const auto& item : statusOf(status, "codex").Status.Items) {
    if (item.Item->Kind() == ah::Kind::hook) {
      EXPECT_EQ(item.State, ah::State::unsupported);
      // An unsupported hook has no file to look at, so the path is empty as well.
      EXPECT_EQ(item.Path, "");
    }
  }
}

TEST_F(Setup, PlanKeepOptionsKeepsEachAgentsChoice) {
  fs::create_directories(home_ + "/.claude");
  fs::create_directories(home_ + "/.codex");
  const std::vector<std::string> claude = {"claude"};
  // Only claude is set up, so its installed files are the only source for the choice that
  // PlanKeepOptions has to carry over.
  auto first = Plan(user(), ah::Action::install, claude, false);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Apply(), base::Error());

  // claude's skill is current with naming off and codex's is missing: both
  // get naming off.
  auto keep = PlanKeepOptions(user(), {});
  ASSERT_TRUE(keep) << keep.error().message();
  ASSERT_EQ(keep->Apply(), base::Error());
  // Codex never had a choice of its own. It takes over claude's, both in the shared skill and in
  // its hook command.
  EXPECT_EQ(get(home_ + "/.agents/skills/jov/SKILL.md"), *Options{false}.skillFile());
  EXPECT_NE(get(home_ + "/.codex/hooks.json").find("--feature-session-naming=false"), std::string::npos);
  EXPECT_EQ(get(home_ + "/.claude/skills/jov/SKILL.md"), *Options{false}.skillFile());
}

TEST_F(Setup, PlanKeepOptionsGivesNamingWhenEveryKeptAgentHasIt) {
  fs::create_directories(home_ + "/.claude");
  fs::create_directories(home_ + "/.codex");
  const std::vector<std::string> claude = {"claude"};
  auto first = Plan(user(), ah::Action::install, claude, true);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Apply(), base::Error());
  // The vector is named because s refers to one of its elements.
  const auto statuses = Status(user());
  const AgentStatus& s = statusOf(statuses, "claude");
  EXPECT_EQ(s.Status.Items.front().State, ah::State::current);
  EXPECT_TRUE(s.Options.SessionNaming);
  // One detected agent without the skill is enough, although claude is current at this point.
  EXPECT_TRUE(NeedsSetup(Status(user())));  // codex was found and has no skill

  auto keep = PlanKeepOptions(user(), {});
  ASSERT_TRUE(keep);
  ASSERT_EQ(keep->Apply(), base::Error());
  EXPECT_EQ(get(home_ + "/.agents/skills/jov/SKILL.md"), *Options{true}.skillFile());
  EXPECT_EQ(get(home_ + "/.codex/hooks.json").find("--feature-session-naming=false"), std::string::npos);
  EXPECT_FALSE(NeedsSetup(Status(user())));
}

TEST_F(Setup, AnOutdatedStubNeedsSetupAndAForeignOneDoesNot) {
  fs::create_directories(home_ + "/.claude/skills/jov");
  // The marker makes the stub Jov's own, and the rest of the text differs from today's stub: that
  // combination is outdated.
  std::ofstream(home_ + "/.claude/skills/jov/SKILL.md") << "# old\n" << kMarker << "\n";
  auto status = Status(user());
  EXPECT_EQ(statusOf(status, "claude").Status.Items.front().State, ah::State::outdated);
  EXPECT_TRUE(NeedsSetup(status));

  // Opening the stream empties the file first, so the marker is gone and the same path now reads
  // as foreign. Setup could not replace such a file, so it is not asked for.
  std::ofstream(home_ + "/.claude/skills/jov/SKILL.md") << "# someone else's jov skill\n";
  status = Status(user());
  EXPECT_EQ(statusOf(status, "claude").Status.Items.front().State, ah::State::foreign);
  EXPECT_FALSE(NeedsSetup(status));
}

// The guide split at its second-level headings; the first piece is what
// comes before them.
std::vector<std::string> sections(const std::string& guide) {
  // Starts with one empty piece, so that back() is valid for the lines before the first heading.
  // "# A\n## B\nx\n" gives "# A\n" and "## B\nx\n".
  std::vector<std::string> out(1);
  std::istringstream in(guide);
  bool fenced = false;
  for (std::string line; std::getline(in, line);) {
    // Inside a code block a line that starts with "## " is a comment of the sample and no heading,
    // so the fences are tracked.
    if (line.starts_with("```")) fenced = !fenced;
    // A third-level heading does not match, as its third character is "#" and not a space, and so
    // stays in its section.
    if (!fenced && line.starts_with("## ")) out.emplace_back();
    out.back() += line + "\n";
  }
  return out;
}

TEST(Guide, TheTwoFormsDifferOnlyInTheNamingSection) {
  const std::string on = SkillOutput(true);
  const std::string off = SkillOutput(false);
  for (const std::string* g : {&on, &off}) {
    EXPECT_TRUE(g->starts_with("# Jov\n")) << g->substr(0, 80);
    EXPECT_EQ(g->find("\n\n\n"), std::string::npos);
    EXPECT_TRUE(g->ends_with(".\n") || g->ends_with("```\n"));
    EXPECT_FALSE(g->ends_with("\n\n"));
    // Braces left in the text would mean that a template action was not carried out.
    EXPECT_EQ(g->find("{{"), std::string::npos);
  }
  EXPECT_GT(on.size(), 25000u);
  const auto a = sections(on);
  const auto b = sections(off);
  // Fatal, like the next check, because the loop below uses one index for a, b and titles.
  ASSERT_EQ(a.size(), b.size());
  ASSERT_EQ(a.size(), 12u);  // the title, then eleven sections
  const std::vector<std::string> titles = {
      "# Jov",
      "## Overview",
      "## Identify your session and pane",
      "## Name the session",
      "## Use Jov terminology",
      "## Build commands",
      "## Common requests",
      "## Verify and report the result",
      "## Control Jov apps",
      "## Work on other machines",
      "## Discover advanced features",
      "## Find answers in the Jov documentation",
  };
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_TRUE(a[i].starts_with(titles[i] + "\n")) << a[i].substr(0, 60);
    // Index 3 is "## Name the session", the one section that must differ; every other pair must be
    // equal to the byte.
    if (i == 3) {
      EXPECT_NE(a[i], b[i]);
      continue;
    }
    EXPECT_EQ(a[i], b[i]) << titles[i];
  }
  EXPECT_NE(a[3].find("without being asked"), std::string::npos);
  EXPECT_EQ(b[3].find("without being asked"), std::string::npos);
  EXPECT_NE(b[3].find("only when the user asks"), std::string::npos);
}

TEST(Guide, TheDocumentationSectionFollowsTheBuildsAddress) {
  auto t = embeddedTemplate("skill_output.md");
  ASSERT_TRUE(t);
  // Runs the template directly with an address of the test's choice, and returns the last section,
  // the one about the documentation.
  auto render = [&](std::string url) {
    std::string out;
    EXPECT_EQ((*t)->Execute(out, {{"SessionNaming", true}, {"DocsURL", std::move(url)}}), base::Error());
    return sections(out).back();
  };
  const std::string without = render("");
  EXPECT_NE(without.find("`jov api describe METHOD`"), std::string::npos);
  EXPECT_EQ(without.find("llms.txt"), std::string::npos);
  EXPECT_EQ(without.find("http"), std::string::npos);
  const std::string with = render("https://docs.example.org");
  for (const char* part : {"https://docs.example.org.", "https://docs.example.org/llms.txt",
                           "https://docs.example.org/search.json", "`.md`", "`jov api describe`"}) {
    EXPECT_NE(with.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(with.find("\n\n\n"), std::string::npos);
}

}  // namespace
}  // namespace internal::jovskill
