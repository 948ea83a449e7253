/*
 * Pins down what a person or script sees of the command line: output, error text, colour and exit
 * status. Tests of whole command lines go through RunJov, which gives back the status and both
 * outputs of a run, or through an App built by hand with memory buffers as streams and a FakeWorld
 * as its environment. The second way lets a test read option values after a run, swap in a failing
 * stream, or render an error that no command produced. Tables of cases carry the expected text in
 * full, so a change of wording has to be made here too.
 */
#include "internal/cli/app.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/sync/context.h"
#include "internal/cli/test_world.h"

namespace internal::cli {
namespace {

// Gives the expected text of a golden file. With JOV_UPDATE_GOLDEN set, even to an empty value,
// got is written first and then read back, so the comparison passes and the file now holds the new
// output. A file that cannot be opened reads as empty, which fails the comparison for any output
// that is not empty itself.
std::string Golden(const std::string& name, const std::string& got) {
  const std::string dir = JOV_TEST_SOURCE_DIR "/testdata/";
  const std::string path = dir + name;
  if (std::getenv("JOV_UPDATE_GOLDEN") != nullptr) {
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // it is read below.
    std::ofstream(path, std::ios::binary) << got;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Run, GoldenHelpAndScripts) {
  // Each file is paired with the arguments that produce it. The colour case forces its escape
  // codes with --color=always, so it does not hang on a terminal being present.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"help.txt", {"--help"}},
      {"help_color.txt", {"--color=always", "--help"}},
      {"help_completion.txt", {"completion", "--help"}},
      {"completion.bash", {"completion", "bash"}},
      {"completion.zsh", {"completion", "zsh"}},
      {"completion.fish", {"completion", "fish"}},
      {"completion.ps1", {"completion", "powershell"}},
      {"completion.nu", {"completion", "nu"}},
  };
  for (const auto& [file, args] : cases) {
    SCOPED_TRACE(file);
    TestRun r = RunJov(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, Golden(file, r.out));
  }
}

TEST(Run, HelpContents) {
  const TestRun r = RunJov({});
  EXPECT_EQ(r.status, 0);
  // No arguments, --help and the help command must print the very same text.
  EXPECT_EQ(r.out, RunJov({"--help"}).out);
  EXPECT_EQ(r.out, RunJov({"help"}).out);
  // Hidden commands are absent; "Other" has help before version.
  for (std::string_view absent : {"home", "serve", "__internal", "__complete"}) {
    // The line break, the indent and the space after the name make this match a command's own row
    // only. Without the trailing space, "serve" would also be found in a row for "server".
    EXPECT_EQ(r.out.find("\n  " + std::string(absent) + " "), std::string::npos) << absent;
  }
  // The section is matched as one string, so the order of the commands and the padding between the
  // columns are checked as well.
  EXPECT_NE(r.out.find("Other:\n  completion  Generate shell completion\n  terminfo    Set up and report Jov's terminal "
                       "type\n  skill       Set up agents to use Jov\n  help        Help about any command\n  version     "
                       "Print version information\n"),
            std::string::npos);
  // Every other command lists the global options in definition order.
  const TestRun v = RunJov({"version", "-h"});
  EXPECT_NE(v.out.find("Global options:\n  -S, --server SERVER"), std::string::npos) << v.out;
  EXPECT_NE(v.out.find("--timeout DURATION  limit each connection and nonstreaming request to DURATION (default 10s)\n"
                       "      --color WHEN        set color WHEN to auto, always, or never (default auto)\n"
                       "  -v, --verbose count"),
            std::string::npos)
      << v.out;
  // NO_COLOR does not outweigh --color=always; auto on a pipe is plain.
  EXPECT_EQ(RunJov({"--color=always", "-h"}, {{"NO_COLOR", "1"}}).out, RunJov({"--color=always", "-h"}).out);
  EXPECT_EQ(RunJov({"-h"}, {}, /*terminal=*/false).out.find('\x1b'), std::string::npos);
  EXPECT_NE(RunJov({"-h"}, {}, /*terminal=*/true).out.find('\x1b'), std::string::npos);
  // Any value of NO_COLOR that is not empty turns colour off, here "x", even on a terminal that
  // got colour in the check before.
  EXPECT_EQ(RunJov({"-h"}, {{"NO_COLOR", "x"}}, /*terminal=*/true).out.find('\x1b'), std::string::npos);
}

TEST(Run, StatusesAndMessages) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The hint for errors found before any subcommand was settled on; it names the root. Errors
  // inside a subcommand show that command's own usage line instead, as the rows for kill and
  // completion do.
  const std::string root_hint = "\nUsage:\n  jov [command] [flags]\n\nRun \"jov --help\" for more information.\n";
  // Standard error is compared whole, so a row also proves the absence of a hint. "resize" fails
  // with status 1 and prints one line, with or without arguments, while "kill" without a session
  // is a usage error, status 2, and prints the hint.
  const Case cases[] = {
      {{"frobnicate"}, 2, "Error: unknown command \"frobnicate\" for \"jov\"\n" + root_hint},
      {{"--frob"}, 2, "Error: unknown option \"--frob\"\n" + root_hint},
      {{"--color", "sometimes"}, 2,
       "Error: invalid value \"sometimes\" for option --color: invalid color mode \"sometimes\" (want auto, always, or "
       "never)\n" +
           root_hint},
      {{"resize"}, 1, "Error: command \"jov resize\" is not implemented\n"},
      {{"resize", "a", "b"}, 1, "Error: command \"jov resize\" is not implemented\n"},
      {{"kill"}, 2,
       "Error: requires at least 1 arg(s), only received 0\n\nUsage:\n  jov kill SESSION... [flags]\n\nRun \"jov kill "
       "--help\" for more information.\n"},
      {{"completion", "bash", "extra"}, 2,
       "Error: unknown command \"extra\" for \"jov completion bash\"\n\nUsage:\n  jov completion bash [flags]\n\nRun "
       "\"jov completion bash --help\" for more information.\n"},
      {{"completion", "zsh", "--bogus"}, 2,
       "Error: unknown option \"--bogus\"\n\nUsage:\n  jov completion zsh [flags]\n\nRun \"jov completion zsh "
       "--help\" for more information.\n"},
      {{"help", "nothing"}, 2,
       "Error: unknown help topic \"nothing\"\n\nUsage:\n  jov help [command] [flags]\n\nRun \"jov help --help\" for "
       "more information.\n"},
      // The alias after a global option; the missing forwards are refused
      // before anything connects to "work".
      {{"-S", "work", "fwd", "new"}, 2,
       "Error: give at least one -L or -R\n\nUsage:\n  jov forward new (-L|-R) "
       "([bind_address:]port|socket):(host:hostport|socket)... [flags]\n\nRun \"jov forward new --help\" for more "
       "information.\n"},
      {{"version"}, 0, ""},
      {{"--timeout", "3s", "version"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const TestRun r = RunJov(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Run, GlobalOptionsResetEveryRun) {
  FakeWorld world;
  App app;
  base::BufferWriter out, err;
  app.Stdout = &out;
  app.Stderr = &err;
  app.World = std::make_shared<FakeWorld>(world);
  // Seven seconds differs from the built-in ten, so the checks below can tell that a reset goes
  // back to this App's default and not to the general one.
  app.defaultTimeout = std::chrono::seconds(7);
  // Every option given here differs from its default, so a value carried over into the next run
  // would show.
  ASSERT_FALSE(app.Run(base::Background(), "jov", {"--timeout", "3s", "-S", "x", "-vv", "--autostart=false",
                                                     "--color", "never", "version"}));
  EXPECT_EQ(app.RequestTimeout, std::chrono::seconds(3));
  EXPECT_EQ(app.Verbose, 2);
  // The same App runs again without options. What the first run set must be gone, while
  // defaultTimeout, which is not one of the option values, still counts.
  ASSERT_FALSE(app.Run(base::Background(), "jov", {"version"}));
  EXPECT_EQ(app.RequestTimeout, std::chrono::seconds(7));
  EXPECT_EQ(app.Server, "");
  EXPECT_EQ(app.Verbose, 0);
  EXPECT_TRUE(app.Autostart);
  EXPECT_EQ(app.Color.String(), "auto");
  // The default shows in help.
  out.clear();
  ASSERT_FALSE(app.Run(base::Background(), "jov", {"-h"}));
  EXPECT_NE(out.str().find("(default 7s)"), std::string::npos);

  // An empty name is refused before any command is looked up, with status 1 and not the 2 of a
  // usage error.
  const base::Error empty = app.Run(base::Background(), "", {});
  EXPECT_EQ(empty.message(), "executable name must not be empty");
  EXPECT_EQ(ExitStatus(empty), 1);
}

TEST(Run, CanceledRunIsInterrupted) {
  App app;
  base::BufferWriter out, err;
  app.Stdout = &out;
  app.Stderr = &err;
  app.World = std::make_shared<FakeWorld>();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // A command that gives up because of the cancellation, with status 1 on top.
  const base::Error e = withExitStatus(1, base::Errorf("waiting: {}", base::ErrCanceled));
  // The cancellation inside the chain outweighs the 1 put on top. RenderError then goes by the 130
  // and prints its fixed word in place of the "waiting: ..." text.
  EXPECT_EQ(ExitStatus(e), 130);
  app.RenderError(e);
  EXPECT_EQ(err.str(), "Error: interrupted\n");
}

TEST(ProgramArgs, Names) {
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  // The last rows are near misses. ".exe" is exactly four characters long, and the ending is
  // dropped only from longer names, so it stays as it is and matches nothing. "jov-opener" begins
  // with the right name but has to equal it. In both cases the arguments come back unchanged.
  const Case cases[] = {
      {"/usr/bin/jov-open", {"https://example.com"}, {"open", "--", "https://example.com"}},
      {"C:/bin/JOV-OPEN.EXE", {"a", "b"}, {"open", "--", "a", "b"}},
      {"jov-open", {"-h"}, {"open", "-h"}},
      {"jov-open", {"--help"}, {"open", "--help"}},
      {"jov-open", {"--help", "x"}, {"open", "--", "--help", "x"}},
      {"jov-open", {}, {"open", "--"}},
      {"/usr/local/bin/jov", {"ls", "-q"}, {"ls", "-q"}},
      {"jov.exe", {"--", "x"}, {"--", "x"}},
      {".exe", {"x"}, {"x"}},
      {"jov-opener", {"x"}, {"x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ProgramArgs(c.path, c.args), c.want);
  }
}

TEST(ExitStatus, Chains) {
  const base::Error plain = base::New("plain");
  const base::Error three = withExitStatus(3, plain);
  struct Case {
    std::string name;
    base::Error err;
    int want;
  };
  // The rows fix how statuses combine. A 1 put on top gives way to a 3 already there, but a 2
  // replaces it. Wrapping in a message keeps the inner status, and a cancellation gives 130 even
  // under an explicit 4. An error without any status counts as 1.
  const Case cases[] = {
      {"none", {}, 0},
      {"plain", plain, 1},
      {"carried", three, 3},
      {"1 keeps 3", withExitStatus(1, three), 3},
      {"2 replaces 3", withExitStatus(2, three), 2},
      {"wrapped", base::Errorf("doing: {}", three), 3},
      {"quiet", quietExit(5), 5},
      {"child", childExit(42, plain), 42},
      {"cancel before status", withExitStatus(4, base::Errorf("x: {}", base::ErrCanceled)), 130},
      {"child 130", childExit(130, plain), 130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExitStatus(c.err), c.want);
  }
  // Putting a status on no error gives no error, so callers can pass a result through without
  // testing it for success first.
  EXPECT_FALSE(withExitStatus(2, {}));
  // The 1 that gives way adds no layer: the result compares equal to the error passed in.
  EXPECT_EQ(withExitStatus(1, three), three);
}

TEST(RenderError, ColourAndHint) {
  FakeWorld world;
  struct Case {
    std::string name;
    std::vector<std::string> args;  // run for its error
    base::Error err;                // or this error
    std::map<std::string, std::string> env;
    // An empty text leaves the App's colour mode as it stands.
    std::string color;
    std::string want;
  };
  const Case cases[] = {
      {"plain usage", {"frobnicate"}, {}, {}, "never", "Error: unknown command \"frobnicate\" for \"jov\"\n\nUsage:\n  jov [command] [flags]\n\nRun \"jov --help\" for more information.\n"},
      {"always", {"frobnicate"}, {}, {}, "always",
       "\x1b[1;31mError:\x1b[0m unknown command \"frobnicate\" for \"jov\"\n\n\x1b[1mUsage:\x1b[0m\n  jov [command] "
       "[flags]\n\nRun \x1b[36m\"jov --help\"\x1b[0m for more information.\n"},
      {"NO_COLOR on a terminal", {"frobnicate"}, {}, {{"NO_COLOR", "1"}}, "auto",
       "Error: unknown command \"frobnicate\" for \"jov\"\n\nUsage:\n  jov [command] [flags]\n\nRun \"jov --help\" for more information.\n"},
      {"never", {}, withExitStatus(1, base::New("boom")), {}, "never", "Error: boom\n"},
      {"quiet prints nothing", {}, quietExit(5), {}, "", ""},
      {"child 2 has no hint", {}, childExit(2, base::New("child exited with status 2")), {}, "never",
       "Error: child exited with status 2\n"},
      {"child 130 keeps its message", {}, childExit(130, base::New("child exited with status 130")), {}, "never",
       "Error: child exited with status 130\n"},
      {"server error no hint", {}, withExitStatus(2, base::MakeError<serverError>("bad request")), {}, "never",
       "Error: bad request\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    base::BufferWriter out, err;
    app.Stdout = &out;
    app.Stderr = &err;
    auto w = std::make_shared<FakeWorld>();
    w->env = c.env;
    // Standard error is a terminal here, so in "auto" mode only NO_COLOR keeps the colour away;
    // without this line that row would pass for the wrong reason.
    w->terminals.insert(&err);
    app.World = w;
    base::Error e = c.err;
    if (!c.args.empty()) e = app.Run(base::Background(), "jov", c.args);
    // Set after the run, because Run resets the option values and would put the mode back to
    // "auto".
    if (!c.color.empty()) app.Color.value = c.color;
    app.RenderError(e);
    EXPECT_EQ(err.str(), c.want);
  }
}

}  // namespace
}  // namespace internal::cli

namespace internal::cli {
namespace {

// Output that cannot be written is a failure, never a quiet success.
TEST(Run, FailedOutputWriteIsStatus1) {
  // A writer that takes no bytes and fails every time, like a file on a full disk.
  struct Full : base::Writer {
    base::IOResult Write(std::string_view) override { return {0, base::New("write: No space left on device")}; }
  } full;
  // The list covers the different ways to output: help asked for by option, by command and by
  // giving no arguments, a completion script, and the version text.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{}, std::vector<std::string>{"help", "version"},
        std::vector<std::string>{"completion"}, std::vector<std::string>{"completion", "nu"},
        std::vector<std::string>{"version"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    App app;
    base::BufferWriter err;
    app.Stdout = &full;
    app.Stderr = &err;
    app.World = std::make_shared<FakeWorld>();
    const base::Error e = app.Run(base::Background(), "jov", args);
    EXPECT_EQ(ExitStatus(e), 1);
    app.RenderError(e);
    // The single line also shows that no usage hint follows. Run gives status 2 only to errors
    // that carry none, so the failed write must have had its 1 before it got there.
    EXPECT_EQ(err.str(), "Error: write: No space left on device\n");
  }
}

}  // namespace
}  // namespace internal::cli

#include "sdk/apitypes/client.h"
#include "sdk/apitypes/control.h"

namespace internal::cli {
namespace {

// A server's answer reads as its message; the request ID, status and code
// the client library wraps it in are shown with -v.
TEST(RenderError, ServerAnswers) {
  // Builds the error a server's answer turns into; the request ID is the same in every answer, so
  // the -v row can expect it word for word.
  auto reply = [](std::string code, std::string message, int status) {
    return base::MakeError<sdk::apitypes::StreamResponseError>("control-4", sdk::apitypes::ErrorCode(std::move(code)),
                                                               std::move(message), status);
  };
  const base::Error busy = reply("conflict", "netapi: the session is busy", 409);
  // The first two rows render one error at both levels. At 0 only "netapi: the session is busy" is
  // left; at 1 the request ID, status=409 and code=conflict stand around it. When the server sent
  // no message, the wrapping stays even at 0, as nothing else would be left to print.
  struct Case {
    std::string name;
    base::Error err;
    int verbose;
    std::string want;
  } cases[] = {
      {"alone", withExitStatus(1, busy), 0, "Error: netapi: the session is busy\n"},
      {"alone, -v", withExitStatus(1, busy), 1,
       "Error: stream response \"control-4\" failed: netapi: the session is busy (status=409 code=conflict)\n"},
      {"behind context", base::Errorf("creating window: {}", busy), 0, "Error: creating window: netapi: the session is busy\n"},
      {"a 404 keeps its status, not its wrapping", withExitStatus(3, reply("not_found", "no such block", 404)), 0,
       "Error: no such block\n"},
      {"a code this build does not know is shown", withExitStatus(1, reply("limit", "too many", 409)), 0,
       "Error: too many (limit)\n"},
      {"no message keeps the wrapping", withExitStatus(1, reply("internal", "", 500)), 0,
       "Error: stream response \"control-4\" failed:  (status=500 code=internal)\n"},
      {"two answers", base::Join(busy, reply("refused", "not you", 403)), 0,
       "Error: netapi: the session is busy\nnot you\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    base::BufferWriter out, err;
    app.Stdout = &out;
    app.Stderr = &err;
    app.World = std::make_shared<FakeWorld>();
    app.Color.value = "never";
    // Nothing is run here, so the values set on the App directly are the ones RenderError sees.
    app.Verbose = c.verbose;
    app.RenderError(c.err);
    EXPECT_EQ(err.str(), c.want);
  }
}

TEST(ClientInfo, DescribesTheCommandLine) {
  const sdk::apitypes::ClientInfo info = clientInfo();
  EXPECT_EQ(info.Kind, sdk::apitypes::ClientKindCLI);
  EXPECT_EQ(info.Platform, sdk::apitypes::ClientPlatformLinux);
  EXPECT_EQ(info.Name, "jov");
  // Compared with the build's own version and not a fixed text, so a new version does not break
  // the test.
  EXPECT_EQ(info.Version, version::Current().Version);
  // clientInfo sets no label, and the field has to stay empty.
  EXPECT_EQ(info.Label, "");
}

}  // namespace
}  // namespace internal::cli
