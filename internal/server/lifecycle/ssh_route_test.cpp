/*
 * Checks how ssh routes are made, shared, closed and described to the person running a command.
 * Routes come from routeFor, which takes the process-wide options set by SetSSHOptions at the time
 * a route is made, and CloseSSHTunnels forgets the routes and closes the askpass bridge. Because
 * that state is shared by the whole process, the fixture resets it around its tests. The remaining
 * tests feed hand-built ssh failures through sshConnectError, hostFailure and the error types and
 * compare the resulting text, mostly word for word, so a change of wording in the code under test
 * has to be repeated here.
 */
#include "internal/server/lifecycle/ssh_route.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "internal/server/lifecycle/ssh_login.h"
#include "internal/sshaskpass/sshaskpass.h"
#include "internal/sshconfig/sshconfig.h"

namespace internal::server::lifecycle {
namespace {

Endpoint MustSSH(const std::string& text) {
  auto ep = ParseEndpoint(text);
  EXPECT_TRUE(ep) << ep.error().message();
  return ep ? *ep : Endpoint();
}

// The destination is fixed, so it can differ from the endpoint under test. A port that shows up in
// a message, such as the 2222 in HintsDependOnWhetherSshCouldAsk, therefore came from the endpoint
// and not from this error.
base::Error SSHFailure(sshtunnel::Kind kind, std::string detail, std::vector<std::string> lines = {}) {
  return sshtunnel::NewError(kind, "ssh://ann@box", std::move(detail), std::move(lines), {});
}

// Gives the RemoteError itself, the form that hostFailure, remoteMessage and stoppedByGodebug are
// called with. Where a test needs a base::Error, it wraps the value with base::MakeError.
sshtunnel::RemoteError Remote(int code, std::vector<std::string> lines) {
  return sshtunnel::RemoteError("ssh://ann@box", code, std::move(lines));
}

// Every test starts and ends with no routes and default options.
class SSHRouteTest : public ::testing::Test {
 protected:
  // Tunnels are closed before the options are replaced, because CloseSSHTunnels closes the askpass
  // bridge that the current options hold.
  void SetUp() override {
    (void)CloseSSHTunnels();
    SetSSHOptions({});
  }
  // Same order as in SetUp, so that the close still sees the options the test installed. Its
  // result is dropped because a bridge may fail to close on purpose, as FakeAskpass does.
  void TearDown() override {
    (void)CloseSSHTunnels();
    SetSSHOptions({});
  }
};

// A route copies the options when it is made, so a later SetSSHOptions reaches new routes but not
// existing ones. The two ssh paths make it visible which options a route got.
TEST_F(SSHRouteTest, ARouteKeepsTheOptionsOfItsMaking) {
  const Endpoint a = MustSSH("ssh://ann@box/run/jov.sock");
  SetSSHOptions({.SSHPath = "/first/ssh"});
  auto r = routeFor(a);
  EXPECT_EQ(r->opts.SSHPath, "/first/ssh");
  EXPECT_EQ(r->socket(), "/run/jov.sock");
  EXPECT_EQ(r->source, sshSocketSource::kEndpoint);
  EXPECT_EQ(r->host(), "ann@box");
  EXPECT_EQ(routeFor(a), r) << "one route per endpoint text";

  // The route for a already exists and keeps /first/ssh. The route for the other host is made
  // after this call and gets /second/ssh; its endpoint names no path, so its socket is empty and
  // has no source.
  SetSSHOptions({.SSHPath = "/second/ssh"});
  EXPECT_EQ(routeFor(a)->opts.SSHPath, "/first/ssh");
  auto b = routeFor(MustSSH("ssh://ann@other"));
  EXPECT_EQ(b->opts.SSHPath, "/second/ssh");
  EXPECT_EQ(b->socket(), "");
  EXPECT_EQ(b->source, sshSocketSource::kNone);

  // Closing forgets every route; the next dial starts from scratch.
  EXPECT_FALSE(CloseSSHTunnels());
  // The test still holds the old route, so it can see that closing marked it. A holder of a route
  // can find it closed at a later time and has to ask routeFor for a new one.
  EXPECT_TRUE(r->closed);
  auto fresh = routeFor(a);
  EXPECT_NE(fresh, r);
  EXPECT_FALSE(fresh->closed);
  // The new route takes the options in force now, not those of the route it replaces.
  EXPECT_EQ(fresh->opts.SSHPath, "/second/ssh");
}

TEST_F(SSHRouteTest, CloseRemovesThePrivateDirectoryAndClosesStdioConnections) {
  char tmpl[] = "/tmp/jov-route-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The subdirectory makes the private directory non-empty, so a plain rmdir would fail and the
  // removal has to be recursive.
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
  // A login connection that does nothing but count its closes. The count lives outside the object,
  // because the connections are handed to the route's set and the test keeps no pointer to them.
  struct CountingConn final : sshtunnel::LoginConn {
    std::atomic<int>* closes;
    explicit CountingConn(std::atomic<int>* c) : closes(c) {}
    base::Error Close() override {
      ++*closes;
      return {};
    }
    sshtunnel::Addr LocalAddr() const override { return {}; }
    sshtunnel::Addr RemoteAddr() const override { return {}; }
    bool LoggedIn() const override { return true; }
    // The stream is at its end from the start, and writes claim to take all their bytes, so
    // nothing can block on this connection.
    base::IOResult Read(std::span<char>) override { return {0, base::ErrEOF}; }
    base::IOResult Write(std::string_view d) override { return {d.size(), {}}; }
    base::Error SetDeadline(sshtunnel::Deadline) override { return {}; }
    base::Error SetReadDeadline(sshtunnel::Deadline) override { return {}; }
    base::Error SetWriteDeadline(sshtunnel::Deadline) override { return {}; }
  };
  std::atomic<int> closes{0};
  auto r = routeFor(MustSSH("ssh://ann@box"));
  {
    // The route's fields are filled under its mutex, and the inner scope releases it before
    // close() is called.
    std::lock_guard lock(r->mu);
    r->privateDir = dir;
    r->stdioConns.insert(std::make_shared<CountingConn>(&closes));
    r->stdioConns.insert(std::make_shared<CountingConn>(&closes));
  }
  // A base::Error converts to true when it holds an error, so EXPECT_FALSE here means that closing
  // succeeded.
  EXPECT_FALSE(r->close());
  EXPECT_EQ(closes.load(), 2);
  EXPECT_NE(::access(dir.c_str(), F_OK), 0) << "the private directory is gone";
  EXPECT_TRUE(r->closed);
}

TEST_F(SSHRouteTest, HintsDependOnWhetherSshCouldAsk) {
  const Endpoint ep = MustSSH("ssh://ann@box:2222");
  const base::Error auth = SSHFailure(sshtunnel::KindAuthentication, "Permission denied (publickey)",
                                      {"ann@box: Permission denied (publickey)."});
  const base::Error hostKey = SSHFailure(sshtunnel::KindHostKey, "Host key verification failed.");

  // Nobody could be asked: the hints say what to do instead.
  base::Error e = sshConnectError(base::Errorf("dialing: {}", auth), ep);
  // base::As looks through wrapping for an error of the given type and yields null when there is
  // none, hence the ASSERT before the pointer is used.
  const auto* ce = base::As<SSHConnectError>(e);
  ASSERT_NE(ce, nullptr) << e.message();
  EXPECT_EQ(ce->Hint(),
            "ssh could not ask for a passphrase or password here. Add the key to ssh-agent with ssh-add, or run the "
            "command in a terminal");
  // The message is built as endpoint prefix, failure, newline, hint. The two checks pin both ends
  // and leave the ssh text in the middle free.
  EXPECT_TRUE(e.message().starts_with("connecting to Jov server ssh://ann@box:2222: ")) << e.message();
  EXPECT_TRUE(e.message().ends_with("\n" + ce->Hint())) << e.message();
  // Turning the failure into an SSHConnectError must keep the cause reachable, so that callers can
  // still test for its kind.
  EXPECT_TRUE(base::Is(e, sshtunnel::ErrAuthentication));

  // This failure is passed without a wrapper, unlike the one above; both forms must be recognised.
  e = sshConnectError(hostKey, ep);
  ce = base::As<SSHConnectError>(e);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Hint(),
            "ssh could not ask whether to trust the host's key here. Run \"ssh ssh://ann@box:2222\" once in a "
            "terminal to check and accept it, or run the command in a terminal");

  // A route whose ssh asks on the terminal gets no hint; the route's
  // options are the ones that count.
  SetSSHOptions({.Prompt = sshtunnel::TerminalPrompt{}});
  (void)routeFor(ep);
  // The route was made while a terminal prompt was set, and the options are cleared afterwards. If
  // sshConnectError looked at the current options instead of the route's, it would see no way to
  // ask and give the hint about ssh-agent again.
  SetSSHOptions({});
  e = sshConnectError(auth, ep);
  ce = base::As<SSHConnectError>(e);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Hint(), "");
  // A refused connection has nothing to do with questions, so there is no hint even though the
  // second argument says that ssh could not ask.
  EXPECT_EQ(sshHint(*base::As<sshtunnel::Error>(SSHFailure(sshtunnel::KindConnect, "Connection refused")), false,
                    "ssh://box"),
            "");
}

// A changed key is refused whether or not ssh could ask, so its hint comes
// either way, and names the command that forgets the old key: ssh's own
// when it printed one, else one built for the destination.
TEST_F(SSHRouteTest, AChangedHostKeyHintsAtForgettingTheOldKey) {
  // Sample output in which ssh gives its own removal command on the line after "remove with:". The
  // hint must carry that command without the leading spaces.
  const std::vector<std::string> printed = {
      "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@",
      "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @",
      "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@",
      "Offending ED25519 key in /home/ann/.ssh/known_hosts:3",
      "  remove with:",
      "  ssh-keygen -f \"/home/ann/.ssh/known_hosts\" -R \"[127.0.0.1]:2222\"",
      "Host key for [127.0.0.1]:2222 has changed and you have requested strict checking.",
      "Host key verification failed."};
  // The part of the hint that the changed-key cases share. It stops inside the quoted ssh command,
  // and the loop adds the destination and then the removal command.
  const std::string advice =
      "The host's key has changed since ssh recorded it, and ssh refuses a changed key. Someone may be intercepting "
      "the connection, or the host was reinstalled or given a new key. If the change is expected, forget the old key "
      "with the command below, then run \"ssh ";
  // One failure and the hint expected for it. questions is passed on to sshHint and says whether
  // ssh could ask the person.
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string destination;
    bool questions;
    std::string remove;  // empty: no changed-key hint
  } cases[] = {
      {"ssh's own command", printed, "ssh://ann@127.0.0.1:2222", false,
       "ssh-keygen -f \"/home/ann/.ssh/known_hosts\" -R \"[127.0.0.1]:2222\""},
      {"with a terminal too", printed, "ssh://ann@127.0.0.1:2222", true,
       "ssh-keygen -f \"/home/ann/.ssh/known_hosts\" -R \"[127.0.0.1]:2222\""},
      {"built, other port", {printed[1], printed.back()}, "ssh://ann@box:2222", false, "ssh-keygen -R '[box]:2222'"},
      {"built, default port", {printed[1], printed.back()}, "ssh://box:22/run/s.sock", false, "ssh-keygen -R box"},
      {"built, no port", {printed[1], printed.back()}, "ssh://ann@box", false, "ssh-keygen -R box"},
      {"built, IPv6", {printed[1], printed.back()}, "ssh://[::1]:2200", false, "ssh-keygen -R '[::1]:2200'"},
      {"unknown key", {"Host key verification failed."}, "ssh://box", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The kind is KindHostKey in all rows, so a changed key can be told from an unknown one just
    // by the printed lines.
    base::Error e = sshtunnel::NewError(sshtunnel::KindHostKey, c.destination, "", c.lines, {});
    const auto* se = base::As<sshtunnel::Error>(e);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->HostKeyChanged(), !c.remove.empty());
    const std::string hint = sshHint(*se, c.questions, c.destination);
    // The unknown key row has questions set to true: ssh can put the question itself, so no advice
    // is needed.
    if (c.remove.empty()) {
      EXPECT_EQ(hint, "");
      continue;
    }
    EXPECT_EQ(hint, advice + sshconfig::DestinationCommandLine(c.destination) +
                        "\" to check and accept the new one:\n  " + c.remove);
    // "once in a terminal" belongs to the hint for an unknown key, which would be wrong advice
    // here, since ssh refuses a changed key without asking.
    EXPECT_EQ(hint.find("once in a terminal"), std::string::npos) << hint;
  }
}

// A host's jov that does not know `server start` (or its flags) is too old;
// asking the person to run that command there would fail the same way.
TEST_F(SSHRouteTest, AnOldJovOnTheHostIsCalledTooOld) {
  const Endpoint ep = MustSSH("ssh://ann@box");
  // The detail alone selects the text. The "unknown command" and "unknown flag" details lead to
  // the advice to install a current jov; "permission denied" gets the ordinary advice to start a
  // server.
  struct Case {
    std::string detail;
    std::string want;
  } cases[] = {
      {"unknown command \"start\" for \"jov server\"",
       "the jov on ann@box is too old to start a server (unknown command \"start\" for \"jov server\"); run \"jov "
       "server install ssh://ann@box\" to install a current jov there"},
      {"unknown flag: --json", "the jov on ann@box is too old to start a server (unknown flag: --json); run \"jov server "
                               "install ssh://ann@box\" to install a current jov there"},
      {"permission denied", "no Jov server is running on ann@box (permission denied); start one there with \"jov server "
                            "start\", or run \"jov server install\" there so that one starts at boot and when needed"},
  };
  for (const auto& c : cases) {
    // The empty second argument is the socket path; without one the text has no "at ..." part.
    // HostFailureTellsAMissingServerFromAFailedShell shows the form with a path.
    EXPECT_EQ(base::MakeError<SSHNoServerError>(ep, "", c.detail, base::Error()).message(), c.want);
  }
}

// Walks through the outcomes of sshConnectError: the route's own errors, dropped logins, stalled
// or canceled logins, and everything else. Each outcome has its own wrapping, so an error that
// lands in the wrong branch shows up as different text.
TEST_F(SSHRouteTest, ConnectErrorsInTheirOrder) {
  const Endpoint ep = MustSSH("ssh://ann@box");

  // The route's own errors come back bare, however deep.
  base::Error noServer = base::MakeError<SSHNoServerError>(ep, "", "", base::Error());
  base::Error got = sshConnectError(base::Errorf("a: {}", base::Errorf("b: {}", noServer)), ep);
  // Equal messages mean that the "a: " and "b: " wrappers are gone and that no "connecting to Jov
  // server" prefix was added.
  EXPECT_EQ(got.message(), noServer.message());
  EXPECT_NE(base::As<SSHNoServerError>(got), nullptr);

  // A login dropped on every try: the MaxStartups hint.
  base::Error dropped = base::MakeError<sshLoginDroppedError>(
      3, SSHFailure(sshtunnel::KindConnect, "Connection closed by 192.0.2.1 port 22"));
  got = sshConnectError(dropped, ep);
  const auto* ce = base::As<SSHConnectError>(got);
  ASSERT_NE(ce, nullptr);
  // The hint comes from the sshLoginDroppedError wrapper. A plain KindConnect failure gets none,
  // as the last check of HintsDependOnWhetherSshCouldAsk shows.
  EXPECT_EQ(ce->Hint(), kSSHMaxStartupsHint);
  EXPECT_TRUE(got.message().starts_with("connecting to Jov server ssh://ann@box: ssh could not connect"))
      << got.message();

  // A login that stalled on a question nobody saw: the printed block, then
  // the closing advice.
  base::Error stopped = sshtunnel::Stopped("ssh://ann@box", {"Visit https://login.example/abc to sign in"},
                                           base::ErrDeadlineExceeded);
  got = sshConnectError(stopped, ep);
  ce = base::As<SSHConnectError>(got);
  ASSERT_NE(ce, nullptr) << got.message();
  // LoginStalled() lets callers recognise this case without comparing text.
  EXPECT_TRUE(ce->LoginStalled());
  // The whole message is compared because its layout matters: what ssh printed stands on lines of
  // its own, indented by two spaces, so that a link in it is easy to find.
  EXPECT_EQ(got.message(),
            "connecting to Jov server ssh://ann@box: ssh did not finish in time\n"
            "ssh printed:\n"
            "  Visit https://login.example/abc to sign in\n"
            "If the host asks you to do something, such as open a link, do that and try again");
  // Stopped takes the reason as its last argument. A cancellation reads "canceled before ssh
  // finished" where a deadline reads "did not finish in time".
  got = sshConnectError(sshtunnel::Stopped("ssh://ann@box", {"waiting"}, base::ErrCanceled), ep);
  ASSERT_NE(base::As<SSHConnectError>(got), nullptr);
  // Failure() is the sentence alone. The printed line "waiting" is not part of it.
  EXPECT_EQ(base::As<SSHConnectError>(got)->Failure(),
            "connecting to Jov server ssh://ann@box: canceled before ssh finished");

  // Anything else is wrapped with the endpoint.
  EXPECT_EQ(sshConnectError(base::New("boom"), ep).message(), "connecting to Jov server ssh://ann@box: boom");
  // The RemoteError is found under its wrapper and reported in its own words, so "x: " does not
  // appear in the result.
  got = sshConnectError(base::Errorf("x: {}", base::MakeError<sshtunnel::RemoteError>("ssh://ann@box", 3,
                                                                                      std::vector<std::string>{})),
                        ep);
  EXPECT_EQ(got.message(), "connecting to Jov server ssh://ann@box: command on ssh://ann@box exited with status 3");
}

// hostFailure sorts a failed remote command into "jov ran and found no server" or "the command
// itself failed". The advice differs, so mixing them up would tell someone to start a server when
// the shell was at fault.
TEST_F(SSHRouteTest, HostFailureTellsAMissingServerFromAFailedShell) {
  auto r = routeFor(MustSSH("ssh://ann@box"));
  base::Error e = r->hostFailure("/run/jov.sock", Remote(1, {"warning: x", "Error: no server is listening"}));
  const auto* ns = base::As<SSHNoServerError>(e);
  ASSERT_NE(ns, nullptr) << e.message();
  // The detail is the "Error: " line without its prefix; the warning printed before it is skipped.
  EXPECT_EQ(ns->Detail, "no server is listening");
  EXPECT_EQ(e.message(),
            "no Jov server is running at /run/jov.sock on ann@box (no server is listening); start one there with \"jov "
            "server start\", or run \"jov server install\" there so that one starts at boot and when needed");
  // The remote error stays attached as the cause, so its exit status and output are not lost.
  EXPECT_NE(base::As<sshtunnel::RemoteError>(ns->Err), nullptr);

  // There is no "Error: " line here, so the failure counts as one of the host command, and the
  // last printed line is quoted.
  e = r->hostFailure("", Remote(2, {"sh: 1: syntax error", "sh: bad substitution"}));
  const auto* hc = base::As<SSHHostCommandError>(e);
  ASSERT_NE(hc, nullptr) << e.message();
  EXPECT_FALSE(hc->Windows);
  EXPECT_EQ(e.message(),
            "a command that Jov ran on ann@box to reach its server failed with exit status 2: sh: bad substitution");
  {
    // noSh is what makes hostFailure report a Windows host, as the check after this block shows.
    // It is set under the route's mutex, which is released before the call.
    std::lock_guard lock(r->mu);
    r->noSh = true;
  }
  EXPECT_TRUE(base::As<SSHHostCommandError>(r->hostFailure("", Remote(2, {})))->Windows);
}

// A plain TEST, so the fixture's SetUp and TearDown do not run. The rows build the errors directly
// and need no route.
TEST(SSHRouteTextTest, EveryErrorText) {
  const Endpoint ep = MustSSH("ssh://ann@box:2200");
  // It starts with "fatal error:" and names GODEBUG, the combination that brings in the extra
  // explanation in the two GODEBUG rows.
  const std::string godebug = "fatal error: invalid GODEBUG setting";
  struct Case {
    std::string name;
    base::Error err;
    std::string want;
  };
  // The last argument of SSHHostCommandError marks a Windows host and changes where the text says
  // GODEBUG is set. SSHJovNotFoundError takes two flags, for a host that looks like Windows and
  // for one that may be, and has a third text when both are false. In the first GODEBUG row the
  // crash line is quoted although "x" was printed last.
  const std::vector<Case> cases = {
      {"no server on the host", base::MakeError<SSHNoServerError>(ep, "", "", base::Error()),
       "no Jov server is running on ann@box:2200; start one there with \"jov server start\", or run \"jov server "
       "install\" there so that one starts at boot and when needed"},
      {"host command, nothing printed",
       base::MakeError<SSHHostCommandError>(ep, base::MakeError<sshtunnel::RemoteError>(Remote(4, {})), false),
       "a command that Jov ran on ann@box:2200 to reach its server failed with exit status 4"},
      {"GODEBUG",
       base::MakeError<SSHHostCommandError>(ep, base::MakeError<sshtunnel::RemoteError>(Remote(2, {godebug, "x"})),
                                            false),
       "a command that Jov ran on ann@box:2200 to reach its server failed with exit status 2: " + godebug +
           ". The ssh sessions on ann@box:2200 set GODEBUG, often from /etc/environment, to a value that stops "
           "programs that read it when they start, such as jov"},
      {"GODEBUG on Windows",
       base::MakeError<SSHHostCommandError>(ep, base::MakeError<sshtunnel::RemoteError>(Remote(2, {godebug})), true),
       "a command that Jov ran on ann@box:2200 to reach its server failed with exit status 2: " + godebug +
           ". The ssh sessions on ann@box:2200 set GODEBUG, often in the user or system environment variables, to a "
           "value that stops programs that read it when they start, such as jov"},
      {"not found, Windows", base::MakeError<SSHJovNotFoundError>(ep, true, false, base::Error()),
       "jov was not found on ann@box:2200, which looks like a Windows machine: either Jov is not installed there, or "
       "its folder is not on the system PATH. Install Jov there with its Windows installer, which adds it to the "
       "system PATH, and the next ssh session finds it"},
      {"not found, possibly Windows", base::MakeError<SSHJovNotFoundError>(ep, false, true, base::Error()),
       "jov was not found on ann@box:2200: either Jov is not installed there, or it is not on the PATH that commands "
       "run over ssh get. If ann@box:2200 runs Windows, install Jov with its Windows installer, which adds it to the "
       "system PATH. Otherwise, run \"jov server install ssh://ann@box:2200\" to install Jov there from here, or set "
       "PATH in a file that the shell reads for commands run without a login shell, such as ~/.cshrc for csh"},
      {"not found", base::MakeError<SSHJovNotFoundError>(ep, false, false, base::Error()),
       "jov was not found on ann@box:2200: either Jov is not installed there, or it is not on the PATH of a "
       "non-interactive shell. To install Jov there from here, run \"jov server install ssh://ann@box:2200\". "
       "Otherwise set PATH for non-interactive shells there, for example in ~/.bashrc for bash or ~/.zshenv for zsh, "
       "since ssh runs commands without a login shell"},
      {"closed route", base::Error(ErrSSHRouteClosed), "ssh connections are closed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.want) << c.name;

  auto cmd = SSHCommand({"jov"}, MustSSH("/run/jov.sock"));
  ASSERT_FALSE(cmd);
  EXPECT_EQ(cmd.error().message(), "unix:///run/jov.sock is not an ssh:// endpoint");
}

// The first four checks give the order of preference in remoteMessage: the last "Error: " line
// without its prefix, else the first crash line in full, else the last line, else the exit status.
TEST(SSHRouteTextTest, RemoteMessagesAndSockets) {
  EXPECT_EQ(remoteMessage(Remote(1, {"Error: first", "noise", "Error: last", "tail"})), "last");
  EXPECT_EQ(remoteMessage(Remote(2, {"noise", "panic: boom", "fatal error: later", "tail"})), "panic: boom");
  EXPECT_EQ(remoteMessage(Remote(2, {"one", "two"})), "two");
  EXPECT_EQ(remoteMessage(Remote(9, {})), "exit status 9");
  EXPECT_TRUE(stoppedByGodebug(Remote(2, {"x", "fatal error: GODEBUG=foo: unknown setting"})));
  // The first crash line is the panic, and though it mentions GODEBUG it is not a "fatal error:"
  // line. The later one that would match is not considered.
  EXPECT_FALSE(stoppedByGodebug(Remote(2, {"panic: GODEBUG", "fatal error: GODEBUG"}))) << "only the first crash line";
  EXPECT_FALSE(stoppedByGodebug(Remote(2, {"GODEBUG is odd"})));

  for (std::string_view ok : {"/run/jov.sock", "/"}) EXPECT_TRUE(validSocket(ok)) << ok;
  // A socket path must be absolute and free of colons, line breaks and NUL bytes. The last entry
  // passes its length of 4 because a string_view made from the bare literal would end at the NUL
  // and test "/a" instead.
  for (std::string_view bad : {std::string_view(""), std::string_view("run/jov.sock"), std::string_view("/a:b"),
                               std::string_view("/a\nb"), std::string_view("/a\rb"), std::string_view("/a\0b", 4)}) {
    EXPECT_FALSE(validSocket(bad)) << bad;
  }
}

TEST_F(SSHRouteTest, CommandsCarryTheProcessSettingsButNotTheBridge) {
  SetSSHOptions({.Prompt = sshtunnel::TerminalPrompt{}, .SSHPath = "/opt/ssh", .Options = {"ConnectTimeout=5"}});
  auto cmd = SSHCommand({"jov", "server", "status"}, MustSSH("ssh://ann@box:2200/run/j.sock"));
  ASSERT_TRUE(cmd) << cmd.error().message();
  // The socket path is dropped from the destination and the port is kept: the command goes to the
  // host, not to the server's socket.
  EXPECT_EQ(cmd->Destination, "ssh://ann@box:2200");
  EXPECT_EQ(cmd->Args, (std::vector<std::string>{"jov", "server", "status"}));
  EXPECT_TRUE(std::holds_alternative<sshtunnel::TerminalPrompt>(cmd->Prompt));
  EXPECT_EQ(cmd->SSHPath, "/opt/ssh");
  EXPECT_EQ(cmd->Options, (std::vector<std::string>{"ConnectTimeout=5"}));
  // A one-off command gets neither login notices nor a shared connection.
  EXPECT_FALSE(cmd->WatchLogin);
  EXPECT_EQ(cmd->Share, nullptr);
}

// A bridge that fails to start, or starts, and may be a gate too.
struct FakeAskpass : SSHAskpass {
  bool fail = false;
  std::atomic<int> closes{0};
  // Fails on purpose, so that a test can see whether the error makes its way out of
  // CloseSSHTunnels.
  base::Error Close() override {
    ++closes;
    return base::New("askpass close failed");
  }
  base::Result<sshtunnel::AskpassPrompt> Start() override {
    if (fail) return base::Unexpected(base::New("no socket"));
    return sshtunnel::AskpassPrompt{.Program = "/bin/jov-askpass"};
  }
};
// Adds the gate interface to the bridge. No question is ever open, so an action runs at once and
// the result is true.
struct FakeGateAskpass final : FakeAskpass, sshQuestionGate {
  std::pair<bool, base::SignalView> Asking() override { return {false, {}}; }
  bool RunUnlessAsking(const std::function<void()>& a) override {
    a();
    return true;
  }
};

TEST_F(SSHRouteTest, ThePromptAndTheLoginWatch) {
  SSHOptions o{.Prompt = sshtunnel::TerminalPrompt{}};
  EXPECT_TRUE(std::holds_alternative<sshtunnel::TerminalPrompt>(o.effectivePrompt()));
  auto bridge = std::make_shared<FakeGateAskpass>();
  o.Askpass = bridge;
  auto p = o.effectivePrompt();
  ASSERT_TRUE(std::holds_alternative<sshtunnel::AskpassPrompt>(p));
  EXPECT_EQ(std::get<sshtunnel::AskpassPrompt>(p).Program, "/bin/jov-askpass");
  // The same options object now gives a different answer, so effectivePrompt has to call Start()
  // again on this call and cannot reuse the earlier result.
  bridge->fail = true;
  EXPECT_TRUE(std::holds_alternative<sshtunnel::TerminalPrompt>(o.effectivePrompt())) << "falls back to Prompt";

  // No notices without LoginWait or without any way to ask.
  EXPECT_FALSE(o.watchLogin("ssh://box", sshtunnel::TerminalPrompt{}));
  o.LoginWait = [](SSHLoginWait) {};
  // LoginWait is set by now, so the missing way to ask is the sole reason for the empty result.
  EXPECT_FALSE(o.watchLogin("ssh://box", sshtunnel::NoPrompt{}));
  auto w = o.watchLogin("ssh://box", sshtunnel::AskpassPrompt{});
  ASSERT_TRUE(w);
  EXPECT_NE(w(), nullptr);
  // Both results are alive while they are compared, so one cannot reuse the other's address and
  // different pointers mean different objects.
  EXPECT_NE(w(), w()) << "a new waiter per login";
  EXPECT_TRUE(o.watchLogin("ssh://box", sshtunnel::TerminalPrompt{}));
}

TEST_F(SSHRouteTest, CloseSSHTunnelsClosesTheBridgeAndJoinsErrors) {
  auto bridge = std::make_shared<FakeAskpass>();
  SetSSHOptions({.Askpass = bridge});
  (void)routeFor(MustSSH("ssh://ann@box"));
  base::Error err = CloseSSHTunnels();
  // With a single failure the joined error reads just like that failure, with nothing added.
  EXPECT_EQ(err.message(), "askpass close failed");
  EXPECT_EQ(bridge->closes.load(), 1);
}

TEST_F(SSHRouteTest, RoutesMadeWhileOptionsChangeAndTunnelsClose) {
  // Several tasks make routes, replace the options and close everything at
  // once; the lock-rank checker and the sanitizers watch.
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t, &stop] {
      for (int i = 0; i < 200 && !stop; ++i) {
        // Four threads share five endpoint texts. At i = 0 they ask for host0 to host3, and as
        // they drift apart they meet on the same routes.
        auto r = routeFor(MustSSH("ssh://ann@host" + std::to_string((t + i) % 5)));
        // Declared after r, so the lock is released before r lets go of the route. That order
        // matters because CloseSSHTunnels may have forgotten the route meanwhile, and the mutex is
        // part of it.
        std::lock_guard lock(r->mu);
        (void)r->socket();
        r->setSocket("/run/" + std::to_string(i));
      }
    });
  }
  ts.emplace_back([] {
    for (int i = 0; i < 200; ++i) SetSSHOptions({.SSHPath = "/p" + std::to_string(i)});
  });
  ts.emplace_back([] {
    // These options carry no askpass bridge, so no close error is expected, even while routes are
    // being made.
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(CloseSSHTunnels());
  });
  for (auto& t : ts) t.join();
}

TEST_F(SSHRouteTest, TheAskpassServerIsBridgeAndGate) {
  // The server needs a Prompter, but this test opens no question. If one were asked, it would get
  // an error and not wait for an answer.
  struct NeverAsked final : sshaskpass::Prompter {
    base::Result<std::string> Ask(const base::Context&, const sshaskpass::Question&) override {
      return base::Unexpected(base::New("not asked in this test"));
    }
  };
  char tmpl[] = "/tmp/jov-askpass-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // The server gets a path below the fresh temporary directory that does not exist yet.
  std::shared_ptr<sshaskpass::Server> server = sshaskpass::NewServer(
      base::Background(),
      {.Program = "/usr/bin/true", .Dir = std::string(tmpl) + "/sock", .Prompter = std::make_shared<NeverAsked>()});
  auto bridge = NewSSHAskpass(server);
  auto p = bridge->Start();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Program, "/usr/bin/true");
  // The gate is found by a cast from the bridge, as it is not part of the SSHAskpass interface. If
  // NewSSHAskpass returned an object without it, the cast would give null.
  auto gate = std::dynamic_pointer_cast<sshQuestionGate>(bridge);
  ASSERT_NE(gate, nullptr);
  EXPECT_FALSE(gate->Asking().first);
  bool ran = false;
  // ran is checked right after the call, so the action has to run before RunUnlessAsking returns
  // and not be queued for later.
  EXPECT_TRUE(gate->RunUnlessAsking([&] { ran = true; }));
  EXPECT_TRUE(ran);
  // The login watch of an askpass prompt holds notices back through it.
  SSHOptions o{.Askpass = bridge, .LoginWait = [](SSHLoginWait) {}};
  EXPECT_TRUE(o.watchLogin("ssh://box", *p));
  // The bridge is closed before the directory that holds its files is removed.
  EXPECT_FALSE(bridge->Close());
  (void)std::system(("rm -rf '" + std::string(tmpl) + "'").c_str());
}

}  // namespace
}  // namespace internal::server::lifecycle
