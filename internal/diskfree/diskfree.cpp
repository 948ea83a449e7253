#include "internal/diskfree/diskfree.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "base/fs/files.h"

namespace internal::diskfree {

base::Result<uint64_t> Bytes(const std::string& path) {
  if (path.find('\0') != std::string::npos) return base::Unexpected(base::MakePathError("statvfs", path, EINVAL));
  struct statvfs st;
  int rc;
  do {
    rc = ::statvfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Unexpected(base::MakePathError("statvfs", path, errno));
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace internal::diskfree
