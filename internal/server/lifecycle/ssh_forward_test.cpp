/*
 * Exercises the forward side of ssh routes at two levels. One fixture runs a real sshd on this
 * machine, so tunnels, refusals and early closes pass through true ssh processes, with small Unix
 * socket servers in the server's place. The other needs no sshd and covers refusal memory, route
 * identity and backoff timing. Routes, ssh options and JOV_RUNTIME_DIR are shared by the whole
 * process, so both fixtures close the tunnels and restore the settings after each test. A test
 * sets the options, gets its route, calls ensure to choose a mode, and then dials.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/io/deadline.h"
#include "base/io/io.h"
#include "base/fs/files.h"
#include "base/log.h"
#include "internal/server/lifecycle/dial.h"
#include "internal/server/lifecycle/ssh_route.h"
#include "internal/sshtest/sshtest.h"

namespace internal::server::lifecycle {
namespace {

using namespace std::chrono_literals;

// Counts the delete calls, even for keys that are not there, so a test can tell one call from two
// when the map looks the same after both.
struct MemForwardCache final : SSHForwardCache {
  std::map<std::string, std::chrono::system_clock::time_point> m;
  int deletes = 0;
  void DeleteRefused(const std::string& k) override {
    ++deletes;
    m.erase(k);
  }
  std::pair<std::chrono::system_clock::time_point, bool> LoadRefused(const std::string& k) override {
    auto it = m.find(k);
    if (it == m.end()) return {{}, false};
    return {it->second, true};
  }
  void StoreRefused(const std::string& k, std::chrono::system_clock::time_point at) override { m[k] = at; }
};

// Ignores the key and holds one socket for every endpoint. An empty string means nothing is
// remembered; tests plant a value before the route loads it, or read back what the route stored.
struct OneSocketCache final : SSHSocketCache {
  std::string socket;
  std::pair<std::string, bool> Load(const std::string&) override { return {socket, !socket.empty()}; }
  void Store(const std::string&, const std::string& s) override { socket = s; }
};

// A Unix socket on the "remote" side (the fixture's host is this machine).
// Each connection gets what the behaviour says: an echo, or a close before
// any byte.
class RemoteSocket {
 public:
  // kCloseAtOnce ends without a byte, which the route examines for a cause. kOneByteThenClose
  // sends a byte first, so the same end of stream must pass through unchanged.
  enum class Behaviour { kEcho, kCloseAtOnce, kOneByteThenClose };
  // A failed bind or listen shows only in ok(), which tests assert before they use the socket. The
  // thread starts either way; without a listening socket accept fails and Serve returns.
  RemoteSocket(std::string path, Behaviour b) : path_(std::move(path)), behaviour_(b) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    ::unlink(path_.c_str());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 16) == 0;
    thread_ = std::thread([this] { Serve(); });
  }
  ~RemoteSocket() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown above makes a blocked accept fail, which ends Serve. Without it this join could
    // wait forever.
    thread_.join();
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  // Connections that reached the server itself. Zero after a dial through the tunnel shows that
  // ssh stopped the connection on the way.
  int accepted() const { return accepted_.load(); }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      accepted_.fetch_add(1);
      // Detached, so one open echo connection does not hold up the next accept. The thread takes
      // the descriptor and the behaviour by value and does not touch the object, which may be gone
      // before it ends.
      std::thread([c, b = behaviour_] {
        char buf[4096];
        if (b == Behaviour::kCloseAtOnce) {
          ::close(c);
          return;
        }
        if (b == Behaviour::kOneByteThenClose) {
          (void)!::write(c, "x", 1);
          ::close(c);
          return;
        }
        for (;;) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          if (::write(c, buf, static_cast<size_t>(n)) != n) break;
        }
        ::close(c);
      }).detach();
    }
  }
  std::string path_;
  Behaviour behaviour_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Reads until at least want bytes are in or an error comes. err is written just on failure, so
// callers pass an empty one and it stays empty on success. Bytes that arrive with an error are
// kept: asking for 2 from the one-byte server gives "x" and the end of stream.
std::string ReadAll(sshTunnelConn& c, size_t want, base::Error* err) {
  std::string got;
  char buf[256];
  while (got.size() < want) {
    auto r = c.Read(buf);
    got.append(buf, r.n);
    if (r.err) {
      *err = r.err;
      break;
    }
  }
  return got;
}

class SSHForwardRealTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  // Can run twice in a test: SetUp starts a plain sshd, and a test that needs other settings calls
  // it again. Tunnels are closed first, so no ssh client is left talking to the sshd being
  // replaced.
  void Start(std::vector<std::string> config) {
    (void)CloseSSHTunnels();
    sshd_.reset();
    auto s = sshtest::Sshd::Start({.config = std::move(config)});
    // When this is called from SetUp, the skip also keeps the test body from running on a machine
    // where sshd cannot start.
    if (!s) GTEST_SKIP() << s.error().message();
    sshd_ = std::move(*s);
    runtime_ = sshd_->Dir() + "/rt";
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    const char* old = std::getenv("JOV_RUNTIME_DIR");
    // Saved on the first call alone, since a second one would store the fixture's own directory as
    // the old value. The one-byte marker stands for a variable that was not set, so that TearDown
    // removes it and does not set it to something.
    if (!saved_) saved_ = old ? std::optional<std::string>(old) : std::optional<std::string>(std::string("\x01"));
    ::setenv("JOV_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    (void)CloseSSHTunnels();
    SetSSHOptions({});
    if (saved_) {
      if (*saved_ == "\x01") {
        ::unsetenv("JOV_RUNTIME_DIR");
      } else {
        ::setenv("JOV_RUNTIME_DIR", saved_->c_str(), 1);
      }
    }
  }
  SSHOptions Options() {
    SSHOptions o;
    o.SSHPath = sshd_->SSHPath();
    return o;
  }
  // The options are process-wide, so they are put in place before the route is looked up.
  std::shared_ptr<sshRoute> Route(const std::string& text, SSHOptions o) {
    SetSSHOptions(std::move(o));
    auto ep = ParseEndpoint(text);
    EXPECT_TRUE(ep) << ep.error().message();
    return routeFor(*ep);
  }
  // The host is this machine, so the same path serves for the listening side and for the socket
  // named in the endpoint.
  std::string Sock(const std::string& name) { return sshd_->Dir() + "/" + name; }

  std::unique_ptr<sshtest::Sshd> sshd_;
  std::string runtime_;
  std::optional<std::string> saved_;
};

TEST_F(SSHForwardRealTest, TheTunnelCarriesConnectionsAndAnotherRouteToTheSameSocketSharesIt) {
  RemoteSocket remote(Sock("srv.sock"), RemoteSocket::Behaviour::kEcho);
  ASSERT_TRUE(remote.ok());
  auto a = Route("ssh://" + sshd_->Host() + Sock("srv.sock"), Options());
  // ensure returns an error value, so ASSERT_FALSE on it means success here and in the tests
  // below.
  ASSERT_FALSE(a->ensure(base::Background(), false));
  ASSERT_NE(a->tunnel(), nullptr);
  EXPECT_TRUE(a->shared.empty());
  EXPECT_FALSE(a->tunnelReadyTime().IsZero());
  // The local end is for this account alone.
  auto local = a->spec().LocalAddr();
  ASSERT_TRUE(local) << local.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(local->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // Several connections share one ssh process, and each must name that tunnel as its owner, since
  // the owner is asked when a connection ends early.
  for (int i = 0; i < 3; ++i) {
    auto c = a->dialForward(base::Background());
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->owner, a->tunnel());
    ASSERT_FALSE(c->Write("ping").err);
    base::Error err;
    EXPECT_EQ(ReadAll(*c, 4, &err), "ping") << err.message();
  }

  // A route that learnt the same socket from its cache rides on a's tunnel.
  auto cache = std::make_shared<OneSocketCache>();
  cache->socket = Sock("srv.sock");
  SSHOptions o = Options();
  o.SocketCache = cache;
  // This endpoint names no socket, so it is a different route from a, and its socket comes from
  // the cache. Its own open finds the address in use, sameProcessTunnel matches a, and b keeps
  // just the address.
  auto b = Route("ssh://" + sshd_->Host(), o);
  ASSERT_FALSE(b->ensure(base::Background(), false));
  EXPECT_EQ(b->tunnel(), nullptr);
  EXPECT_EQ(b->shared, *local);
  EXPECT_EQ(b->source, sshSocketSource::kCache);
  EXPECT_EQ(b->sharedOwner(), a->tunnel());
  EXPECT_EQ(b->tunnelReadyTime(), a->tunnel()->ReadyTime());
  auto c = b->dialForward(base::Background());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->owner, a->tunnel());
  ASSERT_FALSE(c->Write("pong").err);
  base::Error err;
  EXPECT_EQ(ReadAll(*c, 4, &err), "pong") << err.message();

  // Once the routes close, no ssh is left and dials are refused.
  const pid_t pid = a->tunnel()->pid();
  ASSERT_FALSE(CloseSSHTunnels());
  EXPECT_NE(::kill(pid, 0), 0) << "ssh " << pid << " outlived its route";
  // A closed route stays closed: ensure reports that and opens no new tunnel.
  EXPECT_TRUE(base::Is(a->ensure(base::Background(), false), ErrSSHRouteClosed));
}

TEST_F(SSHForwardRealTest, AnotherProcesssTunnelMakesAPrivateOneBesideIt) {
  RemoteSocket remote(Sock("srv.sock"), RemoteSocket::Behaviour::kEcho);
  ASSERT_TRUE(remote.ok());
  // Another process's tunnel: opened outside every route.
  auto r = Route("ssh://" + sshd_->Host() + Sock("srv.sock"), Options());
  // Opened from the route's own spec, so it takes the very address the route will want. No route
  // holds this tunnel, so sameProcessTunnel finds no match and the route has to go private.
  auto other = sshtunnel::Tunnel::Open(base::Background(), r->spec());
  ASSERT_TRUE(other) << other.error().message();

  ASSERT_FALSE(r->ensure(base::Background(), false));
  ASSERT_NE(r->tunnel(), nullptr);
  const std::string dir = runtime_ + "/ssh/p" + std::to_string(::getpid());
  EXPECT_EQ(r->privateDir, dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  // rfind with position 0 matches at the start of the text or not at all, so this checks that the
  // address lies inside the private directory.
  EXPECT_EQ(r->tunnel()->Addr().Text.rfind(dir + "/", 0), 0u) << r->tunnel()->Addr().Text;
  auto c = r->dialForward(base::Background());
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_FALSE(c->Write("ping").err);
  base::Error err;
  EXPECT_EQ(ReadAll(*c, 4, &err), "ping") << err.message();

  // The other tunnel is still open at this point, so the removal has to work without waiting for
  // it.
  ASSERT_FALSE(CloseSSHTunnels());
  EXPECT_NE(::stat(dir.c_str(), &st), 0) << "the private dir is removed with its route";
  (void)(*other)->Close();
}

TEST_F(SSHForwardRealTest, AnEarlyEndIsExplainedByTheTunnel) {
  RemoteSocket closing(Sock("close.sock"), RemoteSocket::Behaviour::kCloseAtOnce);
  RemoteSocket oneByte(Sock("byte.sock"), RemoteSocket::Behaviour::kOneByteThenClose);
  ASSERT_TRUE(closing.ok() && oneByte.ok());

  // Nothing listens: ssh says so, and the connection's error is the route's
  // missing-server error.
  {
    auto r = Route("ssh://" + sshd_->Host() + Sock("none.sock"), Options());
    // ensure succeeds although nothing listens: the tunnel comes up after login, and a missing
    // socket shows when a connection is sent through it.
    ASSERT_FALSE(r->ensure(base::Background(), false));
    auto c = r->dialForward(base::Background());
    ASSERT_TRUE(c) << c.error().message();
    base::Error err;
    ReadAll(*c, 1, &err);
    const auto* ns = base::As<SSHNoServerError>(err);
    ASSERT_NE(ns, nullptr) << err.message();
    EXPECT_EQ(ns->Socket, Sock("none.sock"));
    EXPECT_TRUE(forwardRefusal(err)) << "a missing server reported by the tunnel counts as a refusal";
  }
  // The server closes at once and ssh says nothing: after 1 s, the silent
  // close with the connection's own end of stream.
  {
    auto r = Route("ssh://" + sshd_->Host() + Sock("close.sock"), Options());
    ASSERT_FALSE(r->ensure(base::Background(), false));
    auto c = r->dialForward(base::Background());
    ASSERT_TRUE(c) << c.error().message();
    base::Error err;
    // The clock starts before the read, because the read is what waits out the look-back in
    // forwardFailure.
    const auto t0 = std::chrono::steady_clock::now();
    ReadAll(*c, 1, &err);
    const auto* sc = base::As<sshSilentCloseError>(err);
    ASSERT_NE(sc, nullptr) << err.message();
    EXPECT_TRUE(base::Is(sc->Err, base::ErrEOF)) << sc->Err.message();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
    // A silent close proves neither a refusal nor a missing server, so it must not count as
    // either.
    EXPECT_FALSE(forwardRefusal(err));

    // Our own close, a deadline and a connection that saw a byte are never
    // examined.
    EXPECT_FALSE(c->endedByPeer(base::Error(base::ErrIOTimeout), false));
    EXPECT_FALSE(c->endedByPeer(base::Error(base::ErrDeadlineExceeded), false));
    EXPECT_FALSE(c->endedByPeer(base::Error(base::ErrFileClosed), false));
    EXPECT_FALSE(c->endedByPeer(base::Error(ErrSSHConnClosed), false));
    EXPECT_FALSE(c->endedByPeer(base::Error(base::ErrEOF), true));
    EXPECT_TRUE(c->endedByPeer(base::Error(base::ErrEOF), false));
  }
  {
    auto r = Route("ssh://" + sshd_->Host() + Sock("byte.sock"), Options());
    ASSERT_FALSE(r->ensure(base::Background(), false));
    auto c = r->dialForward(base::Background());
    ASSERT_TRUE(c) << c.error().message();
    base::Error err;
    // Asks for one byte more than the server sends, so that ReadAll goes on to the end of stream.
    // By then the connection has received something, and the error must arrive unwrapped.
    EXPECT_EQ(ReadAll(*c, 2, &err), "x");
    EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err.message();
    EXPECT_EQ(base::As<sshSilentCloseError>(err), nullptr);
  }
}

TEST_F(SSHForwardRealTest, AFailedLoginLeavesTheRouteWithoutAMode) {
  auto r = Route("ssh://" + sshd_->WrongKeyHost() + Sock("srv.sock"), Options());
  // A failed login is neither a refused forward nor an address in use, so openTunnel returns it as
  // it is and does not fall back to stdio, which would need the same login.
  base::Error err = r->ensure(base::Background(), false);
  EXPECT_TRUE(base::Is(err, sshtunnel::ErrAuthentication)) << err.message();
  std::lock_guard lock(r->mu);
  EXPECT_EQ(r->tunnel(), nullptr);
  EXPECT_TRUE(r->shared.empty());
  EXPECT_FALSE(r->stdio);
}

TEST_F(SSHForwardRealTest, AHostThatWillNotForwardIsRememberedAndLeftForStdio) {
  // Replaces the sshd from SetUp with one that forbids forwarding to Unix sockets.
  Start({"AllowStreamLocalForwarding no"});
  RemoteSocket remote(Sock("srv.sock"), RemoteSocket::Behaviour::kEcho);
  ASSERT_TRUE(remote.ok());
  auto cache = std::make_shared<MemForwardCache>();
  SSHOptions o = Options();
  o.ForwardCache = cache;
  auto r = Route("ssh://" + sshd_->Host() + Sock("srv.sock"), o);
  // Succeeds here too, since the login works and the refusal appears with the first connection.
  ASSERT_FALSE(r->ensure(base::Background(), false));
  auto c = r->dialForward(base::Background());
  ASSERT_TRUE(c) << c.error().message();
  // The refusal can close the forward before the write is taken; the write
  // then reports what the read would have.
  base::Error err = c->Write("ping").err;
  if (!err) ReadAll(*c, 4, &err);
  // This sshd words a forbidden forward as it words a missing socket, so
  // the route first sees no server; rediscovery then finds the server
  // running and gives the forward up with a refusal of its own.
  const auto* ns = base::As<SSHNoServerError>(err);
  ASSERT_NE(ns, nullptr) << err.message();
  // The server is listening and yet saw no connection, so the error came from the refused forward.
  EXPECT_EQ(remote.accepted(), 0);
  // Made by hand in the form the recovery would give it, so the switch to stdio can be tested
  // without running the recovery.
  base::Error refusal = sshtunnel::NewError(sshtunnel::KindForward, r->destination(),
                                            "a server answers at the socket, but connections forwarded to it fail",
                                            {}, {});
  ASSERT_TRUE(forwardRefusal(base::MakeError<sshForwardRefusedError>(refusal)));

  {
    std::lock_guard lock(r->mu);
    r->jovProgram = "jov";  // known, so the switch runs nothing on the host
  }
  auto stopped = r->stopForwarding(base::Background(), false, refusal);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_TRUE(*stopped);
  EXPECT_TRUE(r->stdio);
  EXPECT_EQ(r->tunnel(), nullptr);
  EXPECT_TRUE(r->shared.empty());
  ASSERT_TRUE(cache->m.contains(r->endpoint.String()));
  // The remembered time must be the refusal's own and not the moment it was stored.
  EXPECT_EQ(base::FromSysTime(cache->m[r->endpoint.String()]), base::As<sshtunnel::Error>(refusal)->Time);
  // A route without a forward has nothing to give up.
  auto again = r->stopForwarding(base::Background(), false, refusal);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// A fake jov on the host's PATH whose status names socket; its runs are
// noted in log.
void FakeStatusJov(const sshtest::Sshd& sshd, const std::string& socket, const std::string& log) {
  ::mkdir(sshd.RemoteBinDir().c_str(), 0755);
  // The script answers every command with the same status, whatever its arguments, and logs one
  // line per run. Tests can therefore count how often the host was asked and see with which
  // arguments.
  const std::string path = sshd.RemoteBinDir() + "/jov";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fprintf(f,
               "#!/bin/sh\necho \"$*\" >> '%s'\n"
               "printf '{\"listeners\":[{\"endpoint\":\"unix://%s\",\"addresses\":[\"%s\"],\"primary\":true}],"
               "\"started\":false}\\n'\n",
               log.c_str(), socket.c_str(), socket.c_str());
  std::fclose(f);
  // A file made by fopen has no execute permission, so without this the host could not run it.
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

TEST_F(SSHForwardRealTest, AnInvalidRememberedSocketIsIgnoredAndTheServerDiscovered) {
  RemoteSocket remote(Sock("srv.sock"), RemoteSocket::Behaviour::kEcho);
  ASSERT_TRUE(remote.ok());
  // An ASSERT inside a helper leaves just the helper; this wrapper makes its failure stop the test
  // as well.
  ASSERT_NO_FATAL_FAILURE(FakeStatusJov(*sshd_, Sock("srv.sock"), sshd_->Dir() + "/jov.log"));
  auto cache = std::make_shared<OneSocketCache>();
  // A relative path cannot name the server's socket. The endpoint has none of its own, so the
  // route has to ask the host's jov, and the answer must replace this entry in the cache.
  cache->socket = "relative/server.sock";
  SSHOptions o = Options();
  o.SocketCache = cache;
  auto r = Route("ssh://" + sshd_->Host(), o);
  ASSERT_FALSE(r->ensure(base::Background(), false));
  EXPECT_EQ(r->source, sshSocketSource::kDiscovered);
  EXPECT_EQ(r->socket(), Sock("srv.sock"));
  EXPECT_EQ(cache->socket, Sock("srv.sock")) << "the discovered socket is remembered";
  auto c = r->dialForward(base::Background());
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_FALSE(c->Write("ping").err);
  base::Error err;
  EXPECT_EQ(ReadAll(*c, 4, &err), "ping") << err.message();
}

TEST_F(SSHForwardRealTest, AServerThatNeverAnswersIsRecoveredTwiceAtMostThenGivenUpForStdio) {
  // The host says its server listens at a socket where nothing does.
  const std::string log = sshd_->Dir() + "/jov.log";
  ASSERT_NO_FATAL_FAILURE(FakeStatusJov(*sshd_, Sock("none.sock"), log));
  auto sink = std::make_shared<base::MemorySink>();
  SSHOptions o = Options();
  // Debug level lets the sink keep messages of every level, since the test looks for the steps of
  // the recovery in the log text.
  o.Logger = base::Logger({.sink = sink, .level = base::Level::kDebug, .timestamps = false});
  auto cache = std::make_shared<MemForwardCache>();
  o.ForwardCache = cache;
  SetSSHOptions(o);
  auto ep = ParseEndpoint("ssh://" + sshd_->Host() + Sock("none.sock"));
  ASSERT_TRUE(ep);
  // Runs the whole sequence in one call: dial, fail, ask the host, try the forward again, and at
  // last give it up for the bridge. The status keeps naming a socket where nothing listens, so no
  // round can succeed.
  auto got = dialSSHServer(base::Background(), false, {}, *ep);
  ASSERT_FALSE(got) << "the fake jov answers the bridge with its status, which is no HTTP";
  auto r = routeFor(*ep);
  EXPECT_EQ(r->tunnel(), nullptr) << "the forward was given up";
  EXPECT_TRUE(cache->m.contains(r->endpoint.String())) << "and the refusal remembered";
  auto runs = base::ReadFile(log);
  ASSERT_TRUE(runs);
  // One status run per recovery, then the bridge of stdio mode.
  EXPECT_EQ(std::count(runs->begin(), runs->end(), '\n'), 3) << *runs;
  EXPECT_NE(runs->find("__internal dial-stdio --autostart=false"), std::string::npos) << *runs;
  const std::string lines = sink->Text();
  EXPECT_NE(lines.find("ssh host's server is running, trying the forward again"), std::string::npos) << lines;
  EXPECT_NE(lines.find("ssh forward refused soon after login, trying again"), std::string::npos) << lines;
  EXPECT_NE(lines.find("ssh host refused the forward, using dial-stdio"), std::string::npos) << lines;
}

// For tests that need no working ssh. SetUp runs once per test here, so an empty saved_ is enough
// to say that the variable was not set.
class SSHForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be an array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/jov-fwd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    if (const char* v = std::getenv("JOV_RUNTIME_DIR")) saved_ = v;
    ::setenv("JOV_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    (void)CloseSSHTunnels();
    SetSSHOptions({});
    if (saved_) {
      ::setenv("JOV_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("JOV_RUNTIME_DIR");
    }
    (void)std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string dir_;
  std::optional<std::string> saved_;
};

TEST_F(SSHForwardTest, ARecentRefusalSendsTheRouteToStdioAndAnOldOneIsIgnored) {
  const std::regex reason(
      "the host did not allow forwarding to the server's socket at \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2} \\S+, so Jov "
      "tries again after a day, or when jov hosts check runs");
  EXPECT_TRUE(std::regex_match(rememberedRefusalReason(std::chrono::system_clock::now()), reason))
      << rememberedRefusalReason(std::chrono::system_clock::now());

  // One age on each side of a day, so that a changed memory span or a reversed comparison fails
  // one of the two rounds.
  for (auto [age, recent] : std::vector<std::pair<std::chrono::hours, bool>>{{23h, true}, {25h, false}}) {
    // Both rounds use the same endpoint text, for which routeFor would hand back the same route.
    // Closing first gives the second round a new one.
    SCOPED_TRACE(age.count());
    (void)CloseSSHTunnels();
    auto cache = std::make_shared<MemForwardCache>();
    SSHOptions o;
    o.SSHPath = "/nonexistent/ssh";  // a tunnel that is tried fails at once
    o.ForwardCache = cache;
    SetSSHOptions(o);
    auto ep = ParseEndpoint("ssh://ann@box/run/jov/server.sock");
    ASSERT_TRUE(ep);
    auto r = routeFor(*ep);
    // Filled in after the route exists, because the key is the text of the route's own endpoint.
    cache->m[r->endpoint.String()] = std::chrono::system_clock::now() - age;
    EXPECT_EQ(r->recentRefusal().second, recent);
    base::Error err = r->ensure(base::Background(), false);
    // Both ages end in the same error, as the tunnel and the stdio path each need the missing ssh.
    // What tells them apart is recentRefusal above; here the recent case also shows that a failed
    // switch leaves stdio unset.
    if (recent) {
      // Stdio mode first asks the host for its program, with the same ssh.
      EXPECT_TRUE(base::Is(err, sshtunnel::ErrNotInstalled)) << err.message();
      EXPECT_FALSE(r->stdio);
    } else {
      EXPECT_TRUE(base::Is(err, sshtunnel::ErrNotInstalled)) << err.message();
    }
  }
}

// Compares pointers: equal text must give the same object, because that is how callers come to
// share one tunnel. Nothing is dialled.
TEST_F(SSHForwardTest, OneTextIsOneRouteAndADifferentSocketIsAnother) {
  auto a = routeFor(*ParseEndpoint("ssh://ann@box/run/jov/a.sock"));
  EXPECT_EQ(routeFor(*ParseEndpoint("ssh://ann@box/run/jov/a.sock")), a);
  EXPECT_NE(routeFor(*ParseEndpoint("ssh://ann@box/run/jov/b.sock")), a);
}

TEST_F(SSHForwardTest, AConfirmedForwardForgetsTheRefusalOnce) {
  auto cache = std::make_shared<MemForwardCache>();
  SSHOptions o;
  o.ForwardCache = cache;
  SetSSHOptions(o);
  auto r = routeFor(*ParseEndpoint("ssh://ann@box/run/jov/server.sock"));
  // Older than a day, so it no longer holds the route back, but it is still stored and has to be
  // cleared.
  cache->m[r->endpoint.String()] = std::chrono::system_clock::now() - 30h;
  r->confirmForward();
  EXPECT_EQ(cache->deletes, 0) << "a route without a mode confirms nothing";
  {
    std::lock_guard lock(r->mu);
    // An address in shared is enough for confirmForward to see a forward, so no tunnel is needed.
    r->shared = "/tmp/x.sock";
  }
  r->confirmForward();
  // The first of these calls sets forwardConfirmed, so this one returns before it reaches the
  // cache.
  r->confirmForward();
  EXPECT_EQ(cache->deletes, 1);
  EXPECT_TRUE(cache->m.empty());
}

TEST_F(SSHForwardTest, TheBackoffDoublesToOneSecondAndEndsWithTheGraceWindow) {
  forwardBackoff b;
  // A zero time means that no login is known, and there is nothing to wait for.
  EXPECT_FALSE(b.wait(base::Background(), base::Time{}));
  // The grace window has just run out, so this returns without sleeping.
  EXPECT_FALSE(b.wait(base::Background(), base::Now().Add(-5s)));
  const base::Time ready = base::Now();
  std::vector<std::chrono::milliseconds> waits;
  auto last = std::chrono::steady_clock::now();
  int n = 0;
  // The count keeps a backoff that fails to end from hanging the test; a correct one stops after
  // about eight waits.
  while (b.wait(base::Background(), ready) && n < 20) {
    auto now = std::chrono::steady_clock::now();
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
    last = now;
    ++n;
  }
  // Lower bounds alone, since a busy machine may sleep longer but not shorter. These six add up to
  // 3.5 s and so fit inside the window; later waits are cut to what is left and are not compared.
  const std::vector<std::chrono::milliseconds> want = {100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms};
  ASSERT_GE(waits.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_GE(waits[i], want[i]) << i;
  EXPECT_LE(base::Since(ready), 5100ms + 500ms) << "never past 5.1 s after login, give or take the machine";
  EXPECT_GE(base::Since(ready), 5s);

  // A cancelled context ends the wait at once.
  forwardBackoff c;
  // The login time is fresh, so the window is open and the cancelled context is the one thing that
  // can make wait return false.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel({});
  EXPECT_FALSE(c.wait(ctx, base::Now()));
}

}  // namespace
}  // namespace internal::server::lifecycle
