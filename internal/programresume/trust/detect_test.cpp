/*
 * Rules built in code are compiled into a policy, which then judges launch lines, saved commands
 * and files on disk. The first tests hand whole command lines to Detect and compare the verdict
 * field by field, with and without a finder that locates the program behind an interpreter. The
 * next feeds a command that Detect produced back into CheckSavedDetected, so the two must agree on
 * the rebuilt form. The last works on a temporary directory tree with a symlink, because
 * CheckFilesDetected looks at where paths really lead.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/programresume/trust/policy.h"

namespace internal::programresume::trust {
namespace {

using Words = std::vector<std::string>;

// Flags, Env and Run stay unset, which differs from set but empty, so a test adds just the parts
// it is about.
Rule detectRule(std::string name, std::vector<Element> command) {
  Rule r;
  r.Name = std::move(name);
  r.Command = std::move(command);
  r.Detect = true;
  return r;
}

// A compile error is reported as a non-fatal failure and the policy is still returned, so the test
// goes on and shows further mismatches. The home directory is fixed, so "~/code" in a rule means
// /home/me/code.
Policy compileDetect(std::vector<Rule> rules) {
  Compiled c = Compile(rules, "/home/me");
  for (const auto& e : c.errs) ADD_FAILURE() << e.message();
  return c.policy;
}

TEST(Detect, Table) {
  Rule plain = detectRule("plain", {Literal("prog")});
  Rule run = detectRule("run", {Literal("server")});
  // A rule with Run answers with those words in place of the line's own. "server --port 80"
  // therefore yields "server --restore": --port must be listed to pass, yet even a kept flag does
  // not reach the command.
  run.Run = Words{"server", "--restore"};
  run.Flags = std::map<std::string, Flag>{{"--port", {Action::keep, Values::one}}};
  Rule dashdash = detectRule("dd", {Literal("dd"), Literal("--")});
  // An empty flag table is not the same as none. With it, "--" ends the flags, so in "dd -- --x"
  // the --x is an extra argument; rule ddb has no table, and there the same word is an unlisted
  // flag.
  dashdash.Flags = std::map<std::string, Flag>{};
  Rule dashdashBare = detectRule("ddb", {Literal("ddb"), Literal("--")});
  Rule opt = detectRule("opt", {Literal("opt"), MatchAny()});
  // An optional value makes the following word ambiguous. "opt --color file" is refused, since
  // file may belong to --color or to the pattern. "--color --drop file" is refused too, because
  // removing --drop would put --color right before file, while a kept --keep stays between them.
  // In "opt file --color auto" the pattern is already filled, so auto can't be part of it.
  opt.Flags = std::map<std::string, Flag>{{"--color", {Action::keep, Values::optional}},
                                          {"--drop", {Action::drop, Values::none}},
                                          {"--keep", {Action::keep, Values::none}}};
  opt.Except = {"mcp"};
  // The path may be a word of its own or joined as "--dir=path", and the output keeps the spelling
  // used. A relative path counts from the working directory, so app under /home/me/code passes and
  // ../x does not.
  Rule dir = detectRule("dir", {OneOf({"tool", "tool2"}), Literal("--dir"), MatchUnder("~/code")});
  dir.Flags = std::map<std::string, Flag>{{"--model", {Action::keep, Values::one}},
                                          {"--quiet", {Action::drop, Values::none}}};
  // The excepted word is refused where a matcher takes it, but not where it is the value of a
  // listed flag, as in "--model mcp".
  dir.Except = {"mcp"};
  Rule onlyIn = detectRule("onlyin", {Literal("boxed")});
  // Directories below a listed one count as well: /srv/x passes for /srv. A refusal for the
  // directory still names the rule.
  onlyIn.Dirs = {"/srv"};
  const Policy p = compileDetect({plain, run, dashdash, dashdashBare, opt, dir, onlyIn});

  // A refused row expects an empty command. The rule name is empty just for no_rule, and flag is
  // filled for the two reasons that concern a flag.
  struct Case {
    Words line;
    std::string dir;
    std::string rule;
    std::string reason;  // "" = trusted
    Words command;
    std::string flag;
  };
  const std::string code = "/home/me/code";
  // Trailing empty words are ignored, so "prog" followed by two empty strings is still trusted,
  // but a line of nothing but empty words matches no rule.
  const Case cases[] = {
      {{"prog"}, "/", "plain", "", {"prog"}, ""},
      {{"prog", "", ""}, "/", "plain", "", {"prog"}, ""},
      {{"", ""}, "/", "", "no_rule", {}, ""},
      {{"prog", "word"}, "/", "plain", "extra_argument", {}, ""},
      {{"prog", "--flag"}, "/", "plain", "flag_not_listed", {}, "--flag"},
      {{"server", "--port", "80"}, "/", "run", "", {"server", "--restore"}, ""},
      {{"dd", "--", "--x"}, "/", "dd", "extra_argument", {}, ""},
      {{"dd", "--x", "--"}, "/", "dd", "flag_not_listed", {}, "--x"},
      {{"ddb", "--", "--x"}, "/", "ddb", "flag_not_listed", {}, "--x"},
      {{"opt", "--color", "file"}, "/", "opt", "flag_value", {}, "--color"},
      {{"opt", "--color", "--drop", "file"}, "/", "opt", "flag_value", {}, "--color"},
      {{"opt", "--color", "--keep", "file"}, "/", "opt", "", {"opt", "--color", "--keep", "file"}, ""},
      {{"opt", "file", "--color", "auto"}, "/", "opt", "", {"opt", "file", "--color", "auto"}, ""},
      {{"opt", "--drop", "file"}, "/", "opt", "", {"opt", "file"}, ""},
      {{"opt", "-"}, "/", "", "no_rule", {}, ""},
      {{"tool", "--dir=" + code + "/app"}, "/", "dir", "", {"tool", "--dir=" + code + "/app"}, ""},
      {{"tool2", "--dir", "app", "--model", "m", "--quiet"}, code, "dir", "", {"tool2", "--dir", "app", "--model", "m"}, ""},
      {{"tool", "--dir", "-app"}, code, "", "no_rule", {}, ""},
      {{"tool", "--dir", "../x"}, code, "", "no_rule", {}, ""},
      // A plain word the pattern does not name is refused before the except
      // words are looked at; they meet a word a matcher took.
      {{"tool", "mcp", "--dir", code + "/a"}, "/", "dir", "extra_argument", {}, ""},
      {{"opt", "mcp"}, "/", "opt", "word_excepted", {}, ""},
      {{"opt", "--color", "x", "mcp"}, "/", "opt", "flag_value", {}, "--color"},
      {{"tool", "--model", "mcp", "--dir", code + "/a"}, "/", "dir", "", {"tool", "--model", "mcp", "--dir", code + "/a"}, ""},
      {{"boxed"}, "/home", "onlyin", "dir_not_allowed", {}, ""},
      {{"boxed"}, "/srv/x", "onlyin", "", {"boxed"}, ""},
      {{"unknown"}, "/", "", "no_rule", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line) + " in " + c.dir);
    // Without a finder the line itself has to start with the program.
    Verdict v = p.Detect(c.line, c.dir, nullptr);
    EXPECT_EQ(v.Rule, c.rule);
    EXPECT_EQ(v.Reason, c.reason);
    EXPECT_EQ(v.Trusted, c.reason.empty());
    EXPECT_EQ(v.Command, c.command);
    EXPECT_EQ(v.Flag, c.flag);
    EXPECT_TRUE(v.Env.empty());
    // The reason alone explains an extra argument, so no error object comes with it; an ambiguous
    // flag value must carry one that names the flag.
    if (c.reason == "extra_argument") { EXPECT_FALSE(v.Err); }
    if (c.reason == "flag_value") {
      EXPECT_EQ(v.Err.message(),
                "launch line: " + c.flag + ": the word after the flag could be its value or part of the command");
    }
  }
}

TEST(Detect, FinderAndProgramSpelling) {
  Rule r = detectRule("agent", {OneOf({"agent", "agent.js"}), Literal("--resume"), MatchUUID()});
  const Policy p = compileDetect({r});
  const std::string u = "123e4567-e89b-12d3-a456-426614174000";
  // The interpreter comes first, so the pattern can't match at the start of the line and the
  // finder has to supply the tail that begins at the script.
  const Words line = {"/usr/bin/node", "/opt/lib/agent.js", "--resume", u};
  int calls = 0;
  FindProgramFunc finder = [&](std::span<const std::string> l, std::string_view program) -> std::optional<Words> {
    ++calls;
    for (size_t i = 0; i < l.size(); ++i) {
      // The added slash makes the whole file name count: for "agent" neither path ends in
      // "/agent", while for "agent.js" the second word matches and the tail from index 1 is
      // returned.
      if (l[i].ends_with("/" + std::string(program))) return Words(l.begin() + i, l.end());
    }
    return std::nullopt;
  };
  Verdict v = p.Detect(line, "/", finder);
  EXPECT_TRUE(v.Trusted) << v.Reason;
  // The path /opt/lib/agent.js comes back as the spelling in the rule.
  EXPECT_EQ(v.Command, (Words{"agent.js", "--resume", u}));
  EXPECT_EQ(calls, 2);  // agent first, then agent.js
  EXPECT_EQ(p.Detect(line, "/", nullptr).Reason, ReasonNoRule);
}

TEST(Detect, CheckSavedDetected) {
  Rule r = detectRule("t", {Literal("tool"), MatchAny()});
  r.Flags = std::map<std::string, Flag>{{"--v", {Action::keep, Values::none}}, {"--d", {Action::drop, Values::none}}};
  r.Env = std::map<std::string, EnvVar>{{"KEEP", {Action::keep}}};
  Rule run = detectRule("srv", {Literal("srv")});
  run.Run = Words{"srv", "--restore"};
  run.Dirs = {"/srv"};
  const Policy p = compileDetect({r, run});
  // Detect removes --d and keeps --v, and this result is the saved form used below.
  Verdict built = p.Detect(Words{"tool", "x", "--v", "--d"}, "/", nullptr);
  ASSERT_TRUE(built.Trusted);
  ASSERT_EQ(built.Command, (Words{"tool", "x", "--v"}));

  struct Case {
    Words command;
    std::string dir;
    Words env;
    std::string rule;
    std::string reason;
  };
  // A saved command must already look like Detect's output: one that still holds the dropped --d
  // gets flags_differ, as does a variable the rule doesn't list. For a rule with Run, the saved
  // words are compared with Run, so a bare "srv" matches nothing.
  const Case cases[] = {
      {built.Command, "/", {"KEEP=1"}, "t", ""},
      {{"tool", "x", "--v", "--d"}, "/", {}, "t", "flags_differ"},
      {built.Command, "/", {"OTHER=1"}, "t", "flags_differ"},
      {{"tool", "x", "y"}, "/", {}, "t", "extra_argument"},
      {{"srv", "--restore"}, "/srv", {}, "srv", ""},
      {{"srv", "--restore"}, "/home", {}, "srv", "dir_not_allowed"},
      {{"srv"}, "/srv", {}, "", "no_rule"},
      {{}, "/", {}, "", "no_rule"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.command));
    Verdict v = p.CheckSavedDetected({c.command, c.dir, c.env});
    EXPECT_EQ(v.Rule, c.rule);
    EXPECT_EQ(v.Reason, c.reason);
    if (v.Trusted) {
      EXPECT_EQ(v.Command, c.command);
      EXPECT_EQ(v.Env, c.env);
    }
  }
}

// Gives each test its own tree, where code/escape is a link that lies inside code by name but
// leads to its sibling outside.
class DetectFiles : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/detectfiles-XXXXXX";
    // mkdtemp writes the final name into the array, which is why it is a local buffer and not a
    // literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    namespace fs = std::filesystem;
    fs::create_directories(root_ + "/code/app");
    fs::create_directories(root_ + "/outside");
    fs::create_symlink(root_ + "/outside", root_ + "/code/escape");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(DetectFiles, CheckFilesDetected) {
  Rule r = detectRule("d", {Literal("tool"), Literal("--dir"), MatchUnder(root_ + "/code")});
  r.Dirs = {root_ + "/code"};
  Rule run = detectRule("r", {Literal("srv")});
  run.Run = Words{"srv", "--restore"};
  // Same pattern and directories as rule d, so the missing Detect is what makes the lookup fail.
  Rule reported = r;
  reported.Name = "nodetect";
  reported.Detect = false;
  const Policy p = compileDetect({r, run, reported});
  const std::string code = root_ + "/code";

  // A false result is an empty error, meaning the files passed.
  EXPECT_FALSE(p.CheckFilesDetected("d", Words{"tool", "--dir", "app"}, code));
  EXPECT_FALSE(p.CheckFilesDetected("d", Words{"tool", "--dir=" + code + "/app"}, code));
  // By its text code/escape is under code, so the pattern matches; the refusal comes from
  // resolving the link.
  EXPECT_EQ(p.CheckFilesDetected("d", Words{"tool", "--dir", "escape"}, code).message(),
            "command element 3: " + code + "/escape resolves to " + root_ + "/outside, which is outside " + code);
  // The number counts pattern elements, not words: the joined form has two words but the path is
  // still element 3.
  EXPECT_EQ(p.CheckFilesDetected("d", Words{"tool", "--dir=" + code + "/escape"}, code).message(),
            "command element 3: " + code + "/escape resolves to " + root_ + "/outside, which is outside " + code);
  // Here app means outside/app, so the pattern already fails and no link is looked at.
  EXPECT_EQ(p.CheckFilesDetected("d", Words{"tool", "--dir", "app"}, root_ + "/outside").message(),
            "the command does not match rule \"d\"");
  EXPECT_EQ(p.CheckFilesDetected("d", Words{"tool", "--dir", "app"}, "relative").message(),
            "the command does not match rule \"d\"");
  EXPECT_EQ(p.CheckFilesDetected("d", Words{"other", "--dir", "app"}, code).message(),
            "the command does not match rule \"d\"");
  // The absolute path satisfies the pattern, so this reaches the check of the working directory
  // itself.
  EXPECT_TRUE(p.CheckFilesDetected("d", Words{"tool", "--dir", code + "/app"}, root_ + "/outside")
                  .message()
                  .starts_with("dir: " + root_ + "/outside resolves to"));
  EXPECT_EQ(p.CheckFilesDetected("none", Words{"tool"}, code).message(), "no rule \"none\"");
  EXPECT_EQ(p.CheckFilesDetected("nodetect", Words{"tool"}, code).message(),
            "rule \"nodetect\" does not have detect set");
  EXPECT_FALSE(p.CheckFilesDetected("r", Words{"srv", "--restore"}, "/"));
  EXPECT_EQ(p.CheckFilesDetected("r", Words{"srv"}, "/").message(), "the command is not the run of rule \"r\"");
}

}  // namespace
}  // namespace internal::programresume::trust
