#include "base/fs/fdlimit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

int OpenFileCount() {
  // getdents64 on a buffer of our own: opendir would allocate, and this
  // runs where the process is short of resources.
  int dir;
  do dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (dir < 0 && errno == EINTR);
  if (dir < 0) return -1;
  alignas(8) char buf[8192];
  int count = 0;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(dir);
      return n < 0 ? -1 : count - 1;  // the directory's own descriptor
    }
    for (long off = 0; off < n;) {
      struct entry {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* e = reinterpret_cast<const entry*>(buf + off);
      if (std::strcmp(e->name, ".") != 0 && std::strcmp(e->name, "..") != 0) ++count;
      off += e->reclen;
    }
  }
}

int64_t OpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<int64_t>(lim.rlim_cur);
}

}  // namespace base
