#include "internal/stdiobridge/stdiobridge.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/io/deadline.h"
#include "base/sync/context.h"
#include "base/sync/task.h"

namespace internal::stdiobridge {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kCopyBuffer = 32 * 1024;

base::Error SysError(std::string_view op, int e) { return base::Errorf("{}: {}", op, std::strerror(e)); }

class fdConn final : public Conn, public closeWriter {
 public:
  explicit fdConn(base::Fd fd) : fd_(std::move(fd)) {}

  base::IOResult Read(std::span<char> buf) override {
    for (;;) {
      if (closed_.load()) return {0, ErrConnClosed};
      const auto deadline = Clock::time_point(Clock::duration(deadline_.load()));
      int wait_ms = 50;
      if (deadline != Clock::time_point{}) {
        const auto left = deadline - Clock::now();
        if (left <= 0ns) return {0, base::ErrIOTimeout};
        wait_ms = static_cast<int>(std::min<int64_t>(50, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
      }
      // Short polls, so a deadline moved or a close made meanwhile is seen.
      pollfd p{fd_.get(), POLLIN, 0};
      const int rc = ::poll(&p, 1, wait_ms);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return {0, SysError("read", errno)};
      if (rc == 0) continue;
      if (closed_.load()) return {0, ErrConnClosed};
      const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) return {0, base::ErrEOF};
      if (errno == EINTR || errno == EAGAIN) continue;
      return {0, SysError("read", errno)};
    }
  }

  base::IOResult Write(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      if (closed_.load()) return {done, ErrConnClosed};
      ssize_t n = ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) n = ::write(fd_.get(), data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {done, SysError("write", errno)};
      done += static_cast<size_t>(n);
    }
    return {done, {}};
  }

  base::Error Close() override {
    if (closed_.exchange(true)) return {};
    // The descriptor stays open until the end, so a read that still uses it
    // never meets a reused number.
    ::shutdown(fd_.get(), SHUT_RDWR);
    return {};
  }

  base::Error SetReadDeadline(Clock::time_point t) override {
    if (closed_.load()) return ErrConnClosed;
    deadline_.store(t.time_since_epoch().count());
    return {};
  }

  base::Error CloseWrite() override {
    if (::shutdown(fd_.get(), SHUT_WR) != 0) return SysError("shutdown", errno);
    return {};
  }

 private:
  base::Fd fd_;
  std::atomic<bool> closed_{false};
  std::atomic<Clock::rep> deadline_{0};
};

// Reads the server connection once input has ended, with a fresh idle
// allowance per read but never past the drain limit.
class drainReader {
 public:
  drainReader(std::shared_ptr<Conn> conn, std::chrono::nanoseconds idle, std::chrono::nanoseconds limit)
      : conn_(std::move(conn)), idleTimeout_(idle), timeout_(limit) {}

  void start() {
    std::lock_guard lock(mu_);
    stop_ = Clock::now() + timeout_;
    draining_.store(true);
    setDeadlineLocked(Clock::now());
  }

  base::IOResult Read(std::span<char> buf) {
    if (draining_.load()) {
      std::lock_guard lock(mu_);
      setDeadlineLocked(Clock::now());
    }
    return conn_->Read(buf);
  }

  bool draining() const { return draining_.load(); }

 private:
  void setDeadlineLocked(Clock::time_point t) {
    const auto d = std::min(t + idleTimeout_, stop_);
    if (conn_->SetReadDeadline(std::chrono::time_point_cast<Clock::duration>(d))) (void)conn_->Close();
  }

  std::shared_ptr<Conn> conn_;
  const std::chrono::nanoseconds idleTimeout_;
  const std::chrono::nanoseconds timeout_;
  std::atomic<bool> draining_{false};
  std::mutex mu_;
  Clock::time_point stop_{};
};

}  // namespace

std::shared_ptr<Conn> FdConn(base::Fd fd) { return std::make_shared<fdConn>(std::move(fd)); }

bool isTimeout(const base::Error& err) {
  return base::Is(err, base::ErrIOTimeout) || base::Is(err, base::ErrDeadlineExceeded);
}

base::Error run(const std::shared_ptr<Conn>& conn, base::Reader& in, base::Writer& out,
                std::chrono::nanoseconds idle, std::chrono::nanoseconds limit) {
  const bool halfClose = dynamic_cast<closeWriter*>(conn.get()) != nullptr;
  std::shared_ptr<drainReader> drain = halfClose ? nullptr : std::make_shared<drainReader>(conn, idle, limit);

  // The input copy is not waited for: it ends when input does, or with the
  // process. Its errors only end it.
  base::Go([conn, drain, &in] {
    std::vector<char> buf(kCopyBuffer);
    for (;;) {
      base::IOResult r = in.Read(buf);
      if (r.n > 0 && conn->Write(std::string_view(buf.data(), r.n)).err) break;
      if (r.err) break;
    }
    if (drain) {
      drain->start();
    } else if (auto* cw = dynamic_cast<closeWriter*>(conn.get())) {
      (void)cw->CloseWrite();
    }
  });

  base::Error failure;
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    base::IOResult r = drain ? drain->Read(buf) : conn->Read(buf);
    if (r.n > 0) {
      if (base::IOResult w = out.Write(std::string_view(buf.data(), r.n)); w.err) {
        failure = w.err;
        break;
      }
    }
    if (r.err) {
      if (!base::Is(r.err, base::ErrEOF)) failure = r.err;
      break;
    }
  }
  (void)conn->Close();
  if (!failure || base::Is(failure, ErrConnClosed)) return {};
  if (drain && drain->draining() && isTimeout(failure)) return {};
  return base::Errorf("copying from the connection: {}", failure);
}

}  // namespace internal::stdiobridge
