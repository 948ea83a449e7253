/*
 * Empties a directory tree depth first, in a loop rather than by recursion. Each round unlinks
 * what is not a directory in the current one and picks one subdirectory: if there is one, the walk
 * goes down into it; otherwise it climbs to the parent and removes the directory just emptied.
 * Below the starting path it works from open descriptors and single names, so a deeper level costs
 * two vector entries, not another descriptor.
 */
#include "base/fs/removetree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/fs/fd.h"
#include "base/fs/files.h"

namespace base {

namespace {

// An inode number is unique only within its filesystem, so both fields are needed to tell two
// directories apart.
struct fileID {
  dev_t dev;
  ino_t ino;
  bool operator==(const fileID&) const = default;
};

std::optional<fileID> idOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return fileID{st.st_dev, st.st_ino};
}

int openDirAt(int at, const char* name) {
  for (;;) {
    int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// One entry of dir that is a directory, after unlinking every other entry;
// empty when none is left. Fails with the errno of a failed unlink or read.
Result<std::optional<std::string>> clearFiles(int dir, const std::string& shown) {
  // closedir closes the descriptor given to fdopendir, so a duplicate is handed over and the
  // caller's dir stays open. The two share one read position, hence the rewind: a second listing
  // of the same dir would otherwise start at its end.
  int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Unexpected(MakePathError("remove", shown, errno));
  DIR* d = ::fdopendir(dup);
  if (!d) {
    int e = errno;
    ::close(dup);
    return Unexpected(MakePathError("remove", shown, e));
  }
  ::rewinddir(d);
  std::optional<std::string> sub;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) {
      int e = errno;
      ::closedir(d);
      if (e != 0) return Unexpected(MakePathError("remove", shown, e));
      return sub;
    }
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::fstatat(dir, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      int e = errno;
      ::closedir(d);
      return Unexpected(MakePathError("remove", shown + "/" + std::string(n), e));
    }
    if (S_ISDIR(st.st_mode)) {
      // Only the first directory is remembered, but the listing goes on, so the files are gone
      // before the walk descends. Siblings turn up in later calls, once this one has been removed.
      if (!sub) sub = std::string(n);
      continue;
    }
    if (::unlinkat(dir, de->d_name, 0) != 0 && errno != ENOENT) {
      int e = errno;
      ::closedir(d);
      return Unexpected(MakePathError("remove", shown + "/" + std::string(n), e));
    }
  }
}

}  // namespace

Error RemoveTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return MakePathError("remove", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return MakePathError("remove", path, errno);
    return {};
  }
  std::string parentPath = Dir(path), name = Base(path);
  auto pfd = Open(parentPath, O_RDONLY | O_DIRECTORY);
  if (!pfd) return MakePathError("remove", path, ErrnoOf(pfd.error()));
  Fd parent(*pfd);
  int fd = openDirAt(parent.get(), name.c_str());
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return MakePathError("remove", path, errno);
  }
  Fd cur(fd);
  // Where the walk stands below path: the names taken and the identities of
  // the directories they were taken from.
  std::vector<std::string> names;
  // Grows and shrinks with names: above[i] is the directory that holds names[i].
  std::vector<fileID> above;
  std::string where = path;  // path and names, for messages
  auto shown = [&]() -> const std::string& { return where; };
  for (;;) {
    auto sub = clearFiles(cur.get(), shown());
    if (!sub) return sub.error();
    if (*sub) {
      // Taken while cur is still the parent, for the comparison on the way back up.
      auto here = idOf(cur.get());
      if (!here) return MakePathError("remove", shown(), errno);
      int child = openDirAt(cur.get(), (*sub)->c_str());
      if (child < 0) {
        int e = errno;
        // Gone since it was listed: list this directory again for another.
        if (e == ENOENT) continue;
        // Replaced by a link or a file since it was listed: removed as such.
        if ((e == ELOOP || e == ENOTDIR) && ::unlinkat(cur.get(), (*sub)->c_str(), 0) == 0) continue;
        return MakePathError("remove", shown() + "/" + **sub, e);
      }
      names.push_back(**sub);
      above.push_back(*here);
      where += "/" + **sub;
      cur = Fd(child);
      continue;
    }
    // Back at the top with nothing left in it; its own name is removed through parent after the
    // loop.
    if (names.empty()) break;
    int up = openDirAt(cur.get(), "..");
    if (up < 0) return MakePathError("remove", shown(), errno);
    Fd upFd(up);
    auto upID = idOf(upFd.get());
    // Must come before the unlinkat below, which would otherwise look up the name in whatever
    // directory ".." now leads to.
    if (!upID || !(*upID == above.back())) {
      return MakeError<PathError>("remove", shown(), New("the directory moved while it was being removed"));
    }
    // Copied, since pop_back destroys the original. The resize then cuts the name and its slash:
    // "/t/a/b" without "b" is 6 - 1 - 1 = 4 characters, "/t/a".
    std::string done = names.back();
    names.pop_back();
    above.pop_back();
    where.resize(where.size() - done.size() - 1);
    cur = std::move(upFd);
    if (::unlinkat(cur.get(), done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return MakePathError("remove", shown() + "/" + done, errno);
    }
  }
  cur.Reset();
  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return MakePathError("remove", path, errno);
  }
  return {};
}

}  // namespace base
