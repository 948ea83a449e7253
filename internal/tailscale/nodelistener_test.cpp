#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/tailscale/fake_node_test.h"
#include "internal/tailscale/nodelistener.h"

namespace internal::tailscale {
namespace {

namespace apitypes = ::sdk::apitypes;
using namespace std::chrono_literals;
using testing::FakeNodeShared;

struct ListenerFixture {
  ListenerFixture() {
    char tmpl[] = "/tmp/jov-nodel-XXXXXX";
    dir = ::mkdtemp(tmpl);
    node.StateDir = dir;
    node.newServer = shared.factory();
    node.listInterfaces = [] { return base::Result<std::vector<netInterface>>(std::vector<netInterface>{}); };
    shared.whois["100.64.0.2:5000"] = {.UserID = "userid:1", .LoginName = "me@x", .DisplayName = "", .Node = "laptop",
                                       .NodeID = "n2", .Tags = std::nullopt, .CapMap = std::nullopt};
    shared.whois["100.64.0.3:5000"] = {.UserID = "userid:2", .LoginName = "you@x", .DisplayName = "", .Node = "phone",
                                       .NodeID = "n3", .Tags = std::nullopt, .CapMap = std::nullopt};
    shared.whois["100.64.0.4:5000"] = {.UserID = "userid:1", .LoginName = "me@x", .DisplayName = "", .Node = "ci",
                                       .NodeID = "n4", .Tags = {{"tag:ci"}}, .CapMap = std::nullopt};
    listener = std::dynamic_pointer_cast<nodeListener>(node.Listeners().front());
  }
  ~ListenerFixture() {
    shared.tlsReady.Close();
    (void)node.Close();
    std::filesystem::remove_all(dir);
  }
  server::lifecycle::Request request(const std::string& addr) {
    server::lifecycle::Request r;
    r.Context = listener->acceptAddress({}, addr);
    r.RemoteAddr = addr;
    return r;
  }
  std::string dir;
  FakeNodeShared shared;
  Node node;
  std::shared_ptr<nodeListener> listener;
};

TEST(NodeListener, DeferredBindAndAvailability) {
  ListenerFixture f;
  EXPECT_EQ(f.node.Listeners().size(), 1u);
  auto ln = f.listener->Listen({}, base::Logger());
  ASSERT_TRUE(ln.has_value()) << ln.error().message();
  EXPECT_EQ((*ln)->Addr(), "0.0.0.0:443");
  EXPECT_EQ(f.node.Status().HTTPS.State, apitypes::TailscaleHTTPSPending);
  auto pending = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 300ms);
    auto r = (*ln)->Accept(ctx);
    cancel();
    return r;
  });
  EXPECT_FALSE(pending.get().has_value()) << "Accept waits for the bind";
  {
    std::lock_guard lock(f.shared.mu);
    f.shared.certName = "studio.tail.ts.net";
  }
  ASSERT_TRUE(f.shared.waitWatch(1));
  f.shared.report({"Running", "studio.tail.ts.net", "", "userid:1", "me@x", "", ""});
  f.shared.tlsReady.Close();
  for (int i = 0; i < 500 && f.node.Status().HTTPS.State != apitypes::TailscaleHTTPSAvailable; i++) {
    std::this_thread::sleep_for(10ms);
  }
  auto st = f.node.Status();
  EXPECT_EQ(st.HTTPS.State, apitypes::TailscaleHTTPSAvailable);
  EXPECT_EQ(st.HTTPS.URL, "https://studio.tail.ts.net");
  EXPECT_EQ((*ln)->Addr(), "0.0.0.0:443");
  EXPECT_FALSE((*ln)->Close());
  EXPECT_FALSE((*ln)->Close());
}

// Once bound, the node listener hands out the plain side of TLS
// connections that verified the node's certificate.
TEST(NodeListener, AcceptsTLSClientsAfterTheBind) {
  ListenerFixture f;
  const testing::TestCertificate cert = testing::MakeTestCertificate("studio.tail.ts.net");
  {
    std::lock_guard lock(f.shared.mu);
    f.shared.certName = cert.name;
    f.shared.tlsCert = cert;
  }
  auto ln = f.listener->Listen({}, base::Logger());
  ASSERT_TRUE(ln.has_value()) << ln.error().message();
  ASSERT_TRUE(f.shared.waitWatch(1));
  f.shared.report({"Running", cert.name, "", "userid:1", "me@x", "", ""});
  f.shared.tlsReady.Close();
  std::string addr;
  for (int i = 0; i < 500 && addr.empty(); i++) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(f.shared.mu);
    addr = f.shared.tlsAddr;
  }
  ASSERT_FALSE(addr.empty()) << "ListenTLS was never called";
  auto accepted = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
    auto r = (*ln)->Accept(ctx);
    cancel();
    return r;
  });
  testing::tlsTestClient client;
  ASSERT_TRUE(client.dial(addr, cert, cert.name));
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n"));
  auto conn = accepted.get();
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_EQ(testing::readSome(conn->get()), "GET / HTTP/1.1\r\n");
  EXPECT_FALSE((*ln)->Close());
}

TEST(NodeListener, CloseBeforeTheBind) {
  deferredListener d;
  EXPECT_FALSE(d.Close());
  auto got = d.Accept({});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "use of closed network connection");
  auto late = std::make_unique<testing::idleNetListener>();
  auto* raw = late.get();
  std::unique_ptr<server::lifecycle::NetListener> l = std::move(late);
  EXPECT_FALSE(d.adopt(l));
  ASSERT_NE(l, nullptr) << "a refused listener stays with its caller";
  (void)raw;
  deferredListener failed;
  failed.fail(base::New("MagicDNS is off"));
  EXPECT_EQ(failed.Accept({}).error().message(), "MagicDNS is off");
  EXPECT_EQ(failed.Accept({}).error().message(), "MagicDNS is off");
}

TEST(NodeListener, BindFailureReachesAccept) {
  ListenerFixture f;
  {
    std::lock_guard lock(f.shared.mu);
    f.shared.tlsErr = base::New("HTTPS certificates are off");
  }
  f.shared.tlsReady.Close();
  auto ln = f.listener->Listen({}, base::Logger());
  ASSERT_TRUE(ln.has_value());
  auto got = (*ln)->Accept({});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "HTTPS certificates are off");
  EXPECT_EQ(f.node.Status().HTTPS.State, apitypes::TailscaleHTTPSPending);
}

TEST(NodeListener, Admission) {
  ListenerFixture f;
  ASSERT_FALSE(f.node.Start(base::Logger()));
  ASSERT_TRUE(f.shared.waitWatch(1));
  auto owner = f.request("100.64.0.2:5000");
  auto other = f.request("100.64.0.3:5000");
  auto tagged = f.request("100.64.0.4:5000");
  // No owner reported yet: everybody is refused.
  EXPECT_EQ(f.listener->identify(owner).second.message(), "forbidden");
  f.shared.report({"Running", "studio.tail.ts.net", "", "userid:1", "me@x", "", ""});
  struct Case {
    const server::lifecycle::Request* r;
    bool allow;
    std::string want, display;
  };
  const std::vector<Case> cases = {
      {&owner, false, "", "me@x"},
      {&other, false, "forbidden", ""},
      {&tagged, false, "forbidden: tagged tailscale nodes are not the node owner identity", ""},
      {&other, true, "", "you@x"},
      {&tagged, true, "", "tag:ci"},
  };
  for (const auto& c : cases) {
    f.node.SetAllowTailnetMembers(c.allow);
    EXPECT_EQ(f.listener->Admission().String(), c.allow ? "tailscale_identified" : "tailscale_owner");
    auto [p, err] = f.listener->identify(*c.r);
    EXPECT_EQ(err ? err.message() : "", c.want) << c.r->RemoteAddr;
    if (err) { EXPECT_NE(base::As<server::identity::Denial>(err), nullptr); }
    EXPECT_EQ(p.Display, c.display) << c.r->RemoteAddr;
    if (!c.display.empty()) { EXPECT_EQ(p.Path, std::vector<std::string>{"tailscale"}); }
  }
  auto unknown = f.request("100.64.0.9:1");
  EXPECT_EQ(f.listener->identify(unknown).second.message(), "resolving tailscale peer 100.64.0.9:1: no such peer");
  EXPECT_EQ(f.listener->identify(f.request("")).second.message(),
            "tailscale peer closed the connection before it was accepted");
  EXPECT_EQ(f.listener->identify({}).second.message(), "tailscale peer was not recorded");
  ASSERT_FALSE(f.node.Close());
  EXPECT_EQ(f.listener->identify(f.request("100.64.0.2:5000")).second.message(), "tailscale node is not started");
}

TEST(NodeListener, AHangingWhoIsEndsAfterFiveSeconds) {
  ListenerFixture f;
  base::FakeClock clock;
  f.node.clock = &clock;
  ASSERT_FALSE(f.node.Start(base::Logger()));
  auto slow = std::async(std::launch::async, [&] { return f.request("100.64.0.99:1"); });
  ASSERT_TRUE(clock.BlockUntilFor(1, 5s));
  clock.Advance(4s);
  EXPECT_EQ(slow.wait_for(50ms), std::future_status::timeout);
  clock.Advance(1s);
  auto r = slow.get();
  EXPECT_EQ(f.listener->identify(r).second.message(),
            "resolving tailscale peer 100.64.0.99:1: context deadline exceeded");
  ASSERT_FALSE(f.node.Close());
}

TEST(NodeListener, CloseAgainstWatchRetryAndAdopt) {
  // Run under TSan too: Close races the status watch, a sign-in retry and a
  // binding task adopting its listener.
  for (int round = 0; round < 20; round++) {
    ListenerFixture f;
    f.node.loginRetryDelay = 1ms;
    {
      std::lock_guard lock(f.shared.mu);
      for (int i = 0; i < 50; i++) f.shared.loginErrs.push_back(base::New("down"));
    }
    auto ln = f.listener->Listen({}, base::Logger());
    ASSERT_TRUE(ln.has_value());
    ASSERT_TRUE(f.shared.waitWatch(1));
    f.shared.report({"NeedsLogin", "", "", "", "", "", ""});
    std::thread reporter([&] {
      for (int i = 0; i < 20; i++) f.shared.report({"NeedsLogin", "n" + std::to_string(i), "", "", "", "", ""});
    });
    std::thread binder([&] { f.shared.tlsReady.Close(); });
    std::thread closer([&] { (void)(*ln)->Close(); });
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    EXPECT_FALSE(f.node.Close());
    reporter.join();
    binder.join();
    closer.join();
    EXPECT_EQ(f.node.Status().State, apitypes::TailscaleStateDisabled);
  }
}

}  // namespace
}  // namespace internal::tailscale
