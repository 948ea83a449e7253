#include "internal/cli/server_status.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/text/format.h"
#include "internal/cli/clitest/clitest.h"
#include "internal/cli/test_world.h"
#include "internal/home/home.h"
#include "internal/server/lifecycle/endpoint.h"

namespace internal::cli {
namespace {

namespace lc = ::internal::server::lifecycle;

TEST(ServerStartValidate, EveryMessageInOrder) {
  struct validateCase {
    std::string name;
    std::function<void(serverStartOptions&)> set;
    std::string want;  // empty: valid
  };
  const std::vector<validateCase> cases = {
      {"defaults", [](serverStartOptions&) {}, ""},
      {"elevated is refused first",
       [](serverStartOptions& o) {
         o.elevated = true;
         o.tailscale = true;
         o.extraEndpoints = {"bogus://x"};
       },
       "--elevated applies to Windows terminals opened with Run as administrator; it has no meaning on Linux"},
      {"extra endpoint that does not parse", [](serverStartOptions& o) { o.extraEndpoints = {"bogus://x"}; },
       "invalid --extra-listen \"bogus://x\": "},
      {"auth key file needs tailscale", [](serverStartOptions& o) { o.tailscaleAuthKeyFile = "/k"; },
       "--tailscale-auth-key-file requires --tailscale"},
      {"auth key from stdin",
       [](serverStartOptions& o) {
         o.tailscale = true;
         o.tailscaleAuthKeyFile = "-";
       },
       "--tailscale-auth-key-file - (stdin) is not supported for a detached start; use a file path"},
      {"tag needs tailscale", [](serverStartOptions& o) { o.tailscaleAdvertiseTags = {"tag:a"}; },
       "--tailscale-advertise-tag requires --tailscale"},
      {"bad tag",
       [](serverStartOptions& o) {
         o.tailscale = true;
         o.tailscaleAdvertiseTags = {"nope"};
       },
       "invalid tailscale advertise tag \"nope\": "},
      {"bad control URL", [](serverStartOptions& o) { o.tailscaleControlURL = "ftp://ctl"; },
       "invalid tailscale control URL \"ftp://ctl\": scheme must be http or https"},
      {"tags without allow-members",
       [](serverStartOptions& o) {
         o.tailscale = true;
         o.tailscaleAdvertiseTags = {"tag:a"};
       },
       "--tailscale-advertise-tag requires --tailscale-allow-tailnet-members"},
      {"env without a name", [](serverStartOptions& o) { o.env = {"A=1", "=x"}; },
       "--env: environment variable \"=x\" has no name"},
      {"env with a NUL byte", [](serverStartOptions& o) { o.env = {std::string("A=1\0b", 5)}; },
       "--env: environment variable \"A\" contains a NUL byte"},
      {"limit out of range", [](serverStartOptions& o) { o.limits.Blocks = -1; },
       "invalid --max-blocks -1: want 0 (no limit) or a positive count"},
      {"block plugins are accepted", [](serverStartOptions& o) { o.blockDirs = {"/opt/b"}; }, ""},
      {"no tailscale node in this build",
       [](serverStartOptions& o) {
         o.tailscale = true;
         o.tailscaleAllowTailnetMembers = true;
         o.tailscaleAdvertiseTags = {"tag:a"};
       },
       "--tailscale: this build has no embedded Tailscale node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serverStartOptions o = defaultServerStartOptions();
    c.set(o);
    base::Error err = o.validate();
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with(c.want)) << err.message();
  }
}

TEST(ServerStartFlags, OrderDefaultsAndOwnHelp) {
  command::Command cmd("start");
  cmd.Options().sorted = false;
  serverStartOptions o;
  bool restore = false;
  addServerStartFlags(cmd.Options(), &o, &restore);
  std::vector<std::string> names;
  for (const command::Option* opt : cmd.Options().Ordered()) names.push_back(opt->name);
  const std::vector<std::string> want = {
      "extra-listen",     "socket-mode",           "allow-anonymous",  "tailnet-allow-identified",
      "tailscaled-socket", "websocket-origin-pattern", "block-dir",     "block-plugin-reload",
      "state-dir",        "restore",               "config",           "max-sessions",
      "max-blocks",       "max-windows",           "max-panes",        "tailscale-allow-tailnet-members",
      "tailscale",        "tailscale-hostname",    "tailscale-control-url", "tailscale-auth-key-file",
      "tailscale-advertise-tag", "log-format",     "log-level",        "log-max-size",
      "env",              "elevated",              "json"};
  EXPECT_EQ(names, want);
  EXPECT_TRUE(restore);
  EXPECT_EQ(cmd.Options().Find("log-max-size")->default_text, "50MiB");
  EXPECT_EQ(cmd.Options().Find("max-blocks")->default_text, "1024");
  EXPECT_EQ(cmd.Options().Find("tailscale-hostname")->default_text, "jov");
  EXPECT_EQ(cmd.Options().Find("log-format")->default_text, "text");
  EXPECT_EQ(cmd.Options().Find("socket-mode")->default_text, "");
  EXPECT_EQ(cmd.Options().Find("tailscale-auth-key-file")->usage,
            "enroll --tailscale with the one-time auth key read from `FILE`");

  // The shared texts are the ones server run shows.
  TestRun run = RunJov({"server", "run", "--help"});
  TestRun start = RunJov({"server", "start", "--help"});
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_TRUE(start.out.starts_with("Start a persistent server.")) << start.out;
  for (std::string_view line : {"also listen on unix, http, tailnet, tailnet-serve, or login-server ENDPOINT",
                                "refuse new blocks once the server holds N across all sessions (0 for no limit)",
                                "log at LEVEL and above: debug, info, warn, or error"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line;
    EXPECT_NE(start.out.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(start.out.find("--listen"), std::string::npos) << start.out;

  // Parsed values, the size in its units and --restore turned around.
  command::Command parse("start");
  serverStartOptions p = defaultServerStartOptions();
  bool r = true;
  addServerStartFlags(parse.Options(), &p, &r);
  bool help = false;
  auto rest = parse.ParseOptions({"--log-max-size", "16KiB", "--restore=false", "--env", "A=1", "--env", "B",
                                  "--max-panes", "3"},
                                 &help);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(p.logMaxSize, 16 * 1024);
  EXPECT_FALSE(r);
  EXPECT_EQ(p.env, (std::vector<std::string>{"A=1", "B"}));
  EXPECT_EQ(p.limits.PanesPerWindow, 3);
  EXPECT_FALSE(parse.ParseOptions({"--log-max-size", "12 parsecs"}, &help));
}

TEST(ServerListenerLine, AddressRules) {
  struct listenerCase {
    std::string endpoint;
    std::vector<std::string> addresses;
    std::string transport, admission;
    bool primary;
    std::string want;
  };
  const std::vector<listenerCase> cases = {
      {"unix:///run/user/7/jov/server.sock", {"/run/user/7/jov/server.sock"}, "unix", "peer_credentials", true,
       "unix:///run/user/7/jov/server.sock (unix, peer_credentials, primary)"},
      {"/tmp/a.sock", {"/tmp/a.sock"}, "unix", "peer_credentials", false, "/tmp/a.sock (unix, peer_credentials)"},
      {"UNIX:///tmp/a.sock", {"/tmp/a.sock"}, "unix", "", false, "UNIX:///tmp/a.sock (unix)"},
      {"127.0.0.1:0", {"127.0.0.1:40123"}, "tcp", "anonymous", false,
       "127.0.0.1:0 at 127.0.0.1:40123 (tcp, anonymous)"},
      {"127.0.0.1:7297", {"127.0.0.1:7297"}, "tcp", "anonymous", false, "127.0.0.1:7297 (tcp, anonymous)"},
      {"login-server:///run/jov/accounts/ana.sock", {"/run/jov/accounts/ana.sock"}, "unix", "login_server", false,
       "login-server:///run/jov/accounts/ana.sock (unix, login_server)"},
      {"tailnet-serve:///run/ts.sock", {"/run/other.sock"}, "tailscale", "tailscale_owner", false,
       "tailnet-serve:///run/ts.sock at /run/other.sock (tailscale, tailscale_owner)"},
      {"http://0.0.0.0:7297", {"0.0.0.0:7297", "[::]:7297"}, "tcp", "anonymous", false,
       "http://0.0.0.0:7297 at 0.0.0.0:7297, [::]:7297 (tcp, anonymous)"},
      {"not an endpoint", {"somewhere"}, "tcp", "", false, "not an endpoint at somewhere (tcp)"},
      {"tailnet://studio:443", {}, "tailscale", "", false, "tailnet://studio:443 (tailscale)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatServerListener(c.endpoint, c.addresses, c.transport, c.admission, c.primary), c.want);
  }
}

TEST(ServerTailscaleLines, StatesAndDetails) {
  auto render = [](const std::string& json) {
    sdk::apitypes::ServerTailscaleStatus s;
    EXPECT_FALSE(base::json::Unmarshal(json, s)) << json;
    base::BufferWriter out;
    EXPECT_FALSE(writeTailscaleStatus(out, s));
    return out.str();
  };
  EXPECT_EQ(render(R"({"state":"running","dns_name":"studio.ts.net","https":{"state":"available","url":"https://studio.ts.net"}})"),
            "tailscale: running \u00b7 studio.ts.net\n  https: https://studio.ts.net\n");
  EXPECT_EQ(render(R"({"state":"running","https":{"state":"pending"}})"), "tailscale: running\n  https: pending\n");
  EXPECT_EQ(render(R"({"state":"needs_login","auth_url":"https://login","error":"boom","tags":["tag:a","tag:b"],"control_url":"https://hs"})"),
            "tailscale: needs login\n  authenticate: https://login\n  error: boom\n  tags: tag:a, tag:b\n  control "
            "server: https://hs\n");
  EXPECT_EQ(render(R"({"state":"needs_machine_approval","auth_url":"https://login"})"),
            "tailscale: needs device approval\n");
  EXPECT_EQ(render(R"({"state":"disabled","account":{"login_name":"ana@x"},"tailnet_name":"t","allow_tailnet_members":true})"),
            "tailscale: disabled\n");
}

TEST(ServerEnvWarning, NamesEachVariableOnce) {
  base::BufferWriter out;
  writeUnappliedEnvWarning(out, {"FOO=1", "BAR", "FOO=2", "BAZ=a=b"});
  EXPECT_EQ(out.str(),
            "warning: --env FOO, BAR, BAZ did not apply, because this command did not start the server. A running "
            "server keeps the environment it started with. Stop it with jov server stop and run this command again. "
            "If a service manager such as systemd starts the server, set the variables in its service instead.\n");
}

// --- status through the fake server ---

constexpr std::string_view kStatusReply =
    R"({"pid":42,"instance_id":"inst-1","host_id":"host-9","started_at":"2025-03-04T05:06:07.25+01:00",)"
    R"("exit_empty":false,"session_count":2,)"
    R"("tailscale":{"state":"running","dns_name":"studio.ts.net","allow_tailnet_members":false,"future_member":{"n":1.50,"list":[1e3]}},)"
    R"("config":{"generation":1,"hash":""},)"
    R"("listeners":[{"endpoint":"unix:///tmp/s.sock","addresses":["/tmp/s.sock"],"transport":"unix","admission":"peer_credentials","primary":true},)"
    R"({"endpoint":"127.0.0.1:0","addresses":["127.0.0.1:40123"],"transport":"tcp","admission":"anonymous","weight":7}]})";
constexpr std::string_view kVersionReply =
    R"({"jov_version":"9.9.9","platform":"linux","dirty":false,"api_revision":31,"api_min_revision":1})";
constexpr std::string_view kWhoamiReply =
    R"({"principal":{"kind":"peer","transport":"unix","display":"ana","uid":1000,"badge":"new"},"account":"ana"})";

std::map<std::string, clitest::Reply> statusReplies(std::string status = std::string(kStatusReply),
                                                    std::string version = std::string(kVersionReply),
                                                    std::string whoami = std::string(kWhoamiReply)) {
  return {{"server.status", status}, {"server.version", version}, {"server.whoami", whoami}};
}

std::string endpointText(const clitest::Fake& fake) { return lc::ParseEndpoint(fake.SocketPath())->String(); }

TEST(ServerStatusOutput, JSONRelaysWhatTheServerSent) {
  clitest::Fake fake;
  const std::string ep = endpointText(fake);
  clitest::Expect(&fake, {.name = "full",
                          .args = {"server", "status", "--json"},
                          .replies = statusReplies(),
                          .out = "{\n"
                                 "  \"endpoint\": \"" + ep + "\",\n"
                                 "  \"pid\": 42,\n"
                                 "  \"instance_id\": \"inst-1\",\n"
                                 "  \"host_id\": \"host-9\",\n"
                                 "  \"started_at\": \"2025-03-04T04:06:07.25Z\",\n"
                                 "  \"jov_version\": \"9.9.9\",\n"
                                 "  \"api_revision\": 31,\n"
                                 "  \"api_min_revision\": 1,\n"
                                 "  \"exit_empty\": false,\n"
                                 "  \"session_count\": 2,\n"
                                 "  \"log_path\": \"\",\n"
                                 "  \"tailscale\": {\n"
                                 "    \"state\": \"running\",\n"
                                 "    \"dns_name\": \"studio.ts.net\",\n"
                                 "    \"allow_tailnet_members\": false,\n"
                                 "    \"future_member\": {\n"
                                 "      \"n\": 1.50,\n"
                                 "      \"list\": [\n"
                                 "        1e3\n"
                                 "      ]\n"
                                 "    }\n"
                                 "  },\n"
                                 "  \"listeners\": [\n"
                                 "    {\n"
                                 "      \"endpoint\": \"unix:///tmp/s.sock\",\n"
                                 "      \"addresses\": [\n"
                                 "        \"/tmp/s.sock\"\n"
                                 "      ],\n"
                                 "      \"transport\": \"unix\",\n"
                                 "      \"admission\": \"peer_credentials\",\n"
                                 "      \"primary\": true\n"
                                 "    },\n"
                                 "    {\n"
                                 "      \"endpoint\": \"127.0.0.1:0\",\n"
                                 "      \"addresses\": [\n"
                                 "        \"127.0.0.1:40123\"\n"
                                 "      ],\n"
                                 "      \"transport\": \"tcp\",\n"
                                 "      \"admission\": \"anonymous\",\n"
                                 "      \"weight\": 7\n"
                                 "    }\n"
                                 "  ],\n"
                                 "  \"you\": {\n"
                                 "    \"kind\": \"peer\",\n"
                                 "    \"transport\": \"unix\",\n"
                                 "    \"display\": \"ana\",\n"
                                 "    \"uid\": 1000,\n"
                                 "    \"badge\": \"new\"\n"
                                 "  }\n"
                                 "}\n"});
  EXPECT_EQ(fake.LastClientClose(), 1000);

  // No listeners member: none in the document; an empty list stays one.
  // Revision 0 leaves both API members out; whole seconds have no
  // fraction; a whoami without principal gets the client's record.
  const std::string bare =
      R"({"pid":7,"instance_id":"i","started_at":"2025-03-04T05:06:07Z","exit_empty":true,"session_count":0,"config":{"generation":1,"hash":""}})";
  auto r = clitest::Run(&fake, {.args = {"server", "status", "--json"},
                                .replies = statusReplies(bare, R"({"jov_version":"0.1","platform":"linux","dirty":false})",
                                                         R"({"account":"ana"})")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n"
                   "  \"endpoint\": \"" + ep + "\",\n"
                   "  \"pid\": 7,\n"
                   "  \"instance_id\": \"i\",\n"
                   "  \"started_at\": \"2025-03-04T05:06:07Z\",\n"
                   "  \"jov_version\": \"0.1\",\n"
                   "  \"exit_empty\": true,\n"
                   "  \"session_count\": 0,\n"
                   "  \"log_path\": \"\",\n"
                   "  \"you\": {\n"
                   "    \"kind\": \"\",\n"
                   "    \"transport\": \"\",\n"
                   "    \"display\": \"\"\n"
                   "  }\n"
                   "}\n");

  std::string empty = bare;
  empty.insert(empty.size() - 1, R"(,"listeners":[])");
  r = clitest::Run(&fake, {.args = {"server", "status", "--json"}, .replies = statusReplies(empty)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  \"listeners\": [],\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("tailscale"), std::string::npos) << r.out;
}

TEST(ServerStatusOutput, TextLines) {
  clitest::Fake fake;
  const std::string ep = endpointText(fake);
  clitest::Expect(&fake, {.name = "text",
                          .args = {"server", "status"},
                          .replies = statusReplies(),
                          .out = "you: ana over unix, acting as ana\n"
                                 "endpoint: " + ep + "\n"
                                 "listener: unix:///tmp/s.sock (unix, peer_credentials, primary)\n"
                                 "listener: 127.0.0.1:0 at 127.0.0.1:40123 (tcp, anonymous)\n"
                                 "pid: 42\n"
                                 "instance: inst-1\n"
                                 "host: host-9\n"
                                 "started: 2025-03-04T04:06:07Z\n"
                                 "version: 9.9.9\n"
                                 "api: revision 31 (supports 1 to 31)\n"
                                 "exit-empty: false\n"
                                 "sessions: 2\n"
                                 "tailscale: running \u00b7 studio.ts.net\n"});
  const std::string bare =
      R"({"pid":7,"instance_id":"i","started_at":"2025-03-04T05:06:07Z","exit_empty":true,"session_count":0,"config":{"generation":1,"hash":""}})";
  clitest::Expect(&fake, {.name = "bare",
                          .args = {"server", "status"},
                          .replies = statusReplies(bare, std::string(kVersionReply),
                                                   R"({"principal":{"kind":"anonymous","transport":"tcp","display":"anonymous","remote_addr":"10.0.0.2:5"}})"),
                          .out = "you: anonymous over tcp from 10.0.0.2:5\n"
                                 "endpoint: " + ep + "\n"
                                 "pid: 7\n"
                                 "instance: i\n"
                                 "started: 2025-03-04T05:06:07Z\n"
                                 "version: 9.9.9\n"
                                 "api: revision 31 (supports 1 to 31)\n"
                                 "exit-empty: true\n"
                                 "sessions: 0\n"});
}

// Saving as the status shows it, and the warning the command that started
// the server gives: what is wrong, what to do, and why.
TEST(ServerStatusOutput, SavingSaysWhatToDo) {
  clitest::Fake fake;
  const std::string bare =
      R"({"pid":7,"instance_id":"i","started_at":"2025-03-04T05:06:07Z","exit_empty":true,"session_count":0,"config":{"generation":1,"hash":""})";
  const std::string off =
      "not saving sessions: the saved sessions are damaged. Run 'jov server stop --discard' to delete them and start "
      "saving again";
  struct savingCase {
    std::string member;  // the saving member as the server sends it; empty for none
    std::string lines;   // what `jov server status` prints after "sessions: 0"
    std::string warning;
  };
  const std::vector<savingCase> cases = {
      {"", "", ""},
      {R"({"state":"ok"})", "saving: on\n", ""},
      {R"({"state":"disabled","error":"snapshot database is damaged: file is not a database","message":")" + off +
           R"("})",
       "saving: off\n  " + off + "\n  error: snapshot database is damaged: file is not a database\n",
       "warning: " + off + "\n"},
      {R"({"state":"degraded","error":"disk full","message":"saving failed; keeping what was saved before and trying again"})",
       "saving: failing\n  saving failed; keeping what was saved before and trying again\n  error: disk full\n",
       "warning: saving failed; keeping what was saved before and trying again\n"},
      {R"({"state":"asleep","error":"a newer state"})", "saving: asleep\n  error: a newer state\n",
       "warning: saving sessions is asleep: a newer state\n"},
      // Blocks kept after a failed start are told of while saving works;
      // the command that started the server has nothing to warn of.
      {R"({"state":"ok","not_running":12,"not_running_error":"pty: eventfd: too many open files"})",
       "saving: on\n  12 saved blocks are not running: they could not start, and are kept with their saved state; "
       "the server tries again\n  why: pty: eventfd: too many open files\n",
       ""},
      {R"({"state":"degraded","error":"disk full","not_running":1})",
       "saving: failing\n  error: disk full\n  1 saved block is not running: it could not start, and is kept with "
       "its saved state; the server tries again\n",
       "warning: saving sessions is degraded: disk full\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const std::string status = bare + (c.member.empty() ? "" : R"(,"saving":)" + c.member) + "}";
    auto r = clitest::Run(&fake, {.args = {"server", "status"}, .replies = statusReplies(status)});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string after = "sessions: 0\n";
    ASSERT_NE(r.out.find(after), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.find(after) + after.size()), c.lines);
    r = clitest::Run(&fake, {.args = {"server", "status", "--json"}, .replies = statusReplies(status)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("  \"saving\": {\n    \"state\": ") != std::string::npos, !c.member.empty()) << r.out;
    sdk::apitypes::ServerSavingStatus saving;
    if (!c.member.empty()) ASSERT_FALSE(base::json::Unmarshal(c.member, saving));
    EXPECT_EQ(savingWarning(saving), c.warning);
  }
}

// How the server's configuration file loaded, as the status shows it and
// as the command that started the server warns of it.
TEST(ServerStatusOutput, ConfigSaysWhetherTheFileLoaded) {
  clitest::Fake fake;
  const std::string head =
      R"({"pid":7,"instance_id":"i","started_at":"2025-03-04T05:06:07Z","exit_empty":true,"session_count":0,"config":)";
  const std::string syntax = R"({"severity":"error","source":"init.lua:3","message":"syntax error near '='"})";
  const std::string fix = "; fix the file and run 'jov config reload'\n";
  struct configCase {
    std::string member;   // the config member as the server sends it
    std::string lines;    // what `jov server status` prints after "sessions: 0"
    std::string warning;  // what a start that launched the server warns
  };
  const std::vector<configCase> cases = {
      {R"({"generation":1,"hash":""})", "", ""},
      {R"({"generation":1,"hash":"ab","state":"loaded","path":"/h/init.lua"})", "config: loaded (/h/init.lua)\n", ""},
      {R"({"generation":1,"hash":"","state":"none","path":"/h/init.lua"})", "config: none (no file at /h/init.lua)\n",
       ""},
      {R"({"generation":1,"hash":"","state":"none"})", "config: none\n", ""},
      {R"({"generation":1,"hash":"ab","state":"failed","path":"/h/init.lua","diagnostic":)" + syntax + "}",
       "config: failed (/h/init.lua)\n  error init.lua:3: syntax error near '='\n  only the built-in defaults and "
       "what the file set before it stopped are in force" +
           fix,
       "warning: the configuration file did not load: error init.lua:3: syntax error near '='\n  The server runs, "
       "but only the built-in defaults and what the file set before it stopped are in force. Run 'jov config "
       "check' to see every problem, and 'jov config reload' once the file is fixed.\n"},
      {R"({"generation":2,"hash":"ab","state":"failed","kept_last_good":true})",
       "config: failed\n  the last good configuration stays in force" + fix,
       "warning: the configuration file did not load\n  The server runs, but the last good configuration stays in "
       "force. Run 'jov config check' to see every problem, and 'jov config reload' once the file is fixed.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const std::string status = head + c.member + "}";
    auto r = clitest::Run(&fake, {.args = {"server", "status"}, .replies = statusReplies(status)});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string after = "sessions: 0\n";
    ASSERT_NE(r.out.find(after), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.find(after) + after.size()), c.lines);
    r = clitest::Run(&fake, {.args = {"server", "status", "--json"}, .replies = statusReplies(status)});
    ASSERT_EQ(r.status, 0) << r.err;
    const bool told = !c.lines.empty();
    EXPECT_EQ(r.out.find("  \"config\": {\n    \"generation\": ") != std::string::npos, told) << r.out;
    sdk::apitypes::ServerConfigStatus config;
    ASSERT_FALSE(base::json::Unmarshal(c.member, config));
    EXPECT_EQ(configWarning(config), c.warning);
  }
}

// The warnings come with the connect that started the server, once, on
// standard error; a command that found the server running says nothing.
TEST(ServerStatusOutput, OnlyTheCommandThatStartedTheServerWarnsThatItSavesNothing) {
  clitest::Fake fake;
  const sdk::apitypes::ServerSavingStatus off{.State = "disabled", .Error = "damaged", .Message = "not saving sessions"};
  const sdk::apitypes::ServerConfigStatus failed{.Generation = 1, .State = "failed", .Path = "/x/init.lua"};
  for (const bool started : {true, false}) {
    SCOPED_TRACE(started);
    auto r = clitest::Run(&fake, {.args = {std::string(clitest::kTestCommand), "connect"}}, [&](App& app) {
      app.connectServerFunc = [&](const base::Context& ctx, const home::HostsConfig& cfg,
                                  std::string_view server) -> base::Result<lc::Connection> {
        auto conn = home::ConnectServer(ctx, cfg, server);
        if (conn && started) {
          conn->Started = true;
          conn->StartedSaving = off;
          conn->StartedConfig = failed;
        }
        return conn;
      };
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, started ? "warning: not saving sessions\n"
                               "warning: the configuration file did not load\n  The server runs, but only the built-in "
                               "defaults and what the file set before it stopped are in force. Run 'jov config check' "
                               "to see every problem, and 'jov config reload' once the file is fixed.\n"
                             : "");
    EXPECT_EQ(r.out, "connected " + endpointText(fake) + "\n");
  }
}

TEST(ServerStatusOutput, FirstWriteErrorStops) {
  lc::ServerStatus s;
  s.Listeners.resize(3);
  struct failingWriter final : base::Writer {
    int left = 2;
    base::IOResult Write(std::string_view b) override {
      if (left-- <= 0) return {0, base::New("disk full")};
      return {b.size(), {}};
    }
  } w;
  base::Error err = renderServerStatus(w, "me", s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "disk full");
  EXPECT_EQ(w.left, -1) << "nothing written after the failure";
}

TEST(ServerStatusFailure, TimeOutsAndUnits) {
  clitest::Fake fake;
  auto never = statusReplies();
  never["server.status"] = clitest::Reply("", std::chrono::milliseconds(0), true);
  auto r = clitest::Run(&fake, {.args = {"--timeout", "1s", "server", "status"}, .replies = never});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: server status request timed out after 1s; increase --timeout: ")) << r.err;

  const sdunit::Failure unit{"failed", "failed", "exit-code", 0, ""};
  r = clitest::Run(&fake, {.args = {"--timeout", "1s", "server", "status"}, .replies = never}, [&](App& app) {
    app.checkUserUnit = [&](const base::Context&, std::string_view path) {
      EXPECT_EQ(path, fake.SocketPath());
      return std::optional<sdunit::Failure>(unit);
    };
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: server status request timed out after 1s\n" + unit.Hint() + "\n");
}

TEST(ServerStatusFailure, NotRunningStartsNothing) {
  char t[] = "/tmp/jovstatus.XXXXXX";
  ASSERT_NE(::mkdtemp(t), nullptr);
  const std::string dir = t;
  const std::string sock = dir + "/none.sock";
  for (const std::string autostart : {"true", "false"}) {
    SCOPED_TRACE(autostart);
    const sdunit::Failure unit{"failed", "failed", "exit-code", 0, ""};
    auto r = clitest::Run(nullptr,
                          {.args = {"--autostart=" + autostart, "server", "status"},
                           .env = {{"JOV_SERVER", sock}, {"XDG_RUNTIME_DIR", dir}, {"XDG_STATE_HOME", dir}}},
                          [&](App& app) {
                            app.checkUserUnit = [&](const base::Context&, std::string_view) {
                              return std::optional<sdunit::Failure>(unit);
                            };
                          });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("jov server is not running"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n" + unit.Hint() + "\n")) << r.err;
  }
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(sock, ec));
  std::filesystem::remove_all(dir, ec);
}

TEST(ServerStatusFailure, HostLabelsAndEndpoints) {
  // A word without ":", "/" or "\" goes to the hosts layer, autostart off
  // and this machine's autostart warning dropped.
  std::vector<std::string> asked;
  bool autostartSeen = true;
  auto r = clitest::Run(nullptr, {.args = {"-S", "work", "server", "status"}, .env = {{"JOV_AUTOSTART", "maybe"}}},
                        [&](App& app) {
                          app.connectServerFunc = [&](const base::Context&, const home::HostsConfig& cfg,
                                                      std::string_view server) -> base::Result<lc::Connection> {
                            asked.emplace_back(server);
                            autostartSeen = cfg.Connect.Autostart;
                            return base::Unexpected(base::MakeError<home::HostUnreachableError>(
                                "work", std::vector<home::Attempt>{{"ssh://work", base::New("no route")}}));
                          };
                        });
  EXPECT_EQ(asked, std::vector<std::string>{"work"});
  EXPECT_FALSE(autostartSeen);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "Error: host \"work\" could not be reached:\n  ssh://work: no route\n");

  // A path is an endpoint and never a host, here one that is not absolute.
  asked.clear();
  r = clitest::Run(nullptr, {.args = {"-S", "./sock", "server", "status"}}, [&](App& app) {
    app.connectServerFunc = [&](const base::Context&, const home::HostsConfig&,
                                std::string_view server) -> base::Result<lc::Connection> {
      asked.emplace_back(server);
      return base::Unexpected(base::New("unexpected"));
    };
  });
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("\"./sock\" must be an absolute path"), std::string::npos) << r.err;
}

TEST(ServerStartCommand, RefusesBeforeStarting) {
  struct startCase {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  const std::vector<startCase> cases = {
      {{"-S", "ssh://h", "server", "start"}, "Error: operation requires a local Unix server endpoint\n", 1},
      {{"-S", "http://127.0.0.1:1", "server", "start"}, "Error: operation requires a local Unix server endpoint\n", 1},
      {{"-S", "bad://x", "server", "start"}, "", 2},
      // A bad option is a usage error.
      {{"server", "start", "--elevated"},
       "Error: --elevated applies to Windows terminals opened with Run as administrator; it has no meaning on Linux\n\n"
       "Usage:\n",
       2},
      {{"server", "start", "--env", "=x"}, "Error: --env: environment variable \"=x\" has no name\n\nUsage:\n", 2},
      {{"server", "start", "--tailscale", "--tailscale-auth-key-file", "-"},
       "Error: --tailscale-auth-key-file - (stdin) is not supported for a detached start; use a file path\n\nUsage:\n",
       2},
  };
  char t[] = "/tmp/jovstart.XXXXXX";
  ASSERT_NE(::mkdtemp(t), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = clitest::Run(nullptr, {.args = c.args, .env = {{"XDG_RUNTIME_DIR", t}, {"XDG_STATE_HOME", t}}});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(std::string(t) + "/jov/server.sock", ec)) << "nothing was started";
  std::filesystem::remove_all(t, ec);
}

TEST(ServerStartCommand, RunningServerAnswersAndEnvWarns) {
  clitest::Fake fake;
  const std::string ep = endpointText(fake);
  // The fake answers, so nothing is launched: started is false, and the
  // --env entries did not reach it.
  clitest::Expect(&fake, {.name = "running",
                          .args = {"server", "start", "--env", "FOO=1", "--env", "FOO=2"},
                          .replies = statusReplies(),
                          .out = "Jov server running at " + ep + " (pid 42)\n",
                          .err = "warning: --env FOO did not apply, because this command did not start the server. A "
                                 "running server keeps the environment it started with. Stop it with jov server stop "
                                 "and run this command again. If a service manager such as systemd starts the server, "
                                 "set the variables in its service instead.\n"});
  auto r = clitest::Run(&fake, {.args = {"server", "start", "--json"}, .replies = statusReplies()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  \"log_path\": \"\",\n  \"started\": false,\n  \"tailscale\": {"), std::string::npos) << r.out;
}

TEST(AutostartStatus, FollowsTheAutostartChoice) {
  clitest::Fake fake;
  // Off: exactly status --json, so no started member; unknown words are
  // ignored and the options it knows still count.
  auto r = clitest::Run(&fake, {.args = {"--autostart=false", "__internal", "autostart-status", "--some-new-flag",
                                         "word", "--timeout", "7s"},
                                .replies = statusReplies()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("\"started\""), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.starts_with("{\n  \"endpoint\": \"" + endpointText(fake) + "\",\n")) << r.out;

  // On: start --json, which finds the fake running.
  r = clitest::Run(&fake, {.args = {"__internal", "autostart-status", "--autostart"}, .replies = statusReplies()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"started\": false"), std::string::npos) << r.out;

  // A pending autostart warning is printed once.
  r = clitest::Run(&fake, {.args = {"__internal", "autostart-status"},
                           .env = {{"JOV_AUTOSTART", "maybe"}},
                           .replies = statusReplies()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("warning:"), r.err.rfind("warning:")) << r.err;
  EXPECT_NE(r.err.find("warning:"), std::string::npos) << r.err;

  // -S in any spelling still chooses the server.
  for (const std::string spelling : {"-S/tmp/jov-autostart-none.sock", "--server=/tmp/jov-autostart-none.sock"}) {
    r = clitest::Run(&fake, {.args = {"--autostart=false", "__internal", "autostart-status", "-vv", spelling},
                             .replies = statusReplies()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("jov server is not running"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/tmp/jov-autostart-none.sock"), std::string::npos) << r.err;
  }

  // A bad value of a known option is still an error.
  r = clitest::Run(&fake, {.args = {"__internal", "autostart-status", "--timeout", "soon"}, .replies = statusReplies()});
  EXPECT_EQ(r.status, 2) << r.err;
}

TEST(InternalBridgeCommands, HelpInsteadOfRunning) {
  clitest::Fake fake;
  struct Case {
    std::vector<std::string> args;
    std::string shortHelp;
  } cases[] = {
      {{"__internal", "autostart-status", "--help"},
       "Print the server status as JSON, starting the server first if autostart is on"},
      {{"__internal", "autostart-status", "-h"}, "Print the server status as JSON"},
      {{"--autostart=false", "__internal", "autostart-status", "--some-new-flag", "--help"},
       "Print the server status as JSON"},
      {{"__internal", "dial-stdio", "--help"}, "Connect standard input and output to the Jov server on this machine"},
      {{"__internal", "dial-stdio", "word", "-h"}, "Connect standard input and output"},
      {{"__internal", "dial-stdio", "--server", "http://127.0.0.1:7", "--help"}, "Connect standard input and output"},
  };
  for (const auto& c : cases) {
    const std::string name = fmt::format("{}", fmt::join(c.args, " "));
    fake.Reset();
    auto r = clitest::Run(&fake, {.args = c.args, .replies = statusReplies()});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(r.err, "") << name;
    EXPECT_TRUE(r.out.starts_with(c.shortHelp)) << name << ": " << r.out;
    EXPECT_NE(r.out.find("Usage:\n  jov __internal "), std::string::npos) << name << ": " << r.out;
    // Neither asked a server anything nor started one.
    EXPECT_EQ(fake.Connections(), 0) << name;
  }
  // A -h after "--" is a word for the command, not a request for help.
  fake.Reset();
  auto r = clitest::Run(&fake, {.args = {"--autostart=false", "__internal", "autostart-status", "--", "-h"},
                                .replies = statusReplies()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\n")) << r.out;
}

}  // namespace
}  // namespace internal::cli
