// jov config check and reload, jov keymap and jov version through the
// harness: reports of real loads of real files, and of server replies.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fs/removetree.h"
#include "internal/cli/app.h"
#include "internal/cli/clitest/clitest.h"
#include "internal/cli/config.h"
#include "internal/cli/test_world.h"
#include "internal/config/config.h"
#include "internal/keymap/layer.h"
#include "internal/programresume/programresume.h"
#include "sdk/apitypes/config.h"

namespace internal::cli {
namespace {

using ::testing::HasSubstr;

// Runs the check as if under the given account.
struct AccountAs {
  // SetAccount returns the account lookup it replaces, which is kept so that the destructor can
  // put it back. The change is global to the process, so it lasts exactly as long as this object's
  // scope.
  explicit AccountAs(programresume::Account a) : previous(programresume::SetAccount(a)) {}
  ~AccountAs() { programresume::SetAccount(previous); }
  programresume::Account previous;
};
// User id 0 stands for root, and any other id, such as the 1000 below, for an ordinary account.
// Fixing the id makes the tests give the same result whoever runs them.
base::Result<uint32_t> rootAccount() { return 0; }
base::Result<uint32_t> userAccount() { return 1000; }

// Gives each test a fresh directory that serves both as home and as the place of the config file,
// so no test sees a file left by another.
class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a pointer to a literal.
    char t[] = "/tmp/jovcfgcheck.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
  }
  void TearDown() override { (void)base::RemoveTree(dir_); }
  std::string write(std::string_view text) {
    const std::string path = dir_ + "/init.lua";
    // The temporary stream is closed at the end of this statement, so the text is on disk before a
    // check reads it. A second write replaces the first.
    std::ofstream(path) << text;
    return path;
  }
  // Runs jov config check with the given arguments. The environment is passed to the run and not
  // set in the process, so cases do not affect one another.
  clitest::Result check(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), {"config", "check"});
    // Without a HOME of its own the run could fall back to the real home directory and read the
    // developer's config file. A test that sets HOME keeps its value.
    if (!env.contains("HOME")) env["HOME"] = dir_;
    // No fake server is given, because a check loads the file itself.
    return clitest::Run(nullptr, clitest::Row{.args = args, .env = env});
  }
  std::string dir_;
};

// No file of the account's own: nothing bound, nothing set, and no
// problem, so status 0. The built-in trust rules are the only content and
// have their own test.
TEST_F(ConfigDir, MissingFileReportsNoAndZeroCounts) {
  // Neither "nothing" nor its subdirectories are created, so this also covers a missing directory
  // and not just a missing file.
  const std::string path = dir_ + "/nothing/jov/init.lua";
  const std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", dir_ + "/nothing"}};
  auto r = check({}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the start is compared: the number of built-in resume rules and their text follow, and
  // they may change without touching what is tested here.
  EXPECT_THAT(r.out, ::testing::StartsWith("path: " + path +
                                           "\nexists: no\nbindings: 0\nremovals: 0\nmodes: 0\nactions: 0\n"
                                           "settings: 0\nresume rules: "));
  EXPECT_EQ(r.err, "");
  // The JSON form has to show the same zeros, with empty lists written as [] and not left out.
  auto j = check({"--json"}, env);
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_THAT(j.out, HasSubstr("\"exists\": false,\n  \"bindings\": 0,\n  \"removals\": 0,\n  \"modes\": 0,\n"
                               "  \"actions\": [],\n  \"settings\": [],\n  \"removed_settings\": [],\n"
                               "  \"settings_incomplete\": false,\n"));
  EXPECT_THAT(j.out, HasSubstr("\"diagnostics\": []\n}\n"));
}

// A file named on the command line must be there: a typo in its path is
// an error, not an empty configuration. Nothing of a report is printed.
TEST_F(ConfigDir, ANamedFileThatIsNotThereIsAnError) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
  };
  // A missing directory, a misspelled file name in a directory that exists, and the same kind of
  // error with --json, which must not print a document either.
  const std::vector<Case> cases = {
      {{dir_ + "/no/such/init.lua"}, dir_ + "/no/such/init.lua"},
      {{dir_ + "/init.lau"}, dir_ + "/init.lau"},
      {{dir_ + "/gone.lua", "--json"}, dir_ + "/gone.lua"},
  };
  // A valid init.lua lies beside the misspelled name, which shows that the check does not fall
  // back to it.
  write("jov.bind('ctrl+a', 'pane.zoom')\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = check(c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    // An empty output proves that the path is tested before the report is started.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.path +
                         ": no such file; give the path of an init.lua that exists, or no path to check the "
                         "account's own\n");
  }
  // The counterpart: the same directory with the right name loads, and its single bind is counted.
  auto there = check({dir_ + "/init.lua"});
  EXPECT_EQ(there.status, 0) << there.err;
  EXPECT_THAT(there.out, HasSubstr("\nexists: yes\nbindings: 1\n"));
}

// A file that did not load changed nothing in a running server, and the
// report says so; one that loaded with a bad line did change it.
TEST_F(ConfigDir, AFailedCheckSaysTheServerKeepsItsConfiguration) {
  const std::string note =
      "The file did not load, so a running server keeps the configuration it has. Fix the file, then run 'jov "
      "config reload'.\n";
  struct Case {
    std::string text;
    bool failed;
  };
  // A syntax error and a raised error stop the file and count as failed. A bad value for one
  // setting does not, as the rest of the file still runs, and a good file has nothing to report.
  const std::vector<Case> cases = {
      {"local x = = 1\n", true},
      {"error('stop')\n", true},
      {"jov.set('resume.defaults', 'yes')\n", false},
      {"jov.bind('ctrl+a', 'pane.zoom')\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = write(c.text);
    auto r = check({path});
    // The note must be the very end of the output, after the diagnostics, and must be absent when
    // the load went through.
    EXPECT_EQ(r.out.ends_with(note), c.failed) << r.out;
    // The JSON form leaves the note out in every case, since prose after the document would break
    // a parser.
    auto j = check({path, "--json"});
    EXPECT_THAT(j.out, ::testing::Not(HasSubstr("did not load"))) << j.out;
  }
}

// The path without PATH: JOV_CONFIG made absolute, else XDG_CONFIG_HOME,
// else ~/.config, each from the run's own environment.
TEST_F(ConfigDir, DefaultPathFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  // Ordered by precedence: JOV_CONFIG wins over XDG_CONFIG_HOME and names the file itself, while
  // XDG_CONFIG_HOME names a directory under which jov/init.lua is looked up. A relative
  // XDG_CONFIG_HOME is ignored, which gives the same path as no variable at all.
  const std::vector<Case> cases = {
      {{{"JOV_CONFIG", dir_ + "/a.lua"}, {"XDG_CONFIG_HOME", dir_ + "/x"}}, dir_ + "/a.lua"},
      {{{"XDG_CONFIG_HOME", dir_ + "/x"}}, dir_ + "/x/jov/init.lua"},
      {{{"XDG_CONFIG_HOME", "relative"}}, dir_ + "/.config/jov/init.lua"},
      {{}, dir_ + "/.config/jov/init.lua"},
  };
  for (const Case& c : cases) {
    auto r = check({}, c.env);
    // None of these files exists, yet the status is 0, because the path was not named on the
    // command line.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, ::testing::StartsWith("path: " + c.want + "\nexists: no\n"));
  }
  // The expected path is built from the real working directory, since a relative PATH is resolved
  // against it.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  auto rel = check({"rel/init.lua"});
  // Not there: the error names it as made absolute.
  EXPECT_THAT(rel.err, ::testing::StartsWith("Error: " + std::string(cwd) + "/rel/init.lua: no such file;"));
}

// As root the rules are listed with the reason none of them is used; as
// anyone else they are not. The JSON form lists the rules alone.
TEST_F(ConfigDir, ResumeRulesSayResumeIsOffForRoot) {
  // One rule of the file's own beside the built-in ones. The count of 9 below covers them all, so
  // adding or dropping a built-in rule changes this test.
  const std::string path = write("jov.set('resume.trust.dev', {command = {'npm', 'run', 'dev'}})\n");
  const std::string line = "  Program resume is off for root: a server that runs as root gives its terminals no "
                           "resume token, so none of\n  these rules starts a program again. Run the server as "
                           "another account to use them.\n";
  {
    // Each block has its own AccountAs, so the first account is restored before the second is set.
    AccountAs root(rootAccount);
    auto r = check({path});
    EXPECT_EQ(r.status, 0) << r.err;
    // The note has to stand between the count and the first rule, and the rules are still listed
    // in full.
    EXPECT_THAT(r.out, HasSubstr("\nresume rules: 9\n" + line + "  claude (built in)\n"));
    auto j = check({path, "--json"});
    EXPECT_THAT(j.out, ::testing::Not(HasSubstr("Program resume")));
  }
  {
    AccountAs user(userAccount);
    auto r = check({path});
    EXPECT_EQ(r.status, 0) << r.err;
    // Here the first rule follows the count directly, with no line in between.
    EXPECT_THAT(r.out, HasSubstr("\nresume rules: 9\n  claude (built in)\n"));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Program resume")));
  }
}

// The group without a subcommand prints its help and succeeds. The words compared include both a
// value filled into the text and the names of the two subcommands.
TEST_F(ConfigDir, HelpAndArguments) {
  auto help = clitest::Run(nullptr, clitest::Row{.args = {"config"}});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("Jov reads one configuration file per account, init.lua. It binds keys with jov.bind"));
  EXPECT_THAT(help.out, HasSubstr("check"));
  EXPECT_THAT(help.out, HasSubstr("reload"));
  // Too many arguments is a usage error with status 2, apart from the status 1 that a failed check
  // gives.
  auto two = check({"a", "b"});
  EXPECT_EQ(two.status, 2) << two.err;
}

// A hand-made state shows what a load cannot make: a setting without a
// source, and a problem whose severity differs from "error" by case.
TEST(ConfigCheckRender, SettingWithoutSourceAndSeverityCase) {
  // Without this the expected text would gain the note about root when the tests are run as root.
  AccountAs user(userAccount);
  config::State st;
  st.Path = "/c/init.lua";
  st.Exists = true;
  settings::Setting s;
  s.Key = "x.y";
  s.Value = "{\"a\":1}";
  // A layer other than "default" is enough for the setting to be shown, even with no source and no
  // members.
  s.Layer = "stored";
  // In the default layer with no members, so both reports must leave it out. That is why the text
  // below counts one setting and not two.
  settings::Setting untouched;
  untouched.Key = "x.z";
  untouched.Value = "true";
  untouched.Layer = "default";
  // The second removal has a trust key. The text report hides it and the JSON report lists it,
  // which is the one difference between the two forms shown by this state.
  st.Settings = settings::Resolved::Of({s, untouched}, {{"x.gone", {"init.lua", 4}, "init.lua"},
                                                          {"resume.trust.old", {"init.lua", 5}, "init.lua"}});
  st.Layer.Diagnostics = {{sdk::apitypes::DiagnosticSeverity{"Error"}, "init.lua:3", "capital", "", "", ""},
                          {sdk::apitypes::DiagnosticSeverityWarning, "", "no source", "", "", ""}};
  base::BufferWriter w;
  ASSERT_FALSE(renderConfigCheck(w, st));
  // Compared whole, so the order of sections, the indentation and the empty parentheses for the
  // missing source are all fixed here.
  EXPECT_EQ(w.str(),
            "path: /c/init.lua\nexists: yes\nbindings: 0\nremovals: 0\nmodes: 0\nactions: 0\n"
            "settings: 1\n"
            "  x.y = {\"a\":1} ()\n"
            "  x.gone removed at init.lua:4\n"
            "resume rules: 0\n"
            "Error init.lua:3: capital\n"
            "warning: no source\n");
  // "Error" and "warning" are both present and neither counts, as only the exact text "error"
  // does.
  EXPECT_FALSE(hasConfigErrors(st.Layer.Diagnostics));
  st.Layer.Diagnostics.push_back({sdk::apitypes::DiagnosticSeverityError, "", "real", "", "", ""});
  EXPECT_TRUE(hasConfigErrors(st.Layer.Diagnostics));

  base::BufferWriter j;
  // Cleared after the text checks, so the JSON below ends with an empty list.
  st.Layer.Diagnostics.clear();
  ASSERT_FALSE(renderConfigCheckJSON(j, st));
  // The value is an object and not a string holding JSON. The removals come out as
  // resume.trust.old before x.gone, the reverse of the order they were given in, and no "members"
  // key appears because there are none.
  EXPECT_EQ(j.str(),
            "{\n  \"path\": \"/c/init.lua\",\n  \"exists\": true,\n  \"bindings\": 0,\n  \"removals\": 0,\n"
            "  \"modes\": 0,\n  \"actions\": [],\n  \"settings\": [\n    {\n      \"key\": \"x.y\",\n"
            "      \"value\": {\n        \"a\": 1\n      },\n      \"source\": \"\"\n    }\n  ],\n"
            "  \"removed_settings\": [\n    {\n      \"key\": \"resume.trust.old\",\n      \"source\": \"init.lua:5\"\n    },\n"
            "    {\n      \"key\": \"x.gone\",\n      \"source\": \"init.lua:4\"\n    }\n  ],\n"
            "  \"settings_incomplete\": false,\n  \"resume_rules\": [],\n  \"resume_rules_omitted\": [],\n"
            "  \"diagnostics\": []\n}\n");
}

TEST(ConfigCheckRender, CountModes) {
  // Only the mode matters for the count, so the helper leaves out keys and action.
  auto binding = [](std::string mode) {
    keymap::Binding b;
    b.Mode = std::move(mode);
    return b;
  };
  auto removal = [](std::string mode, bool whole) {
    keymap::Removal r;
    r.Mode = std::move(mode);
    r.pinned = !whole;  // keys written as raw text: never the whole mode
    return r;
  };
  keymap::Layer none;
  EXPECT_EQ(countModes(none), 0);
  keymap::Layer only_whole;
  only_whole.Removals = {removal("move", true)};
  // Guards the helper itself: if this removal did not count as a whole mode, the zero expected
  // next would test something else.
  ASSERT_TRUE(only_whole.Removals[0].RemovesMode());
  EXPECT_EQ(countModes(only_whole), 0);
  // Each source adds something: resize is in Modes and in a binding but counts once, copy comes
  // from a binding alone, and select from a removal of single keys. The binding without a mode and
  // the whole-mode removal of move add nothing.
  keymap::Layer mixed;
  mixed.Modes = {{"resize", true, {}}};
  mixed.Entries = {binding("resize"), binding("copy"), binding("")};
  mixed.Removals = {removal("move", true), removal("select", false)};
  EXPECT_EQ(countModes(mixed), 3);  // resize, copy, select
}

// config reload and keymap against a fake server.
class ServerReplies : public ::testing::Test {
 protected:
  // Made anew for each test, so replies and recorded calls do not carry over.
  clitest::Fake fake;
};

TEST_F(ServerReplies, Reload) {
  // Reload takes no parameters, and the request body is exactly an empty object.
  const std::vector<clitest::Call> reload = {{"server.config_reload", "{}"}};
  // The rows vary three things separately: the severity, which decides the status; the state,
  // which decides whether a note follows; and --json, which prints the reply unchanged. The first
  // rows have no state at all and so must print no note, even with an error present.
  clitest::ExpectAll(
      &fake,
      {
          {.name = "generation and problems",
           .args = {"config", "reload"},
           .replies = {{"server.config_reload",
                        R"({"generation":2,"diagnostics":[{"severity":"warning","source":"init.lua:3","message":"odd"}]})"}},
           .requests = reload,
           .out = "generation: 2\nwarning init.lua:3: odd\n"},
          {.name = "an error is status 1 after the output",
           .args = {"config", "reload"},
           .replies = {{"server.config_reload",
                        R"({"generation":3,"diagnostics":[{"severity":"error","message":"broke"}]})"}},
           .requests = reload,
           .out = "generation: 3\nerror: broke\n",
           .err = "Error: the configuration has errors\n",
           .status = 1},
          {.name = "Error in capitals is not an error",
           .args = {"config", "reload"},
           .replies = {{"server.config_reload",
                        R"({"generation":4,"diagnostics":[{"severity":"Error","message":"shouty"}]})"}},
           .out = "generation: 4\nError: shouty\n"},
          {.name = "a failed load keeps the configuration of an earlier one",
           .args = {"config", "reload"},
           .replies = {{"server.config_reload",
                        R"({"generation":6,"diagnostics":[{"severity":"error","source":"init.lua:2","message":"syntax error near '='"}],"state":"failed","kept_last_good":true})"}},
           .requests = reload,
           .out = "generation: 6\nerror init.lua:2: syntax error near '='\nThe file did not load, so the server "
                  "keeps the configuration it had before. Fix the file and run 'jov config reload' again.\n",
           .err = "Error: the configuration has errors\n",
           .status = 1},
          {.name = "a failed load with none before it",
           .args = {"config", "reload"},
           .replies = {{"server.config_reload",
                        R"({"generation":1,"diagnostics":[{"severity":"error","message":"broke"}],"state":"failed"})"}},
           .out = "generation: 1\nerror: broke\nThe file did not load, and no earlier load of it worked, so the "
                  "server has only the built-in defaults and what the file set before it stopped. Fix the file and "
                  "run 'jov config reload' again.\n",
           .err = "Error: the configuration has errors\n",
           .status = 1},
          {.name = "a load with a bad line is no failed load",
           .args = {"config", "reload"},
           .replies = {{"server.config_reload",
                        R"({"generation":7,"diagnostics":[{"severity":"error","message":"bad value"}],"state":"loaded"})"}},
           .out = "generation: 7\nerror: bad value\n",
           .err = "Error: the configuration has errors\n",
           .status = 1},
          {.name = "JSON is the reply as sent",
           .args = {"config", "reload", "--json"},
           .replies = {{"server.config_reload", R"({"generation":5,"diagnostics":[],"future":true})"}},
           .requests = reload,
           .out = "{\n  \"generation\": 5,\n  \"diagnostics\": [],\n  \"future\": true\n}\n"},
      });
}

// The server refuses a remote caller; a refusal is never a success.
TEST_F(ServerReplies, ReloadRefusedIsStatusOne) {
  // The reply that starts with an exclamation mark stands for a refusal by the server, with its
  // code, message and status.
  auto r = clitest::Run(
      &fake, {.args = {"config", "reload"},
              .replies = {{"server.config_reload",
                           R"(!{"code":"forbidden","message":"server.config_reload is local-only","status":403})"}}});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("server.config_reload is local-only"));
  // Nothing is printed, so a script cannot mistake the refusal for a reload with generation 0.
  EXPECT_EQ(r.out, "");
}

// Covers the cases the table must handle: args spread over several lines, a binding inside a mode,
// an empty source, a mode with no blocked keys and one with two blocked sequences of different
// length.
constexpr std::string_view kKeymapReply = R"({
  "bindings": [
    {"keys": ["ctrl+a", "b"], "action": "pane.resize", "args": {
        "dir": "left",
        "by": 2
      }, "source": "init.lua:4", "mode": "resize"},
    {"keys": ["cmd+d"], "action": "pane.split", "source": "recorded"},
    {"keys": ["ctrl+q"], "action": "quit", "source": ""}
  ],
  "modes": [
    {"name": "copy", "exclusive": false},
    {"name": "resize", "exclusive": true, "blocked": [["ctrl+a", "x"], ["q"]]}
  ],
  "config": {"path": "/h/.config/jov/init.lua", "exists": true, "generation": 7, "instance_id": "inst-1", "hash": "abc"},
  "diagnostics": [{"severity": "warning", "source": "init.lua:9", "message": "ctrl+q is bound twice"}]
})";

TEST_F(ServerReplies, Keymap) {
  // Each column is as wide as its longest cell plus two blanks: "resize/ctrl+a b" has 15
  // characters, so ACTION starts after 17. A mode is put before its keys with a slash, the keys of
  // a sequence are joined by a blank, and blocked sequences by a comma. Missing values print as a
  // dash, and a missing generation as 0.
  clitest::ExpectAll(
      &fake,
      {
          {.name = "no config file: the header, exists no, dashes",
           .args = {"keymap"},
           .replies = {{"client.keymap", R"({"bindings":[],"config":{"path":"","exists":false,"generation":1}})"}},
           .requests = std::vector<clitest::Call>{{"client.keymap", "{}"}},
           .out = "KEY  ACTION  ARGS  SOURCE\n\nconfig: - (exists: no, generation: 1)\ninstance: -\nhash: -\n"},
          {.name = "modes, sequences, compacted args and a warning only",
           .args = {"keymap"},
           .replies = {{"client.keymap", std::string(kKeymapReply)}},
           .out = "KEY              ACTION       ARGS                   SOURCE\n"
                  "resize/ctrl+a b  pane.resize  {\"dir\":\"left\",\"by\":2}  init.lua:4\n"
                  "cmd+d            pane.split   -                      recorded\n"
                  "ctrl+q           quit         -                      -\n"
                  "\n"
                  "MODE    EXCLUSIVE  BLOCKED\n"
                  "copy    no         -\n"
                  "resize  yes        ctrl+a x, q\n"
                  "\n"
                  "config: /h/.config/jov/init.lua (exists: yes, generation: 7)\ninstance: inst-1\nhash: abc\n"
                  "warning init.lua:9: ctrl+q is bound twice\n"},
          {.name = "an error in the reply is status 1 after the output",
           .args = {"keymap"},
           .replies = {{"client.keymap",
                        R"({"bindings":[],"config":{},"diagnostics":[{"severity":"error","message":"no such action"}]})"}},
           .out = "KEY  ACTION  ARGS  SOURCE\n\nconfig: - (exists: no, generation: 0)\ninstance: -\nhash: -\n"
                  "error: no such action\n",
           .err = "Error: the configuration has errors\n",
           .status = 1},
          {.name = "JSON is the reply as sent",
           .args = {"keymap", "--json"},
           .replies = {{"client.keymap", R"({"bindings":[],"config":{"exists":false},"extra":[1]})"}},
           .out = "{\n  \"bindings\": [],\n  \"config\": {\n    \"exists\": false\n  },\n  \"extra\": [\n    1\n  ]\n}\n"},
          {.name = "a request from standard input goes unchanged",
           .args = {"keymap", "--request", "-"},
           .replies = {{"client.keymap", R"({"bindings":[],"config":{}})"}},
           .requests = std::vector<clitest::Call>{{"client.keymap", R"({"server_actions":"none"})"}},
           .out = "KEY  ACTION  ARGS  SOURCE\n\nconfig: - (exists: no, generation: 0)\ninstance: -\nhash: -\n",
           .in = R"({"server_actions":"none"})"},
      });
}

// A bad request never reaches the server.
TEST_F(ServerReplies, KeymapBadRequests) {
  // The fixture has no directory, so this test makes its own and removes it at the end.
  char t[] = "/tmp/jovkeymapreq.XXXXXX";
  ASSERT_NE(::mkdtemp(t), nullptr);
  const std::string dir = t;
  // An object cut off after the colon: readable as a file, but not as JSON.
  std::ofstream(dir + "/bad.json") << "{\"a\":";
  // Just over a million opening brackets. A parser that recursed once per bracket without a limit
  // could run out of stack, so the test expects a plain error instead of a crash.
  std::ofstream(dir + "/huge.json") << std::string(1 << 20, '[');
  // The empty request lists state that nothing was sent. The messages call "-" standard input and
  // name a file by the path as typed.
  clitest::ExpectAll(
      &fake,
      {
          {.name = "empty standard input",
           .args = {"keymap", "--request", "-"},
           .requests = std::vector<clitest::Call>{},
           .err = "Error: decoding the request: standard input is not valid JSON\n",
           .status = 1},
          {.name = "not JSON, named as typed",
           .args = {"keymap", "--request", dir + "/bad.json"},
           .requests = std::vector<clitest::Call>{},
           .err = "Error: decoding the request: " + dir + "/bad.json is not valid JSON\n",
           .status = 1},
          {.name = "nested too deep to be a value",
           .args = {"keymap", "--request", dir + "/huge.json"},
           .requests = std::vector<clitest::Call>{},
           .err = "Error: decoding the request: " + dir + "/huge.json is not valid JSON\n",
           .status = 1},
      });
  // A directory can be named but not read as a file, and the second path does not exist. Only the
  // start of the message is compared, because the rest depends on the system.
  for (const std::string& file : {dir, dir + "/missing.json"}) {
    auto r = clitest::Run(&fake, {.args = {"keymap", "--request", file}});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::StartsWith("Error: reading the request: "));
    EXPECT_TRUE(r.calls.empty());
  }
  (void)base::RemoveTree(dir);
}

TEST(KeymapArgs, Format) {
  // No args at all shows as a dash, so the column is never blank.
  EXPECT_EQ(formatKeymapArgs(""), "-");
  // Blanks between tokens go, while the one inside the string "x y" stays, so this is real
  // compaction and not a plain removal of white space.
  EXPECT_EQ(formatKeymapArgs("{\n  \"a\": [1, 2],\n  \"b\": \"x y\"\n}"), R"({"a":[1,2],"b":"x y"})");
  // Text that does not parse is shown as it came, which still tells the user more than an error
  // would.
  EXPECT_EQ(formatKeymapArgs("{not json"), "{not json");
}

// Fills only the fields the output depends on. Without a build time the default value stands for
// "unknown", and no "built" line is printed.
version::Info versionInfo(std::string v, std::string commit, bool dirty, base::Time built = {}) {
  version::Info info;
  info.Version = std::move(v);
  info.Commit = std::move(commit);
  info.Dirty = dirty;
  info.BuiltAt = built;
  return info;
}

TEST(VersionCommand, Text) {
  // With neither version nor commit the name falls back to "dev", and the commit, state and built
  // lines are left out.
  EXPECT_EQ(renderVersion("jov", versionInfo("", "", false)), "jov dev\napi: revision 36 (supports 0 to 36)\n");
  // The commit is cut to its first seven characters in the version, abcdef0 from abcdef0123, and
  // printed in full on its own line. A modified tree adds both the "-dirty" suffix and the state
  // line.
  EXPECT_EQ(renderVersion("jov", versionInfo("dev", "abcdef0123", true)),
            "jov dev-abcdef0-dirty\ncommit: abcdef0123\nstate: modified\napi: revision 36 (supports 0 to 36)\n");
  // Half a second past the minute, given as 500000000 nanoseconds, to show that the printed time
  // is cut to whole seconds.
  const base::Time built = base::DateOf(2025, 6, 1, 12, 30, 0, 500000000, 0);
  EXPECT_EQ(renderVersion("jov", versionInfo("1.4.0", "", false, built)),
            "jov 1.4.0\nbuilt: 2025-06-01T12:30:00Z\napi: revision 36 (supports 0 to 36)\n");
}

TEST(VersionCommand, JSONAndThroughTheCommand) {
  // The platform is taken from the constant in the build, so the expected text holds on every
  // system the test is built for.
  auto j = renderVersionJSON(versionInfo("dev", "abcdef0123", true));
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*j, "{\n  \"jov_version\": \"dev-abcdef0-dirty\",\n  \"platform\": \"" + std::string(version::kPlatform) +
                    "\",\n  \"commit\": \"abcdef0123\",\n  \"dirty\": true,\n  \"api_revision\": 36\n}\n");
  // Run through the command, the version comes from the harness, which gives 1.2.3 and no commit.
  auto r = clitest::Run(nullptr, {.args = {"version"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "jov 1.2.3\napi: revision 36 (supports 0 to 36)\n");
  auto rj = clitest::Run(nullptr, {.args = {"version", "--json"}});
  // Without a commit the "commit" key is absent, while "dirty" is written even when false.
  EXPECT_EQ(rj.out, "{\n  \"jov_version\": \"1.2.3\",\n  \"platform\": \"" + std::string(version::kPlatform) +
                        "\",\n  \"dirty\": false,\n  \"api_revision\": 36\n}\n");
}

// One line per diagnostic, the source only where it is known.
TEST(ConfigDiagnostics, OneLineEach) {
  base::BufferWriter w;
  std::vector<sdk::apitypes::ConfigDiagnostic> diags(2);
  diags[0].Severity = sdk::apitypes::DiagnosticSeverityWarning;
  diags[0].Source = "x.lua:2";
  diags[0].Message = "odd";
  diags[1].Severity = sdk::apitypes::DiagnosticSeverityError;
  diags[1].Message = "bad";
  // An error value that tests false means the write succeeded.
  EXPECT_FALSE(renderConfigDiagnostics(w, diags));
  EXPECT_EQ(w.str(), "warning x.lua:2: odd\nerror: bad\n");
  // Both forms must agree, as the reload output uses the string directly and other callers write
  // to a stream.
  EXPECT_EQ(formatConfigDiagnostics(diags), w.str());
}

}  // namespace
}  // namespace internal::cli
