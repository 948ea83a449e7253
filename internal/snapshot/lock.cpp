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

}  // namespace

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
    auto lock = processlock::Acquire(wait, path, kLockPoll);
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
  auto fd_or = base::Open(path, O_RDONLY);
  if (!fd_or) return std::nullopt;
  base::Fd fd(*fd_or);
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
  if (::stat(path.c_str(), &now) != 0) {
    if (errno == ENOENT) return false;
    return base::Unexpected(base::MakePathError("stat", path, errno));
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
