// Unix-domain stream sockets on which the server accepts local callers.
//
// Listen never lets a socket file exist with broader permissions than the
// caller asked for: the socket is given its mode before it is bound, at a
// fresh name beside its path, and moved onto its path once it listens;
// where its file does not come out with exactly that mode (the umask took
// bits of it), it is bound again inside a fresh private directory, given
// its mode there, and only then moved, so neither the umask nor an open
// parent directory ever exposes it. Close removes the
// socket file only while it is still the one Listen made (same device and
// inode), never a socket another server put in its place.
//
//   JOV_ASSIGN_OR_RETURN(auto l, unixsocket::Listen(path, 0600));
//   JOV_ASSIGN_OR_RETURN(base::Fd conn, l->Accept(ctx));
//   JOV_ASSIGN_OR_RETURN(auto creds, unixsocket::PeerCredentials(conn.get()));
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/net/closed.h"
#include "base/fs/fd.h"
#include "base/sync/context.h"

namespace internal::unixsocket {

// What the kernel says about the process at the other end of a connection.
struct Creds {
  int UID = -1;
  int GID = -1;
  std::vector<int> Groups;  // supplementary groups
  int PID = 0;
  bool operator==(const Creds&) const = default;
};

// The permission bits a socket may have: owner and group only.
inline constexpr mode_t kModeMask = 0770;

// Accept after Close, or while Close runs.
inline constexpr const base::Sentinel& ErrClosed = base::ErrNetClosed;

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection (blocking, close-on-exec); ErrClosed once Close
  // ran, the context's error when it ends first.
  base::Result<base::Fd> Accept(const base::Context& ctx);
  // Closes the socket, then removes its file if it is still ours. The
  // removal runs once; every call returns its result.
  base::Error Close();

  const std::string& Path() const { return path_; }
  int fd() const { return fd_.get(); }
  // The socket file as it was once listening.
  const struct stat& Owner() const { return owner_; }

  // Takes over an already listening socket (socket activation); Close
  // leaves its file alone.
  static std::unique_ptr<Listener> Adopt(base::Fd fd, std::string path, const struct stat& owner);

  // Why an accept found no descriptor free: Err is EMFILE or ENFILE, Open
  // the descriptors the process holds (-1 when unknown), Limit its limit.
  struct Exhausted {
    int Err = 0;
    int Open = -1;
    int64_t Limit = -1;
  };
  // Keeps one descriptor in reserve for when the process runs out: an
  // accept that then finds none free takes the waiting connections with
  // it, one by one, hands each to refuse, which answers it at once and
  // must not wait, and closes them. Their clients learn why instead of
  // waiting in the queue until they give up. Accept still fails, with
  // the errno, for the caller to note and back off. Call before Accept.
  void RefuseAtLimit(std::function<void(int conn, const Exhausted& why)> refuse);

 private:
  Listener(base::Fd fd, base::Fd wake, std::string path, const struct stat& owner, bool remove);
  friend base::Result<std::unique_ptr<Listener>> Listen(const std::string& path, mode_t mode);

  // Answers what waits while no descriptor is free; true when it took the
  // reserve to do so.
  bool refuseWaiting(int err);

  base::Fd fd_;
  base::Fd wake_;  // eventfd raised by Close
  // Only Accept's (one at a time) once RefuseAtLimit has set them.
  std::function<void(int, const Exhausted&)> refuse_;
  base::Fd reserve_;
  std::string path_;
  struct stat owner_{};
  bool remove_ = true;
  std::atomic<bool> closed_{false};
  std::once_flag remove_once_;
  base::Error remove_err_;
  std::mutex close_mu_;
  bool close_done_ = false;
  base::Error close_err_;
};

// Listens on path with permission bits mode (within kModeMask). Missing
// parent directories are made with mode 0700. A path that is already taken
// fails with an error matching base::ErrExist; nothing at the path is ever
// replaced.
base::Result<std::unique_ptr<Listener>> Listen(const std::string& path, mode_t mode);

// The peer's user, group, supplementary groups and process.
base::Result<Creds> PeerCredentials(int fd);

// Whether a socket file owned by uid:gid with permission bits mode lets a
// process with creds connect (connecting needs write permission). Root is
// let in, as the kernel does.
bool ModeAdmits(const Creds& creds, uid_t uid, gid_t gid, mode_t mode);

}  // namespace internal::unixsocket
