/*
 * Exercises the identity types from outside: principals are built by hand or from a real socket
 * pair, turned into the wire form and back, and checked by key, kind and display. The tables pin
 * exact JSON and error texts, so a changed field order or wording in the implementation shows up
 * here. Each table row names itself on failure, and no test depends on another.
 */
#include "internal/server/identity/identity.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace internal::server::identity {
namespace {

TEST(Principal, WireFormRoundTrips) {
  struct Case {
    const char* name;
    Principal p;
    std::string want_json;
    std::string want_key;
  };
  // A uid or gid of 0 must be written because 0 is root, while a pid of 0 means unknown and is
  // dropped. Groups {4, 5} and the CapMap entry are set although neither appears in the expected
  // JSON: they stay on the server side.
  const Case cases[] = {
      {"root peer keeps uid and gid 0",
       {"unix", "", "uid 0", {}, Peer{.UID = 0, .GID = 0, .Groups = {4, 5}, .PID = 0}},
       R"({"kind":"peer","transport":"unix","display":"uid 0","uid":0,"gid":0})",
       "peer:0"},
      {"peer with pid",
       {"unix", "", "uid 501", {}, Peer{.UID = 501, .GID = 20, .Groups = {}, .PID = 4321}},
       R"({"kind":"peer","transport":"unix","display":"uid 501","uid":501,"gid":20,"pid":4321})",
       "peer:501"},
      {"windows peer",
       {"named_pipe", "", "S-1-5-21-1", {}, WindowsPeer{.SID = "S-1-5-21-1", .PID = 0}},
       R"({"kind":"windows_peer","transport":"named_pipe","display":"S-1-5-21-1","sid":"S-1-5-21-1"})",
       "windows_peer:S-1-5-21-1"},
      {"tailscale",
       {"tailscale", "100.64.0.1:5000", "alice@example.com", {"tailscale", "login-server"},
        Tailscale{.UserID = "userid:7", .LoginName = "alice@example.com", .Node = "laptop", .Tags = {"tag:ci"},
                  .CapMap = {{"cap", {"1"}}}}},
       R"({"kind":"tailscale","transport":"tailscale","display":"alice@example.com","remote_addr":"100.64.0.1:5000","user_id":"userid:7","login_name":"alice@example.com","node":"laptop","tags":["tag:ci"],"path":["tailscale","login-server"]})",
       "tailscale:userid:7"},
      {"anonymous", {"tcp", "192.0.2.1:9", "anonymous", {}, Anonymous{}},
       R"({"kind":"anonymous","transport":"tcp","display":"anonymous","remote_addr":"192.0.2.1:9"})", "anonymous"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.p.Key(), c.want_key);
    auto wire = c.p.API();
    EXPECT_EQ(*base::json::Marshal(wire), c.want_json);
    auto back = FromAPI(wire);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->Key(), c.want_key);
    // Fields are compared one by one, not with operator==, because the pinned JSON carries neither
    // groups nor capabilities; a whole-object comparison would ask for more than the wire form
    // promises.
    EXPECT_EQ(back->Transport, c.p.Transport);
    EXPECT_EQ(back->RemoteAddr, c.p.RemoteAddr);
    EXPECT_EQ(back->Display, c.p.Display);
    EXPECT_EQ(back->Path, c.p.Path);
    EXPECT_EQ(KindOf(back->Identity), KindOf(c.p.Identity));
  }
}

TEST(Principal, PairedDeviceKeyNeverLeaves) {
  Principal p{"pairing", "", "phone", {}, PairedDevice{.PublicKey = "nodekey:" + std::string(64, 'a')}};
  EXPECT_EQ(p.Key(), "paired_device:nodekey:" + std::string(64, 'a'));
  // Key() still holds the public key, but the API form must drop it. Searching for the prefix
  // catches it under any field name.
  std::string wire = *base::json::Marshal(p.API());
  EXPECT_EQ(wire.find("nodekey"), std::string::npos) << wire;
  EXPECT_EQ(wire, R"({"kind":"paired_device","transport":"pairing","display":"phone"})");
}

TEST(FromAPI, Refusals) {
  using sdk::apitypes::PrincipalKind;
  // uid and gid are optional so that a row can tell an absent value from 0, which is a real id.
  // unknown says whether the error must match ErrUnknownPrincipalKind; a malformed principal of a
  // known kind must not.
  struct Case {
    std::string kind;
    std::optional<int64_t> uid, gid;
    std::string user_id, login;
    std::string want;
    bool unknown = false;
  };
  // The paired_device row fills in ids and a login, and is refused all the same. In the last row
  // the kind's newline must come back escaped inside quotes, so that the message stays on one
  // line.
  const Case cases[] = {
      {"peer", 1, std::nullopt, "", "", "peer principal requires uid and gid"},
      {"windows_peer", {}, {}, "", "", "windows_peer principal requires sid"},
      {"tailscale", {}, {}, "", "alice", "tailscale principal requires user_id"},
      {"paired_device", 1, 1, "u", "l",
       "a paired device can reach the server only through the pairing tunnel, so it can't be passed on by another "
       "process"},
      {"", {}, {}, "", "", "unknown principal kind \"\"", true},
      {"robot\n", {}, {}, "", "", "unknown principal kind \"robot\\n\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    sdk::apitypes::Principal w;
    w.Kind = PrincipalKind(c.kind);
    w.UID = c.uid;
    w.GID = c.gid;
    w.UserID = c.user_id;
    w.LoginName = c.login;
    auto got = FromAPI(w);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(base::Is(got.error(), ErrUnknownPrincipalKind), c.unknown);
  }
}

TEST(Principal, RemoteIP) {
  struct Case {
    std::string addr;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"[fe80::1%eth0]:8080", "fe80::1"}, {"::ffff:10.0.0.1", "10.0.0.1"}, {"[::ffff:10.0.0.1]:1", "10.0.0.1"},
      {"192.0.2.7:443", "192.0.2.7"},     {"192.0.2.7", "192.0.2.7"},       {"", std::nullopt},
      {"@", std::nullopt},                {"/run/jov/api.sock", std::nullopt},
  };
  for (const auto& c : cases) {
    Principal p;
    p.RemoteAddr = c.addr;
    EXPECT_EQ(p.RemoteIP(), c.want) << c.addr;
  }
}

TEST(Principal, ContextCarriesACopy) {
  EXPECT_FALSE(PrincipalFromContext(base::Background()));
  Principal a{"tcp", "", "anonymous", {}, Anonymous{}};
  Principal b{"tcp", "", "other", {}, Anonymous{}};
  auto ca = WithPrincipal(base::Background(), a);
  auto cb = WithPrincipal(base::Background(), b);
  // Both callers are Anonymous, so their keys are equal although their displays differ.
  EXPECT_EQ(PrincipalFromContext(ca)->Key(), PrincipalFromContext(cb)->Key());
  EXPECT_EQ(PrincipalFromContext(ca)->Display, "anonymous");
  EXPECT_FALSE(Principal{}.HasIdentity());
  EXPECT_EQ(Principal{}.Key(), "");
  EXPECT_EQ(Denial("not you").message(), "not you");
}

TEST(PeerFromSocket, ReadsOurOwnCredentials) {
  // This process creates both ends of the pair, so the kernel reports our own ids as the peer's.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto peer = PeerFromSocket(sv[0]);
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(peer->UID, int64_t(::getuid()));
  EXPECT_EQ(peer->GID, int64_t(::getgid()));
  EXPECT_EQ(peer->PID, int64_t(::getpid()));
  Principal p = UnixPrincipal(*peer, "@");
  EXPECT_EQ(p.Key(), "peer:" + std::to_string(::getuid()));
  EXPECT_EQ(p.Display, "uid " + std::to_string(::getuid()));
  EXPECT_EQ(p.RemoteAddr, "") << "an unnamed peer has no address";
  EXPECT_EQ(UnixPrincipal(*peer, "/tmp/client.sock").RemoteAddr, "/tmp/client.sock");
  ::close(sv[0]);
  ::close(sv[1]);
  EXPECT_FALSE(PeerFromSocket(-1));
}

}  // namespace
}  // namespace internal::server::identity
