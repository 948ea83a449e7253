/*
 * Makes real loopback connections and checks which uid PeerUID reports for the connecting side.
 * The first test holds both ends in one process; the second forks a child that connects under
 * another uid and so needs root. Both take the two addresses from the accepted socket through
 * Ends.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fs/fd.h"
#include "internal/tcppeer/tcppeer.h"

namespace internal::tcppeer {
namespace {

// A listening socket on 127.0.0.1 and its port.
std::pair<base::Fd, uint16_t> peerListen() {
  base::Fd ln(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  // The port stays 0, so the kernel picks a free one, and getsockname below reads it back.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(ln.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(ln.get(), 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(ln.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return {std::move(ln), ntohs(a.sin_port)};
}

// Returns a plain descriptor that the caller must close, or -1 when the connection fails.
int peerDial(uint16_t port) {
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(c);
    return -1;
  }
  return c;
}

TEST(TCPPeer, OwnConnection) {
  auto [ln, port] = peerListen();
  // Connecting before accepting works in a single thread, because the kernel completes the
  // handshake from the listen backlog.
  base::Fd client(peerDial(port));
  ASSERT_TRUE(client.valid());
  base::Fd conn(::accept4(ln.get(), nullptr, nullptr, SOCK_CLOEXEC));
  auto ends = Ends(conn.get());
  ASSERT_TRUE(ends.has_value()) << ends.error().message();
  EXPECT_EQ(ends->first.Port, port);
  auto uid = PeerUID(ends->first, ends->second);
  ASSERT_TRUE(uid.has_value()) << uid.error().message();
  EXPECT_EQ(*uid, ::geteuid());
  EXPECT_FALSE(PeerUID(ends->first, {"127.0.0.1", 1}).has_value());
  // This address fails to parse, so the call ends before a netlink socket is opened.
  EXPECT_FALSE(PeerUID({"nonsense", 1}, ends->second).has_value());
}

TEST(TCPPeer, AnotherUsersConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto [ln, port] = peerListen();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the uid is no longer root, changing the gid would be refused.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    // The socket is created after the change of user, so it belongs to 65534. The byte written
    // next tells the parent that the attempt is over, and the sleep keeps the socket open
    // meanwhile.
    int c = peerDial(port);
    char b = 1;
    (void)::write(ready[1], &b, 1);
    ::sleep(2);
    ::_exit(c >= 0 ? 0 : 3);
  }
  char b;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  base::Fd conn(::accept4(ln.get(), nullptr, nullptr, SOCK_CLOEXEC));
  auto ends = Ends(conn.get());
  ASSERT_TRUE(ends.has_value());
  // The lookup must come before the kill, since the child's socket goes away with the child.
  auto uid = PeerUID(ends->first, ends->second);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(uid.has_value()) << uid.error().message();
  EXPECT_EQ(*uid, 65534u);
}

}  // namespace
}  // namespace internal::tcppeer
