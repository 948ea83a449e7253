// The pairing server over a fake relay library and a fake clock: devices
// dial through the fake relay and speak HTTP to Serve over socket pairs.
#include "internal/pairing/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs/atomicfile.h"
#include "base/net/closed.h"
#include "base/sync/task.h"
#include "internal/pairing/server_test_util.h"
#include "internal/pairing/tunnel/node_fakes_test.h"

namespace internal::pairing {

// Tests the pairing server through its public calls and as a device sees it, over fake tunnel
// connections. The fixture starts a server on a fake clock, runs Serve on a second thread and
// records what reaches the API. Time moves only when a test advances that clock, while the
// server's threads run freely, so tests first wait for a state (a poll counted, a connection
// registered) and then advance. The access struct reads the two private states that those waits
// need, under the server's own lock.
struct serverTestAccess {
  // Gives -1 when there is no window or no waiting request, so 0 means a request that is still
  // waiting with no poll running.
  static int polls(Server& s) {
    std::lock_guard lock(s.mu_);
    return s.win_ && s.win_->waiting ? s.win_->waiting->polls : -1;
  }
  static bool serving(Server& s) {
    std::lock_guard lock(s.mu_);
    return s.httpSrv_ != nullptr;
  }
};

namespace {

using namespace std::chrono_literals;
using namespace testutil;
namespace fake = tunnel::fake;

// Gives an empty string when the file can't be opened.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Owns everything one test needs: a directory of its own, the fakes, the server with its Serve
// task, and the device ends of the connections. Tests that skip start() and build srv themselves
// still get the cleanup in TearDown.
class PairingServerTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    // The process id separates test processes and the counter separates tests within one, so no
    // test reads another's devices.json.
    dir = std::filesystem::temp_directory_path() /
          ("jov-pairing-server-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(dir);
    list->set({fake::relayOf(1)});
  }
  // The order matters: Close makes Serve return, get() joins its thread, clearing devices closes
  // the device ends, and only when the fake relay's handlers have finished is the server released.
  void TearDown() override {
    if (srv) {
      (void)srv->Close();
      // A future whose get() was already called is no longer valid, and calling get() again would
      // be undefined.
      if (serving.valid()) {
        base::Error err = serving.get();
        EXPECT_TRUE(base::Is(err, httpserver::ErrServerClosed)) << err.message();
      }
    }
    devices.clear();
    EXPECT_TRUE(fake::waitFor([&] { return lib->handlersRunning.load() == 0; }));
    srv.reset();
    // The fault is set for the whole process, so a test that stopped halfway must not leave it on
    // for the next one.
    base::detail::SetAtomicWriteFault(nullptr);
    std::filesystem::remove_all(dir);
  }

  Config config() {
    Config c;
    c.Tunnel.StatePath = (dir / "tunnel.json").string();
    c.Tunnel.Relays = list;
    c.Tunnel.Library = lib;
    // Always picking 0 makes the node's random choices the same on every run.
    c.Tunnel.RandN = [](uint64_t) { return uint64_t(0); };
    c.Logf = log.fn();
    // Window expiry, the abandon timer and the sweeps therefore wait for clock.Advance.
    c.Clock = &clock;
    return c;
  }
  // A started server serving its tunnel; next answers "api" and records
  // the device it was given.
  void start() {
    auto s = NewServer(config());
    ASSERT_TRUE(s) << s.error().message();
    srv = *s;
    // A base::Error tests true when it holds an error, so ASSERT_FALSE here demands success.
    ASSERT_FALSE(srv->Start(base::Background()));
    // Serve blocks until the server is closed, so it needs a thread of its own.
    serving = std::async(std::launch::async, [this] {
      return srv->Serve([this](httpserver::ResponseWriter& w, const httpserver::Request& r) {
        const auto* d = r.Context.Value(deviceContextKey);
        {
          std::lock_guard lock(apiMu);
          apiCalls.push_back(r.Path + " " + (d ? d->Key + " " + d->Name : "no device"));
        }
        (void)w.Write("api");
      });
    });
    // Without this wait a test could go on before Serve has registered its HTTP server, and a
    // second Serve call in the test might be taken for the first.
    ASSERT_TRUE(fake::waitFor([&] { return serverTestAccess::serving(*srv); }));
  }
  // A new tunnel connection of the device; -1 when the tunnel refused it.
  int dial(const key::NodePublic& k) {
    // Relay 1 is the one that SetUp put in the list.
    auto d = lib->dial(1, tunnel::kAPIPort, k);
    if (!d) return -1;
    // The number is read before the move. The descriptor itself belongs to devices until TearDown,
    // so tests use it but must not close it.
    int fd = d->fd.get();
    devices.push_back(std::move(*d));
    return fd;
  }
  Response post(int fd, std::string_view token, std::string_view name = "phone") {
    return roundTrip(fd, "POST", "/pair", pairBody(token, name));
  }
  // A GET of "/pair" that runs until the server answers.
  std::future<Response> longPoll(int fd) {
    // The future comes from std::async, so its destructor blocks until the response has been read;
    // a test must make the poll end.
    auto f = std::async(std::launch::async, [fd] { return roundTrip(fd, "GET", "/pair"); });
    return f;
  }
  // The server counts a poll on its own thread. Advancing the clock before the count has changed
  // would let the abandon timer run from the wrong moment.
  void waitForPolls(int n) {
    ASSERT_TRUE(fake::waitFor([&] { return serverTestAccess::polls(*srv) == n; })) << serverTestAccess::polls(*srv);
  }
  // Returns a copy made under the lock, since handlers may still be appending.
  std::vector<std::string> api() {
    std::lock_guard lock(apiMu);
    return apiCalls;
  }

  static inline int counter = 0;
  std::filesystem::path dir;
  // Declared before srv and so destroyed after it: the server's configuration holds a plain
  // pointer to this clock.
  base::FakeClock clock;
  std::shared_ptr<fake::Library> lib = std::make_shared<fake::Library>();
  std::shared_ptr<fake::List> list = std::make_shared<fake::List>();
  fake::Log log;
  std::shared_ptr<Server> srv;
  std::future<base::Error> serving;
  std::vector<fake::DeviceSide> devices;
  std::mutex apiMu;
  std::vector<std::string> apiCalls;
  key::NodePublic a = key::NodePrivate::Generate().Public();
  key::NodePublic b = key::NodePrivate::Generate().Public();
};

// Follows one server from its construction errors through a failed and a successful Start to
// Close.
TEST_F(PairingServerTest, ConstructionStartAndClosedErrors) {
  Config own = config();
  // Both configuration errors are present at once, which fixes their order: AllowDevice is
  // reported before the empty StatePath.
  own.Tunnel.AllowDevice = [](const key::NodePublic&) { return true; };
  own.Tunnel.StatePath.clear();
  auto s = NewServer(own);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "pairing: Config.Tunnel.AllowDevice must be nil");
  own.Tunnel.AllowDevice = nullptr;
  s = NewServer(own);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "pairing: Config.Tunnel.StatePath is empty");

  s = NewServer(config());
  ASSERT_TRUE(s);
  srv = *s;
  auto early = srv->OpenWindow("PC", 1min);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "the server's tunnel has not started");
  // The server is still unstarted here, so this also shows that the duration is checked before the
  // tunnel's state.
  auto zero = srv->OpenWindow("PC", 0s);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "pairing: the window must last longer than zero");

  // A list that is not valid keeps the server unstarted; once mended it starts.
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "devices.json") << "null"; }
  base::Error bad = srv->Start(base::Background());
  ASSERT_TRUE(bad);
  EXPECT_NE(bad.message().find("is not valid"), std::string::npos) << bad.message();
  std::filesystem::remove(dir / "devices.json");
  ASSERT_FALSE(srv->Start(base::Background()));
  ASSERT_TRUE(srv->OpenWindow("PC", 1min));

  ASSERT_FALSE(srv->Close());
  EXPECT_FALSE(srv->Window());
  // Close is final: Start and OpenWindow give ErrNetClosed, while Serve gives the HTTP server's
  // own closed error.
  EXPECT_TRUE(base::Is(srv->Start(base::Background()), base::ErrNetClosed));
  auto late = srv->OpenWindow("PC", 1min);
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), base::ErrNetClosed));
  EXPECT_TRUE(base::Is(srv->Serve(nullptr), httpserver::ErrServerClosed));
  // With srv empty, TearDown skips Close and the Serve future, which this test never set.
  srv.reset();
}

TEST_F(PairingServerTest, WindowKeepsTheCleanedLinkAndExpiresBeforeItsTimerRuns) {
  start();
  std::string longName(70, 'x');
  // "Office", the tab, "PC" and a space make 10 characters; with 70 more the name has 80 and must
  // be cut to 64.
  auto win = srv->OpenWindow("Office\tPC " + longName, 10min);
  ASSERT_TRUE(win) << win.error().message();
  EXPECT_EQ(win->Link.Name.size(), 64u);
  EXPECT_EQ(win->Link.Token.size(), 22u);
  EXPECT_EQ(win->Link.Address, *srv->Node()->Address().Encode());
  EXPECT_EQ(win->Expires, base::FromSysTime(clock.Now()).Add(10min));
  // The device sees only the link's text, so parsing it must give back every field.
  auto back = link::Parse(win->Link.String());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, win->Link);
  ASSERT_TRUE(srv->Window());
  EXPECT_EQ(srv->Window()->Link, win->Link);

  // One minute later Serve's second call is refused and the window expires.
  auto twice = srv->Serve(nullptr);
  EXPECT_EQ(twice.message(), "pairing: Serve called twice");
  // Taken before the clock moves; a signal taken afterwards would belong to the next change.
  auto sig = srv->Changed();
  // Exactly the window's length, so the window must already be closed at its expiry instant, not
  // only after it.
  clock.Advance(10min);
  EXPECT_FALSE(srv->Window());
  EXPECT_TRUE(sig.IsClosed());
}

// Opening a window while one is open replaces it: the old token stops working and the old visitors
// are swept. A device that has connected again under the new window is that window's visitor and
// must survive the old one's sweeps.
TEST_F(PairingServerTest, ASecondWindowClosesTheFirstAndSweepsItsVisitorsSparingOneThatCameBack) {
  start();
  auto w1 = srv->OpenWindow("PC", 5min);
  ASSERT_TRUE(w1);
  int fa = dial(a), fb = dial(b);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  // b only connects: the server counts that connection a moment after the
  // dial returns, and the gentle sweep below spares b only once it has.
  ASSERT_TRUE(fake::waitFor([&] { return srv->Connected(b); }));
  EXPECT_EQ(post(fa, w1->Link.Token).status, 200);

  auto w2 = srv->OpenWindow("PC", 5min);
  ASSERT_TRUE(w2);
  EXPECT_NE(w2->Link.Token, w1->Link.Token);
  EXPECT_FALSE(srv->Waiting());  // the waiting request went with the first window
  // a comes back for the new window; its old link no longer works.
  int fa2 = dial(a);
  ASSERT_GE(fa2, 0);
  Response old = post(fa2, w1->Link.Token);
  EXPECT_EQ(old.status, 403);
  EXPECT_EQ(old.body, "{\"reason\":\"not_pairing\",\"error\":\"this pairing link has stopped working\"}\n");
  EXPECT_TRUE(old.has("Connection: close"));
  // The 403 above closed its connection, so a needs another one for the new token.
  int fa3 = dial(a);
  ASSERT_GE(fa3, 0);

  // The gentle sweep spares b, which still has its connection open; the
  // forced one drops it. a came back and keeps its connection.
  clock.Advance(250ms);
  EXPECT_TRUE(staysOpen(fb));
  // 250 ms and 1750 ms add up to 2 s, the moment of the forced sweep.
  clock.Advance(1750ms);
  EXPECT_TRUE(readsToEnd(fb, nullptr));
  EXPECT_EQ(log.count("pairing: disconnected " + b.ShortString() + ", which came in to pair and was not allowed"), 1)
      << log.all();
  EXPECT_EQ(log.count("pairing: disconnected " + a.ShortString()), 0);
  // The connection made before both sweeps still carries a request, and the new token is accepted.
  Response fresh = post(fa3, w2->Link.Token);
  EXPECT_EQ(fresh.status, 200);
  EXPECT_NE(fresh.body.find("\"state\":\"waiting\""), std::string::npos);
}

// One window holds at most one waiting request. The first device gets the code, another is turned
// away with 409, and a repeated POST from the first gets its existing request back.
TEST_F(PairingServerTest, TwoDevicesPostingOneWaitsTheOtherIsBusy) {
  start();
  auto w = srv->OpenWindow("PC", 5min);
  ASSERT_TRUE(w);
  int fa = dial(a), fb = dial(b);
  auto sig = srv->Changed();
  Response first = post(fa, w->Link.Token, "Anna's phone");
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(sig.IsClosed());
  auto waiting = srv->Waiting();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->DeviceKey, a);
  EXPECT_EQ(waiting->Name, "Anna's phone");
  EXPECT_EQ(waiting->Code.size(), 6u);
  EXPECT_EQ(first.body, "{\"state\":\"waiting\",\"code\":\"" + waiting->Code + "\"}\n");
  EXPECT_FALSE(first.has("Connection: close"));
  EXPECT_TRUE(first.has("Content-Type: application/json"));
  EXPECT_TRUE(first.has("Cache-Control: no-store"));
  EXPECT_EQ(log.count("pairing: " + a.ShortString() + " (\"Anna's phone\") asks to pair"), 1) << log.all();

  // The token is right; only the place is taken.
  Response busy = post(fb, w->Link.Token);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "{\"reason\":\"busy\",\"error\":\"another device is waiting for the owner's answer\"}\n");
  EXPECT_TRUE(readsToEnd(fb, nullptr));

  // Again on the same kept connection: the same code, no new timer.
  int64_t timers = clock.Waiters();
  Response again = post(fa, w->Link.Token);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(clock.Waiters(), timers);
  // A new code here would no longer match the one the device already shows.
  EXPECT_EQ(srv->Waiting()->Code, waiting->Code);
}

// A refusal lasts as long as the window and concerns one device: new connections are rejected at
// the tunnel, while those already open stay until an answer or the sweep closes them.
TEST_F(PairingServerTest, ARefusedDeviceStaysOutAndIsDisconnectedWhenTheWindowCloses) {
  start();
  auto w = srv->OpenWindow("PC", 5min);
  ASSERT_TRUE(w);
  int fa = dial(a);
  int faIdle = dial(a);  // a second connection, let in before the refusal
  ASSERT_GE(faIdle, 0);
  ASSERT_EQ(post(fa, w->Link.Token).status, 200);
  // Refusing a device that isn't waiting must leave the request of a in place, which the next
  // Refuse relies on.
  EXPECT_TRUE(base::Is(srv->Refuse(b), ErrNotWaiting));
  auto sig = srv->Changed();
  ASSERT_FALSE(srv->Refuse(a));
  EXPECT_TRUE(sig.IsClosed());
  EXPECT_FALSE(srv->Waiting());
  EXPECT_TRUE(srv->Window());

  EXPECT_EQ(dial(a), -1);  // the tunnel refuses its new connections
  // The token is still valid, yet the kept connection can't start a new request: the device is
  // told "refused" and cut off.
  Response again = post(fa, w->Link.Token);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "{\"state\":\"refused\"}\n");
  EXPECT_TRUE(readsToEnd(fa, nullptr));
  int fb = dial(b);  // the window stays open for others
  ASSERT_GE(fb, 0);
  // A 200 rather than 409 shows that the refusal freed the one waiting place.
  EXPECT_EQ(post(fb, w->Link.Token).status, 200);

  // When the window closes, a's remaining connection is dropped within 2 s.
  srv->CloseWindow();
  clock.Advance(250ms);
  EXPECT_TRUE(staysOpen(faIdle));
  clock.Advance(1750ms);
  EXPECT_TRUE(readsToEnd(faIdle, nullptr));
  EXPECT_TRUE(readsToEnd(fb, nullptr));
  // The log has one line per device: a was named only now, not when its first connection ended
  // with the "refused" answer.
  EXPECT_EQ(log.count("pairing: disconnected " + a.ShortString()), 1) << log.all();
  EXPECT_EQ(log.count("pairing: disconnected " + b.ShortString()), 1) << log.all();
  // Connections leave the registry on the server's threads, a moment after the device sees the
  // end.
  EXPECT_TRUE(fake::waitFor([&] { return !srv->Visiting(); }));
}

// The 15 s abandon period runs only while no poll is open. The steps below go past it during a
// poll, then measure it exactly from the poll's end.
TEST_F(PairingServerTest, AWaitingDeviceThatStopsPollingIsDropped) {
  start();
  auto w = srv->OpenWindow("PC", 5min);
  ASSERT_TRUE(w);
  int fa = dial(a);
  Response first = post(fa, w->Link.Token);
  std::string code = srv->Waiting()->Code;

  // A long poll holds the request past 15 s and ends at 25 s still waiting,
  // with the same code, on a connection that stays open.
  auto poll = longPoll(fa);
  // The poll must be counted before time moves; otherwise the 20 s step would run past the 15 s
  // abandon timer and drop the request.
  waitForPolls(1);
  clock.Advance(20s);
  EXPECT_TRUE(srv->Waiting());
  // 20 s and 5 s make 25 s, the long poll's limit.
  clock.Advance(5s);
  Response r = poll.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, first.body);
  EXPECT_FALSE(r.has("Connection: close"));
  // The response can arrive before the server has counted the poll out, and the 15 s start only
  // then.
  waitForPolls(0);

  // 15 s after the last poll ended, the request goes; a watcher sees it.
  auto sig = srv->Changed();
  clock.Advance(14s);
  EXPECT_TRUE(srv->Waiting());
  EXPECT_FALSE(sig.IsClosed());
  clock.Advance(1s);
  EXPECT_FALSE(srv->Waiting());
  EXPECT_TRUE(sig.IsClosed());
  EXPECT_EQ(log.count("pairing: " + a.ShortString() + " stopped waiting"), 1) << log.all();
  Response after = roundTrip(fa, "GET", "/pair");
  EXPECT_EQ(after.body, "{\"state\":\"none\"}\n");
  EXPECT_TRUE(after.has("Connection: close"));
}

// Calls ask and wait directly, with a cancellable context in place of a connection's, so the poll
// count can be followed without HTTP.
TEST_F(PairingServerTest, APollEndedByABrokenConnectionArmsTheAbandonTimer) {
  start();
  auto w = srv->OpenWindow("PC", 5min);
  ASSERT_TRUE(w);
  ASSERT_EQ(srv->ask(w->Link.Token, "phone", a).first, 200);
  auto conn = base::WithCancel(base::Background());
  auto poll = std::async(std::launch::async, [&] { return srv->wait(conn.ctx, kLongPoll, a); });
  waitForPolls(1);
  clock.Advance(30s);  // no abandon timer while the poll runs
  EXPECT_TRUE(srv->Waiting());
  conn.cancel();  // the connection broke
  EXPECT_EQ(poll.get().State, "waiting");
  // The abandon period starts when the count reaches zero, so the clock must not move before that.
  waitForPolls(0);
  clock.Advance(15s);
  EXPECT_FALSE(srv->Waiting());
}

TEST_F(PairingServerTest, AConnectionBrokenDuringALongPollEndsThePoll) {
  start();
  auto w = srv->OpenWindow("PC", 5min);
  ASSERT_TRUE(w);
  int fa = dial(a);
  ASSERT_EQ(post(fa, w->Link.Token).status, 200);
  sendAll(fa, request("GET", "/pair"));
  waitForPolls(1);
  ::shutdown(fa, SHUT_RDWR);  // the device's connection breaks
  // The clock stands still here, so the poll can't have reached its 25 s limit; the server must
  // have noticed the broken connection.
  waitForPolls(0);
  // 14 s is still inside the 15 s abandon period; the next second completes it.
  clock.Advance(14s);
  EXPECT_TRUE(srv->Waiting());
  clock.Advance(1s);
  EXPECT_FALSE(srv->Waiting());
}

// Follows a device from visitor to paired to removed, checking at each stage what its connections
// may reach and what devices.json holds.
TEST_F(PairingServerTest, AllowEndsTheLongPollAndThePairedDeviceReachesTheAPI) {
  start();
  auto w = srv->OpenWindow("PC", 5min);
  ASSERT_TRUE(w);
  int fa = dial(a);
  // Status 0 stands for a connection closed without any response, so the device has to dial again
  // below.
  EXPECT_EQ(roundTrip(fa, "GET", "/api/control").status, 0);  // a visitor: dropped
  fa = dial(a);
  ASSERT_EQ(post(fa, w->Link.Token, "tablet").status, 200);

  // An Allow for the wrong key fails without closing the window or disturbing the request of a.
  auto notWaiting = srv->Allow(b);
  ASSERT_FALSE(notWaiting);
  EXPECT_TRUE(base::Is(notWaiting.error(), ErrNotWaiting));
  EXPECT_EQ(notWaiting.error().message(), "that device is not waiting to pair");
  EXPECT_TRUE(srv->Window());

  auto poll = longPoll(fa);
  waitForPolls(1);
  clock.Advance(1500ms);
  auto d = srv->Allow(a);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Key, a);
  EXPECT_EQ(d->Name, "tablet");
  // Pairing times are kept in UTC and whole seconds: 1500 ms after a full second is stored as 1 s
  // after it.
  EXPECT_EQ(d->PairedAt, base::FromSysTime(clock.Now()).UTC().Truncate(1s));
  // These 20 s are real time. The fake clock isn't advanced, so only Allow's change signal can end
  // the poll.
  EXPECT_EQ(poll.wait_for(20s), std::future_status::ready);
  Response allowed = poll.get();
  EXPECT_EQ(allowed.body, "{\"state\":\"allowed\"}\n");
  EXPECT_TRUE(allowed.has("Connection: close"));
  EXPECT_TRUE(readsToEnd(fa, nullptr));
  // One window pairs one device: a successful Allow closes it.
  EXPECT_FALSE(srv->Window());
  EXPECT_EQ(log.count("pairing: paired " + a.ShortString() + " (\"tablet\")"), 1) << log.all();

  std::string file = readFile((dir / "devices.json").string());
  EXPECT_NE(file.find(a.String()), std::string::npos) << file;
  ASSERT_EQ(srv->Devices().size(), 1u);
  EXPECT_EQ(srv->Devices()[0], *d);
  EXPECT_EQ(srv->Device(a), *d);

  // Without a window a paired device still gets in, to the whole API.
  int fa2 = dial(a);
  ASSERT_GE(fa2, 0);
  Response r = roundTrip(fa2, "GET", "/api/control");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "api");
  ASSERT_EQ(api().size(), 1u);
  // The handler found the device under deviceContextKey, so a handler behind the pairing server
  // can tell which device is calling.
  EXPECT_EQ(api()[0], "/api/control " + a.String() + " tablet");
  EXPECT_TRUE(fake::waitFor([&] { return srv->Connected(a); }));
  EXPECT_FALSE(srv->Visiting());
  // Its forced sweep comes and goes: a is paired now.
  clock.Advance(2s);
  // A paired device asking "/pair" is told "allowed" even with no window open.
  EXPECT_EQ(roundTrip(fa2, "GET", "/pair").body, "{\"state\":\"allowed\"}\n");

  // Removing an unpaired key writes nothing; removing a drops its connections.
  auto before = std::filesystem::last_write_time(dir / "devices.json");
  auto none = srv->Remove(b);
  ASSERT_TRUE(none);
  // An unknown key is not an error: the result holds false, and the unchanged file time shows that
  // nothing was written.
  EXPECT_FALSE(*none);
  EXPECT_EQ(std::filesystem::last_write_time(dir / "devices.json"), before);
  int fa3 = dial(a);
  ASSERT_GE(fa3, 0);
  // Remove drops the connections that the registry knows, so this one must be registered first.
  ASSERT_TRUE(fake::waitFor([&] { return srv->Connected(a); }));
  auto sig = srv->Changed();
  auto removed = srv->Remove(a);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_TRUE(sig.IsClosed());
  EXPECT_TRUE(readsToEnd(fa3, nullptr));
  EXPECT_FALSE(srv->Device(a));
  EXPECT_EQ(readFile((dir / "devices.json").string()).find(a.String()), std::string::npos);
  EXPECT_EQ(log.count("pairing: removed " + a.ShortString()), 1);
  EXPECT_EQ(dial(a), -1);
}

// A visitor's connection outlives the window by up to 2 s, and Visiting stays true for that long.
TEST_F(PairingServerTest, VisitingLastsUntilTheSweepsAfterTheWindowCloses) {
  start();
  auto w = srv->OpenWindow("PC", 5min);
  ASSERT_TRUE(w);
  EXPECT_FALSE(srv->Visiting());
  int fa = dial(a);
  ASSERT_GE(fa, 0);
  ASSERT_TRUE(fake::waitFor([&] { return srv->Visiting(); }));
  EXPECT_TRUE(srv->Connected(a));
  clock.Advance(5min);  // the window's own timer
  EXPECT_FALSE(srv->Window());
  EXPECT_TRUE(srv->Visiting());
  clock.Advance(250ms);
  EXPECT_TRUE(srv->Visiting());  // gentle: a's connection is open
  clock.Advance(1750ms);
  EXPECT_TRUE(readsToEnd(fa, nullptr));
  EXPECT_TRUE(fake::waitFor([&] { return !srv->Visiting(); }));
  // With the window closed an unpaired device is rejected at the tunnel itself.
  EXPECT_EQ(dial(a), -1);
}

// Memory must not run ahead of the file: when devices.json can't be written, Allow and Remove fail
// and leave the list, the window and the request as they were.
TEST_F(PairingServerTest, AFailedWriteOfTheListChangesNothing) {
  start();
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "devices.json") << "{\"devices\": [], \"future\": 1}\n"; }
  // The list was read at Start (it was missing then); read it again.
  (void)srv->Close();
  (void)serving.get();
  // A second server on the same directory, because the first read the list before the file above
  // was created.
  auto s = NewServer(config());
  ASSERT_TRUE(s);
  srv = *s;
  ASSERT_FALSE(srv->Start(base::Background()));
  // No handler is needed, as the test makes no request that goes past "/pair".
  serving = std::async(std::launch::async, [this] { return srv->Serve(nullptr); });
  std::string original = readFile((dir / "devices.json").string());

  auto w = srv->OpenWindow("PC", 5min);
  ASSERT_TRUE(w);
  ASSERT_EQ(srv->ask(w->Link.Token, "phone", a).first, 200);
  base::detail::SetAtomicWriteFault(
      [](base::detail::AtomicWriteStep, const std::string&) -> base::Error { return base::New("disk full"); });
  auto failed = srv->Allow(a);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("saving the paired device list"), std::string::npos);
  // The request survives the failed save, so the owner can allow again without the device asking
  // anew.
  EXPECT_TRUE(srv->Waiting());
  EXPECT_TRUE(srv->Window());
  EXPECT_FALSE(srv->Device(a));
  EXPECT_EQ(readFile((dir / "devices.json").string()), original);

  base::detail::SetAtomicWriteFault(nullptr);
  ASSERT_TRUE(srv->Allow(a));
  std::string paired = readFile((dir / "devices.json").string());
  // A field this server doesn't know must survive the rewrite of the file.
  EXPECT_NE(paired.find("\"future\": 1"), std::string::npos) << paired;
  base::detail::SetAtomicWriteFault(
      [](base::detail::AtomicWriteStep, const std::string&) -> base::Error { return base::New("disk full"); });
  auto notRemoved = srv->Remove(a);
  ASSERT_FALSE(notRemoved);
  // Had the device left memory but not the file, it would be paired again after a restart.
  EXPECT_TRUE(srv->Device(a));
  EXPECT_EQ(srv->Devices().size(), 1u);
  EXPECT_EQ(readFile((dir / "devices.json").string()), paired);
  base::detail::SetAtomicWriteFault(nullptr);
}

// Sends raw requests from an unpaired device, one connection per case. The accepted POST comes
// last because it leaves a request waiting, and the DELETE case needs there to be none.
TEST_F(PairingServerTest, TheExchangeOverHTTP) {
  start();
  auto w = srv->OpenWindow("PC", 5min);
  ASSERT_TRUE(w);
  struct Case {
    std::string name;
    std::string request;
    int status;  // 0: dropped without a byte
    std::string body;
    std::vector<std::string> has;
  };
  std::string padded = pairBody(w->Link.Token, "pad");
  // Spaces after a JSON value are still valid JSON, so padding changes only the length: exactly
  // kMaxRequestBytes passes, and one space more is rejected.
  std::string exact = padded + std::string(exchange::kMaxRequestBytes - padded.size(), ' ');
  std::string tooLong = exact + " ";
  std::vector<Case> cases = {
      {"other path of a visitor", request("GET", "/api/control"), 0, "", {}},
      {"slash behind", request("GET", "/pair/"), 0, "", {}},
      {"capitals", request("GET", "/PAIR"), 0, "", {}},
      {"PUT", request("PUT", "/pair"), 405,
       "{\"reason\":\"bad_request\",\"error\":\"use GET, POST, or DELETE\"}\n",
       {"Allow: GET, HEAD, POST, DELETE", "Connection: close"}},
      {"not JSON", request("POST", "/pair", "[1]"), 400,
       "{\"reason\":\"bad_request\",\"error\":\"the request to pair is not valid\"}\n", {"Connection: close"}},
      {"4097 bytes", request("POST", "/pair", tooLong), 400,
       "{\"reason\":\"bad_request\",\"error\":\"the request to pair is not valid\"}\n", {"Connection: close"}},
      {"no window's token", request("POST", "/pair", pairBody("AAAAAAAAAAAAAAAAAAAAAA", "x")), 403,
       "{\"reason\":\"not_pairing\",\"error\":\"this pairing link has stopped working\"}\n", {}},
      {"DELETE with nothing waiting", request("DELETE", "/pair"), 200, "{\"state\":\"none\"}\n",
       {"Connection: close"}},
      {"4096 bytes", request("POST", "/pair", exact), 200, "", {"Content-Type: application/json"}},
  };
  for (const auto& c : cases) {
    int fd = dial(a);
    ASSERT_GE(fd, 0) << c.name;
    sendAll(fd, c.request);
    if (c.status == 0) {
      std::string got;
      EXPECT_TRUE(readsToEnd(fd, &got)) << c.name;
      EXPECT_EQ(got, "") << c.name;
      continue;
    }
    Response r = readResponse(fd);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.head;
    // An empty expected body means unchecked: the accepted POST answers with a code that differs
    // from run to run.
    if (!c.body.empty()) { EXPECT_EQ(r.body, c.body) << c.name; }
    for (const auto& h : c.has) EXPECT_TRUE(r.has(h)) << c.name << ": " << h << "\n" << r.head;
  }
  ASSERT_TRUE(srv->Waiting());
  EXPECT_EQ(srv->Waiting()->Name, "pad");

  // HEAD is the long poll without a body.
  int fd = dial(a);
  sendAll(fd, request("HEAD", "/pair"));
  // The headers of a HEAD response announce a length, but no body follows, so the reader is told
  // not to wait for one.
  auto head = std::async(std::launch::async, [fd] { return readResponse(fd, true); });
  waitForPolls(1);
  clock.Advance(kLongPoll);
  Response h = head.get();
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "");
  // The length of the body a GET would get: {"state":"waiting","code":"123456"} has 35 characters,
  // and the newline makes 36.
  EXPECT_TRUE(h.has("Content-Length: 36")) << h.head;
  EXPECT_TRUE(staysOpen(fd));

  // DELETE takes the request back.
  Response gone = roundTrip(fd, "DELETE", "/pair");
  EXPECT_EQ(gone.body, "{\"state\":\"none\"}\n");
  EXPECT_FALSE(srv->Waiting());
  // A withdrawn request is logged with the same words as an abandoned one.
  EXPECT_EQ(log.count("pairing: " + a.ShortString() + " stopped waiting"), 1);
  EXPECT_TRUE(api().empty());
}

// Calls the handler directly, so the request's context carries no device key, as for a request
// from some other listener. Both paths must be aborted without a byte written, "/pair" included.
TEST_F(PairingServerTest, TheHandlerDropsRequestsThatDidNotComeThroughTheTunnel) {
  start();
  std::atomic<int> reached{0};
  httpserver::Handler h = srv->Handler([&](httpserver::ResponseWriter&, const httpserver::Request&) { ++reached; });
  // Records only what the test asks about: whether the handler aborted and what it wrote.
  struct recorder final : httpserver::ResponseWriter {
    httpserver::Header hdr;
    bool aborted = false;
    std::string written;
    httpserver::Header& Header() override { return hdr; }
    void WriteHeader(int) override {}
    base::Error Write(std::string_view d) override {
      written += d;
      return {};
    }
    base::Error Flush() override { return {}; }
    base::Result<httpserver::Hijacked> Hijack() override { return base::Unexpected(httpserver::ErrNotHijackable); }
    void Abort() override { aborted = true; }
  };
  for (std::string path : {"/pair", "/api/control"}) {
    recorder w;
    httpserver::Request r;
    r.Context = base::Background();
    r.Method = "GET";
    r.Path = path;
    h(w, r);
    EXPECT_TRUE(w.aborted) << path;
    EXPECT_EQ(w.written, "") << path;
  }
  EXPECT_EQ(reached, 0);
  // The lifecycle's listener of the server hands out tunnel connections
  // tagged by ConnContext.
  auto ln = srv->Listener();
  EXPECT_EQ(ln->Addr(), "tunnel");
  // An empty descriptor belongs to no tunnel connection, so the context gets no device key.
  EXPECT_EQ(srv->ConnContext(base::Background(), base::Fd()).Value(connContextKey), nullptr);
}

}  // namespace
}  // namespace internal::pairing
