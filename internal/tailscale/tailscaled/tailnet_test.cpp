#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/lifecycle/endpoint.h"
#include "internal/tailscale/tailscaled/fake_localapi_test.h"
#include "internal/tailscale/tailscaled/tailnet.h"

namespace internal::tailscale::tailscaled {
namespace {

using namespace std::chrono_literals;
using testing::FakeLocalAPI;

constexpr const char* kTailnetStatus =
    R"({"BackendState":"Running","TUN":true,"TailscaleIPs":["127.0.0.2","::1"],"Self":{"ID":"nSelf","UserID":7}})";

// tags is pasted in as raw JSON, so it must be null or an array with its quotes. User 7 matches
// the owner in kTailnetStatus, and any other number makes a different user.
std::string tailnetWhoIs(int64_t user, std::string login, std::string node = "nPeer", std::string tags = "null") {
  // fmt prints a doubled brace as a single one; the lone {} are the places to fill.
  return fmt::format(R"({{"Node":{{"StableID":"{}","Name":"peer.ts.net.","ComputedName":"peer","Tags":{}}},)"
                     R"("UserProfile":{{"ID":{},"LoginName":"{}"}}}})",
                     node, tags, user, login);
}

// Binding port 0 makes the kernel pick a free port, and getsockname reads it back. The socket
// closes on return, so the caller can bind that port itself.
uint16_t tailnetFreePort() {
  base::Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Connects to to:port from the source address from (port chosen by the kernel).
base::Fd tailnetDial(const std::string& from, const std::string& to, uint16_t port) {
  // The target alone decides the family, so from must be of the same one. A failed connect gives
  // an invalid Fd, which callers test with valid().
  bool v6 = to.find(':') != std::string::npos;
  base::Fd c(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (v6) {
    sockaddr_in6 src{}, dst{};
    src.sin6_family = dst.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, from.c_str(), &src.sin6_addr);
    ::inet_pton(AF_INET6, to.c_str(), &dst.sin6_addr);
    dst.sin6_port = htons(port);
    ::bind(c.get(), reinterpret_cast<sockaddr*>(&src), sizeof src);
    if (::connect(c.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return base::Fd();
  } else {
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    ::inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
    dst.sin_port = htons(port);
    ::bind(c.get(), reinterpret_cast<sockaddr*>(&src), sizeof src);
    if (::connect(c.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return base::Fd();
  }
  return c;
}

// Owns the fake daemon, a client for it and a port number. A test may replace the scripted answers
// at any time before the call that reads them.
struct TailnetFixture {
  TailnetFixture() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array. The path is
    // also short enough for a Unix socket address.
    char tmpl[] = "/tmp/jov-tailnet-XXXXXX";
    dir = ::mkdtemp(tmpl);
    api = std::make_unique<FakeLocalAPI>(dir + "/tailscaled.sock");
    api->SetStatus({.body = kTailnetStatus});
    api->SetWhoIs("127.0.0.3", {.body = tailnetWhoIs(7, "owner@example.com")});
    api->SetWhoIs("127.0.0.4", {.body = tailnetWhoIs(8, "other@example.com")});
    client = std::make_shared<Client>(api->Path());
    port = tailnetFreePort();
  }
  ~TailnetFixture() {
    // The server stops before the directory that holds its socket is removed.
    api.reset();
    std::filesystem::remove_all(dir);
  }
  // An empty host listens on all tailnet addresses. peerUID matters only in forwarded mode; null
  // selects the real lookup.
  std::unique_ptr<tailnetListener> make(std::string host = "", bool allow = false, PeerUIDFunc peerUID = nullptr) {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    auto ep = server::lifecycle::ParseListenEndpoint(fmt::format("tailnet://{}:{}", h, port));
    EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().message());
    if (!peerUID) peerUID = tcppeer::PeerUID;
    return std::make_unique<tailnetListener>(client, ep ? *ep : server::lifecycle::Endpoint(),
                                             Admission{.AllowIdentified = allow}, peerUID);
  }
  std::string dir;
  std::unique_ptr<FakeLocalAPI> api;
  std::shared_ptr<Client> client;
  uint16_t port = 0;
};

// The identity comes from ctx alone. RemoteAddr is the same text whichever address the client
// dialled from.
server::lifecycle::Request tailnetRequest(base::Context ctx) {
  server::lifecycle::Request r;
  r.Context = std::move(ctx);
  r.RemoteAddr = "127.0.0.3:1234";
  return r;
}

TEST(TailnetListener, ListenRules) {
  TailnetFixture f;
  // The tailnetListener is a temporary that is gone after this statement, so the bound listener
  // has to work without it.
  auto all = f.make()->Listen({}, base::Logger());
  ASSERT_TRUE(all.has_value()) << all.error().message();
  for (const char* to : {"127.0.0.2", "::1"}) {
    // The source must be of the target's family; for IPv6 only ::1 is at hand.
    base::Fd c = tailnetDial(std::string(to) == "::1" ? "::1" : "127.0.0.3", to, f.port);
    ASSERT_TRUE(c.valid()) << to;
    auto conn = (*all)->Accept({});
    ASSERT_TRUE(conn.has_value()) << to << ": " << conn.error().message();
  }
  EXPECT_FALSE((*all)->Close());
  // A repeated Close gives the first one's result, and Accept then fails with ErrClosed instead of
  // waiting.
  EXPECT_FALSE((*all)->Close());
  EXPECT_TRUE(base::Is((*all)->Accept({}).error(), unixsocket::ErrClosed));

  auto one = f.make("::1")->Listen({}, base::Logger());
  ASSERT_TRUE(one.has_value()) << one.error().message();
  // A named host binds that address alone, and Addr puts the brackets back.
  EXPECT_EQ((*one)->Addr(), fmt::format("[::1]:{}", f.port));
  (void)(*one)->Close();

  // status is the daemon's scripted answer and want the exact error text, empty where Listen must
  // succeed.
  struct Case {
    std::string name, status, host;
    bool allow;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"not the host's address", kTailnetStatus, "127.0.0.9", false,
       "127.0.0.9 is not one of this host's tailnet addresses: [127.0.0.2 ::1]"},
      {"no addresses", R"({"TUN":true,"Self":{"UserID":7}})", "", false, "this host has no tailnet addresses"},
      {"tagged host", R"({"TUN":true,"TailscaleIPs":["127.0.0.2"],"Self":{"Tags":["tag:a","tag:b"]}})", "", false,
       "this host is tagged (tag:a, tag:b); owner-only admission admits nobody; pass --tailnet-allow-identified"},
      {"tagged host, identified", R"({"TUN":true,"TailscaleIPs":["127.0.0.2"],"Self":{"Tags":["tag:a"]}})", "",
       true, ""},
      {"userspace with a host", R"({"TUN":false,"TailscaleIPs":["127.0.0.2"],"Self":{"UserID":7}})", "127.0.0.2",
       false,
       fmt::format("tailscaled uses userspace networking, which delivers connections for every tailnet address to "
                   "127.0.0.1, so Jov cannot listen on 127.0.0.2 alone; use tailnet://:{}",
                   f.port)},
      {"no daemon self", R"({"TUN":true})", "", false, "tailscaled status has no self node"},
  };
  for (const auto& c : cases) {
    // Each Listen reads the status again, so setting it here is enough to change the host for the
    // next case.
    f.api->SetStatus({.body = c.status});
    auto got = f.make(c.host, c.allow)->Listen({}, base::Logger());
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      // Frees the port, which all cases share.
      if (got) (void)(*got)->Close();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

TEST(TailnetListener, AcceptAndIdentify) {
  TailnetFixture f;
  auto l = f.make();
  auto ln = l->Listen({}, base::Logger());
  ASSERT_TRUE(ln.has_value()) << ln.error().message();
  struct Case {
    std::string from;
    std::string wantErr;  // empty: admitted
    // True when the error must be a Denial, meaning a known caller who is refused, and false for a
    // caller who could not be identified.
    bool denial;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"127.0.0.3", "", false, "owner@example.com"},
      {"127.0.0.4",
       "other@example.com is not this host's owner; pass --tailnet-allow-identified to admit every identified caller",
       true, "other@example.com"},
      {"127.0.0.5", "peer is not a tailnet node", false, ""},
      {"127.0.0.2", "connection from this host's own tailnet address", false, ""},
  };
  for (const auto& c : cases) {
    // The counter runs on across the cases, so each one compares against its own start.
    int before = f.api->WhoIsCalls();
    base::Fd client = tailnetDial(c.from, "127.0.0.2", f.port);
    ASSERT_TRUE(client.valid()) << c.from;
    auto conn = (*ln)->Accept({});
    ASSERT_TRUE(conn.has_value());
    base::Context ctx = l->Accept({}, *conn);
    auto [p, err] = l->identify(tailnetRequest(ctx));
    auto again = l->identify(tailnetRequest(ctx));
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << c.from << ": " << err.message();
    } else {
      ASSERT_TRUE(err) << c.from;
      EXPECT_EQ(err.message(), c.wantErr) << c.from;
      EXPECT_EQ(base::As<server::identity::Denial>(err) != nullptr, c.denial) << c.from;
    }
    EXPECT_EQ(p.Display, c.display) << c.from;
    if (!c.display.empty()) { EXPECT_EQ(p.Path, std::vector<std::string>{"tailnet"}); }
    EXPECT_EQ(again.first, p) << "identify asks once per connection";
    // Two identify calls cost one who-is, made in Accept. The host's own address is turned down
    // before the daemon is asked.
    EXPECT_EQ(f.api->WhoIsCalls() - before, c.from == "127.0.0.2" ? 0 : 1) << c.from;
  }
  // This context never went through Accept, so it holds no record.
  EXPECT_EQ(l->identify(tailnetRequest({})).second.message(), "tailnet peer identity was not recorded");
  (void)(*ln)->Close();
}

TEST(TailnetListener, AHangingWhoIsDelaysNoOtherConnection) {
  TailnetFixture f;
  // The delay must outlast kLookupTimeout: the answer itself would admit user 7, so only the
  // timeout can produce the error expected below.
  f.api->SetWhoIs("127.0.0.6", {.body = tailnetWhoIs(7, "slow@example.com"), .delay = 5500ms});
  auto l = f.make();
  auto ln = l->Listen({}, base::Logger());
  ASSERT_TRUE(ln.has_value()) << ln.error().message();
  base::Fd slowClient = tailnetDial("127.0.0.6", "127.0.0.2", f.port);
  // Taken before the second client dials, so this socket is certain to be the slow one.
  auto slowConn = (*ln)->Accept({});
  ASSERT_TRUE(slowConn.has_value());
  auto start = std::chrono::steady_clock::now();
  // Accept blocks until its lookup ends, so it runs on a thread of its own while this one takes
  // another connection through the same listener.
  auto slow = std::async(std::launch::async, [&] {
    base::Context ctx = l->Accept({}, *slowConn);
    return std::pair{l->identify(tailnetRequest(ctx)).second, std::chrono::steady_clock::now() - start};
  });
  base::Fd fastClient = tailnetDial("127.0.0.3", "127.0.0.2", f.port);
  auto fastConn = (*ln)->Accept({});
  ASSERT_TRUE(fastConn.has_value());
  auto fastErr = l->identify(tailnetRequest(l->Accept({}, *fastConn))).second;
  auto fastTook = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(fastErr) << fastErr.message();
  auto [slowErr, slowTook] = slow.get();
  ASSERT_TRUE(slowErr);
  // Both times count from the same start, so a fast caller that had to wait for the slow lookup
  // would not come out ahead.
  EXPECT_LT(fastTook, slowTook);
  EXPECT_LT(slowTook, 5s + 2s) << "the lookup is bounded";
  (void)(*ln)->Close();
}

TEST(TailnetListener, ForwardedMode) {
  TailnetFixture f;
  // TUN false is what puts the listener into forwarded mode.
  f.api->SetStatus({.body = R"({"BackendState":"Running","TUN":false,"TailscaleIPs":["127.0.0.2"],)"
                            R"("Self":{"ID":"nSelf","UserID":7}})"});
  f.api->SetWhoIs("127.0.0.1", {.body = tailnetWhoIs(7, "owner@example.com")});
  struct Case {
    std::string name;
    // What the stubbed lookup reports as the owner of the connecting socket.
    base::Result<uid_t> uid;
    std::string whois;  // empty: not found
    std::string wantErr;
  };
  // This process created the fake daemon's socket, so DaemonUID returns its own effective user: me
  // plays the daemon and me + 1 some other user.
  const uid_t me = ::geteuid();
  // Apart from the first, each case stops at a different step of identify. A user mismatch is
  // found before the who-is, so "another process" fails although its who-is names the owner.
  const std::vector<Case> cases = {
      {"owner", me, tailnetWhoIs(7, "owner@example.com"), ""},
      {"another process", me + 1, tailnetWhoIs(7, "owner@example.com"),
       fmt::format("connection is not from tailscaled: it was opened by user {}, and tailscaled runs as user {}",
                   me + 1, me)},
      {"owner unknown", base::Unexpected(base::New("no socket")), "",
       "finding the owner of the connecting socket: no socket"},
      {"not a tailnet node", me, "", "tailscaled did not forward this connection from a tailnet node"},
      {"no node ID", me, tailnetWhoIs(7, "owner@example.com", ""),
       "tailscaled did not report the connecting node's ID"},
      {"own node", me, tailnetWhoIs(7, "owner@example.com", "nSelf"), "connection from this host's own tailnet node"},
      {"another user", me, tailnetWhoIs(9, "x@example.com"),
       "x@example.com is not this host's owner; pass --tailnet-allow-identified to admit every identified caller"},
  };
  for (const auto& c : cases) {
    if (c.whois.empty()) {
      f.api->SetWhoIs("127.0.0.1", {.status = 404, .body = "no match"});
    } else {
      f.api->SetWhoIs("127.0.0.1", {.body = c.whois});
    }
    int calls = 0;
    // The stub replaces the real socket lookup and counts its calls. local must be the listener's
    // end of the connection.
    auto l = f.make("", false, [&](const tcppeer::Endpoint& local, const tcppeer::Endpoint&) -> base::Result<uid_t> {
      calls++;
      EXPECT_EQ(local.IP, "127.0.0.1");
      return c.uid;
    });
    auto ln = l->Listen({}, base::Logger());
    ASSERT_TRUE(ln.has_value()) << ln.error().message();
    EXPECT_TRUE(l->forwarded());
    EXPECT_EQ((*ln)->Addr(), fmt::format("127.0.0.1:{}", f.port));
    base::Fd client = tailnetDial("127.0.0.1", "127.0.0.1", f.port);
    auto conn = (*ln)->Accept({});
    ASSERT_TRUE(conn.has_value());
    base::Context ctx = l->Accept({}, *conn);
    EXPECT_EQ(calls, 0) << "nothing is asked before the first request";
    auto [p, err] = l->identify(tailnetRequest(ctx));
    (void)l->identify(tailnetRequest(ctx));
    // The second identify reads the stored outcome, in the failing cases as well.
    EXPECT_EQ(calls, 1) << c.name;
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
      EXPECT_EQ(p.Display, "owner@example.com");
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.message(), c.wantErr) << c.name;
    }
    (void)(*ln)->Close();
  }
}

// Checks that a connection to the second listener reaches the shared Accept, and that one still
// queued is closed by Close.
TEST(TailnetFanIn, SecondListenerAndCloseLeaveNothingBehind) {
  uint16_t p1 = tailnetFreePort(), p2 = tailnetFreePort();
  std::vector<std::unique_ptr<server::lifecycle::NetListener>> ls;
  ls.push_back(std::move(*listenTCP("127.0.0.1", std::to_string(p1))));
  ls.push_back(std::move(*listenTCP("127.0.0.1", std::to_string(p2))));
  auto fan = fanIn(std::move(ls));
  // Several listeners share one Addr, which is that of the first.
  EXPECT_EQ(fan->Addr(), fmt::format("127.0.0.1:{}", p1));
  base::Fd c2 = tailnetDial("127.0.0.1", "127.0.0.1", p2);
  // Limits the wait, so a connection that never arrives fails the test instead of hanging it.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 2s);
  auto got = fan->Accept(ctx);
  cancel();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Accepted by a worker but never taken: Close closes it.
  base::Fd c1 = tailnetDial("127.0.0.1", "127.0.0.1", p1);
  // Gives the worker time to move c1 from the kernel's queue into ready_, the case this test is
  // about.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fan->Close());
  char b;
  // recv returns 0 at an orderly end of the stream, which the client sees once Close has destroyed
  // the queued descriptor.
  EXPECT_EQ(::recv(c1.get(), &b, 1, 0), 0) << "the untaken connection was closed";
}

}  // namespace
}  // namespace internal::tailscale::tailscaled
