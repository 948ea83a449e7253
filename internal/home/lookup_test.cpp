// A --server value: a label looked up in the host list and reached through
// its host's endpoints, or an endpoint. The host lists are scripted servers
// (hostlist_fake_test.h); the hosts' endpoints are live scripted servers too.
#include "internal/home/lookup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/logctx.h"
#include "internal/home/dial.h"
#include "internal/home/hostlist_fake_test.h"

namespace internal::home {
namespace {

using namespace testing;
namespace lc = ::internal::server::lifecycle;

const base::Context kBg = base::Background();

// A server a host's endpoint leads to.
class Target {
 public:
  // Plays the server's side of a connection: reads one message, writes the welcome, then keeps
  // reading until the client is gone.
  Target() {
    srv_.OnControl([](apitest::Peer& p) {
      if (!p.Read()) return;
      if (p.WriteText(apitest::WelcomeJSON())) return;
      while (p.Read()) {
      }
    });
  }
  const std::string& socket() const { return srv_.SocketPath(); }
  int accepted() const { return srv_.Accepted(); }

 private:
  apitest::Server srv_;
};

// One host as a JSON object for the scripted lists. Quote supplies the quotation marks around
// label and endpoint, so the format has none there: HostAt(1, "studio", "/tmp/s") ends in
// "label":"studio","endpoints":["/tmp/s"].
std::string HostAt(int n, const std::string& label, const std::string& endpoint) {
  return fmt::format(R"({{"id":"{}","label":{},"endpoints":[{}]}})", ID(n), base::Quote(label), base::Quote(endpoint));
}

// "localhost" is label-shaped and, as an endpoint, a bare host name that
// resolves without asking any name server; nothing serves Jov on its
// default port here, so it fails as an endpoint.
constexpr std::string_view kBareName = "localhost";

// Folds success and failure into one string, so that a failed comparison with a socket path prints
// the connection error itself. It also closes the connection, so conn is spent afterwards.
std::string Reached(base::Result<lc::Connection>& conn) {
  if (!conn) return "error: " + conn.error().message();
  std::string where = conn->Endpoint.Address();
  (void)conn->Close();
  return where;
}

TEST(ConnectServer, Labels) {
  struct Case {
    std::string name;
    std::function<void(Rig&, Target&)> run;
  };
  const std::vector<Case> cases = {
      {"a label in another case is found and reached through its host's endpoints",
       [](Rig& rig, Target& t) {
         rig.noHome();
         // With this machine as the home, KnownHosts reads this list from the local server. The
         // stored label is lower case and the one asked for is not.
         rig.local.set({HostAt(1, "studio", t.socket())});
         auto conn = ConnectServer(kBg, rig.cfg(), "Studio");
         EXPECT_EQ(Reached(conn), t.socket());
       }},
      {"a label that names no known host is an endpoint, then a host of the home's full list",
       [](Rig& rig, Target& t) {
         // No copy of the home's list yet: only the full listing knows it.
         rig.home.set({HostAt(1, std::string(kBareName), t.socket())});
         // This passes through all three steps of ConnectServer: the known hosts lack the label,
         // the endpoint attempt fails, and ListHosts then finds the host.
         auto conn = ConnectServer(kBg, rig.cfg(), kBareName);
         EXPECT_EQ(Reached(conn), t.socket());
         // One call, not two: KnownHosts must not have asked the remote home before the full
         // listing did.
         EXPECT_EQ(rig.home.calls("hosts.list").size(), 1u);
       }},
      {"a label that names no host anywhere gives the endpoint's own error",
       [](Rig& rig, Target&) {
         auto conn = ConnectServer(kBg, rig.cfg(), kBareName);
         ASSERT_FALSE(conn);
         EXPECT_EQ(base::As<HostUnreachableError>(conn.error()), nullptr);
         EXPECT_EQ(base::As<LookupError>(conn.error()), nullptr);
         // The same text is dialed without any lookup, as a control. Equal messages show that
         // ConnectServer adds nothing about the host lists to the endpoint's error.
         auto direct = lc::Connect(kBg, [] {
           lc::Config c;
           c.Server = std::string(kBareName);
           return c;
         }());
         ASSERT_FALSE(direct);
         EXPECT_EQ(conn.error().message(), direct.error().message());
       }},
      {"endpoints are never looked up as labels",
       [](Rig& rig, Target& t) {
         rig.noHome();
         rig.local.set({HostAt(1, "studio", t.socket())});
         // Cleared so that the check at the end counts only calls made by the two connection
         // attempts.
         rig.local.clearCalls();
         auto conn = ConnectServer(kBg, rig.cfg(), t.socket());
         EXPECT_EQ(Reached(conn), t.socket());
         // An endpoint that fails must not fall back to the host list either, so this attempt has
         // to leave the local server's call record empty.
         auto refused = ConnectServer(kBg, rig.cfg(), "127.0.0.1:1");
         EXPECT_FALSE(refused);
         EXPECT_TRUE(rig.local.calls("hosts.list").empty());
       }},
      {"an endpoint that does not parse is an EndpointError",
       [](Rig& rig, Target&) {
         auto conn = ConnectServer(kBg, rig.cfg(), "gopher://studio");
         ASSERT_FALSE(conn);
         EXPECT_NE(base::As<EndpointError>(conn.error()), nullptr) << conn.error().message();
       }},
      {"the empty text lets the lifecycle choose, JOV_SERVER first",
       [](Rig& rig, Target& t) {
         rig.acct.vars["JOV_SERVER"] = t.socket();
         auto conn = ConnectServer(kBg, rig.cfg(), "");
         EXPECT_EQ(Reached(conn), t.socket());
       }},
      {"this machine as the home with no server running knows no hosts and starts none",
       [](Rig& rig, Target&) {
         rig.noHome();
         rig.localDown();
         HostsConfig cfg = rig.cfg();
         // Autostart is on in the caller's config, so KnownHosts has to turn it off by itself. If
         // it did not, the factory below could be called and would fail the test.
         cfg.Connect.Autostart = true;
         cfg.Connect.CommandFactory = [](const lc::Endpoint&, bool) -> base::Result<base::Cmd> {
           ADD_FAILURE() << "a lookup started a server";
           return base::Unexpected(base::New("no"));
         };
         auto known = KnownHosts(kBg, cfg);
         ASSERT_TRUE(known) << known.error().message();
         EXPECT_TRUE(known->Hosts.empty());
         // Reached tells this empty list from that of a running server without hosts.
         EXPECT_FALSE(known->Reached);
         EXPECT_FALSE(NamesHost(kBg, cfg, "studio"));
         // Not found, so tried as an endpoint; only the full listing that
         // follows may start this machine's server, as any listing may.
         cfg.Connect.Autostart = false;
         auto conn = ConnectServer(kBg, cfg, kBareName);
         EXPECT_FALSE(conn);
         // The unreachable local server counted as an empty list in KnownHosts, so what comes back
         // is the endpoint's failure and not a failed lookup.
         EXPECT_EQ(base::As<LookupError>(conn.error()), nullptr) << conn.error().message();
       }},
      {"a home.json of a newer version is a LookupError naming the label",
       [](Rig& rig, Target&) {
         rig.noHome();
         // Version 2 is above kRecordVersion, which is 1, so decodeRecord refuses the file before
         // it parses the endpoint.
         WriteRaw(rig.acct.homeFile(), R"({"version":2,"endpoint":"ssh://x"})");
         auto conn = ConnectServer(kBg, rig.cfg(), "studio");
         ASSERT_FALSE(conn);
         ASSERT_NE(base::As<LookupError>(conn.error()), nullptr) << conn.error().message();
         EXPECT_TRUE(conn.error().message().starts_with("looking up the host \"studio\": ")) << conn.error().message();
         EXPECT_TRUE(base::Is(conn.error(), ErrNewerFile)) << conn.error().message();
         // The same unreadable file makes NamesHost answer false, since it has no way to return an
         // error.
         EXPECT_FALSE(NamesHost(kBg, rig.cfg(), "studio"));
       }},
      {"a remote home is never asked by KnownHosts; its copy and this machine's hosts are",
       [](Rig& rig, Target& t) {
         rig.home.set({HostAt(1, "studio", t.socket())});
         MustList(rig);  // saves the copy
         rig.home.clearCalls();
         rig.local.set({HostAt(2, "attic", t.socket())});
         auto known = KnownHosts(kBg, rig.cfg());
         ASSERT_TRUE(known) << known.error().message();
         // One host comes from the saved copy of the home's list and one from this machine's
         // server.
         ASSERT_EQ(known->Hosts.size(), 2u);
         EXPECT_FALSE(known->CopyTime.IsZero());
         EXPECT_TRUE(rig.home.calls().empty());
         EXPECT_TRUE(NamesHost(kBg, rig.cfg(), "STUDIO"));
         EXPECT_TRUE(NamesHost(kBg, rig.cfg(), "attic"));
         EXPECT_FALSE(NamesHost(kBg, rig.cfg(), "cellar"));
         EXPECT_FALSE(NamesHost(kBg, rig.cfg(), t.socket()));
         auto found = FindHost(kBg, rig.cfg(), "Attic");
         ASSERT_TRUE(found);
         EXPECT_TRUE(found->second);
         EXPECT_EQ(found->first.Origin, OriginThisMachine);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh rig and target, so recorded calls, stored files and scripted lists do
    // not carry over to the next.
    Rig rig;
    Target t;
    c.run(rig, t);
  }
}

// The change is made while the home is down, so it is held, and is refused once the home is back.
// The refusal shows up only in a full listing, so ConnectServer has to be brought that far.
TEST(ConnectServer, AHeldChangeTheHomeRefusesOnTheFullListingIsLogged) {
  Rig rig;
  rig.home.set({Rec(1, "studio")});
  MustList(rig);
  rig.homeDown();
  auto held = AddHost(kBg, rig.cfg(), "attic", {"ssh://attic"}, "", "");
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_TRUE(held->Held);
  rig.homeUp();
  // The held change reaches the home as this put during the listing, and the scripted conflict is
  // what the log must then quote.
  rig.home.failNext("hosts.put", R"({"code":"conflict","message":"the label \"attic\" is taken","status":409})");

  auto sink = std::make_shared<base::MemorySink>();
  // The logger travels in the context, where logRefusals picks it up. Its level lets warnings
  // through.
  base::Context ctx = base::WithLogger(kBg, base::Logger({.sink = sink, .level = base::Level::kWarn,
                                                          .timestamps = false}));
  // A label that is neither known nor usable as an endpoint leads on to ListHosts. With "studio",
  // which is in the saved copy, ConnectServer would stop at the known host and nothing would be
  // logged.
  auto conn = ConnectServer(ctx, rig.cfg(), kBareName);
  EXPECT_FALSE(conn);
  const std::string log = sink->Text();
  EXPECT_NE(log.find("WARN"), std::string::npos) << log;
  EXPECT_NE(log.find("attic"), std::string::npos) << log;
  EXPECT_NE(log.find("is taken"), std::string::npos) << log;
}

TEST(HostLookup, ReadsTheKnownHostsOnceAndTheFullListAtMostOnce) {
  Target t;
  {
    SCOPED_TRACE("a text that is not a label reads no host");
    Rig rig;
    HostLookup lookup(rig.cfg());
    auto h = lookup.Find(kBg, "a/b");
    ASSERT_FALSE(h);
    const auto* unknown = base::As<UnknownHostError>(h.error());
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->Label, "a/b");
    EXPECT_TRUE(rig.home.calls().empty());
    EXPECT_TRUE(rig.local.calls().empty());
  }
  {
    SCOPED_TRACE("a remote home never copied: Labels asks it once; Find asks no more");
    Rig rig;
    rig.home.set({HostAt(1, "studio", t.socket())});
    rig.local.set({HostAt(2, "attic", t.socket())});
    HostLookup lookup(rig.cfg());
    // No copy of the remote list exists, so missingCopy is set and Labels goes on to the full list
    // instead of returning "attic" alone.
    auto labels = lookup.Labels(kBg);
    ASSERT_TRUE(labels) << labels.error().message();
    EXPECT_EQ(*labels, (std::vector<std::string>{"attic", "studio"}));
    EXPECT_EQ(rig.home.calls("hosts.list").size(), 1u);
    auto h = lookup.Find(kBg, "STUDIO");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Record.Label, "studio");
    // The label is missing from the list already held, and listed is set, so Find gives up without
    // asking the home again.
    EXPECT_FALSE(lookup.Find(kBg, "cellar"));
    EXPECT_EQ(rig.home.calls("hosts.list").size(), 1u);
    // The local server is asked twice, once for the known hosts and once within the full listing.
    // The two Find calls add nothing.
    EXPECT_EQ(rig.local.calls("hosts.list").size(), 2u);
  }
  {
    SCOPED_TRACE("with the home away, Labels gives what is known without it");
    Rig rig;
    rig.local.set({HostAt(2, "attic", t.socket())});
    rig.homeDown();
    HostLookup lookup(rig.cfg());
    // The full listing fails here, but Labels drops that failure and returns the hosts read before
    // it.
    auto labels = lookup.Labels(kBg);
    ASSERT_TRUE(labels) << labels.error().message();
    EXPECT_EQ(*labels, (std::vector<std::string>{"attic"}));
    // The failed listing used up the one try, so Find does not ask again. It reports an unknown
    // host, where Names would return a LookupError.
    auto missing = lookup.Find(kBg, "studio");
    ASSERT_FALSE(missing);
    EXPECT_NE(base::As<UnknownHostError>(missing.error()), nullptr);
  }
  {
    SCOPED_TRACE("a failed reading is not kept: the next call tries again");
    Rig rig;
    rig.noHome();
    // The endpoint can be left out because the version is checked first.
    WriteRaw(rig.acct.homeFile(), R"({"version":2})");
    HostLookup lookup(rig.cfg());
    auto h = lookup.Find(kBg, "studio");
    ASSERT_FALSE(h);
    EXPECT_NE(base::As<LookupError>(h.error()), nullptr);
    // Without the file, Resolve falls back to this machine as the home, so the next reading can
    // succeed.
    std::filesystem::remove(rig.acct.homeFile());
    rig.local.set({HostAt(1, "studio", t.socket())});
    // The same lookup object is used on purpose: read stayed false after the failure, so readKnown
    // runs again.
    h = lookup.Find(kBg, "studio");
    ASSERT_TRUE(h) << h.error().message();
  }
}

// Names asks the home's full list when the known hosts lack the label (this
// machine's hosts live in its server, which that listing may start), and
// fails rather than answer "no host" when neither list could be read.
TEST(HostLookup, NamesTellsNoHostFromHostsThatCouldNotBeRead) {
  Target t;
  {
    SCOPED_TRACE("a known host is named without asking the home");
    Rig rig;
    rig.local.set({HostAt(2, "attic", t.socket())});
    HostLookup lookup(rig.cfg());
    auto named = lookup.Names(kBg, "ATTIC");
    ASSERT_TRUE(named) << named.error().message();
    EXPECT_TRUE(*named);
    // The match among the known hosts ends the search before readFull, so the remote home sees no
    // call at all.
    EXPECT_TRUE(rig.home.calls().empty());
  }
  {
    SCOPED_TRACE("a host only the home's full list has is named; a label none has is not, asking no more");
    Rig rig;
    rig.home.set({HostAt(1, "studio", t.socket())});
    HostLookup lookup(rig.cfg());
    auto named = lookup.Names(kBg, "studio");
    ASSERT_TRUE(named) << named.error().message();
    EXPECT_TRUE(*named);
    auto none = lookup.Names(kBg, "cellar");
    ASSERT_TRUE(none) << none.error().message();
    // A plain false and not an error, because the full list was read and listErr is empty.
    EXPECT_FALSE(*none);
    EXPECT_EQ(rig.home.calls("hosts.list").size(), 1u);
  }
  {
    SCOPED_TRACE("this machine as the home, its server down and not to be started: an error, every time");
    Rig rig;
    rig.noHome();
    rig.localDown();
    HostsConfig cfg = rig.cfg();
    // KnownHosts never starts a server, so this setting matters for the full listing: it cannot
    // bring the server up and fails.
    cfg.Connect.Autostart = false;
    HostLookup lookup(cfg);
    // The first label makes the listing fail. The second finds listed already set and must get the
    // kept listErr, not a false that would pass for "no host".
    for (const char* label : {"studio", "cellar"}) {
      auto named = lookup.Names(kBg, label);
      ASSERT_FALSE(named) << label;
      const auto* le = base::As<LookupError>(named.error());
      ASSERT_NE(le, nullptr) << named.error().message();
      EXPECT_EQ(le->Label, label);
      // The cause stays reachable inside the LookupError, so a caller can still tell that the
      // server was not reached.
      EXPECT_NE(base::As<UnreachableError>(named.error()), nullptr) << named.error().message();
    }
    // The shape check comes before any list, so this text gets a definite false even though the
    // lookup has already failed.
    auto path = lookup.Names(kBg, "a/b");
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_FALSE(*path);
  }
  {
    SCOPED_TRACE("a home.json of a newer version is an error, not \"no host\"");
    Rig rig;
    rig.noHome();
    WriteRaw(rig.acct.homeFile(), R"({"version":2,"endpoint":"ssh://x"})");
    HostLookup lookup(rig.cfg());
    auto named = lookup.Names(kBg, "studio");
    ASSERT_FALSE(named);
    EXPECT_NE(base::As<LookupError>(named.error()), nullptr) << named.error().message();
    // This failure comes from readKnown, before any full listing, and the LookupError around it
    // must keep ErrNewerFile recognizable.
    EXPECT_TRUE(base::Is(named.error(), ErrNewerFile)) << named.error().message();
  }
}

}  // namespace
}  // namespace internal::home
