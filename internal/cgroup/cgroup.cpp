/*
 * Locates the process's own cgroup v2 directory from two /proc files, then creates, lists and
 * removes child groups there. A Manager comes from Setup or Open and owns the directory handle;
 * NewGroup hands out Groups that share ownership of the Manager. The set live_, guarded by mu_,
 * ties the calls together: NewGroup adds a name, Group::Remove takes it out, and Sweep passes over
 * names still in it.
 */
#include "internal/cgroup/cgroup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "base/fs/files.h"
#include "base/text/format.h"

namespace internal::cgroup {

namespace {

constexpr std::string_view kOptIn = "JOV_CGROUP_DELEGATED";

// Being set is what counts, even to an empty value. The variable is removed once read, so child
// processes do not inherit the opt-in and a second Setup returns no manager.
bool takeOptIn() {
  const bool set = getenv(std::string(kOptIn).c_str()) != nullptr;
  unsetenv(std::string(kOptIn).c_str());
  return set;
}

}  // namespace

base::Result<std::string> OwnGroup() {
  JOV_ASSIGN_OR_RETURN(std::string data, base::ReadFile("/proc/self/cgroup"));
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t nl = data.find('\n', pos);
    // On a last line without a newline nl is npos, and substr clamps the oversized length to the
    // end of the data. The line "0::/a/b" yields "/a/b".
    std::string_view line = std::string_view(data).substr(pos, nl - pos);
    if (line.starts_with("0::")) return std::string(line.substr(3));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return base::Unexpected(base::New("no cgroup v2 entry in /proc/self/cgroup"));
}

base::Result<std::string> MountPoint() {
  JOV_ASSIGN_OR_RETURN(std::string data, base::ReadFile("/proc/self/mountinfo"));
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t nl = data.find('\n', pos);
    std::string_view line = std::string_view(data).substr(pos, nl - pos);
    // The number of optional fields before " - " varies, so the type is found from the separator.
    // The space in "cgroup2 " keeps longer type names from matching.
    const size_t dash = line.find(" - ");
    if (dash != std::string_view::npos && line.substr(dash + 3).starts_with("cgroup2 ")) {
      // Fields: id parent major:minor root mount-point ...
      std::string_view f = line;
      // Each step drops one field: "30 25 0:26 / /sys/fs/cgroup rw" is left as "/sys/fs/cgroup
      // rw", which is then cut at the space.
      for (int i = 0; i < 4; ++i) f = f.substr(f.find(' ') + 1);
      return std::string(f.substr(0, f.find(' ')));
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return base::Unexpected(base::New("no cgroup2 file system is mounted"));
}

// Returns an empty error for a usable name. With '/' and '.' refused, a name is a single path
// component, cannot be "..", and cannot match a kernel file such as cgroup.procs.
base::Error validateGroupName(std::string_view name) {
  if (name.empty()) return base::New("cgroup name is empty");
  if (name == "server") return base::Errorf("cgroup name {} is reserved for the server", base::Quote(name));
  if (name.size() > kMaxNameBytes) {
    return base::Errorf("cgroup name is {} bytes, more than {}", name.size(), kMaxNameBytes);
  }
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) {
      return base::Errorf("cgroup name {} contains {}, but only letters, digits, '-' and '_' are allowed",
                          base::Quote(name), base::Quote(std::string_view(&c, 1)));
    }
  }
  return {};
}

Manager::~Manager() { (void)Close(); }

base::Result<std::shared_ptr<Manager>> Manager::Open(const std::string& root, const base::Logger& logger) {
  JOV_ASSIGN_OR_RETURN(const int fd, base::Open(root, O_PATH | O_DIRECTORY));
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0 || fs.f_type != CGROUP2_SUPER_MAGIC) {
    close(fd);
    return base::Unexpected(base::Errorf("{} is not a cgroup2 file system", root));
  }
  std::shared_ptr<Manager> m(new Manager());
  m->dir_ = fd;
  m->root_ = root;
  m->logger_ = logger;
  return m;
}

std::shared_ptr<Manager> Manager::Setup(const base::Logger& logger) {
  if (!takeOptIn()) return nullptr;
  auto fail = [&](const base::Error& err) -> std::shared_ptr<Manager> {
    logger.Debug("starting without cgroups", base::Err(err));
    return nullptr;
  };
  auto own = OwnGroup();
  if (!own) return fail(own.error());
  auto mount = MountPoint();
  if (!mount) return fail(mount.error());
  // For the mount "/sys/fs/cgroup", the group "/a/b" gives "/sys/fs/cgroup/a/b", while "/" adds
  // nothing, which avoids a trailing slash.
  const std::string root = *mount + (*own == "/" ? "" : *own);
  auto m = Open(root, logger);
  if (!m) return fail(m.error());
  // The server leaves the delegated group for a child of its own, so that
  // the delegated group holds groups only.
  if (mkdirat((*m)->dir_, "server", 0755) != 0 && errno != EEXIST) {
    return fail(base::Errorf("creating cgroup server: {}", base::Errno(errno)));
  }
  auto procs = base::OpenAt((*m)->dir_, "server/cgroup.procs", O_WRONLY);
  if (!procs) return fail(procs.error());
  // The kernel reads 0 as the process doing the write. errno is copied before close, which may
  // overwrite it.
  const ssize_t n = write(*procs, "0", 1);
  const int e = errno;
  close(*procs);
  if (n != 1) return fail(base::Errorf("moving the server into cgroup server: {}", base::Errno(e)));
  return *m;
}

base::Error Manager::Close() {
  std::lock_guard lock(mu_);
  if (dir_ < 0) return {};
  // dir_ is cleared before the close, so a later call, such as the destructor's, returns early
  // even when this close fails.
  const int fd = dir_;
  dir_ = -1;
  if (close(fd) != 0) return base::Errno(errno);
  return {};
}

base::Result<Group> Manager::NewGroup(std::string_view name) {
  if (base::Error err = validateGroupName(name)) return base::Unexpected(err);
  // The lock spans check, mkdir and insert; otherwise two callers could both be given the same
  // name.
  std::lock_guard lock(mu_);
  if (live_.contains(name)) return base::Unexpected(base::Errorf("cgroup {} is already in use", name));
  // A group left from before is taken over.
  if (mkdirat(dir_, std::string(name).c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Unexpected(base::Errorf("creating cgroup {}: {}", name, base::Errno(errno)));
  }
  live_.emplace(name);
  return Group(shared_from_this(), std::string(name));
}

int Manager::Sweep(std::string_view prefix) {
  std::lock_guard lock(mu_);
  // An O_PATH descriptor cannot be read from, so the directory is opened again for listing.
  auto fd = base::OpenAt(dir_, ".", O_RDONLY | O_DIRECTORY);
  if (!fd) {
    logger_.Debug("listing cgroups to sweep", base::Err(fd.error()));
    return 0;
  }
  DIR* d = fdopendir(*fd);
  if (!d) {
    logger_.Debug("listing cgroups to sweep", base::Err(base::Errno(errno)));
    close(*fd);
    return 0;
  }
  int removed = 0;
  while (dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    // validateGroupName converts to true on an error, which also skips ".", ".." and "server" when
    // prefix is empty.
    if (e->d_type != DT_DIR || !name.starts_with(prefix) || validateGroupName(name) || live_.contains(name)) continue;
    // rmdir of a group with processes fails with EBUSY: nothing is killed.
    if (unlinkat(dir_, e->d_name, AT_REMOVEDIR) != 0) {
      logger_.Debug("leaving cgroup for a later sweep", {"cgroup", std::string(name)}, base::Err(base::Errno(errno)));
      continue;
    }
    ++removed;
  }
  closedir(d);
  return removed;
}

std::string Group::Path() const { return manager_ ? manager_->root_ + "/" + name_ : std::string(); }
std::string Group::ProcsPath() const { return manager_ ? Path() + "/cgroup.procs" : std::string(); }

// An empty Group gives a successful result holding -1, so callers must check the number as well as
// the error.
base::Result<int> Group::OpenProcs() const {
  if (!manager_) return -1;
  return base::OpenAt(manager_->dir_, name_ + "/cgroup.procs", O_WRONLY);
}

base::Result<int> Group::OpenDir() const {
  if (!manager_) return -1;
  return base::OpenAt(manager_->dir_, name_, O_RDONLY | O_DIRECTORY);
}

base::Error Group::Remove() const {
  if (!manager_) return {};
  {
    // The name is released even if the rmdir below fails; the directory can then be taken over by
    // NewGroup or removed by a later Sweep.
    std::lock_guard lock(manager_->mu_);
    auto it = manager_->live_.find(name_);
    if (it != manager_->live_.end()) manager_->live_.erase(it);
  }
  if (unlinkat(manager_->dir_, name_.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::Errorf("removing cgroup {}: {}", name_, base::Errno(errno));
  }
  return {};
}

}  // namespace internal::cgroup
