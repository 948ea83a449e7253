#include "internal/snapshot/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/fs/files.h"
#include "base/fs/path.h"
#include "base/text/casefold.h"
#include "base/text/format.h"
#include "base/text/utf8.h"

namespace internal::snapshot {

namespace {

constexpr auto kLockPoll = std::chrono::milliseconds(20);
constexpr auto kDefaultLockWait = std::chrono::seconds(2);

base::Error syncFd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return base::Errno(errno);
  }
  return {};
}

base::Error truncateFd(int fd) {
  while (::ftruncate(fd, 0) != 0) {
    if (errno != EINTR) return base::Errno(errno);
  }
  return {};
}

std::string describeMode(mode_t mode, bool dir) {
  if (mode & S_IWOTH) return "is writable by others";
  if (mode & S_IWGRP) return "is writable by group";
  if (dir) return {};
  if (mode & S_IROTH) return "is readable by others";
  if (mode & S_IRGRP) return "is readable by group";
  if (mode & (S_IXGRP | S_IXOTH)) return fmt::format("has mode {:04o}", mode & 07777);
  return {};
}

}  // namespace

BadFileError::BadFileError(std::string path, FileFault fault, std::string what)
    : path_(std::move(path)), fault_(fault), what_(std::move(what)) {}

std::string BadFileError::message() const { return fmt::format("{}: {} {}", ErrBadPermissions, path_, what_); }

bool BadFileError::is(const base::Error& target) const { return target == base::Error(ErrBadPermissions); }

base::Error refuseFile(const std::string& path, const struct stat& st, bool dir) {
  if (S_ISLNK(st.st_mode)) return base::MakeError<BadFileError>(path, FileFault::kSymlink, "is a symbolic link");
  if (dir && !S_ISDIR(st.st_mode)) {
    return base::MakeError<BadFileError>(path, FileFault::kNotDirectory, "is not a directory");
  }
  if (!dir && !S_ISREG(st.st_mode)) {
    return base::MakeError<BadFileError>(path, FileFault::kNotRegular, "is not a regular file");
  }
  if (st.st_uid != ::geteuid()) {
    return base::MakeError<BadFileError>(path, FileFault::kOwner, fmt::format("is owned by uid {}", st.st_uid));
  }
  std::string what = describeMode(st.st_mode, dir);
  if (what.empty()) return {};
  return base::MakeError<BadFileError>(path, FileFault::kMode, std::move(what));
}

base::Result<base::Fd> openLockFile(const std::string& path) {
  // O_NOFOLLOW: a link is refused, not followed, so the holder record never
  // lands in (nor does the release truncate) a file outside the state
  // directory; with O_CREAT it also keeps a dangling link from making its
  // target. O_NONBLOCK: a FIFO at path is opened at once and refused below
  // rather than waited on.
  auto opened = base::Open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!opened) {
    // A link (ELOOP), a directory (EISDIR), a socket (ENXIO): say which, as
    // the database's own check would.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (auto err = refuseFile(path, st, false)) return base::Unexpected(err);
    }
    return base::Unexpected(opened.error());
  }
  base::Fd fd(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Unexpected(base::MakePathError("fstat", path, errno));
  if (auto err = refuseFile(path, st, false)) return base::Unexpected(err);
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::Unexpected(base::MakePathError("fcntl", path, errno));
  }
  return fd;
}

LockedError::LockedError(std::string path, base::Duration waited, std::optional<LockHolder> holder)
    : path_(std::move(path)), waited_(waited), holder_(std::move(holder)) {}

std::string LockedError::message() const {
  std::string s = fmt::format("{}: waited {} for {}", ErrInUse, base::FormatDuration(waited_), path_);
  if (holder_) s += fmt::format(" (held by pid {} on {})", holder_->PID, holder_->Host);
  return s;
}

bool LockedError::is(const base::Error& target) const { return target == base::Error(ErrInUse); }

std::string lockPath(std::string_view dir) { return base::CleanPath(dir) + ".lock"; }

base::Result<processlock::Lock> acquireLock(const base::Context& ctx, std::string_view dir, base::Duration timeout,
                                            std::string_view host) {
  if (timeout <= base::Duration::zero()) timeout = kDefaultLockWait;
  auto [wait, cancel] = base::WithTimeout(ctx, timeout);
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } release{cancel};
  std::string path = lockPath(dir);
  for (;;) {
    auto lock = processlock::Acquire(wait, path, kLockPoll, openLockFile);
    if (!lock) {
      if (base::Is(lock.error(), base::ErrDeadlineExceeded) && wait.IsDone()) break;
      return base::Unexpected(base::Errorf("locking snapshot: {}", lock.error()));
    }
    auto at = lockIsAt(*lock, path);
    if (!at) {
      (void)lock->Close();
      return base::Unexpected(base::Errorf("locking snapshot: {}", at.error()));
    }
    if (*at) return std::move(*lock);
    // The file was deleted (and perhaps made anew) between the open and the
    // lock, as Discard does while it holds the lock: this handle locks a
    // file nobody else will ever open.
    (void)lock->Close();
  }
  return base::Unexpected(base::MakeError<LockedError>(path, timeout, readHolder(path, host)));
}

std::string encodeHolder(const holderRecord& rec) {
  auto out = base::json::Marshal(rec);
  // The record holds only texts, integers and a time: it always encodes.
  return out ? *out : std::string();
}

base::Error writeHolder(processlock::Lock& lock, const holderRecord& rec) {
  if (auto err = putHolder(lock, rec)) return err;
  return flushHolder(lock.File());
}

base::Error putHolder(processlock::Lock& lock, const holderRecord& rec) {
  auto json = base::json::Marshal(rec);
  if (!json) return json.error();
  int fd = lock.File();
  if (auto err = truncateFd(fd)) return err;
  std::string buf = "\n" + *json;
  size_t off = 0;
  while (off < buf.size()) {
    ssize_t n = ::pwrite(fd, buf.data() + off, buf.size() - off, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno);
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

base::Error flushHolder(int lockFile) { return syncFd(lockFile); }

void clearHolder(processlock::Lock& lock) {
  if (!truncateFd(lock.File())) (void)syncFd(lock.File());
}

base::Error releaseLock(processlock::Lock& lock) {
  clearHolder(lock);
  return lock.Close();
}

base::Error removeLock(processlock::Lock& lock, const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return lock.Close();
  // Linux deletes open files; this is for systems that refuse to.
  if (auto err = lock.Close()) return err;
  (void)::unlink(path.c_str());
  return {};
}

std::optional<LockHolder> readHolder(const std::string& path, std::string_view host) {
  if (host.empty()) return std::nullopt;
  // A descriptor of its own: the lock belongs to the open file description
  // of the locking descriptor, so closing this one never drops it, even when
  // the holder reads its own record.
  // Neither through a link nor waiting on a FIFO, as the lock is taken.
  auto fd_or = base::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd_or) return std::nullopt;
  base::Fd fd(*fd_or);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string buf(kMaxHolderBytes + 1, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd.get(), buf.data() + got, buf.size() - got, static_cast<off_t>(1 + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxHolderBytes) return std::nullopt;
  buf.resize(got);
  auto [rec, ok] = parseHolder(buf);
  if (!ok) return std::nullopt;
  bool same = base::EqualFold(rec.Host, host);
  if (same && !processExists(rec.PID)) return std::nullopt;
  return LockHolder{rec.Host, rec.PID, rec.Since, rec.Build, same};
}

std::pair<holderRecord, bool> parseHolder(std::string_view data) {
  holderRecord rec;
  if (base::json::Unmarshal(data, rec)) return {holderRecord{}, false};
  if (rec.Version <= 0 || rec.PID <= 0 || !validHost(rec.Host)) return {holderRecord{}, false};
  return {std::move(rec), true};
}

bool validHost(std::string_view host) {
  if (host.empty() || host.size() > 255 || !base::ValidString(host)) return false;
  while (!host.empty()) {
    auto [r, size] = base::DecodeRune(host);
    // Printable and not the space: letters, marks, numbers, punctuation, symbols.
    if (r == ' ' || !base::IsPrint(r)) return false;
    host.remove_prefix(static_cast<size_t>(size));
  }
  return true;
}

bool processExists(int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // EPERM: it exists but is someone else's; anything but ESRCH: in doubt.
  return errno != ESRCH;
}

base::Result<bool> lockIsAt(const processlock::Lock& lock, const std::string& path) {
  struct stat held {};
  if (::fstat(lock.File(), &held) != 0) return base::Unexpected(base::MakePathError("fstat", path, errno));
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) {
    if (errno == ENOENT) return false;
    return base::Unexpected(base::MakePathError("lstat", path, errno));
  }
  return held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

std::string hostname(std::string_view host) {
  if (!host.empty()) return std::string(host);
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf) != 0) return {};
  buf[HOST_NAME_MAX] = '\0';
  return buf;
}

}  // namespace internal::snapshot
