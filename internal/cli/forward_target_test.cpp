// The pieces of jov forward open and share: targets, where the forward is
// reached, the URL opener (with fake programs on PATH) and the choice among
// a terminal's listening ports.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/sync/context.h"
#include "internal/cli/app.h"
#include "internal/cli/errors.h"
#include "internal/cli/forward_parts.h"
#include "internal/server/lifecycle/endpoint.h"
#include "sdk/apitypes/ids.h"

namespace internal::cli {
namespace {

TEST(ForwardTargetTest, ParseTargets) {
  struct Case {
    std::string text;
    std::string host;
    uint16_t port;
    bool isURL;
    std::string url;  // or, on failure, the message
    // Rows that must parse leave this out. A failing row has to end in false, and its host, port
    // and isURL are then placeholders that the loop never reads.
    bool ok = true;
  } cases[] = {
      {"8080", "localhost", 8080, false, "http://localhost:8080"},
      {"08080", "localhost", 8080, false, "http://localhost:8080"},
      {"db:5432", "db", 5432, false, "http://db:5432"},
      {"[::1]:8080", "::1", 8080, false, "http://[::1]:8080"},
      {"http://:3000/", "localhost", 3000, true, "http://:3000/"},
      {"http://localhost:8080/app", "localhost", 8080, true, "http://localhost:8080/app"},
      {"postgres://db/app", "db", 5432, true, "postgres://db/app"},
      {"HTTPS://Example.org/x", "Example.org", 443, true, "https://Example.org/x"},
      {"ssh://[::1]", "::1", 22, true, "ssh://[::1]"},
      {"gopher://host/", "", 0, false,
       "target \"gopher://host/\": give a port; jov does not know the usual port for gopher", false},
      {"localhost:0", "", 0, false, "target \"localhost:0\": port \"0\" is not a number from 1 to 65535", false},
      {"db:+80", "", 0, false, "target \"db:+80\": port \"+80\" is not a number from 1 to 65535", false},
      {"http://h:99999/", "", 0, false,
       "target \"http://h:99999/\": port \"99999\" is not a number from 1 to 65535", false},
      {"web", "", 0, false, "target \"web\": want a URL, host:port or port", false},
      {"0", "", 0, false, "target \"0\": want a URL, host:port or port", false},
      {"65536", "", 0, false, "target \"65536\": want a URL, host:port or port", false},
      {":8080", "", 0, false, "target \":8080\": want a URL, host:port or port", false},
      {"a:b:c", "", 0, false, "target \"a:b:c\": want a URL, host:port or port", false},
      {"://x", "", 0, false, "target \"://x\": parse \"://x\": missing protocol scheme", false},
      {"/a://b", "", 0, false, "target \"/a://b\" has no scheme", false},
  };
  for (const Case& c : cases) {
    auto t = parseForwardTarget(c.text);
    if (!c.ok) {
      // The check has to be fatal, because reading error() from a target that did parse would be
      // invalid.
      ASSERT_FALSE(t.has_value()) << c.text;
      EXPECT_EQ(t.error().message(), c.url) << c.text;
      // The checks below dereference t, which holds no target on a failing row.
      continue;
    }
    // gtest evaluates the streamed text only when the assertion fails, so t.error() is not touched
    // for a row that parsed.
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->host, c.host) << c.text;
    EXPECT_EQ(t->port, c.port) << c.text;
    EXPECT_EQ(t->isURL, c.isURL) << c.text;
    EXPECT_EQ(t->url.String(), c.url) << c.text;
  }
}

// A block query cannot be told by whether parseForwardTarget fails. "08080" counts as a block
// query although that parser reads it as port 8080, and "localhost:0" does not count although that
// parser rejects it.
TEST(ForwardTargetTest, BlockQueries) {
  const std::map<std::string, bool> cases = {
      {"8080", false},       {"08080", true},      {"0", true},           {"web", true},
      {"block:1234ab", true}, {"block:", true},     {"db:5432", false},   {"http://db", false},
      {"65536", true},       {"[::1]:80", false},  {"localhost:0", false},
  };
  for (const auto& [text, block] : cases) EXPECT_EQ(isForwardBlockQuery(text), block) << text;
}

// at() puts the forward's own host and port into the target's URL and keeps the rest. The two
// later groups check which host name belongs there, first for a forward that listens on this
// machine, then for one that listens on the server.
TEST(ForwardTargetTest, WhereTheForwardIsReached) {
  // This helper and the two like it take value() unchecked, so they suit only texts that are known
  // to parse.
  auto target = [](std::string_view text) { return parseForwardTarget(text).value(); };
  EXPECT_EQ(at(target("8080"), "localhost", 9000), "http://localhost:9000");
  EXPECT_EQ(at(target("postgres://db/app"), "localhost", 53001), "postgres://localhost:53001/app");
  // User name, query and fragment survive, and the path stays in its escaped form: decoding %2F
  // would turn the one segment "a/b" into two.
  EXPECT_EQ(at(target("http://me@site:3000/a%2Fb?x=1#top"), "box", 41000), "http://me@box:41000/a%2Fb?x=1#top");
  // The host is passed without brackets and gets them in the URL, where its colons would otherwise
  // run into the port.
  EXPECT_EQ(at(target("3000"), "::1", 5000), "http://[::1]:5000");

  auto ip = [](std::string_view text) { return parseForwardBind(text).value(); };
  EXPECT_EQ(localForwardHost(ip("127.0.0.1")), "localhost");
  EXPECT_EQ(localForwardHost(ip("*")), "localhost");
  EXPECT_EQ(localForwardHost(ip("0.0.0.0")), "localhost");
  EXPECT_EQ(localForwardHost(ip("::")), "localhost");
  EXPECT_EQ(localForwardHost(ip("::1")), "::1");
  EXPECT_EQ(localForwardHost(ip("127.0.0.2")), "127.0.0.2");
  // rfind with position 0 can match only at the start, so this is a test for the prefix; the rest
  // of the message is left open.
  EXPECT_EQ(parseForwardBind("box").error().message().rfind("--bind: ", 0), 0u);

  auto endpoint = [](std::string_view text) { return server::lifecycle::ParseEndpoint(text).value(); };
  struct Case {
    std::string bind, endpoint, host;
  } cases[] = {
      {"*", "unix:///tmp/jov/server.sock", "localhost"},
      {"*", "/tmp/jov/server.sock", "localhost"},
      {"*", "ssh://box:22", "box"},
      {"0.0.0.0", "ssh://me@[2001:db8::1]", "2001:db8::1"},
      {"*", "https://jov.example.org:8443", "jov.example.org"},
      {"::", "http://10.1.2.3", "10.1.2.3"},
      {"127.0.0.1", "ssh://box", "localhost"},
      {"::1", "https://jov.example.org", "::1"},
      {"192.168.1.5", "ssh://box", "192.168.1.5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serverForwardHost(ip(c.bind), endpoint(c.endpoint)), c.host) << c.bind << " " << c.endpoint;
  }
}

// forwardPort gets the tunnel's listen addresses and needs exactly one. An empty list and a list
// of two fail with the same message, so a caller cannot tell these cases apart by the text.
TEST(ForwardTargetTest, ForwardPort) {
  EXPECT_EQ(forwardPort({"127.0.0.1:5000"}).value(), 5000);
  EXPECT_EQ(forwardPort({"[::1]:41000"}).value(), 41000);
  EXPECT_EQ(forwardPort({}).error().message(), "the tunnel does not have exactly one forward");
  EXPECT_EQ(forwardPort({"a:1", "b:2"}).error().message(), "the tunnel does not have exactly one forward");
  EXPECT_EQ(forwardPort({"/tmp/x.sock"}).error().message(),
            "the forward listens on \"/tmp/x.sock\", which has no port: address /tmp/x.sock: missing port in address");
}

// BROWSER is split into commands, and each command into words at blanks. The URL replaces %s, or
// is appended when a command has no %s, and the system's own opener comes last. So "webview
// --new-window %s:lynx" on linux gives webview with two arguments, then lynx with the URL, then
// xdg-open.
TEST(ForwardOpenerTest, Commands) {
  using cmds = std::vector<std::vector<std::string>>;
  const std::string u = "http://localhost:3000/";
  EXPECT_EQ(urlOpenCommands("linux", "webview --new-window %s:lynx", u),
            (cmds{{"webview", "--new-window", u}, {"lynx", u}, {"xdg-open", u}}));
  EXPECT_EQ(urlOpenCommands("darwin", "webview --new-window %s:lynx", u),
            (cmds{{"webview", "--new-window", u}, {"lynx", u}, {"open", u}}));
  EXPECT_EQ(urlOpenCommands("windows", "", u), (cmds{{"rundll32", "url.dll,FileProtocolHandler", u}}));
  // On windows the separator is a semicolon, so the colon in "c:d" stays part of the program name.
  // On linux and darwin the same colon would split it.
  EXPECT_EQ(urlOpenCommands("windows", "a b;c:d", u),
            (cmds{{"a", "b", u}, {"c:d", u}, {"rundll32", "url.dll,FileProtocolHandler", u}}));
  // Blank pieces and empty ones between separators add nothing.
  EXPECT_EQ(urlOpenCommands("linux", "  :: \t lynx :", u), (cmds{{"lynx", u}, {"xdg-open", u}}));
  // Every %s is the URL.
  EXPECT_EQ(urlOpenCommands("linux", "browse --url=%s --title=%s", "https://h/"),
            (cmds{{"browse", "--url=https://h/", "--title=https://h/"}, {"xdg-open", "https://h/"}}));
  // Only http and https go to BROWSER.
  EXPECT_EQ(urlOpenCommands("linux", "lynx", "postgres://localhost:5/app"),
            (cmds{{"xdg-open", "postgres://localhost:5/app"}}));
}

// Serves the environment from a map, so a test can set PATH and BROWSER without touching the
// variables of the test process.
class fwdTestWorld final : public WorldEnv {
 public:
  std::map<std::string, std::string> env;
  std::string Getenv(std::string_view name) const override {
    auto it = env.find(std::string(name));
    // An unset variable reads as empty, so code under test sees no difference between the two.
    return it == env.end() ? "" : it->second;
  }
  bool IsTerminal(const base::Writer*) const override { return false; }
  version::Info Version() const override { return {}; }
};

// PATH names just the fresh directory made in SetUp, so a browser or xdg-open installed on the
// machine is not picked up. The fake programs manage with that PATH too, since they name /bin/sh
// in full and use only shell builtins.
class ForwardOpenURLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char t[] = "/tmp/jovopen.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    world_ = std::make_shared<fwdTestWorld>();
    world_->env["PATH"] = dir_;
    // The app and the fixture share one object, which is why a test can change world_->env between
    // calls and have the next openURL see it.
    app_.World = world_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // A program on PATH that records its arguments and exits with status.
  void program(const std::string& name, int status) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary, closed at the end of this statement. The script is therefore
    // complete on disk, and no longer open for writing, before it can be run. A later run
    // overwrites the .args file, so it shows the last run only.
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" > '" << dir_ << "/" << name << ".args'\nexit " << status << "\n";
    ::chmod(path.c_str(), 0755);
  }
  // Arguments come back joined by single spaces, so their boundaries are lost. A program that
  // never ran gives an empty string, just like one run without arguments; ran() tells the two
  // apart.
  std::string argsOf(const std::string& name) {
    std::ifstream in(dir_ + "/" + name + ".args");
    std::string line;
    std::getline(in, line);
    return line;
  }
  bool ran(const std::string& name) { return std::filesystem::exists(dir_ + "/" + name + ".args"); }

  std::string dir_;
  std::shared_ptr<fwdTestWorld> world_;
  App app_;
};

TEST_F(ForwardOpenURLTest, TheFirstProgramFoundDecides) {
  program("failing", 3);
  program("good", 0);
  program("xdg-open", 0);
  const std::string u = "http://localhost:5000/";
  // A program that is not found is skipped; one that is found and fails
  // ends the attempt.
  world_->env["BROWSER"] = "missing --flag:failing %s:good";
  base::Error err = openURL(app_, base::Background(), u);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("failing: ", 0), 0u) << err.message();
  // Reading the record straight after the call relies on openURL waiting for the program, which it
  // must do anyway to report the exit status.
  EXPECT_EQ(argsOf("failing"), u);
  EXPECT_FALSE(ran("good"));
  EXPECT_FALSE(ran("xdg-open"));

  world_->env["BROWSER"] = "good --new %s";
  EXPECT_FALSE(openURL(app_, base::Background(), u));
  EXPECT_EQ(argsOf("good"), "--new " + u);

  // Not http: the system's handler.
  world_->env["BROWSER"] = "good";
  EXPECT_FALSE(openURL(app_, base::Background(), "postgres://localhost:1/db"));
  EXPECT_EQ(argsOf("xdg-open"), "postgres://localhost:1/db");

  // An interrupted command still lets the program run.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  world_->env["BROWSER"] = "good %s";
  // The port differs from the earlier calls because the .args file of the previous good run is
  // still there and would otherwise satisfy the check.
  EXPECT_FALSE(openURL(app_, ctx, "http://localhost:7/"));
  EXPECT_EQ(argsOf("good"), "http://localhost:7/");
}

TEST_F(ForwardOpenURLTest, NoneFoundAndTheReplacement) {
  world_->env["BROWSER"] = "missing1:missing2 %s";
  base::Error err = openURL(app_, base::Background(), "http://localhost:1/");
  ASSERT_TRUE(err);
  // The message lists program names without their arguments, in the order tried, with the system's
  // opener at the end.
  EXPECT_EQ(err.message(), "found none of missing1, missing2, xdg-open");

  std::string opened;
  // BROWSER still names programs that do not exist, so success below shows that openURLFunc is
  // used in place of the whole search.
  app_.openURLFunc = [&](const base::Context&, std::string_view url) {
    opened = url;
    return base::Error();
  };
  EXPECT_FALSE(openURL(app_, base::Background(), "http://localhost:2/"));
  EXPECT_EQ(opened, "http://localhost:2/");
}

// The default pid 0 matches none of the processes in these tests, so such a port ends up with an
// empty label.
blocks::terminal::ListeningPort fwdPort(uint16_t port, std::string address, int64_t pid = 0,
                                        std::string protocol = "tcp") {
  blocks::terminal::ListeningPort p;
  p.Port = port;
  p.Address = std::move(address);
  p.Pid = pid;
  p.Protocol = std::move(protocol);
  return p;
}

blocks::terminal::ProcessInfo fwdProcess(int64_t pid, std::string name, std::string argv0 = "",
                                         std::string script = "") {
  blocks::terminal::ProcessInfo p;
  p.Pid = pid;
  p.Name = std::move(name);
  p.Argv0 = std::move(argv0);
  p.Script = std::move(script);
  return p;
}

TEST(ForwardBlockTargetTest, Listeners) {
  using blocks::terminal::PortsResp;
  struct Case {
    std::string name;
    PortsResp ports;
    std::vector<blockListener> want;
  } cases[] = {
      {"every interface of both families",
       {.Status = "ok", .Ports = {fwdPort(5173, "0.0.0.0", 7), fwdPort(5173, "::", 7)}},
       {{"127.0.0.1", 5173, ""}}},
      {"IPv6 loopback only", {.Status = "ok", .Ports = {fwdPort(3000, "::1")}}, {{"::1", 3000, ""}}},
      {"one LAN address", {.Status = "ok", .Ports = {fwdPort(8000, "192.168.1.10")}}, {{"192.168.1.10", 8000, ""}}},
      {"a mapped IPv4 loopback", {.Status = "ok", .Ports = {fwdPort(8001, "::ffff:127.0.0.2")}},
       {{"127.0.0.2", 8001, ""}}},
      {"a loopback after a LAN address decides",
       {.Status = "ok", .Ports = {fwdPort(8002, "192.168.1.10"), fwdPort(8002, "127.0.0.5")}},
       {{"127.0.0.5", 8002, ""}}},
      {"an address with a zone is kept as given", {.Status = "ok", .Ports = {fwdPort(8003, "fe80::1%2")}},
       {{"fe80::1%2", 8003, ""}}},
      {"udp and port 0 are not listeners",
       {.Status = "ok", .Ports = {fwdPort(53, "127.0.0.1", 1, "udp"), fwdPort(0, "127.0.0.1", 1)}},
       {}},
      {"one port on two addresses, labelled by its first entry",
       {.Status = "ok",
        .Ports = {fwdPort(4000, "127.0.0.1", 10), fwdPort(4000, "::1", 11)},
        .Processes = {fwdProcess(10, "python3", "python3", "/srv/app/app.py"), fwdProcess(11, "other")}},
       {{"127.0.0.1", 4000, "app.py"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(blockListeners(c.ports), c.want) << c.name;

  EXPECT_EQ(blockListenerHost({}), "127.0.0.1");
  // A wildcard becomes the loopback of its own family, here "::1", and that wins over the LAN
  // address. With no addresses at all the line above expects 127.0.0.1.
  EXPECT_EQ(blockListenerHost({"::", "10.0.0.1"}), "::1");
  // The label is the last part of the script path, cut at backslashes as well as slashes. Without
  // a script argv0 is used, and without that the process name.
  EXPECT_EQ(processLabel(fwdProcess(1, "node", "node", "C:\\app\\srv.js")), "srv.js");
  EXPECT_EQ(processLabel(fwdProcess(1, "zsh", "-zsh")), "-zsh");
  EXPECT_EQ(processLabel(fwdProcess(1, "node")), "node");
}

// A choice is made only when exactly one port is left. Several ports produce a message with a
// ready command for each, and none produces a message that depends on how much the server could
// see.
TEST(ForwardBlockTargetTest, Choice) {
  using blocks::terminal::PortsResp;
  const PortsResp two = {
      .Status = "ok",
      .Ports = {fwdPort(3000, "127.0.0.1", 100), fwdPort(9229, "127.0.0.1", 101), fwdPort(9300, "::1")},
      .Processes = {fwdProcess(100, "node", "node", "/srv/app/server.js"), fwdProcess(101, "node")}};
  // Port 9300 has no process, so its line carries no label, and its IPv6 host is bracketed so that
  // the printed target can be parsed again.
  auto many = chooseBlockListener("web", two);
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().message(),
            "the programs in block \"web\" listen on 3 ports; forward one with:\n"
            "  jov forward open 127.0.0.1:3000  (server.js)\n"
            "  jov forward open 127.0.0.1:9229  (node)\n"
            "  jov forward open [::1]:9300");

  // A partial answer is good enough when it holds one port; the status matters only when nothing
  // was found.
  const PortsResp one = {.Status = "partial", .Ports = {fwdPort(5173, "::1")}};
  EXPECT_EQ(chooseBlockListener("web", one).value(), (blockListener{"::1", 5173, ""}));
  EXPECT_EQ(target(chooseBlockListener("web", one).value()).url.String(), "http://[::1]:5173");

  struct Case {
    PortsResp ports;
    std::string message;
  } none[] = {
      {{.Status = "ok"}, "no program in block \"web\" is listening on a TCP port"},
      {{.Status = "ok", .Truncated = true},
       "found no port that a program in block \"web\" listens on, but the server could not look at all of them; "
       "give the port to forward instead"},
      {{.Status = "partial"},
       "found no port that a program in block \"web\" listens on, but the server could not look at all of them; "
       "give the port to forward instead"},
      {{.Status = "something new"},
       "found no port that a program in block \"web\" listens on, but the server could not look at all of them; "
       "give the port to forward instead"},
      {{.Status = "unsupported"},
       "the server cannot list the ports of block \"web\": its program has exited, or the server cannot look for "
       "ports on its system; give the port to forward instead"},
  };
  for (const Case& c : none) {
    auto got = chooseBlockListener("web", c.ports);
    ASSERT_FALSE(got.has_value()) << c.ports.Status;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(ForwardRunPiecesTest, LabelsAndWording) {
  EXPECT_EQ(forwardClientLabel("laptop.home"), "laptop");
  EXPECT_EQ(forwardClientLabel("laptop"), "laptop");
  EXPECT_EQ(forwardClientLabel(""), "");
  // The zeroed array and the size reduced by one keep the last byte zero, so the name is
  // terminated even if gethostname cuts it short.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const sdk::apitypes::ClientInfo info = forwardClientInfo();
  // The expected value is computed from this machine's name, so the test does not depend on where
  // it runs.
  EXPECT_EQ(info.Label, forwardClientLabel(host));
  EXPECT_EQ(info.Name, "jov");
  EXPECT_EQ(forwardControlOptions().size(), 2u);

  const auto session = sdk::apitypes::ParseSessionID("session:00000000-0000-4000-8000-0000001234ab").value();
  // The flag says whether the forwards were already running, which selects "stopped" or "cannot
  // start". The session is shown by the last six digits of its ID, here 1234ab after an ellipsis.
  base::Error stopped = forwardSessionGoneError(true, session);
  EXPECT_EQ(stopped.message(), "session \u20261234ab is gone, so its forwards stopped");
  EXPECT_EQ(ExitStatus(stopped), 3);
  EXPECT_EQ(forwardSessionGoneError(false, session).message(),
            "session \u20261234ab is gone, so its forwards cannot start");
}

}  // namespace
}  // namespace internal::cli
