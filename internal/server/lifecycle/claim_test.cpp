#include "internal/server/lifecycle/claim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "internal/server/identity/identity.h"
#include "internal/sdlisten/sdlisten.h"
#include "internal/server/lifecycle/unixlisten.h"
#include "base/net/url.h"

namespace internal::server::lifecycle {
namespace {

using namespace std::chrono_literals;

class ClaimFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/claim-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sink_ = std::make_shared<base::MemorySink>();
    logger_ = base::Logger(base::LoggerOptions{.sink = sink_, .timestamps = false});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Endpoint ListenEP(const std::string& text) {
    auto ep = ParseListenEndpoint(text);
    EXPECT_TRUE(ep.has_value()) << text;
    return ep.value_or(Endpoint());
  }
  std::string Log() const { return sink_->Text(); }

  std::string dir_;
  std::shared_ptr<base::MemorySink> sink_;
  base::Logger logger_;
};

// A socket a service manager might pass, made here.
sdlisten::Socket ClaimUnixSocket(const std::string& path, int type, bool listen, mode_t mode = 0600) {
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  socklen_t len = offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '@' ? 0 : 1);
  if (path[0] == '@') sa.sun_path[0] = '\0';
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0) << path << ": " << strerror(errno);
  if (listen) ::listen(fd, 8);
  if (path[0] != '@') ::chmod(path.c_str(), mode);
  sdlisten::Socket s = sdlisten::describe(fd, "");
  s.File = std::make_shared<base::Fd>(fd);
  return s;
}

sdlisten::Socket ClaimTCPSocket(const char* ip, bool listen) {
  int fam = std::strchr(ip, ':') ? AF_INET6 : AF_INET;
  int fd = ::socket(fam, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fam == AF_INET) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &in.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  } else {
    sockaddr_in6 in{};
    in.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, ip, &in.sin6_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  }
  if (listen) ::listen(fd, 8);
  sdlisten::Socket s = sdlisten::describe(fd, "");
  s.File = std::make_shared<base::Fd>(fd);
  return s;
}

TEST_F(ClaimFixture, EndpointListenerKinds) {
  Config anon;
  anon.AllowAnonymous = true;
  struct Row {
    std::string text;
    bool allow_anonymous;
    std::string want_err;  // empty: made
    std::string want_transport;
  };
  const Row rows[] = {
      {"tailnet://:7297", false, "tailnet://:7297 listeners are constructed by the CLI, not lifecycle", ""},
      {"127.0.0.1:7297", false,
       "jov server run: --extra-listen 127.0.0.1:7297 is a TCP endpoint whose callers Jov cannot identify. Every "
       "connection would be admitted anonymously with full access. To serve it anyway: jov server run --extra-listen "
       "127.0.0.1:7297 --allow-anonymous. For identified remote access: --extra-listen tailnet://:PORT (host "
       "tailscaled) or --tailscale (embedded node)",
       ""},
      {"127.0.0.1:7297", true, "", "tcp"},
      {"http://127.0.0.1:7297", true, "", "tcp"},
      {dir_ + "/s.sock", false, "", "unix"},
      {"npipe:////./pipe/jov-x", false, "", "named_pipe"},
  };
  for (const Row& r : rows) {
    Config cfg;
    cfg.AllowAnonymous = r.allow_anonymous;
    auto l = newEndpointListener("--extra-listen", ListenEP(r.text), cfg);
    if (!r.want_err.empty()) {
      ASSERT_FALSE(l.has_value()) << r.text;
      EXPECT_EQ(l.error().message(), r.want_err);
      continue;
    }
    ASSERT_TRUE(l.has_value()) << r.text << ": " << l.error().message();
    EXPECT_EQ((*l)->Transport().String(), r.want_transport) << r.text;
  }
}

TEST_F(ClaimFixture, AnonymousAndPipeListen) {
  Config cfg;
  cfg.AllowAnonymous = true;
  auto anon = newEndpointListener("--extra-listen", ListenEP("127.0.0.1:0"), cfg);
  ASSERT_TRUE(anon.has_value());
  auto bound = (*anon)->Listen(base::Background(), logger_);
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  EXPECT_EQ((*bound)->Addr().rfind("127.0.0.1:", 0), 0u) << (*bound)->Addr();
  EXPECT_NE(Log().find("TCP listener admits every caller anonymously with full access"), std::string::npos) << Log();
  EXPECT_NE(Log().find("flag=--allow-anonymous"), std::string::npos) << Log();
  // It accepts: a client connects to the bound port.
  auto hp = base::SplitHostPort((*bound)->Addr());
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(std::stoi(hp->port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  auto conn = (*bound)->Accept(base::Background());
  EXPECT_TRUE(conn.has_value());
  ::close(c);
  Request req;
  req.RemoteAddr = "127.0.0.1:5555";
  auto who = (*anon)->Identify(req);
  ASSERT_TRUE(who.has_value());
  EXPECT_EQ(who->Display, "anonymous");
  EXPECT_TRUE(std::holds_alternative<identity::Anonymous>(who->Identity));
  EXPECT_FALSE((*bound)->Close());

  // A Unix socket offered to the TCP kind is refused.
  auto unix = ClaimUnixSocket(dir_ + "/u.sock", SOCK_STREAM, true);
  auto* inh = dynamic_cast<InheritedListener*>(anon->get());
  auto refused = inh->ListenInherited(base::Background(), logger_, unix);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "127.0.0.1:0 is not a TCP socket");

  auto pipe = newEndpointListener("--listen", ListenEP("npipe:////./pipe/jov-x"), Config{});
  ASSERT_TRUE(pipe.has_value());
  auto pl = (*pipe)->Listen(base::Background(), logger_);
  ASSERT_FALSE(pl.has_value());
  EXPECT_EQ(pl.error().message(), "listening on npipe:////./pipe/jov-x: unsupported operation");
  EXPECT_TRUE(base::Is(pl.error(), base::ErrUnsupported));
  Request bare;
  auto none = (*pipe)->Identify(bare);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "pipe peer credentials were not recorded");
}

TEST(ClaimMatch, SameTCPAddr) {
  struct Row {
    const char* endpoint;
    const char* socket;
    bool want;
  };
  const Row rows[] = {
      {":7297", "0.0.0.0:7297", true},
      {":7297", "[::]:7297", true},
      {":7297", "127.0.0.1:7297", false},
      {"127.0.0.1:7297", "[::ffff:127.0.0.1]:7297", true},
      {"127.0.0.1:7297", "127.0.0.1:7298", false},
      {"localhost:7297", "127.0.0.1:7297", false},
      {"0.0.0.0:7297", "[::]:7297", true},
      {"[::1]:7297", "[::1]:7297", true},
      {"[fe80::1%eth0]:7297", "[fe80::1]:7297", true},
      {"127.0.0.1:http", "127.0.0.1:80", true},
      {"127.0.0.1:no-such-service-x", "127.0.0.1:80", false},
      {"no port", "127.0.0.1:80", false},
  };
  for (const Row& r : rows) EXPECT_EQ(sameTCPAddr(r.endpoint, r.socket), r.want) << r.endpoint << " vs " << r.socket;
}

TEST_F(ClaimFixture, SameSocketPathFollowsLinks) {
  std::string target = dir_ + "/real.sock", link = dir_ + "/link.sock";
  auto s = ClaimUnixSocket(target, SOCK_STREAM, true);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_TRUE(sameSocketPath(link, target));
  EXPECT_TRUE(sameSocketPath(dir_ + "//./real.sock", target));
  EXPECT_FALSE(sameSocketPath(dir_ + "/other.sock", target));
  EXPECT_FALSE(sameSocketPath(target, ""));
  EXPECT_FALSE(sameSocketPath("@abs", "@abs"));
}

TEST(ClaimMatch, DescribeAndErrors) {
  sdlisten::Socket none{.File = nullptr, .FD = 5, .Name = "", .Addr = "", .Listening = false, .Network = ""};
  sdlisten::Socket named{.File = nullptr, .FD = 3, .Name = "jov", .Addr = "/run/jov.sock", .Listening = true,
                         .Network = "unix"};
  sdlisten::Socket tcp{.File = nullptr, .FD = 4, .Name = "", .Addr = "127.0.0.1:7297", .Listening = true,
                       .Network = "tcp"};
  sdlisten::Socket abs{.File = nullptr, .FD = 6, .Name = "", .Addr = "@jov", .Listening = true, .Network = "unix"};
  sdlisten::Socket dgram{.File = nullptr, .FD = 7, .Name = "", .Addr = "/run/d", .Listening = false,
                         .Network = "unixgram"};
  EXPECT_EQ(describeSocket(none), "descriptor 5");
  EXPECT_EQ(describeSocket(named), "unix socket /run/jov.sock (descriptor 3, name \"jov\")");
  EXPECT_EQ(describeSocket(tcp), "tcp socket 127.0.0.1:7297 (descriptor 4)");

  struct Row {
    const sdlisten::Socket* s;
    std::string want;
  };
  const Row rows[] = {
      {&none, "systemd passed descriptor 5, which is not a socket. Jov accepts only listening stream sockets "
              "(ListenStream=)"},
      {&named,
       "systemd passed unix socket /run/jov.sock (descriptor 3, name \"jov\"), but no endpoint is configured to listen "
       "there. To serve it, add --listen /run/jov.sock or --extra-listen unix:///run/jov.sock. The ListenStream= line "
       "in the socket unit and the --listen or --extra-listen option must name the same address. If Tailscale Serve "
       "forwards to this socket, use --extra-listen tailnet-serve:///run/jov.sock instead. With unix://, every tailnet "
       "caller would be served as the user that runs tailscaled."},
      {&tcp,
       "systemd passed tcp socket 127.0.0.1:7297 (descriptor 4), but no endpoint is configured to listen there. To "
       "serve it, add --extra-listen 127.0.0.1:7297 --allow-anonymous. The ListenStream= line in the socket unit and "
       "the --listen or --extra-listen option must name the same address. Use an IP address, not a host name."},
      {&abs, "systemd passed unix socket @jov (descriptor 6), which Jov cannot serve. Jov accepts only listening stream "
             "sockets on a path or a TCP port (ListenStream=)"},
      {&dgram, "systemd passed unixgram socket /run/d (descriptor 7), which Jov cannot serve. Jov accepts only "
               "listening stream sockets on a path or a TCP port (ListenStream=)"},
  };
  for (const Row& r : rows) EXPECT_EQ(errUnmatchedSocket(*r.s).message(), r.want);
  EXPECT_EQ(errSocketNotListening(tcp).message(),
            "systemd passed tcp socket 127.0.0.1:7297 (descriptor 4), which is not listening for connections. Remove "
            "Accept=yes from the socket unit, because Jov accepts its own connections");
}

TEST_F(ClaimFixture, AssignSockets) {
  std::string path = dir_ + "/s.sock";
  Endpoint primary = ListenEP(path);
  auto extra = std::make_shared<unixListener>(ListenEP("unix://" + path), 0600);
  Config anon;
  anon.AllowAnonymous = true;
  auto notInheritable = std::make_shared<pipeListener>(ListenEP("npipe:////./pipe/jov-x"));
  // Two sockets on one path: primary first, then the extra listener.
  auto a = ClaimUnixSocket(path, SOCK_STREAM, true);
  ::unlink(path.c_str());
  auto b = ClaimUnixSocket(path, SOCK_STREAM, true);
  auto got = assignSockets({a, b}, {notInheritable, extra}, primary);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->primary.has_value());
  EXPECT_EQ(got->primary->FD, a.FD);
  ASSERT_EQ(got->extra.count(1), 1u);
  EXPECT_EQ(got->extra.at(1).FD, b.FD);
  EXPECT_EQ(got->extra.count(0), 0u);
  // A third has no free endpoint.
  ::unlink(path.c_str());
  auto c = ClaimUnixSocket(path, SOCK_STREAM, true);
  auto third = assignSockets({a, b, c}, {extra}, primary);
  ASSERT_FALSE(third.has_value());
  EXPECT_NE(third.error().message().find("no endpoint is configured to listen there"), std::string::npos);
  // Accept=yes passes connected, not listening, sockets.
  auto d = ClaimUnixSocket(dir_ + "/d.sock", SOCK_STREAM, false);
  auto accepted = assignSockets({d}, {}, primary);
  ASSERT_FALSE(accepted.has_value());
  EXPECT_NE(accepted.error().message().find("Remove Accept=yes"), std::string::npos);
  // An abstract socket matches nothing.
  auto e = ClaimUnixSocket("@claim-" + std::to_string(::getpid()), SOCK_STREAM, true);
  auto abs = assignSockets({e}, {}, primary);
  ASSERT_FALSE(abs.has_value());
  EXPECT_NE(abs.error().message().find("which Jov cannot serve"), std::string::npos);
  // TCP: an empty host takes the wildcard socket only.
  auto t = ClaimTCPSocket("127.0.0.1", true);
  auto tcpEP = std::make_shared<anonymousListener>(ListenEP(t.Addr));
  auto tcpGot = assignSockets({t}, {tcpEP}, primary);
  ASSERT_TRUE(tcpGot.has_value()) << tcpGot.error().message();
  EXPECT_EQ(tcpGot->extra.count(0), 1u);
}

TEST_F(ClaimFixture, ClaimHoldsTheEndpointUntilRelease) {
  std::string path = dir_ + "/s.sock";
  Endpoint ep = ListenEP(path);
  Config cfg;
  auto first = claimEndpoint(base::Background(), std::nullopt, logger_, cfg, ep);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(first->commit("instance"));
  // A second server on the path, while the first holds it.
  auto second = claimEndpoint(base::Background(), std::nullopt, logger_, cfg, ep);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), ErrEndpointInUse));
  EXPECT_EQ(second.error().message(), "server endpoint is already in use at unix://" + path);
  EXPECT_FALSE(first->release());
  EXPECT_FALSE(first->release());  // closed already: no error
  EXPECT_NE(::stat(path.c_str(), &st), 0);
  auto third = claimEndpoint(base::Background(), std::nullopt, logger_, cfg, ep);
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_FALSE(third->release());

  // A stopped run gives its context's error.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto stopped = claimEndpoint(ctx, std::nullopt, logger_, cfg, ep);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(base::Is(stopped.error(), base::ErrCanceled));
}

TEST_F(ClaimFixture, ClaimServesAnInheritedSocket) {
  std::string path = dir_ + "/s.sock";
  Endpoint ep = ListenEP(path);
  auto s = ClaimUnixSocket(path, SOCK_STREAM, true, 0660);
  s.Name = "jov";
  auto got = claimEndpoint(base::Background(), s, logger_, Config{}, ep);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_NE(Log().find("serving on an inherited socket"), std::string::npos) << Log();
  EXPECT_NE(Log().find("fd_name=jov"), std::string::npos) << Log();
  EXPECT_NE(Log().find("keeping the inherited socket's mode"), std::string::npos) << Log();
  EXPECT_FALSE(got->release());
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << "the inherited socket file stays";
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  ::chmod(path.c_str(), 0666);
  auto open = claimEndpoint(base::Background(), s, logger_, Config{}, ep);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().message().rfind("using inherited unix socket " + path + " (descriptor ", 0), 0u)
      << open.error().message();
  EXPECT_NE(open.error().message().find("has mode 0666, which lets every user on this machine connect"),
            std::string::npos);
}

// A listener that binds nothing, for the order of binding and closing.
class ClaimFakeListener final : public Listener {
 public:
  ClaimFakeListener(std::string name, base::Error listen_err, std::vector<std::string>* log)
      : name_(std::move(name)), listen_err_(std::move(listen_err)), log_(log) {}
  base::Context Accept(const base::Context& c, const base::Fd&) override { return c; }
  sdk::apitypes::ServerListenerAdmission Admission() const override { return {}; }
  ::internal::server::lifecycle::Endpoint Endpoint() const override { return {}; }
  base::Result<identity::Principal> Identify(const Request&) const override { return identity::Principal{}; }
  base::Result<std::unique_ptr<NetListener>> Listen(const base::Context&, const base::Logger&) override;
  sdk::apitypes::PrincipalTransport Transport() const override { return sdk::apitypes::PrincipalTransportTCP; }

 private:
  std::string name_;
  base::Error listen_err_;
  std::vector<std::string>* log_;
};

class ClaimFakeNet final : public NetListener, public MultiAddrListener {
 public:
  ClaimFakeNet(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  base::Result<base::Fd> Accept(const base::Context&) override { return base::Unexpected(base::ErrClosed); }
  base::Error Close() override {
    log_->push_back("close " + name_);
    if (closed_) return base::ErrClosed;
    closed_ = true;
    return {};
  }
  std::string Addr() const override { return name_ + ":1"; }
  std::vector<std::string> Addrs() const override { return {name_ + ":1", name_ + ":2"}; }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  bool closed_ = false;
};

base::Result<std::unique_ptr<NetListener>> ClaimFakeListener::Listen(const base::Context&, const base::Logger&) {
  log_->push_back("listen " + name_);
  if (listen_err_) return base::Unexpected(listen_err_);
  return std::make_unique<ClaimFakeNet>(name_, log_);
}

TEST(ClaimBind, StopsAtTheFirstFailureAndClosesInReverse) {
  std::vector<std::string> log;
  base::Error boom = base::New("boom");
  std::vector<std::shared_ptr<Listener>> ls = {std::make_shared<ClaimFakeListener>("a", base::Error(), &log),
                                               std::make_shared<ClaimFakeListener>("b", base::Error(), &log),
                                               std::make_shared<ClaimFakeListener>("c", boom, &log),
                                               std::make_shared<ClaimFakeListener>("d", base::Error(), &log)};
  auto [bound, err] = bindListeners(base::Background(), base::Logger(), ls);
  EXPECT_EQ(err, boom);
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_FALSE(closeListeners(bound));
  EXPECT_FALSE(closeListeners(bound));  // closed already
  EXPECT_EQ(log, (std::vector<std::string>{"listen a", "listen b", "listen c", "close b", "close a", "close b",
                                           "close a"}));
  // Several addresses are all listed; no endpoint text reports the first.
  auto st = bound[0].status(true);
  EXPECT_EQ(st.Addresses, (std::vector<std::string>{"a:1", "a:2"}));
  EXPECT_EQ(st.Endpoint, "a:1");
  EXPECT_TRUE(st.Primary);
  EXPECT_EQ(st.Transport.String(), "tcp");
}

class ClaimFakePairingServer final : public PairingServer {
 public:
  std::unique_ptr<NetListener> Listener() override { return std::make_unique<ClaimFakeNet>("pair", &log); }
  base::Context ConnContext(const base::Context& ctx, const base::Fd&) override {
    return base::WithValue(ctx, pairingDeviceKey, PairedDevice{"nodekey:" + std::string(64, 'a'), "", {}});
  }
  httpserver::Handler Handler(httpserver::Handler next) override { return next; }
  std::vector<std::string> log;
};

TEST(ClaimPairing, DevicePrincipal) {
  auto srv = std::make_shared<ClaimFakePairingServer>();
  pairingListener l(srv);
  EXPECT_EQ(l.Transport().String(), "pairing");
  EXPECT_EQ(l.Admission().String(), "");
  EXPECT_EQ(l.Endpoint().String(), "");
  Request bare;
  auto none = l.Identify(bare);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "pairing: request did not pass the pairing server's handler");
  Request r;
  r.Context = l.Accept(base::Background(), base::Fd());
  auto p = l.Identify(r);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Display, "paired device");
  EXPECT_EQ(p->RemoteAddr, "");
  EXPECT_EQ(std::get<identity::PairedDevice>(p->Identity).PublicKey, "nodekey:" + std::string(64, 'a'));
  EXPECT_EQ(devicePrincipal(PairedDevice{"k", "phone", {}}).Display, "phone");
  EXPECT_TRUE(l.Listen(base::Background(), base::Logger()).has_value());
}

}  // namespace
}  // namespace internal::server::lifecycle
