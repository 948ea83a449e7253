/*
 * Opens the server's Unix socket, either by binding its path or by taking over a listening
 * descriptor, and answers clients when descriptors run out. Listening through unixListener also
 * passes on the socket file's owner, group and mode. Accept then checks each peer's credentials
 * against the recorded values and stores the outcome in the connection's context. Identify reads
 * it from there and returns a principal or an error. So listening comes before Accept, and Accept
 * before Identify on the same connection.
 */
#include "internal/server/lifecycle/unixlisten.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "base/fs/files.h"
#include "base/text/format.h"
#include "internal/server/identity/identity.h"
#include "internal/server/lifecycle/dial.h"
#include "internal/server/lifecycle/dirs.h"
#include "internal/unixsocket/unixsocket.h"

namespace internal::server::lifecycle {
namespace {

// Fits the socket listener to the NetListener interface and owns it; the address it reports is the
// socket's path.
class unixNetListener final : public NetListener {
 public:
  explicit unixNetListener(std::unique_ptr<unixsocket::Listener> l) : l_(std::move(l)) {}
  base::Result<base::Fd> Accept(const base::Context& ctx) override { return l_->Accept(ctx); }
  base::Error Close() override { return l_->Close(); }
  std::string Addr() const override { return l_->Path(); }

 private:
  std::unique_ptr<unixsocket::Listener> l_;
};

// What Accept learned about one connection's peer.
struct unixPeer {
  unixsocket::Creds creds;
  // Set when the credentials could not be read; Identify then returns it instead of a principal.
  base::Error err;
  // Starts false, so a peer with unread credentials is never taken as admitted.
  bool admitted = false;
};
const base::ContextKey<unixPeer> unixPeerKey("lifecycle.unixPeer");

// The alternate form puts a leading zero before the digits, so the mode reads as 0660 and not 660.
std::string octal(mode_t m) { return fmt::format("{:#o}", m); }

// How long a refused client has to finish its request.
constexpr auto kRefusedRequestWait = std::chrono::milliseconds(50);

// Reads and drops what the client sends until its request's headers have
// ended, it closes, or the wait is over.
void drainRequest(int conn, std::chrono::milliseconds wait) {
  // One deadline covers the whole drain, so a client sending a byte at a time cannot stretch the
  // wait.
  const auto until = std::chrono::steady_clock::now() + wait;
  std::string tail;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{.fd = conn, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // Zero means the time is over; any failure but an interrupted call ends the drain as well.
    if (ready <= 0) return;
    const ssize_t n = ::recv(conn, buf, sizeof buf, MSG_DONTWAIT);
    // Readiness can be gone by the time of the read; the loop then polls again with the time that
    // is left.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    tail.append(buf, static_cast<size_t>(n));
    if (tail.find("\r\n\r\n") != std::string::npos) return;
    // The blank line may be split between two reads, with "\r\n" ending one and "\r\n" starting
    // the next. Keeping the last 8 bytes covers such a split, while the buffer stays small however
    // long the headers are.
    if (tail.size() > 8) tail.erase(0, tail.size() - 8);
  }
}

}  // namespace

std::string outOfDescriptorsText(const unixsocket::Listener::Exhausted& why) {
  std::string counts;
  // A negative number counts as unknown and is left out: 1024 and 1024 give " (1024 open, limit
  // 1024)", an unknown open count gives " (limit 1024)".
  if (why.Open >= 0 && why.Limit >= 0) {
    counts = fmt::format(" ({} open, limit {})", why.Open, why.Limit);
  } else if (why.Limit >= 0) {
    counts = fmt::format(" (limit {})", why.Limit);
  }
  // ENFILE is the limit of the whole system; any other error is put down to the server's own.
  if (why.Err == ENFILE) return "the system has run out of file descriptors, so the server cannot take a connection" + counts;
  return "the server has run out of file descriptors" + counts;
}

void refuseAtLimit(unixsocket::Listener& l) {
  l.RefuseAtLimit([](int conn, const unixsocket::Listener::Exhausted& why) {
    // The answer goes out at once, into a socket buffer that is empty.
    const std::string body = "{\"error\":" + base::Quote(outOfDescriptorsText(why)) + "}\n";
    // Content-Length is taken from the finished body, its closing newline included.
    const std::string res = fmt::format(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        body.size(), body);
    (void)!::send(conn, res.data(), res.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)::shutdown(conn, SHUT_WR);
    // The request is read to its end, for a moment at most, before the
    // close: a client still writing it when the socket closed got a broken
    // pipe, and never read why.
    drainRequest(conn, kRefusedRequestWait);
  });
}

namespace {

base::Result<std::unique_ptr<unixsocket::Listener>> listenUnixSocket(const base::Context& ctx, mode_t mode,
                                                                     const Endpoint& endpoint) {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  const std::string& path = endpoint.Address();
  struct stat st{};
  // lstat looks at the path itself, so a symbolic link is refused as a non-socket even when it
  // points to a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::Unexpected(base::Errorf("refusing to replace non-socket path {}", path));
    // An endpoint that answers belongs to a running server and is left alone; one that does not is
    // a leftover file, which has to go because bind fails on an existing path.
    if (endpointReachable(ctx, kStaleSocketProbe, endpoint)) {
      return base::Unexpected(base::Errorf("{} at {}", ErrEndpointInUse, endpoint.String()));
    }
    // A file that has vanished in the meantime is as good as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Unexpected(base::Wrap(base::MakePathError("remove", path, errno), "removing stale Unix socket"));
    }
  } else if (errno != ENOENT) {
    return base::Unexpected(base::Wrap(base::MakePathError("lstat", path, errno), "inspecting Unix socket"));
  }
  auto l = unixsocket::Listen(path, mode);
  if (!l) {
    // Another server took the path between the look and the bind.
    if (base::Is(l.error(), base::ErrExist)) {
      return base::Unexpected(base::Errorf("{} at {}", ErrEndpointInUse, endpoint.String()));
    }
    return base::Unexpected(base::Errorf("listening on {}: {}", endpoint.String(), l.error()));
  }
  refuseAtLimit(**l);
  return std::move(*l);
}

base::Result<std::unique_ptr<unixsocket::Listener>> inheritUnixSocket(const base::Context& ctx,
                                                                      const base::Logger& logger, mode_t mode,
                                                                      const Endpoint& endpoint,
                                                                      const sdlisten::Socket& socket, struct stat* out) {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  const std::string& path = endpoint.Address();
  struct stat st{};
  // The path must still lead to a socket, as the admission check relies on that file's owner and
  // mode.
  if (::stat(path.c_str(), &st) != 0) {
    return base::Unexpected(base::Wrap(base::MakePathError("stat", path, errno), "inspecting inherited Unix socket"));
  }
  if (!S_ISSOCK(st.st_mode)) return base::Unexpected(base::Errorf("{} is no longer a socket", path));
  mode_t bits = st.st_mode & 07777;
  // Connecting to a Unix socket takes write permission on its file, so 0666 is refused here while
  // 0660 passes.
  if ((bits & S_IWOTH) != 0) {
    return base::Unexpected(base::Errorf(
        "{} has mode {}, which lets every user on this machine connect. Set SocketMode= in the socket unit to 0660 or "
        "narrower",
        path, octal(bits)));
  }
  // Any other difference is only logged: the file keeps its mode, and the configured one is not
  // applied.
  if (bits != mode) {
    logger.Info("keeping the inherited socket's mode", {"endpoint", endpoint.String()}, {"mode", octal(bits)},
                {"socket_mode", octal(mode)});
  }
  int src = socket.File ? socket.File->get() : socket.FD;
  // The listener gets its own close-on-exec duplicate, so closing it leaves the descriptor that
  // was passed in open.
  base::Fd fd(::fcntl(src, F_DUPFD_CLOEXEC, 0));
  if (!fd) return base::Unexpected(base::Wrap(base::Errno(errno), "inherited socket"));
  int type = 0, domain = 0, acc = 0;
  socklen_t len = sizeof type;
  bool ok = ::getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
  // getsockopt writes the length back, so it is set again before each call.
  len = sizeof domain;
  ok = ok && ::getsockopt(fd.get(), SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
  len = sizeof acc;
  // SO_ACCEPTCONN is nonzero only for a socket that is already listening; a connected stream
  // socket fails here.
  ok = ok && ::getsockopt(fd.get(), SOL_SOCKET, SO_ACCEPTCONN, &acc, &len) == 0 && acc != 0;
  if (!ok) return base::Unexpected(base::Errorf("{} is not a Unix stream socket", path));
  int fl = ::fcntl(fd.get(), F_GETFL);
  // This flag belongs to the open socket, not the descriptor, so the original descriptor becomes
  // non-blocking too.
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl | O_NONBLOCK);
  // Filled only once the checks have passed; on an error the caller's struct stays as it was.
  if (out) *out = st;
  auto l = unixsocket::Listener::Adopt(std::move(fd), path, st);
  refuseAtLimit(*l);
  return l;
}

}  // namespace

// Gives just the listener; the file's owner and mode are not recorded for admission as in
// unixListener::Listen.
base::Result<std::unique_ptr<NetListener>> ListenUnix(const base::Context& ctx, mode_t mode, const Endpoint& endpoint) {
  JOV_ASSIGN_OR_RETURN(auto l, listenUnixSocket(ctx, mode, endpoint));
  return std::make_unique<unixNetListener>(std::move(l));
}

base::Result<std::unique_ptr<NetListener>> ListenUnixInherited(const base::Context& ctx, const base::Logger& logger,
                                                               mode_t mode, const Endpoint& endpoint,
                                                               const sdlisten::Socket& socket, struct stat* st) {
  JOV_ASSIGN_OR_RETURN(auto l, inheritUnixSocket(ctx, logger, mode, endpoint, socket, st));
  return std::make_unique<unixNetListener>(std::move(l));
}

// Until a socket is opened, admission assumes a file owned by this process's effective user and
// group with the configured mode.
unixListener::unixListener(::internal::server::lifecycle::Endpoint endpoint, mode_t mode)
    : endpoint_(std::move(endpoint)), mode_(mode), file_uid_(::geteuid()), file_gid_(::getegid()), file_mode_(mode) {}

sdk::apitypes::ServerListenerAdmission unixListener::Admission() const {
  return sdk::apitypes::ServerListenerAdmissionPeerCredentials;
}

sdk::apitypes::PrincipalTransport unixListener::Transport() const { return sdk::apitypes::PrincipalTransportUnix; }

base::Result<std::unique_ptr<NetListener>> unixListener::Listen(const base::Context& ctx, const base::Logger&) {
  JOV_ASSIGN_OR_RETURN(auto l, listenUnixSocket(ctx, mode_, endpoint_));
  const struct stat& st = l->Owner();
  // Has to come before the move below, since st refers to data reached through the listener.
  setSocketFile(st.st_uid, st.st_gid, st.st_mode & 07777);
  return std::make_unique<unixNetListener>(std::move(l));
}

base::Result<std::unique_ptr<NetListener>> unixListener::ListenInherited(const base::Context& ctx,
                                                                         const base::Logger& logger,
                                                                         const sdlisten::Socket& socket) {
  struct stat st{};
  JOV_ASSIGN_OR_RETURN(auto l, inheritUnixSocket(ctx, logger, mode_, endpoint_, socket, &st));
  // An inherited file may have another owner and mode than this process would give it, so the
  // values come from the file itself.
  setSocketFile(st.st_uid, st.st_gid, st.st_mode & 07777);
  return std::make_unique<unixNetListener>(std::move(l));
}

base::Context unixListener::Accept(const base::Context& conn_ctx, const base::Fd& conn) {
  // Large writes to a local client go out in few system calls.
  int size = kUnixSendBuffer;
  // The forced variant may exceed the system's maximum but needs a privilege; without it the plain
  // option asks for the same size within that maximum. If both fail, the connection goes on with
  // the buffer it has.
  if (::setsockopt(conn.get(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  unixPeer peer;
  // A failure does not end the connection here; it is kept with the connection and comes out when
  // a request is identified.
  auto creds = unixsocket::PeerCredentials(conn.get());
  if (creds) {
    peer.creds = std::move(*creds);
    peer.admitted = unixsocket::ModeAdmits(peer.creds, file_uid_, file_gid_, file_mode_);
  } else {
    peer.err = creds.error();
  }
  return base::WithValue(conn_ctx, unixPeerKey, std::move(peer));
}

base::Result<identity::Principal> unixListener::Identify(const Request& r) const {
  const unixPeer* peer = r.Context.Value(unixPeerKey);
  // Null means that the request's context does not descend from one returned by Accept.
  if (!peer) return base::Unexpected(base::New("unix peer credentials were not recorded"));
  if (peer->err) return base::Unexpected(peer->err);
  identity::Peer id{.UID = peer->creds.UID, .GID = peer->creds.GID, .Groups = {}, .PID = peer->creds.PID};
  id.Groups.assign(peer->creds.Groups.begin(), peer->creds.Groups.end());
  identity::Principal p = identity::UnixPrincipal(id, r.RemoteAddr);
  if (!peer->admitted) {
    // A peer the socket's mode would not let connect got here through a
    // passed descriptor; it is known, so it is told why.
    return base::Unexpected(base::MakeError<identity::Denial>(fmt::format(
        "peer uid {} may not use this server, which runs as uid {}", peer->creds.UID, int(::geteuid()))));
  }
  return p;
}

}  // namespace internal::server::lifecycle
