/*
 * Runs the Unix-socket endpoint against the real kernel, with a fresh directory under /tmp for
 * each test. One test covers what a path may already hold, another a socket handed in by
 * descriptor. The last follows a connection from Accept, whose returned context carries the peer
 * record, to Identify, which judges the peer from that context alone. Small helpers leave a dead
 * socket file behind, collect log text and pass a descriptor between processes.
 */
#include "internal/server/lifecycle/unixlisten.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "base/fs/removetree.h"
#include "internal/server/identity/identity.h"
#include "internal/server/lifecycle/dirs.h"
#include "internal/unixsocket/unixsocket.h"

namespace internal::server::lifecycle {
namespace {

class UnixListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/jov-ul-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)base::RemoveTree(dir_); }
  Endpoint endpoint(const std::string& name) {
    auto ep = ParseListenEndpoint(dir_ + "/" + name);
    EXPECT_TRUE(ep.has_value());
    return *ep;
  }
  std::string dir_;
};

// Returns the bound descriptor, which the caller closes, or -1 when bind fails.
int bindStale(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The zeroed struct supplies the terminating NUL, so path has to be shorter than sun_path; the
  // short directory name under /tmp leaves room for that.
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;  // bound, never listening: nobody answers
}

TEST_F(UnixListenTest, WhatIsAlreadyAtThePath) {
  auto ctx = base::Background();
  // A stale socket is replaced.
  Endpoint stale = endpoint("stale.sock");
  // Closing a bound socket does not unlink its name, so the file outlives the descriptor and later
  // connects are refused.
  int s = bindStale(stale.Address());
  ASSERT_GE(s, 0);
  ::close(s);
  auto l = ListenUnix(ctx, 0600, stale);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  // Connecting works although nothing calls Accept: the kernel completes the connection as soon as
  // it fits in the listen backlog.
  auto conn = dialUnix(stale.Address());
  EXPECT_TRUE(conn.has_value());

  // A live one is refused and keeps serving.
  auto again = ListenUnix(ctx, 0600, stale);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), ErrEndpointInUse));
  EXPECT_EQ(again.error().message(), "server endpoint is already in use at " + stale.String());
  // A fresh dial shows that the failed second attempt did not unlink or rebind the path under the
  // first listener.
  EXPECT_TRUE(dialUnix(stale.Address()).has_value());
  // A base::Error that tests false means success. Closing a listener that made its own file also
  // removes the file, unlike the inherited one further down.
  EXPECT_FALSE((*l)->Close());
  EXPECT_FALSE(std::filesystem::exists(stale.Address()));

  // A foreign file is left alone.
  Endpoint file = endpoint("file.sock");
  std::ofstream(file.Address()) << "keep";
  auto f = ListenUnix(ctx, 0600, file);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "refusing to replace non-socket path " + file.Address());
  // Reading the text back shows that the file was neither replaced nor truncated.
  EXPECT_EQ(*base::ReadFile(file.Address()), "keep");
  Endpoint dir = endpoint("d");
  std::filesystem::create_directory(dir.Address());
  EXPECT_FALSE(ListenUnix(ctx, 0600, dir).has_value());

  // A bad mode names the endpoint.
  auto bad = ListenUnix(ctx, 0666, endpoint("m.sock"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "listening on " + endpoint("m.sock").String() +
                                       ": invalid Unix socket mode 0666: only owner and group permission bits are "
                                       "allowed");

  // Nothing exists at this path and the mode is valid, so only the canceled context can make the
  // call fail.
  auto [done, cancel] = base::WithCancel(ctx);
  cancel();
  auto c = ListenUnix(done, 0600, endpoint("c.sock"));
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled));
}

// Collects log output in text. The sink keeps a pointer to this object, so a capture has to
// outlive the loggers made from it.
struct capture {
  std::mutex mu;
  std::string text;
  base::Logger logger() {
    base::LoggerOptions o;
    o.sink = base::FuncSink([this](std::string_view line) {
      std::lock_guard l(mu);
      text += line;
    });
    o.timestamps = false;
    // Debug level keeps an expected line from being dropped because of its severity.
    o.level = base::Level::kDebug;
    return base::Logger(o);
  }
};

TEST_F(UnixListenTest, InheritedSocketTable) {
  // The configured mode is 0600 in every row. A file of 0600 agrees and logs nothing, 0660 is
  // wider but kept with a log line, and 0666 is refused because it admits everybody.
  struct Case {
    mode_t file_mode;
    std::string err;  // empty: served
    bool logs;
  } cases[] = {
      {0600, "", false},
      {0660, "", true},
      {0666, "has mode 0666, which lets every user on this machine connect. Set SocketMode= in the socket unit to "
             "0660 or narrower",
       false},
  };
  for (const auto& c : cases) {
    Endpoint ep = endpoint("inh.sock");
    // This listener plays the service manager: it creates the socket file and supplies the
    // descriptor that is handed over.
    auto own = unixsocket::Listen(ep.Address(), 0600);
    ASSERT_TRUE(own.has_value());
    // chmod sets the exact bits whatever the umask is, and before the endpoint looks at the file.
    ASSERT_EQ(::chmod(ep.Address().c_str(), c.file_mode), 0);
    sdlisten::Socket sock{.File = nullptr, .FD = (*own)->fd(), .Name = "jov", .Addr = ep.Address(), .Listening = true};
    capture cap;
    auto l = ListenUnixInherited(base::Background(), cap.logger(), 0600, ep, sock);
    if (c.err.empty()) {
      ASSERT_TRUE(l.has_value()) << l.error().message();
      EXPECT_FALSE((*l)->Close());
      EXPECT_TRUE(std::filesystem::exists(ep.Address())) << "an inherited socket's file stays";
      struct stat st{};
      ::stat(ep.Address().c_str(), &st);
      // st_mode also holds the file type; the mask keeps the permission bits with setuid, setgid
      // and sticky, so a row of 0660 compares with plain 0660.
      EXPECT_EQ(st.st_mode & 07777, c.file_mode);
    } else {
      ASSERT_FALSE(l.has_value());
      EXPECT_EQ(l.error().message(), ep.Address() + " " + c.err);
    }
    EXPECT_EQ(cap.text.find("keeping the inherited socket's mode") != std::string::npos, c.logs) << cap.text;
    if (c.logs) { EXPECT_NE(cap.text.find("mode=0660 socket_mode=0600"), std::string::npos) << cap.text; }
    (void)(*own)->Close();
  }
  // The path no longer holds a socket.
  Endpoint gone = endpoint("gone.sock");
  std::ofstream(gone.Address()) << "";
  // The descriptor plays no part in the expected message, which is about the plain file that now
  // sits at the path.
  sdlisten::Socket sock{.File = nullptr, .FD = 0, .Name = "", .Addr = gone.Address(), .Listening = true};
  auto l = ListenUnixInherited(base::Background(), base::Logger(), 0600, gone, sock);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().message(), gone.Address() + " is no longer a socket");
}

// Sends fd over a Unix socket.
bool sendFd(int over, int fd) {
  // One byte of ordinary data has to travel along, because a stream socket on Linux does not
  // deliver control data by itself.
  char byte = 0;
  iovec io{&byte, 1};
  // The buffer is accessed as a cmsghdr, hence the alignment. CMSG_SPACE counts the trailing
  // padding the buffer needs, while cmsg_len below takes CMSG_LEN, which leaves it out.
  alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = buf;
  m.msg_controllen = sizeof buf;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  // sendmsg counts only the data bytes, so 1 means that the message went out.
  return ::sendmsg(over, &m, 0) == 1;
}

// Receives one descriptor as a new number in this process, owned by the caller. End of file, an
// error or a message without a descriptor gives -1.
int recvFd(int over) {
  char byte;
  iovec io{&byte, 1};
  alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = buf;
  m.msg_controllen = sizeof buf;
  if (::recvmsg(over, &m, 0) != 1) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

TEST_F(UnixListenTest, IdentifyPeers) {
  Endpoint ep = endpoint("id.sock");
  unixListener ul(ep, 0600);
  EXPECT_EQ(ul.Transport(), sdk::apitypes::PrincipalTransportUnix);
  EXPECT_EQ(ul.Admission(), sdk::apitypes::ServerListenerAdmissionPeerCredentials);
  // Listen has to run on ul itself before any Accept, because it records the socket file's owner
  // and mode.
  auto nl = ul.Listen(base::Background(), base::Logger());
  ASSERT_TRUE(nl.has_value()) << nl.error().message();

  // No record.
  Request bare{.Context = base::Background(), .RemoteAddr = "@"};
  auto none = ul.Identify(bare);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "unix peer credentials were not recorded");

  // This process itself.
  auto dialled = dialUnix(ep.Address());
  ASSERT_TRUE(dialled.has_value());
  auto accepted = (*nl)->Accept(base::Background());
  ASSERT_TRUE(accepted.has_value());
  base::Context cctx = ul.Accept(base::Background(), *accepted);
  int sndbuf = 0;
  socklen_t len = sizeof sndbuf;
  ::getsockopt(accepted->get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, &len);
  // Linux doubles the size given to SO_SNDBUF and reports the doubled value, so 4 MiB asked for
  // can read back as 8 MiB; hence a lower bound.
  EXPECT_GE(sndbuf, kUnixSendBuffer);
  auto p = ul.Identify(Request{.Context = cctx, .RemoteAddr = "@"});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->Transport, "unix");
  EXPECT_EQ(p->Display, "uid " + std::to_string(::geteuid()));
  // An unnamed peer has no address, so the record leaves it out.
  EXPECT_EQ(p->RemoteAddr, "");
  ASSERT_TRUE(std::holds_alternative<identity::Peer>(p->Identity));
  // Both ends of the connection live in this process, so the kernel reports the test's own pid as
  // the peer.
  EXPECT_EQ(std::get<identity::Peer>(p->Identity).PID, ::getpid());

  // A peer of uid 65534 whose socket reached the server through a passed
  // descriptor, which the socket's mode 0600 would never have let in.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as uid 65534";
  int chan[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, chan), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, since a process that has given up uid 0 may no longer change its gid.
    // The child leaves through _exit so that it runs none of the parent's exit handlers, and its
    // code tells which step failed.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(3);
    // The kernel stamps a socket pair with the credentials of the process that creates it, so
    // pair[0] still names uid 65534 after the parent receives it.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) _exit(4);
    _exit(sendFd(chan[1], pair[0]) ? 0 : 5);
  }
  ::close(chan[1]);
  // The parent has closed its copy of chan[1], so a child that dies without sending gives end of
  // file and -1 here instead of a hang.
  base::Fd got(recvFd(chan[0]));
  ::close(chan[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(got.valid());
  base::Context foreign = ul.Accept(base::Background(), got);
  auto refused = ul.Identify(Request{.Context = foreign, .RemoteAddr = "@"});
  ASSERT_FALSE(refused.has_value());
  // The Denial type tells a known but unwelcome peer from a failure to identify one.
  EXPECT_NE(base::As<identity::Denial>(refused.error()), nullptr);
  EXPECT_EQ(refused.error().message(),
            "peer uid 65534 may not use this server, which runs as uid " + std::to_string(::geteuid()));
  EXPECT_FALSE((*nl)->Close());
}

}  // namespace
}  // namespace internal::server::lifecycle
