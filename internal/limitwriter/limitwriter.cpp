#include "internal/limitwriter/limitwriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/files.h"

namespace internal::limitwriter {

namespace {

base::IOResult writeAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {done, base::Errorf("write: {}", base::Errno(errno))};
    if (n == 0) return {done, ErrShortWrite};
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

}  // namespace

base::IOResult Writer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (data.empty()) return writeAll(fd_, data);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return writeAll(fd_, data);
  // Only the newest bytes of an oversized write fit; the rest count as written.
  size_t cut = 0;
  std::string_view keep = data;
  if (static_cast<int64_t>(data.size()) > max_) {
    cut = data.size() - static_cast<size_t>(max_);
    keep = data.substr(cut);
  }
  if (static_cast<int64_t>(st.st_size) + static_cast<int64_t>(keep.size()) > max_) {
    if (::ftruncate(fd_, 0) != 0) return writeAll(fd_, data);
    // A file opened for appending writes at its new end anyway; one that
    // was not would leave a hole of the old size.
    if (::lseek(fd_, 0, SEEK_SET) < 0) return {cut, base::Errorf("seek: {}", base::Errno(errno))};
  }
  base::IOResult r = writeAll(fd_, keep);
  r.n += cut;
  if (!r.err) r.n = data.size();
  return r;
}

base::Writer& New(base::Writer& w, int64_t maxBytes, std::unique_ptr<Writer>* holder) {
  if (maxBytes <= 0) return w;
  const auto* f = dynamic_cast<const base::FdStream*>(&w);
  if (f == nullptr || f->fd() < 0) return w;
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return w;
  *holder = std::make_unique<Writer>(f->fd(), maxBytes);
  return **holder;
}

}  // namespace internal::limitwriter
