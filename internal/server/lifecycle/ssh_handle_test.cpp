// The held-open route: its handle, its event queue, and the watch on the
// host's server, against a real loopback sshd and, where the program is
// built beside the test, a real `jov server run` as the host's server.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/exec/exec.h"
#include "base/fs/atomicfile.h"
#include "base/fs/files.h"
#include "base/log.h"
#include "internal/server/lifecycle/dial.h"
#include "internal/server/lifecycle/ssh_route.h"
#include "internal/sshtest/sshtest.h"

namespace internal::server::lifecycle {
namespace handle_test {

// The program ignores SIGPIPE at its entry, so a write to a pipe whose
// reader has gone (an ssh that exited) reports EPIPE to the route; this
// program runs the route's code the same way.
[[maybe_unused]] const bool kHandleTestIgnoresSIGPIPE = (::signal(SIGPIPE, SIG_IGN), true);

using namespace std::chrono_literals;

// Events until pred holds (that one included), or until the deadline; the
// last one is the match when found.
struct Seen {
  // Every event received, in order, the match included. When nothing matched it holds all that
  // came before the end, which is what failure messages print.
  std::vector<SSHRouteEvent> events;
  // With both flags false the wait ran into its deadline, or failed in some way other than the
  // queue's end.
  bool found = false;
  bool ended = false;  // the queue closed
};

// A predicate that never holds turns this into a drain: it gathers whatever is left and returns
// with ended set once the queue closes.
Seen RecvUntil(const base::Chan<SSHRouteEvent>& ch, const std::function<bool(const SSHRouteEvent&)>& pred,
               std::chrono::nanoseconds limit = 90s) {
  Seen s;
  // One deadline covers the whole wait and is not renewed per event, so a steady stream of events
  // that don't match cannot keep it going for ever.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  for (;;) {
    auto ev = ch.Recv(ctx);
    if (!ev) {
      // A closed queue and a passed deadline both arrive as an error; only the first sets ended,
      // so a test can tell "nothing more will come" from "nothing came in time".
      s.ended = base::Is(ev.error(), base::ErrChanClosed);
      break;
    }
    s.events.push_back(*ev);
    if (pred(*ev)) {
      s.found = true;
      break;
    }
  }
  cancel({});
  return s;
}

// Text for failure messages, one event per line. An empty reason and a null error are left out, so
// a plain event shows just its state and mode, such as "{..., forward}".
std::string Describe(const std::vector<SSHRouteEvent>& evs) {
  std::string out;
  for (const auto& e : evs) {
    out += "{" + sshtunnel::String(e.State) + ", " + String(e.Mode);
    if (!e.Reason.empty()) out += ", " + e.Reason;
    if (e.Err) out += ", " + e.Err.message();
    out += "}\n";
  }
  return out;
}

// Matches on state and mode together: Is(StateReady) does not accept a ready event in stdio mode.
// Both values are captured by copy, so the returned predicate may outlive this call.
auto Is(sshtunnel::State st, SSHMode m = SSHModeForward) {
  return [st, m](const SSHRouteEvent& e) { return e.State == st && e.Mode == m; };
}

// Waits for cond with a generous deadline.
bool Eventually(const std::function<bool()>& cond, std::chrono::nanoseconds limit = 90s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts, and a limit of zero still tests once.
  return cond();
}

// Counts without overlap, since each search starts past the whole previous match: "aa" is found
// once in "aaa". The needle must not be empty, or the search would not move forward.
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Sets the watch timing for one scope. Setting it hands back the value it replaced, and the
// destructor puts that back, so one test's short intervals don't reach the next. Tests declare it
// before they start a watch.
class TimingScope {
 public:
  explicit TimingScope(sshWatchTiming t) : old_(setSSHWatchTiming(t)) {}
  ~TimingScope() { setSSHWatchTiming(old_); }

 private:
  sshWatchTiming old_;
};

TEST(SSHModeTest, NamesItsModesAndAnyOtherValue) {
  EXPECT_EQ(String(SSHModeForward), "forward");
  EXPECT_EQ(String(SSHModeStdio), "stdio");
  // No case of the switch matches 7, so the text comes from the formatted number after it.
  EXPECT_EQ(String(static_cast<SSHMode>(7)), "SSHMode(7)");
}

// Tests that need no sshd: they drive a route's emit and subscribe directly, or open in ways that
// fail before any login.
class SSHHandleTest : public ::testing::Test {
 protected:
  // Routes are found through a table that outlives a single test, so each test starts by closing
  // whatever an earlier one left there.
  void SetUp() override { (void)CloseSSHTunnels(); }
  void TearDown() override {
    (void)CloseSSHTunnels();
    // The options are shared by the whole process as well; without this the ssh path set by one
    // test would still apply in the next.
    SetSSHOptions({});
  }
  // The same text gives the same route for as long as that route is in the table. Once it is
  // closed, the next call gives a new one.
  std::shared_ptr<sshRoute> Route(const std::string& text) {
    auto ep = ParseEndpoint(text);
    EXPECT_TRUE(ep) << ep.error().message();
    return routeFor(*ep);
  }
};

// The queue has room for 32. The test sends 40 numbered events and one ready, 41 in all, so the 9
// oldest (0 to 8) are pushed out, and 9 to 39 plus the ready remain.
TEST_F(SSHHandleTest, ASubscriberThatNeverReadSeesTheNewest32AndThenTheClose) {
  auto r = Route("ssh://ann@box/run/jov/server.sock");
  r->emit(sshtunnel::StateReady, SSHModeForward);  // nobody subscribed: nowhere to go
  r->subscribe();
  // The handle is built by hand rather than through OpenSSHRoute, which would dial the host first.
  auto h = std::make_shared<SSHRoute>(r, false);
  const auto ch = h->Events();
  for (int i = 0; i < 40; ++i) {
    // A time that is given must be kept as it is. Event i carries second 1000 + i, so reason and
    // time can be checked against each other after the oldest are gone.
    r->emit(sshtunnel::StateReconnecting, SSHModeForward, std::to_string(i), {}, base::Unix(1000 + i, 0));
  }
  r->emit(sshtunnel::StateReady, SSHModeForward);  // no time given: now
  for (int i = 9; i < 40; ++i) {
    auto ev = ch.TryRecv();
    ASSERT_TRUE(ev) << i;
    EXPECT_EQ(ev->Reason, std::to_string(i));
    EXPECT_EQ(ev->Time, base::Unix(1000 + i, 0));
  }
  auto last = ch.TryRecv();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->State, sshtunnel::StateReady);
  EXPECT_LT(base::Since(last->Time), 60s);
  // The queue is empty here but still open. The closed error is expected only after Close.
  EXPECT_FALSE(ch.TryRecv());

  // A second subscription keeps the same queue.
  r->subscribe();
  // The repeated subscribe returns early because a queue exists. A new one would cut off readers
  // that already hold the old channel.
  EXPECT_TRUE(h->Events() == ch);

  // Kept for comparison: the second Close skips the body and returns the stored result of the
  // first.
  const base::Error first = h->Close();
  auto closed = ch.TryRecv();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->State, sshtunnel::StateClosed);
  EXPECT_EQ(closed->Mode, SSHModeForward);
  EXPECT_TRUE(base::Is(ch.TryRecv().error(), base::ErrChanClosed)) << "the queue ends after the closed event";
  EXPECT_EQ(h->Close(), first);
  EXPECT_TRUE(base::Is(ch.TryRecv().error(), base::ErrChanClosed)) << "a second Close emits nothing";
  // The closed route left the table; its queue stays closed.
  EXPECT_NE(Route("ssh://ann@box/run/jov/server.sock"), r);
  // Closing set eventsClosed, which makes both this subscribe and the emit after it do nothing,
  // even through a pointer to the old route.
  r->subscribe();
  r->emit(sshtunnel::StateReady, SSHModeForward);
  EXPECT_TRUE(base::Is(h->Events().TryRecv().error(), base::ErrChanClosed));
}

// The tunnel's watch keeps emitting while the handle closes, as it does
// when closing the tunnel makes it report: the closed event must still be
// the last one before the queue's end, and must not be pushed out.
TEST_F(SSHHandleTest, TheClosedEventIsLastEvenWhileTheTunnelsWatchEmits) {
  // Whether an emit lands between the closed event and the queue's end is a matter of timing, so
  // the race is run many times over.
  for (int round = 0; round < 300; ++round) {
    // Each round gets a new route, because the Close of the round before took the old one out of
    // the table.
    auto r = Route("ssh://ann@box/run/jov/server.sock");
    r->subscribe();
    auto h = std::make_shared<SSHRoute>(r, false);
    const auto ch = h->Events();
    // started holds Close back until at least one event is out, and done is set only after Close
    // returns, so the emitter runs through the whole of Close.
    std::atomic<bool> started{false}, done{false};
    std::thread emitter([&] {
      while (!done.load()) {
        r->emit(sshtunnel::StateReconnecting, SSHModeForward);
        started.store(true);
      }
    });
    while (!started.load()) std::this_thread::yield();
    (void)h->Close();
    done.store(true);
    emitter.join();
    // Stays empty if the queue held nothing, which is checked apart from the wrong last event.
    std::optional<SSHRouteEvent> last;
    for (;;) {
      auto ev = ch.TryRecv();
      if (!ev) {
        // The emitter has been joined, so the drain must run into the closed error. Any other
        // error would mean that the queue was left open.
        ASSERT_TRUE(base::Is(ev.error(), base::ErrChanClosed)) << round;
        break;
      }
      last = *ev;
    }
    ASSERT_TRUE(last) << round;
    ASSERT_EQ(last->State, sshtunnel::StateClosed) << "an event came after the closed one, round " << round;
  }
}

// The kind of endpoint is checked before a route is looked up, so a refused open neither adds a
// route nor subscribes one.
TEST_F(SSHHandleTest, AnEndpointOfAnotherKindFailsAtOnceNamingIt) {
  for (const std::string text : {"unix:///tmp/jov-x.sock", "/tmp/jov-y.sock"}) {
    auto ep = ParseEndpoint(text);
    ASSERT_TRUE(ep) << ep.error().message();
    auto h = OpenSSHRoute(base::Background(), false, *ep);
    ASSERT_FALSE(h);
    // The expected text is built from the parsed endpoint and not from the input, because the
    // message prints the endpoint's own String().
    EXPECT_EQ(h.error().message(), ep->String() + " is not an ssh:// endpoint");
  }
}

// By the time dialing fails, OpenSSHRoute has already fetched the route and subscribed it. It then
// closes a temporary handle, and that takes the route out of the table again.
TEST_F(SSHHandleTest, AFailedOpenLeavesNoRouteBehind) {
  SSHOptions o;
  // With no program at this path, the dial fails on this machine and no host is needed.
  o.SSHPath = "/nonexistent/ssh";
  SetSSHOptions(o);
  auto ep = ParseEndpoint("ssh://ann@box/run/jov/server.sock");
  ASSERT_TRUE(ep);
  auto h = OpenSSHRoute(base::Background(), false, *ep);
  ASSERT_FALSE(h);
  EXPECT_TRUE(otherSSHRoutes(nullptr).empty());
}

// Tests the watch's bookkeeping alone, with no route or thread behind it. setMissing reports
// whether the state changed between missing and present, and callers use that to act once per
// change.
TEST(SSHWatchStateTest, MissingFlipsOnceAndAQuestionIsAllowedOncePerOutage) {
  serverWatch w(true);
  EXPECT_FALSE(w.missing());
  // Clearing what was never missing is no change.
  EXPECT_FALSE(w.setMissing({}));
  const base::Error gone = base::Errorf("gone");
  EXPECT_TRUE(w.setMissing(gone));
  EXPECT_FALSE(w.setMissing(base::Errorf("still gone"))) << "missing to missing is no change";
  // Though missing to missing counts as no change, the newer error still replaces the older one.
  EXPECT_EQ(w.missing().message(), "still gone");
  // The first ask of an outage is granted and later ones are refused, so a person is not asked
  // again each time a check fails.
  EXPECT_TRUE(w.ask());
  EXPECT_FALSE(w.ask());
  EXPECT_TRUE(w.setMissing({}));
  EXPECT_TRUE(w.ask()) << "an answer ends the outage and its question";
  EXPECT_FALSE(w.ctx.Err());
}

// The decision rests on the error's kind and not on its wording: the last line below has fitting
// words but no kind, and gives false.
TEST(SSHWatchStateTest, ALoginNeedsAnAnswerOnlyForAuthenticationOrTheHostKey) {
  struct Case {
    sshtunnel::Kind kind;
    bool wrapped;
    bool want;
  };
  // Both answers are tried with wrapped and with plain errors, so the kind has to be found through
  // a layer of context and not just on the outermost error.
  for (const Case c : {Case{sshtunnel::KindAuthentication, false, true}, Case{sshtunnel::KindHostKey, true, true},
                       Case{sshtunnel::KindConnect, false, false}, Case{sshtunnel::KindNoServer, true, false}}) {
    base::Error e = sshtunnel::NewError(c.kind, "box", "x", {}, {});
    if (c.wrapped) e = base::Errorf("running status: {}", e);
    EXPECT_EQ(loginNeedsAnswer(e), c.want) << e.message();
  }
  EXPECT_FALSE(loginNeedsAnswer({}));
  EXPECT_FALSE(loginNeedsAnswer(base::Errorf("ssh authentication failed")));
}

// A route has at most one current watch. Starting another cancels the one before it, so two opens
// of the same route don't leave two watches checking the host.
TEST(SSHWatchStateTest, ANewerWatchReplacesAndCancelsTheOlder) {
  (void)CloseSSHTunnels();
  auto r = routeFor(*ParseEndpoint("ssh://ann@box/run/jov/w.sock"));
  EXPECT_EQ(r->watch(), nullptr);
  r->startServerWatch(false);
  // This pointer keeps the first watch alive after it is replaced, so that its cancelled context
  // can still be looked at.
  auto first = r->watch();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->autostart);
  r->startServerWatch(true);
  EXPECT_TRUE(first->ctx.Err()) << "the replaced watch is cancelled";
  // The new watch takes the autostart value of the latest start, not that of the watch it
  // replaced.
  EXPECT_TRUE(r->watch()->autostart);
  EXPECT_FALSE(r->watch()->ctx.Err());
  (void)CloseSSHTunnels();
}

// A Unix socket on the "remote" side (the fixture's host is this machine)
// that echoes, and can be closed and opened again at the same path.
class EchoSocket {
 public:
  // With greet set, each connection gets one byte at once. Without it the socket says nothing
  // until the client writes, which to a probe that only listens looks like silence.
  explicit EchoSocket(std::string path, bool greet = false) : path_(std::move(path)), greet_(greet) { Open(); }
  ~EchoSocket() { Shut(); }
  void Open() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    ::unlink(path_.c_str());
    // A failure is only recorded here. The accept thread starts all the same and ends at its first
    // accept, which fails on a socket that isn't listening.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 64) == 0;
    // The thread gets its own copies of the descriptor and the flag, so it doesn't read members
    // that Shut changes.
    thread_ = std::thread([fd = fd_, greet = greet_] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        // This is how the loop ends: Shut shuts the listening socket down, and the waiting accept
        // returns with an error.
        if (c < 0) return;
        if (greet) (void)!::write(c, "J", 1);
        // Each connection gets a detached thread, so a slow client doesn't hold up the next
        // accept. Connections already open outlast Shut and end when their client goes.
        std::thread([c] {
          char buf[512];
          for (;;) {
            ssize_t n = ::read(c, buf, sizeof buf);
            // End of file, a read error and a short write all end the echo.
            if (n <= 0 || ::write(c, buf, static_cast<size_t>(n)) != n) break;
          }
          ::close(c);
        }).detach();
      }
    });
  }
  // May be called twice, as when the destructor follows an explicit Shut: the descriptor of -1
  // marks it as done.
  void Shut() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The join comes after the shutdown, which wakes the accept. The other way round it would wait
    // on a thread that nothing stops.
    thread_.join();
    ::unlink(path_.c_str());
    fd_ = -1;
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool greet_ = false;
  int fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

// Runs routes through a real ssh against a loopback sshd that belongs to the test. The host's jov
// is whatever script the test writes into the remote bin directory.
class SSHWatchRealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)CloseSSHTunnels();
    auto s = sshtest::Sshd::Start();
    // Skipping returns from SetUp with sshd_ still null, and the fixtures built on this one test
    // for that before they use it.
    if (!s) GTEST_SKIP() << s.error().message();
    sshd_ = std::move(*s);
    runtime_ = sshd_->Dir() + "/rt";
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    // An optional, so that a variable that was not set can be told from one set to an empty value
    // when it is put back.
    if (const char* old = std::getenv("JOV_RUNTIME_DIR")) saved_ = old;
    ::setenv("JOV_RUNTIME_DIR", runtime_.c_str(), 1);
    ::mkdir(sshd_->RemoteBinDir().c_str(), 0755);
  }
  void TearDown() override {
    (void)CloseSSHTunnels();
    SetSSHOptions({});
    if (saved_) {
      ::setenv("JOV_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("JOV_RUNTIME_DIR");
    }
  }
  SSHOptions Options() {
    SSHOptions o;
    o.SSHPath = sshd_->SSHPath();
    // Debug level into memory, because the tests follow the watch by its log lines. Without
    // timestamps, those lines can be searched for as fixed text.
    o.Logger = base::Logger({.sink = sink_, .level = base::Level::kDebug, .timestamps = false});
    return o;
  }
  // A host jov whose status always names socket; each run is noted in log
  // with its start time, and takes delay first.
  void FakeStatusJov(const std::string& socket, const std::string& log, const std::string& delay = "0") {
    const std::string path = sshd_->RemoteBinDir() + "/jov";
    // The run is logged before the sleep, so RunTimes shows a check as soon as it starts and not
    // only when it ends.
    const std::string script =
        "#!/bin/sh\necho \"$(date +%s.%N) $*\" >> '" + log + "'\nsleep " + delay +
        "\nprintf '{\"listeners\":[{\"endpoint\":\"unix://" + socket + "\",\"addresses\":[\"" + socket +
        "\"],\"primary\":true}],\"started\":false}\\n'\n";
    // A fatal assertion returns only from this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_FALSE(base::WriteFileAtomic(path, script, 0755));
  }
  std::string Sock(const std::string& name) { return sshd_->Dir() + "/" + name; }

  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  std::unique_ptr<sshtest::Sshd> sshd_;
  std::string runtime_;
  std::optional<std::string> saved_;
};

// The start times of the host jov's runs.
std::vector<double> RunTimes(const std::string& log) {
  std::vector<double> out;
  auto text = base::ReadFile(log);
  // No file yet means that the host's jov has not run, which counts as zero runs and not as a
  // failure.
  if (!text) return out;
  for (size_t at = 0; at < text->size();) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    // strtod stops at the first space, so the arguments after the time are ignored: "12.5 server
    // status" gives 12.5.
    out.push_back(std::strtod(text->substr(at, end - at).c_str(), nullptr));
    at = end + 1;
  }
  return out;
}

// Opens a connection through the route's local end and waits for its end:
// with nothing behind the forward, ssh closes it at once and reports why.
// (Addr waits for the route lock, which a check holds, so the test takes
// the address once.)
void PokeThrough(const std::string& local) {
  // This succeeds even when nothing is behind the forward, because ssh itself accepts the local
  // connection and only then tries the far side.
  auto fd = sshtunnel::connectUnix(local, 10s);
  ASSERT_TRUE(fd) << fd.error().message();
  // The read returns once ssh closes the connection. Its result doesn't matter, only that ssh has
  // dealt with the attempt by then.
  char b;
  (void)!::read(fd->get(), &b, 1);
}

TEST_F(SSHWatchRealTest, ANoServerReportIsCheckedOnceThenNotSoonerThanTheIntervalAndOlderOnesAreIgnored) {
  // The forward reaches nothing, but the host says its server is there: the
  // route stays as it is and every check says so.
  const std::string log = sshd_->Dir() + "/jov.log";
  // Four seconds per status run leave ample time to make a second report while the first check is
  // still going.
  ASSERT_NO_FATAL_FAILURE(FakeStatusJov(Sock("none.sock"), log, "4"));
  TimingScope timing({.checkInterval = 2500ms, .restartGrace = 1s, .restartPoll = 100ms, .probeTimeout = 1s});
  SetSSHOptions(Options());
  auto r = routeFor(*ParseEndpoint("ssh://" + sshd_->Host() + Sock("none.sock")));
  // No server answers, so the handle is made by hand around a route set up
  // the way OpenSSHRoute leaves it. The tunnel's own check of its local end
  // made a report already, older than the watch.
  ASSERT_FALSE(r->ensure(base::Background(), false));
  r->subscribe();
  r->startServerWatch(false);
  SSHRoute h(r, false);
  ASSERT_NE(r->tunnel(), nullptr);
  const std::string local = h.Addr()->Text;
  // Waits for exactly n finished checks. An extra check would step past n and let the wait run out
  // instead of going unnoticed.
  auto checked = [&](size_t n) {
    return Eventually([&] { return Count(sink_->Text(), "ssh host's server is running") == n; });
  };

  ASSERT_NO_FATAL_FAILURE(PokeThrough(local));
  // The second poke must fall inside the first check, so the test waits until the host's jov has
  // started.
  ASSERT_TRUE(Eventually([&] { return RunTimes(log).size() == 1; }));
  // A report made while that check runs is older than its end.
  ASSERT_NO_FATAL_FAILURE(PokeThrough(local));
  ASSERT_TRUE(checked(1));
  // Longer than the 2.5 s interval: had the older report only been put off, its check would have
  // started by now and been counted.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(RunTimes(log).size(), 1u) << "the report older than the recovery was ignored\n" << sink_->Text();

  // A newer one is checked at once, the interval being over.
  ASSERT_NO_FATAL_FAILURE(PokeThrough(local));
  ASSERT_TRUE(checked(2));
  // One right after that check: not sooner than the interval after its end
  // (which took its 4 s).
  ASSERT_NO_FATAL_FAILURE(PokeThrough(local));
  ASSERT_TRUE(checked(3));
  auto runs = RunTimes(log);
  ASSERT_EQ(runs.size(), 3u);
  // Counted from start to start: the second run sleeps 4 s, then the 2.5 s interval passes, so 6.5
  // s at least, less 0.05 s for the clocks.
  EXPECT_GE(runs[2] - runs[1], 4.0 + 2.5 - 0.05) << "at least the interval after the second check's end";
  const std::string lines = sink_->Text();
  EXPECT_NE(lines.find("INFO ssh found no server on the host, asking the host about it endpoint=ssh://"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("autostart=false quiet=false"), std::string::npos) << lines;
  EXPECT_EQ(h.Close(), base::Error());
}

TEST_F(SSHWatchRealTest, AProbeAnsweredByAByteOrBySilenceEndsTheOutageOnceAndNothingBehindKeepsIt) {
  // The three 60 s values keep the watch's own checks out of the test, so the outage changes only
  // through the calls made here. A probe of a silent server costs half a second.
  TimingScope timing({.checkInterval = 60s, .restartGrace = 60s, .restartPoll = 60s, .probeTimeout = 500ms});
  SetSSHOptions(Options());
  struct Case {
    const char* name;
    std::optional<bool> greet;  // none: nothing listens
    bool answered;
  };
  // Silence counts as an answer, because a connection with nothing behind it is closed by ssh,
  // while one that stays open until the probe's time runs out has a server holding it.
  for (const Case c : {Case{"silent", false, true}, Case{"greets", true, true}, Case{"nothing", std::nullopt, false}}) {
    SCOPED_TRACE(c.name);
    (void)CloseSSHTunnels();
    // Each case has its own socket path, and so its own endpoint and route.
    const std::string sock = Sock(std::string(c.name) + ".sock");
    std::optional<EchoSocket> remote;
    if (c.greet) remote.emplace(sock, *c.greet);
    auto r = routeFor(*ParseEndpoint("ssh://" + sshd_->Host() + sock));
    ASSERT_FALSE(r->ensure(base::Background(), false));
    auto t = r->tunnel();
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(r->probeServer(t)) << "a route without a watch does not probe";
    r->subscribe();
    r->startServerWatch(false);
    SSHRoute h(r, false);
    auto ch = h.Events();
    // The log keeps growing over the three cases, so each one compares with the count from before
    // it.
    const auto before = Count(sink_->Text(), "INFO ssh reaches the host's server again");
    // Sets the outage by hand, so that the probe has something to end.
    r->watch()->setMissing(base::Errorf("gone"));
    EXPECT_EQ(r->probeServer(t), c.answered);
    EXPECT_EQ(static_cast<bool>(r->watch()->missing()), !c.answered);
    // The second probe gives the same result, but the state no longer changes, so no second line
    // is logged.
    EXPECT_EQ(r->probeServer(t), c.answered) << "probing again";
    EXPECT_EQ(Count(sink_->Text(), "INFO ssh reaches the host's server again"), before + (c.answered ? 1 : 0))
        << "the outage ends once";
    EXPECT_FALSE(h.Close());
    std::vector<SSHRouteEvent> evs;
    while (auto ev = ch.TryRecv()) evs.push_back(*ev);
    // The tunnel's own ready may be there too, when its task came after the
    // subscription.
    const auto readies = std::count_if(evs.begin(), evs.end(), [](const SSHRouteEvent& e) {
      return e.State == sshtunnel::StateReady;
    });
    // At most one ready comes from the end of the outage and one from the tunnel itself, hence 2
    // with an answer and 1 without.
    EXPECT_LE(readies, c.answered ? 2 : 1) << Describe(evs);
    EXPECT_GE(readies, c.answered ? 1 : 0) << Describe(evs);
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back().State, sshtunnel::StateClosed);
  }
}

// Probes, events, new watches, a reader, the accessors and two closers all work on one route at
// once. It checks the end state, and gives a thread checker something to look at.
TEST_F(SSHWatchRealTest, EventsProbesAndCloseRaceCleanly) {
  EchoSocket remote(Sock("echo.sock"));
  ASSERT_TRUE(remote.ok());
  // Intervals of a few milliseconds make the watch's own work overlap with the threads below as
  // often as possible.
  TimingScope timing({.checkInterval = 20ms, .restartGrace = 50ms, .restartPoll = 5ms, .probeTimeout = 200ms});
  SetSSHOptions(Options());
  auto r = routeFor(*ParseEndpoint("ssh://" + sshd_->Host() + Sock("echo.sock")));
  r->subscribe();
  r->startServerWatch(false);
  ASSERT_FALSE(r->ensure(base::Background(), false));
  auto h = std::make_shared<SSHRoute>(r, false);
  auto t = r->tunnel();
  ASSERT_NE(t, nullptr);
  // A server that answers: the probe says so (the echo stays silent until
  // its time runs out).
  ASSERT_TRUE(r->probeServer(t));

  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!done) (void)r->probeServer(t);
  });
  threads.emplace_back([&] {
    for (int i = 0; !done; ++i) {
      r->emit(sshtunnel::StateReconnecting, SSHModeForward, "", base::Errorf("x{}", i));
      // Odd rounds set the outage and even ones clear it, so nearly every call is a change. The
      // watch may be replaced at any moment, hence the local pointer.
      if (auto w = r->watch()) w->setMissing(i % 2 ? base::Errorf("gone") : base::Error());
    }
  });
  threads.emplace_back([&] {
    while (!done) r->startServerWatch(false);
  });
  Seen seen;
  // The channel is taken before the thread starts. Only this thread writes seen, and the test
  // reads it after the join.
  threads.emplace_back([&, ch = h->Events()] {
    seen = RecvUntil(ch, [](const SSHRouteEvent& e) { return e.State == sshtunnel::StateClosed; });
  });
  threads.emplace_back([&] {
    while (!done) {
      (void)h->Mode();
      (void)h->Addr();
      (void)h->RemoteSocket();
    }
  });
  std::this_thread::sleep_for(300ms);
  // Two closers at once: the later one waits in call_once until the first has finished, so both
  // must return the same stored error.
  base::Error errs[2];
  std::thread other([&] { errs[1] = h->Close(); });
  errs[0] = h->Close();
  other.join();
  // Set only after both closes have returned, so the other threads go on using the route while it
  // closes and for a moment after.
  done = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(errs[0], errs[1]);
  EXPECT_TRUE(seen.found) << Describe(seen.events);
  EXPECT_TRUE(base::Is(h->Events().TryRecv().error(), base::ErrChanClosed));
  EXPECT_FALSE(r->probeServer(t)) << "the closed route's tunnel is gone";
}

#ifdef JOV_BINARY

// The host's server: a real `jov server run`, as the host's own account
// would run it, with the host's jov on its PATH.
class SSHRouteServerTest : public SSHWatchRealTest {
 protected:
  void SetUp() override {
    SSHWatchRealTest::SetUp();
    // The base SetUp returns here normally even when it skipped or failed, so the missing sshd has
    // to be noticed by hand.
    if (!sshd_) return;
    // The host's jov reads this file at each run, so moving the server means rewriting one line
    // and not the script.
    current_ = sshd_->Dir() + "/current-socket";
    // The host's jov finds its server where the host's configuration says.
    const std::string script = std::string("#!/bin/sh\nJOV_SERVER=$(cat '") + current_ +
                               "')\nexport JOV_SERVER\nASAN_OPTIONS=detect_leaks=0 exec " + JOV_BINARY + " \"$@\"\n";
    ASSERT_FALSE(base::WriteFileAtomic(sshd_->RemoteBinDir() + "/jov", script, 0755));
  }
  void TearDown() override {
    // The server goes first, while the directories it runs in are still there. This does nothing
    // if none was started.
    StopServer();
    SSHWatchRealTest::TearDown();
  }
  void StartServer(const std::string& sock) {
    // Written before the server starts, so a check that runs meanwhile already asks about the new
    // socket.
    ASSERT_FALSE(base::WriteFileAtomic(current_, sock, 0644));
    base::Cmd c = base::Command(JOV_BINARY, {"server", "run", "--listen", sock});
    // The command gets only the raw descriptor, so the member keeps it open. Appending lets a
    // restarted server add to the same log.
    serverLog_ = base::Fd(::open((sshd_->Dir() + "/server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    c.stdout_ = base::Stream::FromFd(serverLog_.get());
    c.stderr_ = base::Stream::FromFd(serverLog_.get());
    std::vector<std::string> env = base::Environ();
    // These follow the inherited environment, in which JOV_RUNTIME_DIR names the test's own side.
    // The server has to work in the host's directories instead.
    env.push_back("JOV_RUNTIME_DIR=" + sshd_->RuntimeDir());
    env.push_back("XDG_STATE_HOME=" + sshd_->StateHome());
    env.push_back("XDG_CONFIG_HOME=" + sshd_->ConfigHome());
    env.push_back("HOME=" + sshd_->RemoteHome());
    env.push_back("JOV_SERVER=" + sock);
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    c.env = base::DedupEnv(env);
    ASSERT_FALSE(c.Start());
    // Taken before the command is moved away in the next statement.
    server_ = c.process;
    serverCmd_ = std::make_unique<base::Cmd>(std::move(c));
    // Returns only once the socket accepts, so a test may connect right after this without a wait
    // of its own.
    ASSERT_TRUE(Eventually([&] { return static_cast<bool>(sshtunnel::connectUnix(sock, 1s)); }))
        << "the host's server never listened at " << sock << ": "
        << base::ReadFile(sshd_->Dir() + "/server.log").value_or("");
  }
  // Waits for the process to end, so the server is really gone when a test goes on. A second call
  // finds no command and does nothing.
  void StopServer() {
    if (!serverCmd_) return;
    (void)server_->Signal(SIGTERM);
    (void)serverCmd_->Wait();
    serverCmd_.reset();
    server_.reset();
  }
  // Returns null after a failed open, because a function with a result can't use a fatal
  // assertion. Callers assert on the pointer.
  std::shared_ptr<SSHRoute> Open(const std::string& text, bool autostart = false) {
    auto ep = ParseEndpoint(text);
    EXPECT_TRUE(ep) << ep.error().message();
    auto h = OpenSSHRoute(base::Background(), autostart, *ep);
    EXPECT_TRUE(h) << h.error().message() << "\n" << sink_->Text();
    return h ? *h : nullptr;
  }
  // A host jov that reports only a named pipe, and bridges to the real
  // server for dial-stdio.
  void StartNamedPipeHost() {
    const std::string sock = sshd_->RuntimeDir() + "/server.sock";
    ASSERT_NO_FATAL_FAILURE(StartServer(sock));
    // Only the status question gets the canned answer. All other commands go to the real program,
    // which is told the Unix socket directly.
    const std::string script =
        std::string("#!/bin/sh\ncase \"$*\" in\n*'server status'*) printf '%s\\n' "
                    "'{\"listeners\":[{\"endpoint\":\"npipe:////./pipe/jov\",\"transport\":\"named_pipe\","
                    "\"primary\":true}],\"started\":false}';;\n"
                    "*) JOV_SERVER='") +
        sock + "' ASAN_OPTIONS=detect_leaks=0 exec " + JOV_BINARY + " \"$@\";;\nesac\n";
    ASSERT_FALSE(base::WriteFileAtomic(sshd_->RemoteBinDir() + "/jov", script, 0755));
  }
  // How the test reaches the host's server through the route.
  static bool Answers(const SSHRoute& h) {
    auto addr = h.Addr();
    // A stdio route has no local address and so counts as not answering here.
    if (!addr) return false;
    auto fd = sshtunnel::connectUnix(addr->Text, 10s);
    if (!fd) return false;
    const std::string req = "GET /api/status HTTP/1.0\r\nHost: jov\r\n\r\n";
    // If ssh has already closed the connection, the write fails with EPIPE and doesn't kill the
    // test, since SIGPIPE is ignored.
    if (::write(fd->get(), req.data(), req.size()) != static_cast<ssize_t>(req.size())) return false;
    char buf[16] = {};
    // The local connect proves nothing about the far side, so the first five bytes of a reply
    // decide. A close without data gives a short read and false.
    return ::read(fd->get(), buf, 5) == 5 && std::string(buf, 5) == "HTTP/";
  }

  std::string current_;
  std::shared_ptr<base::Process> server_;
  std::unique_ptr<base::Cmd> serverCmd_;
  base::Fd serverLog_;
};

TEST_F(SSHRouteServerTest, AStoppedServerIsProbedUntilItAnswersAgainAndAKilledSshReconnects) {
  const std::string sock = sshd_->RuntimeDir() + "/server.sock";
  ASSERT_NO_FATAL_FAILURE(StartServer(sock));
  TimingScope timing({.checkInterval = 800ms, .restartGrace = 2s, .restartPoll = 100ms, .probeTimeout = 1500ms});
  SetSSHOptions(Options());
  auto h = Open("ssh://" + sshd_->Host() + sock);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Mode(), SSHModeForward);
  EXPECT_EQ(h->RemoteSocket(), sock);
  auto addr = h->Addr();
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->Network, "unix");
  EXPECT_EQ(addr->Text, *h->route()->spec().LocalAddr());
  auto ch = h->Events();
  Seen s = RecvUntil(ch, Is(sshtunnel::StateReady));
  ASSERT_TRUE(s.found) << Describe(s.events);
  EXPECT_TRUE(Answers(*h));

  // The server goes; the next connection finds nothing behind the forward.
  ASSERT_NO_FATAL_FAILURE(StopServer());
  // This connection is also the trigger: ssh reports that it could not be forwarded, and from that
  // the watch learns of the outage.
  EXPECT_FALSE(Answers(*h));
  s = RecvUntil(ch, Is(sshtunnel::StateReconnecting));
  ASSERT_TRUE(s.found) << Describe(s.events);
  EXPECT_TRUE(base::As<SSHNoServerError>(s.events.back().Err)) << s.events.back().Err.message();
  EXPECT_EQ(s.events.back().Mode, SSHModeForward);
  // Probed every interval meanwhile: each probe is one forwarded connection
  // that ssh reports as failed.
  const size_t before = Count(sink_->Text(), "open failed");
  ASSERT_TRUE(Eventually([&] { return Count(sink_->Text(), "open failed") >= before + 3; }))
      << sink_->Text();

  // Back at the same socket: the watch notices by itself.
  ASSERT_NO_FATAL_FAILURE(StartServer(sock));
  // The test makes no connection of its own between the restart and this event, so the ready has
  // to come from the watch.
  s = RecvUntil(ch, Is(sshtunnel::StateReady));
  ASSERT_TRUE(s.found) << Describe(s.events);
  // A probe usually sees it first; a check that ran just then says so too.
  const std::string lines = sink_->Text();
  EXPECT_TRUE(lines.find("INFO ssh reaches the host's server again endpoint=ssh://") != std::string::npos ||
              lines.find("INFO ssh host's server is running") != std::string::npos)
      << lines;
  EXPECT_TRUE(Answers(*h));
  EXPECT_FALSE(h->route()->watch()->missing());

  // The tunnel's own ssh dies: the tunnel reconnects, and says so.
  auto t = h->route()->tunnel();
  ASSERT_NE(t, nullptr);
  // This kills only the local ssh and leaves the host's server running, so the events that follow
  // are about the tunnel and not about the server.
  ASSERT_EQ(::kill(t->pid(), SIGKILL), 0);
  s = RecvUntil(ch, Is(sshtunnel::StateReconnecting));
  ASSERT_TRUE(s.found) << Describe(s.events);
  s = RecvUntil(ch, Is(sshtunnel::StateReady));
  ASSERT_TRUE(s.found) << Describe(s.events);
  EXPECT_TRUE(Answers(*h));

  EXPECT_FALSE(h->Close());
  s = RecvUntil(ch, Is(sshtunnel::StateClosed));
  EXPECT_TRUE(s.found) << Describe(s.events);
  // The predicate never holds, so this reads to the queue's end. An empty list shows that nothing
  // followed the closed event.
  s = RecvUntil(ch, [](const SSHRouteEvent&) { return false; });
  EXPECT_TRUE(s.ended && s.events.empty()) << Describe(s.events);
}

// The endpoint names no socket, so the route asks the host where its server listens. That is why
// it can follow the server from a.sock to b.sock.
TEST_F(SSHRouteServerTest, AServerThatMovedIsFollowedToANewTunnelAndRemembered) {
  ASSERT_NO_FATAL_FAILURE(StartServer(sshd_->RuntimeDir() + "/a.sock"));
  TimingScope timing({.checkInterval = 800ms, .restartGrace = 2s, .restartPoll = 100ms, .probeTimeout = 1500ms});
  struct MemCache final : SSHSocketCache {
    // The route may store from another thread, so the test takes this lock too when it looks at
    // the socket.
    std::mutex mu;
    std::string socket;
    // The second value says whether there is an entry; an empty socket stands for none. The key is
    // ignored because the test has just one host.
    std::pair<std::string, bool> Load(const std::string&) override {
      std::lock_guard lock(mu);
      return {socket, !socket.empty()};
    }
    void Store(const std::string&, const std::string& s) override {
      std::lock_guard lock(mu);
      socket = s;
    }
  };
  auto cache = std::make_shared<MemCache>();
  SSHOptions o = Options();
  o.SocketCache = cache;
  SetSSHOptions(o);
  auto h = Open("ssh://" + sshd_->Host());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->RemoteSocket(), sshd_->RuntimeDir() + "/a.sock");
  auto first = h->Addr();
  ASSERT_TRUE(first);
  auto ch = h->Events();
  ASSERT_TRUE(RecvUntil(ch, Is(sshtunnel::StateReady)).found);

  ASSERT_NO_FATAL_FAILURE(StopServer());
  ASSERT_NO_FATAL_FAILURE(StartServer(sshd_->RuntimeDir() + "/b.sock"));
  // Fails at the old socket and so sets off the check, in which the host's jov names the new one.
  EXPECT_FALSE(Answers(*h));
  Seen s = RecvUntil(ch, Is(sshtunnel::StateReady));
  ASSERT_TRUE(s.found) << Describe(s.events) << sink_->Text();
  EXPECT_EQ(h->RemoteSocket(), sshd_->RuntimeDir() + "/b.sock");
  {
    std::lock_guard lock(cache->mu);
    EXPECT_EQ(cache->socket, sshd_->RuntimeDir() + "/b.sock");
  }
  auto second = h->Addr();
  ASSERT_TRUE(second);
  EXPECT_NE(second->Text, first->Text) << "a new tunnel to the new socket";
  EXPECT_TRUE(Answers(*h));
  const std::string lines = sink_->Text();
  EXPECT_NE(lines.find("INFO ssh host's server moved endpoint=ssh://" + sshd_->Host() + " from=" +
                       sshd_->RuntimeDir() + "/a.sock to=" + sshd_->RuntimeDir() + "/b.sock"),
            std::string::npos)
      << lines;
}

TEST_F(SSHRouteServerTest, TwoHandlesShareOneRouteAndClosingEitherClosesItForBoth) {
  const std::string sock = sshd_->RuntimeDir() + "/server.sock";
  ASSERT_NO_FATAL_FAILURE(StartServer(sock));
  SetSSHOptions(Options());
  const std::string text = "ssh://" + sshd_->Host() + sock;
  auto a = Open(text);
  ASSERT_TRUE(a);
  // Held so that its cancelled context can be examined after the second open has replaced it.
  auto firstWatch = a->route()->watch();
  auto b = Open(text);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->route(), b->route());
  EXPECT_TRUE(a->Events() == b->Events());
  EXPECT_NE(b->route()->watch(), firstWatch);
  EXPECT_TRUE(firstWatch->ctx.Err()) << "the newer watch replaced the older";
  auto t = a->route()->tunnel();
  ASSERT_NE(t, nullptr);

  auto ch = b->Events();
  EXPECT_FALSE(a->Close());
  // Both handles share one queue, so b's reader sees the closed event that a's Close sent.
  Seen s = RecvUntil(ch, Is(sshtunnel::StateClosed));
  EXPECT_TRUE(s.found) << Describe(s.events);
  EXPECT_TRUE(RecvUntil(ch, [](const SSHRouteEvent&) { return false; }).ended);
  EXPECT_EQ(t->State(), sshtunnel::StateClosed);
  // With no tunnel and not in stdio mode, Addr falls back to the shared path, which is empty here.
  // It still returns an address, just one without text.
  EXPECT_EQ(b->Addr()->Text, "") << "b's route has no tunnel left";
  // The once guard belongs to the handle, so b runs the closing steps again on the closed route.
  // The eventsClosed flag keeps it from sending a second closed event.
  EXPECT_FALSE(b->Close());

  auto c = Open(text);
  ASSERT_TRUE(c);
  EXPECT_NE(c->route(), a->route()) << "a fresh route";
  EXPECT_TRUE(RecvUntil(c->Events(), Is(sshtunnel::StateReady)).found);
  EXPECT_TRUE(Answers(*c));
  EXPECT_FALSE(c->Close());
}

TEST_F(SSHRouteServerTest, AHostWhoseServerListensOnlyOnANamedPipeGivesStdioAndOneReadyWithTheReason) {
  ASSERT_NO_FATAL_FAILURE(StartNamedPipeHost());
  SetSSHOptions(Options());
  auto h = Open("ssh://" + sshd_->Host());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Mode(), SSHModeStdio);
  EXPECT_FALSE(h->Addr());
  auto ch = h->Events();
  // Closing before reading gives the queue a definite end, so the events can be counted exactly:
  // one ready and one closed.
  EXPECT_FALSE(h->Close());
  Seen s = RecvUntil(ch, [](const SSHRouteEvent&) { return false; });
  ASSERT_TRUE(s.ended);
  ASSERT_EQ(s.events.size(), 2u) << Describe(s.events);
  EXPECT_EQ(s.events[0].State, sshtunnel::StateReady);
  EXPECT_EQ(s.events[0].Mode, SSHModeStdio);
  EXPECT_EQ(s.events[0].Reason,
            "the host's server listens only on a named pipe, as on Windows, which ssh cannot forward to");
  EXPECT_FALSE(s.events[0].Err);
  EXPECT_EQ(s.events[1].State, sshtunnel::StateClosed);
  EXPECT_EQ(s.events[1].Mode, SSHModeStdio);
}

TEST_F(SSHRouteServerTest, AClosedStdioRouteLetsGoOfItsBridgesAndItself) {
  // The open's own check dials through a bridge; once the route is closed
  // and forgotten, nothing of it may stay behind in a long-lived process.
  ASSERT_NO_FATAL_FAILURE(StartNamedPipeHost());
  SetSSHOptions(Options());
  auto h = Open("ssh://" + sshd_->Host());
  ASSERT_TRUE(h);
  ASSERT_EQ(h->Mode(), SSHModeStdio);
  // A weak pointer, so that the test itself doesn't keep alive what it expects to go.
  std::weak_ptr<sshRoute> route = h->route();
  EXPECT_FALSE(h->Close());
  // The handle owns the route as well, so it has to go before the route can expire.
  h.reset();
  // Work still finishing on another thread may hold the route a little longer, hence a wait and
  // not a single look.
  EXPECT_TRUE(Eventually([&] { return route.expired(); }))
      << "the closed route is still held by " << route.use_count() << " owners";
}

// A passphrase key, and an askpass program that counts the questions.
class SSHRouteLoginTest : public SSHRouteServerTest {
 protected:
  void SetUp() override {
    SSHRouteServerTest::SetUp();
    if (!sshd_) return;
    count_ = sshd_->Dir() + "/asked";
    askpass_ = sshd_->Dir() + "/askpass";
    // Each question adds one line to the count file and is answered with the right passphrase, so
    // logins succeed and can be counted.
    ASSERT_FALSE(base::WriteFileAtomic(askpass_,
                                       "#!/bin/sh\necho x >> '" + count_ + "'\necho '" + sshd_->Passphrase() + "'\n",
                                       0755));
  }
  size_t Asked() const {
    auto t = base::ReadFile(count_);
    // The file appears with the first question; until then the count is zero.
    return t ? Count(*t, "x") : 0;
  }
  SSHOptions LoginOptions() {
    SSHOptions o = Options();
    o.Prompt = sshtunnel::AskpassPrompt{.Program = askpass_, .EveryRun = true};
    return o;
  }
  std::string count_, askpass_;
};

TEST_F(SSHRouteLoginTest, AnOutageChecksQuietlyWaitsOutTheGraceAndThenAsksOnce) {
  const std::string sock = sshd_->RuntimeDir() + "/server.sock";
  ASSERT_NO_FATAL_FAILURE(StartServer(sock));
  TimingScope timing({.checkInterval = 800ms, .restartGrace = 3s, .restartPoll = 200ms, .probeTimeout = 1500ms});
  SetSSHOptions(LoginOptions());
  auto h = Open("ssh://" + sshd_->PassphraseHost() + sock);
  ASSERT_TRUE(h);
  auto ch = h->Events();
  ASSERT_TRUE(RecvUntil(ch, Is(sshtunnel::StateReady)).found);
  // The tunnel's own login has asked already, so later counts are compared with this one and not
  // with zero.
  const size_t opened = Asked();
  EXPECT_GE(opened, 1u) << "the tunnel's own login asked";

  ASSERT_NO_FATAL_FAILURE(StopServer());
  // Taken before the failed connection that starts the outage, so the time measured from here
  // covers at least the whole 3 s grace.
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_FALSE(Answers(*h));
  // The quiet check cannot log in, and says so, asking nobody.
  ASSERT_TRUE(Eventually([&] { return sink_->Text().find("INFO ssh host's login needs an answer endpoint=") !=
                                      std::string::npos; }))
      << sink_->Text();
  EXPECT_EQ(Asked(), opened);
  ASSERT_TRUE(Eventually([&] {
    return sink_->Text().find("waiting for its server to come back first") != std::string::npos;
  }));
  // Only after the grace may ssh ask, once; that check finds no server.
  Seen s = RecvUntil(ch, Is(sshtunnel::StateReconnecting));
  ASSERT_TRUE(s.found) << Describe(s.events);
  EXPECT_TRUE(base::As<SSHNoServerError>(s.events.back().Err)) << s.events.back().Err.message();
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 3s);
  // Exactly one more than at the open: the quiet check asked nothing, and the check after the
  // grace asked once.
  EXPECT_EQ(Asked(), opened + 1);
  // The probes' further reports in this outage ask nothing more.
  ASSERT_TRUE(Eventually([&] {
    return sink_->Text().find("which this outage already asked for") != std::string::npos;
  })) << sink_->Text();
  EXPECT_NE(sink_->Text().find("skipping the quiet check"), std::string::npos);
  EXPECT_EQ(Asked(), opened + 1);
  EXPECT_FALSE(h->Close());
}

TEST_F(SSHRouteLoginTest, AServerBackWithinTheGraceMeansNoQuestionAtAll) {
  const std::string sock = sshd_->RuntimeDir() + "/server.sock";
  ASSERT_NO_FATAL_FAILURE(StartServer(sock));
  // The grace is far longer than the restart takes, so the stage where ssh may ask is not reached.
  TimingScope timing({.checkInterval = 800ms, .restartGrace = 60s, .restartPoll = 200ms, .probeTimeout = 1500ms});
  SetSSHOptions(LoginOptions());
  auto h = Open("ssh://" + sshd_->PassphraseHost() + sock);
  ASSERT_TRUE(h);
  auto ch = h->Events();
  ASSERT_TRUE(RecvUntil(ch, Is(sshtunnel::StateReady)).found);
  const size_t opened = Asked();

  ASSERT_NO_FATAL_FAILURE(StopServer());
  EXPECT_FALSE(Answers(*h));
  ASSERT_TRUE(Eventually([&] {
    // The server is started again only after this line is seen, so its return falls within the
    // grace and not before the quiet check.
    return sink_->Text().find("waiting for its server to come back first") != std::string::npos;
  })) << sink_->Text();
  ASSERT_NO_FATAL_FAILURE(StartServer(sock));
  ASSERT_TRUE(Eventually([&] {
    return sink_->Text().find("INFO ssh host's server came back by itself endpoint=") != std::string::npos;
  })) << sink_->Text();
  // Unchanged since the open: the return was noticed without a new login.
  EXPECT_EQ(Asked(), opened);
  EXPECT_TRUE(Answers(*h));
  EXPECT_FALSE(h->Close());
}

#endif  // JOV_BINARY

}  // namespace handle_test
}  // namespace internal::server::lifecycle
