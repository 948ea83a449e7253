/*
 * Checks the package's model through its public functions and compares whole error messages, so
 * both the wording and the order of the checks are fixed. The plain tests build values in memory
 * from minimal() and replace the environment with a map or a lambda. The HarnessFiles tests need
 * real directories and work below a temporary root that the fixture creates and removes. Many
 * tests change one object step by step, so a line often relies on the state that the lines before
 * it left behind.
 */
#include "internal/agentharness/harness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fs/removetree.h"

namespace internal::agentharness {
namespace {

using Words = std::vector<std::string>;

// A number outside an enumeration prints as its type and value, but that form does not read back:
// "Kind(0)" is refused like any unknown word. Reading is also case-sensitive, so "Created" fails
// where "created" passes.
TEST(Enums, TextForms) {
  EXPECT_EQ(String(Kind{}), "Kind(0)");
  EXPECT_EQ(String(Kind::hook), "hook");
  EXPECT_EQ(String(static_cast<Scope>(3)), "Scope(3)");
  EXPECT_EQ(String(Change::failed), "failed");
  EXPECT_EQ(String(static_cast<Change>(11)), "Change(11)");
  EXPECT_EQ(MarshalText(State::unsupported), "unsupported");
  EXPECT_EQ(String(Action::remove), "remove");
  Change c{};
  EXPECT_EQ(UnmarshalText("Created", c).message(), "unknown change \"Created\"");
  EXPECT_FALSE(UnmarshalText("created", c));
  EXPECT_EQ(c, Change::created);
  Scope s{};
  EXPECT_EQ(UnmarshalText("", s).message(), "unknown scope \"\"");
  EXPECT_EQ(UnmarshalText("1", s).message(), "unknown scope \"1\"");
  EXPECT_EQ(UnmarshalText("Scope(0)", s).message(), "unknown scope \"Scope(0)\"");
  Kind k{};
  EXPECT_EQ(UnmarshalText("Kind(0)", k).message(), "unknown kind \"Kind(0)\"");
  State st{};
  EXPECT_EQ(UnmarshalText("x", st).message(), "unknown state \"x\"");
  Action a{};
  EXPECT_EQ(UnmarshalText("x", a).message(), "unknown action \"x\"");
}

// The least a harness needs to validate with a lowercase ID, so each test can add one wrong part
// and know which check answered.
Harness minimal(std::string id) {
  Harness h;
  h.ID = std::move(id);
  h.Name = "Tool";
  h.Programs = {"tool"};
  return h;
}

TEST(Validate, HarnessPathsAndItems) {
  EXPECT_EQ(minimal("Claude").Validate().message(), "harness \"Claude\": ID must be lowercase and non-empty");
  EXPECT_EQ(minimal("").Validate().message(), "harness \"\": ID must be lowercase and non-empty");
  Harness shared = minimal("tool");
  shared.SharedProcesses = {{"x"}, {}};
  EXPECT_EQ(shared.Validate().message(), "harness \"tool\": shared process: no arguments");
  Harness dirs = minimal("tool");
  dirs.Dirs = {Path{Scope::project, ".t", "", {{"T_HOME", ""}}}};
  EXPECT_EQ(dirs.Validate().message(),
            "harness \"tool\": dir: only a user path can be moved by an environment variable");
  Harness skillDirs = minimal("tool");
  skillDirs.SkillDirs = {Path{Scope::user, ".t", "/abs", {}}};
  EXPECT_EQ(skillDirs.Validate().message(), "harness \"tool\": skill dir: path must be relative");
  EXPECT_EQ(Path{}.Validate().message(), "path has no scope");
  EXPECT_EQ((Path{Scope::user, "", "", {}}).Validate().message(), "path has no base directory");
  Harness hooks = minimal("tool");
  hooks.Hooks = HookSupport{};
  EXPECT_EQ(hooks.Validate().message(), "harness \"tool\": hooks: no hook file");
  // Two faults at once: the missing format is reported first, and the same two user files are only
  // refused as duplicates once a format is set.
  hooks.Hooks->Files = {Path{Scope::user, ".t", "a.json", {}}, Path{Scope::user, ".t", "b.json", {}}};
  EXPECT_EQ(hooks.Validate().message(), "harness \"tool\": hooks: no hook format");
  hooks.Hooks->Format = JSONHooks();
  EXPECT_EQ(hooks.Validate().message(), "harness \"tool\": hooks: more than one user hook file");
  EXPECT_FALSE(minimal("tool").Validate());
  EXPECT_FALSE(minimal("tool").Supports("SessionStart"));

  struct SkillCase {
    std::string name;
    bool ok;
  };
  // The name's length limit is tested on both sides, 64 and 65 bytes, along with hyphens that are
  // doubled, leading or trailing.
  const SkillCase names[] = {{std::string(64, 'a'), true}, {std::string(65, 'a'), false}, {"jov", true},
                             {"a--b", false}, {"-a", false}, {"a-", false}, {"Jov", false}, {"", false},
                             {"a-1-b2", true}};
  for (const auto& c : names) {
    Skill s;
    s.Name = c.name;
    s.Marker = "m";
    // The content holds the marker "m", so the name is the only thing left that can fail.
    s.Files.Add("SKILL.md", "has m");
    EXPECT_EQ(!s.Validate(), c.ok) << c.name << ": " << s.Validate().message();
  }
  // Built up one field at a time: each message names the next thing missing, in the order marker,
  // files, SKILL.md, marker inside SKILL.md.
  Skill s;
  s.Name = "jov";
  EXPECT_EQ(s.Validate().message(), "skill has no marker");
  s.Marker = "MARK";
  EXPECT_EQ(s.Validate().message(), "skill has no files");
  s.Files.Add("guide/x.md", "");
  EXPECT_EQ(s.Validate().message(), "skill \"jov\": open SKILL.md: file does not exist");
  s.Files.Add("SKILL.md", "no marker here");
  EXPECT_EQ(s.Validate().message(), "skill \"jov\": SKILL.md does not contain the marker");

  Hook h;
  h.Event = "SessionStart";
  h.Command = "jov";
  h.Args = Words{"__internal", "session-start"};
  // The marker spans the command and its arguments, so it is only found in the joined command
  // line, not in Command alone.
  h.Marker = "jov __internal session-start";
  EXPECT_EQ(h.CommandLine(), "jov __internal session-start");
  EXPECT_FALSE(ValidateItem(h));
  h.Timeout = std::chrono::nanoseconds(-1);
  EXPECT_EQ(h.Validate().message(), "hook timeout is negative");
  // The timeout is still negative here, so this message shows that the marker is checked before
  // the timeout.
  h.Marker = "other";
  EXPECT_EQ(h.Validate().message(), "hook command does not contain its marker");
  Hook shell;
  shell.Event = "e";
  shell.Command = "jov x";
  shell.Marker = "jov x";
  EXPECT_FALSE(shell.Args.has_value());
  EXPECT_EQ(shell.CommandLine(), "jov x");
  // Present but empty arguments are exec form, yet add nothing to the command line, not even a
  // trailing space.
  shell.Args = Words{};
  EXPECT_EQ(shell.CommandLine(), "jov x");
  EXPECT_EQ(Hook{}.Validate().message(), "hook has no event");

  // Claims to be a skill but is neither Skill nor Hook: an item is recognised by its C++ type, not
  // by what Kind() returns.
  struct Odd final : Item {
    agentharness::Kind Kind() const override { return agentharness::Kind::skill; }
    std::string_view ItemMarker() const override { return ""; }
  };
  EXPECT_TRUE(ValidateItem(Odd{}).message().starts_with("unknown item type ")) << ValidateItem(Odd{}).message();
}

TEST(FileTree, WalkOrder) {
  FileTree t;
  t.Add("b.md", "");
  t.Add("SKILL.md", "");
  t.Add("a/z.md", "");
  t.Add("a/b/c.md", "");
  Words seen;
  t.Walk([&](std::string_view p, bool dir) { seen.push_back(std::string(p) + (dir ? "/" : "")); });
  // Byte order puts the capital "S" before "a", whatever the order of adding. The root's path is
  // empty, so it shows as "/".
  EXPECT_EQ(seen, (Words{"/", "SKILL.md", "a/", "a/b/", "a/b/c.md", "a/z.md", "b.md"}));
}

TEST(Paths, ResolveAgainstTargets) {
  std::map<std::string, std::string> vars;
  Env env;
  // Captures vars by reference, so every copy of env made below sees later changes to the map.
  env.Getenv = [&](std::string_view n) -> std::optional<std::string> {
    auto it = vars.find(std::string(n));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  Target t{Scope::user, "/home/me", env, false};
  const Path hooks{Scope::user, ".codex", "hooks.json", {{"CODEX_HOME", ""}}};
  EXPECT_EQ(hooks.Resolve(t), "/home/me/.codex/hooks.json");
  // A variable that is set but empty counts as unset, so the default base stays.
  vars["CODEX_HOME"] = "";
  EXPECT_EQ(hooks.Resolve(t), "/home/me/.codex/hooks.json");
  // An override replaces the whole base, ".codex" included, and the trailing slash does not double
  // the separator.
  vars["CODEX_HOME"] = "/opt/codex/";
  EXPECT_EQ(hooks.Resolve(t), "/opt/codex/hooks.json");
  const Path xdg{Scope::user, ".config/opencode", "skills", {{"OPENCODE_CONFIG_DIR", ""}, {"XDG_CONFIG_HOME", "opencode"}}};
  // The first override's variable is unset, so the second applies and adds its own Rel: "/x",
  // "opencode", then "skills".
  vars["XDG_CONFIG_HOME"] = "/x";
  EXPECT_EQ(xdg.Resolve(t), "/x/opencode/skills");
  const Path proj{Scope::project, ".claude", "settings.local.json", {}};
  Target p{Scope::project, "/src/app", env, false};
  EXPECT_EQ(proj.Resolve(p), "/src/app/.claude/settings.local.json");
  // Join cleans the path: "settings.local.json/a/../b" becomes "settings.local.json/b".
  EXPECT_EQ(proj.Join({"a", "../b"}).Rel, "settings.local.json/b");

  vars["HOME"] = "/home/linux";
  vars["USERPROFILE"] = "C:\\Users\\me";
  Env linux = env;
  linux.GOOS = "linux";
  EXPECT_EQ(*linux.HomeDir(), "/home/linux");
  Env windows = env;
  windows.GOOS = "windows";
  EXPECT_EQ(*windows.HomeDir(), "C:\\Users\\me");
  // With no GOOS given, the running system is reported, which ties this expectation to Linux.
  EXPECT_EQ(Env{}.OS(), "linux");
  vars.erase("HOME");
  auto fallback = UserTarget(linux);  // from the account database
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_FALSE(fallback->Root.empty());
  EXPECT_EQ(fallback->Scope, Scope::user);
  EXPECT_EQ(minimal("tool").Invocation("jov"), "");
  Harness h = minimal("tool");
  h.InvokeFormat = "/%s";
  EXPECT_EQ(h.Invocation("jov"), "/jov");
}

class HarnessFiles : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/harness-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  // Restores access to the directory that Detected locks, since without root its contents could
  // not be listed for removal. In the other tests the path does not exist and the failed chmod is
  // ignored.
  void TearDown() override {
    ::chmod((root_ + "/locked").c_str(), 0700);
    (void)base::RemoveTree(root_);
  }
  std::string root_;
};

TEST_F(HarnessFiles, ProjectRoot) {
  std::filesystem::create_directories(root_ + "/repo/a/b");
  // Holds only while no directory above the temporary root has a ".git".
  EXPECT_EQ(ProjectRoot(root_ + "/repo/a/b"), root_ + "/repo/a/b");
  // A ".git" that is a plain file marks a root as well as a directory does; the nearer one added
  // below then wins.
  std::ofstream(root_ + "/repo/.git") << "gitdir: elsewhere\n";
  EXPECT_EQ(ProjectRoot(root_ + "/repo/a/b"), root_ + "/repo");
  std::filesystem::create_directories(root_ + "/repo/a/.git");
  EXPECT_EQ(ProjectRoot(root_ + "/repo/a/b"), root_ + "/repo/a");
}

TEST_F(HarnessFiles, Detected) {
  Harness h = minimal("tool");
  h.Dirs = {Path{Scope::user, ".tool", "", {}}};
  Env env;
  // No program is ever found, so only the directories can decide until found replaces this lookup.
  env.LookPath = [](std::string_view) -> base::Result<std::string> { return base::Unexpected(base::New("not found")); };
  Target t{Scope::user, root_, env, false};
  EXPECT_FALSE(t.Detected(h));
  Target projectScope{Scope::project, root_, env, false};
  std::filesystem::create_directories(root_ + "/.tool");
  EXPECT_TRUE(t.Detected(h));
  EXPECT_FALSE(projectScope.Detected(h));
  // With the directory gone, the program lookup alone must be enough.
  std::filesystem::remove(root_ + "/.tool");
  Target found = t;
  found.Env.LookPath = [](std::string_view p) -> base::Result<std::string> { return "/usr/bin/" + std::string(p); };
  EXPECT_TRUE(found.Detected(h));

  // A directory whose status cannot be read counts as present. Root reads
  // any status, so the check runs in a child that gives up root.
  std::filesystem::create_directories(root_ + "/locked/.tool");
  // mkdtemp gives mode 0700. Opening the root lets the child pass through it after giving up root,
  // so the refusal comes from "locked" itself.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root_ + "/locked").c_str(), 0), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because after setuid the process may no longer change it.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    Target locked{Scope::user, root_ + "/locked", env, false};
    struct stat st{};
    // Exit codes tell the parent what happened: 0 detected, 1 not detected, 2 the status was
    // readable after all, 3 root could not be given up. _exit keeps the child from running the
    // parent's exit handlers and the fixture's teardown.
    const bool denied = ::stat((root_ + "/locked/.tool").c_str(), &st) != 0 && errno == EACCES;
    ::_exit(!denied ? 2 : locked.Detected(h) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Recognise, SharedProcesses) {
  Harness h = minimal("claude");
  h.Programs = {"claude"};
  h.SharedProcesses = {{"bg-spare"}, {"--bg-pty-host"}};
  // The program is matched by its last path element, ignoring case. The cases below also cover a
  // whole command line held in one argument, and an interpreter followed by the program's path
  // with further arguments after the match.
  EXPECT_TRUE(h.IsSharedProcess(Words{"/opt/Tools/CLAUDE", "bg-spare"}));
  EXPECT_TRUE(h.IsSharedProcess(Words{"claude --bg-pty-host"}));
  EXPECT_FALSE(h.IsSharedProcess(Words{"claude", "chat"}));
  EXPECT_TRUE(h.IsSharedProcess(Words{"node", "/usr/lib/claude", "bg-spare", "x"}));
  EXPECT_FALSE(h.IsSharedProcess(Words{}));
  EXPECT_FALSE(h.IsSharedProcess(Words{"other", "bg-spare"}));
  Harness none = h;
  none.SharedProcesses.clear();
  EXPECT_FALSE(none.IsSharedProcess(Words{"claude", "bg-spare"}));
}

}  // namespace
}  // namespace internal::agentharness
