#include "internal/cli/server_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "internal/cli/app.h"
#include "internal/cli/test_world.h"
#include "internal/server/lifecycle/endpoint.h"

namespace internal::cli {
namespace {

using argList = std::vector<std::string>;

TEST(ServerCommandLine, AutostartListsAreExact) {
  const argList tail = {"server",          "run",  "--listen",      "unix:///run/user/7/jov/server.sock",
                        "--exit-empty",    "--log-max-size", "50MiB", "--max-sessions",
                        "64",              "--max-blocks",   "1024",  "--max-windows",
                        "64",              "--max-panes",    "64",    "--log-format",
                        "text"};
  argList two = {"--verbose", "--verbose"};
  two.insert(two.end(), tail.begin(), tail.end());
  EXPECT_EQ(serverArgs(0, defaultServerStartOptions(), "unix:///run/user/7/jov/server.sock", true), tail);
  EXPECT_EQ(serverArgs(2, defaultServerStartOptions(), "unix:///run/user/7/jov/server.sock", true), two);
  EXPECT_EQ(serverArgs(-1, defaultServerStartOptions(), "unix:///run/user/7/jov/server.sock", true), tail);

  App app;
  app.World = std::make_shared<FakeWorld>();
  for (int verbose : {0, 2}) {
    app.Verbose = verbose;
    auto cmd = app.autostartCommandFactory()(*server::lifecycle::ParseEndpoint("/run/user/7/jov/server.sock"), true);
    ASSERT_TRUE(cmd) << cmd.error().message();
    char self[PATH_MAX + 1] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, PATH_MAX), 0);
    EXPECT_EQ(cmd->path, self);
    argList want = {"jov"};
    const argList& rest = verbose == 2 ? two : tail;
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(cmd->args, want);
  }
}

TEST(ServerCommandLine, EveryOptionInOrder) {
  serverStartOptions o;
  o.extraEndpoints = {"tcp://0.0.0.0:7297", "/tmp/b.sock"};
  ASSERT_FALSE(o.socketMode.Set("0660"));
  o.allowAnonymous = true;
  o.tailnetAllowIdentified = true;
  o.tailscaledSocket = "/run/ts.sock";
  o.webSocketOriginPatterns = {"*.example"};
  o.blockDirs = {"/opt/blocks"};
  o.blockPluginReload = true;
  o.stateDir = "/var/jov";
  o.noRestore = true;
  o.configPath = "/etc/jov.toml";
  o.tailscale = true;
  o.tailscaleControlURL = "https://ctl";
  o.tailscaleAllowTailnetMembers = true;
  o.tailscaleAuthKeyFile = "/k";
  o.tailscaleAdvertiseTags = {"tag:a", "tag:b"};
  o.logFormat = "json";
  o.logLevel = "debug";
  o.logMaxSize = 3 * 1024 * 1024 + 1024;
  o.limits = {1, 2, 3, 4};
  const argList want = {"--verbose", "server", "run", "--listen", "E", "--extra-listen", "tcp://0.0.0.0:7297",
                        "--extra-listen", "/tmp/b.sock", "--socket-mode", "0660", "--allow-anonymous",
                        "--tailnet-allow-identified", "--tailscaled-socket", "/run/ts.sock",
                        "--websocket-origin-pattern", "*.example", "--block-dir", "/opt/blocks", "--block-plugin-reload",
                        "--log-max-size", "3073KiB", "--state-dir", "/var/jov", "--restore=false", "--config",
                        "/etc/jov.toml", "--max-sessions", "1", "--max-blocks", "2", "--max-windows", "3", "--max-panes",
                        "4", "--tailscale-control-url", "https://ctl", "--tailscale", "--tailscale-hostname", "",
                        "--tailscale-allow-tailnet-members", "--tailscale-auth-key-file", "/k",
                        "--tailscale-advertise-tag", "tag:a", "--tailscale-advertise-tag", "tag:b", "--log-format",
                        "json", "--log-level", "debug"};
  EXPECT_EQ(serverArgs(1, o, "E", false), want);

  serverStartOptions plain;
  plain.logMaxSize = 1536;
  EXPECT_EQ(serverArgs(0, plain, "E", false),
            (argList{"server", "run", "--listen", "E", "--log-max-size", "1536", "--max-sessions", "0", "--max-blocks",
                     "0", "--max-windows", "0", "--max-panes", "0", "--log-format", "text"}));
}

TEST(ServerCommandLine, FactoryKeepsItsOwnCopy) {
  serverStartOptions o = defaultServerStartOptions();
  o.blockDirs = {"/a"};
  auto factory = serverCommandFactory(0, o);
  o.blockDirs.push_back("/b");
  o.logFormat = "json";
  auto cmd = factory(*server::lifecycle::ParseEndpoint("/tmp/x.sock"), false);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(std::count(cmd->args.begin(), cmd->args.end(), "--block-dir"), 1);
  EXPECT_EQ(cmd->args.back(), "text");
}

TEST(ServerGroup, HelpAndRefusal) {
  TestRun bare = RunJov({"server"});
  EXPECT_EQ(bare.status, 0) << bare.err;
  EXPECT_NE(bare.out.find("Manage the Jov server"), std::string::npos);
  size_t at = 0;
  for (std::string name : {"run", "start", "status", "logs", "tailscale", "stop", "install", "uninstall"}) {
    const size_t found = bare.out.find("  " + name + " ", at);
    ASSERT_NE(found, std::string::npos) << name << " in\n" << bare.out;
    at = found;
  }
  TestRun extra = RunJov({"server", "x"});
  EXPECT_EQ(extra.status, 2);
}

// Every refusal comes before install or uninstall looks at this machine.
TEST(ServerGroup, InstallArgumentRefusals) {
  struct tc {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  for (const tc& c : std::vector<tc>{
           {{"server", "install", "--label", "box"}, 2, "Error: --label needs an ssh:// endpoint\n"},
           {{"server", "install", "--yes", "--package"}, 2, "Error: --package needs an ssh:// endpoint\n"},
           {{"server", "install", "--yes=false"}, 2, "Error: --yes needs an ssh:// endpoint\n"},
           {{"server", "uninstall", "--yes"}, 2, "Error: --yes needs an ssh:// endpoint\n"},
           {{"server", "install", "ssh://a", "ssh://b"}, 2, "Error: accepts at most 1 arg(s), received 2\n"},
           {{"server", "install", "box"}, 2, "Error: \"box\" is not an ssh:// endpoint."},
           {{"server", "uninstall", "--"}, 2, "Error: jov server uninstall takes no server flags after --\n"},
           {{"server", "install", "SSH://box", "--", "--max-sessions", "3"}, 2,
            "Error: server flags after -- cannot be used with an ssh:// endpoint."},
           {{"server", "install", "--user", "ssh://box"}, 2, "Error: --user cannot be used with an ssh:// endpoint."},
       }) {
    TestRun r = RunJov(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
}

}  // namespace
}  // namespace internal::cli
