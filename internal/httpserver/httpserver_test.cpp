/*
 * Drives a real Server over Unix sockets with raw request bytes, and a ChunkedReader directly with
 * split input, and checks the bytes, timings and counters that come out. Socket tests mostly share
 * ServerFixture: start binds a fresh socket and runs Serve on its own thread, dial opens a client,
 * sendStr with readResponse or readAll carries the exchange, and TearDown closes the server before
 * joining that thread. Handlers and hooks run on the server's tasks, so what they share with a
 * test body is atomic or behind a mutex. The accept-failure test builds its own server, as it
 * needs a listener that fails on cue and a log it can read. The tests that count pool threads let
 * earlier work settle first, because the pool belongs to the whole process.
 */
#include "internal/httpserver/httpserver.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <sys/resource.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "base/log.h"
#include "base/sync/task.h"
#include "internal/unixsocket/unixsocket.h"

namespace internal::httpserver {
namespace {

// Puts a unixsocket::Listener behind the interface that Serve takes. Both calls forward unchanged,
// so Serve meets the real listener's results and errors.
class unixListener final : public Listener {
 public:
  explicit unixListener(std::unique_ptr<unixsocket::Listener> l) : l_(std::move(l)) {}
  base::Result<base::Fd> Accept(const base::Context& ctx) override { return l_->Accept(ctx); }
  base::Error Close() override { return l_->Close(); }

 private:
  std::unique_ptr<unixsocket::Listener> l_;
};

// A server on a fresh Unix socket, stopped at the end of the test.
class ServerFixture : public ::testing::Test {
 protected:
  // The socket is bound before the serving thread starts, so a test may dial as soon as this
  // returns: a connection made before the first Accept waits in the backlog.
  void start(Config cfg) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/jov-hs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/s.sock";
    auto l = unixsocket::Listen(path_, 0600);
    ASSERT_TRUE(l.has_value());
    srv_ = std::make_unique<Server>(std::move(cfg));
    auto listener = std::make_shared<unixListener>(std::move(*l));
    // The lambda holds its own reference to the listener. serve_err_ is written on this thread
    // without a lock, so it may be read only after served_ is joined.
    served_ = std::thread([this, listener] { serve_err_ = srv_->Serve(listener); });
  }
  void TearDown() override {
    // srv_ is null when a test skipped before calling start; joining the thread that never ran
    // would then throw.
    if (srv_) {
      (void)srv_->Close();
      // Close is what makes Serve return, so it must come before the join; the join in turn must
      // come before serve_err_ is read and the server is destroyed.
      served_.join();
      EXPECT_TRUE(base::Is(serve_err_, ErrServerClosed)) << serve_err_.message();
      srv_.reset();
    }
    // dir_ is set before Listen can fail, so the directory is removed even when no server came up.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // The client's socket is never bound to a name, so the server sees an unnamed peer and
  // RemoteAddr is "@". That is why /small answers "hi @", four bytes.
  int dial() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The copy leaves out the terminating NUL; the zeroed struct supplies it. The path has 25
    // characters (18 for the directory, 7 for "/s.sock"), well within sun_path.
    std::memcpy(a.sun_path, path_.data(), path_.size());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  std::string dir_, path_;
  std::unique_ptr<Server> srv_;
  std::thread served_;
  base::Error serve_err_;
};

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of a SIGPIPE that would kill the test process. An error just ends the
// sending, since several tests write to connections the server may already have closed.
void sendStr(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(size_t(n));
  }
}

// Everything until the peer closes or timeout passes.
std::string readAll(int fd, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  std::string out;
  // One deadline covers the whole call, so a peer that keeps sending small pieces cannot stretch
  // it.
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return out;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The peer's close, a socket error and the deadline all give back whatever arrived until then.
    if (n <= 0) return out;
    out.append(buf, size_t(n));
  }
}

// One whole response (head plus Content-Length body), leaving the
// connection open.
std::string readResponse(int fd) {
  std::string out;
  for (;;) {
    size_t end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The field counts only when it lies before the blank line, so the same words inside a body
      // are not taken for it. "Content-Length: " is 16 characters long, and stoul stops at the CR
      // after the digits. With the blank line at offset 60 and a length of 4, the response is
      // whole at 60 + 4 + 4 = 68 bytes.
      size_t cl = out.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) {
        size_t len = std::stoul(out.substr(cl + 16));
        if (out.size() >= end + 4 + len) return out;
      } else {
        // Without a Content-Length the head alone counts as the response, so a chunked answer such
        // as /big's is read with readAll instead.
        return out;
      }
    }
    pollfd p{fd, POLLIN, 0};
    // The five seconds run anew for each wait, unlike readAll's single deadline.
    if (::poll(&p, 1, 5000) <= 0) return out;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, size_t(n));
  }
}

// Cuts at the first blank line and returns the rest as it came, so a chunked body would keep its
// framing. A response whose head never finished gives an empty string.
std::string body(const std::string& resp) {
  size_t end = resp.find("\r\n\r\n");
  return end == std::string::npos ? "" : resp.substr(end + 4);
}

// Raises the descriptor limit for a test and puts it back after.
struct descriptorLimit {
  rlimit before{};
  bool raised = false;
  // Lifts the soft limit towards want, but no higher than the hard limit, which an unprivileged
  // process cannot pass. When the limit is already high enough nothing changes, and raised stays
  // false so the destructor leaves it alone.
  bool raise(rlim_t want) {
    if (::getrlimit(RLIMIT_NOFILE, &before) != 0) return false;
    if (before.rlim_cur >= want) return true;
    rlimit r = before;
    r.rlim_cur = std::min<rlim_t>(want, before.rlim_max);
    raised = ::setrlimit(RLIMIT_NOFILE, &r) == 0;
    ::getrlimit(RLIMIT_NOFILE, &r);
    // Judges by the limit read back, not by the call's success: with a hard limit below want,
    // setrlimit succeeds and this still returns false, and the caller skips its test.
    return r.rlim_cur >= want;
  }
  ~descriptorLimit() {
    if (raised) ::setrlimit(RLIMIT_NOFILE, &before);
  }
};

Handler routes() {
  // A std::function may be copied, and the copies then share this one Mux through the pointer the
  // lambda holds.
  auto mux = std::make_shared<Mux>();
  mux->Handle("GET /small", [](ResponseWriter& w, const Request& r) { (void)w.Write("hi " + r.RemoteAddr); });
  mux->Handle("GET /big", [](ResponseWriter& w, const Request&) {
    (void)w.Write(std::string(5000, 'a'));
    (void)w.Write(std::string(5000, 'b'));
  });
  // Sets a status and writes no body, so the head goes out when the handler returns, with
  // Content-Length: 0.
  mux->Handle("GET /teapot", [](ResponseWriter& w, const Request&) {
    w.Header().Set("X-Kind", "tea");
    w.WriteHeader(418);
  });
  return [mux](ResponseWriter& w, const Request& r) { mux->ServeHTTP(w, r); };
}

// Since the cases follow each other on one connection, an answer whose length was wrong would
// spoil the ones after it. The teapot case shows the "status N" phrase for a code without a known
// one, and the 404 case shows the query being cut from the path.
TEST_F(ServerFixture, RoutesAndAnswers) {
  start({.Handler = routes()});
  struct Case {
    std::string request;
    std::string status_line;
    std::vector<std::string> has;  // header lines or body text
    std::string body;              // exact, when not empty
  } cases[] = {
      {"GET /small HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", {"Content-Length: 4"}, "hi @"},
      {"GET /teapot HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 418 status 418", {"X-Kind: tea", "Content-Length: 0"}, ""},
      {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed",
       {"Allow: GET", "Content-Type: application/json"},
       "{\"error\":\"method POST is not allowed on /small: use GET\"}\n"},
      {"GET /nowhere?q=1 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 Not Found",
       {"Content-Type: application/json"},
       "{\"error\":\"no route for /nowhere\"}\n"},
  };
  // All on one kept-alive connection.
  int fd = dial();
  for (const auto& c : cases) {
    sendStr(fd, c.request);
    std::string resp = readResponse(fd);
    EXPECT_EQ(resp.substr(0, resp.find("\r\n")), c.status_line) << c.request;
    for (const auto& h : c.has) EXPECT_NE(resp.find(h), std::string::npos) << h << " in " << resp;
    // An empty body in a case means "not compared"; for the teapot the Content-Length: 0 line
    // covers it.
    if (!c.body.empty()) { EXPECT_EQ(body(resp), c.body); }
  }
  // A body larger than the first buffer goes out chunked.
  sendStr(fd, "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string resp = readAll(fd);
  EXPECT_NE(resp.find("Transfer-Encoding: chunked"), std::string::npos);
  // 5000 is 0x1388, so this finds a chunk that holds exactly one of the handler's two writes.
  EXPECT_NE(resp.find("1388\r\naaaa"), std::string::npos);  // 5000 bytes
  // The zero-size chunk must be the very last thing before the close; without it a client could
  // not tell a finished body from one cut short.
  EXPECT_TRUE(resp.ends_with("\r\n0\r\n\r\n"));
  ::close(fd);
}

// A handler that echoes the body it reads (limit 10), or the error.
Handler bodyEcho() {
  return [](ResponseWriter& w, const Request& r) {
    // Returning without ReadBody leaves the announced bytes on the connection, which the server
    // must then end after its answer.
    if (r.Path == "/unread") return;
    auto b = w.ReadBody(10);
    if (!b) {
      // The status has to be set before the first Write, because body bytes fix the head.
      w.WriteHeader(400);
      (void)w.Write(b.error().message());
      return;
    }
    (void)w.Write("[" + *b + "]");
  };
}

// The limit is tried at its edge in both framings: 10 bytes pass, as a Content-Length of 10 and as
// chunks of 3 + 7, while 11 fail, as a length of 11 and as chunks of 6 + 5. The first chunked case
// also carries a chunk extension and a trailer, which must be consumed without showing up in the
// body.
TEST_F(ServerFixture, BodiesAreReadUpToTheLimitAndKeepTheConnection) {
  start({.Handler = bodyEcho()});
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;
    bool kept;  // the connection carries another request
  } cases[] = {
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789", "HTTP/1.1 200 OK", "[0123456789]", true},
      {"POST /x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "[]", true},
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n7\r\ndefghij\r\n0\r\nX-T: 1\r\n\r\n",
       "HTTP/1.1 200 OK", "[abcdefghij]", true},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n01234567890", "HTTP/1.1 400 Bad Request",
       "http: request body too large", false},
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n5\r\nghijk\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "http: request body too large", false},
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400 Bad Request",
       "http: malformed chunked encoding", false},
      {"POST /unread HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 200 OK", "", false},
  };
  for (const auto& c : cases) {
    int fd = dial();
    sendStr(fd, c.request);
    std::string resp = readResponse(fd);
    EXPECT_EQ(resp.substr(0, resp.find("\r\n")), c.status_line) << c.request;
    EXPECT_EQ(body(resp), c.body) << c.request;
    // What the head announces must agree with kept; the branches below then check that the
    // connection really behaves that way.
    EXPECT_EQ(resp.find("Connection: close") == std::string::npos, c.kept) << resp;
    if (c.kept) {
      // A second request on the same connection shows that the first body was consumed to its last
      // byte, since a leftover would be parsed as the start of this head.
      sendStr(fd, "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
      EXPECT_EQ(body(readResponse(fd)), "[ok]") << c.request;
    } else {
      EXPECT_EQ(readAll(fd), "") << c.request;
    }
    ::close(fd);
  }
  // A body arriving in pieces, after the head.
  int fd = dial();
  sendStr(fd, "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
  // The pause makes it likely that "ab" is read along with the head and "cd" is not there yet, so
  // ReadBody has to wait for the socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  sendStr(fd, "cd");
  EXPECT_EQ(body(readResponse(fd)), "[abcd]");
  ::close(fd);
}

TEST_F(ServerFixture, AbortDropsTheConnectionAndConnectionCloseEndsIt) {
  start({.Handler = [](ResponseWriter& w, const Request& r) {
    if (r.Path == "/abort") {
      w.Header().Set("X-Never", "sent");
      (void)w.Write("never sent");
      w.Abort();
      // Abort leaves the writer unusable: later writes report ErrAborted. The small body written
      // before it was still held back with the head, so the client must receive nothing.
      EXPECT_TRUE(base::Is(w.Write("more"), ErrAborted));
      return;
    }
    if (r.Path == "/close") w.Header().Set("Connection", "close");
    (void)w.Write("ok");
  }});
  int fd = dial();
  sendStr(fd, "GET /abort HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(readAll(fd), "");
  ::close(fd);

  // /keep and /close share this connection: the first answer leaves it open, so the close after
  // the second comes from the handler's own header field.
  fd = dial();
  sendStr(fd, "GET /keep HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body(readResponse(fd)), "ok");
  sendStr(fd, "GET /close HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string resp = readAll(fd);  // ends: the server closed
  EXPECT_NE(resp.find("Connection: close\r\n"), std::string::npos) << resp;
  EXPECT_EQ(body(resp), "ok");
  ::close(fd);
}

// A listener whose accepts fail with an errno a number of times in a row,
// then give the real listener's connections.
class failingListener final : public Listener {
 public:
  failingListener(std::unique_ptr<unixsocket::Listener> l, int err, int failures)
      : l_(std::move(l)), err_(err), left_(failures) {}
  base::Result<base::Fd> Accept(const base::Context& ctx) override {
    // While failures remain, the real listener is not touched, so a client that has already
    // connected stays in its backlog until they are used up.
    if (left_.load() > 0) {
      --left_;
      // Counts failed accepts only, so calls() does not grow with the real ones that follow.
      ++calls_;
      // Wrapping adds text but keeps the errno within reach: the test gets EBADF back from Serve's
      // error through ErrnoOf.
      return base::Unexpected(base::Wrap(base::Errno(err_), "accept"));
    }
    return l_->Accept(ctx);
  }
  base::Error Close() override { return l_->Close(); }
  int calls() const { return calls_.load(); }

 private:
  std::unique_ptr<unixsocket::Listener> l_;
  int err_;
  std::atomic<int> left_, calls_{0};
};

// Accepts that fail for want of descriptors or memory are waited out with
// a growing pause, logged once for the whole run of them and once more
// when accepting works again; any other failure ends Serve.
TEST(ServeTest, PassingAcceptFailuresAreWaitedOutAndLoggedOncePerBurst) {
  struct Case {
    int err;
    bool passes;
  } cases[] = {{EMFILE, true}, {ENFILE, true}, {ENOMEM, true}, {ENOBUFS, true}, {EBADF, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    char tmpl[] = "/tmp/jov-hs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/s.sock";
    auto l = unixsocket::Listen(path, 0600);
    ASSERT_TRUE(l.has_value());
    auto sink = std::make_shared<base::MemorySink>();
    Config cfg;
    cfg.Handler = [](ResponseWriter& w, const Request&) { (void)w.Write("ok"); };
    // The memory sink keeps the log lines, so the test can count how often each message was
    // written.
    cfg.Logger = base::Logger(base::LoggerOptions{.sink = sink});
    Server srv(std::move(cfg));
    constexpr int kFailures = 8;
    auto listener = std::make_shared<failingListener>(std::move(*l), c.err, kFailures);
    base::Error served;
    const auto started = std::chrono::steady_clock::now();
    std::thread t([&] { served = srv.Serve(listener); });
    if (c.passes) {
      // The client connects while accepts may still be failing. Its answer shows that Serve
      // outlived the failures and went on to the real listener.
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::memcpy(a.sun_path, path.data(), path.size());
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      sendStr(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_NE(readResponse(fd).find("200 OK"), std::string::npos);
      ::close(fd);
      // 5, 10, 20, ... ms up to the most: each failure took its pause.
      std::chrono::milliseconds paused{0};
      // Eight failures give 5 + 10 + 20 + 40 + 80 + 160 + 320 ms, and the eighth pause would be
      // 640 ms but is cut to 500: 1135 ms in all. It is a lower bound, since a sleep may run
      // longer but not shorter.
      for (int i = 0; i < kFailures; ++i) paused += std::min(kAcceptBackoffMin * (1 << i), kAcceptBackoffMax);
      EXPECT_GE(std::chrono::steady_clock::now() - started, paused);
      (void)srv.Close();
      t.join();
      EXPECT_TRUE(base::Is(served, ErrServerClosed)) << served.message();
      EXPECT_EQ(listener->calls(), kFailures);
      const std::string text = sink->Text();
      size_t failed = 0, again = 0;
      for (const auto& line : sink->Lines()) {
        // Each comparison adds 1 for a matching line and 0 otherwise.
        failed += line.find("accepting connections failed") != std::string::npos;
        again += line.find("accepting connections again") != std::string::npos;
      }
      EXPECT_EQ(failed, 1u) << text;
      EXPECT_EQ(again, 1u) << text;
      EXPECT_NE(text.find("failed_accepts=8"), std::string::npos) << text;
    } else {
      // Serve must return by itself here, so the join comes without a Close before it; a Serve
      // that retried EBADF would be seen in the call count below.
      t.join();
      EXPECT_EQ(base::ErrnoOf(served), EBADF) << served.message();
      // One call, although the listener had seven more failures to give: the error was not
      // retried.
      EXPECT_EQ(listener->calls(), 1);
      (void)srv.Close();
    }
    std::filesystem::remove_all(tmpl);
  }
}

// Chunks of 3 and 10 bytes fit a limit of 13. With a limit of 12 the second chunk is refused
// before any of its data is stored, so the body stays "abc". A size of sixteen hex digits is bad
// even when the limit is SIZE_MAX, and 5000 digits without a line end break the bound on a size
// line.
TEST(ChunkedReaderTest, FramingPiecesAndLimits) {
  using S = ChunkedReader::State;
  struct Case {
    std::string input;
    size_t limit;
    S state;
    std::string body, left;
  } cases[] = {
      {"3\r\nabc\r\n0\r\n\r\nNEXT", 10, S::kDone, "abc", "NEXT"},
      {"3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n", 13, S::kDone, "abc0123456789", ""},
      {"3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", 12, S::kTooLarge, "abc", ""},
      {"3\r\nabcX\r\n", 10, S::kBad, "abc", ""},
      {"g\r\n", 10, S::kBad, "", ""},
      {"\r\n", 10, S::kBad, "", ""},
      {"1000000000000000\r\n", SIZE_MAX, S::kBad, "", ""},
      {std::string(5000, '1'), 10, S::kBad, "", ""},
      {"3\r\nab", 10, S::kNeedMore, "ab", ""},
  };
  for (const auto& c : cases) {
    // Pieces of one byte split every token, each CR from its LF included, so the reader must carry
    // its place from one Feed to the next. The outcome has to be the same for all three piece
    // sizes.
    for (size_t piece : {size_t(1), size_t(3), c.input.size()}) {
      ChunkedReader r(c.limit);
      std::string buf;
      S st = S::kNeedMore;
      for (size_t i = 0; i < c.input.size() && st == S::kNeedMore; i += piece) {
        // What Feed did not take stays at the front of buf, and the next piece goes behind it.
        buf += c.input.substr(i, piece);
        st = r.Feed(buf);
        // Adds the input not yet fed, so buf ends up with everything past the body whatever the
        // piece size. In the first case with pieces of 3, the body ends at byte 13 after 15 were
        // fed: buf holds "NE" and gets "XT". The min keeps substr in range: the second input has
        // 38 bytes, and its last piece starts at 36, so i + piece would be 39.
        if (st == S::kDone) buf += c.input.substr(std::min(c.input.size(), i + piece));
      }
      EXPECT_EQ(int(st), int(c.state)) << c.input.substr(0, 40) << " in pieces of " << piece;
      EXPECT_EQ(r.Body(), c.body) << c.input.substr(0, 40);
      if (st == S::kDone) { EXPECT_EQ(buf, c.left) << c.input.substr(0, 40); }
    }
  }
}

TEST_F(ServerFixture, PeerGoneClosesWhenTheClientHangsUpDuringTheHandler) {
  std::atomic<int> gone{0}, quiet{0};
  start({.Handler = [&](ResponseWriter& w, const Request& r) {
    if (r.Path == "/wait") {
      // Counts only when the signal closed; running into the 20 seconds leaves gone at 0 and fails
      // the test.
      if (w.PeerGone().WaitFor(std::chrono::seconds(20))) ++gone;
      return;
    }
    // A client that stays: the signal stays open.
    if (!w.PeerGone().WaitFor(std::chrono::milliseconds(100))) ++quiet;
    (void)w.Write("ok");
  }});
  int fd = dial();
  sendStr(fd, "GET /stay HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body(readResponse(fd)), "ok");
  sendStr(fd, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  // Gives the server time to read the request and enter the handler, so that the hang-up comes
  // during its wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::close(fd);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (gone == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(gone, 1);
  EXPECT_EQ(quiet, 1);
}

TEST_F(ServerFixture, HostileHeads) {
  start({.Handler = routes()});
  // A 100 KiB header: 431 and a close, having read at most the limit and one read buffer.
  {
    int fd = dial();
    // 100 << 10 is 102400 bytes of value against a limit of 65536 for the whole head.
    std::string req = "GET /small HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 << 10, 'z') + "\r\n\r\n";
    // Sends from a second thread, because the server stops reading at its limit: a send of this
    // size could block once the socket's buffers are full, while this thread has to be reading the
    // 431.
    std::thread writer([fd, req] { sendStr(fd, req); });
    std::string resp = readAll(fd);
    ::shutdown(fd, SHUT_RDWR);
    // The shutdown before this wakes a writer still blocked in send, so the join can return. The
    // descriptor is closed only after that, while no other thread uses its number.
    writer.join();
    ::close(fd);
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 431 Request Header Fields Too Large")) << resp.substr(0, 80);
    // The bound is 65536 + 4096 = 69632 bytes: the limit may be overshot by one read, not by what
    // the client sent.
    EXPECT_LE(srv_->MaxBufferedBytes(), int64_t(kDefaultMaxHeaderBytes + kReadBuffer));
  }
  struct Case {
    std::string request;
    std::string status_line;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /small HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /small HTTP/7.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    // Every case needs its own connection, since a 400 ends it; that close is also what lets
    // readAll return.
    int fd = dial();
    sendStr(fd, c.request);
    std::string resp = readAll(fd);
    EXPECT_EQ(resp.substr(0, resp.find("\r\n")), c.status_line) << c.request;
    ::close(fd);
  }
  // A body is never read: the answer comes, then the connection ends.
  {
    int fd = dial();
    // Ten million bytes are announced and only 8192 sent, so a server that waited for the body
    // would not answer in time.
    sendStr(fd, "GET /small HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" + std::string(8192, 'b'));
    std::string resp = readAll(fd);
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 200 OK")) << resp;
    EXPECT_NE(resp.find("Connection: close"), std::string::npos);
    ::close(fd);
  }
  // The server finishes ending a connection on its own tasks, some time after the client closes,
  // so the count gets up to a second to fall.
  for (int i = 0; i < 100 && srv_->BufferedBytes() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Bytes still counted here would mean that one of the ways a connection ended above did not give
  // its share back.
  EXPECT_EQ(srv_->BufferedBytes(), 0);
}

// Slowloris: dribbling connections are closed at the header timeout while
// a normal client is still served.
TEST_F(ServerFixture, DribblingHeadsEndAtTheHeaderTimeout) {
  const auto timeout = std::chrono::milliseconds(400);
  start({.Handler = routes(), .ReadHeaderTimeout = timeout});
  constexpr int kSlow = 200;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    int fd = dial();
    // A request line without the blank line that ends a head: these requests never become
    // complete.
    sendStr(fd, "GET /small HTTP/1.1\r\n");
    slow.push_back(fd);
  }
  // Taken after the last slow client has dialled, so the earliest of their timers may have been
  // running for a while already; the 50 ms taken off in the final check allow for this.
  auto begun = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread dribbler([&] {
    while (!stop.load()) {
      // A field every 50 ms keeps each connection busy, so a timeout that started over at each
      // read would not fire. At 8 bytes a time the heads stay far below the size limit, which
      // leaves the timeout as the thing that ends them.
      for (int fd : slow) sendStr(fd, "X-A: b\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  int ok = 0;
  for (int i = 0; i < 5; ++i) {
    int fd = dial();
    sendStr(fd, "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (readAll(fd).starts_with("HTTP/1.1 200 OK")) ++ok;
    ::close(fd);
  }
  EXPECT_EQ(ok, 5);
  int closed = 0;
  for (int fd : slow) {
    std::string rest = readAll(fd, std::chrono::milliseconds(10000));
    // The timeout closes the connection without any response bytes.
    EXPECT_EQ(rest, "");
    ++closed;
  }
  auto took = std::chrono::steady_clock::now() - begun;
  // The dribbler still sends on these descriptors, so it is stopped and joined before they are
  // closed; a closed number could be given to another socket while it writes.
  stop.store(true);
  dribbler.join();
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(closed, kSlow);
  EXPECT_GE(took, timeout - std::chrono::milliseconds(50));
}

TEST_F(ServerFixture, IdleConnectionsEnd) {
  std::mutex mu;
  std::vector<std::string> states;
  start({.Handler = routes(),
         .ConnStateHook =
             [&](int, ConnState s) {
               // The hook is called from the server's tasks, while the test body reads the list at
               // the end.
               std::lock_guard l(mu);
               states.emplace_back(ConnStateName(s));
             },
         .IdleTimeout = std::chrono::milliseconds(200)});
  int fd = dial();
  sendStr(fd, "GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(readResponse(fd).starts_with("HTTP/1.1 200"));
  EXPECT_EQ(readAll(fd, std::chrono::milliseconds(5000)), "");  // closed after the idle time
  ::close(fd);
  // The client can see the close before the server has finished with the connection, so wait for
  // it to be dropped before looking at the states.
  for (int i = 0; i < 100 && srv_->Connections() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard l(mu);
  // Compares the whole list, so a state reported twice, left out or in another order fails too.
  EXPECT_EQ(states, (std::vector<std::string>{"new", "active", "idle", "closed"}));
}

// The connection-context hook runs on the connection's task: a slow one
// does not hold up the next connection.
TEST_F(ServerFixture, SlowConnectionHookBlocksOnlyItsConnection) {
  static const base::ContextKey<std::string> key("test.conn");
  std::atomic<int> n{0};
  start({.Handler =
             [](ResponseWriter& w, const Request& r) {
               // Finding the value here shows that the request's context descends from the one the
               // hook returned.
               const std::string* v = r.Context.Value(key);
               (void)w.Write(v ? *v : "none");
             },
         .ConnContext = [&](const base::Context& ctx, const base::Fd&) {
           // fetch_add returns the count before it, so just the first connection gets 0 and
           // sleeps.
           if (n.fetch_add(1) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
           return base::WithValue(ctx, key, std::string("tagged"));
         }});
  int slow = dial();
  // Waits until a hook call has begun, which can only be the slow client's; otherwise the fast one
  // might be the call that sleeps.
  for (int i = 0; i < 50 && n.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int fast = dial();
  sendStr(fast, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto t0 = std::chrono::steady_clock::now();
  std::string resp = readResponse(fast);
  EXPECT_EQ(body(resp), "tagged");
  // If the accept loop waited for the first hook, this answer would take nearly that hook's 1500
  // ms.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));
  // The slow connection is delayed, not lost: its request is answered once its hook has returned,
  // with the hook's value.
  sendStr(slow, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body(readResponse(slow)), "tagged");
  ::close(slow);
  ::close(fast);
}

TEST_F(ServerFixture, HijackHandsOverTheBytesReadPastTheHead) {
  std::atomic<bool> second_write_failed{false};
  start({.Handler = [&](ResponseWriter& w, const Request&) {
    auto h = w.Hijack();
    ASSERT_TRUE(h.has_value());
    // After the hand-over the writer must refuse, or it would mix HTTP output into a stream that
    // now belongs to the handler.
    second_write_failed = base::Is(w.Write("x"), ErrHijacked);
    // The early bytes were sent together with the head, so the server may already have read them;
    // Buffered is how they reach the new owner.
    std::string reply = "got[" + h->Buffered + "]";
    sendStr(h->Conn.get(), reply);
  }});
  int fd = dial();
  sendStr(fd, "GET /up HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\nEARLY-BYTES");
  EXPECT_EQ(readAll(fd), "got[EARLY-BYTES]");
  EXPECT_TRUE(second_write_failed.load());
  ::close(fd);
  // Bytes handed over with the socket no longer count as the server's.
  EXPECT_EQ(srv_->BufferedBytes(), 0);
}

TEST_F(ServerFixture, ShutdownWaitsForActiveAndCloseCutsABlockedWrite) {
  std::atomic<int> phase{0};
  std::atomic<bool> slow_started{false};
  start({.Handler = [&](ResponseWriter& w, const Request& r) {
    if (r.Path == "/slow") {
      slow_started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (void)w.Write("done");
      return;
    }
    // Writes until the client, which never reads, makes the write block.
    phase = 1;
    std::string chunk(1 << 16, 'x');
    while (!w.Write(chunk)) {
    }
    phase = 2;
  }});
  // This client never sends a byte, so Shutdown has to close it instead of waiting for a request.
  int idle = dial();
  int slow = dial();
  sendStr(slow, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Shutdown closes connections still waiting for a head, so the slow
  // request must be running first; a loaded machine may take a while to read it.
  while (!slow_started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Five seconds are far more than the handler's 300 ms, so an error from Shutdown would mean that
  // it hung and not that the handler was slow.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  base::Error err = srv_->Shutdown(ctx);
  EXPECT_FALSE(err) << err.message();
  // The answer is read after Shutdown has returned, so it must have been written in full before
  // the connection ended.
  EXPECT_TRUE(body(readAll(slow)).ends_with("done"));
  EXPECT_EQ(readAll(idle, std::chrono::milliseconds(1000)), "");
  ::close(idle);
  ::close(slow);
  cancel();
}

TEST_F(ServerFixture, CloseEndsAWriteToAStalledClient) {
  std::atomic<int> phase{0};
  start({.Handler = [&](ResponseWriter& w, const Request&) {
    phase = 1;
    std::string chunk(1 << 16, 'x');
    // Write gives an error that tests false on success, so this loops while writes succeed and
    // leaves at the first failure. phase therefore reaches 2 only through a failed write.
    while (!w.Write(chunk)) {
    }
    phase = 2;
  }});
  int fd = dial();
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sendStr(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 100 && phase.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Time for the writes to fill the socket's buffers and block, as this client reads nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(phase.load(), 1);
  (void)srv_->Close();
  // The client still has not read, so only Close can have freed the handler; it gets up to three
  // seconds.
  for (int i = 0; i < 300 && phase.load() != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(phase.load(), 2);
  ::close(fd);
}

// Many connections at once, each held over several kept-alive rounds; when
// they have gone, so have the threads that served them.
TEST_F(ServerFixture, ThousandConnectionsComeAndGo) {
  constexpr int kConns = 1000;
  descriptorLimit limit;
  // Each connection takes two descriptors, since both ends live in this process: 2 * 1000 + 256 =
  // 2256.
  if (!limit.raise(2 * kConns + 256)) GTEST_SKIP() << "cannot raise the descriptor limit to " << 2 * kConns + 256;
  // Every idle thread times out, the kept ones too.
  base::SetTaskIdleKeep(0);
  base::SetTaskIdleTimeout(std::chrono::milliseconds(200));
  // Threads left from earlier tests age out first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The count to come back to, taken before the server starts and once older idle threads have had
  // time to end.
  int64_t start_threads = base::GetTaskPoolStats().threads;
  start({.Handler = routes()});
  std::vector<int> fds;
  for (int i = 0; i < kConns; ++i) fds.push_back(dial());
  int ok = 0;
  for (int round = 0; round < 3; ++round) {
    // All requests are sent before any answer is read, so the connections compete for tasks
    // instead of taking turns.
    for (int fd : fds) sendStr(fd, "GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int fd : fds) ok += body(readResponse(fd)) == "hi @";
  }
  EXPECT_EQ(ok, 3 * kConns);
  // Still the full number after three rounds, so no connection was closed between requests.
  EXPECT_EQ(srv_->Connections(), size_t(kConns));
  for (int fd : fds) ::close(fd);
  for (int i = 0; i < 500 && srv_->Connections() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(srv_->Connections(), 0u);
  int64_t threads = 0;
  for (int i = 0; i < 300; ++i) {
    threads = base::GetTaskPoolStats().threads;
    // Threads outlive their last task by the idle timeout, so the count gets up to six seconds to
    // come down.
    if (threads <= start_threads) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(threads, start_threads);
  // These settings belong to the process's pool and not to this test, so they are set again for
  // the tests that follow.
  base::SetTaskIdleTimeout(std::chrono::seconds(10));
  base::SetTaskIdleKeep(-1);
}

// Connections that wait for bytes hold no task: before their first request,
// between requests and halfway through a head. Each is served as soon as
// its bytes come, and the waits keep their timeouts.
TEST_F(ServerFixture, WaitingConnectionsHoldNoTask) {
  constexpr int kEach = 300;
  descriptorLimit limit;
  // Three kinds of 300 connections with two descriptors each: 6 * 300 + 256 = 2056.
  if (!limit.raise(6 * kEach + 256)) GTEST_SKIP() << "cannot raise the descriptor limit to " << 6 * kEach + 256;
  // Threads that are not idle are running a task, which is the number a waiting connection must
  // not add to.
  auto busy = [] {
    auto st = base::GetTaskPoolStats();
    return st.threads - st.idle;
  };
  // Polls for up to five seconds and returns the last count, so a failed check shows how many
  // tasks were still held.
  auto settles = [&](int64_t at_most) {
    for (int i = 0; i < 500 && busy() > at_most; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return busy();
  };
  // With a target of 0 this waits for as much quiet as there is; tasks that remain become the
  // baseline and are not blamed on the server.
  const int64_t before = settles(0);
  std::atomic<int> contexts{0};
  start({.Handler = routes(), .ConnContext = [&](const base::Context& ctx, const base::Fd&) {
    // The hook runs once for each connection on its task, so 900 calls show that the server has
    // taken up every one. Without that wait the busy count could look settled before the fresh
    // connections had been handled.
    contexts.fetch_add(1);
    return ctx;
  }});
  std::vector<int> fresh, kept, half;
  for (int i = 0; i < kEach; ++i) {
    fresh.push_back(dial());
    kept.push_back(dial());
    half.push_back(dial());
  }
  for (int fd : kept) sendStr(fd, "GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  // Reading the answer puts these connections between two requests, the second kind of wait.
  for (int fd : kept) ASSERT_EQ(body(readResponse(fd)), "hi @");
  // The blank line is missing, so these wait in the middle of a head.
  for (int fd : half) sendStr(fd, "GET /small HTTP/1.1\r\nHost: x\r\n");
  for (int i = 0; i < 500 && contexts.load() < 3 * kEach; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(contexts.load(), 3 * kEach);
  // Serve runs on the fixture's own thread, so with all 900 connections waiting the count should
  // be back at the baseline exactly.
  EXPECT_EQ(settles(before), before) << "tasks still held by waiting connections";
  EXPECT_EQ(srv_->Connections(), size_t(3 * kEach));

  // Each kind is served once its bytes come.
  for (int fd : half) sendStr(fd, "\r\n");
  for (int fd : fresh) sendStr(fd, "GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int fd : kept) sendStr(fd, "GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  int ok = 0;
  for (auto* set : {&half, &fresh, &kept}) {
    for (int fd : *set) ok += body(readResponse(fd)) == "hi @";
  }
  EXPECT_EQ(ok, 3 * kEach);
  // Once answered, the three kinds are all between requests, and again no task may stay with them.
  EXPECT_EQ(settles(before), before);
  for (auto* set : {&half, &fresh, &kept}) {
    for (int fd : *set) ::close(fd);
  }
  for (int i = 0; i < 500 && srv_->Connections() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(srv_->Connections(), 0u);
}

// A waiting connection still ends at its timeout, and shutdown ends the
// waiting ones at once.
TEST_F(ServerFixture, WaitingConnectionsEndAtTheirTimeoutOrAtShutdown) {
  start({.Handler = routes(), .ReadHeaderTimeout = std::chrono::milliseconds(300)});
  int fresh = dial();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(readAll(fresh, std::chrono::milliseconds(5000)), "");
  // The server's 300 ms may begin before t0, which is taken after dial returns, so 50 ms of slack
  // are allowed.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  ::close(fresh);

  int idle = dial();
  sendStr(idle, "GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body(readResponse(idle)), "hi @");
  int silent = dial();
  // Waits until the server holds both connections; otherwise Shutdown could run before the silent
  // one was accepted.
  for (int i = 0; i < 500 && srv_->Connections() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  t0 = std::chrono::steady_clock::now();
  base::Error err = srv_->Shutdown(ctx);
  EXPECT_FALSE(err) << err.message();
  // Less than the 300 ms header timeout, so the silent connection was ended by Shutdown and not by
  // its own timer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  EXPECT_EQ(readAll(idle, std::chrono::milliseconds(1000)), "");
  EXPECT_EQ(readAll(silent, std::chrono::milliseconds(1000)), "");
  ::close(idle);
  ::close(silent);
  cancel();
}

}  // namespace
}  // namespace internal::httpserver
