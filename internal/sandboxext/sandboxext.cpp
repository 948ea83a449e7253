#include "internal/sandboxext/sandboxext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/files.h"

namespace internal::sandboxext {

base::Error CanRead(const std::string& path) {
  auto fd = base::Open(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd.error();
  struct stat st;
  int rc = ::fstat(*fd, &st);
  int err = errno;
  if (::close(*fd) != 0 && errno != EINTR) return base::MakePathError("close", path, errno);
  if (rc != 0) return base::MakePathError("stat", path, err);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return base::Errorf("{} is not a regular file or directory", path);
  }
  return {};
}

base::Error Consume(const std::string&) {
  return base::New("sandboxext: sandbox extensions are not supported here");
}

}  // namespace internal::sandboxext
