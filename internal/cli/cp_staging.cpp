// The staging directories of downloads, and the clean-up of those that
// killed copies left behind.
//
// The owner's liveness is a flock on the directory itself: taken right
// after mkdir, held through the extraction and the commit, released by the
// kernel whatever way the process ends. A cleaner takes the lock without
// waiting and removes the directory while it holds it, so it never removes
// one a live copy holds. The one window, between the owner's mkdir and its
// lock, the owner closes itself: having locked, it checks that its path
// still names the directory it locked, and starts over with a new name
// when a cleaner got there first.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/files.h"
#include "base/fs/removetree.h"
#include "base/random.h"
#include "internal/cli/cp.h"
#include "internal/treecopy/treecopy.h"

namespace internal::cli {

namespace tc = ::internal::treecopy;

namespace {

constexpr int kCpStagingTries = 8;

bool sameDir(int fd, const std::string& path) {
  struct stat a {}, b {};
  if (::fstat(fd, &a) != 0 || ::lstat(path.c_str(), &b) != 0) return false;
  return S_ISDIR(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

base::Fd openDir(const std::string& path) {
  return base::Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

base::Result<cpStaging> newCpStaging(const std::string& dir) {
  const std::string where = base::CleanPath(dir);
  for (int i = 0; i < kCpStagingTries; i++) {
    std::string path = (where == "/" ? where : where + "/") + std::string(kCpStagingPrefix) + base::RandomBase32(26);
    if (::mkdir(path.c_str(), 0700) != 0) {
      const int no = errno;
      if (no == EEXIST) continue;
      struct stat st {};
      if (no == ENOENT && ::stat(where.c_str(), &st) != 0) {
        return base::Unexpected(tc::errf(tc::KindNotExist, where, "does not exist"));
      }
      const tc::Kind kind = no == ENOSPC || no == EDQUOT ? tc::KindNoSpace : tc::KindPermission;
      return base::Unexpected(tc::errf(kind, where, "is not writable: {}", base::Errno(no)));
    }
    base::Fd fd = openDir(path);
    if (!fd.valid()) continue;  // removed already by a cleaner that took it for stale
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      // A cleaner holds it and is removing it; or the file system has no
      // locks, and then the directory is only ever removed by this copy.
      if (errno == EWOULDBLOCK) continue;
    }
    if (!sameDir(fd.get(), path)) continue;
    return cpStaging{std::move(path), std::move(fd)};
  }
  return base::Unexpected(
      tc::errf(tc::KindOther, where, "no staging directory could be made here after {} tries", kCpStagingTries));
}

int cleanStaleCpStaging(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() > kCpStagingPrefix.size() && n.starts_with(kCpStagingPrefix)) names.emplace_back(n);
  }
  ::closedir(d);
  const std::string where = base::CleanPath(dir);
  int removed = 0;
  for (const std::string& name : names) {
    const std::string path = (where == "/" ? where : where + "/") + name;
    base::Fd fd = openDir(path);  // a link, or something else, is no staging directory of ours
    if (!fd.valid()) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // held: a live copy's
    // Removed while the lock is held, so its owner (had it only just made
    // it) sees it gone and starts over.
    if (sameDir(fd.get(), path) && !base::RemoveTree(path)) removed++;
  }
  return removed;
}

}  // namespace internal::cli
