// Checking hosts on loopback: real Unix sockets and TCP ports that refuse,
// say nothing or answer with something else than a Jov server, TLS servers
// with certificates the client must not accept, the loopback sshd of
// internal/sshtest with and without jov on its PATH, and the hostConnect
// seam for the ssh endpoints whose failures this machine cannot make.
#include "internal/home/check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/fs/atomicfile.h"
#include "base/fs/fd.h"
#include "base/fs/files.h"
#include "base/net/operror.h"
#include "base/text/format.h"
#include "internal/apitest/apitest.h"
#include "internal/home/dial.h"
#include "internal/home/endpoints.h"
#include "internal/home/hostlist_fake_test.h"
#include "internal/home/testenv_test.h"
#include "internal/server/lifecycle/connect.h"
#include "internal/server/lifecycle/ssh_route.h"
#include "internal/sshtest/sshtest.h"
#include "internal/sshtunnel/command.h"
#include "internal/sshtunnel/errors.h"
#include "internal/wsconn/tlserror.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/http.h"

namespace internal::home {
namespace {

namespace lc = ::internal::server::lifecycle;
using namespace std::chrono_literals;
using testing::Account;
using testing::Rig;

// Leaves sin_port at 0, which makes the kernel pick a free port, then reads the choice back with
// getsockname. The port stays taken for as long as the caller keeps fd open.
int BoundLoopbackPort(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A loopback port that nobody listens on.
std::string ClosedPortURL(std::string_view scheme = "http") {
  // This socket never listens and is closed on return, so a connection to the port finds no
  // listener and is refused.
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fmt::format("{}://127.0.0.1:{}", scheme, BoundLoopbackPort(fd.get()));
}

// Accepts TCP connections on loopback. With words, each connection is
// answered with them and closed; without, it is held open and never read.
class TCPListener {
 public:
  explicit TCPListener(std::optional<std::string> words = std::nullopt) : words_(std::move(words)) {
    fd_ = base::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    port_ = BoundLoopbackPort(fd_.get());
    EXPECT_EQ(::listen(fd_.get(), 64), 0);
    // Without words no thread accepts. The kernel still completes connections into the backlog, so
    // a client connects and then waits for bytes that do not come.
    if (!words_) return;
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          // Only an interrupted call is retried. Any other failure ends the thread, and that is
          // how the destructor stops it.
          if (errno == EINTR) continue;
          return;
        }
        base::Fd conn(c);
        // One read takes the request in before the answer. Closing a TCP socket with unread data
        // can reset the connection and lose the words just sent.
        char buf[512];
        (void)::recv(c, buf, sizeof buf, 0);
        (void)::send(c, words_->data(), words_->size(), MSG_NOSIGNAL);
        accepted_.fetch_add(1);
      }
    });
  }
  // The shutdown wakes a blocked accept4, and the join follows it; in the other order the join
  // would wait for ever. The descriptor is closed only afterwards, with the members.
  ~TCPListener() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  std::string url(std::string_view scheme = "http") const { return fmt::format("{}://127.0.0.1:{}", scheme, port_); }
  // Counts answered connections, so it stays 0 for a listener without words.
  int accepted() const { return accepted_.load(); }

 private:
  std::optional<std::string> words_;
  base::Fd fd_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> accepted_{0};
};

// A Unix socket file that nothing listens on: bound, then closed.
std::string DeadSocket(const Account& acct) {
  // Closing a bound Unix socket leaves its file behind. A connection then fails with ECONNREFUSED,
  // unlike a path with no file, which gives ENOENT; the two have different reasons.
  const std::string path = acct.dir() + "/dead.sock";
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The terminating zero comes from the zeroed struct, so the path has to be shorter than
  // sun_path.
  std::memcpy(a.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return path;
}

// A Jov server that answers server.status with the given host ID and counts
// the status requests; with delay, its welcome comes that late.
class StatusServer {
 public:
  explicit StatusServer(std::string hostID = "", std::chrono::milliseconds delay = 0ms) {
    srv_.OnControl([this, hostID, delay](apitest::Peer& p) {
      // The client speaks first: its opening message is read before the welcome goes out.
      if (!p.Read()) return;
      // Sleeping before the welcome keeps the client's connecting phase open, which makes the
      // whole dial slow rather than a later request.
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      // WriteText returns an error, so a true value means that the write failed and the handler
      // gives up.
      if (p.WriteText(apitest::WelcomeJSON())) return;
      for (;;) {
        auto m = p.Read();
        if (!m) break;
        sdk::apitypes::StreamRequest req;
        // Unmarshal returns an error as well: a message that does not parse as a request is
        // skipped and the connection goes on.
        if (base::json::Unmarshal(m->data, req)) continue;
        std::string payload = "null";
        if (req.Method == "server.status") {
          statusCalls_.fetch_add(1);
          // With no host ID given, the member is left out of the status altogether.
          payload = hostID.empty() ? R"({"pid":1})" : fmt::format(R"({{"pid":1,"host_id":"{}"}})", hostID);
        }
        // The request's own ID is sent back with the payload; methods other than server.status get
        // null.
        if (p.WriteText(fmt::format(R"({{"type":"response","id":{},"payload":{}}})", base::Quote(req.ID), payload))) {
          break;
        }
      }
      // Reached only once the loop has ended, so closeStatus() has to wait for the handler before
      // it reads the value.
      closeStatus_.store(p.ClientCloseStatus());
    });
  }
  const std::string& socket() const { return srv_.SocketPath(); }
  int statusCalls() const { return statusCalls_.load(); }
  int accepted() const { return srv_.Accepted(); }
  // The close status of the last connection, once its handler ended.
  int closeStatus() {
    // Waits at most 3000 times 10 ms, 30 s, so a handler that hangs fails the test instead of
    // blocking it.
    for (int i = 0; i < 3000 && srv_.Running() > 0; ++i) std::this_thread::sleep_for(10ms);
    return closeStatus_.load();
  }

 private:
  apitest::Server srv_;
  std::atomic<int> statusCalls_{0};
  // Keeps this starting value until a handler has gone through its loop and stored a close status.
  std::atomic<int> closeStatus_{-2};
};

// Builds a host directly, for tests that call checkHost or dialHost without a list. n selects the
// record ID, and the tests in this file compare IDs through the same testing::ID(n).
Host CheckedHost(int n, std::string label, std::vector<std::string> endpoints, std::string hostID = "") {
  Host h;
  h.Record.ID = *sdk::apitypes::ParseHostRecordID(testing::ID(n));
  h.Record.Label = std::move(label);
  h.Record.Endpoints = std::move(endpoints);
  h.Record.HostID = std::move(hostID);
  return h;
}

// A record's JSON for the fake host list.
std::string RecordJSON(int n, const std::string& label, const std::vector<std::string>& endpoints,
                       const std::string& hostID = "") {
  std::string eps;
  // The comma goes in front of every endpoint but the first, so an empty list gives "[]".
  for (const auto& e : endpoints) eps += (eps.empty() ? "" : ",") + base::Quote(e);
  // Without an ID the member is absent, and the check of such a host sends no status request.
  std::string extra = hostID.empty() ? "" : fmt::format(R"(,"host_id":"{}")", hostID);
  return fmt::format(R"({{"id":"{}","label":{},"endpoints":[{}]{}}})", testing::ID(n), base::Quote(label), eps, extra);
}

// Puts the dialling seams back after a test.
struct CheckSeams {
  // A destructor does this so that the seams are put back even when a failed ASSERT leaves the
  // test early.
  ~CheckSeams() {
    hostConnect = lc::Connect;
    hostCandidates = lc::Candidates;
    hostDialClock = nullptr;
  }
};

// The first attempt's error of dialling one endpoint as a check does.
base::Error DialError(const Account& acct, const std::string& endpoint, std::chrono::nanoseconds limit = 20s,
                      const base::Context& parent = base::Background()) {
  ConnectConfig cfg;
  cfg.Environment = acct.env();
  // The same setting CheckHosts uses, so a refusal remembered from an earlier row does not stand
  // in for a real attempt.
  cfg.retryForward = true;
  base::Cancelable task = base::WithTimeout(parent, limit);
  hostDial d = dialHost(task.ctx, cfg, CheckedHost(1, "h", {endpoint}).Record, "");
  task.cancel();
  if (d.connection) (void)d.connection->Close();
  // One endpoint has to give exactly one attempt.
  EXPECT_EQ(d.attempts.size(), 1u) << endpoint;
  // Keeps the next lines from indexing an empty vector; the caller gets an error whose reason will
  // not match its row.
  if (d.attempts.empty()) return base::New("no attempt");
  EXPECT_TRUE(d.attempts[0].Err) << endpoint << " answered";
  return d.attempts[0].Err;
}

// The control connection's error over TLS with the given roots trusted.
base::Error TLSControlError(const std::string& url, const std::string& rootCAs) {
  // The configuration DialError uses sets no trusted roots, so this builds a client of its own.
  // With the certificate itself trusted, the name is the only thing left to reject.
  auto http = std::make_shared<sdk::apiclient::HTTPClient>(sdk::apiclient::DialTCP,
                                                           sdk::apiclient::TLSConfig{.RootCAs = rootCAs});
  auto client = sdk::apiclient::NewConfig({.BaseURL = url, .HTTPClient = http});
  if (!client) return client.error();
  base::Cancelable limited = base::WithTimeout(base::Background(), 20s);
  auto control = client->Control(limited.ctx, {});
  limited.cancel();
  if (control) {
    (*control)->CloseNow();
    return base::New("the TLS server was accepted");
  }
  // Wrapped in text, so the classification has to find the TLS error further down the chain.
  return base::Errorf("connecting to Jov server {}: {}", url, control.error());
}

// The loopback sshd with the ssh route pointed at it, for one test.
class RealSSH {
 public:
  explicit RealSSH(const Account& acct) {
    auto sshd = sshtest::Sshd::Start();
    if (!sshd) {
      // A failed start is kept as text instead of failing here; ok() then turns false, and the
      // test decides which rows suffer from it.
      why_ = sshd.error().message();
      return;
    }
    sshd_ = std::move(*sshd);
    lc::SSHOptions o;
    o.SSHPath = sshd_->SSHPath();
    o.ShareConnections = false;
    // One cache object serves all three roles and is built from the test account's environment, so
    // what the ssh route learns is kept with that account.
    auto cache = std::make_shared<SSHEndpointCache>(acct.env());
    o.SocketCache = cache;
    o.ForwardCache = cache;
    o.StdioHostCache = cache;
    lc::SetSSHOptions(o);
    // The variable belongs to the whole process, so its old value is kept for the destructor;
    // nullopt records that it was not set.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    saved_ = runtime ? std::optional<std::string>(runtime) : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", (acct.dir() + "/run").c_str(), 1);
  }
  // Tunnels are closed first, while the options and the runtime directory they were opened with
  // still hold.
  ~RealSSH() {
    (void)lc::CloseSSHTunnels();
    lc::SetSSHOptions({});
    if (saved_) {
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  bool ok() const { return sshd_ != nullptr; }
  const std::string& why() const { return why_; }
  sshtest::Sshd& sshd() { return *sshd_; }
  // The host's jov: the built one, found on the PATH of its sessions.
  void installJov() {
#ifdef JOV_BINARY
    const std::string path = sshd_->RemoteBinDir() + "/jov";
    // A wrapper script rather than a copy of the binary: exec hands the arguments on unchanged,
    // and leak detection is switched off so that its report cannot disturb the output or exit
    // status of a sanitizer build.
    const std::string script = std::string("#!/bin/sh\nASAN_OPTIONS=detect_leaks=0 exec ") + JOV_BINARY + " \"$@\"\n";
    ASSERT_FALSE(base::WriteFileAtomic(path, script, 0755));
    // chmod sets the bits exactly, whatever the umask is; without the execute bit the shell on the
    // host would not run the file.
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
#endif
  }
  // A file that is not there is no error for filesystem::remove, so this works whether or not
  // installJov ran before.
  void removeJov() { std::filesystem::remove(sshd_->RemoteBinDir() + "/jov"); }

 private:
  std::unique_ptr<sshtest::Sshd> sshd_;
  std::string why_;
  std::optional<std::string> saved_;
};

// The result is dereferenced unchecked, so text has to be a valid endpoint.
lc::Endpoint SSHEndpoint(std::string_view text = "ssh://studio") { return *lc::ParseEndpoint(text); }

base::Error SSHFailure(sshtunnel::Kind kind, std::string detail, std::vector<std::string> printed) {
  return base::MakeError<sshtunnel::Error>(kind, "studio", std::move(detail), std::move(printed), base::Time{},
                                           base::Error());
}

// ------------------------------------------------------------ the reasons

TEST(HostCheckReasons, EveryRowInOrder) {
  Account acct;
  RealSSH ssh(acct);

  // The servers behind the real errors.
  TCPListener plain("HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  apitest::Server notFound(apitest::Options{.RefuseUpgrade = 404, .RefuseBody = "404 page not found"});
  apitest::Server untrusted(apitest::Options{.TLS = apitest::SelfSignedCert("localhost")});
  // The certificate is issued for elsewhere.example but served on localhost. Its PEM is also used
  // as the trusted root, which leaves only the name wrong.
  const apitest::TLSCert elsewhere = apitest::SelfSignedCert("elsewhere.example");
  apitest::Server misnamed(apitest::Options{.TLS = elsewhere});
  // Takes connections and never answers; the real timeout and the real cancellation both dial it.
  TCPListener silent;

  struct Row {
    std::string name;
    // A function rather than a finished error, so that each server is dialled only when its row's
    // turn comes. The ssh rows depend on that: one installs jov on the host and a later one
    // removes it.
    std::function<base::Error()> err;
    HostStatus status;
    std::string reason;
    // Rows that need the real sshd fail when it did not start; rows that need jov are left out of
    // a build without JOV_BINARY.
    bool needsSSH = false;
    bool needsJov = false;
  };
  const lc::Endpoint ep = SSHEndpoint();
  // Shared by several rows, and its two lines tell their texts apart: the host command row expects
  // the status and "panic: bad", the remote command row expects "exit".
  const base::Error remote =
      base::MakeError<sshtunnel::RemoteError>("studio", 1, std::vector<std::string>{"panic: bad", "exit"});
  // The rows follow the order of the table in rules(), and the last one reaches the fallback of
  // classifyError. A reason that starts with "prefix:" fixes only the beginning, because the text
  // after it comes from the TLS error.
  const std::vector<Row> rows = {
      {"no error", [] { return base::Error(); }, HostNotReachable, ""},
      {"no server, no socket named",
       [&] { return base::Errorf("reaching: {}", base::MakeError<lc::SSHNoServerError>(ep, "", "", base::Error())); },
       HostDown, "no Jov server is running"},
      {"no server over the real sshd, autostart off",
       [&] {
         // Puts the built jov on the host's PATH, so the failure comes from the absent server and
         // not from an absent program.
         ssh.installJov();
         return DialError(acct, "ssh://" + ssh.sshd().Host());
       },
       HostDown, "no Jov server is running", true, true},
      {"no server at a socket",
       [&] { return base::MakeError<lc::SSHNoServerError>(ep, "/run/jov.sock", "refused", base::Error()); }, HostDown,
       "no Jov server at /run/jov.sock"},
      {"jov not found, Windows", [&] { return base::MakeError<lc::SSHJovNotFoundError>(ep, true, false, remote); },
       HostDown,
       "jov not found on the host, which looks like Windows (not installed, or its folder is not on the system PATH)"},
      {"jov not found, possibly Windows",
       [&] { return base::MakeError<lc::SSHJovNotFoundError>(ep, false, true, remote); }, HostDown,
       "jov not found on the host (not installed, or not on the PATH that commands run over ssh get, which on "
       "Windows is the system PATH)"},
      {"jov not found over the real sshd",
       [&] {
         ssh.removeJov();
         // Another destination text: nothing the first row learned applies.
         return DialError(acct, "ssh://" + ssh.sshd().User() + "@" + ssh.sshd().Host());
       },
       HostDown, "jov not found on the host (not installed, or not on the PATH of a non-interactive shell)", true},
      {"a host command failed",
       [&] {
         // The wrapper's "reaching: " must not show up in the reason, which is taken from the
         // error inside.
         return base::Errorf("reaching: {}", base::MakeError<lc::SSHHostCommandError>(ep, remote, false));
       },
       HostDown, "a command that Jov ran on studio to reach its server failed with exit status 1: panic: bad"},
      {"the driver's no server", [] { return SSHFailure(sshtunnel::KindNoServer, "channel 2: open failed", {}); },
       HostDown, "no Jov server at the remote socket"},
      {"another driver kind, with printed lines",
       [] {
         // Covers both joiners at once: the line break in the detail becomes "; " and the two
         // printed lines are joined by " | ".
         return SSHFailure(sshtunnel::KindAuthentication, "Permission denied (publickey).\nagain",
                           {"Visit https://example.test/login", "then come back"});
       },
       HostNotReachable,
       "ssh: Permission denied (publickey).; again; ssh printed: Visit https://example.test/login | then come back"},
      {"a driver kind without detail", [] { return SSHFailure(sshtunnel::KindConnect, "", {}); }, HostNotReachable,
       "ssh: ssh could not connect to the host (studio)"},
      {"a remote command failed", [&] { return base::Errorf("status: {}", remote); }, HostDown,
       "jov on the host failed: command on studio failed: exit"},
      {"a socket path that does not exist", [&] { return DialError(acct, acct.dir() + "/none.sock"); },
       HostNotReachable, "no socket at this path"},
      {"not supported", [] { return base::Errorf("dial pipe: {}", base::ErrUnsupported); }, HostNotReachable,
       "not supported on this system"},
      {"a socket nothing listens on", [&] { return DialError(acct, DeadSocket(acct)); }, HostNotReachable,
       "nothing listens on the socket"},
      {"a refused port", [&] { return DialError(acct, ClosedPortURL()); }, HostDown, "connection refused"},
      {"HTTP 404 at /api/control", [&] { return DialError(acct, notFound.SocketPath()); }, HostDown,
       "not a Jov server (HTTP 404)"},
      {"TLS answered with bytes that are not TLS",
       [&] {
         // The listener replies to the TLS greeting with plain HTTP text, so the client fails on
         // the record header before it sees any certificate.
         base::Error err = DialError(acct, plain.url("https"));
         const auto* t = base::As<wsconn::TLSError>(err);
         EXPECT_TRUE(t && t->kind == wsconn::TLSError::kRecordHeader) << err.message();
         return err;
       },
       HostDown, "prefix:not a Jov server (TLS failed: "},
      {"TLS with a certificate nobody trusts",
       [&] {
         base::Error err = DialError(acct, fmt::format("https://localhost:{}", untrusted.Port()));
         const auto* t = base::As<wsconn::TLSError>(err);
         // VerifyResult is asked for here, where the certificate itself is rejected, but not in
         // the next row, where only the name is wrong.
         EXPECT_TRUE(t && t->kind == wsconn::TLSError::kVerify && t->VerifyResult != 0) << err.message();
         return err;
       },
       HostDown, "prefix:not a Jov server (TLS failed: "},
      {"TLS with a trusted certificate for another name",
       [&] {
         base::Error err = TLSControlError(fmt::format("https://localhost:{}", misnamed.Port()), elsewhere.CertPEM);
         const auto* t = base::As<wsconn::TLSError>(err);
         EXPECT_TRUE(t && t->kind == wsconn::TLSError::kVerify) << err.message();
         return err;
       },
       HostDown, "prefix:not a Jov server (TLS failed: "},
      {"a name that does not resolve", [&] { return DialError(acct, "http://jov-check.invalid:8080"); },
       HostNotReachable, "name does not resolve"},
      {"the direct endpoints gave no answer in time",
       [] {
         // Wraps a passed deadline on purpose: should the timeout row ever move above the
         // directWaitError row, this would read "timed out".
         return base::MakeError<directWaitError>(3s, base::Errorf("dialing: {}", base::ErrDeadlineExceeded));
       },
       HostNotReachable, "no answer within 3s, tried ssh instead"},
      {"a passed deadline, for real", [&] { return DialError(acct, silent.url(), 300ms); }, HostNotReachable,
       "timed out"},
      {"ETIMEDOUT with printed lines",
       [] {
         return sshtunnel::Stopped("studio", {"the jump host is slow today"},
                                   base::MakeError<base::OpError>("dial", "tcp", "10.0.0.1:22",
                                                                  base::SystemErrno(ETIMEDOUT)));
       },
       HostNotReachable, "timed out; ssh printed: the jump host is slow today"},
      {"no route",
       [] {
         return base::Errorf("connecting: {}",
                             base::MakeError<base::OpError>("dial", "tcp", "10.9.9.9:80", base::SystemErrno(EHOSTUNREACH)));
       },
       HostNotReachable, "no route to host"},
      {"cancelled, for real",
       [&] {
         base::Cancelable c = base::WithCancel(base::Background());
         // Cancelled before the dial, so the row does not wait for its 20 s limit.
         c.cancel();
         return DialError(acct, silent.url(), 20s, c.ctx);
       },
       HostNotReachable, "canceled"},
      {"another dial error",
       [] { return base::MakeError<base::OpError>("dial", "tcp", "[::1]:80", base::SystemErrno(EADDRNOTAVAIL)); },
       HostNotReachable, "dial tcp [::1]:80: Cannot assign requested address"},
      {"anything else", [] { return base::Errorf("reading welcome: {}", base::New("not JSON\nat all")); }, HostDown,
       "reading welcome: not JSON; at all"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A host without a working sshd fails these rows instead of passing over them quietly; the
    // remaining rows still run.
    if (row.needsSSH && !ssh.ok()) {
      ADD_FAILURE() << "no sshd: " << ssh.why();
      continue;
    }
#ifndef JOV_BINARY
    // The ThreadSanitizer build has no jov of its own to put on the host.
    if (row.needsJov) continue;
#endif
    const base::Error err = row.err();
    auto [status, reason] = classifyError(err);
    // Compared as words so that a failure prints "down" rather than a number.
    EXPECT_EQ(String(status), String(row.status)) << err.message();
    if (row.reason.starts_with("prefix:")) {
      // 7 is the length of "prefix:".
      const std::string want = row.reason.substr(7);
      // The closing parenthesis shows that the variable text was put inside the brackets and not
      // cut off.
      EXPECT_TRUE(reason.starts_with(want) && reason.ends_with(")")) << reason;
      EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    } else {
      EXPECT_EQ(reason, row.reason) << err.message();
    }
  }
}

// Fixes the two helpers on their own: how far a joined error is split, and how printed lines are
// added to a reason.
TEST(HostCheckReasons, LeavesAndPrintedLines) {
  const base::Error a = base::New("a");
  const base::Error b = base::New("b");
  const base::Error joined = base::Join(a, b);
  EXPECT_TRUE(leafErrors(base::Error()).empty());
  EXPECT_EQ(leafErrors(a), std::vector<base::Error>{a});
  EXPECT_EQ(leafErrors(joined), (std::vector<base::Error>{a, b}));
  // One level only: a join inside a join stays whole, and a wrapped join is
  // one error.
  const base::Error nested = base::Join(joined, a);
  EXPECT_EQ(leafErrors(nested), (std::vector<base::Error>{joined, a}));
  const base::Error wrapped = base::Errorf("x: {}", joined);
  EXPECT_EQ(leafErrors(wrapped), std::vector<base::Error>{wrapped});

  // An error without printed lines leaves the text as it was, with no empty "ssh printed" part.
  EXPECT_EQ(withPrintedLines("timed out", a), "timed out");
  EXPECT_EQ(withPrintedLines("timed out", sshtunnel::Stopped("s", {"one", "two"}, base::ErrCanceled)),
            "timed out; ssh printed: one | two");
}

// ------------------------------------------------------------ one host

TEST(HostCheckOne, EdgeCases) {
  // Declared first and so destroyed last, after the servers below.
  CheckSeams seams;
  Account acct;
  const std::string refused = ClosedPortURL();
  TCPListener silent1, silent2;
  // This server reports an ID ending in 2 while the record in the "moved" case ends in 1, which is
  // what brings out the note about another machine.
  StatusServer other("0190a1b2-c3d4-7e5f-8a6b-000000000002");
  StatusServer plain;
  apitest::Server untrusted(apitest::Options{.TLS = apitest::SelfSignedCert("localhost")});
  // Stands in for reaching a Windows host over ssh, with the error wrapped in "connecting to ..."
  // so that the classification has to look below that text.
  hostConnect = [](const base::Context&, const lc::Config& c) -> base::Result<lc::Connection> {
    return base::Unexpected(base::Errorf(
        "connecting to {}: {}", c.Server,
        base::MakeError<lc::SSHJovNotFoundError>(*lc::ParseEndpoint(c.Server), true, false, base::Error())));
  };

  struct Case {
    std::string name;
    Host host;
    // The cases with a silent listener wait out their limit, hence 1 s there; for the others 20 s
    // is only a ceiling.
    std::chrono::nanoseconds limit;
    HostStatus status;
    std::string endpoint;
    std::string detail;  // "prefix:" for a start only
    // Every endpoint tried is counted, also the ones that did not decide the status.
    size_t attempts;
  };
  const std::string recorded = "0190a1b2-c3d4-7e5f-8a6b-000000000001";
  const std::string dead = DeadSocket(acct);
  // In the mixed case the refused port decides although the second endpoint times out: HostDown,
  // the first URL, two attempts. With two silent listeners nothing shows the machine is there, so
  // the first endpoint's timeout is reported.
  const std::vector<Case> cases = {
      {"jov missing on a Windows ssh host", CheckedHost(1, "win", {"ssh://win"}), 20s, HostDown, "ssh://win",
       "jov not found on the host, which looks like Windows (not installed, or its folder is not on the system PATH)",
       1},
      {"refused, then timed out: down at the first", CheckedHost(2, "mixed", {refused, silent1.url()}), 1s, HostDown,
       refused, "connection refused", 2},
      {"everything timed out: the first endpoint", CheckedHost(3, "quiet", {silent1.url(), silent2.url()}), 1s,
       HostNotReachable, silent1.url(), "timed out", 2},
      {"another machine answers", CheckedHost(4, "moved", {other.socket()}, recorded), 20s, HostReachable,
       other.socket(),
       "the address now leads to a different machine (host_id 0190a1b2-c3d4-7e5f-8a6b-000000000002, the record has "
       "0190a1b2-c3d4-7e5f-8a6b-000000000001)",
       1},
      {"no host ID: no status request", CheckedHost(5, "plain", {plain.socket()}), 20s, HostReachable, plain.socket(),
       "", 1},
      {"nothing listens on the socket", CheckedHost(6, "dead", {dead}), 20s, HostNotReachable, dead,
       "nothing listens on the socket", 1},
      {"no socket file", CheckedHost(7, "gone", {acct.dir() + "/gone.sock"}), 20s, HostNotReachable,
       acct.dir() + "/gone.sock", "no socket at this path", 1},
      {"an untrusted certificate",
       CheckedHost(8, "tls", {fmt::format("https://localhost:{}", untrusted.Port())}), 20s, HostDown,
       fmt::format("https://localhost:{}", untrusted.Port()), "prefix:not a Jov server (TLS failed: ", 1},
  };
  ConnectConfig cfg;
  cfg.Environment = acct.env();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A context per case, so that the time one case uses up is not taken from the next.
    base::Cancelable task = base::WithTimeout(base::Background(), c.limit);
    HostCheck got = checkHost(task.ctx, cfg, c.host, "");
    task.cancel();
    EXPECT_EQ(got.Host.Record.Label, c.host.Record.Label);
    EXPECT_EQ(String(got.Status), String(c.status));
    EXPECT_EQ(got.Endpoint, c.endpoint);
    if (c.detail.starts_with("prefix:")) {
      EXPECT_TRUE(got.Detail.starts_with(c.detail.substr(7))) << got.Detail;
    } else {
      EXPECT_EQ(got.Detail, c.detail);
    }
    EXPECT_EQ(got.Attempts.size(), c.attempts);
  }
  // Only the record with a host ID costs a status request: none for plain, one for other.
  EXPECT_EQ(plain.statusCalls(), 0);
  EXPECT_EQ(other.statusCalls(), 1);
  // 1000 is WebSocket's normal closure: checkHost says goodbye instead of dropping the connection.
  EXPECT_EQ(other.closeStatus(), 1000);
}

// ------------------------------------------------------------ the whole check

class HostCheckList : public ::testing::Test {
 protected:
  // Runs after every test of this fixture, also one that an ASSERT ended early, so a replaced
  // hostConnect does not reach the next test.
  void TearDown() override {
    hostConnect = lc::Connect;
    hostCandidates = lc::Candidates;
  }
  Rig rig;
};

TEST_F(HostCheckList, LabelsInAnotherCaseGiveResultsInListOrderOnce) {
  StatusServer a, b, c;
  rig.noHome();
  rig.local.set({RecordJSON(1, "alpha", {a.socket()}), RecordJSON(2, "Beta", {b.socket()}),
                 RecordJSON(3, "gamma", {c.socket()})});
  // The labels are out of list order, in other cases, and name alpha twice; two checks in list
  // order are expected.
  auto got = CheckHosts(base::Background(), rig.cfg(), {"GAMMA", "alpha", "Alpha"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->List.Hosts.size(), 3u);
  ASSERT_EQ(got->Checks.size(), 2u);
  EXPECT_EQ(got->Checks[0].Host.Record.Label, "alpha");
  EXPECT_EQ(got->Checks[1].Host.Record.Label, "gamma");
  // A host that was not named is not even contacted.
  EXPECT_EQ(b.accepted(), 0);

  // A label that names no host fails the check, and nothing is dialled.
  auto missing = CheckHosts(base::Background(), rig.cfg(), {"alpha", "delta"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNoHostLabel));
  EXPECT_EQ(missing.error().message(), "no host has that label: \"delta\"");
  // Still the one connection of the first check: "alpha" is a valid label, but "delta" stopped the
  // second check before any dial.
  EXPECT_EQ(a.accepted(), 1);
}

TEST_F(HostCheckList, NeverStartsAServerAndTriesSSHAfresh) {
  // hostConnect is called from the check's tasks, not from the test's own thread, so the recording
  // is locked.
  std::mutex mu;
  std::vector<lc::Config> calls;
  std::vector<bool> deadlines;
  hostConnect = [&](const base::Context& ctx, const lc::Config& c) -> base::Result<lc::Connection> {
    std::lock_guard l(mu);
    calls.push_back(c);
    deadlines.push_back(ctx.Deadline().has_value());
    // A plain failure is enough, since only what the seam was called with matters; the checks
    // still succeed as a whole.
    return base::Unexpected(base::New("no"));
  };
  const std::string key = lc::ParseEndpoint("ssh://studio")->String();
  // A refusal stored as of now, which an ordinary connection could honour; the check has to dial
  // all the same.
  SSHEndpointCache(rig.acct.env()).StoreRefused(key, std::chrono::system_clock::now());
  rig.noHome();
  rig.local.set({RecordJSON(1, "studio", {"ssh://studio"})});
  HostsConfig cfg = rig.cfg();
  // The caller asks for autostart so that the test shows the check overriding it.
  cfg.Connect.Autostart = true;
  // Timeout 0: no deadline of the check's own.
  cfg.Timeout = 0s;
  auto got = CheckHosts(base::Background(), cfg, {});
  ASSERT_TRUE(got) << got.error().message();
  // Read without the lock because CheckHosts has waited for its tasks before returning.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].Autostart);
  EXPECT_FALSE(deadlines[0]);
  EXPECT_FALSE(SSHEndpointCache(rig.acct.env()).LoadRefused(key).second) << "the refusal was forgotten";

  // The same check with a limit: now the context that reaches the dial must carry a deadline.
  cfg.Timeout = 5s;
  got = CheckHosts(base::Background(), cfg, {});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(deadlines[1]);
}

TEST_F(HostCheckList, TheAnsweringEndpointIsRememberedOnlyWhenItChanged) {
  StatusServer live;
  // No file is ever created at this path, so dialling it fails at once.
  const std::string dead = rig.acct.dir() + "/gone.sock";
  rig.noHome();
  rig.local.set({RecordJSON(1, "studio", {dead, live.socket()})});
  // Remembered: the endpoint that no longer answers.
  (void)setAll({{*sdk::apitypes::ParseHostRecordID(testing::ID(1)), dead}}, rig.acct.env());
  auto got = CheckHosts(base::Background(), rig.cfg(), {});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->Checks.size(), 1u);
  // The remembered endpoint fails, and the check goes on to the record's other one.
  EXPECT_EQ(got->Checks[0].Endpoint, live.socket());
  EXPECT_EQ(readEndpoints(rig.acct.env()).hosts->at(testing::ID(1)), live.socket());

  // The second check finds the same endpoint answering, so the file has to stay untouched.
  struct stat before {};
  ASSERT_EQ(::stat(rig.acct.endpointsFile().c_str(), &before), 0);
  got = CheckHosts(base::Background(), rig.cfg(), {});
  ASSERT_TRUE(got) << got.error().message();
  struct stat after {};
  ASSERT_EQ(::stat(rig.acct.endpointsFile().c_str(), &after), 0);
  // A file replaced by a rename gets another inode and one written in place a new modification
  // time, so equal values together show that nothing was written.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

// Counts the renames of host-endpoints.json into place.
class EndpointWrites {
 public:
  explicit EndpointWrites(const std::string& dir) {
    // inotify can only watch a directory that exists, so it is made here, ahead of the check that
    // writes into it.
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    // Non-blocking, so that count() returns once the queue is empty instead of waiting for another
    // event.
    fd_ = base::Fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    // IN_MOVED_TO reports a finished file renamed into place; IN_CLOSE_WRITE would also report one
    // written directly under the final name.
    EXPECT_GE(::inotify_add_watch(fd_.get(), dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  }
  int count() {
    // The events are read in place through a cast pointer, which needs the buffer aligned for
    // them.
    alignas(inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0 && std::string_view(ev->name) == "host-endpoints.json") ++count_;
        // Records vary in length: len covers the name with its padding, so the next event starts
        // that far behind the header.
        p += sizeof(inotify_event) + ev->len;
      }
    }
    // The total adds up over calls, since each call takes the waiting events out of the queue.
    return count_;
  }

 private:
  base::Fd fd_;
  int count_ = 0;
};

TEST_F(HostCheckList, ThreeHostsTogetherOneSlowEachInItsSlotAndOneWrite) {
  // Only the middle host is slow, by 1.5 s, so results stored in order of arrival would land in
  // the wrong slots.
  StatusServer fast1, slow("", 1500ms), fast2;
  rig.noHome();
  rig.local.set({RecordJSON(1, "a-fast", {fast1.socket()}), RecordJSON(2, "b-slow", {slow.socket()}),
                 RecordJSON(3, "c-fast", {fast2.socket()})});
  // Watches from before the check, as inotify reports only what happens after the watch is set.
  EndpointWrites writes(rig.acct.stateRoot());
  const auto start = std::chrono::steady_clock::now();
  auto got = CheckHosts(base::Background(), rig.cfg(), {});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->Checks.size(), 3u);
  const std::vector<std::string> want = {fast1.socket(), slow.socket(), fast2.socket()};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got->Checks[i].Status, HostReachable) << i << ": " << got->Checks[i].Detail;
    EXPECT_EQ(got->Checks[i].Endpoint, want[i]);
    // Slot i has to hold the record with ID i + 1, whichever task finished first.
    EXPECT_EQ(got->Checks[i].Host.Record.ID.String(), testing::ID(int(i) + 1));
  }
  // Together: the whole check took about as long as the slow one, not the sum.
  EXPECT_LT(took, 1500ms * 3);
  // Three hosts answered, but their endpoints go to setAll together after the last task, which
  // makes a single write.
  EXPECT_EQ(writes.count(), 1);
  auto remembered = readEndpoints(rig.acct.env());
  ASSERT_TRUE(remembered.hosts);
  EXPECT_EQ(remembered.hosts->size(), 3u);
  EXPECT_EQ(remembered.hosts->at(testing::ID(2)), slow.socket());
}

TEST_F(HostCheckList, AFailedListingDialsNothing) {
  StatusServer a;
  rig.noHome();
  rig.local.set({RecordJSON(1, "alpha", {a.socket()})});
  // The local list answers with an error, and with no home server either there is no list to
  // check.
  rig.local.failNext("hosts.list", R"({"code":"internal","message":"broken","status":500})");
  auto got = CheckHosts(base::Background(), rig.cfg(), {});
  ASSERT_FALSE(got);
  // The host is reachable, so a count of 0 shows that CheckHosts returned before dialling and not
  // that a dial failed.
  EXPECT_EQ(a.accepted(), 0);
}

}  // namespace
}  // namespace internal::home
