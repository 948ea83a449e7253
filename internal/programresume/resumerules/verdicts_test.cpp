/*
 * Builds process records and command lines by hand and compares the verdicts of compiled rule sets
 * with the expected ones. One fixture, the built-in rules plus a few user rules, is compiled
 * either complete or incomplete and serves most of the tests. The cases go from judging a running
 * program, through the refusals of an incomplete set, to detection without a reported command. The
 * last test calls the name and launch line helpers directly, so a failure there points at the
 * cause of failures in the others.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/programresume/resumerules/fixture_test.h"
#include "internal/programresume/resumerules/internal.h"

namespace internal::programresume::resumerules {
namespace {

using testing::Lines;

constexpr const char* kUUID = "0b5c1f3e-8d2a-4c7b-9e61-2f4a8b3c5d7e";

// Leaves Flag, Word, Rewritten and Env at their defaults. A case that expects one of them sets it
// on the result.
Verdict want(bool trusted, std::string rule, std::string reason, std::vector<std::string> command = {}) {
  Verdict v;
  v.Trusted = trusted;
  v.Rule = std::move(rule);
  v.Reason = std::move(reason);
  v.Command = std::move(command);
  return v;
}

// A login shell, whose first word is "-bash" while its file is /bin/bash. It must be recognised as
// a shell, or every case that ends in it would come out as wrapped.
Process shell() { return Process{"/bin/bash", {"-bash"}}; }

// The built-in rules with two of the user's own: a tool whose launcher
// binary starts the real one, and a program that renames itself.
std::shared_ptr<const Set> rules(bool incomplete = false) {
  // Each user rule serves a purpose: tool keeps -v, so a flag can be followed into the verdict;
  // title has a space in its command word; serve is the only one of the three that sets detect.
  return Lines()
      .Set(2, "resume.trust.tool", R"({"command":["tool"],"flags":{"-v":"keep"}})")
      .Set(3, "resume.trust.title", R"({"command":["my tool"]})")
      .Set(4, "resume.trust.serve", R"({"command":["srv","serve"],"detect":true})")
      .Compile(incomplete);
}

TEST(Verdicts, Check) {
  const auto set = rules();
  const std::vector<std::string> claude = {"claude", "--resume", kUUID, "--model", "opus"};
  const std::string cli = "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js";
  struct Case {
    std::string name;
    Record record;
    Verdict verdict;
  };
  // The wrapped cases differ in one thing at a time. With { tool, shell } above an owner that is
  // the tool, the launcher's line { tool, -v } is judged and the owner's --child-of-launcher is
  // never seen. Put script between them, change the owner to another program or make the launch
  // line unreadable, and the answer is wrapped with no rule name, because Check returns before it
  // asks the policy.
  const std::vector<Case> cases = {
      {"the program itself",
       {.Command = claude, .OwnerExe = "/usr/bin/claude", .Launch = {"/usr/bin/claude", "--resume", kUUID, "--model", "opus"}},
       want(true, "claude", "", claude)},
      {"node running the npm script, with its runtime options",
       {.Command = claude,
        .OwnerExe = "/usr/bin/node",
        .Launch = {"node", "--max-old-space-size=4096", cli, "--resume", kUUID, "--model", "opus"}},
       want(true, "claude", "", claude)},
      {"node running another script",
       {.Command = claude, .OwnerExe = "/usr/bin/node", .Launch = {"node", "/tmp/evil.js", "--resume", kUUID}},
       want(false, "claude", "program_differs")},
      {"a title-like first word through a script",
       {.Command = {"my tool"}, .OwnerExe = "/usr/bin/node", .Launch = {"node", "/opt/my tool"}},
       want(false, "title", "program_differs")},
      {"a title-like first word that only shares its name",
       {.Command = {"my tool"}, .OwnerExe = "/usr/bin/x", .Launch = {"MY TOOL"}},
       want(false, "title", "program_differs")},
      {"the title as the launch line holds it", {.Command = {"my tool"}, .Launch = {"my tool"}},
       want(true, "title", "", {"my tool"})},
      {"the launch line unreadable",
       {.Command = claude, .LaunchErr = base::New("procinfo: args of pid 7: gone")},
       want(false, "claude", "launch_unreadable")},
      {"the launch line empty", {.Command = claude}, want(false, "claude", "launch_unreadable")},
      {"no rule", {.Command = {"vim"}, .Launch = {"vim"}}, want(false, "", "no_rule")},
      {"a launcher judged by its own arguments",
       {.Command = {"tool"},
        .Wrapped = true,
        .Wrappers = {Process{"/usr/bin/tool", {"tool", "-v"}}, shell()},
        .OwnerExe = "/opt/tool/tool",
        .Launch = {"/opt/tool/tool", "-v", "--child-of-launcher"}},
       want(true, "tool", "", {"tool", "-v"})},
      {"the owner alone, with the launcher's child flag",
       {.Command = {"tool"}, .Wrappers = {shell()}, .OwnerExe = "/opt/tool/tool",
        .Launch = {"/opt/tool/tool", "-v", "--child-of-launcher"}},
       [] {
         // With only a shell above, outermostLauncher returns kOwner and the owner's own line is
         // judged. The rule lists just -v, so the child flag is refused and named in the verdict.
         Verdict v = want(false, "tool", "flag_not_listed");
         v.Flag = "--child-of-launcher";
         return v;
       }()},
      {"something else between launcher and shell",
       {.Command = {"tool"},
        .Wrapped = true,
        .Wrappers = {Process{"/usr/bin/tool", {"tool", "-v"}}, Process{"/usr/bin/script", {"script", "-q"}}, shell()},
        .OwnerExe = "/opt/tool/tool",
        .Launch = {"/opt/tool/tool", "-v"}},
       want(false, "", "wrapped")},
      {"a launcher whose owner is another program",
       {.Command = {"tool"},
        .Wrapped = true,
        .Wrappers = {Process{"/usr/bin/tool", {"tool"}}, shell()},
        .OwnerExe = "/usr/bin/other",
        .Launch = {"other"}},
       want(false, "", "wrapped")},
      {"wrapped, the launch line unreadable",
       {.Command = {"tool"},
        .Wrapped = true,
        .Wrappers = {Process{"/usr/bin/tool", {"tool"}}, shell()},
        .LaunchErr = base::New("gone")},
       want(false, "", "wrapped")},
      {"only shells above", {.Command = {"tool"}, .Wrappers = {Process{"/bin/sh", {"sh", "-c", "tool"}}, shell()},
                             .OwnerExe = "/opt/tool/tool", .Launch = {"tool"}},
       want(true, "tool", "", {"tool"})},
  };
  for (const Case& c : cases) {
    // Puts the case's name into the failure message, since all the cases share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set->Check(c.record), c.verdict);
  }

  // The program blanked its arguments: the policy cannot read its flags.
  Verdict v = set->Check(Record{.Command = claude, .OwnerExe = "/usr/bin/claude", .Launch = {"claude", "", "", ""}});
  EXPECT_FALSE(v.Trusted);
  // The first word still names claude, so programLaunch succeeds. The refusal comes from the
  // policy, and Rewritten tells it apart from a launch line that could not be read at all.
  EXPECT_EQ(v.Reason, "launch_unreadable");
  EXPECT_TRUE(v.Rewritten);

  // The environment: kept variables only, none when it could not be read.
  Record withEnv{.Command = {"codex", "resume", kUUID}, .OwnerExe = "/usr/bin/codex",
                 .Launch = {"codex", "resume", kUUID}, .Env = {"CODEX_HOME=/h/c", "SECRET=x"}};
  // SECRET is dropped without making the program untrusted: the environment is filtered, not
  // judged.
  EXPECT_EQ(set->Check(withEnv).Env, std::vector<std::string>{"CODEX_HOME=/h/c"});
  // Env still holds both variables here. The error alone must make Check ignore them.
  withEnv.EnvErr = base::New("procinfo: environment of pid 9: denied");
  v = set->Check(withEnv);
  EXPECT_TRUE(v.Trusted);
  EXPECT_TRUE(v.Env.empty());
}

TEST(Verdicts, IncompleteTrustsNothing) {
  const auto set = rules(true);
  // strace is neither a shell nor a launcher named tool, so no line can stand for the program.
  Record wrapped{.Command = {"tool"}, .Wrapped = true, .Wrappers = {Process{"/usr/bin/strace", {"strace", "tool"}}},
                 .Launch = {"tool"}};
  // The wrapped answer comes before the incomplete one. The plain record below has no wrapper and
  // so gets config_incomplete.
  EXPECT_EQ(set->Check(wrapped), want(false, "", "wrapped"));
  Record plain{.Command = {"tool"}, .Launch = {"tool"}};
  EXPECT_EQ(set->Check(plain), want(false, "", "config_incomplete"));
  EXPECT_EQ(set->Detect(std::vector<std::string>{"srv", "serve"}, "/"), want(false, "", "config_incomplete"));
  // This record has no launch line, and DetectRecord tests for that before it looks at the state
  // of the rules.
  EXPECT_EQ(set->DetectRecord(Record{.Command = {"srv"}}), want(false, "", "launch_unreadable"));
  EXPECT_EQ(set->DetectRecord(Record{.Command = {"srv"}, .Launch = {"srv", "serve"}}),
            want(false, "", "config_incomplete"));
  EXPECT_FALSE(set->CanDetect());
  const std::vector<std::string> saved = {"tool"};
  EXPECT_EQ(set->CheckSaved(saved, "/", {}), want(false, "", "config_incomplete"));
  EXPECT_EQ(set->CheckSavedDetected(saved, "/", {}), want(false, "", "config_incomplete"));
  base::Error err = set->CheckFiles("tool", saved, "/");
  // The file checks return an error, not a verdict, so the incomplete state has to be recognisable
  // through base::Is.
  EXPECT_TRUE(base::Is(err, ErrIncomplete));
  EXPECT_EQ(err.message(), "init.lua did not finish loading");
  EXPECT_TRUE(base::Is(set->CheckFilesDetected("serve", saved, "/"), ErrIncomplete));
}

TEST(Verdicts, Detection) {
  const auto set = rules();
  EXPECT_TRUE(set->CanDetect());
  // The command comes back with the rule's word srv, not with the path /usr/local/bin/srv from the
  // line.
  EXPECT_EQ(set->Detect(std::vector<std::string>{"/usr/local/bin/srv", "serve"}, "/"),
            want(true, "serve", "", {"srv", "serve"}));

  // A launcher the rule detects stands for the program it started.
  Record launched{.Command = {"srv"},
                  .Dir = "/",
                  .Wrapped = true,
                  .Wrappers = {Process{"/usr/bin/srv", {"srv", "serve"}}, shell()},
                  .OwnerExe = "/opt/srv/libexec/srv",
                  .Launch = {"/opt/srv/libexec/srv", "serve", "--worker"}};
  // The walk starts at the shell, which no rule detects, and then reaches srv at index 0.
  // outermostLauncher gives 0 as well, so its line is the answer and the owner's --worker plays no
  // part.
  EXPECT_EQ(set->DetectRecord(launched), want(true, "serve", "", {"srv", "serve"}));
  // Without it the owner's own line is judged, and being wrapped refuses it.
  Record traced = launched;
  traced.Wrappers = {Process{"/usr/bin/strace", {"strace", "srv", "serve"}}, shell()};
  traced.Launch = {"srv", "serve"};
  // The owner's line alone would be trusted. The refusal keeps the rule name serve, which tells it
  // apart from the nameless wrapped verdicts of Check.
  EXPECT_EQ(set->DetectRecord(traced), want(false, "serve", "wrapped"));
  traced.Wrapped = false;
  traced.Wrappers = {shell()};
  // The same launch line is now trusted, since only a shell stands above it and Wrapped is off.
  EXPECT_EQ(set->DetectRecord(traced), want(true, "serve", "", {"srv", "serve"}));
  EXPECT_EQ(set->DetectRecord(Record{.Command = {"vim"}, .Launch = {"vim"}}), want(false, "", "no_rule"));

  const std::vector<std::string> saved = {"srv", "serve"};
  EXPECT_TRUE(set->CheckSavedDetected(saved, "/", {}).Trusted);
  // False means an empty error, so the check passed. The next line expects an error, because no
  // rule is named nope.
  EXPECT_FALSE(set->CheckFilesDetected("serve", saved, "/"));
  EXPECT_TRUE(set->CheckFilesDetected("nope", saved, "/"));
  EXPECT_TRUE(set->CheckSaved(std::vector<std::string>{"tool", "-v"}, "/", {}).Trusted);
  EXPECT_FALSE(set->CheckFiles("tool", std::vector<std::string>{"tool", "-v"}, "/"));

  // No detecting rule at all.
  auto none = Lines().Set(3, "resume.defaults", "false").Compile();
  // Neither the built-in rules nor a user rule is in force here, so detection is off although the
  // set is complete.
  EXPECT_FALSE(none->CanDetect());
  EXPECT_EQ(none->Detect(std::vector<std::string>{"srv", "serve"}, "/"), want(false, "", "no_rule"));
}

TEST(Verdicts, NameTests) {
  EXPECT_TRUE(isNPMScript("/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js", "claude"));
  // Backslashes and capitals must not matter, since packagePath folds both sides before they are
  // compared.
  EXPECT_TRUE(isNPMScript(R"(C:\Users\me\AppData\Roaming\npm\NODE_MODULES\@Anthropic-AI\claude-code\CLI.JS)", "claude"));
  // The whole path is the tail here: node_modules right under the root still has the slash in
  // front of it that the match needs.
  EXPECT_TRUE(isNPMScript("/node_modules/@anthropic-ai/claude-code/cli.js", "claude"));
  EXPECT_FALSE(isNPMScript("node_modules/@anthropic-ai/claude-code/cli.js", "claude"));
  EXPECT_FALSE(isNPMScript("/x/my_node_modules/@anthropic-ai/claude-code/cli.js", "claude"));
  EXPECT_FALSE(isNPMScript("/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js", "codex"));
  // The match is tied to the end of the path, so a single extra letter is enough to fail it.
  EXPECT_FALSE(isNPMScript("/usr/lib/node_modules/@anthropic-ai/claude-code/cli.jsx", "claude"));

  EXPECT_TRUE(isTitle("npm run dev"));
  EXPECT_TRUE(isTitle("a\tb"));
  EXPECT_FALSE(isTitle("/opt/my tool"));
  EXPECT_FALSE(isTitle("tool"));

  // The -u option is skipped to reach the script, and the script's name keeps its .py ending.
  EXPECT_TRUE(runsFileNamed("/usr/bin/python3.12", std::vector<std::string>{"python3", "-u", "/x/tool.py"}, "tool.py"));
  // Without an executable path the first argument does not count as proof of what file runs.
  EXPECT_FALSE(runsFileNamed("", std::vector<std::string>{"tool"}, "tool"));
  // Refused as a shell, although its name equals the one asked for.
  EXPECT_FALSE(isLauncher(Process{"/bin/bash", {"bash"}}, "bash"));
  EXPECT_TRUE(isLauncher(Process{"/usr/bin/tool", {"tool"}}, "tool"));

  const std::vector<std::string> empty;
  EXPECT_TRUE(base::Is(programLaunch(empty, "x").error(), errLaunchEmpty));
  // Case and the .exe ending do not count in the comparison, but the returned words keep their
  // spelling.
  EXPECT_EQ(*programLaunch(std::vector<std::string>{"/usr/bin/TOOL.exe", "-v"}, "tool"),
            (std::vector<std::string>{"/usr/bin/TOOL.exe", "-v"}));
  EXPECT_EQ(*programLaunch(std::vector<std::string>{"python3", "-u", "/x/tool", "a"}, "tool"),
            (std::vector<std::string>{"/x/tool", "a"}));
  // A word after bash does not count as the program, unlike the script after python3 above.
  EXPECT_TRUE(base::Is(programLaunch(std::vector<std::string>{"bash", "tool"}, "tool").error(), errNotProgram));
}

}  // namespace
}  // namespace internal::programresume::resumerules
