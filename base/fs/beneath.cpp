#include "base/fs/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

namespace base {
namespace {

std::atomic<bool> g_openat2_disabled{false};

std::vector<std::string_view> beneathElements(std::string_view p) {
  std::vector<std::string_view> out;
  if (p == ".") return out;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    out.push_back(p.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// openat2 confined below dirfd; -1 with errno ENOSYS where the kernel (or a
// test) has none.
int openat2Beneath(int dirfd, const std::string& path, int flags, mode_t mode, bool noLinks) {
  if (g_openat2_disabled.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = uint64_t(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (noLinks ? RESOLVE_NO_SYMLINKS : 0);
  for (;;) {
    long r = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (r >= 0) return int(r);
    if (errno != EINTR && errno != EAGAIN) return -1;  // EAGAIN: a rename raced the lookup
  }
}

// Opens one element below dirfd without leaving dirfd's tree: openat2 where
// the kernel has it, else openat refusing links.
int openElemBeneath(int dirfd, const std::string& name, int flags, mode_t mode, bool noLinks) {
  int fd = openat2Beneath(dirfd, name, flags, mode, noLinks);
  if (fd >= 0 || errno != ENOSYS) return fd;
  for (;;) {
    fd = ::openat(dirfd, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

Result<Fd> OpenBeneath(int root, std::string_view path, int flags, mode_t mode, bool mkdirs, bool noLinks) {
  if (!mkdirs) {
    // One lookup from the root, which follows links that stay inside it
    // (none at all with noLinks).
    int fd = openat2Beneath(root, std::string(path), flags, mode, noLinks);
    if (fd >= 0) return Fd(fd);
    if (errno != ENOSYS) return Unexpected(Errno(errno));
  }
  std::vector<std::string_view> elems = beneathElements(path);
  if (elems.empty()) {
    int fd = openElemBeneath(root, ".", flags, mode, noLinks);
    if (fd < 0) return Unexpected(Errno(errno));
    return Fd(fd);
  }
  Fd dir;
  int at = root;
  for (size_t i = 0; i + 1 < elems.size(); ++i) {
    std::string name(elems[i]);
    if (mkdirs && ::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) return Unexpected(Errno(errno));
    int fd = openElemBeneath(at, name, O_PATH | O_DIRECTORY, 0, noLinks);
    if (fd < 0) return Unexpected(Errno(errno));
    dir = Fd(fd);
    at = dir.get();
  }
  int fd = openElemBeneath(at, std::string(elems.back()), flags, mode, noLinks);
  if (fd < 0) return Unexpected(Errno(errno));
  return Fd(fd);
}

Result<Fd> OpenParentBeneath(int root, std::string_view path, std::string_view* last) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    *last = path;
    int fd = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Unexpected(Errno(errno));
    return Fd(fd);
  }
  *last = path.substr(slash + 1);
  return OpenBeneath(root, path.substr(0, slash), O_PATH | O_DIRECTORY, 0);
}

namespace detail {
void SetOpenat2Disabled(bool disabled) { g_openat2_disabled.store(disabled); }
}  // namespace detail

}  // namespace base
