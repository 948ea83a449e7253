// jov skill status, setup, remove and show through the built program, as a
// person types them: a home of the test's own, stand-ins for claude and
// codex first on PATH, and their directories moved by CLAUDE_CONFIG_DIR and
// CODEX_HOME. Outputs are compared with goldens in testdata/skill, the test
// directory written "@TMP"; JOV_UPDATE_GOLDEN=1 rewrites them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "base/json/json.h"
#include "cmd/jov/spawn_test_util.h"

namespace {

namespace fs = std::filesystem;

// What one run left behind: code is the exit status, or 128 plus the signal number when a signal
// ended it. It is -1 until the child has been waited for.
struct Ran {
  int code = -1;
  std::string out, err;
};

// Reads until end of file or an error, then closes fd, so the caller must not use it again.
std::string readAllFd(int fd) {
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// A file that cannot be read gives an empty string, so a search for expected text fails as an
// ordinary check.
std::string readFile(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string();
}

// Makes missing parent folders and replaces earlier contents. The stream is a temporary that
// closes at the end of the statement, so the text is in the file when this returns.
void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Counts without overlap, since each search resumes after the last hit: "aa" is found twice in
// "aaaa". part must not be empty, or the search would never move on.
size_t count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + part.size())) ++n;
  return n;
}

// Each test gets a home, a bin folder and, through jov(), an environment that points only at them.
// The usual pattern is to take a snapshot, run a command, then compare files and output.
class SkillCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "jov-skillcmd-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    home_ = dir_ + "/home";
    claudeDir_ = home_ + "/claude-config";
    codexDir_ = home_ + "/codex-home";
    fs::create_directories(home_);
    fs::create_directories(dir_ + "/bin");
    for (const char* agent : {"claude", "codex"}) {
      const std::string path = dir_ + "/bin/" + agent;
      writeFile(path, "#!/bin/sh\nexit 0\n");
      ::chmod(path.c_str(), 0755);
    }
    // The agents' hooks run jov by name, as a person's PATH finds it.
    fs::create_symlink(JOV_BINARY, dir_ + "/bin/jov");
  }
  // The link bin/jov is removed as a link, so the built program it points to stays.
  void TearDown() override { fs::remove_all(dir_); }

  // Runs jov with args in cwd (the home when empty).
  Ran jov(const std::vector<std::string>& args, const std::string& cwd = {}) {
    // Close-on-exec keeps these descriptors out of the executed program, except for the write ends
    // it is given as 1 and 2.
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    // The shell takes the folder as $0 and the program with its arguments as "$@", so paths with
    // spaces stay whole. For {"skill", "status"}, $1 is the built program, $2 is skill and $3 is
    // status. exec puts jov in the shell's place, so the pid waited for below is jov's own.
    std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd.empty() ? home_ : cwd, JOV_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"HOME=" + home_,
                                    "PATH=" + dir_ + "/bin:/usr/bin:/bin",
                                    "XDG_CONFIG_HOME=" + home_ + "/.config",
                                    "XDG_RUNTIME_DIR=" + dir_,
                                    "JOV_AUTOSTART=false",
                                    "ASAN_OPTIONS=detect_leaks=1"};
    // Read on each run, so a test can clear moved_ in its body before its first command.
    if (moved_) {
      env.push_back("CLAUDE_CONFIG_DIR=" + claudeDir_);
      env.push_back("CODEX_HOME=" + codexDir_);
    }
    pid_t pid = 0;
    EXPECT_EQ(jovproc::spawnChild(pid, argv, env, {jovproc::devNull(0), {1, out[1]}, {2, err[1]}}), 0);
    ::close(out[1]);
    ::close(err[1]);
    Ran r;
    // Both pipes are drained at once. Read one after the other, a child that filled the standard
    // error pipe would block while this side waited for standard output to end. The ends of file
    // arrive only because the parent closed its own write ends above.
    std::thread errReader([&] { r.err = readAllFd(err[0]); });
    r.out = readAllFd(out[0]);
    // The thread writes into r, so it must finish before r is returned.
    errReader.join();
    int status = 0;
    // Waited for after the reading; the other way round, a child blocked on a full pipe would
    // never exit.
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by signal 9 gives 137, which no test here expects.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }

  // Every entry below root with its kind, mode and contents.
  static std::string snapshot(const std::string& root) {
    // Two equal snapshots mean the same paths, types, permissions, file contents and link targets.
    // Times are not recorded, so a file rewritten with the same bytes counts as unchanged. The
    // root itself is not listed.
    std::vector<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      // lstat describes a link itself, not the file it points to, which lets the link branch below
      // be reached.
      struct stat st{};
      ::lstat(e.path().c_str(), &st);
      // The mode is printed in decimal and includes the file type: a regular file with 0644 is
      // 33188.
      std::string line = e.path().string() + " " + std::to_string(st.st_mode);
      if (S_ISREG(st.st_mode)) line += " " + readFile(e.path().string());
      if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(e.path()).string();
      entries.push_back(std::move(line));
    }
    // Directory iteration has no fixed order, so the lines are sorted before they are joined.
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (const auto& e : entries) out += e + "\n";
    return out;
  }

  // Turns a path such as dir_ + "/home" into "@TMP/home", so that output does not depend on the
  // random directory name. Each search starts again from the beginning, and the loop ends because
  // "@TMP" does not contain dir_.
  std::string normal(std::string s) const {
    for (size_t at; (at = s.find(dir_)) != std::string::npos;) s.replace(at, dir_.size(), "@TMP");
    return s;
  }

  // Exit code, standard output and standard error are compared as one text, so a line moving from
  // one stream to the other is a difference too.
  void expectGolden(const std::string& name, const Ran& r) {
    const std::string got = normal("exit " + std::to_string(r.code) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err);
    const std::string path = std::string(SKILL_TESTDATA) + "/" + name;
    // In this mode the output becomes the golden and nothing is compared, so the rewritten files
    // have to be read before they are kept.
    if (std::getenv("JOV_UPDATE_GOLDEN")) {
      writeFile(path, got);
      return;
    }
    auto want = base::ReadFile(path);
    // This leaves only the helper; the calling test goes on with its other checks.
    ASSERT_TRUE(want) << "missing " << path << "; run with JOV_UPDATE_GOLDEN=1 to write it";
    EXPECT_EQ(got, *want) << "differs from " << path;
  }

  // The status report's session_naming of each agent ("-" when absent).
  std::string namings() {
    const Ran r = jov({"skill", "status", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    // Output that is not JSON is reported as a failure with its text, and the empty result then
    // fails the caller's comparison as well.
    auto doc = base::json::Parse(r.out);
    if (!doc) {
      ADD_FAILURE() << r.out;
      return {};
    }
    std::string out;
    // Agents appear in the order of the report, each followed by a space, so expected strings end
    // in one: "claude=on codex=- ".
    for (const auto& h : doc->find("harnesses")->as_array()) {
      // A missing key is told apart from false: "-" means the report says nothing for this agent,
      // "off" that naming is switched off.
      const auto* n = h.find("session_naming");
      out += h.find("id")->as_string() + "=" + (n == nullptr ? "-" : n->as_bool() ? "on" : "off") + " ";
    }
    return out;
  }

  // The test's root, the home in it, and the folders Claude Code and Codex are moved to; the last
  // two reach the program only while moved_ is true.
  std::string dir_, home_, claudeDir_, codexDir_;
  // CLAUDE_CONFIG_DIR and CODEX_HOME move the agents' folders; false leaves
  // them in the home's .claude and .codex.
  bool moved_ = true;
};

// Goes through a dry run, a first setup and a repeated one, with a snapshot of the home around the
// dry run and the repeat, since neither may change a file.
TEST_F(SkillCommand, SetupInstallsOnceAndADryRunChangesNothing) {
  const std::string before = snapshot(home_);
  const Ran dry = jov({"skill", "setup", "--dry-run"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_TRUE(dry.out.starts_with("Dry run: nothing was changed. This is what would happen.\n\n")) << dry.out;
  // The advice to start a new session belongs to a setup that changed something, so it is missing
  // here and after the repeated run.
  EXPECT_EQ(dry.out.find("Start a new agent session"), std::string::npos);
  EXPECT_EQ(snapshot(home_), before);
  expectGolden("setup_dry_run.txt", dry);

  const Ran first = jov({"skill", "setup"});
  EXPECT_EQ(first.code, 0) << first.err;
  expectGolden("setup_first.txt", first);
  EXPECT_NE(first.out.find("Approve Jov's hook with /hooks in Codex."), std::string::npos) << first.out;
  EXPECT_TRUE(first.out.ends_with("\nStart a new agent session inside Jov to use it.\n")) << first.out;
  EXPECT_NE(readFile(claudeDir_ + "/skills/jov/SKILL.md").find("Installed by \"jov skill setup\""), std::string::npos);
  // This copy goes below the home's .agents, which CODEX_HOME does not move; only the hooks file
  // follows that variable.
  EXPECT_NE(readFile(home_ + "/.agents/skills/jov/SKILL.md").find("Installed by \"jov skill setup\""), std::string::npos);
  EXPECT_NE(readFile(claudeDir_ + "/settings.json").find("jov __internal session-start --agent claude"),
            std::string::npos);
  EXPECT_NE(readFile(codexDir_ + "/hooks.json").find("jov __internal session-start --agent codex"), std::string::npos);
  EXPECT_FALSE(fs::exists(home_ + "/.claude")) << "CLAUDE_CONFIG_DIR moves Claude Code's files";

  const std::string installed = snapshot(home_);
  const Ran again = jov({"skill", "setup"});
  EXPECT_EQ(again.code, 0) << again.err;
  expectGolden("setup_again.txt", again);
  // The word appears four times, as many as the two skill files and two hook files checked above.
  EXPECT_EQ(count(again.out, "unchanged"), 4u) << again.out;
  EXPECT_EQ(again.out.find("Start a new agent session"), std::string::npos);
  EXPECT_EQ(snapshot(home_), installed);

  const Ran status = jov({"skill", "status"});
  EXPECT_EQ(status.code, 0) << status.err;
  expectGolden("status.txt", status);
  const Ran json = jov({"skill", "status", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  expectGolden("status_json.txt", json);
  // OpenCode and Pi read the skill from the directory Codex's copy went to.
  EXPECT_EQ(namings(), "claude=off codex=off opencode=off pi=off ");
}

// Nothing is installed yet, so status succeeds but points to setup, and no agent has a naming
// setting to report.
TEST_F(SkillCommand, AFreshHomeNeedsSetup) {
  const Ran status = jov({"skill", "status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_TRUE(status.out.ends_with("\nRun \"jov skill setup\" to install or update the skill.\n")) << status.out;
  EXPECT_EQ(namings(), "claude=- codex=- opencode=- pi=- ");
}

// Three setups in a row: naming switched on, then not mentioned, then switched off. The middle one
// has to keep the earlier choice and leave the files as they are.
TEST_F(SkillCommand, SessionNamingIsKeptUntilSetForEveryAgent) {
  Ran r = jov({"skill", "setup", "--session-naming"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(namings(), "claude=on codex=on opencode=on pi=on ");
  // Naming is on when the hook command has no flag; only switching it off writes the flag, as the
  // end of this test checks.
  EXPECT_EQ(readFile(claudeDir_ + "/settings.json").find("--feature-session-naming=false"), std::string::npos);

  r = jov({"skill", "setup"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count(r.out, "unchanged"), 4u) << r.out;
  EXPECT_EQ(namings(), "claude=on codex=on opencode=on pi=on ");

  r = jov({"skill", "setup", "--session-naming=false"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count(r.out, "updated"), 4u) << r.out;
  EXPECT_EQ(namings(), "claude=off codex=off opencode=off pi=off ");
  EXPECT_NE(readFile(claudeDir_ + "/settings.json").find("--agent claude --feature-session-naming=false"),
            std::string::npos);
  EXPECT_NE(readFile(codexDir_ + "/hooks.json").find("--agent codex --feature-session-naming=false"),
            std::string::npos);
}

// Codex is hidden from the first setup and appears before the second. The second does not mention
// naming, so the new agent has to take over the "on" that Claude Code already has.
TEST_F(SkillCommand, ANewlyFoundAgentFollowsTheAgentsSetUp) {
  fs::remove(dir_ + "/bin/codex");
  Ran r = jov({"skill", "setup", "--session-naming"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("Codex"), std::string::npos) << r.out;
  // OpenCode and Pi also show nothing, because the shared copy they read is written along with
  // Codex's.
  EXPECT_EQ(namings(), "claude=on codex=- opencode=- pi=- ");

  writeFile(dir_ + "/bin/codex", "#!/bin/sh\nexit 0\n");
  ::chmod((dir_ + "/bin/codex").c_str(), 0755);
  // Run with --json to check the record's fixed fields as well; namings() then reads the result
  // through status.
  r = jov({"skill", "setup", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto doc = base::json::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_FALSE(doc->find("dry_run")->as_bool());
  EXPECT_EQ(doc->find("action")->as_string(), "install");
  EXPECT_EQ(doc->find("scope")->as_string(), "user");
  EXPECT_EQ(namings(), "claude=on codex=on opencode=on pi=on ");
  // The flag's absence is how the hooks file says that naming is on.
  EXPECT_EQ(readFile(codexDir_ + "/hooks.json").find("--feature-session-naming=false"), std::string::npos);
}

// A skill file that setup did not write must survive byte for byte until --force is given. The
// same conflict is checked as text and as JSON, then resolved.
TEST_F(SkillCommand, AForeignSkillIsAConflictUntilForced) {
  const std::string mine = "---\nname: jov\ndescription: my own notes\n---\nmine\n";
  writeFile(claudeDir_ + "/skills/jov/SKILL.md", mine);
  Ran r = jov({"skill", "setup", "--agent", "claude"});
  EXPECT_EQ(r.code, 1);
  expectGolden("setup_conflict.txt", r);
  EXPECT_NE(r.out.find("  skill  conflict     ~/claude-config/skills/jov\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Run again with --force to replace it."), std::string::npos);
  EXPECT_EQ(r.err, "Error: could not finish for Claude Code\n");
  // Failing is not enough; the user's file must still hold its own text.
  EXPECT_EQ(readFile(claudeDir_ + "/skills/jov/SKILL.md"), mine);

  EXPECT_FALSE(fs::exists(claudeDir_ + "/settings.json")) << "the hook waits with the skill";

  r = jov({"skill", "setup", "--agent", "claude", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: could not finish for Claude Code\n");
  auto doc = base::json::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  // The skill comes first among the steps, so the conflict is in the front entry.
  EXPECT_EQ(doc->find("steps")->as_array().front().find("change")->as_string(), "conflict");
  EXPECT_EQ(readFile(claudeDir_ + "/skills/jov/SKILL.md"), mine);

  r = jov({"skill", "setup", "--agent", "claude", "--force"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("  skill  replaced     ~/claude-config/skills/jov\n"), std::string::npos) << r.out;
  EXPECT_NE(readFile(claudeDir_ + "/skills/jov/SKILL.md").find("Installed by \"jov skill setup\""), std::string::npos);
}

// Agent names are matched without regard to case or surrounding spaces, and repeats count once.
// The plain spelling's output is the reference for the others.
TEST_F(SkillCommand, AgentNames) {
  const Ran one = jov({"skill", "setup", "--dry-run", "--agent", "claude"});
  EXPECT_EQ(one.code, 0) << one.err;
  // The name ends a line twice in this output; a repeated --agent that was planned twice would
  // make the output differ from it.
  EXPECT_EQ(count(one.out, "Claude Code\n"), 2u) << one.out;
  EXPECT_EQ(one.out.find("Codex"), std::string::npos) << one.out;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--agent", "Claude"}, {"--agent", " CLAUDE "}, {"--agent", "claude", "--agent", "claude"}}) {
    std::vector<std::string> all = {"skill", "setup", "--dry-run"};
    all.insert(all.end(), args.begin(), args.end());
    const Ran r = jov(all);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, one.out) << args.back();
  }
  const Ran bad = jov({"skill", "setup", "--agent", "vim"});
  // An unknown name is a usage error, exit 2, with nothing on standard output; a setup that could
  // not finish exits 1.
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("Error: unknown agent \"vim\" (known agents: claude, codex, opencode, pi)\n"))
      << bad.err;
  EXPECT_EQ(jov({"skill", "remove", "--agent", "vim"}).code, 2);
}

// Places a skill and a hook of the user's own beside Jov's, then checks that remove takes out
// Jov's alone and that removing again finds nothing to do.
TEST_F(SkillCommand, RemoveTakesOnlyWhatSetupWrote) {
  const Ran never = jov({"skill", "remove"});
  EXPECT_EQ(never.code, 0) << never.err;
  EXPECT_EQ(never.out, "Jov's skill and hooks are not installed. Nothing to remove.\n");

  // A skill and a hook of the user's own, beside Jov's.
  const std::string other = "---\nname: other\ndescription: another skill\n---\nother\n";
  writeFile(home_ + "/.agents/skills/other/SKILL.md", other);
  writeFile(claudeDir_ + "/settings.json",
            "{\n  \"hooks\": {\n    \"SessionStart\": [\n      {\n        \"hooks\": [\n          {\n"
            "            \"type\": \"command\",\n            \"command\": \"echo mine\"\n          }\n        ]\n"
            "      }\n    ]\n  }\n}\n");
  // Taken before setup touches the file; after remove the file must equal this text exactly.
  const std::string settings = readFile(claudeDir_ + "/settings.json");
  ASSERT_EQ(jov({"skill", "setup"}).code, 0);
  // Shows that setup did edit the file, without which the comparison after remove would prove
  // nothing.
  ASSERT_NE(readFile(claudeDir_ + "/settings.json").find("jov __internal"), std::string::npos);

  const Ran dry = jov({"skill", "remove", "--dry-run"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  // The dry run must leave the installed skill in place for the real removal that follows.
  EXPECT_TRUE(fs::exists(claudeDir_ + "/skills/jov/SKILL.md"));

  const Ran r = jov({"skill", "remove"});
  EXPECT_EQ(r.code, 0) << r.err;
  expectGolden("remove.txt", r);
  EXPECT_FALSE(fs::exists(claudeDir_ + "/skills/jov"));
  EXPECT_FALSE(fs::exists(home_ + "/.agents/skills/jov"));
  EXPECT_EQ(readFile(home_ + "/.agents/skills/other/SKILL.md"), other);
  EXPECT_EQ(readFile(claudeDir_ + "/settings.json"), settings) << "the user's own hook stays, as it was";
  EXPECT_EQ(readFile(codexDir_ + "/hooks.json").find("jov __internal"), std::string::npos);

  const Ran again = jov({"skill", "remove", "--json"});
  EXPECT_EQ(again.code, 0) << again.err;
  auto doc = base::json::Parse(again.out);
  ASSERT_TRUE(doc) << again.out;
  EXPECT_EQ(doc->find("action")->as_string(), "remove");
  // With nothing left to remove, a step may only report that its target is absent or was skipped.
  for (const auto& s : doc->find("steps")->as_array()) {
    const std::string change = s.find("change")->as_string();
    EXPECT_TRUE(change == "absent" || change == "skipped") << change;
  }
}

TEST_F(SkillCommand, ProjectSetupWritesBelowTheRepository) {
  const std::string repo = dir_ + "/repo";
  // An empty .git folder is enough for the program to take this as a repository.
  fs::create_directories(repo + "/.git");
  fs::create_directories(repo + "/src/deep");
  const std::string home = snapshot(home_);

  // Started two folders down: the files must land at the repository's top, not in the folder the
  // command ran in, as the checks below show for both places.
  const Ran r = jov({"skill", "setup", "--project"}, repo + "/src/deep");
  EXPECT_EQ(r.code, 0) << r.err;
  expectGolden("setup_project.txt", r);
  EXPECT_NE(readFile(repo + "/.claude/skills/jov/SKILL.md").find("Installed by"), std::string::npos);
  EXPECT_NE(readFile(repo + "/.claude/settings.local.json").find("jov __internal session-start"), std::string::npos);
  EXPECT_NE(readFile(repo + "/.agents/skills/jov/SKILL.md").find("Installed by"), std::string::npos);
  EXPECT_EQ(snapshot(home_), home) << "the home is left alone";
  EXPECT_FALSE(fs::exists(repo + "/src/deep/.claude"));

  const Ran status = jov({"skill", "status", "--project", "--json"}, repo + "/src");
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("\"scope\": \"project\""), std::string::npos);
  EXPECT_NE(status.out.find("\"path\": \"" + repo + "/.claude/skills/jov\""), std::string::npos) << status.out;

  // Without --project the same folder reports on the account, where nothing was installed, so the
  // advice still appears.
  const Ran user = jov({"skill", "status"}, repo + "/src");
  EXPECT_NE(user.out.find("Run \"jov skill setup\" to"), std::string::npos) << user.out;
  // A second repository without a setup; here the advice has to carry --project too.
  fs::create_directories(dir_ + "/fresh/.git");
  const Ran fresh = jov({"skill", "status", "--project"}, dir_ + "/fresh");
  EXPECT_NE(fresh.out.find("Run \"jov skill setup --project\" to"), std::string::npos) << fresh.out;
}

// A round trip: after setup and remove, the snapshot must equal the one taken before, first for a
// home with existing files and then for a repository. Folders that setup created count as well,
// since the snapshot lists them.
TEST_F(SkillCommand, SetupThenRemoveLeavesTheHomeAsItWas) {
  // Must come before the first command, as jov() reads it to decide which variables to pass. The
  // agents then use .claude and .codex in the home.
  moved_ = false;
  // A home where Claude Code and Codex ran before: notes of the user's, and
  // a Codex hooks file with hooks of its own.
  const std::string hooks =
      "{\n  \"hooks\": {\n    \"SessionStart\": [\n      {\n        \"hooks\": [\n          {\n"
      "            \"type\": \"command\",\n            \"command\": \"echo mine\"\n          }\n        ]\n"
      "      }\n    ],\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
      "            \"type\": \"command\",\n            \"command\": \"notify done\",\n"
      "            \"timeout\": 3\n          }\n        ]\n      }\n    ]\n  }\n}\n";
  writeFile(home_ + "/.codex/hooks.json", hooks);
  writeFile(home_ + "/.codex/config.toml", "model = \"o4\"\n");
  writeFile(home_ + "/.claude/CLAUDE.md", "# my notes\n");
  // Taken after the user's files are written, so they are part of the state that has to come back.
  const std::string before = snapshot(home_);

  const Ran setup = jov({"skill", "setup"});
  ASSERT_EQ(setup.code, 0) << setup.out << setup.err;
  // The fixture's link bin/jov is on PATH, so the hint about PATH has no reason to appear.
  EXPECT_EQ(setup.out.find("not on your PATH"), std::string::npos) << setup.out;
  EXPECT_NE(readFile(home_ + "/.codex/hooks.json").find("jov __internal session-start --agent codex"),
            std::string::npos);
  EXPECT_NE(readFile(home_ + "/.codex/hooks.json").find("echo mine"), std::string::npos);
  EXPECT_NE(readFile(home_ + "/.claude/settings.json").find("jov __internal session-start --agent claude"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(home_ + "/.claude/skills/jov/SKILL.md"));
  EXPECT_TRUE(fs::exists(home_ + "/.agents/skills/jov/SKILL.md"));

  const Ran remove = jov({"skill", "remove"});
  EXPECT_EQ(remove.code, 0) << remove.out << remove.err;
  EXPECT_EQ(snapshot(home_), before);
  EXPECT_EQ(readFile(home_ + "/.codex/hooks.json"), hooks);

  // The same in a repository, where setup made every file and folder.
  const std::string repo = dir_ + "/repo";
  writeFile(repo + "/src/main.c", "int main(void) { return 0; }\n");
  fs::create_directories(repo + "/.git");
  const std::string tree = snapshot(repo);
  // Setup runs from src and remove from the top, so both have to find the same repository.
  ASSERT_EQ(jov({"skill", "setup", "--project"}, repo + "/src").code, 0);
  EXPECT_TRUE(fs::exists(repo + "/.claude/settings.local.json"));
  EXPECT_TRUE(fs::exists(repo + "/.agents/skills/jov/SKILL.md"));
  const Ran projectRemove = jov({"skill", "remove", "--project"}, repo);
  EXPECT_EQ(projectRemove.code, 0) << projectRemove.out << projectRemove.err;
  EXPECT_EQ(snapshot(repo), tree);
  // The project commands must not have touched the home either.
  EXPECT_EQ(snapshot(home_), before);
}

// Each command refuses a folder outside a repository with exit 1 and leaves it empty. Since
// repositories are found from folders further down, the system's temporary directory must not
// itself lie inside one.
TEST_F(SkillCommand, ProjectOutsideARepositoryWritesNothing) {
  const std::string work = dir_ + "/work";
  fs::create_directories(work);
  for (const char* cmd : {"setup", "remove", "status"}) {
    SCOPED_TRACE(cmd);
    const Ran r = jov({"skill", cmd, "--project"}, work);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: --project: " + work + " is not inside a repository")) << r.err;
    EXPECT_NE(r.err.find("leave out --project to use your account"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(work));
  }
}

TEST_F(SkillCommand, SetupSaysHowToPutJovOnThePath) {
  // Removes only the link from PATH. The runs go on working because jov() calls the program by its
  // full path.
  fs::remove(dir_ + "/bin/jov");
  // The hint names the real folder of the program with links resolved. For a program at /b/cmd/jov
  // the line is export PATH="/b/cmd:$PATH", where $PATH stays as written for the user's shell to
  // expand.
  const std::string line = "  export PATH=\"" + fs::canonical(JOV_BINARY).parent_path().string() + ":$PATH\"\n";
  const Ran r = jov({"skill", "setup"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\njov is not on your PATH, so the agents' hooks and skill cannot run it."), std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("start a new agent session:\n\n" + line)) << r.out;

  // With --json the hint moves to standard error as a warning, so standard output can still be
  // parsed.
  const Ran json = jov({"skill", "setup", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_TRUE(base::json::Parse(json.out)) << json.out;
  EXPECT_TRUE(json.err.starts_with("warning: jov is not on your PATH")) << json.err;
  EXPECT_TRUE(json.err.ends_with(line)) << json.err;

  // After a removal nothing needs to run jov, so PATH is not mentioned.
  const Ran removal = jov({"skill", "remove"});
  EXPECT_EQ(removal.out.find("PATH"), std::string::npos) << removal.out;
}

// The guide a person reads must match the text the internal command gives with naming switched
// off, byte for byte.
TEST_F(SkillCommand, ShowPrintsTheGuideWithoutSessionNaming) {
  const Ran show = jov({"skill", "show"});
  EXPECT_EQ(show.code, 0) << show.err;
  EXPECT_EQ(show.err, "");
  const Ran internal = jov({"__internal", "skill", "--feature-session-naming=false"});
  EXPECT_EQ(show.out, internal.out);
  EXPECT_TRUE(show.out.starts_with("# Jov")) << show.out.substr(0, 100);
}

}  // namespace
