/*
 * Sends state messages as datagrams to the service manager's Unix socket. New checks the address
 * once and stores it, and Notify relies on that when it copies the address into a sockaddr_un
 * without a length check of its own. Ready goes through lifecycle, which builds the message and
 * passes it to Notify. Each Notify opens a new socket, so the address is the only state a Notifier
 * keeps.
 */
#include "internal/sdnotify/sdnotify.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fs/fd.h"
#include "base/fs/files.h"
#include "base/text/utf8.h"

namespace internal::sdnotify {
namespace {

base::Error addrError(std::string_view addr, std::string_view reason) {
  return base::Errorf("address {}: {}", addr, reason);
}

}  // namespace

base::Result<Notifier> New(std::string_view socket) {
  Notifier n;
  if (socket.empty()) return n;
  if (socket.find('\0') != std::string_view::npos) {
    return base::Unexpected(addrError(socket, "notification socket contains NUL"));
  }
  if (socket == "@") return base::Unexpected(addrError(socket, "empty abstract notification socket name"));
  if (socket[0] != '/' && socket[0] != '@') {
    return base::Unexpected(addrError(socket, "notification socket must begin with / or @"));
  }
  // On Linux sun_path has 108 bytes. A path may use 107, leaving one for its closing NUL; an
  // abstract name has no terminator and may use all 108, the @ included.
  if (socket.size() > sizeof(sockaddr_un{}.sun_path) - (socket[0] == '/' ? 1 : 0)) {
    return base::Unexpected(addrError(socket, "notification socket path is too long"));
  }
  n.socket_ = std::string(socket);
  return n;
}

base::Result<Notifier> FromEnvironment() {
  const char* v = ::getenv("NOTIFY_SOCKET");
  return New(v ? std::string_view(v) : std::string_view());
}

base::Result<bool> Notifier::Notify(const base::Context& ctx, std::string_view state) const {
  if (socket_.empty()) return false;
  // Non-blocking, so that a full queue shows up as EAGAIN and the loop below can watch ctx instead
  // of hanging in send.
  base::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Unexpected(base::Wrap(base::Errno(errno), "sdnotify: socket"));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, socket_.data(), socket_.size());
  socklen_t len = offsetof(sockaddr_un, sun_path) + socket_.size();
  if (socket_[0] == '@') {
    sa.sun_path[0] = '\0';
  } else {
    // Counts the path's closing NUL, which the zeroed sa already holds.
    len += 1;
  }
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    return base::Unexpected(base::MakePathError("dial unixgram", socket_, errno));
  }
  for (;;) {
    // A datagram goes out whole or not at all, so any result from 0 up is success.
    ssize_t n = ::send(fd.get(), state.data(), state.size(), MSG_NOSIGNAL);
    if (n >= 0) return true;
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      return base::Unexpected(base::Errorf("sdnotify: send: {}", base::Join(base::Errno(e), ctx.Err())));
    }
    // The manager's queue is full: wait for room, but no longer than ctx.
    if (ctx.IsDone()) {
      return base::Unexpected(base::Errorf("sdnotify: send: {}", base::Join(base::Errno(e), ctx.Err())));
    }
    // Waits at most 20 ms a round, so the end of ctx is noticed soon. The result of poll is not
    // needed, since send is tried again either way.
    pollfd p{.fd = fd.get(), .events = POLLOUT, .revents = 0};
    ::poll(&p, 1, 20);
  }
}

base::Result<bool> Notifier::lifecycle(const base::Context& ctx, std::string_view state, std::string_view status) const {
  if (socket_.empty()) return false;
  // Newlines separate the assignments in a message, so one inside status would begin another
  // assignment. The length 3 keeps the NUL in the searched set.
  if (!base::ValidString(status) || status.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return base::Unexpected(base::Errorf("{}: status must be one line of UTF-8 without NUL", ErrInvalidState));
  }
  std::string msg(state);
  if (!status.empty()) {
    msg += "\nSTATUS=";
    msg += status;
  }
  return Notify(ctx, msg);
}

}  // namespace internal::sdnotify
