/*
 * Checks how the activation variables are parsed, what describe reads back from the kernel, and
 * the whole takeover in a real process. Parsing runs from a table against a fixed pid of 42, so it
 * touches no environment. The describe test opens real sockets and a pipe and compares each result
 * with how the descriptor was set up. The takeover runs in a forked child, because it overwrites
 * descriptors 3 and 4, and the child reports the first broken expectation through its exit status.
 */
#include "internal/sdlisten/sdlisten.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace internal::sdlisten {
namespace {

TEST(SdListen, ParseActivation) {
  using O = std::optional<std::string_view>;
  struct Row {
    O pid, fds, names;
    int want_count;  // -1: no activation
    // Empty means parsing must succeed; otherwise a part of the expected message, and the count
    // and names are not compared.
    std::string want_err;
    std::vector<std::string> want_names;
  };
  // A count past the open-file limit is refused before anything is sized by it.
  struct rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Descriptors start at 3, so n of them fit only while 3 + n stays within the limit. With a limit
  // of 1024 this is 1022, whose last descriptor would be 1024, one past the highest possible 1023.
  // The rows hold views into this string, so it must outlive them.
  const std::string overLimit = std::to_string(lim.rlim_cur - 2);
  const Row rows[] = {
      {std::nullopt, O("2"), std::nullopt, -1, "", {}},
      {O("999"), O("2"), std::nullopt, -1, "", {}},
      {O("42"), O("2"), std::nullopt, 2, "", {"", ""}},
      {O("42"), O("2"), O("jov:extra"), 2, "", {"jov", "extra"}},
      {O("42"), O("1"), O(""), 1, "", {""}},
      {O("42"), O("0"), std::nullopt, 0, "", {}},
      {O("x"), O("1"), std::nullopt, 0, "invalid LISTEN_PID \"x\"", {}},
      {O("42"), O("two"), std::nullopt, 0, "invalid LISTEN_FDS \"two\"", {}},
      {O("42"), O("-1"), std::nullopt, 0, "invalid LISTEN_FDS", {}},
      {O("42"), std::nullopt, std::nullopt, 0, "invalid LISTEN_FDS \"\"", {}},
      {O("42"), O("99999999999"), std::nullopt, 0, "invalid LISTEN_FDS", {}},
      {O("42"), O("444444442"), std::nullopt, 0, "invalid LISTEN_FDS \"444444442\": more descriptors than", {}},
      {O("42"), O(overLimit), std::nullopt, 0, "more descriptors than this process may have open", {}},
      {O("42"), O("2"), O("one"), 0, "LISTEN_FDNAMES names 1 descriptors, but LISTEN_FDS passes 2", {}},
  };
  for (const Row& r : rows) {
    auto got = ParseActivation(r.pid, r.fds, r.names, 42);
    std::string label = std::string(r.pid.value_or("-")) + "/" + std::string(r.fds.value_or("-"));
    if (!r.want_err.empty()) {
      ASSERT_FALSE(got.has_value()) << label;
      EXPECT_NE(got.error().message().find(r.want_err), std::string::npos) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << label << ": " << got.error().message();
    if (r.want_count < 0) {
      EXPECT_FALSE(got->has_value()) << label;
      continue;
    }
    // Two layers: the result says the values were well formed, the optional inside says whether
    // they were meant for this process.
    ASSERT_TRUE(got->has_value()) << label;
    EXPECT_EQ((*got)->Count, r.want_count);
    EXPECT_EQ((*got)->Names, r.want_names);
  }
}

TEST(SdListen, DescribeReadsTheKernelsView) {
  // A listening Unix stream socket, a datagram one, an abstract one, a
  // bound TCP socket that does not listen, and a pipe.
  char dir[] = "/tmp/sdlisten-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  auto unixSock = [&](int type, const std::string& path, bool listen) {
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    // A path counts its closing NUL, but an abstract name is exactly the bytes given, so one more
    // NUL would become part of the name and change it.
    socklen_t len = offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '@' ? 0 : 1);
    if (path[0] == '@') sa.sun_path[0] = '\0';
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0) << strerror(errno);
    if (listen) { EXPECT_EQ(::listen(fd, 4), 0); }
    return fd;
  };
  std::string p1 = std::string(dir) + "/a.sock", p2 = std::string(dir) + "/b.sock";
  int a = unixSock(SOCK_STREAM, p1, true);
  int b = unixSock(SOCK_DGRAM, p2, false);
  // The pid keeps parallel runs apart. An abstract name has no file, so nothing is unlinked for it
  // below.
  std::string abs = "@sdlisten-" + std::to_string(::getpid());
  int c = unixSock(SOCK_STREAM, abs, true);
  int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one; getsockname then writes it back into in for
  // the comparison with st.Addr.
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(t, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  socklen_t il = sizeof in;
  ::getsockname(t, reinterpret_cast<sockaddr*>(&in), &il);
  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);

  Socket sa = describe(a, "jov");
  EXPECT_EQ(sa.Addr, p1);
  EXPECT_EQ(sa.Network, "unix");
  EXPECT_TRUE(sa.Listening);
  EXPECT_EQ(sa.Name, "jov");
  Socket sb = describe(b, "");
  EXPECT_EQ(sb.Network, "unixgram");
  EXPECT_FALSE(sb.Listening);
  Socket sc = describe(c, "");
  EXPECT_EQ(sc.Addr, abs);
  Socket st = describe(t, "");
  EXPECT_EQ(st.Network, "tcp");
  EXPECT_EQ(st.Addr, "127.0.0.1:" + std::to_string(ntohs(in.sin_port)));
  EXPECT_FALSE(st.Listening);
  Socket sp = describe(pipefd[0], "");
  EXPECT_EQ(sp.Addr, "");
  EXPECT_EQ(sp.Network, "");
  for (int fd : {a, b, c, t, pipefd[0], pipefd[1]}) ::close(fd);
  ::unlink(p1.c_str());
  ::unlink(p2.c_str());
  ::rmdir(dir);
}

// In a child, so that the descriptors at 3 and 4 and the variables are the
// child's own: FromEnvironment takes both, marks them close-on-exec and
// clears the variables.
TEST(SdListen, FromEnvironmentTakesTheDescriptors) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Opened without SOCK_CLOEXEC, so that the flag found on 3 later was set by FromEnvironment.
    // If s is itself 3, the first dup2 changes nothing and would have left such a flag in place.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The child leaves through _exit with its own number for each step, so it never returns into
    // the test runner it was forked from.
    if (::bind(s, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(s, 1) != 0) _exit(10);
    if (::dup2(s, 3) < 0 || ::dup2(s, 4) < 0) _exit(11);
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("LISTEN_FDS", "2", 1);
    ::setenv("LISTEN_FDNAMES", "one:two", 1);
    ::setenv("LISTEN_PIDFDID", "7", 1);
    auto got = FromEnvironment();
    if (!got || got->size() != 2) _exit(12);
    // Both descriptors are duplicates of one listening socket, so the second must report Listening
    // too.
    if ((*got)[0].FD != 3 || (*got)[1].Name != "two" || !(*got)[1].Listening) _exit(13);
    if ((::fcntl(3, F_GETFD) & FD_CLOEXEC) == 0) _exit(14);
    for (const char* v : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES", "LISTEN_PIDFDID"}) {
      if (::getenv(v)) _exit(15);
    }
    if (CloseAll(*got) || ::fcntl(3, F_GETFD) >= 0) _exit(16);
    if (CloseAll(*got)) _exit(17);  // closed already: no error
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // A status from 10 to 17 tells which check in the child failed.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace internal::sdlisten
