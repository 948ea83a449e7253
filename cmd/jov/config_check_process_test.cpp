// Checking init.lua and the key map from the shell, through the built
// program in its own config, runtime and state directories: config check
// as text and JSON, a file broken half way, config reload against a real
// server, keymap with a client's own override layer, version, a file
// broken when a detached server starts or a command starts one on its own,
// and load errors said so that a person can act on them.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/jov/spawn_test_util.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

using jovproc::slurp;

// Bindings, a mode, a whole-mode removal, a trust rule of one's own, a
// member of a built-in rule, and a setting.
constexpr std::string_view kInit = R"(jov.bind('ctrl+t', 'pane.zoom')
jov.mode('resize', {exclusive = true})
jov.bind('resize/h', 'pane.resize', {dir = 'left'})
jov.unbind({mode = 'move'})
jov.set('resume.trust.dev', {command = {'npm', 'run', 'dev'}})
jov.set('resume.trust.claude.flags.--model', 'drop')
jov.set('resume.defaults', true)
)";

class ConfigCheckProcess : public jovproc::ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    config_ = dir_ + "/config/jov/init.lua";
    std::filesystem::create_directories(dir_ + "/config/jov");
  }
  void writeConfig(std::string_view text) {
    std::ofstream(config_ + ".tmp") << text;
    std::filesystem::rename(config_ + ".tmp", config_);
  }
  // Every program here, the server too, knows the test's server as its own.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const override {
    return ProcessTest::env(jovproc::mergeEnv({"JOV_SERVER=" + sock_, "JOV_AUTOSTART=false"}, extra));
  }
  // jov with args, standard input from stdinText.
  run jov(std::vector<std::string> args, const std::string& stdinText = "") {
    const std::string in = dir_ + "/in" + std::to_string(runs_ + 1);
    std::ofstream(in) << stdinText;
    args.insert(args.begin(), JOV_BINARY);
    return command(args, env(), std::chrono::seconds(60), in);
  }

  std::string config_;
};

TEST_F(ConfigCheckProcess, CheckReportsTheFile) {
  writeConfig(kInit);
  auto r = jov({"config", "check"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // The built-in rules' own lines are theirs to word; the file's parts are
  // checked whole.
  EXPECT_THAT(r.out, ::testing::StartsWith("path: " + config_ +
                                           "\nexists: yes\nbindings: 2\nremovals: 1\nmodes: 1\nactions: 0\n"
                                           "settings: 1\n  resume.defaults = true (init.lua:7)\nresume rules: "));
  EXPECT_THAT(r.out, HasSubstr("\n  claude (built in)\n"));
  EXPECT_THAT(r.out, HasSubstr("\n      --model dropped, takes 1 value (init.lua:6)\n"));
  EXPECT_THAT(r.out, HasSubstr("\n  dev (init.lua:5)\n    command: npm run dev\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("resume.trust")));

  auto j = jov({"config", "check", "--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_THAT(j.out, ::testing::StartsWith("{\n  \"path\": \"" + config_ +
                                           "\",\n  \"exists\": true,\n  \"bindings\": 2,\n  \"removals\": 1,\n"
                                           "  \"modes\": 1,\n  \"actions\": [],\n  \"settings\": [\n    {\n"
                                           "      \"key\": \"resume.defaults\",\n      \"value\": true,\n"
                                           "      \"source\": \"init.lua:7\"\n    },\n    {\n"
                                           "      \"key\": \"resume.trust.claude\",\n"));
  // The built-in rule touched through one member, in both lists.
  const std::string member = "[\n        {\n          \"key\": \"resume.trust.claude.flags.--model\",\n"
                             "          \"source\": \"init.lua:6\"\n        }\n      ]\n";
  EXPECT_THAT(j.out, HasSubstr("\"source\": \"default\",\n      \"members\": " + member));
  EXPECT_THAT(j.out, HasSubstr("\"kept_env\": [\n        \"CLAUDE_CONFIG_DIR\"\n      ],\n      \"changes\": " + member));
  EXPECT_THAT(j.out, HasSubstr("    {\n      \"key\": \"resume.trust.dev\",\n      \"value\": {\n"
                               "        \"command\": [\n          \"npm\",\n          \"run\",\n          \"dev\"\n"
                               "        ]\n      },\n      \"source\": \"init.lua:5\"\n    }\n  ],\n"
                               "  \"removed_settings\": [],\n  \"settings_incomplete\": false,\n"));
  EXPECT_THAT(j.out, HasSubstr("    {\n      \"name\": \"dev\",\n      \"source\": \"init.lua:5\",\n"
                               "      \"rule\": {\n        \"command\": [\n          \"npm\",\n          \"run\",\n"
                               "          \"dev\"\n        ]\n      }\n    },\n"));
  EXPECT_THAT(j.out, ::testing::EndsWith("\n  \"resume_rules_omitted\": [],\n  \"diagnostics\": []\n}\n"));
}

// Why nothing is resumed for root, said where the rules are listed and once
// in the log of a server that starts as root.
TEST_F(ConfigCheckProcess, ResumeOffForRootIsSaid) {
  const bool root = ::geteuid() == 0;
  const std::string line = "\nresume rules: 8\n  Program resume is off for root: a server that runs as root gives its "
                           "terminals no resume token, so none of\n  these rules starts a program again. Run the "
                           "server as another account to use them.\n  claude (built in)\n";
  auto r = jov({"config", "check"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("path: " + config_ + "\nexists: no\n"));
  if (root) {
    EXPECT_THAT(r.out, HasSubstr(line));
  } else {
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Program resume is off")));
  }
  startServer();
  const std::string log = slurp(server_->errPath);
  const std::string said = "program resume is off, because the server runs as root";
  size_t first = log.find(said);
  if (root) {
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(said, first + 1), std::string::npos) << log;
  } else {
    EXPECT_EQ(first, std::string::npos) << log;
  }
}

TEST_F(ConfigCheckProcess, FileBrokenHalfWay) {
  writeConfig("jov.bind('ctrl+t', 'pane.zoom')\njov.set('resume.defaults', false)\nerror('stop here')\n"
              "jov.bind('ctrl+y', 'pane.split')\n");
  auto r = jov({"config", "check", config_});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // As root, the reason no rule is used comes first (its own test above).
  const std::string rootLine =
      ::geteuid() == 0 ? "  Program resume is off for root: a server that runs as root gives its terminals no resume "
                         "token, so none of\n  these rules starts a program again. Run the server as another "
                         "account to use them.\n"
                       : "";
  EXPECT_EQ(r.out, "path: " + config_ +
                       "\nexists: yes\nbindings: 1\nremovals: 0\nmodes: 0\nactions: 0\nsettings: 1\n"
                       "  The file failed before it finished, so only the settings it made before that are shown.\n"
                       "  resume.defaults = false (init.lua:2)\n"
                       "resume rules: 0\n" + rootLine +
                       "  The file stopped with an error before its end, so none of these rules trusts anything until "
                       "it runs to the end.\n"
                       "  not in force:\n"
                       "    claude, codex, copilot, crush, gemini, opencode, pi and vibe off because resume.defaults is "
                       "false at init.lua:2\n"
                       "error init.lua:3: stop here\n"
                       "The file did not load, so a running server keeps the configuration it has. Fix the file, "
                       "then run 'jov config reload'.\n");
  EXPECT_EQ(r.err, "Error: the configuration has errors\n");
}

// A file that ends inside a function: the line where it ended, what is
// missing and the line that opened it, in the form of every other error.
TEST_F(ConfigCheckProcess, SyntaxErrorAtTheEndNamesWhatIsOpen) {
  writeConfig("jov.bind('ctrl+t', 'pane.zoom')\n\nlocal function setup()\n  if true then\n  end\n\n");
  auto r = jov({"config", "check"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nerror init.lua:7: 'end' expected (to close 'function' at line 3) near "
                               "'<eof>'\nThe file did not load"));
  auto j = jov({"config", "check", "--json"});
  // JSON text writes "<" and ">" as escapes.
  EXPECT_THAT(j.out, HasSubstr("\"source\": \"init.lua:7\",\n      \"message\": \"'end' expected (to close "
                               "'function' at line 3) near '\\u003ceof\\u003e'\""));
}

TEST_F(ConfigCheckProcess, ReloadAndKeymapAgainstARealServer) {
  writeConfig("jov.bind('ctrl+t', 'pane.zoom')\n");
  startServer();
  writeConfig(kInit);
  auto r = jov({"config", "reload"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "generation: 2\n");
  auto rj = jov({"config", "reload", "--json"});
  EXPECT_EQ(rj.status, 0) << rj.err;
  EXPECT_EQ(rj.out, "{\n  \"generation\": 3,\n  \"diagnostics\": [],\n  \"state\": \"loaded\"\n}\n");

  // A desktop client's request: its recorded shortcut for ctrl+t stands
  // above the file's binding of the same key.
  const std::string request = R"({"overrides":[{"name":"recorded","bindings":[
    {"keys":["ctrl+t"],"action":"pane.split","source":"recorded"}]}]})";
  auto k = jov({"keymap", "--request", "-"}, request);
  EXPECT_EQ(k.status, 0) << k.err;
  const std::string head = "KEY       ACTION       ARGS            SOURCE\n"
                           "ctrl+t    pane.split   -               recorded\n"
                           "resize/h  pane.resize  {\"dir\":\"left\"}  init.lua:3\n"
                           "ctrl+t    pane.zoom    -               init.lua:1\n"
                           "\n"
                           "MODE    EXCLUSIVE  BLOCKED\n"
                           "resize  yes        -\n"
                           "\n"
                           "config: " + config_ + " (exists: yes, generation: 3)\n"
                           "instance: ";
  EXPECT_THAT(k.out, ::testing::StartsWith(head));
  EXPECT_THAT(k.out, ::testing::MatchesRegex(".*\ninstance: [0-9a-f-]{36}\nhash: [0-9a-f]{64}\n"));

  auto empty = jov({"keymap", "--request", "-"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "Error: decoding the request: standard input is not valid JSON\n");
}

// A file that fails at start is said everywhere a person looks: server
// start warns, the log has it at warn level, and server status shows it
// until a reload loads the file; a later failure keeps that load, and no
// file at all is said as such.
TEST_F(ConfigCheckProcess, ABrokenFileAtStartIsSaid) {
  writeConfig("jov.bind('ctrl+t', 'pane.zoom')\nlocal x = = 1\n");
  struct atExit {
    std::function<void()> f;
    ~atExit() { f(); }
  } stop{[this] { (void)jov({"-S", sock_, "server", "stop"}); }};
  auto start = jov({"-S", sock_, "server", "start"});
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  EXPECT_THAT(start.out, ::testing::StartsWith("Jov server running at unix://" + sock_ + " (pid "));
  EXPECT_EQ(start.err,
            "warning: the configuration file did not load: error init.lua:2: unexpected symbol near '='\n"
            "  The server runs, but only the built-in defaults and what the file set before it stopped are in force. "
            "Run 'jov config check' to see every problem, and 'jov config reload' once the file is fixed.\n");

  const std::string fix = "; fix the file and run 'jov config reload'\n";
  auto st = jov({"server", "status"});
  ASSERT_EQ(st.status, 0) << st.err;
  EXPECT_THAT(st.out, HasSubstr("\nconfig: failed (" + config_ +
                                ")\n  error init.lua:2: unexpected symbol near '='\n  only the built-in defaults and what "
                                "the file set before it stopped are in force" + fix));
  auto sj = jov({"server", "status", "--json"});
  ASSERT_EQ(sj.status, 0) << sj.err;
  EXPECT_THAT(sj.out, HasSubstr("\"state\": \"failed\",\n    \"path\": \"" + config_ + "\",\n"));
  EXPECT_THAT(sj.out, HasSubstr("\"message\": \"unexpected symbol near '='\""));

  // The detached server's own log file, which status names.
  const size_t at = st.out.find("\nlog: ");
  ASSERT_NE(at, std::string::npos) << st.out;
  const std::string logPath = st.out.substr(at + 6, st.out.find('\n', at + 6) - at - 6);
  const std::string log = slurp(logPath);
  EXPECT_THAT(log, ::testing::MatchesRegex(
                       "(.|\n)*WARN the configuration file did not load; only the built-in defaults and what it set "
                       "before it stopped are in force[^\n]*err=\"init.lua:2: unexpected symbol near '='\"(.|\n)*"))
      << log;
  EXPECT_THAT(log, HasSubstr("WARN configuration problem"));

  writeConfig("jov.bind('ctrl+t', 'pane.zoom')\n");
  auto good = jov({"config", "reload"});
  EXPECT_EQ(good.status, 0) << good.out << good.err;
  EXPECT_EQ(good.out, "generation: 2\n");
  EXPECT_THAT(jov({"server", "status"}).out, HasSubstr("\nconfig: loaded (" + config_ + ")\n"));
  EXPECT_THAT(slurp(logPath), HasSubstr("INFO configuration loaded"));

  writeConfig("error('not today')\n");
  auto bad = jov({"config", "reload"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "generation: 3\nerror init.lua:1: not today\nThe file did not load, so the server keeps the "
                     "configuration it had before. Fix the file and run 'jov config reload' again.\n");
  EXPECT_THAT(jov({"server", "status"}).out,
              HasSubstr("\nconfig: failed (" + config_ +
                        ")\n  error init.lua:1: not today\n  the last good configuration stays in force" + fix));
  auto keys = jov({"keymap"});
  EXPECT_THAT(keys.out, HasSubstr("\nctrl+t  pane.zoom  -     init.lua:1\n")) << keys.out;

  std::filesystem::remove(config_);
  EXPECT_EQ(jov({"config", "reload"}).status, 0);
  EXPECT_THAT(jov({"server", "status"}).out, HasSubstr("\nconfig: none (no file at " + config_ + ")\n"));
}

// A server that a command starts on its own warns of a file that did not
// load through that command, which still does its work: here the session
// the server before it kept.
TEST_F(ConfigCheckProcess, AutostartWarnsOfABrokenFile) {
  privateDir("/run");
  // The account's own server, below its runtime directory, which autostart may start.
  const std::vector<std::string> own = {"JOV_SERVER", "JOV_AUTOSTART=true"};
  const std::vector<std::string> noStart = {"JOV_SERVER", "JOV_AUTOSTART=false"};
  struct atExit {
    std::function<void()> f;
    ~atExit() { f(); }
  } stop{[&] { (void)command({JOV_BINARY, "server", "stop"}, env(noStart)); }};
  auto made = command({JOV_BINARY, "new", "kept"}, env(own));
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  EXPECT_EQ(made.err, "");
  ASSERT_EQ(command({JOV_BINARY, "server", "stop"}, env(noStart)).status, 0);
  ASSERT_EQ(command({JOV_BINARY, "server", "status"}, env(noStart)).status, 1);

  writeConfig("jov.bind('ctrl+t', 'pane.zoom')\nlocal x = = 1\n");
  auto ls = command({JOV_BINARY, "ls"}, env(own));
  ASSERT_EQ(ls.status, 0) << ls.out << ls.err;
  EXPECT_EQ(ls.err,
            "warning: the configuration file did not load: error init.lua:2: unexpected symbol near '='\n"
            "  The server runs, but only the built-in defaults and what the file set before it stopped are in force. "
            "Run 'jov config check' to see every problem, and 'jov config reload' once the file is fixed.\n");
  EXPECT_THAT(ls.out, HasSubstr("kept"));
}

// Load errors a person can act on: a named file that is not there, a
// misspelled setting, and a file that never finishes.
TEST_F(ConfigCheckProcess, ProblemsSaidSoAPersonCanAct) {
  auto missing = jov({"config", "check", dir_ + "/no/such/init.lua"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_THAT(missing.err, HasSubstr(dir_ + "/no/such/init.lua: no such file"));

  writeConfig("jov.set('resume.defualts', true)\n");
  auto typo = jov({"config", "check"});
  EXPECT_EQ(typo.status, 0) << typo.err;
  EXPECT_THAT(typo.out, HasSubstr("warning init.lua:1: jov.set: this version of Jov does not know the setting "
                                  "\"resume.defualts\" (did you mean \"resume.defaults\"?), so this line has no "
                                  "effect\n"));

  writeConfig("jov.bind('ctrl+t', 'pane.zoom')\nwhile true do end\n");
  const auto began = std::chrono::steady_clock::now();
  auto endless = jov({"config", "check"});
  EXPECT_GE(std::chrono::steady_clock::now() - began, 4500ms);
  EXPECT_EQ(endless.status, 1);
  EXPECT_THAT(endless.out, HasSubstr("\nbindings: 1\n"));
  EXPECT_THAT(endless.out, HasSubstr(": init.lua did not finish loading within 5s; only what it set before that "
                                     "takes effect\n"));
  EXPECT_THAT(endless.out, ::testing::Not(HasSubstr("deadline")));
  EXPECT_THAT(endless.out, ::testing::EndsWith("The file did not load, so a running server keeps the configuration "
                                               "it has. Fix the file, then run 'jov config reload'.\n"));
}

TEST_F(ConfigCheckProcess, KeymapWithoutAConfigFile) {
  startServer();
  auto k = jov({"keymap"});
  EXPECT_EQ(k.status, 0) << k.err;
  EXPECT_THAT(k.out, ::testing::StartsWith("KEY  ACTION  ARGS  SOURCE\n"));
  EXPECT_THAT(k.out, HasSubstr("\nconfig: " + config_ + " (exists: no, generation: 1)\n"));
}

TEST_F(ConfigCheckProcess, Version) {
  auto v = jov({"version"});
  ASSERT_EQ(v.status, 0) << v.err;
  EXPECT_THAT(v.out, ::testing::StartsWith("jov "));
  EXPECT_THAT(v.out, ::testing::EndsWith("api: revision 36 (supports 0 to 36)\n"));
  auto j = jov({"version", "--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  const std::string number = v.out.substr(4, v.out.find('\n') - 4);
  EXPECT_THAT(j.out, ::testing::StartsWith("{\n  \"jov_version\": \"" + number + "\",\n  \"platform\": \"linux_"));
  EXPECT_THAT(j.out, HasSubstr("\"api_revision\": 36\n}\n"));
  EXPECT_THAT(j.out, ::testing::Not(HasSubstr("api_min_revision")));
}

}  // namespace
