#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/json/json.h"
#include "base/log.h"
#include "internal/server/lifecycle/ssh_route.h"
#include "internal/sshtest/sshtest.h"

namespace internal::server::lifecycle {
namespace {

using namespace std::chrono_literals;

const std::string kMac = std::string(kSSHJovCandidates[2]);

// A host that answers remote commands by their line, as ssh sends it.
struct FakeHost {
  std::vector<std::string> lines;  // every command line run, in order
  std::function<base::Result<std::string>(const std::string& line)> answer;
};

base::Error Exit(int code, std::vector<std::string> lines) {
  return base::MakeError<sshtunnel::RemoteError>("ssh://ann@box", code, std::move(lines));
}

std::string StatusAt(const std::string& sock, bool started = false) {
  return R"({"listeners":[{"endpoint":"unix://)" + sock + R"(","addresses":[")" + sock +
         R"("],"primary":true}],"started":)" + (started ? "true" : "false") + "}";
}

struct MemStdioCache final : SSHStdioHostCache {
  std::map<std::string, SSHStdioHost> m;
  void DeleteStdioHost(const std::string& k) override { m.erase(k); }
  std::pair<SSHStdioHost, bool> LoadStdioHost(const std::string& k) override {
    auto it = m.find(k);
    if (it == m.end()) return {{}, false};
    return {it->second, true};
  }
  void StoreStdioHost(const std::string& k, const SSHStdioHost& h) override { m[k] = h; }
};
struct MemSocketCache final : SSHSocketCache {
  std::map<std::string, std::string> m;
  std::pair<std::string, bool> Load(const std::string& k) override {
    auto it = m.find(k);
    if (it == m.end()) return {"", false};
    return {it->second, true};
  }
  void Store(const std::string& k, const std::string& s) override { m[k] = s; }
};

class SSHDiscoverTest : public ::testing::Test {
 protected:
  void SetUp() override { (void)CloseSSHTunnels(); }
  void TearDown() override {
    (void)CloseSSHTunnels();
    SetSSHOptions({});
  }
  std::shared_ptr<sshRoute> Route(const std::string& text, SSHOptions o = {}) {
    auto ep = ParseEndpoint(text);
    EXPECT_TRUE(ep) << ep.error().message();
    o.SocketCache = sockets_;
    o.StdioHostCache = stdio_;
    SetSSHOptions(o);
    auto r = routeFor(*ep);
    r->seams.output = [this](const base::Context&, const sshtunnel::Command& c) -> base::Result<std::string> {
      std::string line;
      for (const auto& w : c.Args) line += (line.empty() ? "" : " ") + w;
      host_.lines.push_back(line);
      return host_.answer(line);
    };
    return r;
  }
  FakeHost host_;
  std::shared_ptr<MemSocketCache> sockets_ = std::make_shared<MemSocketCache>();
  std::shared_ptr<MemStdioCache> stdio_ = std::make_shared<MemStdioCache>();
};

TEST_F(SSHDiscoverTest, TheSecondCandidateAnswersAndIsTheOnlyOneAfterwards) {
  auto r = Route("ssh://ann@box");
  host_.answer = [](const std::string& line) -> base::Result<std::string> {
    if (line.starts_with("~/.local/bin/jov ")) return StatusAt("/run/user/1000/jov/jov.sock");
    return base::Unexpected(Exit(127, {"sh: 1: jov: not found"}));
  };
  std::lock_guard lock(r->mu);
  ASSERT_FALSE(r->discover(base::Background(), false));
  EXPECT_EQ(host_.lines, (std::vector<std::string>{"jov server status --json", "~/.local/bin/jov server status --json"}));
  EXPECT_EQ(r->jovProgram, "~/.local/bin/jov");
  EXPECT_EQ(r->socket(), "/run/user/1000/jov/jov.sock");
  EXPECT_EQ(r->source, sshSocketSource::kDiscovered);
  EXPECT_EQ(sockets_->m["ssh://ann@box"], "/run/user/1000/jov/jov.sock");
  host_.lines.clear();
  ASSERT_TRUE(r->remoteStatus(base::Background(), false));
  EXPECT_EQ(host_.lines, (std::vector<std::string>{"~/.local/bin/jov server status --json"}));
}

TEST_F(SSHDiscoverTest, NotFoundFormsAndTheMacOSCandidate) {
  struct Case {
    std::string name;
    int code;
    bool noSh;
    size_t runs;
    bool possiblyWindows;
    bool windows;
  };
  for (const Case& c : std::vector<Case>{{"127 everywhere: all three", 127, false, 3, false, false},
                                         {"1 without Error: (Windows)", 1, false, 2, true, false},
                                         {"no sh: only jov", 127, true, 1, false, true}}) {
    SCOPED_TRACE(c.name);
    (void)CloseSSHTunnels();
    host_.lines.clear();
    auto r = Route("ssh://ann@box");
    host_.answer = [&](const std::string&) -> base::Result<std::string> {
      return base::Unexpected(Exit(c.code, {"'jov' is not recognized"}));
    };
    std::lock_guard lock(r->mu);
    r->noSh = c.noSh;
    base::Error err = r->discover(base::Background(), false);
    const auto* nf = base::As<SSHJovNotFoundError>(err);
    ASSERT_NE(nf, nullptr) << err.message();
    EXPECT_EQ(host_.lines.size(), c.runs);
    EXPECT_EQ(nf->PossiblyWindows, c.possiblyWindows);
    EXPECT_EQ(nf->Windows, c.windows);
    EXPECT_NE(base::As<sshtunnel::RemoteError>(nf->Err), nullptr) << "the last failure is kept";
    if (c.runs == 3) { EXPECT_EQ(host_.lines[2], kMac + " server status --json"); }
    EXPECT_EQ(r->jovProgram, "");
  }
}

TEST_F(SSHDiscoverTest, GoldenWordsOfEveryStatusMode) {
  auto r = Route("ssh://ann@box");
  std::lock_guard lock(r->mu);
  auto line = [&](std::vector<std::string> words) {
    std::string s;
    for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
  };
  EXPECT_EQ(line(r->markedStatusCommand("", "jov", false, sshAutostartMode::kUnknown)), "jov server status --json");
  EXPECT_EQ(line(r->markedStatusCommand("", "jov", true, sshAutostartMode::kUnknown)),
            "sh -c 'case \"${JOV_AUTOSTART-}\" in \"\"|1|t|T|true|TRUE|True) GODEBUG= jov server start --json;; *) "
            "GODEBUG= jov server status --json;; esac'");
  EXPECT_EQ(line(r->markedStatusCommand("echo; ", "jov", true, sshAutostartMode::kScript)),
            "sh -c 'echo; case \"${JOV_AUTOSTART-}\" in \"\"|1|t|T|true|TRUE|True) GODEBUG= jov server start "
            "--json;; *) GODEBUG= jov server status --json;; esac'");
  EXPECT_EQ(line(r->markedStatusCommand("echo; ", "jov", true, sshAutostartMode::kAutostartStatus)),
            "jov __internal autostart-status");
  EXPECT_EQ(line(r->markedStatusCommand("", kMac, true, sshAutostartMode::kStatus)), kMac + " server status --json");
  r->posixSh = true;
  EXPECT_EQ(line(r->markedStatusCommand("echo; ", "jov", false, sshAutostartMode::kUnknown)),
            "sh -c 'echo; GODEBUG= exec jov server status --json'");
  EXPECT_EQ(line(r->markedStatusCommand("", kMac, false, sshAutostartMode::kUnknown)),
            "sh -c 'GODEBUG= exec ~/\"Library/Application Support/com.brindlewharf.jov/JovServer/Versions/Current/Jov "
            "Server.app/Contents/MacOS/jov\" server status --json'");
  EXPECT_EQ(line(r->jovCommandAfter("", {"C:\\jov.exe", "server"})), "C:\\jov.exe server")
      << "a backslash is never wrapped";
  r->namedPipe = true;
  EXPECT_EQ(line(r->jovCommandAfter("", {"jov", "server"})), "jov server");

  // An endpoint that names the socket always asks that socket, and never
  // runs the script.
  auto s = Route("ssh://ann@box/run/it's.sock");
  std::lock_guard slock(s->mu);
  for (bool autostart : {false, true}) {
    EXPECT_EQ(line(s->markedStatusCommand("", "jov", autostart, sshAutostartMode::kUnknown)),
              "jov -S '/run/it'\\''s.sock' server status --json");
  }
}

TEST_F(SSHDiscoverTest, TheLoginWatchGetsAStartMarker) {
  auto r = Route("ssh://ann@box", {.Prompt = sshtunnel::TerminalPrompt{}, .LoginWait = [](SSHLoginWait) {}});
  std::lock_guard lock(r->mu);
  auto cmd = r->statusRun("jov", true, sshAutostartMode::kScript);
  ASSERT_TRUE(cmd.WatchLogin);
  EXPECT_EQ(cmd.StartMarker, "\n");
  EXPECT_TRUE(cmd.Args.at(2).starts_with("'echo; case ")) << cmd.Args.at(2);
  // A command that is not sh gets no marker.
  cmd = r->statusRun("jov", false, sshAutostartMode::kUnknown);
  EXPECT_EQ(cmd.StartMarker, "");
  EXPECT_EQ(cmd.Args.at(0), "jov");
}

TEST_F(SSHDiscoverTest, PromptsOptionsAndTimeouts) {
  auto r = Route("ssh://ann@box", {.Prompt = sshtunnel::TerminalPrompt{}, .Options = {"Compression=yes"}});
  EXPECT_EQ(r->options(), (std::vector<std::string>{"Compression=yes"}));
  r->setConnectTimeout(1500ms);
  r->setConnectTimeout(9s);
  EXPECT_EQ(r->options(), (std::vector<std::string>{"Compression=yes", "ConnectTimeout=2"}));
  // A limit only ever shortens it.
  r->limitConnectTimeout(5s);
  r->limitConnectTimeout(0ns);
  EXPECT_EQ(r->options().back(), "ConnectTimeout=2");
  r->limitConnectTimeout(800ms);
  EXPECT_EQ(r->options().back(), "ConnectTimeout=1");
  auto limited = Route("ssh://ann@limited");
  limited->limitConnectTimeout(3s);
  limited->setConnectTimeout(9s);
  EXPECT_EQ(limited->options(), (std::vector<std::string>{"ConnectTimeout=3"}));
  {
    std::lock_guard lock(r->mu);
    r->connectTimeout = 1ns;
    EXPECT_EQ(r->options().back(), "ConnectTimeout=1");
    EXPECT_TRUE(std::holds_alternative<sshtunnel::TerminalPrompt>(r->command(true, {"x"}).Prompt));
    EXPECT_TRUE(std::holds_alternative<sshtunnel::NoPrompt>(r->command(false, {"x"}).Prompt));
    r->quiet = true;
    EXPECT_TRUE(std::holds_alternative<sshtunnel::NoPrompt>(r->command(true, {"x"}).Prompt));
  }
  auto a = Route("ssh://ann@other", {.Prompt = sshtunnel::AskpassPrompt{.Program = "/a", .EveryRun = true}});
  std::lock_guard lock(a->mu);
  EXPECT_TRUE(std::holds_alternative<sshtunnel::AskpassPrompt>(a->command(false, {"x"}).Prompt));
  auto n = Route("ssh://ann@third");
  std::lock_guard nlock(n->mu);
  auto cmd = n->command(true, {"jov"});
  EXPECT_TRUE(std::holds_alternative<sshtunnel::NoPrompt>(cmd.Prompt));
  EXPECT_EQ(cmd.Destination, "ssh://ann@third");
}

TEST_F(SSHDiscoverTest, AutostartFallsBackScriptThenAutostartStatusThenStatus) {
  auto r = Route("ssh://ann@box");
  host_.answer = [](const std::string& line) -> base::Result<std::string> {
    if (line.starts_with("sh -c ")) return base::Unexpected(Exit(1, {"'sh' is not recognized as a command"}));
    if (line == "jov __internal autostart-status") return std::string("\n");
    return base::Unexpected(Exit(1, {"Error: no Jov server is running"}));
  };
  std::lock_guard lock(r->mu);
  base::Error err = r->discover(base::Background(), true);
  EXPECT_EQ(host_.lines, (std::vector<std::string>{host_.lines.at(0), "jov __internal autostart-status",
                                                    "jov server status --json"}));
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(r->stdio) << "stdio mode";
  EXPECT_TRUE(r->noSh);
  EXPECT_TRUE(r->namedPipe);
  EXPECT_EQ(r->autostartMode, sshAutostartMode::kStatus);
  EXPECT_EQ(r->jovProgram, "jov");
  ASSERT_TRUE(stdio_->m.contains("ssh://ann@box")) << "the host is remembered";
  EXPECT_EQ(stdio_->m["ssh://ann@box"].Autostart, "status");

  // The modes never go back: the next status asks only for the status.
  host_.lines.clear();
  auto again = r->remoteStatus(base::Background(), true);
  ASSERT_FALSE(again);
  EXPECT_NE(base::As<startUnsupportedError>(again.error()), nullptr);
  EXPECT_EQ(again.error().message(), "the host's jov is too old to start its server when asked: no Jov server is running");
  EXPECT_EQ(host_.lines, (std::vector<std::string>{"jov server status --json"}));
}

TEST_F(SSHDiscoverTest, AWorkingScriptSetsPosixShAnd127MovesOn) {
  auto r = Route("ssh://ann@box");
  host_.answer = [](const std::string& line) -> base::Result<std::string> {
    if (line.find("~/.local/bin/jov") != std::string::npos) return StatusAt("/s.sock", true);
    return base::Unexpected(Exit(127, {"sh: 1: jov: not found"}));
  };
  std::lock_guard lock(r->mu);
  ASSERT_FALSE(r->discover(base::Background(), true));
  EXPECT_EQ(r->autostartMode, sshAutostartMode::kScript);
  EXPECT_TRUE(r->posixSh);
  EXPECT_EQ(r->jovProgram, "~/.local/bin/jov");
  EXPECT_EQ(r->socket(), "/s.sock");
}

TEST_F(SSHDiscoverTest, GodebugRetriesThroughSh) {
  const std::string crash = "fatal error: GODEBUG: unknown setting x=1";
  for (bool shWorks : {true, false}) {
    SCOPED_TRACE(shWorks ? "sh works" : "sh fails too");
    (void)CloseSSHTunnels();
    host_.lines.clear();
    auto sink = std::make_shared<base::MemorySink>();
    auto r = Route("ssh://ann@box", {.Logger = base::Logger({.sink = sink,
                                                               .level = base::Level::kDebug,
                                                               .timestamps = false})});
    host_.answer = [&](const std::string& line) -> base::Result<std::string> {
      if (line.starts_with("sh -c ") && shWorks) return StatusAt("/g.sock");
      if (line.starts_with("sh -c ")) return base::Unexpected(Exit(2, {"sh: exec: not allowed"}));
      return base::Unexpected(Exit(2, {crash, "goroutine 1 [running]:"}));
    };
    std::lock_guard lock(r->mu);
    base::Error err = r->discover(base::Background(), false);
    ASSERT_EQ(host_.lines.size(), 2u);
    EXPECT_EQ(host_.lines[1], "sh -c 'GODEBUG= exec jov server status --json'");
    EXPECT_EQ(r->posixSh, shWorks);
    const auto logged = sink->Lines();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0],
              "INFO ssh host's GODEBUG stops jov, trying again through sh without it endpoint=ssh://ann@box "
              "error=\"" + crash + "\"");
    EXPECT_EQ(logged.size(), shWorks ? 1u : 2u);
    if (!shWorks) {
      EXPECT_TRUE(logged[1].starts_with("DEBUG ssh host could not run jov through sh endpoint=ssh://ann@box error="))
          << logged[1];
    }
    if (shWorks) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(r->socket(), "/g.sock");
      continue;
    }
    const auto* hc = base::As<SSHHostCommandError>(err);
    ASSERT_NE(hc, nullptr) << err.message();
    EXPECT_NE(err.message().find(". The ssh sessions on ann@box set GODEBUG, often from /etc/environment"),
              std::string::npos)
        << err.message();
  }
}

TEST_F(SSHDiscoverTest, ListenersNamedPipesAndBadStatus) {
  const std::string pipeAndUnix =
      R"({"listeners":[{"endpoint":"unix:///u.sock","addresses":["/u.sock"]},)"
      R"({"endpoint":"npipe:////./pipe/jov","transport":"named_pipe","primary":true}]})";
  auto s = parseStatusSocket(pipeAndUnix);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (std::pair<std::string, bool>{"/u.sock", true}));
  EXPECT_TRUE(listensOnNamedPipe(pipeAndUnix));

  // Primary listeners first, the rest in their order.
  s = parseStatusSocket(
      R"({"listeners":[{"endpoint":"unix:///a.sock","addresses":["/a.sock"]},)"
      R"({"endpoint":"unix:///b.sock","addresses":["/b.sock"],"primary":true},)"
      R"({"endpoint":"unix:///c.sock","addresses":["/c.sock"],"primary":true}]})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first, "/b.sock");

  struct Case {
    std::string status;
    std::string want;  // "" when none
  };
  for (const Case& c : std::vector<Case>{
           {R"({"listeners":[{"endpoint":"unix:///run/x/../j.sock","addresses":[]}]})", "/run/j.sock"},
           {R"({"listeners":[{"endpoint":"unix:///a:b.sock","addresses":["/a:b.sock"]}]})", ""},
           {R"({"listeners":[{"endpoint":"unix:///ok.sock","addresses":["relative.sock"]}]})", "/ok.sock"},
           {R"({"listeners":[{"endpoint":"tcp://127.0.0.1:1","addresses":["/x.sock"]}]})", ""},
           {R"({"listeners":null,"other":{"x":1}})", ""},
           {R"({})", ""},
       }) {
    auto got = parseStatusSocket(c.status);
    ASSERT_TRUE(got) << c.status << ": " << got.error().message();
    EXPECT_EQ(got->first, c.want) << c.status;
    EXPECT_EQ(got->second, !c.want.empty()) << c.status;
  }
  for (std::string_view bad : {"", "[]", "not json", R"({"listeners":"x"})", R"({"listeners":[{"primary":"yes"}]})",
                               R"({"listeners":[{"addresses":[1]}]})", R"({"started":1})"}) {
    EXPECT_FALSE(parseStatusSocket(bad)) << bad;
    EXPECT_FALSE(listensOnNamedPipe(bad)) << bad;
    EXPECT_FALSE(parseStatusStarted(bad)) << bad;
  }
  EXPECT_TRUE(parseStatusStarted(R"({"started":true})"));

  // Through discover: only named pipes give stdio mode, remembered; a
  // status that does not decode names the host.
  auto r = Route("ssh://ann@box");
  std::string answer = R"({"listeners":[{"endpoint":"npipe:////./pipe/jov","primary":true}]})";
  host_.answer = [&](const std::string&) -> base::Result<std::string> { return answer; };
  std::lock_guard lock(r->mu);
  base::Error err = r->discover(base::Background(), false);
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(r->stdio);
  EXPECT_TRUE(r->namedPipe);
  EXPECT_TRUE(stdio_->m.contains("ssh://ann@box"));
  answer = "{\"listeners\": 7}";
  err = r->discover(base::Background(), false);
  EXPECT_TRUE(err.message().starts_with("reading the server status from ann@box: ")) << err.message();
}

TEST_F(SSHDiscoverTest, RediscoverTable) {
  struct Case {
    std::string name;
    std::function<base::Result<std::string>(const std::string&)> answer;
    bool retried, noServer, closed = false;
    bool again, retriedOut;
    std::string err;  // a part of the error's text, "" for none
    std::string socketAfter = "/old.sock";
  };
  const std::vector<Case> cases = {
      {"moved", [](auto&) { return base::Result<std::string>(StatusAt("/new.sock")); }, false, true, false, false,
       false, "no ssh client is installed", "/new.sock"},
      {"started", [](auto&) { return base::Result<std::string>(StatusAt("/old.sock", true)); }, false, true, false,
       true, true, ""},
      {"running, first retry", [](auto&) { return base::Result<std::string>(StatusAt("/old.sock")); }, false, true,
       false, true, true, ""},
      {"retried after no server: the forward is refused",
       [](auto&) { return base::Result<std::string>(StatusAt("/old.sock")); }, true, true, false, true, true, ""},
      {"retried after a silent close", [](auto&) { return base::Result<std::string>(StatusAt("/old.sock")); }, true,
       false, false, false, true, ""},
      {"host command failure",
       [](auto&) -> base::Result<std::string> { return base::Unexpected(Exit(2, {"sh: broken"})); }, false, true,
       false, false, false, "failed with exit status 2: sh: broken"},
      {"no server after a silent close",
       [](auto&) -> base::Result<std::string> { return base::Unexpected(Exit(1, {"Error: not running"})); }, false,
       false, false, false, false, "no Jov server is running at /old.sock on ann@box (not running)"},
      {"no server after a no-server failure: the dial's error stands",
       [](auto&) -> base::Result<std::string> { return base::Unexpected(Exit(1, {"Error: not running"})); }, false,
       true, false, false, false, ""},
      {"closed route", nullptr, false, true, true, false, false, ""},
  };
  // The moved server's tunnel needs a place for its local end.
  const char* savedRuntime = std::getenv("JOV_RUNTIME_DIR");
  const std::optional<std::string> saved = savedRuntime ? std::optional<std::string>(savedRuntime) : std::nullopt;
  ::setenv("JOV_RUNTIME_DIR", "/tmp/jov-rediscover-unused", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)CloseSSHTunnels();
    host_.lines.clear();
    // A moved server gets a new tunnel: an ssh that cannot start keeps
    // that from reaching out.
    SSHOptions o;
    o.SSHPath = "/nonexistent/ssh";
    auto r = Route("ssh://ann@box", o);
    host_.answer = c.answer;
    std::lock_guard lock(r->mu);
    r->jovProgram = "jov";
    r->setSocket("/old.sock");
    r->source = sshSocketSource::kDiscovered;
    r->shared = "127.0.0.1:9";
    r->closed = c.closed;
    auto got = r->rediscover(base::Background(), false, c.retried, c.noServer);
    EXPECT_EQ(got.again, c.again);
    EXPECT_EQ(got.retried, c.retriedOut);
    if (c.err.empty()) {
      EXPECT_FALSE(got.err) << got.err.message();
    } else {
      EXPECT_NE(got.err.message().find(c.err), std::string::npos) << got.err.message();
    }
    EXPECT_EQ(r->socket(), c.socketAfter);
    if (c.closed) { EXPECT_TRUE(host_.lines.empty()) << "a closed route asks nothing"; }
  }
  if (saved) {
    ::setenv("JOV_RUNTIME_DIR", saved->c_str(), 1);
  } else {
    ::unsetenv("JOV_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace internal::server::lifecycle

namespace internal::server::lifecycle {
namespace {

// Against a real sshd and ssh, with fake remote jov programs.
class SSHDiscoverRealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)CloseSSHTunnels();
    auto s = sshtest::Sshd::Start({.config = {"AcceptEnv JOV_AUTOSTART GODEBUG"}});
    if (!s) GTEST_SKIP() << s.error().message();
    sshd_ = std::move(*s);
  }
  void TearDown() override {
    (void)CloseSSHTunnels();
    SetSSHOptions({});
  }
  // A fake jov at path: prints a status that says whether it was asked to
  // start, and notes its words in a log beside the fixture.
  void FakeJov(const std::string& path) {
    const std::string dir = path.substr(0, path.rfind('/'));
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    const std::string log = sshd_->RemoteHome() + "/jov.log";
    const std::string script =
        "#!/bin/sh\n"
        "echo \"$*\" >> '" + log + "'\n"
        "if [ -n \"$GODEBUG\" ]; then echo \"fatal error: GODEBUG: unknown setting $GODEBUG\" >&2; exit 2; fi\n"
        "started=false\n"
        "[ \"$2\" = start ] && started=true\n"
        "printf '{\"listeners\":[{\"endpoint\":\"unix:///run/fake/jov.sock\",\"addresses\":[\"/run/fake/jov.sock\"],"
        "\"primary\":true}],\"started\":%s}\\n' \"$started\"\n";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(script.c_str(), f);
    std::fclose(f);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  std::shared_ptr<sshRoute> Route(std::vector<std::string> options = {}) {
    SetSSHOptions({.SSHPath = sshd_->SSHPath(), .Options = std::move(options)});
    auto ep = ParseEndpoint("ssh://" + sshd_->Host());
    EXPECT_TRUE(ep) << ep.error().message();
    return routeFor(*ep);
  }
  std::unique_ptr<sshtest::Sshd> sshd_;
};

TEST_F(SSHDiscoverRealTest, TheHomeProgramAnswersAfterJovIsMissing) {
  ASSERT_NO_FATAL_FAILURE(FakeJov(sshd_->RemoteHome() + "/.local/bin/jov"));
  auto r = Route();
  base::Error err;
  {
    std::lock_guard lock(r->mu);
    err = r->discover(base::Background(), false);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(r->jovProgram, "~/.local/bin/jov");
    EXPECT_EQ(r->socket(), "/run/fake/jov.sock");
    EXPECT_EQ(r->source, sshSocketSource::kDiscovered);
  }

  // Nothing answers: jov is not found, and the macOS place was tried after
  // the shell's 127.
  ASSERT_EQ(::unlink((sshd_->RemoteHome() + "/.local/bin/jov").c_str()), 0);
  (void)CloseSSHTunnels();
  auto fresh = Route();
  std::lock_guard flock(fresh->mu);
  err = fresh->discover(base::Background(), false);
  const auto* nf = base::As<SSHJovNotFoundError>(err);
  ASSERT_NE(nf, nullptr) << err.message();
  EXPECT_FALSE(nf->PossiblyWindows);
  const auto* re = base::As<sshtunnel::RemoteError>(nf->Err);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->ExitCode, 127);
}

TEST_F(SSHDiscoverRealTest, TheHostsOwnJovAutostartDecides) {
  ASSERT_NO_FATAL_FAILURE(FakeJov(sshd_->RemoteBinDir() + "/jov"));
  struct Case {
    std::optional<std::string> value;  // none: unset
    bool starts;
  };
  std::vector<Case> cases = {{std::nullopt, true}, {"", true},     {"1", true},    {"t", true},
                             {"T", true},          {"true", true}, {"TRUE", true}, {"True", true},
                             {"0", false},         {"false", false}, {"no", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? "JOV_AUTOSTART=" + *c.value : "JOV_AUTOSTART unset");
    (void)CloseSSHTunnels();
    std::vector<std::string> opts;
    if (c.value) opts.push_back("SetEnv=JOV_AUTOSTART=" + *c.value);
    auto r = Route(opts);
    std::lock_guard lock(r->mu);
    auto out = r->remoteStatus(base::Background(), true);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(parseStatusStarted(*out), c.starts) << *out;
    EXPECT_EQ(r->autostartMode, sshAutostartMode::kScript);
    EXPECT_TRUE(r->posixSh);
  }
}

TEST_F(SSHDiscoverRealTest, AGodebugThatStopsJovIsClearedThroughSh) {
  ASSERT_NO_FATAL_FAILURE(FakeJov(sshd_->RemoteBinDir() + "/jov"));
  auto r = Route({"SetEnv=GODEBUG=nosuchsetting=1"});
  std::lock_guard lock(r->mu);
  base::Error err = r->discover(base::Background(), false);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(r->posixSh);
  EXPECT_EQ(r->socket(), "/run/fake/jov.sock");
  EXPECT_EQ(r->jovProgram, "jov");
}

// The words ssh itself is given, from its debug line.
TEST_F(SSHDiscoverRealTest, TheWordsSshIsGiven) {
  ASSERT_NO_FATAL_FAILURE(FakeJov(sshd_->RemoteBinDir() + "/jov"));
  auto sink = std::make_shared<base::MemorySink>();
  const base::Logger log({.sink = sink, .format = base::LogFormat::kJSON, .level = base::Level::kDebug});
  auto argsRun = [&] {
    std::vector<std::string> out;
    for (const auto& l : sink->Lines()) {
      auto v = base::json::Parse(l);
      if (!v || !v->find("msg") || v->find("msg")->as_string() != "ssh command") continue;
      out.push_back(v->find("args")->as_string());
    }
    return out;
  };
  const std::string script =
      "sh -c 'case \"${JOV_AUTOSTART-}\" in \"\"|1|t|T|true|TRUE|True) GODEBUG= jov server start --json;; *) "
      "GODEBUG= jov server status --json;; esac'";
  struct Case {
    std::string endpoint;
    bool autostart;
    std::string tail;
  };
  for (const Case& c : std::vector<Case>{
           {"ssh://" + sshd_->Host(), false, "jov server status --json"},
           {"ssh://" + sshd_->Host(), true, script},
           {"ssh://" + sshd_->Host() + "/run/fake/jov.sock", true, "jov -S /run/fake/jov.sock server status --json"},
       }) {
    SCOPED_TRACE(c.endpoint + (c.autostart ? " with autostart" : ""));
    (void)CloseSSHTunnels();
    SetSSHOptions({.SSHPath = sshd_->SSHPath(), .Logger = log});
    auto ep = ParseEndpoint(c.endpoint);
    ASSERT_TRUE(ep) << ep.error().message();
    auto r = routeFor(*ep);
    std::lock_guard lock(r->mu);
    const size_t before = argsRun().size();
    auto out = r->remoteStatus(base::Background(), c.autostart);
    ASSERT_TRUE(out) << out.error().message();
    const auto runs = argsRun();
    ASSERT_EQ(runs.size(), before + 1);
    EXPECT_EQ(runs.back(),
              "-T -o ClearAllForwardings=yes -o ForwardAgent=no -o ServerAliveInterval=15 -o ServerAliveCountMax=5 "
              "-o BatchMode=yes -- ssh://" + sshd_->Host() + " " + c.tail);
  }
}

}  // namespace
}  // namespace internal::server::lifecycle
