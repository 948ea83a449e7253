// The tunnel engine against a real `jov server run`: forwards that carry
// bytes both ways over TCP and Unix sockets, reach the server through a
// proxy that can cut every connection at once, and get their blocks back
// after each cut. The tunnel runs in this process; its log records are kept
// and looked at.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/loghandler.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "cmd/jov/cutproxy_test_util.h"
#include "cmd/jov/spawn_test_util.h"
#include "internal/cli/tunnel/spec.h"
#include "internal/cli/tunnel/tunnel.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apiclient/http.h"
#include "sdk/apiclient/invoke.h"
#include "sdk/apitypes/client.h"

namespace {

using namespace std::chrono_literals;
namespace apiclient = ::sdk::apiclient;
namespace apitypes = ::sdk::apitypes;
namespace tunnel = ::internal::cli::tunnel;
namespace sfs = std::filesystem;

// ---------------------------------------------------------------- logs

// Every record the tunnel writes, kept for the test to look at.
class recordLog final : public base::LogHandler {
 public:
  bool Enabled(base::Level) const override { return true; }
  base::Error Handle(const base::LogRecord& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
    return {};
  }
  int count(const std::string& message) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& r : records_) n += r.message == message;
    return n;
  }
  // The fields of every record with this message, in order.
  std::vector<std::string> fields(const std::string& message) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
      if (r.message == message) out.push_back(r.fields);
    }
    return out;
  }
  // Whether a record with this message has fields that hold text.
  bool has(const std::string& message, const std::string& text) const {
    std::lock_guard lock(mu_);
    for (const auto& r : records_) {
      if (r.message == message && r.fields.find(text) != std::string::npos) return true;
    }
    return false;
  }
  bool waitFor(const std::string& message, int n = 1, std::chrono::seconds limit = 60s) const {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (count(message) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string dump() const {
    std::lock_guard lock(mu_);
    std::string s;
    for (const auto& r : records_) s += base::LevelName(r.level) + " " + r.message + " " + r.fields + "\n";
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::vector<base::LogRecord> records_;
};

// ---------------------------------------------------------------- sockets

int listenTCP(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int listenUnix(const std::string& path) {
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) return -1;
  return fd;
}

// "127.0.0.1:PORT" or a socket path.
int dial(const std::string& where) {
  if (!where.empty() && where[0] == '/') {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, where.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  const auto colon = where.rfind(':');
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::stoi(where.substr(colon + 1))));
  ::inet_pton(AF_INET, where.substr(0, colon).c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Everything until the end of input; stops early on a failure or after limit.
std::string readAll(int fd, std::chrono::seconds limit = 60s) {
  std::string out;
  char buf[65536];
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return out;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, size_t(n));
  }
}

// Sends text, half-closes, and gives back everything the far end sent.
std::string roundTrip(const std::string& where, const std::string& text) {
  int fd = dial(where);
  if (fd < 0) return "<no connection>";
  writeAll(fd, text.data(), text.size());
  ::shutdown(fd, SHUT_WR);
  std::string back = readAll(fd);
  ::close(fd);
  return back;
}

// Accepts on a listening socket and runs serve for each connection on a
// thread of its own, until it is destroyed.
class server {
 public:
  server(int fd, std::function<void(int)> serve) : fd_(fd), serve_(std::move(serve)) {
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        if (stopping_) {
          ::close(c);
          return;
        }
        ++accepted_;
        std::lock_guard lock(mu_);
        conns_.emplace_back([this, c] {
          serve_(c);
          ::close(c);
        });
      }
    });
  }
  ~server() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  int accepted() const { return accepted_; }

 private:
  int fd_;
  std::function<void(int)> serve_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

// Echoes until the end of input, then half-closes.
void echo(int c) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) break;
    if (!writeAll(c, buf, size_t(n))) return;
  }
  ::shutdown(c, SHUT_WR);
}

// The bytes of a long stream, the same for a given seed.
struct byteStream {
  uint64_t state;
  void fill(char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      p[i] = char(state >> 56);
    }
  }
};

uint64_t fnv(uint64_t h, const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ uint8_t(p[i])) * 1099511628211ull;
  return h;
}
constexpr uint64_t kFnvStart = 14695981039346656037ull;

// ---------------------------------------------------------------- fixture

class TunnelProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/jovtun.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    sock_ = dir_ + "/server.sock";
    proxyPath_ = dir_ + "/proxy.sock";
  }
  void TearDown() override {
    stopRun();
    tunnel_.reset();
    owner_.reset();
    attached_.clear();
    controls_.clear();
    direct_.reset();
    proxied_.reset();
    proxy_.reset();
    stopServer();
    agents_.clear();
    std::error_code ec;
    sfs::remove_all(dir_, ec);
  }
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e = {"PATH=/usr/bin:/bin",
                                  "HOME=" + dir_,
                                  "SHELL=/bin/sh",
                                  "JOV_RUNTIME_DIR=" + dir_ + "/run",
                                  "XDG_RUNTIME_DIR=" + dir_,
                                  "XDG_STATE_HOME=" + dir_ + "/state",
                                  "XDG_CONFIG_HOME=" + dir_ + "/config",
                                  "ASAN_OPTIONS=detect_leaks=0"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  void startServer(const std::string& grace, std::vector<std::string> extra = {}) {
    extra.push_back("JOV_TEST_RECONNECT_GRACE=" + grace);
    server_ = std::make_unique<jovproc::fileChild>();
    server_->start({JOV_BINARY, "server", "run", "--listen", sock_}, env(extra), dir_ + "/server" +
                                                                                 std::to_string(++servers_));
    apiclient::Config cfg;
    cfg.HTTPClient = apiclient::UnixSocketHTTPClient(sock_);
    auto client = apiclient::NewConfig(cfg);
    ASSERT_TRUE(client.has_value());
    direct_ = std::make_unique<apiclient::Client>(std::move(*client));
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (direct_->Control({})) break;
      std::this_thread::sleep_for(50ms);
    }
    if (!proxy_) {
      proxy_ = std::make_unique<jovproc::cutProxy>(proxyPath_, sock_);
      ASSERT_TRUE(proxy_->ok());
      apiclient::Config pcfg;
      pcfg.HTTPClient = apiclient::UnixSocketHTTPClient(proxyPath_);
      auto p = apiclient::NewConfig(pcfg);
      ASSERT_TRUE(p.has_value());
      proxied_ = std::make_unique<apiclient::Client>(std::move(*p));
    }
  }
  void stopServer() {
    if (!server_) return;
    ::kill(server_->pid, SIGTERM);
    server_->wait(30s);
    server_.reset();
  }
  // A control connection straight to the server, kept until the test ends.
  std::shared_ptr<apiclient::ControlClient> other() {
    auto c = direct_->Control({});
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    if (!c) return nullptr;
    controls_.push_back(*c);
    return *c;
  }
  static std::string call(apiclient::ControlClient& c, std::string_view method, const std::string& args) {
    auto out = c.InvokeRaw({}, method, args);
    EXPECT_TRUE(out.has_value()) << method << " " << args << ": " << (out ? "" : out.error().message());
    return out ? *out : "";
  }
  static std::string member(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    auto at = json.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return json.substr(at, json.find('"', at) - at);
  }
  // A session made (and attached) by another client.
  std::string newSession(const std::string& label = "work") {
    auto c = other();
    if (!c) return "";
    const std::string id = member(call(*c, "session.create", R"({"label":")" + label + R"("})"), "session_id");
    EXPECT_FALSE(id.empty());
    call(*c, "session.attach", R"({"session_id":")" + id + R"("})");
    owner_ = c;
    attached_[id] = c;
    return id;
  }
  // The tunnel's own control connection, through the proxy.
  tunnel::Config config(const std::string& session, std::vector<tunnel::Spec> specs) {
    sdk::apitypes::ClientInfo info;
    info.Name = "tunnel-test";
    info.Label = "desk";
    opts_ = {apiclient::WithClientInfo(info)};
    auto c = proxied_->Control({}, opts_);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    tunnel::Config cfg;
    if (c) cfg.Control = *c;
    cfg.ControlOptions = opts_;
    cfg.SessionID = *apitypes::ParseSessionID(session);
    cfg.Forwards = std::move(specs);
    cfg.Logger = base::HandlerLogger(log_);
    cfg.RequestTimeout = 10s;
    cfg.Server = "test";
    return cfg;
  }
  void start(const std::string& session, std::vector<tunnel::Spec> specs) {
    auto t = tunnel::Tunnel::Start({}, config(session, std::move(specs)));
    ASSERT_TRUE(t.has_value()) << t.error().message() << "\n" << log_->dump();
    tunnel_ = std::move(*t);
  }
  void startRun() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    runCancel_ = cancel;
    runDone_ = std::make_shared<base::Signal>();
    runner_ = std::thread([this, ctx = ctx, done = runDone_] {
      runErr_ = tunnel_->Run(ctx);
      done->Close();
    });
  }
  bool runEnded(std::chrono::seconds limit = 60s) {
    return base::WaitAny({*runDone_}, limit) == 0;
  }
  void stopRun() {
    if (!runner_.joinable()) return;
    runCancel_();
    runner_.join();
  }
  tunnel::Spec spec(tunnel::Direction d, const std::string& text) {
    auto s = tunnel::ParseSpec(d, text);
    EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error().message());
    return s ? *s : tunnel::Spec{};
  }
  // The block IDs of the session's tunnel blocks, as a listing shows them.
  std::vector<std::string> tunnelBlocks(const std::string& session) {
    auto c = attached_.at(session);
    const std::string out = call(*c, "session.list_blocks", R"({"session_id":")" + session + R"("})");
    std::vector<std::string> ids;
    for (size_t at = out.find("\"block_id\":\""); at != std::string::npos; at = out.find("\"block_id\":\"", at + 1)) {
      const size_t from = at + 12;
      const std::string id = out.substr(from, out.find('"', from) - from);
      const size_t next = out.find("\"block_id\":\"", from);
      const std::string rest = out.substr(from, next == std::string::npos ? std::string::npos : next - from);
      if (rest.find("com.brindlewharf.tunnel") != std::string::npos) ids.push_back(id);
    }
    return ids;
  }
  std::string closeBlockOf(const std::string& session, const std::string& block) {
    auto c = attached_.at(session);
    return call(*c, "block.close", R"({"session_id":")" + session + R"(","block_id":")" + block + R"("})");
  }

  // Runs a tool to its end; its standard output.
  std::string tool(const std::vector<std::string>& argv, std::vector<std::string> extra = {}) {
    jovproc::fileChild c;
    c.start(argv, env(std::move(extra)), dir_ + "/tool" + std::to_string(++tools_));
    EXPECT_EQ(c.wait(), 0) << argv[0] << ": " << slurpFile(c.errPath);
    return slurpFile(c.outPath);
  }
  static std::string slurpFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // jov ARGS against the server, as a person would type it.
  std::string jov(std::vector<std::string> args) {
    args.insert(args.begin(), JOV_BINARY);
    return tool(args, {"JOV_SERVER=" + sock_, "JOV_AUTOSTART=false"});
  }
  // An ssh-agent of the test's own holding a fresh key; its fingerprint.
  std::string startAgent(const std::string& sock, const std::string& name) {
    agents_.push_back(std::make_unique<jovproc::fileChild>());
    agents_.back()->start({"/usr/bin/ssh-agent", "-D", "-a", sock}, env(), dir_ + "/" + name);
    for (int i = 0; i < 500 && !sfs::exists(sock); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(sfs::exists(sock));
    const std::string key = dir_ + "/" + name + "_key";
    tool({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", key});
    tool({"/usr/bin/ssh-add", key}, {"SSH_AUTH_SOCK=" + sock});
    std::string fp = tool({"/usr/bin/ssh-keygen", "-l", "-f", key + ".pub"});
    fp = fp.substr(fp.find(' ') + 1);
    return fp.substr(0, fp.find(' '));
  }
  std::string newTerminal(const std::string& session) {
    const std::string out = call(*attached_.at(session), "session.new_block",
                                 R"({"session_id":")" + session +
                                     R"(","flavor":"com.brindlewharf.terminal.shell","options":{"shell":"/bin/sh"}})");
    return member(out, "block_id");
  }
  // Types a line into the terminal; true once its screen shows want.
  bool typeAndSee(const std::string& term, const std::string& line, const std::string& want) {
    jov({"block", "call", "-b", term, "write", R"({"data":")" + line + R"(\n"})"});
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (jov({"block", "call", "-b", term, "format"}).find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::string dir_, sock_, proxyPath_;
  int servers_ = 0, tools_ = 0;
  std::vector<std::unique_ptr<jovproc::fileChild>> agents_;
  std::unique_ptr<jovproc::fileChild> server_;
  std::unique_ptr<jovproc::cutProxy> proxy_;
  std::unique_ptr<apiclient::Client> direct_, proxied_;
  std::vector<std::shared_ptr<apiclient::ControlClient>> controls_;
  std::shared_ptr<apiclient::ControlClient> owner_;
  std::map<std::string, std::shared_ptr<apiclient::ControlClient>> attached_;
  std::vector<apiclient::ControlOption> opts_;
  std::shared_ptr<recordLog> log_ = std::make_shared<recordLog>();
  std::unique_ptr<tunnel::Tunnel> tunnel_;
  std::thread runner_;
  base::CancelFunc runCancel_;
  std::shared_ptr<base::Signal> runDone_;
  base::Error runErr_;
};

// ---------------------------------------------------------------- carrying

// 64 MiB each way through a Local forward on port 0: the far end reads the
// whole upload to its end (the half-close) before it answers with its own.
TEST_F(TunnelProcess, LocalForwardCarriesBulkBothWaysWithHalfClose) {
  startServer("30s");
  constexpr size_t kSize = size_t(64) << 20;
  uint16_t port = 0;
  int lfd = listenTCP(&port);
  ASSERT_GE(lfd, 0);
  std::atomic<uint64_t> got{0};
  std::atomic<size_t> gotBytes{0};
  server target(lfd, [&](int c) {
    uint64_t h = kFnvStart;
    size_t n = 0;
    char buf[65536];
    for (ssize_t r; (r = ::read(c, buf, sizeof buf)) > 0;) {
      h = fnv(h, buf, size_t(r));
      n += size_t(r);
    }
    got = h;
    gotBytes = n;
    byteStream src{2};
    for (size_t sent = 0; sent < kSize; sent += sizeof buf) {
      src.fill(buf, sizeof buf);
      if (!writeAll(c, buf, sizeof buf)) return;
    }
  });
  const std::string session = newSession();
  start(session, {spec(tunnel::Local, "0:127.0.0.1:" + std::to_string(port))});
  const std::string where = tunnel_->Addrs().at(0);
  ASSERT_EQ(where.rfind("127.0.0.1:", 0), 0u) << where;
  ASSERT_NE(where, "127.0.0.1:0");
  startRun();

  int fd = dial(where);
  ASSERT_GE(fd, 0);
  uint64_t sentHash = kFnvStart;
  {
    char buf[65536];
    byteStream src{1};
    for (size_t sent = 0; sent < kSize; sent += sizeof buf) {
      src.fill(buf, sizeof buf);
      sentHash = fnv(sentHash, buf, sizeof buf);
      ASSERT_TRUE(writeAll(fd, buf, sizeof buf));
    }
  }
  ::shutdown(fd, SHUT_WR);
  uint64_t backHash = kFnvStart;
  size_t back = 0;
  {
    char buf[65536];
    for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) {
      backHash = fnv(backHash, buf, size_t(r));
      back += size_t(r);
    }
  }
  ::close(fd);
  uint64_t wantBack = kFnvStart;
  {
    char buf[65536];
    byteStream src{2};
    for (size_t n = 0; n < kSize; n += sizeof buf) {
      src.fill(buf, sizeof buf);
      wantBack = fnv(wantBack, buf, sizeof buf);
    }
  }
  EXPECT_EQ(gotBytes.load(), kSize);
  EXPECT_EQ(got.load(), sentHash);
  EXPECT_EQ(back, kSize);
  EXPECT_EQ(backHash, wantBack);
  EXPECT_EQ(log_->count("forwarding"), 1) << log_->dump();
}

// A Remote forward on a server port 0 (its port from Addrs), and both socket
// shapes: a local socket to a server socket, a server socket to a local one.
TEST_F(TunnelProcess, RemoteAndSocketForwardsCarryTraffic) {
  startServer("30s");
  uint16_t port = 0;
  int tcp = listenTCP(&port);
  ASSERT_GE(tcp, 0);
  server tcpTarget(tcp, echo);
  // The server runs on this machine, so its sockets are ours to serve too.
  const std::string serverSide = dir_ + "/srv-echo.sock";
  server serverTarget(listenUnix(serverSide), echo);
  const std::string localTarget = dir_ + "/local-echo.sock";
  server localEcho(listenUnix(localTarget), echo);
  const std::string localListen = dir_ + "/in.sock";
  const std::string serverListen = dir_ + "/srv-in.sock";

  const std::string session = newSession();
  start(session, {spec(tunnel::Remote, "127.0.0.1:0:127.0.0.1:" + std::to_string(port)),
                  spec(tunnel::Local, localListen + ":" + serverSide),
                  spec(tunnel::Remote, serverListen + ":" + localTarget)});
  const auto addrs = tunnel_->Addrs();
  ASSERT_EQ(addrs.size(), 3u);
  ASSERT_EQ(addrs[0].rfind("127.0.0.1:", 0), 0u) << addrs[0];
  EXPECT_NE(addrs[0], "127.0.0.1:0");
  EXPECT_EQ(addrs[1], localListen);
  EXPECT_EQ(addrs[2], serverListen);
  startRun();

  EXPECT_EQ(roundTrip(addrs[0], "over tcp"), "over tcp") << log_->dump();
  EXPECT_EQ(roundTrip(localListen, "local socket to server socket"), "local socket to server socket");
  EXPECT_EQ(roundTrip(serverListen, "server socket to local socket"), "server socket to local socket");
  // Two connections at once on one forward are two streams.
  std::string a, b;
  std::thread ta([&] { a = roundTrip(addrs[0], "first"); });
  std::thread tb([&] { b = roundTrip(addrs[0], "second"); });
  ta.join();
  tb.join();
  EXPECT_EQ(a, "first");
  EXPECT_EQ(b, "second");
}

// A requested connection whose local target refuses ends with "connection
// closed" and the dial error; the forward goes on serving.
TEST_F(TunnelProcess, RefusedTargetIsLoggedAndTheForwardGoesOn) {
  startServer("30s");
  const std::string target = dir_ + "/later.sock";
  const std::string session = newSession();
  start(session, {spec(tunnel::Remote, "127.0.0.1:0:" + target)});
  const std::string where = tunnel_->Addrs().at(0);
  startRun();
  EXPECT_EQ(roundTrip(where, "nobody"), "");
  ASSERT_TRUE(log_->waitFor("connection closed")) << log_->dump();
  EXPECT_NE(log_->fields("connection closed").at(0).find("\"err\""), std::string::npos);
  server echoing(listenUnix(target), echo);
  EXPECT_EQ(roundTrip(where, "now"), "now");
}

// ---------------------------------------------------------------- cuts

// A cut inside the reconnect grace resumes the same client: no attach, the
// same blocks, and new connections work.
TEST_F(TunnelProcess, CutWithinGraceResumesTheClient) {
  startServer("60s");
  uint16_t port = 0;
  server target(listenTCP(&port), echo);
  const std::string session = newSession();
  start(session, {spec(tunnel::Local, "0:127.0.0.1:" + std::to_string(port)),
                  spec(tunnel::Remote, "127.0.0.1:0:127.0.0.1:" + std::to_string(port))});
  const auto before = tunnelBlocks(session);
  ASSERT_EQ(before.size(), 2u);
  const auto addrs = tunnel_->Addrs();
  startRun();
  ASSERT_EQ(roundTrip(addrs[0], "one"), "one");

  proxy_->cut();
  ASSERT_TRUE(log_->waitFor("reconnected")) << log_->dump();
  EXPECT_EQ(log_->count("lost the connection to the server; reconnecting"), 1);
  EXPECT_EQ(log_->count("reconnected as a new client"), 0);
  EXPECT_EQ(tunnelBlocks(session), before);
  EXPECT_EQ(tunnel_->Addrs(), addrs);
  EXPECT_EQ(roundTrip(addrs[0], "two"), "two") << log_->dump();
  EXPECT_EQ(roundTrip(addrs[1], "three"), "three") << log_->dump();
}

// Past the grace the server forgets the client: the tunnel attaches as a new
// one, takes its block back, and makes again the block that was closed
// while it was away.
TEST_F(TunnelProcess, CutPastGraceTakesTheBlocksBack) {
  startServer("1s");
  uint16_t port = 0;
  server target(listenTCP(&port), echo);
  const std::string session = newSession();
  start(session, {spec(tunnel::Local, "0:127.0.0.1:" + std::to_string(port)),
                  spec(tunnel::Local, "0:127.0.0.1:" + std::to_string(port))});
  const auto before = tunnelBlocks(session);
  ASSERT_EQ(before.size(), 2u);
  const auto addrs = tunnel_->Addrs();
  startRun();

  const std::string client = tunnel_->cfg.Control->Welcome().Client->ID.String();
  proxy_->cutAndHold();
  ASSERT_TRUE(log_->waitFor("lost the connection to the server; reconnecting")) << log_->dump();
  closeBlockOf(session, before[1]);
  // Past the grace the server lets go of the client; a slow machine may
  // take longer than the grace to get there, so its list is what counts.
  bool forgotten = false;
  for (auto until = std::chrono::steady_clock::now() + 60s; !forgotten && std::chrono::steady_clock::now() < until;) {
    const std::string clients =
        call(*attached_.at(session), "session.list_clients", R"({"session_id":")" + session + R"("})");
    forgotten = !clients.empty() && clients.find(client) == std::string::npos;
    if (!forgotten) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(forgotten) << "the server still lists client " << client;
  proxy_->setDown(false);
  ASSERT_TRUE(log_->waitFor("reconnected as a new client")) << log_->dump();
  ASSERT_TRUE(log_->waitFor("took back the block")) << log_->dump();
  ASSERT_TRUE(log_->waitFor("made the block again")) << log_->dump();
  EXPECT_EQ(log_->count("the forward's block was closed on the server, so the forward stopped"), 0);
  const auto after = tunnelBlocks(session);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_NE(after[1], before[1]);
  EXPECT_EQ(roundTrip(addrs[0], "again"), "again") << log_->dump();
  EXPECT_EQ(roundTrip(addrs[1], "remade"), "remade") << log_->dump();
}

// Within the grace, a block closed while the tunnel was away means its
// forward has ended: the resumed client stops it rather than make another.
TEST_F(TunnelProcess, BlockClosedDuringResumedCutStopsTheForward) {
  startServer("60s");
  uint16_t port = 0;
  server target(listenTCP(&port), echo);
  const std::string session = newSession();
  start(session, {spec(tunnel::Local, "0:127.0.0.1:" + std::to_string(port)),
                  spec(tunnel::Local, "0:127.0.0.1:" + std::to_string(port))});
  const auto before = tunnelBlocks(session);
  ASSERT_EQ(before.size(), 2u);
  const auto addrs = tunnel_->Addrs();
  startRun();

  proxy_->cutAndHold();
  ASSERT_TRUE(log_->waitFor("lost the connection to the server; reconnecting")) << log_->dump();
  closeBlockOf(session, before[1]);
  proxy_->setDown(false);
  ASSERT_TRUE(log_->waitFor("reconnected")) << log_->dump();
  ASSERT_TRUE(log_->waitFor("the forward's block was closed on the server, so the forward stopped")) << log_->dump();
  EXPECT_EQ(log_->count("made the block again"), 0);
  EXPECT_EQ(tunnelBlocks(session), std::vector<std::string>{before[0]});
  EXPECT_EQ(roundTrip(addrs[0], "still"), "still") << log_->dump();
}

// A server restarted behind the proxy is a new process: the client cannot
// be resumed, so the tunnel attaches as a new one and repairs its block.
TEST_F(TunnelProcess, ServerRestartRepairsTheBlock) {
  startServer("30s");
  uint16_t port = 0;
  server target(listenTCP(&port), echo);
  const std::string session = newSession();
  start(session, {spec(tunnel::Local, "0:127.0.0.1:" + std::to_string(port))});
  const auto addrs = tunnel_->Addrs();
  startRun();
  ASSERT_EQ(roundTrip(addrs[0], "before"), "before");

  owner_.reset();
  attached_.clear();
  controls_.clear();
  stopServer();
  startServer("30s");
  ASSERT_TRUE(log_->waitFor("reconnected as a new client", 1, 90s)) << log_->dump();
  // The new server restores the session from its snapshot; its tunnel block
  // comes back with it and is taken back, or, when it did not come back, is
  // made again.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until && log_->count("made the block again") == 0 &&
       log_->count("took back the block") == 0;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(log_->count("made the block again") + log_->count("took back the block"), 1) << log_->dump();
  EXPECT_EQ(roundTrip(addrs[0], "after"), "after") << log_->dump();
}

// A connection made while the proxy is down waits for the link and goes
// through once the proxy passes again.
TEST_F(TunnelProcess, ConnectionDuringCutWaitsForTheLink) {
  startServer("60s");
  uint16_t port = 0;
  server target(listenTCP(&port), echo);
  const std::string session = newSession();
  start(session, {spec(tunnel::Local, "0:127.0.0.1:" + std::to_string(port))});
  const auto addrs = tunnel_->Addrs();
  startRun();

  proxy_->cutAndHold();
  ASSERT_TRUE(log_->waitFor("lost the connection to the server; reconnecting")) << log_->dump();
  std::string back;
  std::thread waiting([&] { back = roundTrip(addrs[0], "patient"); });
  std::this_thread::sleep_for(1s);
  proxy_->setDown(false);
  waiting.join();
  EXPECT_EQ(back, "patient") << log_->dump();
}

// ... and is refused once the relay's open limit passes without a link.
TEST_F(TunnelProcess, ConnectionDuringLongCutIsRefused) {
  startServer("120s");
  uint16_t port = 0;
  server target(listenTCP(&port), echo);
  const std::string session = newSession();
  start(session, {spec(tunnel::Local, "0:127.0.0.1:" + std::to_string(port))});
  const auto addrs = tunnel_->Addrs();
  startRun();

  proxy_->cutAndHold();
  ASSERT_TRUE(log_->waitFor("lost the connection to the server; reconnecting")) << log_->dump();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(roundTrip(addrs[0], "too late"), "");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 29s);
  EXPECT_EQ(target.accepted(), 0);
  proxy_->setDown(false);
  ASSERT_TRUE(log_->waitFor("reconnected")) << log_->dump();
  EXPECT_EQ(roundTrip(addrs[0], "in time"), "in time") << log_->dump();
}

// ---------------------------------------------------------------- endings

// Another client closes one forward's block: that forward stops and its
// listener closes, the other carries on; when the last stops Run ends with
// no error. A session destroyed elsewhere changes nothing.
TEST_F(TunnelProcess, ForwardsStopWhenTheirBlocksCloseElsewhere) {
  startServer("30s");
  uint16_t port = 0;
  server target(listenTCP(&port), echo);
  const std::string session = newSession();
  const std::string bystander = newSession("other");
  start(session, {spec(tunnel::Local, "0:127.0.0.1:" + std::to_string(port)),
                  spec(tunnel::Local, "0:127.0.0.1:" + std::to_string(port))});
  const auto addrs = tunnel_->Addrs();
  const auto blocks = tunnelBlocks(session);
  ASSERT_EQ(blocks.size(), 2u);
  startRun();

  call(*attached_.at(bystander), "session.destroy", R"({"session_id":")" + bystander + R"("})");
  EXPECT_EQ(roundTrip(addrs[0], "still"), "still");

  closeBlockOf(session, blocks[0]);
  ASSERT_TRUE(log_->waitFor("the forward's block was closed on the server, so the forward stopped")) << log_->dump();
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    int fd = dial(addrs[0]);
    if (fd < 0) break;
    ::close(fd);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(dial(addrs[0]), 0) << "the stopped forward still listens";
  EXPECT_EQ(roundTrip(addrs[1], "other"), "other");
  EXPECT_FALSE(runDone_->IsClosed());

  closeBlockOf(session, blocks[1]);
  ASSERT_TRUE(runEnded()) << log_->dump();
  runner_.join();
  EXPECT_FALSE(runErr_) << runErr_.message();
  EXPECT_FALSE(tunnel_->Close({}));
}

TEST_F(TunnelProcess, DestroyedSessionEndsRunAsGone) {
  startServer("30s");
  uint16_t port = 0;
  server target(listenTCP(&port), echo);
  const std::string session = newSession();
  start(session, {spec(tunnel::Local, "0:127.0.0.1:" + std::to_string(port))});
  startRun();
  call(*attached_.at(session), "session.destroy", R"({"session_id":")" + session + R"("})");
  ASSERT_TRUE(runEnded()) << log_->dump();
  runner_.join();
  EXPECT_EQ(runErr_.message(), "the session is gone");
  EXPECT_TRUE(base::Is(runErr_, apiclient::ErrSessionGone));
  // Nothing is left to close, and nothing is warned about.
  EXPECT_FALSE(tunnel_->Close({}));
  EXPECT_EQ(log_->count("the tunnel block may still be running; close it with jov block close"), 0);
}

// ---------------------------------------------------------------- close

TEST_F(TunnelProcess, CloseTakesEveryBlockDown) {
  startServer("30s");
  uint16_t port = 0;
  server target(listenTCP(&port), echo);
  const std::string session = newSession();
  start(session, {spec(tunnel::Local, "0:127.0.0.1:" + std::to_string(port)),
                  spec(tunnel::Remote, "127.0.0.1:0:127.0.0.1:" + std::to_string(port))});
  const auto blocks = tunnelBlocks(session);
  ASSERT_EQ(blocks.size(), 2u);
  // One of them already gone counts as closed.
  closeBlockOf(session, blocks[1]);
  EXPECT_FALSE(tunnel_->Close({})) << log_->dump();
  EXPECT_TRUE(tunnelBlocks(session).empty());
  EXPECT_EQ(log_->count("the tunnel block may still be running; close it with jov block close"), 0);
}

// Unreachable: every try fails until the context ends; then each block is
// warned about.
TEST_F(TunnelProcess, CloseWithTheServerUnreachableWarnsAboutEachBlock) {
  startServer("30s");
  uint16_t port = 0;
  server target(listenTCP(&port), echo);
  const std::string session = newSession();
  start(session, {spec(tunnel::Local, "0:127.0.0.1:" + std::to_string(port)),
                  spec(tunnel::Local, "0:127.0.0.1:" + std::to_string(port))});
  proxy_->cutAndHold();
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until && !tunnel_->cfg.Control->Done().IsClosed();) {
    std::this_thread::sleep_for(10ms);
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 2s);
  base::Error err = tunnel_->Close(ctx);
  cancel();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("closing the tunnel: could not reach the server: ", 0), 0u) << err.message();
  EXPECT_EQ(log_->count("the tunnel block may still be running; close it with jov block close"), 2);
  EXPECT_EQ(tunnelBlocks(session).size(), 2u);
}

// A request path that fails one block.close without an answer: the other
// block still closes, and the one failure is returned and warned about.
// It becomes the client's own request path, so it holds the client weakly:
// a strong hold would keep both alive for good.
class failOneClose final : public apiclient::Invoker {
 public:
  failOneClose(std::shared_ptr<apiclient::ControlClient> c, std::string block)
      : c_(std::move(c)), block_(std::move(block)) {}
  base::Result<std::string> InvokeRaw(const base::Context& ctx, std::string_view method,
                                      std::string_view args) override {
    if (method == "block.close" && args.find(block_) != std::string_view::npos) {
      return base::Unexpected(base::New("the request path broke"));
    }
    auto c = c_.lock();
    if (!c) return base::Unexpected(base::New("the control client is gone"));
    return c->InvokeRaw(ctx, method, args);
  }

 private:
  std::weak_ptr<apiclient::ControlClient> c_;
  std::string block_;
};

TEST_F(TunnelProcess, CloseReturnsTheOneFailureAndClosesTheRest) {
  startServer("30s");
  uint16_t port = 0;
  server target(listenTCP(&port), echo);
  const std::string session = newSession();
  start(session, {spec(tunnel::Local, "0:127.0.0.1:" + std::to_string(port)),
                  spec(tunnel::Local, "0:127.0.0.1:" + std::to_string(port))});
  const auto blocks = tunnelBlocks(session);
  ASSERT_EQ(blocks.size(), 2u);
  auto control = tunnel_->cfg.Control;
  control->SetAPI(apiclient::API(std::make_shared<failOneClose>(control, blocks[0])));
  base::Error err = tunnel_->Close({});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("closing the block for -L 127.0.0.1:0:127.0.0.1:", 0), 0u) << err.message();
  EXPECT_NE(err.message().find("the request path broke"), std::string::npos);
  EXPECT_EQ(tunnelBlocks(session), std::vector<std::string>{blocks[0]});
  EXPECT_EQ(log_->count("the tunnel block may still be running; close it with jov block close"), 1);
}

// ---------------------------------------------------------------- ssh agent

// This machine's agent, forwarded into a session: ssh-add -l in one of its
// terminals lists the agent's key.
TEST_F(TunnelProcess, AgentForwardReachesTheSessionsTerminals) {
  const std::string agentSock = dir_ + "/agent.sock";
  const std::string fp = startAgent(agentSock, "laptop");
  ASSERT_EQ(fp.rfind("SHA256:", 0), 0u) << fp;
  startServer("30s");
  const std::string session = newSession();
  const std::string term = newTerminal(session);
  ASSERT_FALSE(term.empty());
  auto agent = tunnel::AgentSpec(agentSock);
  ASSERT_TRUE(agent.has_value()) << agent.error().message();
  start(session, {*agent});
  startRun();
  EXPECT_TRUE(typeAndSee(term, "ssh-add -l; echo listed-$((40+2))", "listed-42"));
  EXPECT_NE(jov({"block", "call", "-b", term, "format"}).find(fp), std::string::npos) << log_->dump();
}

// Started with the SSH_AUTH_SOCK of one of the session's own terminals, the
// forward would lead back to itself; it dials the server's own agent.
TEST_F(TunnelProcess, AgentForwardFromTheSessionsOwnTerminalUsesTheServersAgent) {
  const std::string serverAgent = dir_ + "/server-agent.sock";
  const std::string fp = startAgent(serverAgent, "server");
  startServer("30s", {"SSH_AUTH_SOCK=" + serverAgent});
  const std::string session = newSession();
  const std::string term = newTerminal(session);
  ASSERT_FALSE(term.empty());
  ASSERT_TRUE(typeAndSee(term, "echo sock=$SSH_AUTH_SOCK=end", "=end"));
  const std::string screen = jov({"block", "call", "-b", term, "format"});
  const auto from = screen.rfind("sock=/") + 5;
  const std::string link = screen.substr(from, screen.find("=end", from) - from);
  ASSERT_FALSE(link.empty()) << screen;
  ASSERT_NE(link, serverAgent);

  auto agent = tunnel::AgentSpec(link);
  ASSERT_TRUE(agent.has_value()) << agent.error().message();
  start(session, {*agent});
  startRun();
  EXPECT_TRUE(typeAndSee(term, "clear; ssh-add -l; echo listed-$((40+3))", "listed-43"));
  EXPECT_NE(jov({"block", "call", "-b", term, "format"}).find(fp), std::string::npos) << log_->dump();
  EXPECT_EQ(log_->count("refusing a connection"), 0) << log_->dump();
  // The relay's own records, written through the tunnel's logger, name the
  // server's agent as the target and carry the forward and the peer.
  EXPECT_TRUE(log_->has("relay dialed target", "\"target\":\"" + serverAgent + "\"")) << log_->dump();
  EXPECT_TRUE(log_->has("relay dialed target", "\"forward\":\"-R ssh-agent:" + link + "\"")) << log_->dump();
}

// ---------------------------------------------------------------- start

TEST_F(TunnelProcess, StartFailures) {
  startServer("30s");
  const std::string session = newSession();
  {
    auto t = tunnel::Tunnel::Start({}, tunnel::Config{});
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), "tunnel: no forwards");
  }
  // The second forward cannot bind: the first one's listener is closed and
  // no block is made.
  {
    uint16_t taken = 0;
    int busy = listenTCP(&taken);
    ASSERT_GE(busy, 0);
    auto t = tunnel::Tunnel::Start({}, config(session, {spec(tunnel::Local, "0:127.0.0.1:80"),
                                                        spec(tunnel::Local, std::to_string(taken) + ":127.0.0.1:80")}));
    ::close(busy);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message().rfind("listening for -L 127.0.0.1:" + std::to_string(taken) + ":127.0.0.1:80: ", 0),
              0u)
        << t.error().message();
    EXPECT_TRUE(tunnelBlocks(session).empty());
  }
  // A session destroyed after the connection and before the start.
  {
    tunnel::Config cfg = config(session, {spec(tunnel::Local, "0:127.0.0.1:80")});
    call(*attached_.at(session), "session.destroy", R"({"session_id":")" + session + R"("})");
    auto t = tunnel::Tunnel::Start({}, std::move(cfg));
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), "the session is gone");
    EXPECT_TRUE(base::Is(t.error(), apiclient::ErrSessionGone));
  }
}

// ---------------------------------------------------------------- back-off

// With the proxy down every reconnection fails at once; the waits between
// tries run on the tunnel's clock: 0.5, 1, 2, 4, 8, then 10 s each time. An
// interrupt during a wait ends Run without an error.
TEST_F(TunnelProcess, ReconnectBacksOffOnTheTunnelClock) {
  startServer("60s");
  uint16_t port = 0;
  server target(listenTCP(&port), echo);
  const std::string session = newSession();
  base::FakeClock clock;
  tunnel::Config cfg = config(session, {spec(tunnel::Local, "0:127.0.0.1:" + std::to_string(port))});
  cfg.Clock = &clock;
  auto t = tunnel::Tunnel::Start({}, std::move(cfg));
  ASSERT_TRUE(t.has_value()) << t.error().message();
  tunnel_ = std::move(*t);
  startRun();

  proxy_->cutAndHold();
  const std::vector<std::string> want = {"500000000", "1000000000", "1000000000", "1000000000", "1000000000"};
  const std::vector<std::chrono::nanoseconds> waits = {500ms, 1s, 1s, 1s, 1s};
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(log_->waitFor("could not reconnect", int(i) + 1)) << log_->dump();
    // The wait has begun once the clock has a sleeper; a tick short of it
    // brings no new try.
    ASSERT_TRUE(clock.BlockUntilFor(1, 30s));
    clock.Advance(waits[i] - 1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log_->count("could not reconnect"), int(i) + 1) << "tried again before " << want[i];
    clock.Advance(1ms);
  }
  const auto tries = log_->fields("could not reconnect");
  for (size_t i = 0; i < want.size(); ++i) {
    const std::string field = "\"retry\":" + want[i];
    const size_t at = tries.at(i).find(field);
    ASSERT_NE(at, std::string::npos) << tries.at(i);
    const size_t end = at + field.size();
    EXPECT_TRUE(end == tries[i].size() || tries[i][end] == ',') << tries.at(i);
  }
  ASSERT_TRUE(log_->waitFor("could not reconnect", int(want.size()) + 1)) << log_->dump();
  ASSERT_TRUE(clock.BlockUntilFor(1, 30s));
  runCancel_();
  ASSERT_TRUE(runEnded()) << log_->dump();
  runner_.join();
  EXPECT_FALSE(runErr_) << runErr_.message();
}

}  // namespace
