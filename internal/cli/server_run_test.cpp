#include "internal/cli/server_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "base/io/io.h"
#include "internal/cli/errors.h"
#include "internal/server/lifecycle/controllers.h"

namespace internal::cli {
namespace {

namespace lc = ::internal::server::lifecycle;
namespace sfs = std::filesystem;

// A runtime root of the test's own, so the default endpoint is known.
class ServerRunConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/jov-runcfg-XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    const char* old = std::getenv("JOV_RUNTIME_DIR");
    if (old != nullptr) oldRuntime_ = old;
    hadRuntime_ = old != nullptr;
    ::setenv("JOV_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
  }
  void TearDown() override {
    if (hadRuntime_) {
      ::setenv("JOV_RUNTIME_DIR", oldRuntime_.c_str(), 1);
    } else {
      ::unsetenv("JOV_RUNTIME_DIR");
    }
    sfs::remove_all(dir_);
  }
  std::string dir_;
  std::string oldRuntime_;
  bool hadRuntime_ = false;
};

TEST_F(ServerRunConfig, EachOptionReachesItsField) {
  serverRunOptions o;
  o.listen = dir_ + "/s.sock";
  ASSERT_FALSE(o.mode.Set("0660"));
  o.allowAnonymous = true;
  o.exitEmpty = true;
  o.stateDir = dir_ + "/state";
  o.webSocketOriginPatterns = {"https://*.example.test"};
  o.tailscaleHostname = "box";
  o.tailscaleControlURL = "https://control.example.test";
  o.tailscaleAllowTailnetMembers = true;
  auto cfg = lifecycleConfig(o, nullptr);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Listen, "unix://" + dir_ + "/s.sock");
  EXPECT_EQ(cfg->SocketMode, 0660u);
  EXPECT_TRUE(cfg->AllowAnonymous);
  EXPECT_TRUE(cfg->ExitEmpty);
  EXPECT_EQ(cfg->StateDir, dir_ + "/state");
  EXPECT_EQ(cfg->WebSocketOriginPatterns, o.webSocketOriginPatterns);
  EXPECT_TRUE(cfg->ExtraListeners.empty());
  // No node can be built in this build: the server gets no Tailscale
  // controller, so it reports no Tailscale status and refuses the methods.
  EXPECT_FALSE(cfg->Tailscale);
  // The node's settings are still read and checked as for a build with one.
  auto ts = tailscaleConfig(o, nullptr);
  ASSERT_TRUE(ts) << ts.error().message();
  ASSERT_TRUE(*ts);
  EXPECT_FALSE((*ts)->Enabled);
  EXPECT_EQ((*ts)->Hostname, "box");
  EXPECT_EQ((*ts)->ControlURL, "https://control.example.test");
  EXPECT_TRUE((*ts)->AllowTailnetMembers);
  ASSERT_TRUE((*ts)->New);
  auto node = (*ts)->New(lc::TailscaleNodeOptions{});
  ASSERT_FALSE(node);
  EXPECT_NE(node.error().message().find("unsupported operation"), std::string::npos) << node.error().message();
}

TEST_F(ServerRunConfig, WithoutListenTheDefaultEndpointIsPrimary) {
  auto cfg = lifecycleConfig(serverRunOptions{}, nullptr);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Listen, "unix://" + dir_ + "/run/server.sock");
  EXPECT_EQ(cfg->SocketMode, 0u) << "the lifecycle's 0600";
}

TEST_F(ServerRunConfig, ExtraEndpointsBecomeListenersOfTheirKind) {
  struct extraCase {
    std::string name;
    std::vector<std::string> extra;
    bool allowAnonymous = false;
    bool allowIdentified = false;
    std::string admission;  // empty: refused with want
    std::string want;
  };
  const std::string sock = dir_ + "/extra.sock";
  const std::vector<extraCase> cases = {
      {"unix", {"unix://" + sock}, false, false, "peer_credentials", ""},
      {"http needs --allow-anonymous", {"http://127.0.0.1:7777"}, false, false, "",
       "is a TCP endpoint whose callers Jov cannot identify"},
      {"http with --allow-anonymous", {"http://127.0.0.1:7777"}, true, false, "anonymous", ""},
      {"tailnet admits the owner", {"tailnet://:7777"}, false, false, "tailscale_owner", ""},
      {"tailnet identified", {"tailnet://:7777"}, false, true, "tailscale_identified", ""},
      {"tailnet-serve", {"tailnet-serve://" + sock}, false, false, "tailscale_owner", ""},
      {"login-server refused", {"login-server://" + sock}, false, false, "",
       "this build has no login server to hand callers to (unsupported operation)"},
      {"unparsable", {"bogus://x"}, false, false, "", "invalid --extra-listen \"bogus://x\": "},
  };
  for (const extraCase& c : cases) {
    SCOPED_TRACE(c.name);
    serverRunOptions o;
    o.extraEndpoints = c.extra;
    o.allowAnonymous = c.allowAnonymous;
    o.tailnetAllowIdentified = c.allowIdentified;
    auto cfg = lifecycleConfig(o, nullptr);
    if (c.admission.empty()) {
      ASSERT_FALSE(cfg);
      EXPECT_NE(cfg.error().message().find(c.want), std::string::npos) << cfg.error().message();
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().message();
    ASSERT_EQ(cfg->ExtraListeners.size(), 1u);
    EXPECT_EQ(cfg->ExtraListeners[0]->Admission().String(), c.admission);
  }
}

TEST_F(ServerRunConfig, AListenThatCannotBePrimaryIsRefused) {
  for (std::string listen : {std::string("tailnet://:7777"), "login-server://" + dir_ + "/l.sock"}) {
    serverRunOptions o;
    o.listen = listen;
    auto cfg = lifecycleConfig(o, nullptr);
    ASSERT_FALSE(cfg) << listen;
    EXPECT_NE(cfg.error().message().find("requires --extra-listen instead"), std::string::npos)
        << cfg.error().message();
  }
}

TEST_F(ServerRunConfig, AnExtraSocketAtTheAccountAddressSuppressesTheDefaultAccountEndpoint) {
  auto primary = lc::ParseListenEndpoint(dir_ + "/run/server.sock");
  ASSERT_TRUE(primary);
  serverRunOptions o;
  auto account = defaultAccountEndpoint(o, *primary);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->String(), "login-server://" + dir_ + "/run/login-server.sock");
  o.extraEndpoints = {"unix://" + dir_ + "/run/login-server.sock"};
  EXPECT_FALSE(defaultAccountEndpoint(o, *primary));
  // A socket elsewhere has none.
  auto elsewhere = lc::ParseListenEndpoint(dir_ + "/other/server.sock");
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(defaultAccountEndpoint(serverRunOptions{}, *elsewhere));
}

TEST_F(ServerRunConfig, TailscaleChecksComeInOrder) {
  struct tsCase {
    std::string name;
    std::function<void(serverRunOptions&)> set;
    std::string want;
  };
  const std::vector<tsCase> cases = {
      {"key file before tags",
       [](serverRunOptions& o) {
         o.tailscaleAuthKeyFile = "/nonexistent/key";
         o.tailscaleAdvertiseTags = {"tag:ci"};
       },
       "--tailscale-auth-key-file requires --tailscale"},
      {"tags need --tailscale", [](serverRunOptions& o) { o.tailscaleAdvertiseTags = {"bad"}; },
       "--tailscale-advertise-tag requires --tailscale"},
      {"tags are validated",
       [](serverRunOptions& o) {
         o.tailscale = true;
         o.tailscaleAdvertiseTags = {"ci"};
       },
       "ci"},
      {"control URL is validated",
       [](serverRunOptions& o) {
         o.tailscale = true;
         o.tailscaleControlURL = "ftp://control";
       },
       "ftp://control"},
      {"tags need tailnet members",
       [](serverRunOptions& o) {
         o.tailscale = true;
         o.tailscaleAdvertiseTags = {"tag:ci"};
       },
       "--tailscale-advertise-tag requires --tailscale-allow-tailnet-members"},
  };
  for (const tsCase& c : cases) {
    SCOPED_TRACE(c.name);
    serverRunOptions o;
    c.set(o);
    auto ts = tailscaleConfig(o, nullptr);
    ASSERT_FALSE(ts);
    EXPECT_NE(ts.error().message().find(c.want), std::string::npos) << ts.error().message();
    // A refused option is the command's failure, not a usage error.
    EXPECT_EQ(ExitStatus(withExitStatus(1, ts.error())), 1);
  }
}

TEST_F(ServerRunConfig, AKeyFileWithoutTailscaleIsNeverOpened) {
  const std::string fifo = dir_ + "/key";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  serverRunOptions o;
  o.tailscaleAuthKeyFile = fifo;
  // Opening the FIFO for reading would wait for a writer.
  auto refused = std::async(std::launch::async, [&] { return tailscaleConfig(o, nullptr); });
  if (refused.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    int w = ::open(fifo.c_str(), O_WRONLY);
    ::close(w);
    FAIL() << "the key file was opened";
  }
  auto ts = refused.get();
  ASSERT_FALSE(ts);
  EXPECT_EQ(ts.error().message(), "--tailscale-auth-key-file requires --tailscale");
}

TEST_F(ServerRunConfig, TheAuthKeyIsReadTrimmedFromAFileOrStandardInput) {
  base::StringReader pipe("  tskey-auth-abc\n");
  auto fromStdin = readTailscaleAuthKey(&pipe, "-");
  ASSERT_TRUE(fromStdin) << fromStdin.error().message();
  EXPECT_EQ(*fromStdin, "tskey-auth-abc");

  std::ofstream(dir_ + "/blank") << " \n\t\n";
  auto blank = readTailscaleAuthKey(nullptr, dir_ + "/blank");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "tailscale auth key is empty");

  auto missing = readTailscaleAuthKey(nullptr, dir_ + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("reading tailscale auth key: ")) << missing.error().message();

  base::StringReader empty("");
  auto none = readTailscaleAuthKey(&empty, "-");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "tailscale auth key is empty");

  // Through the configuration: the key is kept for the enable at start, and
  // a key that cannot be read is the command's failure.
  serverRunOptions o;
  o.tailscale = true;
  o.tailscaleAuthKeyFile = "-";
  base::StringReader again("tskey-auth-xyz");
  auto ts = tailscaleConfig(o, &again);
  ASSERT_TRUE(ts) << ts.error().message();
  EXPECT_TRUE((*ts)->Enabled);
  EXPECT_EQ((*ts)->AuthKey, "tskey-auth-xyz");
  o.tailscaleAuthKeyFile = dir_ + "/missing";
  auto unread = tailscaleConfig(o, nullptr);
  ASSERT_FALSE(unread);
  EXPECT_EQ(ExitStatus(unread.error()), 1);
}

TEST(ServerRunLogger, LevelsAndFormats) {
  EXPECT_EQ(serverLogLevel("", 0), base::Level::kInfo);
  EXPECT_EQ(serverLogLevel("", 1), base::Level::kDebug);
  EXPECT_EQ(serverLogLevel("error", 1), base::Level::kError);
  EXPECT_EQ(serverLogLevel("warn", 0), base::Level::kWarn);

  base::BufferWriter text, json;
  newServerLogger(text, "text", base::Level::kInfo, "jov server run").Info("hello", base::Field("k", 1));
  newServerLogger(text, "text", base::Level::kInfo, "jov server run").Debug("dropped");
  newServerLogger(json, "json", base::Level::kDebug, "jov server run").Debug("hello");
  const std::string& t = text.str();
  EXPECT_EQ(t.find("dropped"), std::string::npos) << t;
  // "2006/01/02 15:04:05 "
  ASSERT_GE(t.size(), 20u);
  EXPECT_EQ(t[4], '/');
  EXPECT_EQ(t[7], '/');
  EXPECT_EQ(t[13], ':');
  EXPECT_NE(t.find("hello"), std::string::npos) << t;
  EXPECT_NE(t.find("command=\"jov server run\""), std::string::npos) << t;
  EXPECT_NE(json.str().find("\"command\":\"jov server run\""), std::string::npos) << json.str();
  EXPECT_NE(json.str().find("\"msg\":\"hello\""), std::string::npos) << json.str();
}

TEST(ServerRunPlatform, PlatformCheck) {
  struct platformCase {
    std::string platform;
    bool socketMode;
    std::vector<std::string> extra;
    std::string want;
  };
  const std::vector<platformCase> cases = {
      {"windows", true, {}, "--socket-mode applies to Unix sockets; Windows named pipes use the owner's access control list"},
      {"linux", true, {}, ""},
      {"linux", false, {"/tmp/a.sock", "127.0.0.1:9"}, ""},
      {"linux", false, {"/tmp/a.sock", "bogus://x"}, "invalid --extra-listen \"bogus://x\": "},
      {"windows", false, {"tailnet-serve:///tmp/ts.sock"},
       "invalid --extra-listen \"tailnet-serve:///tmp/ts.sock\": tailnet-serve and login-server listeners require "
       "Unix sockets"},
      {"linux", false, {"tailnet-serve:///tmp/ts.sock"}, ""},
  };
  for (const auto& c : cases) {
    base::Error err = validateServerPlatform(c.platform, c.socketMode, c.extra);
    SCOPED_TRACE(c.platform);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.message().starts_with(c.want)) << err.message();
    }
  }
}

TEST(ServerRunPlatform, SocketModeOption) {
  command::OptionSet options;
  modeflag::SocketMode mode;
  socketModeFlag(options, &mode);
  const command::Option* opt = options.Find("socket-mode");
  ASSERT_NE(opt, nullptr);
  EXPECT_EQ(opt->shorthand, 0);
  EXPECT_EQ(opt->default_text, "");
  EXPECT_EQ(opt->usage,
            "set Unix socket permissions to `MODE`, owner and group bits only (default 0600, not available on Windows)");
  ASSERT_FALSE(opt->value->Set("0660"));
  EXPECT_EQ(mode.Perm(), 0660u);
}

}  // namespace
}  // namespace internal::cli
