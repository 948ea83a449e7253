// A real HTTP server on a fresh Unix socket in front of the fake server
// object, with its log captured at debug level, for the route tests.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>


#include "base/log.h"
#include "internal/httpserver/httpserver.h"
#include "internal/server/http/http.h"
#include "internal/server/httptransport/httptransport.h"
#include "internal/server/lifecycle/endpoint.h"
#include "internal/server/lifecycle/unixlisten.h"
#include "internal/server/servertest/http_fakes.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/http.h"

namespace internal::server::http::routestest {

// Every log line, kept.
struct LogCapture {
  // Guards lines: the server's threads append while the test reads.
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink keeps a pointer to this capture, so the capture must outlive the loggers made from it
  // and must not move.
  base::Logger logger(base::Level level = base::Level::kDebug) {
    base::LoggerOptions o;
    o.sink = base::FuncSink([this](std::string_view line) {
      std::lock_guard l(mu);
      lines.emplace_back(line);
    });
    o.timestamps = false;
    o.level = level;
    return base::Logger(o);
  }
  // Returns a copy, so callers search without holding the lock and the server can go on logging.
  std::vector<std::string> snapshot() {
    std::lock_guard l(mu);
    return lines;
  }
  // The lines holding every one of parts.
  std::vector<std::string> matching(std::initializer_list<std::string_view> parts) {
    std::vector<std::string> out;
    for (const auto& l : snapshot()) {
      bool all = true;
      // Parts are plain substrings and may stand in any order; with no parts, every line matches.
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }
  // Looks every 5 ms, because the line may be written after the client has its answer. The
  // deadline is checked before each look, so a wait of zero returns false without looking.
  bool waitFor(std::initializer_list<std::string_view> parts, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      if (!matching(parts).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

// Gives the lifecycle listener the interface the HTTP server accepts from, and owns it.
class netListenerAdapter final : public httpserver::Listener {
 public:
  explicit netListenerAdapter(std::unique_ptr<lifecycle::NetListener> l) : l_(std::move(l)) {}
  base::Result<base::Fd> Accept(const base::Context& ctx) override { return l_->Accept(ctx); }
  base::Error Close() override { return l_->Close(); }

 private:
  std::unique_ptr<lifecycle::NetListener> l_;
};

struct RoutesOptions {
  std::vector<std::string> originPatterns;
  keepalive::Schedule keepalive;
  base::Level level = base::Level::kDebug;
  // Replaces the Unix listener's identification when set.
  std::shared_ptr<const httptransport::Identifier> identifier;
  std::function<base::Context(const base::Context&)> controlOpened;
  std::function<void(const base::Context&)> controlClosed;
  // The accepted sockets' send buffer in bytes instead of the listener's
  // (0: the listener's). The listener's is megabytes, so filling it and
  // draining it again takes a loaded machine seconds; a test of a client
  // that stops reading needs its writes to back up after a few pieces.
  int sendBuffer = 0;
};

// The constructor returns with the socket listening and the serving thread started, so a test can
// connect at once. A setup step that fails throws, and the destructor stops the server before it
// removes the directory.
class RoutesServer {
 public:
  explicit RoutesServer(compat::Registry history = servertest::renameHistory(), RoutesOptions o = {})
      : api(std::make_shared<servertest::FakeHTTPAPI>(std::move(history))) {
    // An array and not a literal, because mkdtemp writes the chosen name over the X's.
    char tmpl[] = "/tmp/jov-routes-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    path = dir + "/s.sock";
    auto ep = lifecycle::ParseListenEndpoint(path);
    if (!ep) throw std::runtime_error(ep.error().message());
    listener = std::make_shared<lifecycle::unixListener>(*ep, 0600);
    // Listening starts here, before the thread exists; a client that connects early waits in the
    // socket's queue until Serve accepts it.
    auto nl = listener->Listen(base::Background(), base::Logger());
    if (!nl) throw std::runtime_error(nl.error().message());
    srv = NewConfig({.API = api,
                     .WebSocketOriginPatterns = o.originPatterns,
                     .Logger = log.logger(o.level),
                     .Context = runCtx.ctx,
                     .ControlOpened = o.controlOpened,
                     .ControlClosed = o.controlClosed,
                     .Keepalive = o.keepalive});
    std::shared_ptr<const httptransport::Identifier> id = o.identifier ? o.identifier : IdentifierOf(listener);
    auto ul = listener;
    int sendBuffer = o.sendBuffer;
    hs = std::make_unique<httpserver::Server>(httpserver::Config{
        .Handler = srv->Handler(),
        .ConnContext = [ul, id, sendBuffer](const base::Context& ctx, const base::Fd& fd) {
          // The listener's Accept sees the connection first, and the identifier is then added to
          // the context it returns.
          base::Context c = httptransport::WithIdentifier(ul->Accept(ctx, fd), id);
          // Set after the listener's Accept, so a size chosen there is replaced.
          if (sendBuffer > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
          return c;
        }});
    auto l = std::make_shared<netListenerAdapter>(std::move(*nl));
    // The thread uses hs through this, so hs must stay in place until the thread is joined.
    served = std::thread([this, l] { (void)hs->Serve(l); });
  }
  // The order matters: cancelling ends the context given to the server, Close makes Serve return,
  // and without that join would wait forever. Only after the join may hs be destroyed and the
  // directory removed.
  ~RoutesServer() {
    runCtx.cancel();
    (void)hs->Close();
    served.join();
    hs.reset();
    std::filesystem::remove_all(dir);
  }

  sdk::apiclient::Client client() const {
    return *sdk::apiclient::NewConfig({.HTTPClient = sdk::apiclient::UnixSocketHTTPClient(path)});
  }
  // A bare connected socket, for tests that write their own bytes or stop reading. The caller owns
  // the descriptor and closes it; -1 means the connection failed.
  int dial() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the copied path ends in a null byte as long as it is shorter than sun_path.
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Declared first and so destroyed last, since the server's logger writes into it.
  LogCapture log;
  std::string dir, path;
  std::shared_ptr<servertest::FakeHTTPAPI> api;
  std::shared_ptr<lifecycle::unixListener> listener;
  base::Cancelable runCtx = base::WithCancel(base::Background());
  std::shared_ptr<Server> srv;
  std::unique_ptr<httpserver::Server> hs;
  std::thread served;
};

}  // namespace internal::server::http::routestest
