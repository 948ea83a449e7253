#include "internal/treecopy/treecopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs/fd.h"
#include "base/fs/files.h"
#include "base/io/bufio.h"
#include "base/sync/workpool.h"
#include "internal/treecopy/tarstream.h"

namespace internal::treecopy {
namespace {

constexpr size_t kCopyBuffer = 64 * 1024;
// Helpers that look at a large directory's children while planning.
constexpr size_t kPlanThreads = 8;

// Opens a file that should be regular without ever blocking: a FIFO swapped
// in after its status was taken would hold a plain open for good. The open
// file's own status then says what was really opened.
// at and rel name the file as openat does; path is what messages show.
base::Result<base::Fd> openRegularAt(int at, const char* rel, const std::string& path, Kind notRegular) {
  int fd = ::openat(at, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(base::MakePathError("open", path, errno));
  base::Fd f(fd);
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return base::Unexpected(osError(base::MakePathError("fstat", path, errno)));
  if (!S_ISREG(st.st_mode)) return base::Unexpected(errf(notRegular, path, "is no longer a regular file"));
  return f;
}

base::Time modTime(const struct stat& st) { return base::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

// The names in the directory open as fd (which stays open), sorted.
base::Result<std::vector<std::string>> listDir(int fd, const std::string& path) {
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* d = own < 0 ? nullptr : ::fdopendir(own);
  if (d == nullptr) {
    int no = errno;
    if (own >= 0) ::close(own);
    return base::Unexpected(osError(base::MakePathError("open", path, no)));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return base::Unexpected(osError(base::MakePathError("readdirent", path, err)));
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

}  // namespace

std::string Error::message() const {
  if (path_.empty()) return err_.message();
  return path_ + ": " + err_.message();
}

Kind KindOf(const base::Error& err) {
  if (const Error* e = base::As<Error>(err)) return e->GetKind();
  return KindOther;
}

base::Error osError(base::Error err) {
  if (!err) return {};
  if (base::As<Error>(err)) return err;
  Kind kind = KindOther;
  int no = base::ErrnoOf(err);
  if (no == ENOSPC || no == EDQUOT) {
    kind = KindNoSpace;
  } else if (base::Is(err, base::ErrNotExist)) {
    kind = KindNotExist;
  } else if (base::Is(err, base::ErrPermission)) {
    kind = KindPermission;
  }
  return base::MakeError<Error>(kind, "", std::move(err));
}

// ------------------------------------------------------------ planning

// A file whose status says it is empty may still have content (files of
// /proc and /sys do); the stream could not carry it at size zero.
static base::Error checkEmpty(int fd, const std::string& path) {
  char b;
  ssize_t n;
  do {
    n = ::read(fd, &b, 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return {};  // empty, or unreadable, which the stream finds out in its turn
  struct stat again;
  if (::fstat(fd, &again) != 0 || again.st_size == 0) {
    return errf(KindUnsupported, path, "reports a size of zero but has content, so it cannot be copied");
  }
  return {};
}

// What planning needs of an entry beyond its status: a link's target, and
// for a regular file that it opens (and, at size zero, really is empty).
static base::Error checkEntry(int at, const char* rel, const std::string& path, const struct stat& st,
                              std::string* link) {
  if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    for (;;) {
      ssize_t n = ::readlinkat(at, rel, target.data(), target.size());
      if (n < 0) return osError(base::MakePathError("readlink", path, errno));
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    *link = std::move(target);  // the separator is already "/"
  } else if (S_ISREG(st.st_mode)) {
    auto f = openRegularAt(at, rel, path, KindChanged);
    if (!f) return osError(f.error());
    if (st.st_size == 0) return checkEmpty(f->get(), path);
  }
  return {};
}

namespace {
// One child of a directory, looked at before it is added.
struct probedChild {
  struct stat st {};
  int statErrno = 0;
  base::Error err;
  std::string link;
};
}  // namespace

// Children are looked up from their directory's descriptor rather than by
// their whole path, which would walk it again for every one of them, and a
// directory's children are looked at on a few threads at once; they are
// then added in order, so the plan and its first failure are what one
// look after another would give.
base::Error Plan::add(int at, const char* rel, const std::string& path, const std::string& name,
                      const struct stat& st, std::string link, base::WorkPool& pool) {
  if (!S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return {};  // devices, pipes and sockets inside a directory stay behind
  }
  Entry e;
  e.Path = path;
  e.Name = name;
  e.Mode = st.st_mode;
  e.ModTime = modTime(st);
  if (S_ISLNK(st.st_mode)) e.Link = std::move(link);
  if (S_ISREG(st.st_mode)) e.Size = st.st_size;
  bool dir = S_ISDIR(st.st_mode);
  totals_.Entries++;
  totals_.Size += e.Size;
  entries_.push_back(std::move(e));
  if (!dir) return {};

  int dfd = ::openat(at, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return osError(base::MakePathError("open", path, errno));
  base::Fd dirFd(dfd);
  JOV_ASSIGN_OR_RETURN(auto names, listDir(dirFd.get(), path));
  std::vector<probedChild> kids(names.size());
  auto probe = [&](size_t i) {
    probedChild& k = kids[i];
    if (::fstatat(dirFd.get(), names[i].c_str(), &k.st, AT_SYMLINK_NOFOLLOW) != 0) {
      k.statErrno = errno;
      return;
    }
    k.err = checkEntry(dirFd.get(), names[i].c_str(), joinPath(path, names[i]), k.st, &k.link);
  };
  pool.run(names.size(), names.size() >= 64 ? std::min<size_t>(kPlanThreads, names.size() / 32) : 0, probe);
  for (size_t i = 0; i < names.size(); i++) {
    probedChild& k = kids[i];
    std::string childPath = joinPath(path, names[i]);
    if (k.statErrno == ENOENT) continue;  // gone since the listing
    if (k.statErrno != 0) return osError(base::MakePathError("lstat", childPath, k.statErrno));
    if (k.err) return std::move(k.err);
    JOV_CHECK_ERR(add(dirFd.get(), names[i].c_str(), childPath, name + "/" + names[i], k.st, std::move(k.link), pool));
  }
  return {};
}

base::Result<Plan> NewPlan(const std::vector<std::string>& sources, bool recursive) {
  Plan plan;
  base::WorkPool pool;
  std::vector<std::pair<std::string, std::string>> seen;  // last element, source as given
  for (const auto& src : sources) {
    auto abs = base::AbsPath(src);
    if (!abs) return base::Unexpected(osError(abs.error()));
    if (*abs == "/") return base::Unexpected(errf(KindInvalid, src, "cannot copy the root of a filesystem"));
    struct stat st;
    if (::stat(abs->c_str(), &st) != 0) return base::Unexpected(osError(base::MakePathError("stat", src, errno)));
    if (S_ISDIR(st.st_mode) && !recursive) {
      return base::Unexpected(errf(KindInvalid, src, "is a directory; copying one needs recursion"));
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      return base::Unexpected(errf(KindInvalid, src, "is not a file or a directory, so it cannot be copied"));
    }
    std::string name = base::Base(*abs);
    for (const auto& [earlierName, earlier] : seen) {
      if (earlierName == name) {
        return base::Unexpected(
            errf(KindInvalid, src, "has the same name as {}, so one would replace the other", earlier));
      }
    }
    seen.emplace_back(name, src);
    plan.totals_.Roots++;
    std::string noLink;  // a source's status follows links
    JOV_CHECK_ERR(checkEntry(AT_FDCWD, abs->c_str(), *abs, st, &noLink));
    JOV_CHECK_ERR(plan.add(AT_FDCWD, abs->c_str(), *abs, name, st, "", pool));
  }
  return plan;
}

// ------------------------------------------------------------ packing

static base::Error packFile(TarWriter& tw, const Entry& e, std::vector<uint8_t>& buf, int index, int64_t& done,
                            const Progress& progress) {
  int fd = ::open(e.Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int no = errno;
    base::Error err = base::MakePathError("open", e.Path, no);
    if (no == ENOENT) return base::MakeError<Error>(KindChanged, "", err);
    return osError(err);
  }
  base::Fd f(fd);
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return osError(base::MakePathError("fstat", e.Path, errno));
  if (!S_ISREG(st.st_mode)) return errf(KindChanged, e.Path, "is no longer a regular file");
  int64_t left = e.Size;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    ssize_t n = ::read(f.get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError(base::MakePathError("read", e.Path, errno));
    }
    if (n == 0) return errf(KindChanged, e.Path, "shrank by {} bytes while it was being copied", left);
    JOV_CHECK_ERR(tw.Write(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n))));
    left -= n;
    done += n;
    if (progress) progress(index, done);
  }
  return {};
}

static base::Error packAll(const base::Context& ctx, base::Writer& w, const Plan& plan, const Progress& progress) {
  std::vector<uint8_t> buf(kCopyBuffer);
  TarWriter tw(w);
  int64_t done = 0;
  const auto& entries = plan.Entries();
  for (size_t i = 0; i < entries.size(); i++) {
    if (ctx.IsDone()) return ctx.Err();
    const Entry& e = entries[i];
    TarHeader h;
    h.name = e.Name;
    h.mode = e.Mode & 0777;
    h.mtime = e.ModTime;
    if (S_ISDIR(e.Mode)) {
      h.typeflag = kTypeDir;
      h.name += "/";
    } else if (S_ISLNK(e.Mode)) {
      h.typeflag = kTypeSymlink;
      h.linkname = e.Link;
    } else {
      h.typeflag = kTypeReg;
      h.size = e.Size;
    }
    JOV_CHECK_ERR(tw.WriteHeader(h));
    if (h.typeflag == kTypeReg) JOV_CHECK_ERR(packFile(tw, e, buf, static_cast<int>(i), done, progress));
    if (progress) progress(static_cast<int>(i) + 1, done);
  }
  return tw.Close();
}

base::Error Pack(const base::Context& ctx, base::Writer& w, const Plan& plan, const Progress& progress) {
  // Headers and small files would otherwise cost a write each.
  base::BufWriter out(w, kCopyBuffer);
  base::Error err = packAll(ctx, out, plan, progress);
  base::Error flushErr = out.Flush();
  return err ? err : flushErr;
}

// ------------------------------------------------------------ destinations

base::Result<Dest> ResolveDest(const std::string& path, bool mustBeDir, int roots) {
  std::string p = base::CleanPath(path);
  struct stat st;
  bool missing = false;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Dest{p, ""};
  } else if (errno == ENOENT) {
    missing = true;
  } else {
    return base::Unexpected(osError(base::MakePathError("stat", p, errno)));
  }
  if (mustBeDir) {
    if (missing) return base::Unexpected(errf(KindInvalid, p, "does not exist; create the directory first"));
    return base::Unexpected(errf(KindInvalid, p, "is not a directory"));
  }
  if (roots != 1) {
    return base::Unexpected(errf(KindInvalid, p, "is not a directory, and {} sources cannot share one name", roots));
  }
  std::string parent = base::Dir(p);
  if (::stat(parent.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Unexpected(errf(KindNotExist, parent, "does not exist; create it first"));
    return base::Unexpected(osError(base::MakePathError("stat", parent, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return base::Unexpected(errf(KindInvalid, parent, "is not a directory"));
  return Dest{parent, base::Base(p)};
}

}  // namespace internal::treecopy
