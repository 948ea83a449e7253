/*
 * Carries word of a failed last save from an ending server to the process listening for it, over
 * an abstract Unix socket named after the instance. The listener must exist before the server
 * reports, because ReportFinalSave gives up when it cannot connect. Take is meant to run after the
 * server has ended, and it decodes the waiting bytes into a FinalSaveError. Trouble with the
 * channel itself yields no report, not an error.
 */
#include "internal/server/lifecycle/final_save.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <ctime>

#include "base/text/format.h"

namespace internal::server::lifecycle {
namespace {

// The cause is a line or two of the store's error; a report is never more.
constexpr size_t kMostCause = 16 * 1024;

socklen_t abstractAddress(std::string_view instanceID, sockaddr_un* addr) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  const std::string name = finalSaveName(instanceID);
  // At most 107 bytes fit after the leading NUL. Both ends build the address here, so a longer
  // name is cut the same way and they still meet.
  const size_t n = std::min(name.size(), sizeof addr->sun_path - 1);
  // An abstract name: a NUL first, and the length says where it ends.
  std::copy_n(name.data(), n, addr->sun_path + 1);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

bool peerIs(int fd, int pid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  // A pid of 0 or less checks the user alone, which is what the server does, as it does not know
  // the listener's pid.
  return cred.uid == ::geteuid() && (pid <= 0 || cred.pid == pid);
}

std::string clockTime(base::Time t) {
  const time_t secs = static_cast<time_t>(t.Unix());
  struct tm local{};
  if (::localtime_r(&secs, &local) == nullptr) return t.UTC().FormatRFC3339();
  char buf[16];
  const size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return std::string(buf, n);
}

}  // namespace

std::string FinalSaveError::message() const {
  const std::string since =
      lastSaved_.IsZero() ? "changes since the server started were not saved"
                          : fmt::format("changes since {} were not saved", clockTime(lastSaved_));
  return fmt::format("the final save failed: {}; {}", cause_, since);
}

std::string finalSaveName(std::string_view instanceID) { return fmt::format("jov-final-save/{}", instanceID); }

std::string encodeFinalSave(const base::Error& err, base::Time lastSaved) {
  std::string cause = err ? err.message() : "";
  if (cause.size() > kMostCause) cause.resize(kMostCause);
  // The first line is the time in nanoseconds, with 0 for never saved; the rest is the cause.
  return fmt::format("{}\n{}", lastSaved.IsZero() ? 0 : lastSaved.UnixNano(), cause);
}

base::Error decodeFinalSave(std::string_view payload) {
  const size_t nl = payload.find('\n');
  if (nl == std::string_view::npos) return {};
  int64_t nanos = 0;
  const auto [end, ec] = std::from_chars(payload.data(), payload.data() + nl, nanos);
  // The number must fill the whole first line, so "12x" is rejected and read as no report.
  if (ec != std::errc() || end != payload.data() + nl) return {};
  std::string cause(payload.substr(nl + 1));
  if (cause.empty()) return {};
  // For example, 1'500'000'000 becomes 1 second and 500'000'000 nanoseconds.
  const base::Time at = nanos == 0 ? base::Time() : base::Unix(nanos / 1'000'000'000, nanos % 1'000'000'000);
  return base::MakeError<FinalSaveError>(std::move(cause), at);
}

FinalSaveListener FinalSaveListener::Listen(std::string_view instanceID) {
  FinalSaveListener l;
  if (instanceID.empty()) return l;
  // Nonblocking, so that Take returns at once when no report is pending.
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return l;
  sockaddr_un addr;
  const socklen_t len = abstractAddress(instanceID, &addr);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) return l;
  // The queue lets the server connect, send and exit before anyone accepts.
  if (::listen(fd.get(), 4) != 0) return l;
  l.fd_ = std::move(fd);
  return l;
}

base::Error FinalSaveListener::Take(int serverPid) {
  if (!fd_) return {};
  for (;;) {
    base::Fd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      if (errno == EINTR) continue;
      return {};  // nothing pending: no report
    }
    // Only the server itself, which has ended, so its side is closed and
    // the read below ends.
    if (!peerIs(conn.get(), serverPid)) continue;
    std::string payload;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(conn.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      payload.append(buf, static_cast<size_t>(n));
      // Bounds what a peer can make this side hold. The spare 64 bytes leave room for the time
      // line, at most 21 bytes with its newline.
      if (payload.size() > kMostCause + 64) break;
    }
    return decodeFinalSave(payload);
  }
}

void ReportFinalSave(std::string_view instanceID, const base::Error& err, base::Time lastSaved) {
  if (!err || instanceID.empty()) return;
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return;
  sockaddr_un addr;
  const socklen_t len = abstractAddress(instanceID, &addr);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) return;
  // A listener of another user learns nothing of this server's store.
  if (!peerIs(fd.get(), 0)) return;
  const std::string payload = encodeFinalSave(err, lastSaved);
  size_t off = 0;
  while (off < payload.size()) {
    // Without MSG_NOSIGNAL, a listener that has gone away would kill the server with SIGPIPE.
    const ssize_t n = ::send(fd.get(), payload.data() + off, payload.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The socket is nonblocking, so a full buffer also ends the report instead of delaying the
    // server's exit.
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace internal::server::lifecycle
