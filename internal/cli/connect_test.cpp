/*
 * Makes commands fail to reach a server in many ways and checks the exit status and the words on
 * standard error. Most command runs go through clitest: FailConnect replaces
 * App::connectServerFunc so that a row supplies its own error, while other tests use real socket
 * paths or a clitest::Fake that refuses, closes or stays silent. The last tests call the wording
 * functions and App methods directly. The expected statuses are 4 for a server that cannot be
 * used, 2 for wrong usage, 1 for a failure on this machine and 130 for an interrupt.
 */
#include "internal/cli/connect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/fs/files.h"
#include "base/fs/removetree.h"
#include "base/logctx.h"
#include "internal/cli/clitest/clitest.h"
#include "internal/cli/test_world.h"
#include "internal/home/home.h"
#include "internal/server/lifecycle/log.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apitypes/control.h"

namespace internal::cli {
namespace {

namespace lc = ::internal::server::lifecycle;

// A connect seam that fails with err at once, or after the connect deadline
// passed when wait is set.
clitest::Setup FailConnect(std::function<base::Error()> err, bool wait = false,
                           std::function<void(App&)> more = nullptr) {
  // The error is passed as a function, so it is built at the moment of the connect and may also
  // have side effects there, as the interrupt test uses to cancel its context. The inner function
  // copies err and wait because it stays in the App after this setup has returned.
  return [err = std::move(err), wait, more = std::move(more)](App& app) {
    app.connectServerFunc = [err, wait](const base::Context& ctx, const home::HostsConfig&,
                                        std::string_view) -> base::Result<lc::Connection> {
      // Holds the failure back until the connect context ends, so the code under test sees an
      // expired deadline together with an unrelated error. Rows that set wait therefore pass a
      // short --timeout, and each takes at least that long.
      if (wait) ctx.Done().Wait();
      return base::Unexpected(err());
    };
    // Runs after the seam is in place, so a row can add further hooks such as checkUserUnit or
    // sshPromptFunc.
    if (more) more(app);
  };
}

// The result is dereferenced without a check, so pass only text that is known to parse.
lc::Endpoint MustEndpoint(std::string_view text) { return *lc::ParseEndpoint(text); }

// The two ranges must not overlap: the client's highest revision, 31, lies below the server's
// lowest, 40, which leaves none in common.
base::Error RevisionMismatch() {
  sdk::compat::Range server{sdk::compat::Revision(40), sdk::compat::Revision(45)};
  sdk::compat::Range client{sdk::compat::Revision(0), sdk::compat::Revision(31)};
  return base::MakeError<sdk::apitypes::ControlRevisionError>(server, client);
}

// Supplies both the injected unit state and, through Hint(), the expected text, so the rows check
// that the hint is shown without repeating its wording.
sdunit::Failure FailedUnit() { return sdunit::Failure{"failed", "failed", "exit-code", 0, ""}; }

// The errno sits one level down in the chain, so the unit hint in its row depends on finding
// ECONNREFUSED through the wrapper.
base::Error Refused() {
  return base::Errorf("dial unix /run/x.sock: {}", base::Error(base::MakeError<base::ErrnoError>(ECONNREFUSED)));
}

// One injected failure with the output it must lead to. An empty want leaves standard error
// unchecked, so such a row asserts the status alone. The function more may be null.
struct SeamCase {
  std::string name;
  std::vector<std::string> args;
  std::function<base::Error()> err;
  bool wait = false;
  std::function<void(App&)> more;
  std::string want;  // standard error
  int status;
};

// Failures injected where the hosts layer returns: each kind gets its status
// and its words.
TEST(ConnectFailure, InjectedKinds) {
  const std::string hint = FailedUnit().Hint();
  // Reports a failed unit for whatever path it is asked about. The rows that share it thus differ
  // in the error alone, and show which kinds of failure add the hint: a refused socket, a server
  // that is not running and a failed start do, a protocol error does not.
  auto unitHint = [](App& app) {
    app.checkUserUnit = [](const base::Context&, std::string_view) -> std::optional<sdunit::Failure> {
      return FailedUnit();
    };
  };
  const std::vector<SeamCase> cases = {
      {"bad endpoint is a usage error",
       {"-S", "bad://x", "__test", "connect"},
       [] { return base::MakeError<home::EndpointError>(base::New("unsupported scheme \"bad\"")); },
       false,
       nullptr,
       "Error: unsupported scheme \"bad\"\n\nUsage:\n  jov __test connect [flags]\n\nRun \"jov __test connect --help\" for more "
       "information.\n",
       2},
      {"unreachable host",
       {"-S", "studio", "__test", "connect"},
       [] {
         return base::MakeError<home::HostUnreachableError>(
             "studio", std::vector<home::Attempt>{{"studio.example", base::New("no route")}});
       },
       false,
       nullptr,
       "Error: host \"studio\" could not be reached:\n  studio.example: no route\n",
       4},
      {"host list unreadable",
       {"-S", "studio", "__test", "connect"},
       [] { return base::MakeError<home::LookupError>("studio", base::New("home.json is newer")); },
       false,
       nullptr,
       "Error: looking up the host \"studio\": home.json is newer\n",
       1},
      {"no common revision",
       {"-S", "/tmp/x.sock", "__test", "connect"},
       [] { return RevisionMismatch(); },
       false,
       nullptr,
       "",
       4},
      {"refused socket gets the unit hint",
       {"-S", "/run/user/1000/jov/server.sock", "__test", "connect"},
       Refused,
       false,
       unitHint,
       "Error: dial unix /run/x.sock: connection refused\n" + hint + "\n",
       4},
      {"not running gets the unit hint",
       {"-S", "/run/user/1000/jov/server.sock", "__test", "connect"},
       [] { return base::Errorf("dialing: {}", lc::ErrNotRunning); },
       false,
       unitHint,
       "Error: dialing: jov server is not running\n" + hint + "\n",
       4},
      {"failed start gets the unit hint",
       {"-S", "/run/user/1000/jov/server.sock", "__test", "connect"},
       [] { return base::MakeError<lc::StartupError>(base::New("exit status 1"), ""); },
       false,
       unitHint,
       "",
       4},
      {"other failures get no unit hint",
       {"-S", "/run/user/1000/jov/server.sock", "__test", "connect"},
       [] { return base::New("protocol error"); },
       false,
       unitHint,
       "Error: protocol error\n",
       4},
      {"timeout names the endpoint and limit",
       {"--timeout", "200ms", "-S", "/tmp/slow.sock", "__test", "connect"},
       [] { return base::New("Jov server at unix:///tmp/slow.sock did not answer: context deadline exceeded"); },
       true,
       nullptr,
       "Error: connecting to Jov server unix:///tmp/slow.sock timed out after 200ms; increase --timeout: context "
       "deadline exceeded\n",
       4},
      {"timeout with a failed unit",
       {"--timeout", "200ms", "-S", "/run/user/1000/jov/server.sock", "__test", "connect"},
       [] { return base::New("no answer"); },
       true,
       unitHint,
       "Error: connecting to Jov server unix:///run/user/1000/jov/server.sock timed out after 200ms\n" + hint + "\n",
       4},
      {"timeout while ssh may prompt shows the real failure",
       {"--timeout", "200ms", "-S", "ssh://build.example", "__test", "connect"},
       [] { return base::New("ssh: permission denied (publickey)"); },
       true,
       [](App& app) { app.sshPromptFunc = [] { return 1; }; },
       "Error: ssh: permission denied (publickey)\n",
       4},
      {"timeout whose chain holds the deadline is a timeout even when ssh may prompt",
       {"--timeout", "200ms", "-S", "ssh://build.example", "__test", "connect"},
       [] { return base::Errorf("ssh: {}", base::ErrDeadlineExceeded); },
       true,
       [](App& app) { app.sshPromptFunc = [] { return 1; }; },
       "Error: connecting to Jov server ssh://build.example timed out after 200ms; increase --timeout: context "
       "deadline exceeded\n",
       4},
      {"server elsewhere",
       {"-S", "/tmp/asked.sock", "__test", "connect"},
       [] {
         // The running server's path holds a space to show both ways of writing it: escaped as
         // my%20dir in the endpoint, and in single quotes in the -S argument the user is told to
         // type.
         return base::MakeError<lc::ServerElsewhereError>(MustEndpoint("/tmp/asked.sock"),
                                                          MustEndpoint("/tmp/my dir/server.sock"), "", base::New("x"));
       },
       false,
       nullptr,
       "Error: no Jov server is running at unix:///tmp/asked.sock, but one of yours is running at "
       "unix:///tmp/my%20dir/server.sock.\nTo use that server, add -S '/tmp/my dir/server.sock' to the command.\n",
       4},
  };
  // Each row runs a whole command with a null fake, since the injected seam answers in place of a
  // server.
  for (const SeamCase& c : cases) {
    auto r = clitest::Run(nullptr, {.name = c.name, .args = c.args}, FailConnect(c.err, c.wait, c.more));
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Two rows, the revision mismatch and the failed start, leave want empty;
    // RevisionAndStartupWording checks their text by prefix and by suffix.
    if (!c.want.empty()) { EXPECT_EQ(r.err, c.want); }
  }
}

TEST(ConnectFailure, RevisionAndStartupWording) {
  auto r = clitest::Run(nullptr, {.args = {"-S", "/tmp/x.sock", "__test", "connect"}},
                        FailConnect([] { return RevisionMismatch(); }));
  EXPECT_TRUE(r.err.starts_with("Error: cannot use the server: ")) << r.err;
  // Finding the typed error in r.error shows that the new message wraps the cause and does not
  // replace it.
  EXPECT_NE(base::As<sdk::apitypes::ControlRevisionError>(r.error), nullptr);

  r = clitest::Run(nullptr, {.args = {"-S", "/run/user/1000/jov/server.sock", "__test", "connect"}},
                   FailConnect([] { return base::MakeError<lc::StartupError>(base::New("exit status 1"), ""); }, false,
                               [](App& app) {
                                 app.checkUserUnit = [](const base::Context&, std::string_view path) {
                                   EXPECT_EQ(path, "/run/user/1000/jov/server.sock");
                                   return std::optional<sdunit::Failure>(FailedUnit());
                                 };
                               }));
  EXPECT_EQ(r.status, 4);
  EXPECT_TRUE(r.err.ends_with("\n" + FailedUnit().Hint() + "\n")) << r.err;
  EXPECT_NE(base::As<lc::StartupError>(r.error), nullptr) << "the rewording keeps its cause";
}

TEST(Connect, WhatReachingAServerLogsShowsAtVerbose) {
  // A held host change the home refused is logged on the way; -v shows it.
  auto logging = [](App& app) {
    // The warning goes to the logger found in the connect context, so the test also proves that
    // the run puts its own logger there before it connects.
    app.connectServerFunc = [](const base::Context& ctx, const home::HostsConfig&,
                               std::string_view) -> base::Result<lc::Connection> {
      base::LoggerFrom(ctx).Warn("the home refused a held change of a host, which is dropped", {"host", "attic"});
      return base::Unexpected(base::New("no route"));
    };
  };
  auto r = clitest::Run(nullptr, {.args = {"-v", "-S", "studio", "__test", "connect"}}, logging);
  EXPECT_NE(r.err.find("WARN the home refused a held change of a host, which is dropped host=attic\n"),
            std::string::npos)
      << r.err;
  // The same failure without -v must print the error and nothing else, which the exact comparison
  // proves.
  r = clitest::Run(nullptr, {.args = {"-S", "studio", "__test", "connect"}}, logging);
  EXPECT_EQ(r.err, "Error: no route\n");
}

// The context is cancelled inside the error function, that is, during the connect. When the
// failure is worded, both "dial aborted" and the cancellation are known, and the cancellation must
// win. The timeout of 5s is far enough off that it plays no part. Status 130 is the shell's
// convention for SIGINT, 128 + 2.
TEST(ConnectFailure, InterruptIsNotReworded) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto r = clitest::Run(nullptr, {.args = {"--timeout", "5s", "__test", "connect"}, .ctx = ctx},
                        FailConnect(
                            [cancel = cancel] {
                              cancel();
                              return base::New("dial aborted");
                            }));
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.err, "Error: interrupted\n");
}

// The same failures on real sockets: nothing listening, refused autostart,
// a fake that refuses or never welcomes.
TEST(ConnectFailure, RealSockets) {
  // No test creates this socket, so a dial finds no listener and the decision about autostart is
  // reached.
  const std::string none = (std::filesystem::temp_directory_path() / "jov-connect-test-none.sock").string();
  // In the first row the environment asks for autostart while the option forbids it, so the option
  // must take precedence. In the second the runtime directory is a different one from the
  // directory of the socket, which makes the socket not a personal one.
  std::vector<clitest::Row> rows = {
      {.name = "autostart off by option",
       .args = {"--autostart=false", "-S", none, "__test", "connect"},
       .env = {{"JOV_AUTOSTART", "1"}},
       .err = "Error: no Jov server is running at " + none + ", and autostart is disabled\n",
       .status = 4},
      {.name = "socket outside the runtime directory",
       .args = {"-S", none, "__test", "connect"},
       .env = {{"XDG_RUNTIME_DIR", "/tmp/jov-connect-test-rt"}},
       .err = "Error: no Jov server is running at " + none +
              ". Jov starts a server on its own only for your personal socket, below /tmp/jov-connect-test-rt/jov, "
              "so it did not start one here.\nTo run a server of your own there, run: jov server run --listen " +
              none + "\n",
       .status = 4},
  };
  // The directory has to exist before the rows run. It is limited to its owner because that is
  // what the XDG rules ask of a runtime directory.
  std::filesystem::create_directories("/tmp/jov-connect-test-rt");
  std::filesystem::permissions("/tmp/jov-connect-test-rt", std::filesystem::perms::owner_all);
  clitest::ExpectAll(nullptr, rows);
  (void)base::RemoveTree("/tmp/jov-connect-test-rt");
}

TEST(ConnectFailure, AutostartEnvWording) {
  // The field shown is how the value appears in the error: a value that cannot be parsed is
  // quoted, and one that can is printed bare. A warning is expected for the unparsable value
  // alone.
  struct envCase {
    std::string value;
    std::string warning;
    std::string shown;
  };
  for (const envCase& c : std::vector<envCase>{
           {"maybe", "warning: JOV_AUTOSTART=\"maybe\" is not true or false, so autostart is off\n", "\"maybe\""},
           {"0", "", "0"},
           {"false", "", "false"},
       }) {
    auto r = clitest::Run(nullptr, {.args = {"__test", "connect"}, .env = {{"JOV_AUTOSTART", c.value}}});
    SCOPED_TRACE(c.value);
    EXPECT_EQ(r.status, 4);
    // The default socket's directory depends on the environment of the run, so the path is checked
    // by its first slash and by its ending, not as a whole.
    ASSERT_TRUE(r.err.starts_with(c.warning + "Error: no Jov server is running at /")) << r.err;
    EXPECT_TRUE(r.err.ends_with("/jov/server.sock, and JOV_AUTOSTART=" + c.shown + " turns autostart off\n")) << r.err;
    // The search starts after the expected warning. For "maybe" it finds a second warning; for "0"
    // and "false" the expected text is empty, so it starts at 0 and finds any warning at all.
    EXPECT_EQ(r.err.find("warning:", c.warning.size()), std::string::npos) << "one warning only";
  }
}

TEST(ConnectFailure, FakeRefusesOrNeverWelcomes) {
  // The refusal comes as an HTTP status with a JSON body, and the text of its error member is what
  // the user reads.
  clitest::Fake refuses({.refuseStatus = 403, .refuseBody = R"({"error":"not allowed here"})"});
  clitest::Expect(&refuses, {.args = {"__test", "connect"},
                             .err = "Error: server refused the connection: not allowed here\n",
                             .status = 4});
  // Here the refusal is a close status with a reason. The words must come out in the same form as
  // for the HTTP refusal.
  clitest::Fake closes({.closeStatus = 1008, .closeReason = "account blocked"});
  clitest::Expect(&closes, {.args = {"__test", "connect"},
                            .err = "Error: server refused the connection: account blocked\n",
                            .status = 4});
  // This fake accepts the connection but never sends the welcome, so the deadline has to cover the
  // handshake as well as the dial.
  clitest::Fake silent({.noWelcome = true});
  const std::string ep = "unix://" + silent.SocketPath();
  clitest::Expect(&silent, {.args = {"--timeout", "300ms", "-S", silent.SocketPath(), "__test", "connect"},
                            .err = "Error: connecting to Jov server " + ep +
                                   " timed out after 300ms; increase --timeout: context deadline exceeded\n",
                            .status = 4});
  // Without -S the endpoint comes from the environment, and the message starts with JOV_SERVER so
  // the user knows which setting to change. The first run, which names the same socket with -S,
  // has no such prefix.
  clitest::Expect(&silent, {.name = "chosen by JOV_SERVER",
                            .args = {"--timeout", "300ms", "__test", "connect"},
                            .err = "Error: JOV_SERVER: connecting to Jov server " + ep +
                                   " timed out after 300ms; increase --timeout: context deadline exceeded\n",
                            .status = 4});
}

TEST(Connect, SendsClientInfoAndInstallsTheInvoker) {
  clitest::Fake fake;
  auto r = clitest::Expect(&fake, {.args = {"__test", "call", "session.list"},
                                   .replies = {{"session.list", R"({"sessions":[]})"}},
                                   .requests = {{{"session.list", ""}}},
                                   .out = "{\"sessions\":[]}\n"});
  // One command makes exactly one connection, and its hello must carry the client information.
  ASSERT_EQ(fake.Hellos().size(), 1u);
  EXPECT_NE(fake.Hellos()[0].find(R"("client":{"kind":"cli","platform":"linux","name":"jov")"), std::string::npos)
      << fake.Hellos()[0];
  // Shows that the command ended the connection with a close status and did not just drop the
  // link.
  EXPECT_EQ(fake.LastClientClose(), 1000);
}

// homeError takes the command's context, the context of the limited connect, a phrase for what was
// being done, and the failure. The four calls cross two questions: whether the limit has passed,
// and whether the error is an UnreachableError.
TEST(Connect, HomeFailures) {
  App app;
  base::BufferWriter out, err;
  app.Stdout = &out;
  app.Stderr = &err;
  app.World = std::make_shared<FakeWorld>();
  app.RequestTimeout = std::chrono::milliseconds(100);
  home::Record rec;
  rec.Endpoint = "ssh://far";
  auto unreachable = [&] { return base::MakeError<home::UnreachableError>(rec, "ssh://far", base::New("refused")); };
  // A limit of one nanosecond, waited for, gives a context that has certainly expired, so the test
  // does not depend on timing.
  auto [passed, stop] = base::WithTimeout(base::Background(), std::chrono::nanoseconds(1));
  passed.Done().Wait();
  const base::Context live = base::Background();

  base::Error e = app.homeError(live, live, "connecting to the home", unreachable());
  EXPECT_EQ(ExitStatus(e), 4);
  EXPECT_EQ(e.message(), "home ssh://far is unreachable: refused");
  e = app.homeError(live, live, "connecting to the home", base::New("bad home.json"));
  EXPECT_EQ(ExitStatus(e), 1);
  // The expired limit changes the words but not the status: an error that does not say the home is
  // unreachable stays at 1.
  e = app.homeError(live, passed, "connecting to the home", base::New("slow"));
  EXPECT_EQ(ExitStatus(e), 1);
  EXPECT_EQ(e.message(), "connecting to the home timed out after 100ms; increase --timeout: context deadline exceeded");
  // With both conditions true the status stays 4, and the message can name the endpoint because
  // the error's record holds it.
  e = app.homeError(live, passed, "connecting to the home", unreachable());
  EXPECT_EQ(ExitStatus(e), 4);
  EXPECT_EQ(e.message(),
            "connecting to the home at ssh://far timed out after 100ms; increase --timeout: context deadline exceeded");
  stop();
}

TEST(Connect, ShellQuoteAndUnits) {
  EXPECT_EQ(shellQuote("/run/user/1000/jov/server.sock"), "/run/user/1000/jov/server.sock");
  // The space forces the quotes. Inside single quotes a POSIX shell leaves backslashes alone, so
  // they are not doubled.
  EXPECT_EQ(shellQuote("C:\\Program Files\\jov"), "'C:\\Program Files\\jov'");
  // A single quote cannot be escaped within single quotes, so the word is closed, an escaped quote
  // is added, and the word is opened again: 'it' then \' then 's'.
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  // An empty word has to be written as a pair of quotes, or the shell would drop the argument.
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(systemdUnitFor("/run/jov/server.sock", "linux"), "jov.service");
  // The path is normalized before it is compared: the doubled slash and the "." go away, leaving
  // /run/jov/login-server.sock.
  EXPECT_EQ(systemdUnitFor("/run//jov/./login-server.sock", "linux"), "jov-login-server.service");
  EXPECT_EQ(systemdUnitFor("/run/jov/server.sock", "windows"), "");
  EXPECT_EQ(systemdUnitFor("/run/jov/other.sock", "linux"), "");

  // For a socket that belongs to a system unit the advice is to start that unit. RealSockets shows
  // the other case, where the advice is to run a server with --listen.
  lc::AutostartRefusedError refusal(MustEndpoint("/run/jov/server.sock"), "/run/user/7/jov", base::New("refused"));
  EXPECT_EQ(refusedAutostartError(refusal, base::New("x"), "linux").message(),
            "no Jov server is running at /run/jov/server.sock. Jov starts a server on its own only for your personal "
            "socket, below /run/user/7/jov, so it did not start one here.\nThis is the socket of the system service. "
            "To start it, run: sudo systemctl start jov.service");
}

TEST(Connect, LocalServerError) {
  lc::NoPersonalServerError shared;
  shared.Endpoint = MustEndpoint("/run/user/7/jov/server.sock");
  shared.Shared = MustEndpoint("/run/jov/server.sock");
  shared.SharedDir = "/run/jov";
  base::Error err = localServerError(base::MakeError<lc::NoPersonalServerError>(shared));
  EXPECT_EQ(ExitStatus(err), 1);
  EXPECT_TRUE(err.message().ends_with("\nTo use the shared server, add -S /run/jov/server.sock to the command, or set "
                                      "JOV_SERVER=/run/jov/server.sock in your shell profile."))
      << err.message();
  // Once access is denied, the message can no longer offer a ready command and names the shared
  // directory, here with a space so that the quoting shows.
  shared.SharedDenied = true;
  shared.SharedDir = "/run/jov shared";
  err = localServerError(base::MakeError<lc::NoPersonalServerError>(shared));
  EXPECT_TRUE(err.message().ends_with(
      "\nOnce you have joined, add -S with the path of the shared server's socket in '/run/jov shared' to the "
      "command."))
      << err.message();
  // An error that already carries an exit status keeps it; 1 is used just when there is none.
  EXPECT_EQ(ExitStatus(localServerError(withExitStatus(3, base::New("x")))), 3);
}

TEST(Connect, AutostartFactoryGetsVerbosity) {
  App app;
  app.World = std::make_shared<FakeWorld>();
  // Verbosity is passed on as one --verbose for each level. Two levels fill args[1] and args[2],
  // before the subcommand "server".
  app.Verbose = 2;
  auto cmd = app.autostartCommandFactory()(MustEndpoint("/tmp/a.sock"), true);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->args.front(), "jov");
  EXPECT_EQ(cmd->args[1], "--verbose");
  EXPECT_EQ(cmd->args[2], "--verbose");
  EXPECT_EQ(cmd->args[3], "server");
}

}  // namespace
}  // namespace internal::cli
