/*
 * Checks how many ssh logins to one destination may be in progress at once, how long a dropped
 * login waits before the next try, and how the two work together in the retrying calls. A
 * fake-clock test puts a blocking call on its own thread, waits until that call is registered with
 * the clock, and only then advances time. Places are counted per destination outside the test
 * objects, so tests build destination names of their own from the process id. The last group runs
 * real ssh against a local sshd in real time.
 */
#include "internal/server/lifecycle/ssh_login.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fd.h"
#include "base/sync/context.h"
#include "internal/sshtest/sshtest.h"

namespace internal::server::lifecycle {
namespace {

using namespace std::chrono_literals;

// Stands for a login the host dropped: a connect failure whose message and printed line both name
// an address. The backoff and retry tests feed it in as the failure that deserves another try.
base::Error Dropped() {
  return sshtunnel::NewError(sshtunnel::KindConnect, "box", "Connection closed by 192.0.2.7 port 22",
                             {"Connection closed by 192.0.2.7 port 22"}, {});
}

// Fills all places of one destination, then follows four more callers: one gets a freed place, one
// goes ahead after the time limit, one is cancelled while waiting, and one asks for another
// destination.
TEST(SSHLoginAdmissionTest, EightAtOnceThenAPlaceOrThreeSeconds) {
  base::FakeClock clock;
  const std::string dest = "ann@admission-" + std::to_string(::getpid());
  std::vector<sshLoginRelease> held;
  for (int i = 0; i < 8; ++i) {
    auto r = acquireSSHLogin(base::Background(), dest, nullptr, clock);
    ASSERT_TRUE(r);
    held.push_back(*r);
  }
  EXPECT_EQ(clock.Waiters(), 0) << "the first eight did not wait";

  // The ninth gets the place one of them frees.
  std::atomic<bool> ninth{false};
  sshLoginRelease ninthPlace;
  // The call blocks, so it needs a thread of its own. Its results are safe to read fully only
  // after the join, which is why the flag checked earlier is atomic.
  std::thread t([&] {
    auto r = acquireSSHLogin(base::Background(), dest, nullptr, clock);
    ninth = bool(r);
    if (r) ninthPlace = *r;
  });
  // A waiter on the clock proves that the ninth call is really blocked before a place is freed.
  // Without this step the release could come first and the wait would go untested.
  ASSERT_TRUE(clock.BlockUntilFor(1, 30s));
  EXPECT_FALSE(ninth);
  held[0]();
  held[0]();  // a second call frees nothing more
  t.join();
  EXPECT_TRUE(ninth);
  // The list now has nine releases for eight taken places, because the first entry is already used
  // up.
  held.push_back(ninthPlace);

  // All eight taken again: the next waits 3 s and goes ahead without a place.
  std::atomic<bool> tenth{false};
  sshLoginRelease none;
  std::thread u([&] {
    auto r = acquireSSHLogin(base::Background(), dest, nullptr, clock);
    tenth = bool(r);
    if (r) none = *r;
  });
  ASSERT_TRUE(clock.BlockUntilFor(1, 30s));
  // 2999 ms and then 1 ms pin the limit at exactly 3000 ms: still waiting just before it, admitted
  // at it.
  clock.Advance(2999ms);
  EXPECT_FALSE(tenth);
  clock.Advance(1ms);
  u.join();
  EXPECT_TRUE(tenth);
  none();  // frees nothing: all eight are still taken
  // This caller shows two things: that it has to wait proves the empty release above freed
  // nothing, and the cancellation must end its wait without any move of the clock.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread v([&, c = ctx] {
    auto r = acquireSSHLogin(c, dest, nullptr, clock);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
    }
  });
  ASSERT_TRUE(clock.BlockUntilFor(1, 30s));
  cancel();
  v.join();
  // Another destination has places of its own.
  EXPECT_TRUE(acquireSSHLogin(base::Background(), dest + "-other", nullptr, clock));
  // The first release is called a third time here, which must again do nothing.
  for (auto& r : held) r();
}

TEST(SSHLoginAdmissionTest, AJoinableShareNeitherTakesNorWaitsForAPlace) {
  base::FakeClock clock;
  const std::string dest = "ann@share-" + std::to_string(::getpid());
  std::vector<sshLoginRelease> held;
  // Takes every place, so that a login that needed one would show up as a waiter on the clock.
  for (int i = 0; i < kSSHLoginsPerHost; ++i) held.push_back(*acquireSSHLogin(base::Background(), dest, nullptr, clock));
  char dir[] = "/tmp/jov-share-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so the path has to be a writable array
  // rather than a string literal.
  ASSERT_NE(::mkdtemp(dir), nullptr);
  // /bin/true stands in for ssh: nothing here may reach a real ssh config.
  auto share = sshtunnel::NewShare({.Destination = dest, .SSHPath = "/bin/true", .Dir = dir, .Name = "m"});
  ASSERT_TRUE(share) << share.error().message();
  EXPECT_FALSE((*share)->Joinable());
  // A share with no run on it is not joinable yet. The lease taken here is the first run, and it
  // has to stay held for as long as the test relies on the share being joinable.
  auto lease = (*share)->join(base::Background());
  ASSERT_TRUE(lease && *lease);
  ASSERT_TRUE((*share)->Joinable()) << "a master that carries one run takes more";

  auto r = acquireSSHLogin(base::Background(), dest, share->get(), clock);
  ASSERT_TRUE(r);
  EXPECT_EQ(clock.Waiters(), 0) << "no wait for a place";
  (*r)();
  // Cancelled before use, so the calls below return at once instead of waiting on a clock that
  // nobody advances.
  auto [done, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_FALSE(acquireSSHLogin(done, dest, nullptr, clock)) << "its release freed none of the eight";
  // An ended context still ends a joinable login's admission.
  EXPECT_TRUE(base::Is(acquireSSHLogin(done, dest, share->get(), clock).error(), base::ErrCanceled));

  // The lease goes first, then the share, and the directory last, because the share was set up to
  // work in it.
  sshtunnel::release(lease->get());
  (void)(*share)->Close();
  for (auto& h : held) h();
  std::filesystem::remove_all(dir);
}

// asDroppedLogin gives a pair: the ssh error it found, null when there is none, and whether that
// error counts as a dropped login.
TEST(SSHLoginAdmissionTest, DroppedLoginsAreConnectFailuresNamingAHost) {
  // The error is wrapped once, so the search has to look through the chain and not just at the
  // outermost error.
  EXPECT_TRUE(asDroppedLogin(base::Errorf("running: {}", Dropped())).second);
  // Being a connect failure is not enough: this one has the same kind but names no host.
  EXPECT_FALSE(asDroppedLogin(sshtunnel::NewError(sshtunnel::KindConnect, "box",
                                                  "Connection closed by UNKNOWN port 65535", {}, {}))
                   .second);
  EXPECT_FALSE(asDroppedLogin(base::New("plain")).second);
  EXPECT_EQ(asDroppedLogin(base::New("plain")).first, nullptr);
}

// Runs one wait on its own thread and measures, on the fake clock, when it
// ends: it must not end at want - 1 ns and must end at want.
void ExpectWait(base::FakeClock& clock, sshBackoff& b, std::chrono::nanoseconds want) {
  // Atomic because it is read while the thread may still be running; the plain error below is read
  // only after the join.
  std::atomic<bool> done{false};
  base::Error got;
  std::thread t([&] {
    got = b.wait(base::Background(), base::SignalView(), Dropped());
    done = true;
  });
  // The wait must be registered before time moves. A timer made after the advance would count from
  // the later time and end too late.
  ASSERT_TRUE(clock.BlockUntilFor(1, 30s));
  clock.Advance(want - 1ns);
  EXPECT_FALSE(done) << "ended before " << want.count() << " ns";
  clock.Advance(1ns);
  t.join();
  EXPECT_FALSE(got) << got.message();
}

TEST(SSHBackoffTest, WindowsDoubleToOneSecondAndTheBudgetEnds) {
  using ms = std::chrono::milliseconds;
  // Each window runs from half to one and a half times a middle value that doubles from 50 ms up
  // to 1 s: 50 gives 25 to 75, 800 gives 400 to 1200, and 1000 gives 500 to 1500.
  const std::vector<std::pair<ms, ms>> windows = {{25ms, 75ms},   {50ms, 150ms},  {100ms, 300ms},
                                                  {200ms, 600ms}, {400ms, 1200ms}, {500ms, 1500ms}};
  for (bool high : {false, true}) {
    SCOPED_TRACE(high ? "largest jitter" : "no jitter");
    base::FakeClock clock;
    // The replaced random function picks an end of the window: 0 gives the shortest wait, its own
    // argument the longest.
    sshBackoff b{.clock = &clock, .random = [high](uint64_t n) { return high ? n : 0; }};
    for (const auto& [lo, hi] : windows) ExpectWait(clock, b, high ? hi : lo);
    // The shortest waits add up to only 1.275 s, far from the 6 s budget, so its end is checked
    // with the longest ones alone.
    if (!high) continue;
    // 3.825 s so far; 1.5 s more fits once (5.325 s), a second would pass 6 s.
    ExpectWait(clock, b, 1500ms);
    // Called without a thread because it must not wait: 5.325 s plus 1.5 s would be 6.825 s, so
    // the error comes back at once.
    base::Error err = b.wait(base::Background(), base::SignalView(), Dropped());
    ASSERT_TRUE(err);
    const auto* d = base::As<sshLoginDroppedError>(err);
    ASSERT_NE(d, nullptr);
    // Seven waits each followed a dropped try, and the try reported in this last call is the
    // eighth.
    EXPECT_EQ(d->Tries, 8);
    EXPECT_TRUE(base::Is(err, sshtunnel::ErrConnect)) << "the kind is still reachable";
    EXPECT_EQ(err.message(), Dropped().message() +
                                 " (the host dropped all 8 tries before the login, most likely because too many ssh "
                                 "logins to it were in progress at once)");
  }
}

TEST(SSHBackoffTest, TheStopSignalAndTheContextEndAWait) {
  base::FakeClock clock;
  sshBackoff b{.clock = &clock};
  base::Signal stop;
  // The signal is closed only once the wait sits on the clock, so this ends a running wait rather
  // than one that had not begun.
  std::thread t([&] {
    clock.BlockUntil(1);
    stop.Close();
  });
  base::Error err = b.wait(base::Background(), stop, Dropped());
  t.join();
  EXPECT_TRUE(base::Is(err, ErrSSHConnClosed));
  EXPECT_EQ(err.message(), "use of closed network connection");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // The context has ended beforehand and the clock stands still, so the call has to return without
  // waiting.
  EXPECT_TRUE(base::Is(b.wait(ctx, base::SignalView(), Dropped()), base::ErrCanceled));
}

TEST(SSHOutputWithRetryTest, RetriesOnlyDroppedLogins) {
  base::FakeClock clock;
  int calls = 0;
  // Zero jitter makes the waits predictable: 25 ms after the first drop and 50 ms after the
  // second.
  sshRetrySeams seams{.clock = &clock, .random = [](uint64_t) { return 0; }};
  seams.output = [&](const base::Context&, const sshtunnel::Command&) -> base::Result<std::string> {
    // Tries one and two are dropped, the third succeeds.
    if (++calls < 3) return base::Unexpected(Dropped());
    return std::string("ok\n");
  };
  sshtunnel::Command cmd{.Destination = "retry-" + std::to_string(::getpid()), .Args = {"true"}};
  base::Result<std::string> out;
  std::thread t([&] { out = sshOutputWithRetry(base::Background(), base::Logger(), cmd, seams); });
  ASSERT_TRUE(clock.BlockUntilFor(1, 30s));
  clock.Advance(25ms);
  // The second try has to fail and start its own wait before the clock moves again, or the 50 ms
  // would pass unnoticed.
  ASSERT_TRUE(clock.BlockUntilFor(1, 30s));
  clock.Advance(50ms);
  t.join();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "ok\n");
  EXPECT_EQ(calls, 3);

  // Any other failure comes back at once, as it is.
  calls = 0;
  seams.output = [&](const base::Context&, const sshtunnel::Command&) -> base::Result<std::string> {
    ++calls;
    return base::Unexpected(sshtunnel::NewError(sshtunnel::KindAuthentication, "box", "Permission denied", {}, {}));
  };
  // Runs on the test's own thread: a wait here would hang, since nothing advances the clock.
  out = sshOutputWithRetry(base::Background(), base::Logger(), cmd, seams);
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), sshtunnel::ErrAuthentication));
  EXPECT_EQ(calls, 1);
  // Every place was given back.
  for (int i = 0; i < kSSHLoginsPerHost; ++i) {
    EXPECT_TRUE(acquireSSHLogin(base::Background(), cmd.Destination, nullptr, clock));
  }
  EXPECT_EQ(clock.Waiters(), 0);
}

// sshd with room for one login in progress, and one unauthenticated
// connection holding it: every other login is dropped until it goes.
class SSHOutputWithRetryRealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // MaxStartups is start:rate:full. From one unauthenticated connection on, new ones are refused
    // with a chance of 100 percent, so the drops do not depend on luck.
    auto s = sshtest::Sshd::Start({.config = {"MaxStartups 1:100:1"}});
    if (!s) GTEST_SKIP() << s.error().message();
    sshd_ = std::move(*s);
  }
  // Opens a bare TCP connection that never logs in. A failed assertion in here only leaves this
  // function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
  void Hold() {
    held_ = base::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(sshd_->Port()));
    ASSERT_EQ(::connect(held_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Its banner says sshd took the connection in.
    pollfd pfd{held_.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 30000), 1);
    char banner[64];
    ASSERT_GT(::read(held_.get(), banner, sizeof banner), 0);
  }
  sshtunnel::Command Cmd() const {
    return {.Destination = sshd_->Host(), .Args = {"true"}, .SSHPath = sshd_->SSHPath()};
  }
  std::unique_ptr<sshtest::Sshd> sshd_;
  // Keeps the server's one place taken while open. Assigning an empty Fd closes the socket and
  // lets the next login in.
  base::Fd held_;
};

TEST_F(SSHOutputWithRetryRealTest, SucceedsOnceTheHeldLoginGoes) {
  ASSERT_NO_FATAL_FAILURE(Hold());
  std::thread releaser([this] {
    // 700 ms of real time lets the first try be dropped and still leaves most of the 6 s budget
    // for a later one.
    std::this_thread::sleep_for(700ms);
    held_ = base::Fd();
  });
  auto out = sshOutputWithRetry(base::Background(), base::Logger(), Cmd());
  releaser.join();
  ASSERT_TRUE(out) << out.error().message();
}

TEST_F(SSHOutputWithRetryRealTest, HeldPastTheBudgetTheDropIsReported) {
  ASSERT_NO_FATAL_FAILURE(Hold());
  // Nothing closes the held connection here, so this runs in real time until the budget is used
  // up.
  auto out = sshOutputWithRetry(base::Background(), base::Logger(), Cmd());
  ASSERT_FALSE(out);
  const auto* d = base::As<sshLoginDroppedError>(out.error());
  ASSERT_NE(d, nullptr) << out.error().message();
  // The number of tries depends on the random jitter, so only a lower bound is checked.
  EXPECT_GT(d->Tries, 3);
  const auto* e = base::As<sshtunnel::Error>(d->Err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(sshtunnel::String(e->Kind), "connect");
  EXPECT_TRUE(base::Is(out.error(), sshtunnel::ErrConnect));
}

TEST_F(SSHOutputWithRetryRealTest, ALongLivedConnectionReplaysItsRequestAfterTheDrop) {
  ASSERT_NO_FATAL_FAILURE(Hold());
  sshtunnel::Command cat{.Destination = sshd_->Host(), .Args = {"cat"}, .SSHPath = sshd_->SSHPath()};
  // The dial action may run again for each new login. It refers to the command by reference, so
  // the command is declared before the connection and outlives it.
  auto c = dialSSHWithRetry(
      base::Background(), cat.Destination, nullptr, base::Logger(),
      [&](const base::Context& ctx) { return cat.Dial(ctx); });
  ASSERT_TRUE(c) << c.error().message();
  // Written while sshd still drops every login: kept, and replayed.
  auto w = (*c)->Write("hello over a dropped login\n");
  ASSERT_FALSE(w.err) << w.err.message();
  std::thread releaser([this] {
    std::this_thread::sleep_for(700ms);
    held_ = base::Fd();
  });
  std::string got;
  char buf[64];
  while (got.find('\n') == std::string::npos) {
    auto r = (*c)->Read(buf);
    // The bytes are kept before the error is looked at, since one read can bring both.
    got.append(buf, r.n);
    if (r.err) {
      // Records the failure and leaves the loop instead of returning, because the releaser thread
      // still has to be joined.
      ADD_FAILURE() << r.err.message();
      break;
    }
  }
  releaser.join();
  // An exact match also shows that the replay did not send the line twice.
  EXPECT_EQ(got, "hello over a dropped login\n");
  EXPECT_GE((*c)->attempts(), 1) << "the first login was replaced";
  EXPECT_TRUE((*c)->LoggedIn());
  EXPECT_FALSE((*c)->Close());
}

}  // namespace
}  // namespace internal::server::lifecycle
