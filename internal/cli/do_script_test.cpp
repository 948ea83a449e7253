// jov do SCRIPT through the harness: reading the script, the run's output
// and its ends, --action, and the pieces the run is assembled from.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "base/fs/removetree.h"
#include "base/io/io.h"
#include "base/loghandler.h"
#include "internal/cli/clitest/clitest.h"
#include "internal/cli/do_script.h"
#include "internal/cli/errors.h"
#include "internal/cli/session_testfake.h"
#include "internal/script/exec/errors.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apitypes/enums.h"
#include "sdk/apitypes/ids.h"

namespace internal::cli {
namespace {

// One run of the command line and what it must give back. Fields left out keep their defaults, so
// a case that names neither status nor err demands status 0 and an empty standard error.
struct scriptCase {
  std::string name;
  std::vector<std::string> args;
  std::string out;
  std::string err;  // exact; empty: none when the status is 0, else not checked
  int status = 0;
  std::string in;
  // The fake server's answers, a list for each request name.
  std::map<std::string, std::vector<std::string>> replies;
};

// Each case gets a fake server of its own, and JOV_SERVER points the run at that server's socket,
// so replies are not shared between cases.
void runScriptCase(const scriptCase& c) {
  SCOPED_TRACE(c.name);
  sequenceFake fake(c.replies);
  clitest::Row row{.name = c.name, .args = c.args, .in = c.in};
  row.env["JOV_SERVER"] = fake.SocketPath();
  clitest::Result r = clitest::Run(nullptr, row);
  // Standard error goes into the failure message because a case with a nonzero status and no err
  // text does not compare it.
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, c.out);
  if (!c.err.empty()) {
    EXPECT_EQ(r.err, c.err);
  } else if (c.status == 0) {
    EXPECT_EQ(r.err, "");
  }
}

// A temporary directory that lasts as long as the object and is removed with the scripts in it, so
// paths from write must not be used after that.
class scriptDir {
 public:
  scriptDir() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/jovdoscript.XXXXXX";
    EXPECT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
  }
  ~scriptDir() { (void)base::RemoveTree(dir_); }
  std::string write(const std::string& name, const std::string& text) const {
    const std::string path = dir_ + "/" + name;
    // The unnamed stream is closed at the end of this statement, so the text is in the file before
    // the caller gets the path.
    std::ofstream(path) << text;
    return path;
  }

 private:
  std::string dir_;
};

TEST(DoScript, Runs) {
  scriptDir dir;
  // The error is on the third line counting the #! line. The case below expects :3:, which holds
  // only if that first line is emptied; taking it out would shift the report to :2:.
  const std::string failing = dir.write("script.lua", "#!/usr/bin/env jov\nlocal x = 1\nerror('boom')\n");
  // Action a declares x as a string and n as an integer, so x=1 must arrive as "1" and n=2 as the
  // number 2. The chunk's own 'loaded' must not show up in the output of an action run. Action b
  // ends the run with status 4.
  const std::string actions = dir.write("acts.lua", R"(jov.action{name = 'a', title = 'A', args = {x = 'string', n = 'integer'},
  run = function(ctx, args) return {x = args.x, n = args.n} end}
jov.action{name = 'b', title = 'B', run = function() jov.stop(4) end}
return 'loaded'
)");
  // Defines no actions, which takes the other wording of the unknown action message.
  const std::string none = dir.write("none.lua", "return nil\n");
  const std::vector<scriptCase> cases = {
      {.name = "-e prints what the chunk returns, after the run", .args = {"do", "-e", "return 42"}, .out = "42\n"},
      {.name = "words typed by how they are written",
       .args = {"do", "-e", "return {jov.args.n + 1, jov.args.name, jov.args.flag}", "n=2", "name=x", "flag=True"},
       .out = "[3,\"x\",\"True\"]\n"},
      {.name = "--args as the object", .args = {"do", "-e", "return jov.args.t", "--args", R"({"t":"build"})"},
       .out = "\"build\"\n"},
      {.name = "--json indents", .args = {"do", "-e", "return {a = 1}", "--json"}, .out = "{\n  \"a\": 1\n}\n"},
      {.name = "nothing returned prints nothing", .args = {"do", "-e", "local x = 1"}},
      {.name = "jov.stop with a code: that status, no message", .args = {"do", "-e", "jov.stop(3)"}, .status = 3},
      {.name = "jov.stop(0) succeeds", .args = {"do", "-e", "jov.stop(0) return 1"}},
      {.name = "a failing load names the line of the file, a #! line kept",
       .args = {"do", failing},
       .err = "Error: " + failing + ":3: boom\n",
       .status = 1},
      {.name = "standard input is stdin", .args = {"do", "-"}, .err = "Error: stdin:2: no\n", .status = 1,
       .in = "local a = 1\nerror('no')\n"},
      {.name = "a missing file is a usage error", .args = {"do", "/nonexistent-jov-dir/none.lua"}, .status = 2},
      {.name = "--action types its words against the action's args",
       .args = {"do", actions, "--action", "a", "x=1", "n=2"},
       .out = "{\"n\":2,\"x\":\"1\"}\n"},
      {.name = "--action with no such action",
       .args = {"do", actions, "-a", "c"},
       .err = "Error: " + actions + " defines no action named \"c\". It defines: a, b.\n",
       .status = 3},
      {.name = "--action on a script with no actions",
       .args = {"do", none, "-a", "c"},
       .err = "Error: " + none + " defines no action named \"c\". It defines no actions.\n",
       .status = 3},
      {.name = "an action that stops the script with a code", .args = {"do", actions, "-a", "b"}, .status = 4},
  };
  for (const scriptCase& c : cases) runScriptCase(c);
}

// A handler that fails is reported and the run goes on; with --fail-fast
// the run ends with status 1. The timer stands in for an event.
TEST(DoScript, HandlerFailures) {
  // The first tick raises an error and the third stops the run with 0. The handler sits on the
  // second line of the chunk, hence -e:2: in the messages.
  const std::string code =
      "local n = 0\n"
      "jov.every(0.01, function() n = n + 1 if n == 1 then error('first') end if n == 3 then jov.stop(0) end end)\n";
  // Status 0 shows that the timer went on to its third tick after the error, and the exact text
  // shows that the error was reported once.
  runScriptCase({.name = "reported", .args = {"do", "-e", code},
                 .err = "running: 1 timer; Ctrl-C to stop\nError: -e:2: first\n"});
  // The output is the same as without the flag, so the status is what tells the two apart: the run
  // ends at the first tick and never reaches jov.stop(0).
  runScriptCase({.name = "--fail-fast", .args = {"do", "-e", code, "--fail-fast"},
                 .err = "running: 1 timer; Ctrl-C to stop\nError: -e:2: first\n", .status = 1});
}

// A script in a session names it by the label of the view that attaching
// gave: the line that says what the run listens to, before the wait that
// --for ends.
TEST(DoScript, ListensInTheAttachedSession) {
  // The same ID goes into the resolve answer and the attach view, so the session found is the one
  // attached. Doubled braces in those two replies are fmt escapes for single ones; the last reply
  // is not formatted and has plain braces.
  const std::string id = sessionTestID("session", 1);
  runScriptCase(
      {.name = "labelled session",
       .args = {"do", "-s", "w", "-e", "jov.on('window_created', function() end)", "--for", "20ms"},
       .err = "listening: 1 handler, session w; Ctrl-C to stop\n",
       .replies = {{"target.resolve",
                    {fmt::format(R"({{"results":[{{"query":"w","status":"resolved","target":{{"kind":"session","session_id":"{}"}}}}]}})",
                                 id)}},
                   {"session.attach",
                    {fmt::format(R"({{"client_id":null,"view":{{"revision":1,"session_id":"{}","label":"w","windows":[]}}}})",
                                 id)}},
                   {"session.attach_all", {R"({"sessions":[]})"}}}});
}

TEST(DoScript, ReadScript) {
  // The #! line must come back untouched: readScript returns the text as read, and emptying that
  // line is left to dropShebang.
  base::StringReader in("#!/bin/jov\nreturn 1");
  auto got = readScript("-", &in);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->name, "stdin");
  EXPECT_EQ(got->path, "");
  EXPECT_EQ(got->source, "#!/bin/jov\nreturn 1");

  scriptDir dir;
  const std::string path = dir.write("r.lua", "return 2");
  const std::string cwd = std::filesystem::current_path();
  // A bare file name resolves only from the script's own directory. It shows that the name stays
  // as typed while the path becomes absolute.
  std::filesystem::current_path(std::filesystem::path(path).parent_path());
  got = readScript("r.lua", nullptr);
  // Put back before the assertion, which leaves the test on failure and would otherwise keep later
  // tests in the temporary directory.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->name, "r.lua");
  EXPECT_EQ(got->path, path);
  EXPECT_EQ(got->source, "return 2");

  got = readScript(path + ".none", nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("reading script: ")) << got.error().message();

  // Any # in the first column counts, not just #!, and a lone comment with no line end still
  // becomes one empty line. A space before the # keeps the text as it is.
  for (const auto& [source, want] : std::vector<std::pair<std::string, std::string>>{
           {"#!/usr/bin/env jov\nreturn 1\n", "\nreturn 1\n"},
           {"# comment", "\n"},
           {"return 1", "return 1"},
           {"", ""},
           {" #x\n", " #x\n"}}) {
    EXPECT_EQ(dropShebang(source), want) << source;
  }
}

TEST(DoScript, Texts) {
  auto parsed = sdk::apitypes::ParseSessionID("session:01890a5d-ac96-774b-bcce-b302099a8057");
  ASSERT_TRUE(parsed.has_value());
  const sdk::apitypes::SessionID id = *parsed;
  EXPECT_EQ(listeningText(1, false, id, "work"), "listening: 1 handler, session work; Ctrl-C to stop");
  // Without a label the session is shown by the last six characters of its ID, here 9a8057.
  EXPECT_EQ(listeningText(2, false, id, ""), "listening: 2 handlers, session 9a8057; Ctrl-C to stop");
  // Listening to every session wins over the label, although one is passed.
  EXPECT_EQ(listeningText(3, true, id, "work"), "listening: 3 handlers, every session; Ctrl-C to stop");
  EXPECT_EQ(runningTimersText(1), "running: 1 timer; Ctrl-C to stop");
  EXPECT_EQ(runningTimersText(2), "running: 2 timers; Ctrl-C to stop");

}

TEST(DoScript, RunEnds) {
  struct row {
    std::string name;
    base::Error err;
    int status;
    std::string message;  // empty: not checked
  };
  // ExitStatus gives 1 to an error that carries no status, so the rows expecting 0, 3, 4 or 130
  // show that runEndError recognised the end or kept its status.
  const std::vector<row> rows = {
      {"no error", {}, 0, ""},
      {"jov.stop with a code", base::MakeError<script::exec::ExitError>(3), 3, ""},
      {"script stopped", base::Error(script::exec::ErrStopped), 0, ""},
      {"a status kept", withExitStatus(3, base::New("x")), 3, "x"},
      {"an interrupt", base::Error(base::ErrCanceled), 130, ""},
      {"the server went away", sdk::apiclient::NewControlError("reading API control", base::New("eof")), 4,
       "server went away: reading API control: eof"},
      {"anything else", base::New("odd"), 1, "odd"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    base::Error got = runEndError(r.err);
    EXPECT_EQ(ExitStatus(got), r.status);
    if (!r.message.empty()) { EXPECT_EQ(got.message(), r.message); }
  }
  // The status alone could not show this, since a statusError can carry 5 as well; the type is
  // what keeps the program from printing a message.
  EXPECT_NE(base::As<quietExitError>(runEndError(base::MakeError<script::exec::ExitError>(5))), nullptr);
  EXPECT_EQ(scriptExitStatus(base::New("x")), 1);
  EXPECT_EQ(scriptExitStatus(withExitStatus(4, base::New("x"))), 4);
}

// jov.log's lines: the level in lower case (between levels too), whole
// lines, fields dropped, the threshold honoured.
TEST(DoScript, LogLines) {
  base::BufferWriter w;
  base::Logger log = base::HandlerLogger(std::make_shared<scriptLogHandler>(&w, base::Level::kInfo));
  // Below the threshold, so the expected text has no trace of it.
  log.Debug("hidden");
  log.Info("hello\tthere");
  // Neither the field added by With nor the one given to Warn may appear in the line.
  log.With({"script", "x"}).Warn("careful", {"n", 1});
  // A level between info and warn is written as the lower name plus the distance, info+2.
  log.Log(static_cast<base::Level>(2), "between");
  log.Error("bad");
  EXPECT_EQ(w.str(), "info: hello\tthere\nwarn: careful\ninfo+2: between\nerror: bad\n");

  // The same kind of call does write a line once the threshold is debug, so it was the threshold
  // that hid the first one.
  base::BufferWriter dw;
  base::HandlerLogger(std::make_shared<scriptLogHandler>(&dw, base::Level::kDebug)).Debug("shown");
  EXPECT_EQ(dw.str(), "debug: shown\n");
}

}  // namespace
}  // namespace internal::cli
