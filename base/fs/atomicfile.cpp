/*
 * Fills a freshly named temporary file beside the target and renames it into place; the
 * whole-string form is the streaming form with a fill of one write. Once the temporary file
 * exists, a failure up to and including the rename passes through one lambda that closes, unlinks
 * and wraps the error with path and step. After the rename only the directory flush can fail, and
 * nothing is undone.
 */
#include "base/fs/atomicfile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "base/fs/files.h"
#include "base/encoding/hash.h"
#include "base/random.h"

namespace base {
namespace {

std::atomic<detail::AtomicWriteFault> fault_hook{nullptr};

// The hook is loaded once, so a hook cleared by another thread between the check and the call
// cannot lead to a call through null.
Error Fault(detail::AtomicWriteStep step, const std::string& temp) {
  const detail::AtomicWriteFault f = fault_hook.load(std::memory_order_acquire);
  return f ? f(step, temp) : Error();
}

Error Failed(const std::string& path, std::string_view step, Error cause) {
  return Errorf("writing {}: {}: {}", path, step, cause);
}

// write may take less than asked: if it takes 4 of 10 bytes, the loop goes on with the other 6.
// Empty data makes no call.
Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

class RawFdWriter final : public Writer {
 public:
  explicit RawFdWriter(int fd) : fd_(fd) {}
  IOResult Write(std::string_view data) override {
    if (Error err = WriteAll(fd_, data)) return {0, err};
    return {data.size(), {}};
  }

 private:
  int fd_;
};

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomicFunc(
      path, [data](Writer& w) { return w.Write(data).err; }, AtomicWriteOptions{.mode = mode});
}

Error WriteFileAtomicFunc(const std::string& path, const std::function<Error(Writer&)>& fill,
                          const AtomicWriteOptions& options) {
  const mode_t mode = options.mode;
  const std::string dir = Dir(path);
  if (Error err = MkdirAll(dir, options.dir_mode)) return Failed(path, "creating directory", err);

  // A dot name keeps the temporary file out of listings and globs.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir + "/" + (options.temp_prefix.empty() ? "." + Base(path) + ".tmp-" : options.temp_prefix) +
           (options.decimal_random ? std::to_string(RandomUint64() % 1'000'000'000'000) : HexEncode(RandomBytes(6))) +
           options.temp_suffix;
    // O_EXCL fails on a name already in use, which leads to another try with a new random part.
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0 && errno != EEXIST) return Failed(path, "creating temporary file", Errno(errno));
  }
  if (fd < 0) return Failed(path, "creating temporary file", Errno(EEXIST));

  auto abandon = [&](std::string_view step, Error cause) {
    if (fd >= 0) close(fd);
    unlink(temp.c_str());
    return Failed(path, step, std::move(cause));
  };

  // The mode is set explicitly so the umask cannot widen or narrow it.
  if (fchmod(fd, mode) != 0) return abandon("setting mode", Errno(errno));
  if (Error err = Fault(detail::AtomicWriteStep::kWrite, temp)) return abandon("writing temporary file", err);
  {
    RawFdWriter w(fd);
    if (Error err = fill(w)) return abandon("writing temporary file", err);
  }
  if (options.sync) {
    if (Error err = Fault(detail::AtomicWriteStep::kSync, temp)) return abandon("syncing temporary file", err);
    // The data must reach the disk before the rename does, or a crash could leave the new name on
    // an incomplete file.
    if (fsync(fd) != 0) return abandon("syncing temporary file", Errno(errno));
  }
  const int closed = close(fd);
  // Cleared before the result is checked, so that abandon does not close the number again; another
  // thread may already have been given it.
  fd = -1;
  if (closed != 0) return abandon("closing temporary file", Errno(errno));
  if (Error err = Fault(detail::AtomicWriteStep::kRename, temp)) return abandon("renaming temporary file", err);
  if (rename(temp.c_str(), path.c_str()) != 0) return abandon("renaming temporary file", Errno(errno));
  if (!options.sync) return {};

  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (dfd < 0) return Failed(path, "syncing directory", Errno(errno));
  const int synced = fsync(dfd);
  // Saved because close may overwrite errno.
  const int sync_errno = errno;
  close(dfd);
  // EINVAL is how a file system says that it cannot sync a directory, so it does not fail the
  // write.
  if (synced != 0 && sync_errno != EINVAL) return Failed(path, "syncing directory", Errno(sync_errno));
  return {};
}

namespace detail {
void SetAtomicWriteFault(AtomicWriteFault fault) { fault_hook.store(fault, std::memory_order_release); }
}  // namespace detail

}  // namespace base
