#include "internal/unixsocket/unixsocket.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/fs/fdlimit.h"
#include "base/fs/files.h"
#include "base/random.h"

namespace internal::unixsocket {
namespace {

base::Error sysErr(std::string_view op, const std::string& path, int err) { return base::MakePathError(op, path, err); }

bool fillAddr(sockaddr_un& addr, const std::string& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// How often an accept without a descriptor to wake it looks at its context.
constexpr int kContextLook = 50;  // milliseconds

void raise(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// A socket listening at its path, with the file as it was made.
struct placedSocket {
  base::Fd fd;
  struct stat owner{};
};

// Binds a socket whose mode was set before the bind at a fresh name from
// tmpl (its X's replaced), so its file is made with that mode at most (the
// umask may take bits), then listens and moves it onto path. Nothing is
// made or removed beside it: removing a private directory frees its block,
// and where freed blocks are discarded as they are freed (ext4 without a
// journal, mounted with discard) that waits on the disk, a millisecond on
// a calm one and far more on a busy one, while the server's start waits.
// Empty, with nothing left behind, whenever the file did not come out with
// exactly the mode (the umask took bits of it, or the kernel took no mode
// from the socket) or a step failed; Listen's private directory then does
// it all again and reports what fails.
std::optional<placedSocket> listenBeside(const std::string& path, const std::string& tmpl, mode_t mode) {
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd || ::fchmod(fd.get(), mode) != 0) return std::nullopt;
  const size_t x = tmpl.find("XXXXXX");
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string tmp = tmpl.substr(0, x) + base::RandomBase32(6);
    sockaddr_un bound{};
    if (!fillAddr(bound, tmp)) return std::nullopt;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
      if (errno == EADDRINUSE) continue;
      return std::nullopt;
    }
    placedSocket out;
    if (::lstat(tmp.c_str(), &out.owner) != 0 || !S_ISSOCK(out.owner.st_mode) ||
        (out.owner.st_mode & 07777) != mode || out.owner.st_uid != ::geteuid() ||
        ::listen(fd.get(), SOMAXCONN) != 0 ||
        ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      ::unlink(tmp.c_str());
      return std::nullopt;
    }
    out.fd = std::move(fd);
    return out;
  }
  return std::nullopt;
}

}  // namespace

Listener::Listener(base::Fd fd, base::Fd wake, std::string path, const struct stat& owner, bool remove)
    : fd_(std::move(fd)), wake_(std::move(wake)), path_(std::move(path)), owner_(owner), remove_(remove) {}

Listener::~Listener() { (void)Close(); }

std::unique_ptr<Listener> Listener::Adopt(base::Fd fd, std::string path, const struct stat& owner) {
  base::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return std::unique_ptr<Listener>(new Listener(std::move(fd), std::move(wake), std::move(path), owner, false));
}

void Listener::RefuseAtLimit(std::function<void(int conn, const Exhausted& why)> refuse) {
  refuse_ = std::move(refuse);
  if (!reserve_) reserve_.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

bool Listener::refuseWaiting(int err) {
  if (!refuse_ || !reserve_) return false;
  reserve_.Reset();
  Exhausted why{.Err = err, .Open = base::OpenFileCount(), .Limit = base::OpenFileLimit()};
  if (why.Open >= 0) ++why.Open;  // the reserve, counted as held
  for (;;) {
    base::Fd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!c) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;  // none waits (EAGAIN), or the freed number went elsewhere
    }
    refuse_(c.get(), why);
  }
  // Taken by another thread meanwhile, it is tried again at the next accept.
  reserve_.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return true;
}

base::Result<base::Fd> Listener::Accept(const base::Context& ctx) {
  if (refuse_ && !reserve_) reserve_.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // A per-call eventfd lets the context's end wake this accept alone.
  // The descriptor is shared with the function, which may still run after
  // Stop, so its number cannot be reused under it. With no descriptor
  // free for it, the accept looks at the context now and then instead.
  std::shared_ptr<base::Fd> cancel_fd;
  base::AfterFuncHandle stop;
  int timeout = -1;
  if (ctx.Done().CanClose()) {
    cancel_fd = std::make_shared<base::Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (*cancel_fd) {
      stop = base::AfterFunc(ctx, [cancel_fd] { raise(cancel_fd->get()); });
    } else {
      cancel_fd.reset();
      timeout = kContextLook;
    }
  }
  const base::Fd& cancel = cancel_fd ? *cancel_fd : wake_;
  for (;;) {
    if (closed_.load()) break;
    if (ctx.IsDone()) {
      stop.Stop();
      return base::Unexpected(ctx.Err());
    }
    pollfd fds[3] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}, {cancel.get(), POLLIN, 0}};
    int n = ::poll(fds, cancel_fd ? 3 : 2, timeout);
    if (n == 0) continue;
    if (n < 0) {
      if (errno == EINTR) continue;
      stop.Stop();
      return base::Unexpected(base::Wrap(base::Errno(errno), "accept"));
    }
    if (fds[1].revents != 0) break;
    if (cancel_fd && fds[2].revents != 0) continue;  // the loop head returns ctx's error
    int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      stop.Stop();
      return base::Fd(c);
    }
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) continue;
    if (closed_.load()) break;
    if (e == EMFILE || e == ENFILE) (void)refuseWaiting(e);
    stop.Stop();
    return base::Unexpected(base::Wrap(base::Errno(e), "accept"));
  }
  stop.Stop();
  return base::Unexpected(ErrClosed);
}

base::Error Listener::Close() {
  std::lock_guard lock(close_mu_);
  if (close_done_) return close_err_;
  close_done_ = true;
  closed_.store(true);
  if (wake_) raise(wake_.get());
  // Shutting the socket down first wakes any accept that is already past
  // its poll; the descriptor itself is closed when the listener goes.
  ::shutdown(fd_.get(), SHUT_RDWR);
  base::Error rm;
  if (remove_) {
    struct stat st{};
    if (::lstat(path_.c_str(), &st) != 0) {
      if (errno != ENOENT) rm = base::Wrap(sysErr("lstat", path_, errno), "inspecting Unix socket during cleanup");
    } else if (S_ISSOCK(st.st_mode) && st.st_dev == owner_.st_dev && st.st_ino == owner_.st_ino) {
      if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        rm = base::Wrap(sysErr("remove", path_, errno), "removing Unix socket");
      }
    }
  }
  close_err_ = rm;
  return close_err_;
}

base::Result<std::unique_ptr<Listener>> Listen(const std::string& path, mode_t mode) {
  if ((mode & ~kModeMask) != 0) {
    return base::Unexpected(
        base::Errorf("invalid Unix socket mode {:#o}: only owner and group permission bits are allowed", mode));
  }
  std::string dir = base::Dir(path);
  if (base::Error err = base::MkdirAll(dir, 0700)) {
    return base::Unexpected(base::Wrap(err, "creating Unix socket directory"));
  }
  auto listenErr = [](base::Error err) { return base::Unexpected(base::Wrap(std::move(err), "listening on Unix socket")); };

  sockaddr_un target{};
  if (!fillAddr(target, path)) return listenErr(sysErr("bind", path, ENAMETOOLONG));
  // The name bound first, beside the path or in a private directory there;
  // it needs to be short for the bound path to fit where the final one fits.
  std::string tmpl = (dir == "/" ? std::string() : dir) + "/.jovXXXXXX";
  if (tmpl.size() + 2 >= sizeof target.sun_path) {
    tmpl = (dir == "/" ? std::string() : dir) + "/.XXXXXX";
  }
  // The socket listens at path: what is left is the wake-up for Close.
  auto listening = [&](base::Fd fd, const struct stat& owner) -> base::Result<std::unique_ptr<Listener>> {
    base::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
      int e = errno;
      ::unlink(path.c_str());
      return listenErr(base::Wrap(base::Errno(e), "eventfd"));
    }
    return std::unique_ptr<Listener>(new Listener(std::move(fd), std::move(wake), path, owner, true));
  };
  if (auto placed = listenBeside(path, tmpl, mode)) return listening(std::move(placed->fd), placed->owner);
  // Otherwise the socket is bound in a private directory, so it is never
  // reachable with the umask's mode, and given its mode there.
  std::vector<char> tbuf(tmpl.begin(), tmpl.end());
  tbuf.push_back('\0');
  if (::mkdtemp(tbuf.data()) == nullptr) return listenErr(sysErr("mkdir", tmpl, errno));
  std::string tmpdir(tbuf.data());
  std::string tmp = tmpdir + "/s";
  auto cleanup = [&] {
    ::unlink(tmp.c_str());
    ::rmdir(tmpdir.c_str());
  };
  sockaddr_un bound{};
  if (!fillAddr(bound, tmp)) {
    cleanup();
    return listenErr(sysErr("bind", path, ENAMETOOLONG));
  }
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    int e = errno;
    cleanup();
    return listenErr(base::Wrap(base::Errno(e), "socket"));
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
    int e = errno;
    cleanup();
    return listenErr(sysErr("bind", path, e));
  }
  if (::chmod(tmp.c_str(), mode) != 0) {
    int e = errno;
    cleanup();
    return base::Unexpected(base::Wrap(sysErr("chmod", path, e), "securing Unix socket"));
  }
  struct stat owner{};
  if (::lstat(tmp.c_str(), &owner) != 0) {
    int e = errno;
    cleanup();
    return base::Unexpected(base::Wrap(sysErr("lstat", path, e), "recording Unix socket ownership"));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    int e = errno;
    cleanup();
    return listenErr(sysErr("listen", path, e));
  }
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    int e = errno;
    cleanup();
    return listenErr(sysErr("bind", path, e));
  }
  ::rmdir(tmpdir.c_str());
  return listening(std::move(fd), owner);
}

base::Result<Creds> PeerCredentials(int fd) {
  if (fd < 0) return base::Unexpected(base::Wrap(base::ErrInvalid, "unixsocket"));
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Unexpected(base::Wrap(base::Errno(errno), "unixsocket: reading peer credentials"));
  }
  Creds c{.UID = int(cred.uid), .GID = int(cred.gid), .Groups = {}, .PID = int(cred.pid)};
  std::vector<gid_t> groups(64);
  for (int tries = 0; tries < 4; ++tries) {
    socklen_t glen = socklen_t(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      c.Groups.assign(groups.begin(), groups.end());
      return c;
    }
    if (errno != ERANGE) break;
    groups.resize(glen / sizeof(gid_t) + 1);
  }
  return base::Unexpected(base::Wrap(base::Errno(errno), "unixsocket: reading peer groups"));
}

bool ModeAdmits(const Creds& creds, uid_t uid, gid_t gid, mode_t mode) {
  if (creds.UID == 0) return true;
  if (creds.UID >= 0 && uid_t(creds.UID) == uid) return (mode & S_IWUSR) != 0;
  bool member = creds.GID >= 0 && gid_t(creds.GID) == gid;
  for (int g : creds.Groups) member = member || (g >= 0 && gid_t(g) == gid);
  if (member) return (mode & S_IWGRP) != 0;
  return (mode & S_IWOTH) != 0;
}

}  // namespace internal::unixsocket
