/*
 * Pins the verdicts, messages and rebuilt commands of a compiled policy against hand-written
 * rules. Small helpers build the rules, compile them and supply the launch line through a function
 * that can count its calls, so a test sees both what Check decided and how often it read the line.
 * The compiled policy is then asked about a report, a saved record, or paths in a real directory
 * tree with links. The last test reads a live child process instead, so it needs fork, /bin/sh and
 * /proc.
 */
#include "base/fs/removetree.h"
#include "internal/programresume/trust/policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/programresume/trust/trust.h"

namespace internal::programresume::trust {
namespace {

using Words = std::vector<std::string>;

constexpr const char* kU = "123e4567-e89b-12d3-a456-426614174000";

Rule rule(std::string name, std::vector<Element> command) {
  Rule r;
  r.Name = std::move(name);
  r.Command = std::move(command);
  return r;
}

// Sets the table even when flags is empty, which differs from leaving Flags unset: an empty table
// makes Check read the launch line and leave out the report's extra words, while no table refuses
// extra words with flags_differ.
Rule withFlags(Rule r, std::map<std::string, Flag> flags) {
  r.Flags = std::move(flags);
  return r;
}

// A compile error fails the test without stopping it, and the caller still gets the rules that did
// compile. Tests that expect errors call Compile directly.
Policy compile(std::vector<Rule> rules, std::string_view home = "/home/me") {
  Compiled c = Compile(rules, home);
  for (const auto& e : c.errs) ADD_FAILURE() << e.message();
  return c.policy;
}

// The line is captured by value, so the function may outlive the argument; calls is a plain
// pointer, and the counter must outlive the function.
LaunchFunc fixedLaunch(Words line, int* calls = nullptr) {
  return [line, calls]() -> base::Result<Words> {
    if (calls) ++*calls;
    return line;
  };
}

TEST(Compile, SortsRefusesAndKeepsDetectPositions) {
  Rule bad = rule("b", {Literal("x")});
  bad.Dirs = {"relative"};
  Rule under = rule("u", {Literal("x"), MatchUnder("~/code")});
  Rule detect = rule("d", {Literal("x")});
  detect.Detect = true;
  // Given with z first and a last, so the sorted names below cannot just echo the input. With an
  // empty home the ~ in u cannot be expanded, so u fails beside b.
  std::vector<Rule> rules = {rule("z", {Literal("z")}), bad, under, detect, rule("a", {Literal("a")})};
  Compiled c = Compile(rules, "");
  ASSERT_EQ(c.errs.size(), 2u);
  EXPECT_EQ(c.errs[0].message(), "resume.trust.b: dir: \"relative\" must be absolute or start with ~");
  EXPECT_EQ(c.errs[1].message(),
            "resume.trust.u: command element 2: jov.match.under: \"~/code\" needs the server user's home directory, "
            "which is unknown");
  ASSERT_NE(base::As<RuleError>(c.errs[1]), nullptr);
  EXPECT_EQ(c.policy.Names(), (Words{"a", "d", "z"}));
  EXPECT_TRUE(c.policy.CanDetect());

  // Later changes to the caller's rules do not reach the policy.
  rules[0].Command[0] = Literal("changed");
  EXPECT_EQ(c.policy.Lookup("z")->Command[0], Literal("z"));
  EXPECT_FALSE(c.policy.Lookup("b"));
  EXPECT_FALSE(c.policy.Lookup("zz"));

  // Home expansion happens at compile time; Lookup shows the rule as written.
  Compiled h = Compile(std::vector<Rule>{under}, "/home/me");
  ASSERT_TRUE(h.errs.empty());
  // There is one entry per command element, empty for the literal, so the same index works in
  // under and in Command.
  EXPECT_EQ(h.policy.rules()[0].under, (Words{"", "/home/me/code"}));
  EXPECT_EQ(h.policy.Lookup("u")->Command[1].dir, "~/code");
}

TEST(Compile, DuplicateNames) {
  Rule first = rule("same", {Literal("one")});
  Rule second = rule("same", {Literal("two")});
  Compiled c = Compile(std::vector<Rule>{first, second}, "/h");
  ASSERT_EQ(c.errs.size(), 1u);
  EXPECT_EQ(c.errs[0].message(), "resume.trust.same: another rule has the same name");
  EXPECT_EQ(c.policy.Lookup("same")->Command[0], Literal("one"));

  // A rule that fails to compile does not claim its name: the second rule is then the first usable
  // one and gives no duplicate error.
  Rule broken = first;
  broken.Command.clear();
  Compiled d = Compile(std::vector<Rule>{broken, second}, "/h");
  ASSERT_EQ(d.errs.size(), 1u);
  EXPECT_EQ(d.errs[0].message(), "resume.trust.same: command is empty");
  EXPECT_EQ(d.policy.Lookup("same")->Command[0], Literal("two"));
}

TEST(Policy, NullAndEmpty) {
  // A default-made policy has a null data pointer and must answer just like one compiled from no
  // rules. The null launch and finder do no harm, as no rule is there to need them.
  for (const Policy& p : {Policy(), compile({})}) {
    EXPECT_TRUE(p.Names().empty());
    EXPECT_EQ(p.Check({{"x"}, "/", {}}, nullptr).Reason, ReasonNoRule);
    EXPECT_EQ(p.CheckSaved({{"x"}, "/", {}}).Reason, ReasonNoRule);
    EXPECT_FALSE(p.CanDetect());
    EXPECT_EQ(p.Detect(Words{"x"}, "/", nullptr).Reason, ReasonNoRule);
    EXPECT_EQ(p.CheckSavedDetected({{"x"}, "/", {}}).Reason, ReasonNoRule);
    EXPECT_EQ(p.CheckFiles("x", Words{"x"}, "/").message(), "no rule \"x\"");
  }
}

TEST(Policy, CheckTable) {
  Rule a = rule("a", {Literal("prog")});
  a.Dirs = {"/srv/a"};
  Rule b = rule("b", {Literal("prog")});
  Rule sess = rule("sess", {Literal("prog"), OneOf({"--session", "-s", "--s=x"}), MatchUUID()});
  // The pattern would fit anyprog x, but the table below expects no_rule: a report must not be
  // trusted through this detect rule with its open last word.
  Rule any = rule("any", {Literal("anyprog"), MatchAny()});
  any.Detect = true;
  Rule tabled = withFlags(rule("tabled", {Literal("tab")}), {});
  Rule env = rule("env", {Literal("envprog")});
  env.Env = std::map<std::string, EnvVar>{{"KEEP", {Action::keep}}, {"DROP", {Action::drop}}};

  // Check goes by name, so the order is a, any, b, env, sess, tabled. A report of prog --session
  // with a UUID in / meets a first (wrong directory), then b (extra words), and is trusted by
  // sess.
  const Policy p = compile({a, b, sess, any, tabled, env});
  struct Case {
    Words command;
    std::string dir;
    bool trusted;
    std::string rule;
    std::string reason;
    Words want;
  };
  const Case cases[] = {
      // A refuses by directory, B trusts: B's verdict.
      {{"prog"}, "/home", true, "b", "", {"prog"}},
      {{"prog"}, "/srv/a/x", true, "a", "", {"prog"}},
      // Neither trusts: the first in name order.
      {{"prog", "extra"}, "/home", false, "a", "dir_not_allowed", {}},
      {{"prog", "extra"}, "/srv/a", false, "a", "flags_differ", {}},
      // The joined and split forms; never for a single dash or an "=".
      {{"prog", "--session", kU}, "/", true, "sess", "", {"prog", "--session", kU}},
      {{"prog", std::string("--session=") + kU}, "/srv/a", true, "sess", "", {"prog", std::string("--session=") + kU}},
      {{"prog", "--session", kU, "more"}, "/srv/a", false, "a", "flags_differ", {}},
      {{"anyprog", "x"}, "/", false, "", "no_rule", {}},
      {{"tab", "whatever", "--x=y"}, "/", true, "tabled", "", {"tab"}},
      {{"nothing"}, "/", false, "", "no_rule", {}},
      {{}, "/", false, "", "no_rule", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.command) + " in " + c.dir);
    // One launch line serves the whole table, because tabled is the one rule here with a flag
    // table. The line holds just tab, so the reported words whatever and --x=y are gone from the
    // command.
    Verdict v = p.Check({c.command, c.dir, {}}, fixedLaunch({"tab"}));
    EXPECT_EQ(v.Trusted, c.trusted);
    EXPECT_EQ(v.Rule, c.rule);
    EXPECT_EQ(v.Reason, c.reason);
    EXPECT_EQ(v.Command, c.want);
  }

  // sess is compiled alone because a and b also match on the bare prog: a refused joined form
  // would come back from the larger policy as dir_not_allowed instead of no_rule.
  const Policy s = compile({sess});
  for (const Words& cmd : {Words{"prog", "--session", kU}, Words{"prog", std::string("--session=") + kU},
                           Words{"prog", "-s", kU}}) {
    Verdict v = s.Check({cmd, "/", {}}, nullptr);
    EXPECT_TRUE(v.Trusted) << testing::PrintToString(cmd);
    EXPECT_EQ(v.Command, cmd);
  }
  for (const Words& cmd : {Words{"prog", std::string("-s=") + kU}, Words{"prog", std::string("--s=x=") + kU}}) {
    EXPECT_EQ(s.Check({cmd, "/", {}}, nullptr).Reason, ReasonNoRule) << testing::PrintToString(cmd);
  }

  // DROP is listed to be dropped, OTHER is not listed, and keep differs from KEEP in case, so one
  // variable is left.
  Verdict e = compile({env}).Check({{"envprog"}, "/", {"DROP=1", "KEEP=2", "OTHER=3", "keep=4"}}, nullptr);
  EXPECT_TRUE(e.Trusted);
  EXPECT_EQ(e.Env, Words{"KEEP=2"});
}

TEST(Policy, LaunchLineIsReadOnceAndOnlyWhenNeeded) {
  const std::map<std::string, Flag> flags = {{"--model", {Action::keep, Values::one}},
                                             {"--resume", {Action::drop, Values::one}}};
  Rule one = withFlags(rule("r1", {Literal("claude")}), flags);
  one.Dirs = {"/nowhere"};  // matches, refuses before reading
  Rule two = withFlags(rule("r2", {Literal("claude")}), {});
  two.Except = {"chat"};
  Rule three = withFlags(rule("r3", {Literal("claude")}), flags);
  Rule four = withFlags(rule("r4", {Literal("claude")}), flags);
  const Policy p = compile({one, two, three, four});

  int calls = 0;
  Verdict v = p.Check({{"claude", "$(rm -rf ~)"}, "/home", {}},
                      fixedLaunch({"claude", "chat", "--model", "opus"}, &calls));
  // r1 refuses before reading, r2 needs the line, and r3 reuses what was read for r2. A second
  // read could see a changed line and judge two rules on different facts.
  EXPECT_EQ(calls, 1);
  // r2 refuses on its except word, r3 trusts with the launch line's flags;
  // the report's own words behind the pattern are not used.
  EXPECT_TRUE(v.Trusted);
  EXPECT_EQ(v.Rule, "r3");
  EXPECT_EQ(v.Command, (Words{"claude", "--model", "opus"}));

  calls = 0;
  // No table lists --fast, so r2, r3 and r4 refuse as well, still on one read. When no rule
  // trusts, the verdict is that of the first match by name, here r1.
  Verdict u = p.Check({{"claude"}, "/home", {}}, fixedLaunch({"claude", "--fast"}, &calls));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(u.Trusted);
  EXPECT_EQ(u.Rule, "r1");
  EXPECT_EQ(u.Reason, ReasonDirNotAllowed);

  calls = 0;
  EXPECT_EQ(compile({rule("x", {Literal("claude")})}).Check({{"claude"}, "/", {}}, fixedLaunch({}, &calls)).Reason,
            "");
  EXPECT_EQ(calls, 0);

  // A flag table cannot be applied without a launch line, so a null function becomes a reason;
  // calling an empty std::function would throw.
  Verdict null = compile({four}).Check({{"claude"}, "/", {}}, nullptr);
  EXPECT_EQ(null.Reason, ReasonLaunchUnreadable);
  EXPECT_EQ(null.Err.message(), "no launch line was given");

  struct Case {
    Words launch;
    std::string reason;
    std::string flag;
    std::string word;
  };
  Rule except = withFlags(rule("e", {Literal("claude")}), flags);
  except.Except = {"mcp"};
  const Policy pe = compile({except});
  // In turn: a flag outside the table, a flag that ends the line without its value, an excepted
  // first plain word, and a line whose words behind the program are all empty, which counts as
  // unreadable and not as a launch without flags.
  const Case cases[] = {
      {{"claude", "--fast"}, "flag_not_listed", "--fast", ""},
      {{"claude", "--model"}, "flag_value", "--model", ""},
      {{"claude", "mcp"}, "word_excepted", "", "mcp"},
      {{"claude", "", ""}, "launch_unreadable", "", ""},
  };
  for (const auto& c : cases) {
    Verdict w = pe.Check({{"claude"}, "/", {}}, fixedLaunch(c.launch));
    EXPECT_EQ(w.Reason, c.reason) << testing::PrintToString(c.launch);
    EXPECT_EQ(w.Flag, c.flag);
    EXPECT_EQ(w.Word, c.word);
    EXPECT_TRUE(w.Err);
    EXPECT_EQ(w.Rule, "e");
  }
  EXPECT_TRUE(base::Is(pe.Check({{"claude"}, "/", {}}, fixedLaunch({"claude", ""})).Err, ErrArgumentsRewritten));
  // An error from the launch function is handed on as the cause with its text unchanged.
  Verdict failing = pe.Check({{"claude"}, "/", {}}, [] { return base::Result<Words>(base::Unexpected(base::New("gone"))); });
  EXPECT_EQ(failing.Reason, ReasonLaunchUnreadable);
  EXPECT_EQ(failing.Err.message(), "gone");
}

TEST(Policy, CheckSavedTable) {
  // --fast is listed but dropped, so a command built by Check cannot hold it. A saved record with
  // --fast therefore gives flags_differ, while --other, which the table lacks, gives
  // flag_not_listed.
  Rule r = withFlags(rule("c", {Literal("claude"), Literal("--resume"), MatchUUID()}),
                     {{"--model", {Action::keep, Values::one}}, {"--fast", {Action::drop, Values::none}}});
  r.Env = std::map<std::string, EnvVar>{{"KEEP", {Action::keep}}};
  Rule bare = rule("p", {Literal("plain")});
  const Policy p = compile({r, bare});
  struct Case {
    Words command;
    Words env;
    std::string reason;
    std::string flag;
  };
  // The environment may lack a kept variable, but may not hold it twice or hold one the rule does
  // not keep.
  const Case cases[] = {
      {{"claude", "--resume", kU, "--model", "opus"}, {}, "", ""},
      {{"claude", "--resume", kU, "--model", "opus"}, {"KEEP=1"}, "", ""},
      {{"claude", "--resume", kU, "--fast"}, {}, "flags_differ", ""},
      {{"claude", "--resume", kU, "hello"}, {}, "flags_differ", ""},
      {{"claude", "--resume", kU, "--other"}, {}, "flag_not_listed", "--other"},
      // Names compare exactly here: "keep" is not KEEP.
      {{"claude", "--resume", kU}, {"keep=1"}, "flags_differ", ""},
      {{"claude", "--resume", kU}, {"KEEP=1", "KEEP=2"}, "flags_differ", ""},
      {{"claude", "--resume", kU}, {"OTHER=1"}, "flags_differ", ""},
      {{"plain"}, {}, "", ""},
      {{"plain", "x"}, {}, "flags_differ", ""},
      {{}, {}, "no_rule", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.command) + testing::PrintToString(c.env));
    Verdict v = p.CheckSaved({c.command, "/", c.env});
    EXPECT_EQ(v.Reason, c.reason);
    EXPECT_EQ(v.Flag, c.flag);
    EXPECT_EQ(v.Trusted, c.reason.empty());
    if (v.Trusted) {
      // An accepted record comes back word for word: CheckSaved confirms or refuses, and does not
      // trim a record down to the part that fits.
      EXPECT_EQ(v.Command, c.command);
      EXPECT_EQ(v.Env, c.env);
    }
  }
}

// Real directories with links, in a fresh temporary folder.
class TrustFiles : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this buffer, so it has to be a writable array.
    char tmpl[] = "/tmp/trustfiles-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    namespace fs = std::filesystem;
    fs::create_directories(root_ + "/code/app");
    fs::create_directories(root_ + "/outside");
    // By its spelling escape lies below code, but it leads to outside, so a check of the text
    // alone would accept it. The next link is a second name for code itself.
    fs::create_symlink(root_ + "/outside", root_ + "/code/escape");
    fs::create_symlink(root_ + "/code", root_ + "/link");
  }
  void TearDown() override { (void)base::RemoveTree(root_); }
  std::string root_;
};

TEST_F(TrustFiles, CheckFilesResolvesLinks) {
  Rule r = rule("u", {Literal("prog"), Literal("--dir"), MatchUnder(root_ + "/code")});
  Rule viaLink = rule("l", {Literal("prog"), MatchUnder(root_ + "/link")});
  viaLink.Dirs = {root_ + "/link"};
  const Policy p = compile({r, viaLink});

  // A base::Error that tests false means no error, so EXPECT_FALSE is the accepting case.
  EXPECT_FALSE(p.CheckFiles("u", Words{"prog", "--dir", root_ + "/code/app"}, "/"));
  EXPECT_FALSE(p.CheckFiles("u", Words{"prog", "--dir=" + root_ + "/code/app", "ignored"}, "/"));
  base::Error out = p.CheckFiles("u", Words{"prog", "--dir", root_ + "/code/escape"}, "/");
  EXPECT_EQ(out.message(), "command element 3: " + root_ + "/code/escape resolves to " + root_ +
                               "/outside, which is outside " + root_ + "/code");
  // The command has two words, yet the message says element 3: the position counts the pattern's
  // elements from one, not the command's words.
  base::Error joined = p.CheckFiles("u", Words{"prog", "--dir=" + root_ + "/code/escape"}, "/");
  EXPECT_TRUE(joined.message().starts_with("command element 3: ")) << joined.message();
  EXPECT_EQ(p.CheckFiles("u", Words{"prog", "--dir"}, "/").message(), "the command does not match rule \"u\"");
  EXPECT_EQ(p.CheckFiles("nope", Words{"prog"}, "/").message(), "no rule \"nope\"");

  // A rule directory that is a link resolves to its target.
  EXPECT_FALSE(p.CheckFiles("l", Words{"prog", root_ + "/link/app"}, root_ + "/link/app"));
  // As text, this directory is not below the rule's /link, but both sides are resolved before they
  // are compared and /link resolves to /code.
  EXPECT_FALSE(p.CheckFiles("l", Words{"prog", root_ + "/link/app"}, root_ + "/code"));
  base::Error dir = p.CheckFiles("l", Words{"prog", root_ + "/link/app"}, root_ + "/outside");
  EXPECT_TRUE(dir.message().starts_with("dir: " + root_ + "/outside resolves to")) << dir.message();
  // A path that does not exist cannot be resolved and is refused, even though its name fits the
  // pattern.
  base::Error missing = p.CheckFiles("l", Words{"prog", root_ + "/link/gone"}, root_ + "/code");
  EXPECT_TRUE(missing.message().starts_with("command element 2: resolve " + root_ + "/link/gone")) << missing.message();
}

TEST(LaunchOf, ReadsTheRealLaunchLine) {
  // The pipe keeps the child alive: its shell waits in read until the parent closes the write end.
  // The child closes its own copy of that end, or it would hold the pipe open and not see the
  // input end.
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    ::execl("/bin/sh", "sh", "-c", "read line", "trust-test", "--resume", "x y", "", nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  // The space inside "x y" and the empty last word must both survive, so the line may not be split
  // at spaces or stripped of empty words.
  const Words want = {"sh", "-c", "read line", "trust-test", "--resume", "x y", ""};
  base::Result<Words> line;
  // Up to 500 tries of 10 ms, about five seconds. Before exec the child still shows the test
  // program's own line, so a successful read is not enough; the words must equal want.
  for (int i = 0; i < 500; ++i) {  // until the child has run exec
    line = LaunchOf(pid)();
    if (line && *line == want) break;
    ::usleep(10000);
  }
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, want);
  ::close(in[1]);  // the shell's read ends and it exits
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Comes after waitpid because an ended process keeps its /proc entry until it is reaped.
  EXPECT_FALSE(LaunchOf(pid)());
}

}  // namespace
}  // namespace internal::programresume::trust
