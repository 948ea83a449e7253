// A whole pairing through two loopback relays and the real tunnel node: the
// device reads the link, dials the address it carries and runs the exchange
// over HTTP, as a phone would.
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/pairing/relay/relaytest/relaytest.h"
#include "internal/pairing/server.h"
#include "internal/pairing/server_test_util.h"
#include "internal/pairing/tunnel/node_fakes_test.h"

namespace internal::pairing {
namespace {

using namespace std::chrono_literals;
using namespace testutil;

// Runs one pairing end to end over real relays, then restarts the server on the same files to show
// what outlives a run. The phone side works from the link text alone: parse it, dial a relay the
// address names, POST the token, poll until the owner's Allow, then reconnect through another
// relay to reach the API. The handler records path and device name, which is how the end of the
// test proves who was served in both runs. Each run must be closed, and its Serve future
// collected, before srv is released.
TEST(PairingServerRelayTest, AWholePairingAndTheNextRunServesThePairedDevice) {
  // Writing to a socket whose peer has closed raises SIGPIPE, which by default ends the process;
  // ignored, the write just fails.
  std::signal(SIGPIPE, SIG_IGN);
  relay::relaytest::Relay r1(1), r2(2);
  auto region = [&](int id) { return id == 1 ? r1.Region() : r2.Region(); };
  // The process id keeps test processes running at the same time apart; the removal below clears
  // what an earlier process with the same id left behind.
  auto dir = std::filesystem::temp_directory_path() / ("jov-pairing-relay-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto list = std::make_shared<tunnel::fake::List>();
  relaylist::Relay e1 = tunnel::fake::relayOf(1, relaylist::State::kActive, "127.0.0.1");
  e1.Port = r1.Port();
  relaylist::Relay e2 = tunnel::fake::relayOf(2, relaylist::State::kActive, "127.0.0.1");
  e2.Port = r2.Port();
  list->set({e1, e2});
  tunnel::fake::Log log;
  // Called once per run with the same StatePath, so the second server finds the first one's files.
  // Clock stays unset, so this test runs in real time.
  auto config = [&] {
    Config c;
    c.Tunnel.StatePath = (dir / "tunnel.json").string();
    c.Tunnel.Relays = list;
    c.Tunnel.RelayRegion = [&](const relaylist::Relay& r) -> std::optional<relay::Region> { return region(r.ID); };
    c.Logf = log.fn();
    return c;
  };
  // Guards reached, which the API handler fills from the server's threads.
  std::mutex mu;
  std::vector<std::string> reached;
  httpserver::Handler api = [&](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    const auto* d = r.Context.Value(deviceContextKey);
    std::lock_guard lock(mu);
    reached.push_back(r.Path + " " + (d ? d->Name : "-"));
    (void)w.Write("api");
  };
  // A failed ASSERT leaves only this lambda, not the test, hence the HasFatalFailure check after
  // each call. The Serve task holds srv by reference, so srv must not be reset before that task
  // has ended.
  auto run = [&](std::shared_ptr<Server>& srv, std::future<base::Error>& serving) {
    auto s = NewServer(config());
    ASSERT_TRUE(s) << s.error().message();
    srv = *s;
    ASSERT_FALSE(srv->Start(base::Background()));
    serving = std::async(std::launch::async, [&srv, &api] { return srv->Serve(api); });
  };

  key::NodePrivate phone = key::NodePrivate::Generate();
  std::shared_ptr<Server> srv;
  std::future<base::Error> serving;
  run(srv, serving);
  if (HasFatalFailure()) return;
  auto win = srv->OpenWindow("Office PC", 5min);
  ASSERT_TRUE(win) << win.error().message();

  // The device's side: the link, its address, the relay it names.
  auto parsed = link::Parse(win->Link.String());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Name, "Office PC");
  auto addr = tunnel::ParseAddress(parsed->Address);
  ASSERT_TRUE(addr) << addr.error().message();
  ASSERT_FALSE(addr->Relays.empty());
  auto dialPhone = [&](int relayID) {
    auto fd = relay::Dial(base::Background(), region(relayID), *addr, phone, tunnel::kAPIPort);
    EXPECT_TRUE(fd) << fd.error().message();
    return fd ? std::move(*fd) : base::Fd();
  };
  base::Fd c = dialPhone(addr->Relays.front());
  ASSERT_TRUE(c.valid());
  Response asked = roundTrip(c.get(), "POST", "/pair", pairBody(parsed->Token, "Anna's phone"));
  ASSERT_EQ(asked.status, 200) << asked.head;
  auto waiting = srv->Waiting();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->DeviceKey, phone.Public());
  EXPECT_EQ(waiting->Name, "Anna's phone");
  EXPECT_EQ(asked.body, "{\"state\":\"waiting\",\"code\":\"" + waiting->Code + "\"}\n");

  // Nothing waits for the poll to arrive before Allow runs, so the answer must be "allowed"
  // whether Allow comes before the GET or during it.
  sendAll(c.get(), request("GET", "/pair"));
  auto poll = std::async(std::launch::async, [&] { return readResponse(c.get()); });
  ASSERT_TRUE(srv->Allow(phone.Public()));
  Response allowed = poll.get();
  EXPECT_EQ(allowed.body, "{\"state\":\"allowed\"}\n");
  // The final answer ends the connection, so the phone has to dial again for the API.
  EXPECT_TRUE(readsToEnd(c.get(), nullptr));

  // Through the other relay too, on a new connection, to the API.
  int other = addr->Relays.size() > 1 ? addr->Relays[1] : addr->Relays.front();
  base::Fd c2 = dialPhone(other);
  ASSERT_TRUE(c2.valid());
  Response r = roundTrip(c2.get(), "GET", "/api/control");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "api");
  c2.Reset();

  ASSERT_FALSE(srv->Close());
  // Collecting the result also joins the Serve task, which must be done before srv is reset.
  EXPECT_TRUE(base::Is(serving.get(), httpserver::ErrServerClosed));
  srv.reset();

  // The next run, on the same files: the same address, the device paired.
  run(srv, serving);
  if (HasFatalFailure()) return;
  // A paired phone keeps dialing the address from its link, so a restart must not change it.
  EXPECT_TRUE(srv->Node()->Address().Equal(*addr));
  EXPECT_FALSE(srv->Window());
  base::Fd c3 = dialPhone(addr->Relays.front());
  ASSERT_TRUE(c3.valid());
  Response again = roundTrip(c3.get(), "GET", "/api/status");
  EXPECT_EQ(again.status, 200);
  {
    std::lock_guard lock(mu);
    // Two entries over both runs: the POST and GET of "/pair" were answered by the pairing server
    // and did not reach the API handler.
    ASSERT_EQ(reached.size(), 2u);
    EXPECT_EQ(reached[0], "/api/control Anna's phone");
    EXPECT_EQ(reached[1], "/api/status Anna's phone");
  }
  c3.Reset();
  ASSERT_FALSE(srv->Close());
  EXPECT_TRUE(base::Is(serving.get(), httpserver::ErrServerClosed));
  srv.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace internal::pairing
