// Dialling a host through its endpoints, on loopback: a TCP listener that
// takes connections and never answers, a port nobody listens on, and live
// scripted servers on Unix sockets. The ssh endpoints go through the
// hostConnect seam, except in the tests at the end, which use the loopback
// sshd of internal/sshtest and a fake ssh program.
#include "internal/home/dial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/fs/atomicfile.h"
#include "base/fs/fd.h"
#include "base/sync/clock.h"
#include "base/text/format.h"
#include "internal/apitest/apitest.h"
#include "internal/home/endpoints.h"
#include "internal/home/testenv_test.h"
#include "internal/server/lifecycle/ssh_route.h"
#include "internal/sshtest/sshtest.h"
#include "internal/sshtunnel/errors.h"

namespace internal::home {
namespace {

namespace lc = ::internal::server::lifecycle;
using namespace std::chrono_literals;
using testing::Account;

// Takes TCP connections into its backlog and never reads or answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = base::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_.get(), 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  std::string endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  base::Fd fd_;
  int port_ = 0;
};

// A port that refuses: bound once to learn a free number, then closed.
std::string RefusedEndpoint() {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return fmt::format("http://127.0.0.1:{}", ntohs(a.sin_port));
}

// A server that completes the handshake and then only waits.
class LiveServer {
 public:
  LiveServer() {
    srv_.OnControl([](apitest::Peer& p) {
      if (!p.Read()) return;
      if (p.WriteText(apitest::WelcomeJSON())) return;
      while (p.Read()) {
      }
    });
  }
  const std::string& endpoint() const { return srv_.SocketPath(); }
  int accepted() const { return srv_.Accepted(); }

 private:
  apitest::Server srv_;
};

Host HostWith(std::string label, std::vector<std::string> endpoints, int n = 1) {
  Host h;
  h.Record.ID = *sdk::apitypes::ParseHostRecordID(fmt::format("host:00000000-0000-4000-8000-{:012d}", n));
  h.Record.Label = std::move(label);
  h.Record.Endpoints = std::move(endpoints);
  return h;
}

// Replaces the seams for one test and puts them back.
struct Seams {
  Seams() = default;
  ~Seams() {
    hostConnect = lc::Connect;
    hostCandidates = lc::Candidates;
    hostDialClock = nullptr;
  }
};

// An ssh stand-in: each ssh endpoint in ok connects to server, every other
// one fails with fail(endpoint); every call is recorded.
struct FakeSSH {
  std::string okEndpoint;
  std::string server;  // socket path
  std::function<base::Error(const std::string&)> fail = [](const std::string& e) {
    return base::Errorf("ssh to {} failed", e);
  };
  std::mutex mu;
  std::vector<lc::Config> calls;

  void install() {
    hostConnect = [this](const base::Context& ctx, const lc::Config& c) -> base::Result<lc::Connection> {
      {
        std::lock_guard l(mu);
        calls.push_back(c);
      }
      EXPECT_TRUE(isSSHEndpoint(c.Server)) << c.Server;
      if (c.Server != okEndpoint) return base::Unexpected(fail(c.Server));
      lc::Config direct;
      direct.Server = server;
      return lc::Connect(ctx, direct);
    };
  }
  size_t count() {
    std::lock_guard l(mu);
    return calls.size();
  }
};

ConnectConfig ConfigIn(const Account& acct) {
  ConnectConfig cfg;
  cfg.Environment = acct.env();
  return cfg;
}

void CloseDial(hostDial& d) {
  if (d.connection) (void)d.connection->Close();
}

std::vector<std::string> Endpoints(const std::vector<Attempt>& attempts) {
  std::vector<std::string> out;
  for (const Attempt& a : attempts) out.push_back(a.Endpoint);
  return out;
}

TEST(DialHost, NoEndpointsSaysSoAndNothingMore) {
  Account acct;
  auto conn = ConnectHost(base::Background(), ConfigIn(acct), HostWith("empty", {}));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "host \"empty\" could not be reached:");
  EXPECT_NE(base::As<HostUnreachableError>(conn.error()), nullptr);
}

TEST(DialHost, AnSSHOnlyHostIsTriedOnceWithAutostartAndNoBudget) {
  Seams seams;
  LiveServer live;
  FakeSSH ssh{.okEndpoint = "ssh://studio", .server = live.endpoint()};
  ssh.install();
  Account acct;
  ConnectConfig cfg = ConfigIn(acct);
  cfg.Autostart = true;
  cfg.CommandFactory = [](const lc::Endpoint&, bool) -> base::Result<base::Cmd> {
    return base::Command("/bin/false", {});
  };
  // A fake clock that nobody advances: a budget would never end.
  base::FakeClock clock;
  hostDialClock = &clock;
  hostDial d = dialHost(base::Background(), cfg, HostWith("studio", {"ssh://studio"}).Record, "");
  ASSERT_TRUE(d.connection);
  EXPECT_EQ(clock.Waiters(), 0);
  EXPECT_EQ(d.endpoint, "ssh://studio");
  ASSERT_EQ(d.attempts.size(), 1u);
  EXPECT_FALSE(d.attempts[0].Err);
  ASSERT_EQ(ssh.count(), 1u);
  EXPECT_TRUE(ssh.calls[0].Autostart);
  // The command that starts a local server has no business on another host.
  EXPECT_FALSE(ssh.calls[0].CommandFactory);
  CloseDial(d);
}

TEST(DialHost, ASilentDirectEndpointGivesWayToSSHAfterTheBudgetThenOnlyASecond) {
  Seams seams;
  SilentListener silent;
  LiveServer live;
  FakeSSH ssh{.okEndpoint = "ssh://studio", .server = live.endpoint()};
  ssh.install();
  base::FakeClock clock;
  hostDialClock = &clock;
  Account acct;
  const Host host = HostWith("studio", {silent.endpoint(), "ssh://studio"});

  struct Round {
    std::chrono::nanoseconds budget;
    std::string words;
  };
  for (const Round& round : {Round{3s, "no answer within 3s, tried ssh instead"},
                             Round{1s, "no answer within 1s, tried ssh instead"}}) {
    SCOPED_TRACE(round.words);
    const size_t before = ssh.count();
    auto done = std::async(std::launch::async, [&] { return ConnectHost(base::Background(), ConfigIn(acct), host); });
    // The budget's deadline is the only timer on the fake clock.
    ASSERT_TRUE(clock.BlockUntilFor(1, 30s));
    clock.Advance(round.budget - 1ms);
    EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(ssh.count(), before);
    clock.Advance(1ms);
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    auto conn = done.get();
    ASSERT_TRUE(conn) << conn.error().message();
    (void)conn->Close();
    EXPECT_EQ(ssh.count(), before + 1);
  }
  // The ssh endpoint is remembered, which is what made the second budget 1s.
  auto remembered = readEndpoints(acct.env());
  ASSERT_TRUE(remembered.hosts);
  EXPECT_EQ(remembered.hosts->at(host.Record.ID.String()), "ssh://studio");

  // The attempts themselves, from dialHost.
  auto done = std::async(std::launch::async,
                         [&] { return dialHost(base::Background(), ConfigIn(acct), host.Record, ""); });
  ASSERT_TRUE(clock.BlockUntilFor(1, 30s));
  clock.Advance(3s);
  hostDial d = done.get();
  ASSERT_TRUE(d.connection);
  ASSERT_EQ(d.attempts.size(), 2u);
  EXPECT_EQ(d.attempts[0].Endpoint, silent.endpoint());
  EXPECT_EQ(oneLine(d.attempts[0].Err), "no answer within 3s, tried ssh instead");
  EXPECT_TRUE(base::Is(d.attempts[0].Err, base::ErrDeadlineExceeded));
  EXPECT_EQ(d.attempts[1].Endpoint, "ssh://studio");
  EXPECT_FALSE(d.attempts[1].Err);
  CloseDial(d);
}

TEST(DialHost, ABareHostNameWhoseCandidatesAllFailIsOneLine) {
  Account acct;
  auto cands = lc::Candidates("localhost");
  ASSERT_TRUE(cands);
  ASSERT_GT(cands->size(), 1u) << "a bare host name gives several candidates";
  auto conn = ConnectHost(base::Background(), ConfigIn(acct), HostWith("box", {"localhost"}));
  ASSERT_FALSE(conn);
  const std::string text = conn.error().message();
  const std::string head = "host \"box\" could not be reached:\n  localhost: ";
  ASSERT_TRUE(text.starts_with(head)) << text;
  const std::string line = text.substr(head.size());
  EXPECT_EQ(line.find('\n'), std::string::npos) << text;
  // In the order the attempts ended, each with its candidate's text.
  for (const auto& c : *cands) {
    EXPECT_TRUE(line.starts_with(c.String() + ": ") || line.find("; " + c.String() + ": ") != std::string::npos)
        << c.String() << " in " << line;
  }
}

TEST(DialHost, WhichAttemptsAreListedForEachOutcome) {
  Seams seams;
  LiveServer live;
  const std::string refused = RefusedEndpoint();
  const std::string bad = "gopher://nowhere";
  ASSERT_FALSE(lc::ParseEndpoint(bad));
  FakeSSH ssh{.okEndpoint = "ssh://ok", .server = live.endpoint()};
  ssh.install();
  Account acct;

  struct Case {
    std::string name;
    std::vector<std::string> endpoints;
    bool reached;
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases = {
      // A direct success lists the endpoints that failed completely before it.
      {"a direct endpoint answers", {bad, refused, live.endpoint()}, true, {refused, live.endpoint()}},
      {"ssh answers after every direct one failed",
       {"ssh://down", bad, refused, "ssh://ok"},
       true,
       {refused, bad, "ssh://down", "ssh://ok"}},
      {"nothing answers", {bad, "ssh://down", refused}, false, {bad, refused, "ssh://down"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hostDial d = dialHost(base::Background(), ConfigIn(acct), HostWith("h", c.endpoints).Record, "");
    EXPECT_EQ(bool(d.connection), c.reached);
    EXPECT_EQ(Endpoints(d.attempts), c.listed);
    for (const Attempt& a : d.attempts) {
      if (a.Endpoint == bad) {
        EXPECT_EQ(a.Err.message(), lc::ParseEndpoint(bad).error().message());
      }
      if (a.Endpoint == "ssh://down") {
        EXPECT_EQ(oneLine(a.Err), "ssh to ssh://down failed");
      }
      const bool won = c.reached && &a == &d.attempts.back();
      EXPECT_EQ(bool(a.Err), !won) << a.Endpoint;
    }
    CloseDial(d);
  }
}

TEST(DialHost, TheRememberedEndpointStartsFirstAndTheNextOneAStaggerLater) {
  Seams seams;
  std::mutex mu;
  std::vector<std::string> asked;
  hostCandidates = [&](std::string_view text) {
    std::lock_guard l(mu);
    asked.emplace_back(text);
    return lc::Candidates(text);
  };
  SilentListener silent;
  LiveServer live;
  Account acct;
  const std::string refused = RefusedEndpoint();
  const Host host = HostWith("h", {silent.endpoint(), refused, live.endpoint(), "ssh://x"});

  // The remembered endpoint first, the other direct ones in their order;
  // ssh endpoints are never asked for candidates.
  hostDial d = dialHost(base::Background(), ConfigIn(acct), host.Record, live.endpoint());
  ASSERT_TRUE(d.connection);
  EXPECT_EQ(asked, (std::vector<std::string>{live.endpoint(), silent.endpoint(), refused}));
  EXPECT_EQ(d.endpoint, live.endpoint());
  CloseDial(d);

  // Behind a silent endpoint, the next one waits for the stagger; behind a
  // refusing one it starts at once.
  const Host slow = HostWith("h", {silent.endpoint(), live.endpoint()});
  auto start = std::chrono::steady_clock::now();
  d = dialHost(base::Background(), ConfigIn(acct), slow.Record, "");
  ASSERT_TRUE(d.connection);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kDirectStagger);
  // The silent endpoint had not failed completely: it is not listed.
  EXPECT_EQ(Endpoints(d.attempts), (std::vector<std::string>{live.endpoint()}));
  CloseDial(d);
}

TEST(DialHost, TheCallersDeadlineWithoutSSHReadsTimedOut) {
  SilentListener silent;
  Account acct;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  auto conn = ConnectHost(ctx, ConfigIn(acct), HostWith("quiet", {silent.endpoint()}));
  cancel();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "host \"quiet\" could not be reached:\n  " + silent.endpoint() + ": timed out");
}

TEST(DialHost, TheCallersEndLeavesTheRemainingSSHEndpointsUntried) {
  Seams seams;
  FakeSSH ssh;
  Account acct;
  base::Cancelable c = base::WithCancel(base::Background());
  ssh.fail = [&](const std::string& e) {
    c.cancel();
    return base::Errorf("ssh to {} failed", e);
  };
  ssh.install();
  hostDial d = dialHost(c.ctx, ConfigIn(acct), HostWith("h", {"ssh://a", "ssh://b"}).Record, "");
  EXPECT_EQ(ssh.count(), 1u);
  ASSERT_EQ(d.attempts.size(), 2u);
  EXPECT_TRUE(base::Is(d.attempts[1].Err, base::ErrCanceled));
}

TEST(DialHost, EachSSHEndpointButTheLastGetsItsShareOfTheTimeLeftToReachItsHost) {
  struct row {
    std::chrono::nanoseconds left;
    size_t endpoints;
    std::chrono::nanoseconds share;
  };
  const row rows[] = {
      {10s, 2, 5s},   {9s, 3, 3s},  {10s, 1, 0s},      // the last one has all that is left
      {3s, 2, 2s},    {1s, 2, 0s},                      // the floor, but never all of the time
      {2s, 4, 0s},    {0s, 2, 0s},  {-1s, 2, 0s},
      {60s, 4, 15s},
  };
  for (const row& r : rows) {
    EXPECT_EQ(sshConnectShare(r.left, r.endpoints), r.share)
        << base::FormatDuration(r.left) << " left for " << r.endpoints << " endpoints";
  }

  // Through dialHost: every ssh endpoint is handed its share of what its
  // caller's deadline leaves, the last one none of its own.
  Seams seams;
  FakeSSH ssh;
  ssh.install();
  base::FakeClock clock;
  hostDialClock = &clock;
  Account acct;
  base::Cancelable c = base::WithTimeout(base::Background(), 12s, clock);
  hostDial d = dialHost(c.ctx, ConfigIn(acct), HostWith("h", {"ssh://a", "ssh://b", "ssh://c"}).Record, "");
  EXPECT_FALSE(d.connection);
  ASSERT_EQ(ssh.count(), 3u);
  EXPECT_EQ(ssh.calls[0].SSHConnectTimeout, 4s);
  EXPECT_EQ(ssh.calls[1].SSHConnectTimeout, 6s);
  EXPECT_EQ(ssh.calls[2].SSHConnectTimeout, 0s);
  c.cancel();
  // Without a deadline there is no time to share.
  ssh.calls.clear();
  d = dialHost(base::Background(), ConfigIn(acct), HostWith("h", {"ssh://a", "ssh://b"}).Record, "");
  ASSERT_EQ(ssh.count(), 2u);
  EXPECT_EQ(ssh.calls[0].SSHConnectTimeout, 0s);
}

// An ssh failure the way the ssh route reports one.
base::Error SSHFailure(std::vector<std::string> printed, bool stalled, std::string hint) {
  base::Error tunnel =
      sshtunnel::NewError(sshtunnel::KindAuthentication, "studio", "Permission denied (publickey)", printed,
                          base::New("exit status 255"));
  return base::MakeError<lc::SSHConnectError>("ssh authentication failed (ssh://studio)", tunnel,
                                              sshtunnel::PrintedLines(tunnel), std::move(hint), stalled);
}

TEST(DialHost, WhatSSHPrintedIsShownApartWithTheHintWhenTheLoginStalled) {
  Seams seams;
  FakeSSH ssh;
  ssh.fail = [](const std::string&) {
    return SSHFailure({"Visit https://login.example/device and enter ABCD", "Permission denied (publickey)"}, true,
                      "Add the key to ssh-agent with ssh-add");
  };
  ssh.install();
  Account acct;
  auto conn = ConnectHost(base::Background(), ConfigIn(acct), HostWith("studio", {"ssh://studio"}));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(),
            "host \"studio\" could not be reached:\n"
            "  ssh://studio: ssh authentication failed (ssh://studio); Add the key to ssh-agent with ssh-add. "
            "ssh printed:\n"
            "    Visit https://login.example/device and enter ABCD\n"
            "If the host asks you to do something, such as open a link, do that and try again");
  const auto* unreachable = base::As<HostUnreachableError>(conn.error());
  ASSERT_NE(unreachable, nullptr);
  const Attempt& a = unreachable->Attempts.at(0);
  EXPECT_EQ(a.PrintedLines(), (std::vector<std::string>{"Visit https://login.example/device and enter ABCD"}));
  EXPECT_EQ(a.Reason(),
            "ssh authentication failed (ssh://studio); Add the key to ssh-agent with ssh-add; ssh printed: "
            "Visit https://login.example/device and enter ABCD");
  EXPECT_TRUE(needsPrintedHint(a.Err));

  // A login that did not stall shows the lines but not the hint; a line
  // that already ends with a full stop gets no second one.
  ssh.fail = [](const std::string&) { return SSHFailure({"Welcome.", "Permission denied (publickey)"}, false, "Try again."); };
  conn = ConnectHost(base::Background(), ConfigIn(acct), HostWith("studio", {"ssh://studio"}));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(),
            "host \"studio\" could not be reached:\n"
            "  ssh://studio: ssh authentication failed (ssh://studio); Try again. ssh printed:\n"
            "    Welcome.");
}

TEST(DialHost, OneLine) {
  const base::Error deadline = base::ErrDeadlineExceeded;
  const base::Error wait = base::MakeError<directWaitError>(1s, deadline);
  struct Case {
    std::string name;
    base::Error err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"a direct wait wins over everything", base::Join(base::New("refused"), base::Errorf("a: {}", wait)),
       "no answer within 1s, tried ssh instead"},
      {"a deadline", base::Errorf("dialing: {}", deadline), "timed out"},
      {"a join", base::Join(base::New("one\ntwo"), base::New("three")), "one; two; three"},
      {"line breaks", base::New("first\nsecond"), "first; second"},
      {"an ssh failure keeps its message and hint",
       base::Errorf("connecting: {}", SSHFailure({"noise", "Permission denied (publickey)"}, false, "Use a key")),
       "connecting: ssh authentication failed (ssh://studio); Use a key"},
      {"a stopped ssh reads as its cause", sshtunnel::Stopped("studio", {"hello"}, base::New("interrupted")),
       "interrupted"},
  };
  for (const Case& c : cases) EXPECT_EQ(oneLine(c.err), c.want) << c.name;

  // The hint follows a stopped ssh that printed something, and an ssh
  // failure only when the login stalled.
  EXPECT_TRUE(needsPrintedHint(sshtunnel::Stopped("studio", {"open this link"}, base::New("interrupted"))));
  EXPECT_FALSE(needsPrintedHint(SSHFailure({"noise", "Permission denied (publickey)"}, false, "")));
  EXPECT_FALSE(needsPrintedHint(base::New("plain")));
}

TEST(DialHost, RetryForwardForgetsTheSSHFactsEvenWhenTheTryFails) {
  Seams seams;
  FakeSSH ssh;
  ssh.install();
  Account acct;
  const std::string key = lc::ParseEndpoint("ssh://studio/run/s.sock")->String();
  SSHEndpointCache cache(acct.env());
  cache.StoreRefused(key, std::chrono::system_clock::now());
  cache.StoreStdioHost(key, lc::SSHStdioHost{"jov", "status", std::chrono::system_clock::now()});
  ASSERT_TRUE(cache.LoadRefused(key).second);

  ConnectConfig cfg = ConfigIn(acct);
  hostDial d = dialHost(base::Background(), cfg, HostWith("h", {"ssh://studio/run/s.sock"}).Record, "");
  EXPECT_FALSE(d.connection);
  EXPECT_TRUE(cache.LoadRefused(key).second) << "kept without retryForward";

  cfg.retryForward = true;
  d = dialHost(base::Background(), cfg, HostWith("h", {"ssh://studio/run/s.sock"}).Record, "");
  EXPECT_FALSE(d.connection);
  EXPECT_EQ(ssh.count(), 2u);
  EXPECT_FALSE(cache.LoadRefused(key).second);
  EXPECT_FALSE(cache.LoadStdioHost(key).second);
}

// ------------------------------------------------------------ real ssh

// A program in place of ssh that records its words and fails, so that no
// connection leaves the machine.
class RecordingSSH {
 public:
  explicit RecordingSSH(const std::string& dir) : dir_(dir) {
    const std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " + dir_ +
                               "/words\necho 'ssh: connect to host x: Connection refused' >&2\nexit 255\n";
    // Written whole and renamed into place with its descriptor closed on
    // exec, so that no child another thread forks holds it open for writing
    // (which would make running it fail as busy).
    EXPECT_FALSE(base::WriteFileAtomic(path(), script, 0755));
    ::chmod(path().c_str(), 0755);
    lc::SSHOptions o;
    o.SSHPath = path();
    lc::SetSSHOptions(o);
  }
  ~RecordingSSH() { lc::SetSSHOptions({}); }
  std::string path() const { return dir_ + "/ssh"; }
  std::string words() const { return testing::ReadAll(dir_ + "/words").value_or(""); }

 private:
  std::string dir_;
};

TEST(DialHostSSH, AnEndpointThatLooksLikeAnOptionReachesNoShell) {
  Account acct;
  RecordingSSH ssh(acct.dir());
  const std::string cwd = std::filesystem::current_path();
  const std::string work = acct.dir() + "/work";
  std::filesystem::create_directories(work);
  std::filesystem::current_path(work);
  // Neither parses: the first has no valid shape, and the second is a
  // destination that ssh would read as an option, which is refused before
  // ssh runs at all.
  const std::string refused = "ssh://-oProxyCommand=touch${IFS}marker@x";
  const std::string port = RefusedEndpoint().substr(std::string_view("http://127.0.0.1:").size());
  const std::string dashed = "ssh://-oProxyCommand=touch%20marker@127.0.0.1:" + port;
  ASSERT_FALSE(lc::ParseEndpoint(refused));
  auto bad = lc::ParseEndpoint(dashed);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "ssh endpoint \"" + dashed + "\": the destination \"-oProxyCommand=touch%20marker@127.0.0.1:" +
                                       port + "\" begins with \"-\", which ssh would read as an option");
  auto conn = ConnectHost(base::Background(), ConfigIn(acct), HostWith("evil", {refused, dashed}));
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(conn);
  const auto* unreachable = base::As<HostUnreachableError>(conn.error());
  ASSERT_NE(unreachable, nullptr);
  EXPECT_EQ(Endpoints(unreachable->Attempts), (std::vector<std::string>{refused, dashed}));
  EXPECT_FALSE(std::filesystem::exists(work + "/marker"));
  EXPECT_FALSE(std::filesystem::exists(acct.dir() + "/marker"));
  EXPECT_EQ(ssh.words(), "") << "ssh ran";
}

TEST(DialHostSSH, ASilentDirectEndpointThenARealSSHEndpointIsReachedAndRemembered) {
  auto sshd = sshtest::Sshd::Start();
  if (!sshd) GTEST_SKIP() << sshd.error().message();
  Account acct;
  LiveServer live;
  lc::SSHOptions o;
  o.SSHPath = (*sshd)->SSHPath();
  o.ShareConnections = false;
  auto cache = std::make_shared<SSHEndpointCache>(acct.env());
  o.SocketCache = cache;
  o.ForwardCache = cache;
  o.StdioHostCache = cache;
  lc::SetSSHOptions(o);
  struct Reset {
    ~Reset() { lc::SetSSHOptions({}); }
  } reset;

  // The tunnel's own socket goes into the runtime directory.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = runtime ? runtime : "";
  ::setenv("XDG_RUNTIME_DIR", (acct.dir() + "/run").c_str(), 1);
  struct RestoreRuntime {
    std::string saved;
    ~RestoreRuntime() {
      if (saved.empty()) {
        ::unsetenv("XDG_RUNTIME_DIR");
      } else {
        ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
      }
    }
  } restoreRuntime{saved};

  SilentListener silent;
  const std::string sshEndpoint = "ssh://" + (*sshd)->Host() + live.endpoint();
  const Host host = HostWith("studio", {silent.endpoint(), sshEndpoint});
  auto conn = ConnectHost(base::Background(), ConfigIn(acct), host);
  ASSERT_TRUE(conn) << conn.error().message() << "\nsshd:\n" << (*sshd)->Log();
  EXPECT_TRUE(conn->Endpoint.IsSSH());
  (void)conn->Close();
  EXPECT_GE(live.accepted(), 1);
  auto remembered = readEndpoints(acct.env());
  ASSERT_TRUE(remembered.hosts);
  EXPECT_EQ(remembered.hosts->at(host.Record.ID.String()), sshEndpoint);
}

}  // namespace
}  // namespace internal::home
