// Leaving: a client on its way out sends its close frame and, over a
// Unix-domain socket to another process, closes without the peer's answer;
// the peer that reads such a close takes it as the close it is.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>
#include <thread>

#include "base/sync/chan.h"
#include "internal/wsconn/frames.h"
#include "internal/wsconn/wsconn.h"
#include "internal/wsconn/test_peer.h"

namespace internal::wsconn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::pair<base::Fd, base::Fd> unixPair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {base::Fd(sv[0]), base::Fd(sv[1])};
}

std::pair<base::Fd, base::Fd> tcpPair() {
  base::Fd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(l.get(), 1), 0);
  EXPECT_EQ(::getsockname(l.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  base::Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  base::Fd s(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return {std::move(c), std::move(s)};
}

// A hand-made server on the raw end of a pair, the dialled connection on
// the other; the server reads what the connection sends frame by frame.
struct RawServer {
  base::Fd raw;
  std::shared_ptr<Conn> conn;
  std::string in;

  explicit RawServer(std::pair<base::Fd, base::Fd> fds) : raw(std::move(fds.second)) {
    std::thread server([fd = raw.get()] {
      std::string key = testpeer::ReadUpgradeKey(fd);
      if (key.empty()) return;
      testpeer::SendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " + testpeer::AcceptKey(key) + "\r\n\r\n");
    });
    auto c = Dial({}, std::move(fds.first), {.Host = "h", .Deflate = false});
    server.join();
    EXPECT_TRUE(c) << c.error().message();
    if (c) conn = *c;
  }

  // The next frame: opcode and unmasked payload; -1 at the end of the
  // stream, -2 when nothing came within wait.
  std::pair<int, std::string> next(std::chrono::milliseconds wait) {
    for (;;) {
      if (auto f = testpeer::TakeFrame(in)) return {f->first.opcode, std::move(f->second)};
      pollfd pf{raw.get(), POLLIN, 0};
      if (::poll(&pf, 1, int(wait.count())) <= 0) return {-2, ""};
      char tmp[4096];
      ssize_t n = ::recv(raw.get(), tmp, sizeof tmp, 0);
      if (n <= 0) return {-1, ""};
      in.append(tmp, size_t(n));
    }
  }
};

std::string closePayload(int status, std::string_view reason) {
  std::string p;
  p += char(status >> 8);
  p += char(status & 0xff);
  return p + std::string(reason);
}

// A hand-made server in a process of its own, listening on a Unix socket:
// it answers the upgrade, then reads to the end of the stream, answering
// no close, and hands what it read to the test once the stream ended.
struct ForkedServer {
  pid_t pid = -1;
  base::Fd got;
  std::string dir, path;

  ForkedServer() {
    char t[] = "/tmp/jovleave.XXXXXX";
    EXPECT_NE(::mkdtemp(t), nullptr);
    dir = t;
    path = dir + "/s.sock";
    int ready[2], data[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(data, O_CLOEXEC), 0);
    pid = ::fork();
    if (pid == 0) {
      int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0) ::_exit(1);
      (void)!::write(ready[1], "r", 1);
      int fd = ::accept(l, nullptr, nullptr);
      std::string key = testpeer::ReadUpgradeKey(fd);
      testpeer::SendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " + testpeer::AcceptKey(key) + "\r\n\r\n");
      std::string all;
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, size_t(n));
      for (std::string_view rest = all; !rest.empty();) {
        ssize_t n = ::write(data[1], rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(size_t(n));
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(data[1]);
    char r;
    EXPECT_EQ(::read(ready[0], &r, 1), 1);
    ::close(ready[0]);
    got = base::Fd(data[0]);
  }
  ~ForkedServer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
  }
  base::Fd dial() {
    base::Fd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return c;
  }
  // What the server read, once its stream ended; "" when that took over wait.
  std::string received(std::chrono::milliseconds wait) {
    std::string all;
    for (;;) {
      pollfd pf{got.get(), POLLIN, 0};
      if (::poll(&pf, 1, int(wait.count())) <= 0) return "";
      char buf[4096];
      ssize_t n = ::read(got.get(), buf, sizeof buf);
      if (n <= 0) return all;
      all.append(buf, size_t(n));
    }
  }
};

// The frames in bytes a client wrote: opcode and unmasked payload each.
std::vector<std::pair<int, std::string>> framesOf(std::string in) {
  std::vector<std::pair<int, std::string>> out;
  while (auto f = testpeer::TakeFrame(in)) out.emplace_back(f->first.opcode, std::move(f->second));
  return out;
}

// The server, in a process of its own, never answers the close: Leave
// returns long before the close's bound, and the server's stream ends
// after the close frame, which came whole behind what was written before.
TEST(Leave, ToAnotherProcessOverAUnixSocketTheCloseGoesAndNoAnswerIsAwaited) {
  ForkedServer srv;
  auto c = Dial({}, srv.dial(), {.Host = "h", .Deflate = false});
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_FALSE((*c)->Write({}, false, "last words"));
  const auto t0 = Clock::now();
  EXPECT_FALSE((*c)->Leave(1000, "bye"));
  EXPECT_LT(Clock::now() - t0, 2s) << "Leave waited for an answer";
  auto frames = framesOf(srv.received(5000ms));
  ASSERT_EQ(frames.size(), 2u) << "the server's stream did not end after the close frame";
  EXPECT_EQ(frames[0], std::make_pair(1, std::string("last words")));
  EXPECT_EQ(frames[1], std::make_pair(8, closePayload(1000, "bye")));
  // Once left, the connection is closed for writes.
  EXPECT_TRUE((*c)->Write({}, false, "after"));
}

// Over TCP, closing with the answer unread would reset the connection, and
// a socket pair of this process's own ends with it, taking along what its
// other end had not passed on: Leave waits for the answer there as Close
// does.
TEST(Leave, OverTCPOrAPairOfItsOwnItWaitsForThePeersAnswer) {
  for (bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "TCP" : "socket pair");
    RawServer peer(tcp ? tcpPair() : unixPair());
    ASSERT_TRUE(peer.conn);
    base::Chan<base::Error> left(1);
    std::thread leaving([&] { (void)left.TrySend(peer.conn->Leave(1000, "bye")); });
    auto close = peer.next(5000ms);
    EXPECT_EQ(close.first, 8);
    EXPECT_EQ(peer.next(200ms).first, -2) << "the socket closed before the answer";
    EXPECT_FALSE(left.TryRecv()) << "Leave returned before the answer";
    testpeer::SendAll(peer.raw.get(), testpeer::Frame(0x88, closePayload(1000, "")));
    ::shutdown(peer.raw.get(), SHUT_WR);
    leaving.join();
    auto got = left.TryRecv();
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got) << got->message();
  }
}

// The accepting side of a peer that sends its close frame and is gone
// before the answer: the end is that close, not a lost connection. The
// same end for a connection that leaves (over a pair of this process's
// own, so after the answer).
TEST(Leave, APeerThatClosesRightAfterItsCloseFrameHasClosed) {
  for (bool handMade : {true, false}) {
    SCOPED_TRACE(handMade ? "hand-made peer" : "leaving connection");
    auto [c, s] = unixPair();
    base::Result<std::shared_ptr<Conn>> accepted = base::Unexpected(base::New("not run"));
    std::thread srv([&, fd = std::move(s)]() mutable { accepted = AcceptFd(std::move(fd), {}); });
    std::shared_ptr<Conn> client;
    std::string head;
    base::Result<std::shared_ptr<Conn>> dialled = base::Unexpected(base::New("not dialled"));
    if (handMade) {
      testpeer::SendAll(c.get(), "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
      while (head.find("\r\n\r\n") == std::string::npos) {
        char ch;
        if (::recv(c.get(), &ch, 1, 0) != 1) break;
        head += ch;
      }
    } else {
      dialled = Dial({}, std::move(c), {.Host = "h", .Deflate = false});
    }
    srv.join();
    if (handMade) {
      ASSERT_NE(head.find(" 101 "), std::string::npos) << head;
    } else {
      ASSERT_TRUE(dialled) << dialled.error().message();
      client = *dialled;
    }
    ASSERT_TRUE(accepted) << accepted.error().message();
    base::Chan<base::Result<Message>> ends(4);
    (*accepted)->Push([ends](base::Result<Message> m) {
      (void)ends.TrySend(std::move(m));
      return true;
    });
    if (handMade) {
      testpeer::SendAll(c.get(), testpeer::Frame(0x88, closePayload(1000, "bye"), true));
      c = base::Fd();
    } else {
      EXPECT_FALSE(client->Leave(1000, "bye"));
    }
    auto end = ends.Recv({});
    ASSERT_TRUE(end);
    ASSERT_FALSE(end->has_value());
    auto* ce = base::As<CloseError>(end->error());
    ASSERT_NE(ce, nullptr) << end->error().message();
    EXPECT_EQ(ce->Status, 1000);
    EXPECT_EQ(ce->Reason, "bye");
  }
}

}  // namespace
}  // namespace internal::wsconn
