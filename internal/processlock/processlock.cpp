#include "internal/processlock/processlock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/files.h"
#include "base/sync/signal.h"

namespace internal::processlock {

base::Error Lock::Close() {
  if (!fd_.valid()) return base::Errno(EINVAL);
  int fd = fd_.Release();
  if (::close(fd) != 0 && errno != EINTR) return base::Errno(errno);
  return {};
}

base::Result<Lock> Acquire(const base::Context& ctx, const std::string& path, std::chrono::nanoseconds interval,
                           const Opener& open) {
  if (auto err = base::MkdirAll(base::Dir(path), 0700)) {
    return base::Unexpected(base::Errorf("creating process lock directory: {}", err));
  }
  // O_CLOEXEC (added by Open): a child that kept the descriptor would hold
  // the lock after the server died. An opener must keep it so.
  base::Fd fd;
  if (open) {
    auto opened = open(path);
    if (!opened) return base::Unexpected(base::Errorf("opening process lock: {}", opened.error()));
    fd = std::move(*opened);
  } else {
    auto fd_or = base::Open(path, O_RDWR | O_CREAT, 0600);
    if (!fd_or) return base::Unexpected(base::Errorf("opening process lock: {}", fd_or.error()));
    fd.Reset(*fd_or);
  }
  // An open-file-description lock belongs to this open, not to the process,
  // so two Acquires in one process exclude each other as two processes do.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  for (;;) {
    if (::fcntl(fd.get(), F_OFD_SETLK, &fl) == 0) return Lock(std::move(fd));
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EACCES) {
      return base::Unexpected(base::Errorf("acquiring process lock: {}", base::Errno(e)));
    }
    if (ctx.IsDone() || ctx.Done().WaitFor(interval)) return base::Unexpected(ctx.Err());
  }
}

}  // namespace internal::processlock
