/*
 * Runs Notifier against real Unix datagram sockets in a single thread. ManagerSocket binds the
 * receiving end, the notifier is made from the same address, and Recv then shows exactly which
 * bytes arrived. That order works without a second thread because the kernel queues the datagram
 * until it is read.
 */
#include "internal/sdnotify/sdnotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/fs/fd.h"

namespace internal::sdnotify {
namespace {

// A datagram socket standing in for the service manager.
struct ManagerSocket {
  base::Fd fd;
  std::string addr;  // as NOTIFY_SOCKET would name it

  static ManagerSocket Bind(const std::string& addr) {
    ManagerSocket m{base::Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)), addr};
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, addr.data(), addr.size());
    // Leaves out a path's closing NUL, which Linux accepts; Notify counts it and still reaches the
    // same socket. For an abstract name both sides must use the same length, or the names differ.
    socklen_t len = offsetof(sockaddr_un, sun_path) + addr.size();
    if (addr[0] == '@') sa.sun_path[0] = '\0';
    EXPECT_EQ(::bind(m.fd.get(), reinterpret_cast<sockaddr*>(&sa), len), 0) << strerror(errno);
    return m;
  }
  std::string Recv() {
    char buf[512];
    // Does not wait, so a test can show that nothing was sent. The marker text keeps that case
    // apart from an empty datagram.
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? std::string("<nothing>") : std::string(buf, n);
  }
};

TEST(SdNotify, NewRefusesBadAddresses) {
  struct Row {
    std::string value;
    std::string want;  // empty: accepted
  };
  // The last row gives its length, 7, because a plain literal would end at the NUL and become the
  // acceptable path /run/.
  const Row rows[] = {
      {"", ""},
      {"/run/systemd/notify", ""},
      {"@jov-notify", ""},
      {"@", "address @: empty abstract notification socket name"},
      {"run/notify", "address run/notify: notification socket must begin with / or @"},
      {std::string("/run/\0x", 7), "notification socket contains NUL"},
  };
  for (const Row& r : rows) {
    auto n = New(r.value);
    if (r.want.empty()) {
      EXPECT_TRUE(n.has_value()) << r.value;
    } else {
      ASSERT_FALSE(n.has_value()) << r.value;
      EXPECT_NE(n.error().message().find(r.want), std::string::npos) << n.error().message();
    }
  }
}

TEST(SdNotify, InertSendsNothingAndIgnoresStatus) {
  Notifier n;
  // This status has two lines and would be refused by a notifier with an address; an inert one
  // answers false before looking at it.
  auto sent = n.Ready(base::Background(), "two\nlines");
  ASSERT_TRUE(sent.has_value());
  EXPECT_FALSE(*sent);
}

TEST(SdNotify, ReadyReachesPathAndAbstractSockets) {
  char dir[] = "/tmp/sdnotify-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string addrs[] = {std::string(dir) + "/notify", "@jov-sdnotify-test-" + std::to_string(::getpid())};
  for (const std::string& addr : addrs) {
    ManagerSocket m = ManagerSocket::Bind(addr);
    auto n = New(addr);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    auto sent = n->Ready(base::Background(), "Accepting connections");
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    EXPECT_TRUE(*sent);
    EXPECT_EQ(m.Recv(), "READY=1\nSTATUS=Accepting connections");
  }
  ::unlink(addrs[0].c_str());
  ::rmdir(dir);
}

TEST(SdNotify, BadStatusSendsNothing) {
  const std::string addr = "@jov-sdnotify-status-" + std::to_string(::getpid());
  ManagerSocket m = ManagerSocket::Bind(addr);
  auto n = New(addr);
  ASSERT_TRUE(n.has_value());
  // One string for each refused kind: newline, carriage return, NUL, and a byte that never occurs
  // in UTF-8.
  for (std::string status : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3), std::string("\xff")}) {
    auto sent = n->Ready(base::Background(), status);
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(base::Is(sent.error(), ErrInvalidState));
    EXPECT_EQ(sent.error().message(), "sdnotify: invalid state: status must be one line of UTF-8 without NUL");
  }
  // Read once after all four attempts, so a datagram from any of them would show here.
  EXPECT_EQ(m.Recv(), "<nothing>");
}

TEST(SdNotify, NobodyListeningIsAnError) {
  // New checks only the form of the address, so a missing socket is accepted here and fails when
  // Notify connects.
  auto n = New("/nonexistent/jov/notify");
  ASSERT_TRUE(n.has_value());
  auto sent = n->Notify(base::Background(), "READY=1");
  ASSERT_FALSE(sent.has_value());
  EXPECT_NE(sent.error().message().find("/nonexistent/jov/notify"), std::string::npos);
}

}  // namespace
}  // namespace internal::sdnotify
