/*
 * Tests the daemon client from the bottom up: the JSON parsers on fixtures and malformed bodies,
 * the who-is conversion, the client over a Unix socket, then admission, address normalising and
 * the principal. Tests that need a daemon start a fake one on a socket in their own temporary
 * directory and point a Client at its path. The decision and principal tests build their inputs by
 * hand and need no socket. Many expected error texts are compared word for word, so rewording a
 * message means changing it here too.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/sync/context.h"
#include "internal/server/identity/identity.h"
#include "internal/tailscale/tailscaled/fake_localapi_test.h"
#include "internal/tailscale/tailscaled/tailscaled.h"
#include "internal/tailscale/tailscaled/wire.h"

namespace internal::tailscale::tailscaled {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeLocalAPI;

// A file that cannot be opened yields an empty string, which then shows up as a parse error in the
// calling test.
std::string daemonFixture(const std::string& name) {
  std::ifstream in(std::string(JOV_TEST_SOURCE_DIR) + "/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// mkdtemp fills in the X's in place, so the template must be a writable array. The result points
// into that array and is copied into the returned string before the array goes away.
std::string daemonTempDir() {
  char tmpl[] = "/tmp/jov-tsd-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  return dir ? dir : "/tmp";
}

// The parser keeps the daemon's values as sent: the DNS name still ends in a dot and the user ID
// is still a number. ReadSelf reshapes both, as the client test shows with the same fixture.
TEST(DaemonWire, StatusFixture) {
  auto st = parseStatus(daemonFixture("status_running.json"));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(st->BackendState, "Running");
  EXPECT_TRUE(st->TUN);
  EXPECT_EQ(st->TailscaleIPs, (std::vector<std::string>{"127.0.0.2", "::1"}));
  ASSERT_TRUE(st->Self.has_value());
  EXPECT_EQ(st->Self->ID, "nSelf1CNTRL");
  EXPECT_EQ(st->Self->HostName, "studio");
  EXPECT_EQ(st->Self->DNSName, "studio.example-tailnet.ts.net.");
  // This ID does not fit in 32 bits, so the check also guards the width of the field.
  EXPECT_EQ(st->Self->UserID, 123456789012);
  EXPECT_FALSE(st->Self->Tags.has_value());
}

TEST(DaemonWire, WhoIsFixture) {
  auto answer = parseWhoIs(daemonFixture("whois_owner.json"));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  auto r = whois::FromResponse(&*answer);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->UserID, "userid:123456789012");
  EXPECT_EQ(r->LoginName, "owner@example.com");
  EXPECT_EQ(r->DisplayName, "Owner");
  EXPECT_EQ(r->Node, "laptop");
  EXPECT_EQ(r->NodeID, "nPeer1CNTRL");
  EXPECT_FALSE(r->Tags.has_value());
  ASSERT_TRUE(r->CapMap.has_value());
  // One capability can hold several values, kept in order, and a value need not be an object: the
  // second here is a plain string.
  ASSERT_EQ(r->CapMap->at("example.com/cap/jov").size(), 2u);
  EXPECT_TRUE(r->CapMap->at("example.com/cap/jov")[1].is_string());
}

// The bodies cover empty and cut-off input, text after a complete value, wrong types, a fractional
// user ID and one too large for 64 bits. An optional field may be absent, but a value of the wrong
// type in it still fails the whole answer.
TEST(DaemonWire, HostileAnswersAreErrors) {
  // 5000 brackets that are never closed: the parser has to return an error here and not run out of
  // stack.
  std::string deep(5000, '[');
  const std::vector<std::string> bodies = {
      "", "{", "null x", R"({"Self": 5})", R"({"TailscaleIPs": "1.2.3.4"})", R"({"Self": {"UserID": 1.5}})",
      R"({"Self": {"UserID": 99999999999999999999999}})", "{\"Self\":" + deep, R"({"TUN": "yes"})"};
  for (const auto& b : bodies) EXPECT_FALSE(parseStatus(b).has_value()) << b.substr(0, 40);
  const std::vector<std::string> whoisBodies = {
      "", "[]", R"({"Node": []})", R"({"CapMap": {"a": {"b": 1}}})", R"({"UserProfile": {"ID": "x"}})",
      "{\"Node\":" + deep};
  for (const auto& b : whoisBodies) EXPECT_FALSE(parseWhoIs(b).has_value()) << b.substr(0, 40);
}

TEST(WhoIsResult, FromResponseCases) {
  whois::Response full;
  // With an empty ComputedName the result falls back to Name and loses the trailing dot.
  full.Node = whois::Node{.StableID = "nX", .Name = "box.tail.ts.net.", .ComputedName = "", .Tags = {{"tag:ci"}}};
  full.UserProfile = whois::UserProfile{.ID = 7, .LoginName = "a@b", .DisplayName = "A"};
  auto r = whois::FromResponse(&full);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Node, "box.tail.ts.net");
  EXPECT_EQ(r->UserID, "userid:7");
  EXPECT_EQ(r->Tags, (std::optional<std::vector<std::string>>{{"tag:ci"}}));
  EXPECT_FALSE(r->CapMap.has_value());

  whois::Response noNode;
  noNode.UserProfile = full.UserProfile;
  whois::Response noProfile;
  noProfile.Node = full.Node;
  struct Case {
    const whois::Response* answer;
    std::string want;
  };
  // A null answer and one without a node share a message, because both are checked before the
  // profile is looked at.
  for (const auto& c : std::vector<Case>{{nullptr, "tailscale identity has no node"},
                                         {&noNode, "tailscale identity has no node"},
                                         {&noProfile, "tailscale identity has no user profile"}}) {
    auto got = whois::FromResponse(c.answer);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(DaemonClient, AgainstTheFakeLocalAPI) {
  std::string dir = daemonTempDir();
  FakeLocalAPI api(dir + "/tailscaled.sock");
  Client client(api.Path());
  api.SetStatus({.body = daemonFixture("status_running.json")});
  api.SetWhoIs("127.0.0.3:5000", {.body = daemonFixture("whois_owner.json")});
  api.SetWhoIs("127.0.0.4:5000", {.status = 500, .body = "boom"});

  auto self = client.ReadSelf({});
  ASSERT_TRUE(self.has_value()) << self.error().message();
  EXPECT_EQ(self->UserID, "userid:123456789012");
  EXPECT_EQ(self->DNSName, "studio.example-tailnet.ts.net");
  EXPECT_EQ(self->NodeID, "nSelf1CNTRL");
  // This is the inverse of the daemon's TUN field, which is true in the fixture.
  EXPECT_FALSE(self->UserspaceNetworking);

  auto who = client.WhoIs({}, "127.0.0.3:5000");
  ASSERT_TRUE(who.has_value()) << who.error().message();
  EXPECT_EQ(who->LoginName, "owner@example.com");
  // The fake was given no answer for this address. The sentinel lets a caller tell an unknown peer
  // from a daemon that failed, as in the 500 case after it.
  auto missing = client.WhoIs({}, "127.0.0.9:1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), errTailscaledPeerNotFound));
  auto failed = client.WhoIs({}, "127.0.0.4:5000");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("500"), std::string::npos) << failed.error().message();

  // User ID 0 must become an empty string and not "userid:0", because an empty owner is how the
  // admission decision recognises a host without one.
  api.SetStatus({.body = R"({"BackendState":"NeedsLogin","TUN":false,"Self":{"UserID":0,"DNSName":""}})"});
  self = client.ReadSelf({});
  ASSERT_TRUE(self.has_value()) << self.error().message();
  EXPECT_EQ(self->UserID, "");
  EXPECT_TRUE(self->UserspaceNetworking);
  // This body parses, since the self node is optional on the wire; it is ReadSelf that turns its
  // absence into an error.
  api.SetStatus({.body = R"({"BackendState":"Stopped"})"});
  self = client.ReadSelf({});
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().message(), "tailscaled status has no self node");

  auto uid = client.DaemonUID();
  ASSERT_TRUE(uid.has_value()) << uid.error().message();
  EXPECT_EQ(*uid, ::geteuid());
  EXPECT_FALSE(Client(dir + "/absent.sock").DaemonUID().has_value());
  std::filesystem::remove_all(dir);
}

// The fake holds its answer for 2 s while the context ends after 100 ms. The 1500 ms bound lies
// below both that delay and the 5 s kLookupTimeout, so only the context can have ended the call in
// time. The elapsed time is the real proof, since a "{}" body has no self node and would fail
// anyway.
TEST(DaemonClient, AHangingDaemonEndsWithTheContext) {
  std::string dir = daemonTempDir();
  {
    // The inner block ends the fake's life before its directory is removed.
    FakeLocalAPI api(dir + "/tailscaled.sock");
    api.SetStatus({.body = "{}", .delay = 2s});
    Client client(api.Path());
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 100ms);
    auto start = std::chrono::steady_clock::now();
    auto self = client.ReadSelf(ctx);
    cancel();
    EXPECT_FALSE(self.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    auto down = Client(dir + "/absent.sock").ReadSelf({});
    EXPECT_FALSE(down.has_value());
  }
  std::filesystem::remove_all(dir);
}

// DisplayName stays empty, so the caller names expected below come from the login, the node or the
// tags.
whois::Result daemonCaller(std::string user, std::string login, std::string node,
                           std::optional<std::vector<std::string>> tags = std::nullopt) {
  return {.UserID = std::move(user), .LoginName = std::move(login), .DisplayName = {}, .Node = std::move(node),
          .NodeID = "n1", .Tags = std::move(tags), .CapMap = std::nullopt};
}

TEST(DaemonAdmission, OwnerDecision) {
  Self owned{.UserID = "userid:1", .BackendState = "Running"};
  Self unowned{.BackendState = "NeedsLogin"};
  Self unknownState{};
  // An empty user ID alone means the owner is not known yet; with tags present the message must
  // name the tags instead.
  Self taggedHost{.UserID = "", .Tags = {"tag:server", "tag:prod"}};
  struct Case {
    std::string name;
    bool allow;
    Self self;
    whois::Result caller;
    std::string want;  // empty: admitted
  };
  // A tagged device is refused even when its user ID equals the owner's, and it is named by its
  // node, not its login. An untagged stranger is named by login, or by node when the login is
  // empty. The last row shows that AllowIdentified skips both the host's tags and the caller's.
  const std::vector<Case> cases = {
      {"owner", false, owned, daemonCaller("userid:1", "me@x", "laptop"), ""},
      {"owner's tagged device", false, owned, daemonCaller("userid:1", "me@x", "ci-box", {{"tag:ci"}}),
       "ci-box is not this host's owner; pass --tailnet-allow-identified to admit every identified caller"},
      {"another user", false, owned, daemonCaller("userid:2", "you@x", "phone"),
       "you@x is not this host's owner; pass --tailnet-allow-identified to admit every identified caller"},
      {"another user without login", false, owned, daemonCaller("userid:2", "", "phone"),
       "phone is not this host's owner; pass --tailnet-allow-identified to admit every identified caller"},
      {"not signed in", false, unowned, daemonCaller("userid:1", "me@x", "laptop"),
       "tailscaled has not reported this host's owner yet (state NeedsLogin); retry once Tailscale is connected"},
      {"no state", false, unknownState, daemonCaller("userid:1", "me@x", "laptop"),
       "tailscaled has not reported this host's owner yet (state unknown); retry once Tailscale is connected"},
      {"tagged host", false, taggedHost, daemonCaller("userid:1", "me@x", "laptop"),
       "this host is tagged (tag:server, tag:prod); owner-only admission admits nobody; pass "
       "--tailnet-allow-identified"},
      {"identified", true, taggedHost, daemonCaller("userid:2", "you@x", "phone", {{"tag:x"}}), ""},
  };
  for (const auto& c : cases) {
    Admission a{.AllowIdentified = c.allow};
    base::Error err = a.Decide(c.self, c.caller);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.want) << c.name;
    // Each refusal must be a Denial, which marks a policy decision as opposed to a failure to
    // reach the daemon.
    EXPECT_NE(base::As<server::identity::Denial>(err), nullptr) << c.name;
  }
  EXPECT_EQ(Admission{.AllowIdentified = true}.ListenerAdmission().String(), "tailscale_identified");
  EXPECT_EQ(Admission{}.ListenerAdmission().String(), "tailscale_owner");
  // CheckHost needs no caller: a tagged host fails it under owner-only admission and passes once
  // identified callers are allowed.
  EXPECT_TRUE(Admission{}.CheckHost(taggedHost));
  EXPECT_FALSE(Admission{.AllowIdentified = true}.CheckHost(taggedHost));
}

// The call counter shows that admitting identified callers reads no status, while one owner-only
// decision reads it exactly once.
TEST(DaemonAdmission, AdmitAsksTheDaemonOnlyForOwnerOnly) {
  std::string dir = daemonTempDir();
  {
    FakeLocalAPI api(dir + "/tailscaled.sock");
    api.SetStatus({.body = daemonFixture("status_running.json")});
    Client client(api.Path());
    auto owner = daemonCaller("userid:123456789012", "owner@example.com", "laptop");
    EXPECT_FALSE(Admission{.AllowIdentified = true}.Admit({}, client, owner));
    EXPECT_EQ(api.StatusCalls(), 0);
    EXPECT_FALSE(Admission{}.Admit({}, client, owner));
    EXPECT_EQ(api.StatusCalls(), 1);
    // With no daemon to ask, the caller is not admitted, but the error is a plain one and not a
    // Denial.
    base::Error down = Admission{}.Admit({}, Client(dir + "/absent.sock"), owner);
    ASSERT_TRUE(down);
    EXPECT_TRUE(down.message().starts_with("reading this host's Tailscale owner: ")) << down.message();
    EXPECT_EQ(base::As<server::identity::Denial>(down), nullptr);
  }
  std::filesystem::remove_all(dir);
}

TEST(DaemonAddresses, NormalizeIP) {
  // Mapped addresses lose their "::ffff:" prefix, so one host compares equal in either form. The
  // colons of a bare IPv6 address must not be taken for a port separator, and a zone such as
  // "%eth0" is cut. A host name, an empty string and an unclosed bracket all give an empty result.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.2:443", "127.0.0.2"}, {"[::ffff:127.0.0.2]:443", "127.0.0.2"}, {"::ffff:127.0.0.2", "127.0.0.2"},
      {"[::1]:80", "::1"},           {"fe80::1%eth0", "fe80::1"},            {"100.64.0.1", "100.64.0.1"},
      {"host:80", ""},               {"", ""},                               {"[::1", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeIP(in), want) << in;
}

TEST(DaemonPrincipal, FromResult) {
  auto r = daemonCaller("userid:5", "me@x", "ci", {{"tag:ci", "tag:b"}});
  // The optional must hold a map before the next line can index it.
  r.CapMap.emplace();
  (*r.CapMap)["cap"] = {base::json::Value(true)};
  auto p = tailnetPrincipal(r, "127.0.0.3:9", "tailnet");
  EXPECT_EQ(p.Transport, "tailscale");
  // The first tag wins over the login as the display name, while the key is still built from the
  // user ID.
  EXPECT_EQ(p.Display, "tag:ci");
  EXPECT_EQ(p.Path, std::vector<std::string>{"tailnet"});
  auto* id = std::get_if<server::identity::Tailscale>(&p.Identity);
  ASSERT_NE(id, nullptr);
  // Capability values are carried as JSON text, so the boolean true becomes "true".
  EXPECT_EQ(id->CapMap.at("cap"), std::vector<std::string>{"true"});
  EXPECT_EQ(p.Key(), "tailscale:userid:5");
  EXPECT_EQ(tailnetPrincipal(daemonCaller("userid:5", "me@x", "ci"), "", "tailnet").Display, "me@x");
}

}  // namespace
}  // namespace internal::tailscale::tailscaled
