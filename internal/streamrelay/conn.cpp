// The connection side: a non-blocking socket driven with poll, so that a
// close or reset on one task wakes the operations of the others at once.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/fs/files.h"
#include "base/io/io.h"
#include "internal/streamrelay/streamrelay.h"

namespace internal::streamrelay {
namespace {

int64_t steadyNs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

base::AddrPort sockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return {};
  return base::AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

// Counts one operation inside the descriptor for as long as it lives.
class connUse {
 public:
  connUse(std::atomic<int>& users, std::condition_variable_any& idle, std::mutex& mu)
      : users_(users), idle_(idle), mu_(mu) {
    users_.fetch_add(1);
  }
  ~connUse() {
    if (users_.fetch_sub(1) == 1) {
      std::lock_guard lock(mu_);
      idle_.notify_all();
    }
  }

 private:
  std::atomic<int>& users_;
  std::condition_variable_any& idle_;
  std::mutex& mu_;
};

}  // namespace

relayConn::relayConn(base::Fd fd) : fd_(std::move(fd)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    tcp_ = ss.ss_family == AF_INET || ss.ss_family == AF_INET6;
  }
  if (tcp_) {
    int one = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    local_ = sockName(fd_.get(), false);
    remote_ = sockName(fd_.get(), true);
  }
}

relayConn::~relayConn() { (void)Close(); }

base::AddrPort relayConn::LocalAddr() const { return local_; }
base::AddrPort relayConn::RemoteAddr() const { return remote_; }

void relayConn::SetDeadline(std::chrono::steady_clock::time_point t) {
  deadline_ns_.store(t == std::chrono::steady_clock::time_point{} ? 0 : steadyNs(t));
}

namespace {
constexpr int kNoWakeLook = 50;  // milliseconds
}  // namespace

base::Error relayConn::wait(short events) {
  for (;;) {
    if (closed_.load()) return ErrConnClosed;
    int timeout = -1;
    if (int64_t d = deadline_ns_.load(); d != 0) {
      int64_t left = d - steadyNs(std::chrono::steady_clock::now());
      if (left <= 0) return ErrConnTimeout;
      timeout = static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, 60'000));
    }
    // Made while the process had no descriptor free, the connection has no
    // eventfd for Close to wake it with: it looks at closed_ now and then.
    if (!wake_ && (timeout < 0 || timeout > kNoWakeLook)) timeout = kNoWakeLook;
    pollfd fds[2] = {{fd_.get(), events, 0}, {wake_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno);
    }
    if (closed_.load()) return ErrConnClosed;
    if (fds[0].revents != 0) return {};
  }
}

base::Result<size_t> relayConn::Read(std::span<uint8_t> buf) {
  connUse use(users_, idle_, idle_mu_);
  for (;;) {
    if (closed_.load()) return base::Unexpected(base::Errorf("read: {}", ErrConnClosed));
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      if (buf.empty()) return 0;
      return base::Unexpected(base::ErrEOF);
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return base::Unexpected(base::Wrap(base::Errno(e), "read"));
    if (base::Error err = wait(POLLIN)) return base::Unexpected(base::Wrap(err, "read"));
  }
}

base::Error relayConn::Write(std::span<const uint8_t> data) {
  connUse use(users_, idle_, idle_mu_);
  size_t done = 0;
  while (done < data.size()) {
    if (closed_.load()) return base::Errorf("write: {}", ErrConnClosed);
    ssize_t n = ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return base::Wrap(base::Errno(e), "write");
    if (base::Error err = wait(POLLOUT)) return base::Wrap(err, "write");
  }
  return {};
}

base::Error relayConn::CloseWrite() {
  connUse use(users_, idle_, idle_mu_);
  if (closed_.load()) return base::Errorf("shutdown: {}", ErrConnClosed);
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return base::Wrap(base::Errno(errno), "shutdown");
  return {};
}

base::Error relayConn::closeWith(bool reset) {
  std::lock_guard once(close_mu_);
  if (closed_.exchange(true)) return base::Errorf("close: {}", ErrConnClosed);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  {
    std::unique_lock lock(idle_mu_);
    idle_.wait(lock, [this] { return users_.load() == 0; });
  }
  if (reset && tcp_) {
    linger l{1, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  int fd = fd_.Release();
  if (::close(fd) != 0 && errno != EINTR) return base::Wrap(base::Errno(errno), "close");
  return {};
}

base::Error relayConn::Close() { return closeWith(false); }
void relayConn::Reset() { (void)closeWith(true); }

}  // namespace internal::streamrelay
