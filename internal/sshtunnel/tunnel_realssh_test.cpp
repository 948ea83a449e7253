// Tunnels through the real ssh to a real sshd, with the faults they exist
// for: sshd gone and back, a host that goes silent, refused forwards.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs/fd.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "internal/sshtest/sshtest.h"
#include "internal/sshtunnel/tunnel.h"

namespace internal::sshtunnel {
namespace {

using namespace std::chrono_literals;

// A Unix-socket echo server "on the host": each connection gets back what
// it sends, and is closed at its end of input.
class TunnelEcho {
 public:
  explicit TunnelEcho(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.data(), path_.size());
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) std::abort();
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::thread([c] {
          char buf[4096];
          for (;;) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            if (::write(c, buf, static_cast<size_t>(n)) != n) break;
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~TunnelEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A fake clock that remembers every wait asked of it.
class TunnelRecordingClock final : public base::Clock {
 public:
  WallTime Now() const override { return fake_.Now(); }
  MonoTime Monotonic() const override { return fake_.Monotonic(); }
  std::shared_ptr<base::detail::TimerImpl> StartTimer(std::chrono::nanoseconds d, base::detail::TimerCallback cb,
                                                       bool run_inline) override {
    // Recorded once the timer is in place: a test that advances the clock
    // as soon as it sees the wait must not move time before the timer
    // starts counting, or the timer would never come due.
    auto timer = fake_.StartTimer(d, std::move(cb), run_inline);
    {
      std::lock_guard lock(mu_);
      asked_.push_back(d);
    }
    return timer;
  }
  // Waits (in real time, bounded) until n waits were asked; their list.
  std::vector<std::chrono::nanoseconds> WaitAsked(size_t n) {
    for (int i = 0; i < 1200; ++i) {
      {
        std::lock_guard lock(mu_);
        if (asked_.size() >= n) return asked_;
      }
      std::this_thread::sleep_for(25ms);
    }
    std::lock_guard lock(mu_);
    return asked_;
  }
  base::FakeClock fake_;

 private:
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> asked_;
};

// Sends text through a connection and reads the same back.
std::string Echoed(int fd, const std::string& text) {
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "write failed";
  std::string got;
  char buf[256];
  while (got.size() < text.size()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return got + " (timed out)";
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got + " (ended)";
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Waits until the connection ends: true at its end of input.
bool EndsSoon(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 20000) <= 0) return false;
  char b;
  return ::read(fd, &b, 1) <= 0;
}

// The next event, waiting at most limit.
std::optional<Event> NextEvent(Tunnel& t, std::chrono::seconds limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  auto ev = t.Events().Recv(ctx);
  cancel();
  if (!ev) return std::nullopt;
  return *ev;
}

// Waits for an event of state s, returning it.
std::optional<Event> AwaitState(Tunnel& t, State s, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto ev = NextEvent(t, limit);
    if (!ev) return std::nullopt;
    if (ev->State == s) return ev;
  }
  return std::nullopt;
}

class TunnelRealSSHTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  void SetUp() override { StartSshd({}); }
  void StartSshd(std::vector<std::string> config) {
    sshd_.reset();
    auto s = sshtest::Sshd::Start({.config = std::move(config)});
    ASSERT_TRUE(s) << s.error().message();
    sshd_ = std::move(*s);
    ASSERT_EQ(::mkdir((sshd_->Dir() + "/local").c_str(), 0700), 0);
    remote_ = sshd_->Dir() + "/remote.sock";
  }
  void TearDown() override {
    for (pid_t p : stopped_) ::kill(p, SIGCONT);
  }
  Spec MakeSpec() const {
    return Spec{.Destination = sshd_->Host(), .RemoteSocket = remote_, .RuntimeDir = sshd_->Dir() + "/local",
                .SSHPath = sshd_->SSHPath()};
  }
  void Freeze(pid_t p) {
    ::kill(p, SIGSTOP);
    stopped_.push_back(p);
  }
  std::unique_ptr<sshtest::Sshd> sshd_;
  std::string remote_;
  std::vector<pid_t> stopped_;
};

TEST_F(TunnelRealSSHTest, ForwardsAndEndsCleanly) {
  TunnelEcho echo(remote_);
  Spec spec = MakeSpec();
  auto t = Tunnel::Open(base::Background(), spec);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ((*t)->State(), StateReady);
  EXPECT_FALSE((*t)->ReadyTime().IsZero());
  EXPECT_EQ((*t)->Addr().Network, "unix");
  EXPECT_EQ((*t)->Addr().Text, *spec.LocalAddr());
  struct stat st;
  ASSERT_EQ(::stat((*t)->Addr().Text.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (int i = 0; i < 3; ++i) {
    auto c = (*t)->Dial(base::Background());
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(Echoed(c->get(), "hello " + std::to_string(i)), "hello " + std::to_string(i));
  }

  // Another tunnel of the same spec would unlink this one's socket.
  auto second = Tunnel::Open(base::Background(), spec);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrInUse)) << second.error().message();
  auto still = (*t)->Dial(base::Background());
  ASSERT_TRUE(still) << still.error().message();
  EXPECT_EQ(Echoed(still->get(), "still"), "still");

  auto first = NextEvent(**t, 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->State, StateStarting);
  auto ready = NextEvent(**t, 5s);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->State, StateReady);
  EXPECT_EQ(ready->Err, base::Error());

  const pid_t pid = (*t)->pid();
  EXPECT_EQ((*t)->Close(), base::Error());
  EXPECT_EQ((*t)->Close(), base::Error());
  EXPECT_EQ((*t)->State(), StateClosed);
  EXPECT_TRUE((*t)->ReadyTime().IsZero());
  auto closed = NextEvent(**t, 5s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->State, StateClosed);
  EXPECT_TRUE((*t)->Events().IsClosed());
  EXPECT_FALSE(NextEvent(**t, 1s));
  EXPECT_TRUE(sshtest::ProcessGone(pid));

  // The path is free again.
  auto again = Tunnel::Open(base::Background(), spec);
  ASSERT_TRUE(again) << again.error().message();
  auto c = (*again)->Dial(base::Background());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(Echoed(c->get(), "again"), "again");
}

TEST_F(TunnelRealSSHTest, EventsKeepTheLast32) {
  TunnelEcho echo(remote_);
  auto t = Tunnel::Open(base::Background(), MakeSpec());
  ASSERT_TRUE(t) << t.error().message();
  for (int i = 0; i < 40; ++i) (*t)->setState(i % 2 ? StateReady : StateReconnecting, base::Errorf("change {}", i));
  EXPECT_EQ((*t)->Events().Len(), 32u);
  auto oldest = NextEvent(**t, 1s);
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->Err.message(), "change 8");
}

TEST_F(TunnelRealSSHTest, RefusedForwardsAreReportedWithoutChangingState) {
  // No server at the remote socket: ssh forwards, the host refuses each one.
  auto t = Tunnel::Open(base::Background(), MakeSpec());
  ASSERT_TRUE(t) << t.error().message();
  for (int i = 0; i < 2; ++i) {
    auto c = (*t)->Dial(base::Background());
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_TRUE(EndsSoon(c->get()));
  }
  for (int i = 0; i < 400 && (*t)->Stderr().size() < 2; ++i) std::this_thread::sleep_for(25ms);
  const base::Error last = (*t)->LastError();
  const auto* e = base::As<Error>(last);
  ASSERT_NE(e, nullptr) << ::testing::PrintToString((*t)->Stderr());
  EXPECT_EQ(e->Kind, KindNoServer);
  EXPECT_TRUE(isChannelFailure(e->Detail)) << e->Detail;
  EXPECT_EQ((*t)->ForwardFailed().Len(), 1u);
  EXPECT_EQ((*t)->State(), StateReady);
}

TEST_F(TunnelRealSSHTest, ForwardingNotAllowedIsStillAReportedRefusal) {
  // This sshd refuses a forbidden stream-local forward with the same words
  // as a missing socket ("connect failed: open failed"): the refusal is
  // still reported, as no server.
  StartSshd({"AllowStreamLocalForwarding no"});
  TunnelEcho echo(remote_);
  auto t = Tunnel::Open(base::Background(), MakeSpec());
  ASSERT_TRUE(t) << t.error().message();
  auto c = (*t)->Dial(base::Background());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(EndsSoon(c->get()));
  for (int i = 0; i < 400 && !(*t)->LastError(); ++i) std::this_thread::sleep_for(25ms);
  const base::Error last = (*t)->LastError();
  const auto* e = base::As<Error>(last);
  ASSERT_NE(e, nullptr) << ::testing::PrintToString((*t)->Stderr());
  EXPECT_EQ(e->Kind, KindNoServer) << e->message();
  EXPECT_EQ((*t)->ForwardFailed().Len(), 1u);
  EXPECT_EQ((*t)->State(), StateReady);
}

TEST_F(TunnelRealSSHTest, AnAdministrativeRefusalIsKindForward) {
  // An ssh that prints what a host forbidding the forward makes it print,
  // twice, before doing its work.
  const std::string wrapper = sshd_->Dir() + "/bin/ssh-prohibited";
  {
    std::ofstream out(wrapper);
    out << "#!/bin/sh\n"
        << "echo 'channel 3: open failed: administratively prohibited: open failed' >&2\n"
        << "echo 'channel 4: open failed: administratively prohibited: open failed' >&2\n"
        << "exec " << sshd_->SSHPath() << " \"$@\"\n";
  }
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  TunnelEcho echo(remote_);
  Spec spec = MakeSpec();
  spec.SSHPath = wrapper;
  auto t = Tunnel::Open(base::Background(), spec);
  ASSERT_TRUE(t) << t.error().message();
  const base::Error last = (*t)->LastError();
  const auto* e = base::As<Error>(last);
  ASSERT_NE(e, nullptr) << ::testing::PrintToString((*t)->Stderr());
  EXPECT_EQ(e->Kind, KindForward) << e->message();
  EXPECT_TRUE(base::Is(last, ErrForward));
  EXPECT_EQ(e->Detail, "channel 4: open failed: administratively prohibited: open failed");
  EXPECT_EQ((*t)->ForwardFailed().Len(), 1u);
  EXPECT_EQ((*t)->State(), StateReady);
  auto c = (*t)->Dial(base::Background());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(Echoed(c->get(), "works"), "works");
}

TEST_F(TunnelRealSSHTest, AFirstStartThatNeverForwardsTimesOut) {
  TunnelEcho echo(remote_);
  // The connection opens and nothing answers it: the kernel completes it
  // into a backlog nobody accepts from. A stopped sshd did not always stay
  // stopped: it was once woken with a SIGHUP (as the kernel wakes stopped
  // members of a process group that becomes orphaned) and restarted, and
  // the connection waiting in its backlog was reset.
  base::Fd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(silent);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent.get(), 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Spec spec = MakeSpec();
  // A Port given with -o wins over the alias's.
  spec.Options = {"LogLevel=DEBUG1", "Port=" + std::to_string(ntohs(addr.sin_port))};
  spec.ReadyTimeout = 1500ms;
  const auto start = std::chrono::steady_clock::now();
  auto t = Tunnel::Open(base::Background(), spec);
  ASSERT_FALSE(t);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  const auto* e = base::As<Error>(t.error());
  ASSERT_NE(e, nullptr) << t.error().message();
  EXPECT_EQ(e->Kind, KindTimeout);
  EXPECT_EQ(e->Detail, "ssh did not set up the forward within 1.5s");
  ASSERT_FALSE(e->Stderr.empty());
  bool connecting = false;
  for (const std::string& l : e->Stderr) connecting = connecting || l.find("Connecting to") != std::string::npos;
  EXPECT_TRUE(connecting) << ::testing::PrintToString(e->Stderr);
}

TEST_F(TunnelRealSSHTest, ReconnectsWithGrowingDelaysWhileSshdIsDown) {
  TunnelEcho echo(remote_);
  TunnelRecordingClock clock;
  Spec spec = MakeSpec();
  setClock(spec, &clock);
  auto t = Tunnel::Open(base::Background(), spec);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(AwaitState(**t, StateReady, 5s).has_value(), true);
  EXPECT_FALSE((*t)->LastLoss());

  ASSERT_EQ(sshd_->Stop(), base::Error());
  auto lost = AwaitState(**t, StateReconnecting, 30s);
  ASSERT_TRUE(lost);
  EXPECT_TRUE(base::As<Error>(lost->Err)) << lost->Err.message();
  EXPECT_TRUE(base::As<Error>((*t)->LastError()));
  // The loss keeps ssh's exit, which failed restarts do not replace.
  const base::Error loss = (*t)->LastLoss();
  ASSERT_TRUE(base::As<Error>(loss));
  EXPECT_EQ(base::As<Error>(loss)->Err.message(), "exit status 255");

  const std::vector<std::chrono::nanoseconds> want = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (size_t i = 0; i < want.size(); ++i) {
    auto asked = clock.WaitAsked(i + 1);
    ASSERT_EQ(asked.size(), i + 1);
    EXPECT_EQ(asked[i], want[i]) << "wait " << i;
    if (i + 1 < want.size()) {
      clock.fake_.Advance(asked[i]);
      // The attempt fails (nobody listens) and asks for the next wait.
      auto failed = AwaitState(**t, StateReconnecting, 30s);
      ASSERT_TRUE(failed);
      const auto* e = base::As<Error>(failed->Err);
      ASSERT_NE(e, nullptr) << failed->Err.message();
      EXPECT_EQ(e->Kind, KindConnect) << e->message();
    }
  }
  EXPECT_EQ((*t)->LastLoss().node(), loss.node());
  EXPECT_NE((*t)->LastError().node(), loss.node());
  ASSERT_EQ(sshd_->Restart(), base::Error());
  clock.fake_.Advance(30s);
  ASSERT_TRUE(AwaitState(**t, StateReady, 30s));
  EXPECT_FALSE((*t)->ReadyTime().IsZero());
  auto c = (*t)->Dial(base::Background());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(Echoed(c->get(), "back"), "back");

  // A new loss starts again at the shortest delay.
  ASSERT_EQ(sshd_->Stop(), base::Error());
  ASSERT_TRUE(AwaitState(**t, StateReconnecting, 30s));
  auto asked = clock.WaitAsked(want.size() + 1);
  ASSERT_EQ(asked.size(), want.size() + 1);
  EXPECT_EQ(asked.back(), 1s);
  // Close during the delay ends the supervisor at once.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ((*t)->Close(), base::Error());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ((*t)->State(), StateClosed);
}

TEST_F(TunnelRealSSHTest, AMinimumDelayAboveTheMaximumIsKept) {
  TunnelEcho echo(remote_);
  TunnelRecordingClock clock;
  Spec spec = MakeSpec();
  spec.MinRetryDelay = 5s;
  spec.MaxRetryDelay = 2s;
  setClock(spec, &clock);
  auto t = Tunnel::Open(base::Background(), spec);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(sshd_->Stop(), base::Error());
  for (size_t i = 0; i < 3; ++i) {
    auto asked = clock.WaitAsked(i + 1);
    ASSERT_EQ(asked.size(), i + 1);
    EXPECT_EQ(asked[i], 5s);
    clock.fake_.Advance(asked[i]);
  }
}

TEST_F(TunnelRealSSHTest, ASilentHostIsNoticedAndReconnected) {
  TunnelEcho echo(remote_);
  Spec spec = MakeSpec();
  // A prompt that may ask makes the first ssh watched; the key needs none.
  spec.Prompt = AskpassPrompt{.Program = "/bin/false"};
  spec.MinRetryDelay = 100ms;
  setHostCheck(spec, 100ms, 1500ms);
  auto t = Tunnel::Open(base::Background(), spec);
  ASSERT_TRUE(t) << t.error().message();
  for (int i = 0; i < 400 && (*t)->hostChecks() < 2; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_GE((*t)->hostChecks(), 2);
  const pid_t first = (*t)->pid();

  for (pid_t p : sshd_->SessionPIDs()) Freeze(p);
  auto lost = AwaitState(**t, StateReconnecting, 30s);
  ASSERT_TRUE(lost);
  const auto* e = base::As<Error>(lost->Err);
  ASSERT_NE(e, nullptr) << lost->Err.message();
  EXPECT_EQ(e->Kind, KindConnect);
  EXPECT_EQ(e->Detail, "the host stopped answering for 1.5s");
  EXPECT_TRUE(sshtest::ProcessGone(first));

  // The daemon still takes new connections: the reconnect works.
  ASSERT_TRUE(AwaitState(**t, StateReady, 30s));
  EXPECT_NE((*t)->pid(), first);
  auto c = (*t)->Dial(base::Background());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(Echoed(c->get(), "fresh"), "fresh");
  const pid_t second = (*t)->pid();
  EXPECT_EQ((*t)->Close(), base::Error());
  EXPECT_TRUE(sshtest::ProcessGone(second));
}

}  // namespace
}  // namespace internal::sshtunnel
