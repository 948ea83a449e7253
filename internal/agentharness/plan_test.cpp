/*
 * Runs plans, applies them and asks for status against real files in a temporary directory, with
 * made-up agents and items. A typical test writes a starting tree, plans through target_, checks
 * the steps, applies them and reads the files back, sometimes comparing snapshots of the whole
 * tree. Installing is often followed by a second plan, a removal or a status query, so that what
 * one run wrote is judged by the next. The agents built here share .agents as their first place,
 * which is why one step can stand for two agents.
 */
#include "internal/agentharness/plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <fstream>

#include "base/fs/files.h"
#include "internal/agentharness/golden_test.h"

namespace internal::agentharness {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test its own root and a target that sees no environment variables and finds no
// programs, so agents set up on the machine can't change a result. A test that needs other
// settings copies target_ and alters the copy.
class PlanDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a mutable string; afterwards it
    // holds the name of the directory that was made.
    std::string tmpl = (fs::temp_directory_path() / "jov-agentplan-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
    target_.Scope = Scope::user;
    target_.Root = root_;
    // An empty optional means the variable is unset, not that it is set to an empty string.
    target_.Env.Getenv = [](std::string_view) { return std::optional<std::string>(); };
    target_.Env.LookPath = [](std::string_view p) -> base::Result<std::string> {
      return base::Unexpected(base::New(std::string(p) + ": not found"));
    };
  }
  void TearDown() override {
    std::error_code ec;
    // A test may leave folders without write permission, and remove_all could not empty those. The
    // mode is restored before the iterator steps into the folder.
    for (auto it = fs::recursive_directory_iterator(root_, ec); it != fs::recursive_directory_iterator(); ++it) {
      ::chmod(it->path().c_str(), 0755);
    }
    fs::remove_all(root_, ec);
  }
  std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }
  // Makes missing parent folders and replaces a file that is already there, so a test can call it
  // again to simulate an edit.
  void put(std::string_view rel, std::string_view data) const {
    fs::create_directories(fs::path(path(rel)).parent_path());
    // The stream is a temporary, closed at the end of this statement, so the data is in the file
    // before the next line reads it.
    std::ofstream(path(rel), std::ios::binary) << data;
  }
  // A failed read of any kind gives "<absent>", so a comparison prints that word instead of
  // stopping the test.
  std::string get(std::string_view rel) const {
    auto d = base::ReadFile(path(rel));
    return d ? *d : "<absent>";
  }

  std::string root_;
  Target target_;
};

// Builds an agent with two user skill folders: for "alpha", .agents/skills first and .alpha/skills
// second. Install writes the first alone, while remove looks in both. The id is used as given, so
// a test can pass "Alpha" to get an agent that validation refuses.
Harness agent(std::string id, bool positional) {
  Harness h;
  h.ID = id;
  h.Name = "Agent " + id;
  h.Programs = {id};
  h.SkillDirs = {Path{Scope::user, ".agents", "skills", {}}, Path{Scope::user, "." + id, "skills", {}},
                 Path{Scope::project, "." + id, "skills", {}}};
  HookSupport hs;
  // The same file whatever the id, so two agents made here share one hook step. There is no
  // project file, which leaves project scope to the skip reason below.
  hs.Files = {Path{Scope::user, ".agents", "settings.json", {}}};
  hs.SkipReasons = {{Scope::project, "project hooks are read from the user's file"}};
  hs.Format = JSONHooks();
  // The sole supported event; a hook for "Stop" is therefore skipped.
  hs.Events = {"SessionStart"};
  hs.Positional = positional;
  h.Hooks = hs;
  return h;
}

// The marker is the beginning of the command, which is how the hook is found again in a settings
// file. Tests that need a variant copy the object, since the pointer is to a const Item.
std::shared_ptr<const Item> hookItem() {
  auto h = std::make_shared<Hook>();
  h->Event = "SessionStart";
  h->Command = "jov __hook session-start";
  h->Marker = "jov __hook";
  h->Timeout = 10s;
  return h;
}

// SKILL.md carries the marker that tells an installed skill from somebody else's of the same name.
// The second file sits in a subfolder, so installing must also make docs and removing must clear
// it.
std::shared_ptr<const Item> skillItem() {
  auto s = std::make_shared<Skill>();
  s->Name = "jov";
  s->Marker = "<!-- jov -->";
  s->Files.Add("SKILL.md", "# Jov\n<!-- jov -->\n");
  s->Files.Add("docs/guide.md", "guide\n");
  return s;
}

// A settings file in which hookItem is already in place, the 10s timeout written as the number 10;
// planning an install over it gives unchanged.
const char* const kInstalled =
    "{\n  \"hooks\": {\n    \"SessionStart\": [\n      {\n        \"hooks\": [\n          {\n"
    "            \"type\": \"command\",\n            \"command\": \"jov __hook session-start\",\n"
    "            \"timeout\": 10\n          }\n        ]\n      }\n    ]\n  }\n}\n";

// Takes each golden row through plan, apply, status and a second plan, once for an agent that keys
// approvals by position and once for one that doesn't. The file written must be the same in both
// rounds; just Shifted may differ.
TEST_F(PlanDir, GoldenHookFiles) {
  const auto rows = golden::Rows();
  for (const bool positional : {true, false}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (positional ? ", positional" : ""));
      // Clears what the previous row wrote; a row without a file must start with no settings file
      // at all.
      fs::remove_all(path(".agents"));
      if (row.file) put(".agents/settings.json", *row.file);
      const Harness harnesses[] = {agent("alpha", positional)};
      const std::shared_ptr<const Item> items[] = {std::make_shared<Hook>(golden::ours())};
      auto plan = target_.Plan(Action::install, harnesses, items);
      ASSERT_TRUE(plan) << plan.error().message();
      ASSERT_EQ(plan->Steps.size(), 1u);
      const Step& step = plan->Steps[0];
      EXPECT_EQ(step.Path, path(".agents/settings.json"));
      EXPECT_EQ(step.Change, row.change) << String(step.Change) << " " << step.Err.message();
      // Moved hooks matter just to an agent that keys approvals by position, so the same row must
      // report false in the other round.
      EXPECT_EQ(step.Shifted, positional && row.shifted);
      base::Error err = plan->Apply();
      // An Error tests true when it holds a failure, so this asks that Apply succeed exactly when
      // the row isn't expected to fail.
      EXPECT_EQ(!err, row.change != Change::failed) << err.message();
      if (row.change == Change::failed) {
        EXPECT_TRUE(err.message().starts_with(path(".agents/settings.json") + ": ")) << err.message();
        EXPECT_TRUE(err.message().ends_with("; fix it or edit it by hand")) << err.message();
        EXPECT_EQ(target_.Status(harnesses, items)[0].Items[0].State, State::unreadable);
      }
      EXPECT_EQ(get(".agents/settings.json"), row.want);
      // Changes lists failures too, so a failed row counts as one and an unchanged row as none.
      EXPECT_EQ(plan->Changes().size(), row.change == Change::unchanged ? 0u : 1u);
      // A file that could not be edited would fail again, so there is no settled state to check.
      if (row.change == Change::failed) continue;
      // A second plan finds nothing to do.
      auto again = target_.Plan(Action::install, harnesses, items);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->Steps[0].Change, Change::unchanged);
      EXPECT_EQ(target_.Status(harnesses, items)[0].Items[0].State, State::current);
    }
  }
}

// The starting file has tabs and an empty "Stop" list, both of which must come back byte for byte:
// removal may not reformat the file or tidy away a list it didn't add.
TEST_F(PlanDir, InstallThenRemoveGivesTheFileBack) {
  const std::string file = "{\n\t\"theme\": \"dark\",\n\t\"hooks\": {\n\t\t\"Stop\": []\n\t}\n}\n";
  put(".agents/settings.json", file);
  const Harness harnesses[] = {agent("alpha", true), agent("beta", false)};
  const std::shared_ptr<const Item> items[] = {hookItem(), skillItem()};
  auto install = target_.Plan(Action::install, harnesses, items);
  ASSERT_TRUE(install);
  // The hook file and the shared skill directory are one step each for
  // both agents; each agent's own directory is not written by install.
  ASSERT_EQ(install->Steps.size(), 2u);
  EXPECT_EQ(install->Steps[0].Harnesses.size(), 2u);
  EXPECT_EQ(install->Steps[1].Harnesses.size(), 2u);
  EXPECT_EQ(install->Steps[1].Path, path(".agents/skills/jov"));
  ASSERT_FALSE(install->Apply());
  // A plan can be carried out once; the second call gives an error instead of repeating the
  // writes.
  EXPECT_EQ(install->Apply().message(), "agentharness: plan already applied");
  EXPECT_EQ(get(".agents/skills/jov/SKILL.md"), "# Jov\n<!-- jov -->\n");
  EXPECT_NE(get(".agents/settings.json"), file);

  put(".beta/skills/jov/SKILL.md", "# Jov\n<!-- jov -->\n");  // an old copy elsewhere
  auto remove = target_.Plan(Action::remove, harnesses, items);
  ASSERT_TRUE(remove);
  // Remove visits each place where a copy could be, so two steps become four: the shared hook
  // file, the shared skill folder, then each agent's own folder. Alpha's holds nothing and is
  // absent, while beta's holds the old copy and is removed.
  std::vector<std::pair<std::string, Change>> got;
  for (const auto& s : remove->Steps) got.emplace_back(s.Path, s.Change);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, Change>>{{path(".agents/settings.json"), Change::removed},
                                                              {path(".agents/skills/jov"), Change::removed},
                                                              {path(".alpha/skills/jov"), Change::absent},
                                                              {path(".beta/skills/jov"), Change::removed}}));
  ASSERT_FALSE(remove->Apply());
  EXPECT_EQ(get(".agents/settings.json"), file);
  EXPECT_FALSE(fs::exists(path(".agents/skills/jov")));
  EXPECT_FALSE(fs::exists(path(".beta/skills/jov")));
}

// Every entry below dir with its kind and contents, for before-and-after
// comparisons.
std::string planTree(const std::string& dir) {
  // One line per entry, with its path relative to dir: a file reads "/a.json = {}", a folder
  // "/docs/" and a link "/a.json -> target".
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    std::string line = it->path().string().substr(dir.size());
    // Links are tested first because is_directory follows them, and a link to a folder would
    // otherwise pass for the folder itself.
    if (it->is_symlink()) {
      line += " -> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      line += "/";
    } else {
      auto data = base::ReadFile(it->path().string());
      line += " = " + (data ? *data : "<unreadable>");
    }
    lines.push_back(std::move(line));
  }
  // Directory iteration has no fixed order, so without sorting two equal trees could give
  // different strings.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Installs and removes over several starting trees and asks for exactly the tree from before,
// including folders that install made and ones that were already there.
TEST_F(PlanDir, RemoveTakesAwayWhatInstallMadeAndNothingElse) {
  const std::string foreignHook =
      "{\n  \"hooks\": {\n    \"SessionStart\": [\n      {\n        \"hooks\": [\n          {\n"
      "            \"type\": \"command\",\n            \"command\": \"echo mine\"\n          }\n        ]\n"
      "      }\n    ]\n  }\n}\n";
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // rel -> content; a trailing "/" makes a folder
    std::string link;                                        // .agents/settings.json leads here when set
  };
  // With nothing before, .agents itself must vanish again. In the rows with something beside,
  // removal has to stop at the first folder still in use: notes.md keeps the skill folder, and the
  // empty "keep" folder keeps skills. In the last row the link must stay a link, and the file it
  // leads to must return to "{}".
  const std::vector<Row> rows = {
      {"nothing before", {}, {}},
      {"another hook in the file", {{".agents/settings.json", foreignHook}}, {}},
      {"other settings in the file", {{".agents/settings.json", "{\n  \"theme\": \"dark\"\n}\n"}}, {}},
      {"another skill beside", {{".agents/skills/other/SKILL.md", "# other\n"}}, {}},
      {"a file of the user's in the skill", {{".agents/skills/jov/notes.md", "mine\n"}}, {}},
      {"an empty folder of the user's beside", {{".agents/skills/keep/", ""}}, {}},
      {"a hook file that is a link", {{"dotfiles/agent.json", "{}\n"}}, "../dotfiles/agent.json"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const auto& [rel, content] : row.files) {
      if (rel.ends_with("/")) {
        fs::create_directories(path(rel));
      } else {
        put(rel, content);
      }
    }
    if (!row.link.empty()) {
      fs::create_directories(path(".agents"));
      fs::create_symlink(row.link, path(".agents/settings.json"));
    }
    const std::string before = planTree(root_);
    const Harness harnesses[] = {agent("alpha", false)};
    // The skill comes first, so Steps[0] at the end of the loop is its folder.
    const std::shared_ptr<const Item> items[] = {skillItem(), hookItem()};
    auto install = target_.Plan(Action::install, harnesses, items);
    ASSERT_TRUE(install);
    ASSERT_FALSE(install->Apply());
    // Guards the comparison below, which would also hold if install had written nothing.
    ASSERT_NE(planTree(root_), before);
    auto remove = target_.Plan(Action::remove, harnesses, items);
    ASSERT_TRUE(remove);
    ASSERT_FALSE(remove->Apply());
    EXPECT_EQ(planTree(root_), before);
    // Reported as removed even in the row where notes.md keeps the folder itself in place.
    EXPECT_EQ(remove->Steps[0].Change, Change::removed);
  }
}

// Asks that the note survive both edits and that no trace of the hook's command stay, not that the
// file come back byte for byte.
TEST_F(PlanDir, RemoveKeepsAHookFileWithAComment) {
  put(".agents/settings.json", "{\n  // the user's note\n}\n");
  const Harness harnesses[] = {agent("alpha", false)};
  const std::shared_ptr<const Item> items[] = {hookItem()};
  ASSERT_FALSE(target_.Plan(Action::install, harnesses, items)->Apply());
  ASSERT_FALSE(target_.Plan(Action::remove, harnesses, items)->Apply());
  const std::string left = get(".agents/settings.json");
  EXPECT_NE(left.find("// the user's note"), std::string::npos) << left;
  EXPECT_EQ(left.find("jov __hook"), std::string::npos) << left;
}

TEST_F(PlanDir, RemoveStopsAtAFolderAVariableNamed) {
  // ALPHA_HOME moves the agent's folder: below the root, it is emptied and
  // goes like any other; outside the root it is the user's and stays.
  Harness moved = agent("alpha", false);
  const std::vector<Override> overrides = {{"ALPHA_HOME", ""}};
  moved.SkillDirs = {Path{Scope::user, ".alpha", "skills", overrides}};
  moved.Hooks->Files = {Path{Scope::user, ".alpha", "settings.json", overrides}};
  for (const bool inside : {true, false}) {
    SCOPED_TRACE(inside ? "inside the root" : "outside the root");
    fs::remove_all(root_);
    const std::string home = root_ + "/home";
    // Both places lie below root_, so planTree sees them and TearDown deletes them. Inside and
    // outside are relative to the target's own root, which is home here.
    const std::string alpha = inside ? home + "/alpha-config" : root_ + "/elsewhere/alpha";
    fs::create_directories(home);
    fs::create_directories(root_ + "/elsewhere");
    Target t = target_;
    t.Root = home;
    // The path is captured by value, so the lookup holds its own copy.
    t.Env.Getenv = [alpha](std::string_view name) {
      return name == "ALPHA_HOME" ? std::optional<std::string>(alpha) : std::nullopt;
    };
    const std::string before = planTree(root_);
    const Harness harnesses[] = {moved};
    const std::shared_ptr<const Item> items[] = {skillItem(), hookItem()};
    ASSERT_FALSE(t.Plan(Action::install, harnesses, items)->Apply());
    // Shows that install followed the variable; otherwise the checks after removal would say
    // nothing about the moved folder.
    ASSERT_TRUE(fs::exists(alpha + "/skills/jov/SKILL.md"));
    ASSERT_TRUE(fs::exists(alpha + "/settings.json"));
    ASSERT_FALSE(t.Plan(Action::remove, harnesses, items)->Apply());
    if (inside) {
      EXPECT_EQ(planTree(root_), before);
    } else {
      // Install itself made this folder, as just its parent existed before, yet removal empties it
      // and leaves it standing.
      EXPECT_TRUE(fs::is_directory(alpha));
      EXPECT_TRUE(fs::is_empty(alpha));
    }
  }
}

// A foreign SKILL.md must stop the whole plan, including the hook step that has no conflict of its
// own.
TEST_F(PlanDir, AConflictWritesNothing) {
  put(".agents/skills/jov/SKILL.md", "# Someone else's\n");
  const std::string before = planTree(root_);
  const Harness harnesses[] = {agent("alpha", false)};
  const std::shared_ptr<const Item> items[] = {skillItem(), hookItem()};
  auto plan = target_.Plan(Action::install, harnesses, items);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->Steps.size(), 2u);
  EXPECT_EQ(plan->Steps[0].Change, Change::conflict);
  EXPECT_EQ(plan->Steps[1].Change, Change::skipped);
  EXPECT_EQ(plan->Steps[1].Reason, kHeldForConflict);
  EXPECT_EQ(plan->Steps[1].Path, path(".agents/settings.json"));
  // A held step is skipped and so is no change, while the conflict is one. The pointers lead into
  // plan->Steps, so they hold just as long as that vector isn't altered.
  EXPECT_TRUE(plan->Changes().size() == 1u && plan->Changes()[0] == &plan->Steps[0]);
  EXPECT_TRUE(base::Is(plan->Apply(), ErrConflict));
  EXPECT_EQ(planTree(root_), before);

  // Plans joined after planning are held back by Apply all the same.
  auto hookOnly = target_.Plan(Action::install, harnesses, std::span(items).subspan(1));
  auto skillOnly = target_.Plan(Action::install, harnesses, std::span(items).first(1));
  ASSERT_TRUE(hookOnly && skillOnly);
  // Planned alone, the hook meets no conflict and would be created; joining it to the skill's plan
  // is what holds it back.
  ASSERT_EQ(hookOnly->Steps[0].Change, Change::created);
  skillOnly->Steps.push_back(hookOnly->Steps[0]);
  EXPECT_TRUE(base::Is(skillOnly->Apply(), ErrConflict));
  EXPECT_EQ(skillOnly->Steps[1].Change, Change::skipped);
  EXPECT_EQ(planTree(root_), before);
}

// Covers arguments refused before any step exists, then steps skipped because an agent lacks the
// place, event or kind of hook.
TEST_F(PlanDir, ChecksAndSkips) {
  const Harness harnesses[] = {agent("alpha", false)};
  const std::shared_ptr<const Item> items[] = {hookItem()};
  // The zero value is no valid action, so an Action left unset is refused instead of being taken
  // for install.
  EXPECT_EQ(target_.Plan(Action{}, harnesses, items).error().message(), "agentharness: unknown action Action(0)");
  EXPECT_EQ(target_.Plan(static_cast<Action>(3), harnesses, items).error().message(),
            "agentharness: unknown action Action(3)");
  Target noScope = target_;
  noScope.Scope = {};
  // The ID is invalid too, which shows that a missing scope is reported ahead of a bad harness.
  const Harness bad[] = {agent("Alpha", false)};
  EXPECT_EQ(noScope.Plan(Action::install, bad, items).error().message(), "agentharness: target has no scope");
  Target noRoot = target_;
  noRoot.Root = "";
  EXPECT_EQ(noRoot.Plan(Action::install, harnesses, items).error().message(),
            "agentharness: target has no root directory");
  EXPECT_EQ(target_.Plan(Action::install, bad, items).error().message(),
            "agentharness: harness \"Alpha\": ID must be lowercase and non-empty");
  // Dereferencing copies the Hook, so the marker can be cleared without touching the shared const
  // item.
  auto noMarker = std::make_shared<Hook>(*std::static_pointer_cast<const Hook>(hookItem()));
  noMarker->Marker = "";
  const std::shared_ptr<const Item> badItems[] = {noMarker};
  EXPECT_EQ(target_.Plan(Action::install, harnesses, badItems).error().message(), "agentharness: hook has no marker");

  // Places an agent lacks are skipped with the reason, never shared.
  Harness plain = agent("gamma", false);
  plain.Hooks.reset();
  plain.SkillDirs.clear();
  auto exec = std::make_shared<Hook>(*std::static_pointer_cast<const Hook>(hookItem()));
  exec->Command = "jov";
  // With Args set, the hook is a program and its arguments, to be run without a shell, which
  // alpha's hook format can't express.
  exec->Args = std::vector<std::string>{"__hook", "session-start"};
  auto stop = std::make_shared<Hook>(*std::static_pointer_cast<const Hook>(hookItem()));
  stop->Event = "Stop";
  const Harness two[] = {agent("alpha", false), plain};
  const std::shared_ptr<const Item> several[] = {exec, stop, skillItem()};
  auto plan = target_.Plan(Action::install, two, several);
  ASSERT_TRUE(plan) << plan.error().message();
  std::vector<std::string> reasons;
  // Three items for two agents give six steps, ordered by item and then by agent. Gamma's two hook
  // steps stay apart although their reasons are the same.
  for (const auto& s : plan->Steps) reasons.push_back(s.Change == Change::skipped ? s.Reason : String(s.Change));
  EXPECT_EQ(reasons, (std::vector<std::string>{"Agent alpha can't run a hook without a shell",
                                               "Agent gamma has no command hooks", "Agent alpha has no Stop hook event",
                                               "Agent gamma has no command hooks", "created",
                                               "Agent gamma reads no user skills"}));
  EXPECT_EQ(plan->Changes().size(), 1u);
  // Skipped steps are no failure: Apply succeeds with five of the six skipped.
  ASSERT_FALSE(plan->Apply());

  Target project = target_;
  project.Scope = Scope::project;
  auto p = project.Plan(Action::install, harnesses, items);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Steps[0].Reason, "project hooks are read from the user's file");
  Harness noReason = agent("delta", false);
  // Without a reason supplied by the agent, a general one is made from its name and the scope.
  noReason.Hooks->SkipReasons.clear();
  const Harness nr[] = {noReason};
  EXPECT_EQ(project.Plan(Action::install, nr, items)->Steps[0].Reason, "Agent delta has no project hook file");
  Harness noFormat = agent("epsilon", false);
  // A hook file without a format to read it gives unreadable with an error, where having no place
  // at all gives unsupported with an empty path.
  noFormat.Hooks->Format = nullptr;
  const Harness nf[] = {noFormat};
  const auto unformatted = target_.Status(nf, items);
  EXPECT_EQ(unformatted[0].Items[0].State, State::unreadable);
  EXPECT_EQ(unformatted[0].Items[0].Err.message(), "no hook format");
  const auto st = project.Status(nr, items);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].Items[0].State, State::unsupported);
  EXPECT_EQ(st[0].Items[0].Path, "");
}

// Two foreign copies lie in alpha's two folders. Install cares about the first alone, remove
// leaves both, and Force replaces the first.
TEST_F(PlanDir, ForeignSkillsConflictUnlessForced) {
  put(".agents/skills/jov/SKILL.md", "# Someone else's\n");
  put(".agents/skills/jov/notes.md", "the user's");
  put(".alpha/skills/jov/SKILL.md", "# also someone else's\n");
  const Harness harnesses[] = {agent("alpha", false)};
  const std::shared_ptr<const Item> items[] = {skillItem()};
  auto plan = target_.Plan(Action::install, harnesses, items);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Steps[0].Change, Change::conflict);
  base::Error err = plan->Apply();
  EXPECT_TRUE(base::Is(err, ErrConflict));
  EXPECT_EQ(err.message(), "agentharness: a file not installed by this program is in the way");
  EXPECT_EQ(get(".agents/skills/jov/SKILL.md"), "# Someone else's\n");
  // The skill's other file wasn't written either, so a refused skill doesn't leave half a copy.
  EXPECT_FALSE(fs::exists(path(".agents/skills/jov/docs")));

  auto st = target_.Status(harnesses, items);
  ASSERT_EQ(st[0].Items.size(), 1u);  // the later foreign copy is not told
  EXPECT_EQ(st[0].Items[0].State, State::foreign);
  auto removal = target_.Plan(Action::remove, harnesses, items);
  // Foreign copies are kept, which counts as no change; removing doesn't treat them as a conflict.
  EXPECT_EQ(removal->Steps[0].Change, Change::kept);
  EXPECT_EQ(removal->Steps[1].Change, Change::kept);
  EXPECT_TRUE(removal->Changes().empty());

  Target forced = target_;
  forced.Force = true;
  auto replace = forced.Plan(Action::install, harnesses, items);
  ASSERT_TRUE(replace);
  EXPECT_EQ(replace->Steps[0].Change, Change::replaced);
  ASSERT_FALSE(replace->Apply());
  EXPECT_EQ(get(".agents/skills/jov/SKILL.md"), "# Jov\n<!-- jov -->\n");
  // Force overwrites the files that the skill brings and leaves the others in the folder as they
  // were.
  EXPECT_EQ(get(".agents/skills/jov/notes.md"), "the user's");
  EXPECT_EQ(get(".alpha/skills/jov/SKILL.md"), "# also someone else's\n");
  st = target_.Status(harnesses, items);
  // The foreign copy in .alpha is still there, but the first folder now decides the state.
  EXPECT_EQ(st[0].Items[0].State, State::current);
}

// Alters files between planning and applying to show which steps look at the disk again.
TEST_F(PlanDir, ApplyWorksOutOnlyWritingSteps) {
  put(".agents/settings.json", kInstalled);
  const Harness harnesses[] = {agent("alpha", false)};
  const std::shared_ptr<const Item> items[] = {hookItem(), skillItem()};
  auto plan = target_.Plan(Action::install, harnesses, items);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Steps[0].Change, Change::unchanged);
  EXPECT_EQ(plan->Steps[1].Change, Change::created);
  // Both files change between planning and applying.
  put(".agents/settings.json", "{}");
  // A marked SKILL.md without its guide appears where nothing was, so the step planned as created
  // is worked out anew and ends as updated.
  put(".agents/skills/jov/SKILL.md", "# Jov\n<!-- jov -->\n");
  ASSERT_FALSE(plan->Apply());
  // Planned as unchanged, this step isn't looked at again, so the hook stays missing although the
  // file no longer has it.
  EXPECT_EQ(plan->Steps[0].Change, Change::unchanged);
  EXPECT_EQ(get(".agents/settings.json"), "{}");
  EXPECT_EQ(plan->Steps[1].Change, Change::updated);
  EXPECT_EQ(get(".agents/skills/jov/docs/guide.md"), "guide\n");

  auto st = target_.Status(harnesses, items);
  ASSERT_EQ(st[0].Items.size(), 2u);
  EXPECT_EQ(st[0].Items[0].State, State::missing);
  EXPECT_FALSE(st[0].Detected);
  put(".agents/settings.json", "[");
  st = target_.Status(harnesses, items);
  EXPECT_EQ(st[0].Items[0].State, State::unreadable);
  EXPECT_TRUE(st[0].Items[0].Err);
  // The command matches the marker, so the hook is recognized, but the entry has no "type" and
  // differs from what install writes: outdated, not missing.
  put(".agents/settings.json", R"({"hooks":{"SessionStart":[{"hooks":[{"command":"jov __hook session-start","timeout":10}]}]}})");
  EXPECT_EQ(target_.Status(harnesses, items)[0].Items[0].State, State::outdated);
}

TEST_F(PlanDir, UnwritableDirectoryFailsAndKeepsOldFiles) {
  put(".agents/settings.json", "{}\n");
  put(".agents/skills/jov/SKILL.md", "# Jov\n<!-- jov --> old\n");
  ::chmod(path(".agents/settings.json").c_str(), 0644);
  ::chmod(path(".agents/skills/jov/SKILL.md").c_str(), 0644);
  // Mode 0555 still lets planning list and read the folders, but no entry can be added or renamed
  // in them. The files stay writable to their owner, so the failure comes from the folder and not
  // from the file.
  for (const char* d : {".agents/skills/jov", ".agents/skills", ".agents"}) ::chmod(path(d).c_str(), 0555);
  // The child drops its privileges without affecting later tests, the group first because after
  // setuid it may no longer change it. It leaves through _exit, so TearDown doesn't run twice, and
  // its exit code names the check that failed: 1 the plan, 2 the apply, 3 the joined message, 90
  // the drop itself.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Root writes anywhere: the child drops to nobody first.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
    const Harness harnesses[] = {agent("alpha", false)};
    const std::shared_ptr<const Item> items[] = {hookItem(), skillItem()};
    auto plan = target_.Plan(Action::install, harnesses, items);
    if (!plan || plan->Steps[0].Change != Change::created || plan->Steps[1].Change != Change::updated) ::_exit(1);
    base::Error err = plan->Apply();
    // Apply writes the outcome back into the steps, and the first failure doesn't keep the second
    // step from being tried.
    if (!err || plan->Steps[0].Change != Change::failed || plan->Steps[1].Change != Change::failed) ::_exit(2);
    // Both errors, one a line.
    if (err.message().find('\n') == std::string::npos) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit code, so this comes before reading one.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(get(".agents/settings.json"), "{}\n");
  EXPECT_EQ(get(".agents/skills/jov/SKILL.md"), "# Jov\n<!-- jov --> old\n");
  EXPECT_FALSE(fs::exists(path(".agents/skills/jov/docs")));
  std::vector<std::string> names;
  // Listing the folder shows that the failed write left no temporary file beside settings.json.
  for (const auto& e : fs::directory_iterator(path(".agents"))) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"settings.json", "skills"}));
}

}  // namespace
}  // namespace internal::agentharness
