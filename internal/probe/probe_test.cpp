#include "internal/probe/probe.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "base/fs/fd.h"
#include "base/fs/removetree.h"
#include "base/sync/context.h"
#include "internal/apitest/apitest.h"
#include "sdk/apiclient/http.h"

namespace internal::probe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct TestCandidate final : Companion {
  TestCandidate(std::string n, sdk::apiclient::Config c, bool prev = false)
      : name(std::move(n)), cfg(std::move(c)), with_prev(prev) {}
  std::string name;
  sdk::apiclient::Config cfg;
  bool with_prev;
  mutable std::mutex mu;
  mutable std::optional<Clock::time_point> started;

  base::Result<sdk::apiclient::Config> Config() const override {
    std::lock_guard lock(mu);
    started = Clock::now();
    return cfg;
  }
  std::string String() const override { return name; }
  bool StartsWithPrevious() const override { return with_prev; }
  Clock::time_point Started() const {
    std::lock_guard lock(mu);
    return started.value_or(Clock::time_point::max());
  }
};

// A socket that listens but never accepts: connections sit in its backlog.
struct Silent {
  std::string dir, path;
  base::Fd fd;
  int port = 0;
  explicit Silent(bool tcp = false) {
    if (tcp) {
      fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      socklen_t len = sizeof sa;
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
      port = ntohs(sa.sin_port);
    } else {
      char t[] = "/tmp/jovp.XXXXXX";
      dir = ::mkdtemp(t);
      path = dir + "/s.sock";
      fd.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::strcpy(sa.sun_path, path.c_str());
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    ::listen(fd.get(), 16);
  }
  ~Silent() {
    if (!dir.empty()) (void)base::RemoveTree(dir);
  }
  sdk::apiclient::Config Config() const {
    if (!path.empty()) return {.BaseURL = "http://jov", .HTTPClient = sdk::apiclient::UnixSocketHTTPClient(path)};
    return {.BaseURL = "https://127.0.0.1:" + std::to_string(port), .HTTPClient = sdk::apiclient::DefaultHTTPClient()};
  }
  // True when the client side of the connection waiting here was closed.
  bool PeerClosed() {
    pollfd pl{fd.get(), POLLIN, 0};
    if (::poll(&pl, 1, 200) <= 0) return true;  // nothing waits: never connected
    base::Fd c(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!c) return true;  // nothing waits: never connected
    for (int i = 0; i < 100; ++i) {
      char buf[4096];
      ssize_t n = ::read(c.get(), buf, sizeof buf);
      if (n == 0) return true;
      if (n < 0 && errno != EAGAIN) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

struct Live {
  apitest::Server srv;
  Live() {
    srv.OnControl([](apitest::Peer& p) {
      if (!p.Read()) return;
      (void)p.WriteText(apitest::WelcomeJSON());
      while (p.Read()) {
      }
    });
  }
  sdk::apiclient::Config Config() const {
    return {.BaseURL = "http://jov", .HTTPClient = sdk::apiclient::UnixSocketHTTPClient(srv.SocketPath())};
  }
};

sdk::apiclient::Config Dead() {
  return {.BaseURL = "http://jov", .HTTPClient = sdk::apiclient::UnixSocketHTTPClient("/nonexistent/dir/x.sock")};
}

std::shared_ptr<TestCandidate> Cand(std::string n, sdk::apiclient::Config c, bool prev = false) {
  return std::make_shared<TestCandidate>(std::move(n), std::move(c), prev);
}

TEST(Prober, NoCandidates) {
  auto got = Prober{}.First(base::Background(), {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "no candidates to probe");
}

TEST(Prober, EveryFailureInInputOrder) {
  Prober p;
  auto got = p.First(base::Background(), {Cand("first", Dead()), Cand("second", Dead()), Cand("third", Dead())});
  ASSERT_FALSE(got.has_value());
  const std::string msg = got.error().message();
  auto a = msg.find("probing first: "), b = msg.find("\nprobing second: "), c = msg.find("\nprobing third: ");
  EXPECT_TRUE(a == 0 && a < b && b < c && c != std::string::npos) << msg;
}

TEST(Prober, ThirdWinsAndTheRestAreClosed) {
  Silent s1, s2;
  Live live;
  Prober p;
  auto got = p.First(base::Background(), {Cand("a", s1.Config()), Cand("b", s2.Config()), Cand("c", live.Config())});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Candidate->String(), "c");
  ASSERT_NE(got->Control, nullptr);
  got->Control->CloseNow();
  EXPECT_TRUE(s1.PeerClosed());
  EXPECT_TRUE(s2.PeerClosed());
}

TEST(Prober, StalledStages) {
  struct Case {
    bool tcp;
    std::string want;
  } cases[] = {
      {false, "connected, but the server did not answer the WebSocket upgrade in time: "},
      {true, "connected, but the TLS handshake did not finish in time: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tcp ? "tcp" : "unix");
    Silent s(c.tcp);
    Prober p;
    p.Timeout = 300ms;
    auto got = p.First(base::Background(), {Cand("x", s.Config())});
    ASSERT_FALSE(got.has_value());
    const std::string msg = got.error().message();
    EXPECT_EQ(msg.find("probing x: " + c.want), 0u) << msg;
    EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded)) << msg;
    EXPECT_TRUE(s.PeerClosed());
  }
}

TEST(Prober, GroupsStartTogetherAndAfterTheStagger) {
  {
    // Two stalling companions: the third waits for the stagger.
    Silent s1, s2, s3;
    auto a = Cand("a", s1.Config()), b = Cand("b", s2.Config(), true), c = Cand("c", s3.Config());
    Prober p;
    p.Delay = 400ms;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 900ms);
    // The stagger runs from the group's opening, which a's own start may
    // lag on a loaded machine: c is measured from before the probe.
    auto t0 = Clock::now();
    (void)p.First(ctx, {a, b, c});
    cancel();
    EXPECT_LT(b->Started() - a->Started(), 200ms);
    EXPECT_GE(c->Started() - t0, 395ms);
  }
  {
    // A group whose attempts all failed releases the next one at once.
    auto a = Cand("a", Dead()), b = Cand("b", Dead(), true);
    Live live;
    auto c = Cand("c", live.Config());
    Prober p;
    p.Delay = 5s;
    auto t0 = Clock::now();
    auto got = p.First(base::Background(), {a, b, c});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    got->Control->CloseNow();
    EXPECT_LT(Clock::now() - t0, 3s);
  }
  {
    // Limit 1: one attempt at a time, still in order.
    auto a = Cand("a", Dead()), b = Cand("b", Dead(), true), c = Cand("c", Dead());
    Prober p;
    p.Limit = 1;
    int n = 0;
    p.Probe(base::Background(), {a, b, c}, [&](Result) {
      ++n;
      return true;
    });
    EXPECT_EQ(n, 3);
    EXPECT_LT(a->Started(), b->Started());
    EXPECT_LT(b->Started(), c->Started());
  }
}

TEST(Prober, CancelledMidProbeYieldsEveryResultAndNoConnection) {
  Silent s1, s2, s3;
  Prober p;
  p.Delay = 10s;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  int n = 0;
  p.Probe(ctx, {Cand("a", s1.Config()), Cand("b", s2.Config(), true), Cand("c", s3.Config())}, [&](Result r) {
    ++n;
    EXPECT_EQ(r.Control, nullptr);
    EXPECT_TRUE(base::Is(r.Err, base::ErrCanceled)) << r.Err.message();
    return true;
  });
  t.join();
  EXPECT_EQ(n, 3);
  EXPECT_TRUE(s1.PeerClosed());
  EXPECT_TRUE(s2.PeerClosed());
}

// One candidate is tried on the caller's own thread; what it reports must
// be what a probe of several would.
TEST(Prober, OneCandidate) {
  {
    Live live;
    int n = 0;
    Prober{}.Probe(base::Background(), {Cand("a", live.Config())}, [&](Result r) {
      ++n;
      EXPECT_FALSE(r.Err) << r.Err.message();
      EXPECT_EQ(r.Candidate->String(), "a");
      if (r.Control) r.Control->CloseNow();
      return true;
    });
    EXPECT_EQ(n, 1);
  }
  {
    auto got = Prober{}.First(base::Background(), {Cand("gone", Dead())});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message().find("probing gone: "), 0u) << got.error().message();
  }
  {
    // Cancelled before: nothing is dialled, and the cancellation is the error.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    auto a = Cand("a", Dead());
    int n = 0;
    Prober{}.Probe(ctx, {a}, [&](Result r) {
      ++n;
      EXPECT_EQ(r.Control, nullptr);
      EXPECT_TRUE(base::Is(r.Err, base::ErrCanceled)) << r.Err.message();
      return true;
    });
    EXPECT_EQ(n, 1);
    EXPECT_EQ(a->Started(), Clock::time_point::max());
  }
  {
    // Cancelled while the server stalls: the connection is closed.
    Silent s;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread t([c = cancel] {
      std::this_thread::sleep_for(200ms);
      c();
    });
    int n = 0;
    Prober{}.Probe(ctx, {Cand("a", s.Config())}, [&](Result r) {
      ++n;
      EXPECT_EQ(r.Control, nullptr);
      EXPECT_TRUE(base::Is(r.Err, base::ErrCanceled)) << r.Err.message();
      return true;
    });
    t.join();
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(s.PeerClosed());
  }
}

TEST(Prober, ConsumerStopsEarly) {
  Live l1, l2;
  Prober p;
  int n = 0;
  p.Probe(base::Background(), {Cand("a", l1.Config()), Cand("b", l2.Config(), true)}, [&](Result r) {
    ++n;
    if (r.Control) r.Control->CloseNow();
    return false;
  });
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace internal::probe
