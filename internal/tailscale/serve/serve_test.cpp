/*
 * Runs the listener against a fake daemon API in a temporary directory. ServeFixture supplies the
 * fake, a client for it and listeners; most cases record this process as the peer and call
 * identify with hand-built headers. The later tests open the real socket, and the last one
 * connects to it from child processes under different users.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs/fd.h"
#include "base/fs/removetree.h"
#include "internal/server/lifecycle/endpoint.h"
#include "internal/tailscale/serve/serve.h"
#include "internal/tailscale/tailscaled/fake_localapi_test.h"

namespace internal::tailscale::serve {
namespace {

using tailscaled::testing::FakeLocalAPI;

// User 7 is the host's owner and the host has no tags; the who-is answers below are judged against
// this.
constexpr const char* kServeStatus =
    R"({"BackendState":"Running","TUN":true,"TailscaleIPs":["127.0.0.2"],"Self":{"ID":"nSelf","UserID":7}})";

// tags is pasted in as raw JSON, so it must be "null" or a complete array. The login is not
// escaped, so it must not contain quotes or backslashes. Doubled braces are fmt's way to write a
// single one.
std::string serveWhoIs(int64_t user, std::string login, std::string tags = "null") {
  return fmt::format(R"({{"Node":{{"StableID":"nPeer","Name":"phone.ts.net.","ComputedName":"phone","Tags":{}}},)"
                     R"("UserProfile":{{"ID":{},"LoginName":"{}"}}}})",
                     tags, user, login);
}

struct ServeFixture {
  ServeFixture() {
    char tmpl[] = "/tmp/jov-serve-XXXXXX";
    // mkdtemp replaces the X's in tmpl itself, which is why it is a writable array; dir keeps its
    // own copy of the result.
    dir = ::mkdtemp(tmpl);
    api = std::make_unique<FakeLocalAPI>(dir + "/tailscaled.sock");
    api->SetStatus({.body = kServeStatus});
    api->SetWhoIs("127.0.0.3", {.body = serveWhoIs(7, "Owner@Example.com")});
    api->SetWhoIs("127.0.0.4", {.body = serveWhoIs(8, "other@example.com")});
    api->SetWhoIs("127.0.0.5", {.body = serveWhoIs(7, "owner@example.com", R"(["tag:ci"])")});
    api->SetWhoIs("::1", {.body = serveWhoIs(7, "jörg@example.com")});
    client = std::make_shared<tailscaled::Client>(api->Path());
  }
  ~ServeFixture() {
    // The fake goes first because its socket lives in the directory that is removed next.
    api.reset();
    (void)base::RemoveTree(dir);
  }
  listener make(bool allow = false) {
    auto ep = server::lifecycle::ParseListenEndpoint("tailnet-serve://" + dir + "/serve.sock");
    // An ASSERT cannot be used in a function that returns a value, so a failed parse is recorded
    // and an empty endpoint stands in.
    EXPECT_TRUE(ep.has_value());
    return listener(client, ep ? *ep : server::lifecycle::Endpoint(), {.AllowIdentified = allow});
  }
  // A connection's context as Accept records it, for a peer of this process.
  base::Context accepted(listener& l) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Both ends close on return. The context stays usable, since Accept has by then read the
    // credentials and identify needs only the record.
    base::Fd a(sv[0]), b(sv[1]);
    return l.Accept({}, a);
  }
  std::string dir;
  std::unique_ptr<FakeLocalAPI> api;
  std::shared_ptr<tailscaled::Client> client;
};

server::lifecycle::Request serveRequest(base::Context ctx, std::vector<std::pair<std::string, std::string>> header) {
  server::lifecycle::Request r;
  r.Context = std::move(ctx);
  // A Unix peer has no network address to offer; the principal's RemoteAddr has to come from
  // X-Forwarded-For instead, which the case loop checks.
  r.RemoteAddr = "@";
  r.Method = "GET";
  r.Target = "/api/help";
  r.Header = std::move(header);
  return r;
}

TEST(ServeListener, IdentifyCases) {
  ServeFixture f;
  listener l = f.make();
  // Stands in for prepare, which these cases never run: the socket pair's peer is this very
  // process, so its own uid has to pass as the daemon's.
  l.setDaemonUID(::geteuid());
  base::Context ctx = f.accepted(l);
  // Filled by position, so a case that sets wantDisplay must also spell out denial, even where it
  // is admitted and the flag is not looked at.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> header;
    std::string wantErr;  // empty: admitted
    bool denial = true;
    std::string wantDisplay;
  };
  const std::string noIdentity =
      "no Tailscale identity was forwarded; tagged devices have none, and this socket accepts only Tailscale Serve";
  const std::string badXFF = "X-Forwarded-For must be exactly one IP address";
  const std::string mismatch = "forwarded identity does not match tailscaled";
  const std::vector<Case> cases = {
      {"owner", {{"Tailscale-User-Login", "owner@example.com"}, {"X-Forwarded-For", "127.0.0.3"}}, "", true,
       "Owner@Example.com"},
      {"funnel with a valid identity",
       {{"Tailscale-User-Login", "owner@example.com"}, {"X-Forwarded-For", "127.0.0.3"},
        {"Tailscale-Funnel-Request", "?1"}},
       "Funnel requests are not accepted"},
      {"no login", {{"X-Forwarded-For", "127.0.0.3"}}, noIdentity},
      {"empty login", {{"tailscale-user-login", ""}, {"X-Forwarded-For", "127.0.0.3"}}, noIdentity},
      {"xff twice",
       {{"Tailscale-User-Login", "owner@example.com"}, {"X-Forwarded-For", "127.0.0.3"},
        {"x-forwarded-for", "127.0.0.3"}},
       badXFF},
      {"xff list", {{"Tailscale-User-Login", "owner@example.com"}, {"X-Forwarded-For", "127.0.0.3, 127.0.0.4"}},
       badXFF},
      {"xff with port", {{"Tailscale-User-Login", "owner@example.com"}, {"X-Forwarded-For", "127.0.0.3:80"}},
       badXFF},
      {"xff missing", {{"Tailscale-User-Login", "owner@example.com"}}, badXFF},
      {"login of another user", {{"Tailscale-User-Login", "owner@example.com"}, {"X-Forwarded-For", "127.0.0.4"}},
       mismatch},
      {"login forwarded for a tagged device",
       {{"Tailscale-User-Login", "owner@example.com"}, {"X-Forwarded-For", "127.0.0.5"}}, mismatch},
      {"encoded login",
       {{"Tailscale-User-Login", "=?utf-8?q?J=C3=96RG@example.com?="}, {"X-Forwarded-For", "::1"}}, "", true,
       "jörg@example.com"},
      {"not a tailnet node", {{"Tailscale-User-Login", "x@y"}, {"X-Forwarded-For", "127.0.0.9"}},
       "tailscaled peer not found", false},
      {"another user, owner-only", {{"Tailscale-User-Login", "other@example.com"}, {"X-Forwarded-For", "127.0.0.4"}},
       "other@example.com is not this host's owner; pass --tailnet-allow-identified to admit every identified caller",
       true, "other@example.com"},
  };
  // All cases share one connection context, as requests on a kept-open connection would; only the
  // headers differ.
  for (const auto& c : cases) {
    auto [p, err] = l.identify(serveRequest(ctx, c.header));
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.message(), c.wantErr) << c.name;
      // Tells a refusal by rule from a failed lookup: the address unknown to the daemon must give
      // an error that is not a Denial.
      EXPECT_EQ(base::As<server::identity::Denial>(err) != nullptr, c.denial) << c.name;
    }
    EXPECT_EQ(p.Display, c.wantDisplay) << c.name;
    if (!c.wantDisplay.empty()) {
      EXPECT_EQ(p.Path, std::vector<std::string>{"tailnet-serve"}) << c.name;
      // Relies on X-Forwarded-For being the second header in each case that expects a name.
      EXPECT_EQ(p.RemoteAddr, c.header[1].second) << c.name;
      EXPECT_EQ(p.Transport, "tailscale");
    }
  }
  // The same headers that were refused above for user 8 are admitted once AllowIdentified is set.
  // The new listener has its own daemon uid, so that must be set again.
  listener allow = f.make(true);
  allow.setDaemonUID(::geteuid());
  auto [p, err] = allow.identify(serveRequest(
      f.accepted(allow), {{"Tailscale-User-Login", "other@example.com"}, {"X-Forwarded-For", "127.0.0.4"}}));
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(p.Key(), "tailscale:userid:8");
}

TEST(ServeListener, OnlyTheDaemonsUserGetsIn) {
  ServeFixture f;
  listener l = f.make();
  // An empty context has not been through Accept, and this is reported even though the request has
  // no headers either.
  auto noRecord = l.identify(serveRequest({}, {}));
  EXPECT_EQ(noRecord.second.message(), "Serve peer credentials were not recorded");
  // Any uid other than the real one will do; the headers are those of the admitted owner, so only
  // the peer check can refuse.
  l.setDaemonUID(::geteuid() + 4242);
  auto [p, err] = l.identify(serveRequest(
      f.accepted(l), {{"Tailscale-User-Login", "owner@example.com"}, {"X-Forwarded-For", "127.0.0.3"}}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), fmt::format("peer uid {} is not tailscaled (uid {})", ::geteuid(), ::geteuid() + 4242));
  // The refusal has to come before the daemon is asked anything about the forwarded address.
  EXPECT_EQ(f.api->WhoIsCalls(), 0);
}

TEST(ServeListener, ListenPreparesFromTheDaemon) {
  ServeFixture f;
  listener l = f.make();
  // No setDaemonUID here: Listen has to learn the uid through the client, with the fake's socket
  // in place of tailscaled's.
  auto ln = l.Listen({}, base::Logger());
  ASSERT_TRUE(ln.has_value()) << ln.error().message();
  EXPECT_EQ(l.Admission().String(), "tailscale_owner");
  EXPECT_EQ(l.Transport().String(), "tailscale");
  struct stat st{};
  ASSERT_EQ(::stat((f.dir + "/serve.sock").c_str(), &st), 0);
  // The mask drops the file type bits that stat returns together with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  (void)(*ln)->Close();

  // From here the fake describes a tagged host without an owner, which the owner-only rule can
  // never satisfy.
  f.api->SetStatus({.body = R"({"BackendState":"Running","Self":{"ID":"n","UserID":0,"Tags":["tag:a","tag:b"]}})"});
  // Listening itself has to fail, rather than open a socket on which each request would be
  // refused.
  auto tagged = f.make().Listen({}, base::Logger());
  ASSERT_FALSE(tagged.has_value());
  EXPECT_EQ(tagged.error().message(),
            "this host is tagged (tag:a, tag:b); owner-only admission admits nobody; pass --tailnet-allow-identified");
  // The same status is no obstacle once every identified caller is admitted.
  auto allowed = f.make(true).Listen({}, base::Logger());
  ASSERT_TRUE(allowed.has_value()) << allowed.error().message();
  (void)(*allowed)->Close();
}

TEST(ServeListener, RealSocketOnlyTheDaemonsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ServeFixture f;
  // mkdtemp creates its directory for the owner alone, so it is opened up for the child that gives
  // up root.
  constexpr int kDaemon = 65534;
  ::chmod(f.dir.c_str(), 0755);
  // The daemon's uid is read from the owner of its socket, so this must happen before Listen.
  ASSERT_EQ(::chown(f.api->Path().c_str(), kDaemon, kDaemon), 0);
  listener l = f.make();
  auto ln = l.Listen({}, base::Logger());
  ASSERT_TRUE(ln.has_value()) << ln.error().message();
  // Let the daemon's user reach the 0600 socket, as it would own the path.
  std::string path = f.dir + "/serve.sock";
  ASSERT_EQ(::chown(path.c_str(), kDaemon, kDaemon), 0);
  // The second round connects as root, whom the file mode does not stop. It reaches the socket and
  // must be refused by the credential check alone.
  for (int uid : {kDaemon, 0}) {
    pid_t child = ::fork();
    if (child == 0) {
      // The group changes first, because a process that has given up root may no longer change it.
      // The child leaves through _exit so that it runs none of the parent's test or fixture
      // cleanup; the codes 2 and 3 tell the failed steps apart.
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
      int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      // One byte less than the array, which was zeroed, so the path keeps its terminator.
      std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
      if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
      ::sleep(2);
      ::_exit(0);
    }
    // The child stays alive for a while after connecting, which leaves its end open while the
    // credentials are read; it is killed once they have been.
    auto conn = (*ln)->Accept({});
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    // Two different calls named Accept: the one on ln yields the connection, the one on l records
    // who is at its other end.
    auto [p, err] = l.identify(serveRequest(
        l.Accept({}, *conn), {{"Tailscale-User-Login", "owner@example.com"}, {"X-Forwarded-For", "127.0.0.3"}}));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    if (uid == kDaemon) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), "peer uid 0 is not tailscaled (uid 65534)");
    }
  }
  (void)(*ln)->Close();
}

}  // namespace
}  // namespace internal::tailscale::serve
