#include "base/fs/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

namespace base {

constinit const Sentinel ErrNotExist{"file does not exist"};
constinit const Sentinel ErrExist{"file already exists"};
constinit const Sentinel ErrPermission{"permission denied"};
constinit const Sentinel ErrInvalid{"invalid argument"};
constinit const Sentinel ErrClosed{"file already closed"};
constinit const Sentinel ErrUnsupported{"unsupported operation"};

std::string ErrnoError::message() const {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  std::string text = strerror_r(errno_, buf, sizeof buf);
  // System texts start with a capital ("No such file or directory"); in the
  // middle of a message the lower-case form reads right.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

bool ErrnoError::is(const Error& target) const {
  if (target == ErrNotExist) return errno_ == ENOENT;
  if (target == ErrExist) return errno_ == EEXIST || errno_ == ENOTEMPTY;
  if (target == ErrPermission) return errno_ == EACCES || errno_ == EPERM;
  if (target == ErrInvalid) return errno_ == EINVAL;
  if (target == ErrUnsupported) return errno_ == ENOSYS || errno_ == EOPNOTSUPP;
  return false;
}

PathError::PathError(std::string op, std::string path, Error cause)
    : op_(std::move(op)), path_(std::move(path)), cause_(std::move(cause)) {}

std::string PathError::message() const { return op_ + " " + path_ + ": " + cause_.message(); }

Error Errno(int err) { return MakeError<ErrnoError>(err); }

Error MakePathError(std::string_view op, std::string_view path, int err) {
  return MakeError<PathError>(std::string(op), std::string(path), Errno(err));
}

int ErrnoOf(const Error& err) {
  const ErrnoError* e = As<ErrnoError>(err);
  return e ? e->Errno() : 0;
}

Result<int> OpenAt(int dirfd, const std::string& path, int flags, mode_t mode) {
  for (;;) {
    const int fd = openat(dirfd, path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return Unexpected(MakePathError("open", path, errno));
  }
}

Result<int> Open(const std::string& path, int flags, mode_t mode) { return OpenAt(AT_FDCWD, path, flags, mode); }

Result<std::string> ReadFile(const std::string& path) {
  JOV_ASSIGN_OR_RETURN(const int fd, Open(path, O_RDONLY));
  // Read straight into the string, sized from the file when it tells its
  // size: appending through a buffer copied everything at each doubling and
  // touched about twice the file's pages. A file that grows meanwhile, or
  // one that tells no size (/proc, pipes), still reads to its end.
  size_t room = 16384;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    room = static_cast<size_t>(st.st_size) + 1;  // the extra byte sees the end in one read
  }
  std::string out;
  size_t len = 0;
  for (;;) {
    if (len == out.size()) out.resize(len == 0 ? room : 2 * len);
    const ssize_t n = read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      close(fd);
      return Unexpected(MakePathError("read", path, e));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  close(fd);
  out.resize(len);
  return out;
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return MakePathError("mkdir", path, ENOTDIR);
  }
  // Create the parent first, then this one.
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    if (Error err = MkdirAll(std::string(p.substr(0, slash)), mode)) return err;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    const int e = errno;
    // Someone else may have made it meanwhile; that is fine if it is a directory.
    if (e == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return MakePathError("mkdir", path, e);
  }
  return {};
}

std::string Dir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view d = path.substr(0, slash);
  while (d.size() > 1 && d.back() == '/') d.remove_suffix(1);
  if (d.empty()) return "/";
  return std::string(d);
}

std::string Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path.empty() ? "." : path);
  return std::string(path.substr(slash + 1));
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::string cwd(PATH_MAX, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return Unexpected(MakePathError("getwd", ".", errno));
  cwd.resize(std::strlen(cwd.c_str()));
  return CleanPath(cwd + "/" + std::string(path));
}

}  // namespace base
