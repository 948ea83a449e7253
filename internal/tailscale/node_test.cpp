#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "internal/tailscale/embedded.h"
#include "internal/tailscale/fake_node_test.h"
#include "internal/tailscale/node.h"

namespace internal::tailscale {
namespace {

namespace apitypes = ::sdk::apitypes;
using namespace std::chrono_literals;
using testing::FakeNodeShared;

struct NodeFixture {
  NodeFixture() {
    char tmpl[] = "/tmp/jov-node-XXXXXX";
    dir = ::mkdtemp(tmpl);
    node.StateDir = dir;
    node.newServer = shared.factory();
    node.listInterfaces = [] { return base::Result<std::vector<netInterface>>(std::vector<netInterface>{}); };
    node.clock = &clock;
  }
  ~NodeFixture() {
    (void)node.Close();
    std::filesystem::remove_all(dir);
  }
  // Starts the node and waits for its watch.
  void start() {
    int before;
    {
      std::lock_guard lock(shared.mu);
      before = shared.watches;
    }
    ASSERT_FALSE(node.Start(base::Logger()));
    ASSERT_TRUE(shared.waitWatch(before + 1));
  }
  // Waits until the library was asked to sign in n times; false after 5 s.
  bool waitLogins(int n) {
    for (int i = 0; i < 500; i++) {
      {
        std::lock_guard lock(shared.mu);
        if (shared.loginCalls >= n) return shared.loginCalls == n;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Takes the change signals waiting; the queue holds at most one.
  int drain() {
    int n = 0;
    auto ch = node.StatusChanges();
    while (ch.TryRecv().has_value()) n++;
    return n;
  }
  std::string dir;
  base::FakeClock clock;
  FakeNodeShared shared;
  Node node;
};

nodeServerStatus nodeReport(std::string state, std::string dns = "", std::string url = "", std::string owner = "",
                            std::string login = "", std::string tailnet = "", std::string tags = "") {
  return {std::move(state), std::move(dns), std::move(url), std::move(owner),
          std::move(login), std::move(tailnet), std::move(tags)};
}

TEST(BuiltinNode, WhileOff) {
  NodeFixture f;
  f.node.SetAllowTailnetMembers(true);
  auto st = f.node.Status();
  EXPECT_EQ(st.State, apitypes::TailscaleStateDisabled);
  EXPECT_TRUE(st.AllowTailnetMembers);
  auto changes = f.node.StatusChanges();
  EXPECT_TRUE(changes.IsClosed());
  EXPECT_FALSE(f.node.Logout({}));
  auto [status, err] = f.node.requestLogin({});
  EXPECT_EQ(err.message(), "tailscale node is not started");
  EXPECT_EQ(status.State, apitypes::TailscaleStateDisabled);
  EXPECT_EQ(f.node.Rename({}, "studio").message(), "tailscale node is not started");
  base::Error bad = f.node.Rename({}, "-bad");
  ASSERT_TRUE(bad);
  EXPECT_EQ(base::CodeOf(bad), "bad_request");
  EXPECT_EQ(bad.message(), "\"-bad\" is not a valid DNS label: must start with a letter or number");
  EXPECT_FALSE(f.node.Close());
}

TEST(BuiltinNode, LabelRule) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"studio", ""},
      {"a", ""},
      {"a-1", ""},
      {"", "empty DNS label"},
      {std::string(64, 'a'), "\"" + std::string(64, 'a') + "\" is too long, max length is 63 bytes"},
      {"bad-", "\"bad-\" is not a valid DNS label: must end with a letter or number"},
      {"a_b", "\"a_b\" is not a valid DNS label: contains invalid character \"_\""},
  };
  for (const auto& [name, want] : cases) {
    base::Error err = checkDNSLabel(name);
    EXPECT_EQ(err ? err.message() : "", want) << name;
  }
}

TEST(BuiltinNode, StartRules) {
  NodeFixture f;
  f.node.AuthKey = Secret("tskey-auth-1");
  f.node.AdvertiseTags = {"ci"};
  base::Error err = f.node.Start(base::Logger());
  ASSERT_TRUE(err);
  EXPECT_EQ(base::CodeOf(err), "bad_request");
  EXPECT_FALSE(f.node.AuthKey.empty()) << "a refused start leaves the key";
  f.node.AdvertiseTags = {};
  f.node.ControlURL = "ftp://x";
  EXPECT_EQ(base::CodeOf(f.node.Start(base::Logger())), "bad_request");
  f.node.ControlURL = "https://hs.example.com";
  {
    std::lock_guard lock(f.shared.mu);
    f.shared.startErr = base::New("no network");
    f.shared.closeErr = base::New("close broke");
  }
  err = f.node.Start(base::Logger());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "starting tailscale node: no network\nclose broke");
  EXPECT_TRUE(f.node.AuthKey.empty()) << "a failed library start used the key";
  EXPECT_EQ(f.node.Status().State, apitypes::TailscaleStateDisabled);
  {
    std::lock_guard lock(f.shared.mu);
    f.shared.startErr = {};
    f.shared.closeErr = {};
  }
  f.start();
  EXPECT_TRUE(std::filesystem::is_directory(f.dir + "/tailscale/" + controlDirName("https://hs.example.com")));
  EXPECT_FALSE(f.node.Start(base::Logger())) << "a second start does nothing";
  EXPECT_EQ(f.shared.keys, (std::vector<std::string>{"tskey-auth-1", ""}));
  EXPECT_EQ(f.shared.hostnames.back(), "jov");
  auto st = f.node.Status();
  EXPECT_EQ(st.State, apitypes::TailscaleStateStarting);
  EXPECT_EQ(st.ControlURL, "https://hs.example.com");
  EXPECT_EQ(f.drain(), 1);

  f.node.StateDir.clear();
  ASSERT_FALSE(f.node.Close());
  EXPECT_EQ(f.node.Start(base::Logger()).message(), "tailscale state directory is required");
}

TEST(BuiltinNode, PublishedStatus) {
  NodeFixture f;
  f.start();
  f.drain();
  f.shared.report(nodeReport("Running", "studio.tail.ts.net", "", "userid:1", "me@x", "tail", "tag:a,tag:b"));
  EXPECT_EQ(f.drain(), 1);
  auto st = f.node.Status();
  EXPECT_EQ(st.State, apitypes::TailscaleStateRunning);
  EXPECT_EQ(st.Tags, (std::vector<std::string>{"tag:a", "tag:b"}));
  EXPECT_EQ(st.Account.LoginName, "me@x");
  EXPECT_EQ(st.HTTPS.URL, "");
  f.shared.report(nodeReport("Running", "studio.tail.ts.net", "", "userid:1", "me@x", "tail", "tag:a,tag:b"));
  EXPECT_EQ(f.drain(), 0) << "an equal report publishes nothing";
  f.shared.report(nodeReport("Running", "studio.tail.ts.net", "", "userid:2", "me@x", "tail", "tag:a,tag:b"));
  EXPECT_EQ(f.drain(), 0) << "the owner ID is not published";
  // A burst leaves one signal.
  f.shared.report(nodeReport("NeedsMachineAuth", "studio.tail.ts.net"));
  f.shared.report(nodeReport("Starting", "studio.tail.ts.net"));
  EXPECT_EQ(f.drain(), 1);
  EXPECT_EQ(f.node.Status().State, apitypes::TailscaleStateStarting);
}

TEST(BuiltinNode, SignInRequestsAndRetries) {
  NodeFixture f;
  f.start();
  {
    std::lock_guard lock(f.shared.mu);
    f.shared.loginErrs = {base::New("control unreachable"), base::New("still down")};
  }
  // The node asks on its own when it needs sign-in and has no link.
  f.shared.report(nodeReport("NeedsLogin"));
  EXPECT_EQ(f.shared.loginCalls, 1);
  // The failure started the retry task: 15 s, then 30 s.
  ASSERT_TRUE(f.clock.BlockUntilFor(1, 5s));
  f.clock.Advance(15s);
  ASSERT_TRUE(f.waitLogins(2));
  ASSERT_TRUE(f.clock.BlockUntilFor(1, 5s));
  f.clock.Advance(29s);
  EXPECT_TRUE(f.waitLogins(2));
  f.clock.Advance(1s);
  ASSERT_TRUE(f.waitLogins(3)) << "the delay doubled to 30 s";
  ASSERT_TRUE(f.clock.BlockUntilFor(1, 5s));
  // Outstanding: more requests do not call the library.
  auto got = f.node.RequestLogin({});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(f.shared.loginCalls, 3);
  f.shared.report(nodeReport("NeedsLogin", "", "https://login.example/a"));
  EXPECT_EQ(f.node.Status().AuthURL, "https://login.example/a");
  // The retry task ends at its next look, since a link is known.
  f.clock.Advance(60s);
  f.shared.report(nodeReport("Running", "studio.tail.ts.net", "", "userid:1"));
  EXPECT_EQ(f.node.Status().AuthURL, "");
  ASSERT_FALSE(f.node.Logout({}));
  auto after = f.node.requestLogin({});
  EXPECT_EQ(after.second.message(), "requesting tailscale login: tailscale node is signing out");
}

TEST(BuiltinNode, LogoutFailureAllowsSignInAgain) {
  NodeFixture f;
  f.start();
  {
    std::lock_guard lock(f.shared.mu);
    f.shared.logoutErr = base::New("refused");
  }
  EXPECT_EQ(f.node.Logout({}).message(), "logging out tailscale node: refused");
  EXPECT_TRUE(f.node.RequestLogin({}).has_value());
}

TEST(BuiltinNode, RenameAndTaggedWarning) {
  NodeFixture f;
  f.start();
  {
    std::lock_guard lock(f.shared.mu);
    f.shared.renameErr = base::New("busy");
  }
  EXPECT_EQ(f.node.Rename({}, "studio").message(), "renaming tailscale node: busy");
  EXPECT_EQ(f.node.Hostname, "");
  {
    std::lock_guard lock(f.shared.mu);
    f.shared.renameErr = {};
  }
  EXPECT_FALSE(f.node.Rename({}, "studio"));
  EXPECT_EQ(f.node.Hostname, "studio");
  ASSERT_FALSE(f.node.Close());
  f.start();
  EXPECT_EQ(f.shared.hostnames.back(), "studio");

  f.shared.report(nodeReport("Running", "", "", "", "", "", "tag:ci"));
  f.node.SetAllowTailnetMembers(true);
  EXPECT_TRUE(f.node.Status().AllowTailnetMembers);
  f.node.SetAllowTailnetMembers(false);
  EXPECT_FALSE(f.node.Status().AllowTailnetMembers);
}

TEST(BuiltinNode, EmbeddedServerIsUnsupported) {
  NodeFixture f;
  f.node.newServer = nullptr;
  base::Error err = f.node.Start(base::Logger());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "starting tailscale node: unsupported operation");
  EXPECT_TRUE(nodeAppName().starts_with("jov-server-linux/"));
  auto srv = newEmbeddedNodeServer({});
  auto udp = srv->ListenTLS({}, "udp", ":443");
  ASSERT_FALSE(udp.has_value());
  EXPECT_EQ(udp.error().message(), "ListenTLS(\"udp\", \":443\"): only tcp is supported");
}

TEST(BuiltinNode, ControlServerWording) {
  EXPECT_EQ(customControlError(errMagicDNSOff, ""), errMagicDNSOff);
  base::Error dns = customControlError(base::Errorf("binding: {}", errMagicDNSOff), "https://hs.example.com");
  EXPECT_EQ(dns.message(),
            "MagicDNS is off on the control server at https://hs.example.com. Turn it on there, then turn Tailscale "
            "on again.");
  EXPECT_TRUE(base::Is(dns, errMagicDNSOff));
  base::Error https = customControlError(errHTTPSCertificatesOff, "https://hs.example.com");
  EXPECT_TRUE(https.message().starts_with("The control server at https://hs.example.com doesn't issue HTTPS"));
  EXPECT_TRUE(base::Is(https, errHTTPSCertificatesOff));
  base::Error other = base::New("other");
  EXPECT_EQ(customControlError(other, "https://hs.example.com"), other);
}

// The published status a model of the node expects.
struct nodeModel {
  bool on = false;
  bool allow = false;
  nodeServerStatus b;
  std::string controlURL;
  apitypes::ServerTailscaleStatus expected() const {
    apitypes::ServerTailscaleStatus s;
    s.AllowTailnetMembers = allow;
    if (!on) {
      s.State = apitypes::TailscaleStateDisabled;
      return s;
    }
    s.State = b.backendState == "Running"            ? apitypes::TailscaleStateRunning
              : b.backendState == "NeedsLogin"       ? apitypes::TailscaleStateNeedsLogin
              : b.backendState == "NeedsMachineAuth" ? apitypes::TailscaleStateNeedsMachineApproval
                                                     : apitypes::TailscaleStateStarting;
    s.DNSName = b.dnsName;
    s.AuthURL = b.authURL;
    s.Account.LoginName = b.ownerLoginName;
    s.TailnetName = b.tailnetName;
    if (!b.selfTags.empty()) {
      std::string t = b.selfTags;
      for (size_t pos = 0;;) {
        size_t c = t.find(',', pos);
        s.Tags.push_back(t.substr(pos, c == std::string::npos ? c : c - pos));
        if (c == std::string::npos) break;
        pos = c + 1;
      }
    }
    s.ControlURL = controlURL;
    return s;
  }
};

TEST(BuiltinNode, FixedSeedModel) {
  NodeFixture f;
  f.node.AuthKey = Secret("tskey-model");
  std::mt19937 rng(20261216);
  auto pick = [&](std::initializer_list<const char*> xs) { return std::string(*(xs.begin() + rng() % xs.size())); };
  nodeModel m;
  std::vector<std::function<void(const nodeServerStatus&)>> oldWatches;
  for (int step = 0; step < 400; step++) {
    auto before = f.node.Status();
    int op = int(rng() % 9);
    std::string what;
    if (!m.on && op != 8) op = 7;
    switch (op) {
      case 0:
      case 1:
      case 2: {  // a report
        auto st = nodeReport(pick({"Running", "NeedsLogin", "NeedsMachineAuth", "Starting", "Stopped"}),
                             pick({"", "studio.tail.ts.net", "box.tail.ts.net"}),
                             pick({"", "", "https://login.example/x"}), pick({"", "userid:1", "userid:2"}),
                             pick({"", "me@x"}), pick({"", "tail"}), pick({"", "tag:a", "tag:a,tag:b"}));
        what = "report " + st.backendState;
        f.shared.report(st);
        m.b = st;
        break;
      }
      case 3: {  // a failing or succeeding sign-in request
        what = "login";
        {
          std::lock_guard lock(f.shared.mu);
          if (rng() % 2) f.shared.loginErrs.push_back(base::New("login failed"));
        }
        (void)f.node.requestLogin({});
        break;
      }
      case 4:
        what = "allow";
        m.allow = !m.allow;
        f.node.SetAllowTailnetMembers(m.allow);
        break;
      case 5:
        what = "rename";
        (void)f.node.Rename({}, pick({"studio", "-bad", "box"}));
        break;
      case 6: {
        what = "logout";
        {
          std::lock_guard lock(f.shared.mu);
          f.shared.logoutErr = rng() % 2 ? base::New("refused") : base::Error();
        }
        (void)f.node.Logout({});
        break;
      }
      case 7: {
        what = m.on ? "close" : "start";
        if (m.on) {
          {
            std::lock_guard lock(f.shared.mu);
            oldWatches.push_back(f.shared.cb);
          }
          ASSERT_FALSE(f.node.Close());
          m.on = false;
        } else {
          f.start();
          m.on = true;
          m.b = nodeReport("Starting");
        }
        break;
      }
      case 8: {  // a report from a generation that has ended
        what = "stale report";
        if (!oldWatches.empty()) oldWatches.back()(nodeReport("Running", "stale.tail.ts.net", "", "userid:9"));
        break;
      }
    }
    auto got = f.node.Status();
    ASSERT_EQ(got, m.expected()) << "step " << step << " (" << what << ")";
    if (m.on && what != "start") {
      EXPECT_EQ(f.drain(), got == before ? 0 : 1) << "step " << step << " (" << what << ")";
    } else if (m.on) {
      f.drain();
    }
  }
  int withKey = 0;
  for (const auto& k : f.shared.keys) withKey += !k.empty();
  EXPECT_EQ(withKey, 1) << "the key reaches exactly one start";
}

}  // namespace
}  // namespace internal::tailscale
