// The receiving side: the staged commit into place.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/fs/beneath.h"
#include "base/fs/files.h"
#include "internal/treecopy/tarstream.h"
#include "internal/treecopy/treecopy.h"

namespace internal::treecopy {

namespace detail {
// Defined in extract.cpp. It returns the operations set through SetFileOps, or the system's own,
// so renames here can be replaced in the same way as writes and flushes there.
FileOps& fileOps();
}  // namespace detail

namespace {

// A rename pass that stopped after moving some entries says so.
class partialError final : public base::ErrorNode {
 public:
  partialError(int moved, base::Error err) : moved_(moved), err_(std::move(err)) {}
  std::string message() const override {
    // With nothing moved the destination is unchanged, so the cause stands alone.
    if (moved_ == 0) return err_.message();
    if (moved_ == 1) return err_.message() + "; 1 entry was already in place, so the destination is partly updated";
    return fmt::format("{}; {} entries were already in place, so the destination is partly updated", err_.message(),
                       moved_);
  }
  std::span<const base::Error> causes() const override { return {&err_, 1}; }

 private:
  int moved_;
  base::Error err_;
};

// The root is a special case so that "/" and "a" give "/a", not "//a".
std::string joinTarget(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The names inside a staged directory, sorted, read through the handle.
base::Result<std::vector<std::string>> stagedChildren(int root, const std::string& name, const std::string& path) {
  auto d = base::OpenBeneath(root, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (!d) return base::Unexpected(osError(base::MakePathError("open", path, base::ErrnoOf(d.error()))));
  DIR* dp = ::fdopendir(d->get());
  if (dp == nullptr) return base::Unexpected(osError(base::MakePathError("open", path, errno)));
  // From here on the directory stream owns the descriptor and closedir closes it; without the
  // release it would be closed twice. The release comes only after fdopendir succeeded, so on
  // failure d still closes it.
  d->Release();
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and only a changed errno tells them
    // apart.
    errno = 0;
    dirent* e = ::readdir(dp);
    if (e == nullptr) {
      // Saved first, because closedir may change errno.
      int err = errno;
      ::closedir(dp);
      if (err != 0) return base::Unexpected(osError(base::MakePathError("readdirent", path, err)));
      break;
    }
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // readdir gives no fixed order; sorting makes checks and renames run in the same order each
  // time.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// One commit's renames: how many entries moved, the directories whose
// entries changed, and the staged directories merged into existing ones.
class renamePass {
 public:
  explicit renamePass(Staged& s) : s_(s) {}

  // Where the target does not exist, one rename moves the whole subtree. Where both sides are
  // directories, the existing one stays and the children are moved into it one by one: with "a" on
  // both sides and "a/x" staged, only "a/x" is renamed. Anything else replaces the target. The
  // target is looked up again here, so its state now decides, not what check saw.
  base::Error move(const std::string& name, const std::string& target) {
    std::string source = s_.dir_ + "/" + name;
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno != ENOENT) return base::MakePathError("lstat", target, errno);
      return renameOver(source, target);
    }
    auto kind = s_.kinds_.find(name);
    if (kind != s_.kinds_.end() && kind->second == kTypeDir && S_ISDIR(st.st_mode)) {
      merged.insert(name);
      JOV_ASSIGN_OR_RETURN(auto children, stagedChildren(s_.root_.get(), name, source));
      for (const auto& c : children) JOV_CHECK_ERR(move(name + "/" + c, joinTarget(target, c)));
      return {};
    }
    return renameOver(source, target);
  }

  // Makes the renames durable; a parent we may not open is skipped.
  base::Error sync() {
    for (const auto& d : dirs) {
      int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        if (errno == EACCES || errno == EPERM) continue;
        return osError(base::MakePathError("open", d, errno));
      }
      base::Fd f(fd);
      if (::fsync(f.get()) != 0) return osError(base::MakePathError("sync", d, errno));
    }
    return {};
  }

  // Counts successful renames, so a subtree moved whole counts once.
  int moved = 0;
  std::set<std::string> dirs;
  std::set<std::string> merged;

 private:
  base::Error renameOver(const std::string& source, const std::string& target) {
    if (int no = detail::fileOps().Rename(source, target)) {
      return base::MakeError<base::PathError>("rename", source + " " + target, base::Errno(no));
    }
    moved++;
    // A rename is recorded in the parent directory, so that is what sync must flush; the set keeps
    // it to one flush for each directory.
    dirs.insert(base::Dir(target));
    return {};
  }

  Staged& s_;
};

// Walks the staged tree only where both sides have a directory, the same places where move would
// merge. It changes nothing, so a conflict found here leaves the destination as it was.
base::Error Staged::check(const std::string& name, const std::string& target) {
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return osError(base::MakePathError("lstat", target, errno));
  }
  auto kind = kinds_.find(name);
  bool dir = kind != kinds_.end() && kind->second == kTypeDir;
  if (dir) {
    // A link to a directory does not count: merging into it would write
    // wherever it points.
    if (!S_ISDIR(st.st_mode)) {
      return errf(KindConflict, target, "is not a directory, and the copy has a directory of that name");
    }
    JOV_ASSIGN_OR_RETURN(auto children, stagedChildren(root_.get(), name, dir_ + "/" + name));
    for (const auto& c : children) JOV_CHECK_ERR(check(name + "/" + c, joinTarget(target, c)));
    return {};
  }
  // rename replaces a link itself, never what it points to, so a file may
  // replace a link to a directory here.
  if (S_ISDIR(st.st_mode)) return errf(KindConflict, target, "is a directory, and the copy has a file of that name");
  return {};
}

base::Error Staged::Commit(const Dest& dest) {
  if (!extracted_ || committed_ || closed_) {
    return errf(KindInvalid, dir_, "cannot be committed: the extraction failed, or it was committed or closed");
  }
  // Set before the checks, so a commit that fails cannot be tried again on the same value.
  committed_ = true;
  if (!dest.As.empty() && roots_.size() > 1) {
    return errf(KindInvalid, dest.As, "{} entries cannot share one name", roots_.size());
  }
  auto targetOf = [&](const std::string& root) { return joinTarget(dest.Dir, dest.As.empty() ? root : dest.As); };
  // Every root is checked before the first rename; checking and moving root by root could find a
  // conflict with half the copy in place.
  for (const auto& r : roots_) JOV_CHECK_ERR(check(r, targetOf(r)));

  renamePass pass(*this);
  for (const auto& r : roots_) {
    if (base::Error err = pass.move(r, targetOf(r))) {
      (void)pass.sync();
      // The entries already moved stay, so they were flushed as well as possible, and the rename's
      // own error is the one reported.
      base::Error classified = osError(err);
      return base::MakeError<Error>(KindOf(classified), targetOf(r),
                                    base::MakeError<partialError>(pass.moved, classified));
    }
  }
  JOV_CHECK_ERR(pass.sync());

  std::vector<const stagedDir*> records;
  for (const auto& d : dirs_) records.push_back(&d);
  auto depth = [](const stagedDir* d) { return std::count(d->name.begin(), d->name.end(), '/'); };
  // Deepest first, because a parent's final mode may deny the search permission needed to reach
  // its children. The sort must be stable: a directory made implicitly for "a/f" has a record with
  // 0755, and a later entry for "a" itself adds a second one, which has to be applied last.
  std::stable_sort(records.begin(), records.end(),
                   [&](const stagedDir* a, const stagedDir* b) { return depth(a) > depth(b); });
  for (const stagedDir* d : records) {
    // A merged directory was there before the copy and keeps its own mode and time.
    if (pass.merged.contains(d->name)) continue;
    size_t slash = d->name.find('/');
    std::string first = d->name.substr(0, slash);
    // Maps the staged name to its final place: with Dir "/data" and As "new", "src/lib" becomes
    // "/data/new/lib".
    std::string path = joinTarget(dest.Dir, dest.As.empty() ? first : dest.As);
    if (slash != std::string::npos) path += d->name.substr(slash);
    if (::chmod(path.c_str(), d->perm) != 0) return osError(base::MakePathError("chmod", path, errno));
    if (d->hasTime) {
      timespec ts[2];
      ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(d->modTime.Unix());
      ts[0].tv_nsec = ts[1].tv_nsec = d->modTime.Nanosecond();
      if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
        return osError(base::MakePathError("chtimes", path, errno));
      }
    }
  }
  return {};
}

// Removes whatever is still staged, which after a successful commit includes the directories that
// were merged and not moved. A second call does nothing and reports no error, even if the first
// one failed.
base::Error Staged::Close() {
  if (closed_) return {};
  closed_ = true;
  base::Error err;
  // On Linux the descriptor is gone even when close reports EINTR, so that is not counted as a
  // failure.
  if (root_.valid() && ::close(root_.Release()) != 0 && errno != EINTR) {
    err = osError(base::MakePathError("close", dir_, errno));
  }
  if (dir_.empty()) return err;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  if (ec && !err) err = osError(base::MakePathError("remove", dir_, ec.value()));
  return err;
}

// Does not call Close, so the staging directory stays on disk until the owner does.
Staged::~Staged() = default;

}  // namespace internal::treecopy
