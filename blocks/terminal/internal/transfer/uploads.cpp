/*
 * Takes files from a client and puts them into a directory of their own, in batches that succeed
 * or fail together. Reserve checks the limits, makes room and creates an empty partial file;
 * Receive fills it from a stream, renames it, and commit reports the paths once the whole batch is
 * there. One failed, expired or abandoned file aborts its batch. Finished batches move to a kept
 * list, whose oldest files are deleted when a new upload needs the space. Maps, states and timers
 * share one mutex; methods ending in Locked expect it to be held, and the copying of bytes runs
 * without it.
 */
#include "blocks/terminal/internal/transfer/uploads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/encoding/uuid.h"
#include "base/fs/files.h"
#include "base/sync/select.h"
#include "base/sync/task.h"
#include "base/text/format.h"
#include "base/text/utf8.h"
#include "internal/diskfree/diskfree.h"
#include "internal/processdir/processdir.h"
#include "sdk/block/api/errors.h"

namespace blocks::terminal::internal::transfer {

namespace api = sdk::block::api;
namespace data = sdk::block::data;
using namespace std::chrono_literals;

namespace {

// Counted on top of each kept file's size, so that many tiny or empty files use up the limit too.
constexpr int64_t kKeptAllowance = 16384;
constexpr size_t kMaxBatchID = 128;
// Bounds the memory spent on aborted batches.
constexpr size_t kMaxRemembered = 256;
constexpr Duration kRemember = 10min;
// How long a batch may wait for its next file when nothing else is going on in it.
constexpr Duration kIdle = 60s;
constexpr size_t kUploadPiece = 32768;
constexpr std::string_view kUploadPrefix = "upload:";

base::Error errnoError(std::string_view op, int err) { return base::Errorf("{}: {}", op, base::Errno(err)); }

// Every open goes through base::OpenAt (O_NOCTTY, EINTR); -1 and errno
// on failure, as the system calls around it report.
int openAt(int dir, const std::string& name, int flags, mode_t mode = 0) {
  auto fd = base::OpenAt(dir, name, flags, mode);
  if (!fd) {
    errno = base::ErrnoOf(fd.error());
    // An error that carries no errno becomes EIO, so callers that build their message from errno
    // do not report success.
    if (errno == 0) errno = EIO;
    return -1;
  }
  return *fd;
}

// ---- The confined file system ----

class fdGuard {
 public:
  explicit fdGuard(int fd = -1) : fd_(fd) {}
  ~fdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The source is left with -1, so the descriptor is closed by one guard and not by two.
  fdGuard(fdGuard&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Closes the descriptor held so far. The directory walks rely on this: assigning the child to
  // cur closes its parent after the child is open.
  fdGuard& operator=(fdGuard&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Owns one open descriptor and closes it in the destructor if Close was not called.
class osFile final : public uploadFile {
 public:
  explicit osFile(int fd) : fd_(fd) {}
  ~osFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Error Close() override {
    if (fd_ < 0) return {};
    // The descriptor is forgotten before the result is known, so neither a second Close nor the
    // destructor closes a number that may have been reused.
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? base::Error() : errnoError("close", errno);
  }
  base::Error Sync() override { return ::fsync(fd_) == 0 ? base::Error() : errnoError("fsync", errno); }
  // Writes all of d or fails: short writes continue where they stopped and interrupted ones are
  // repeated.
  base::Result<size_t> Write(std::span<const uint8_t> d) override {
    size_t done = 0;
    while (done < d.size()) {
      ssize_t n = ::write(fd_, d.data() + done, d.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Unexpected(errnoError("write", errno));
      }
      done += size_t(n);
    }
    return done;
  }

 private:
  int fd_;
};

// Reaches files below root one directory at a time, each opened relative to the last and without
// following links. A link put in place of a directory therefore makes the operation fail instead
// of leading it out of root.
class confinedFS final : public uploadFS {
 public:
  explicit confinedFS(std::string root) : root_(std::move(root)) {}

  // Not confined to root, because keepFreeLocked also asks about directories above it.
  base::Result<uint64_t> FreeBytes(const std::string& path) override { return ::internal::diskfree::Bytes(path); }

  base::Error MkdirAll(const std::string& path, mode_t mode) override {
    auto parts = split(path);
    if (!parts) return parts.error();
    auto fd = openRoot(mode);
    if (!fd) return fd.error();
    fdGuard cur(fd->release());
    for (const auto& p : *parts) {
      // An existing entry is accepted here; the open that follows fails unless it is a real
      // directory.
      if (::mkdirat(cur.get(), p.c_str(), mode) != 0 && errno != EEXIST) return errnoError("mkdir " + path, errno);
      int next = openAt(cur.get(), p.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return errnoError("open " + path, errno);
      cur = fdGuard(next);
    }
    return {};
  }

  // O_NOFOLLOW is added for the last part as well, so a link in the file's place is refused.
  base::Result<std::unique_ptr<uploadFile>> OpenFile(const std::string& path, int flags, mode_t mode) override {
    std::string leaf;
    auto dir = parent(path, leaf);
    if (!dir) return base::Unexpected(dir.error());
    int fd = openAt(dir->get(), leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return base::Unexpected(errnoError("open " + path, errno));
    return std::unique_ptr<uploadFile>(new osFile(fd));
  }

  base::Error RemoveAll(const std::string& path) override {
    std::string leaf;
    auto dir = parent(path, leaf);
    // A missing directory on the way means there is nothing left to remove, which counts as
    // success.
    if (!dir) return base::Is(dir.error(), base::ErrNotExist) ? base::Error() : dir.error();
    return removeTree(dir->get(), leaf, path);
  }

  // Both names are resolved through open directories, so the rename does not walk the full paths
  // again.
  base::Error Rename(const std::string& from, const std::string& to) override {
    std::string a, b;
    auto da = parent(from, a);
    if (!da) return da.error();
    auto db = parent(to, b);
    if (!db) return db.error();
    if (::renameat(da->get(), a.c_str(), db->get(), b.c_str()) != 0) return errnoError("rename " + from, errno);
    return {};
  }

 private:
  // The parts of path below root; anything else is refused.
  base::Result<std::vector<std::string>> split(const std::string& path) const {
    // With root /r, the path /r/a/b gives a and b. /rx/a is refused because no slash follows the
    // root, and so is /r itself.
    if (path.size() <= root_.size() || path.compare(0, root_.size(), root_) != 0 || path[root_.size()] != '/')
      return base::Unexpected(base::Errorf("{} is not below {}", base::Quote(path), base::Quote(root_)));
    std::vector<std::string> out;
    size_t i = root_.size() + 1;
    // The bound includes the end of the string, so a trailing slash yields one more, empty part
    // and is refused.
    while (i <= path.size()) {
      size_t j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      std::string p = path.substr(i, j - i);
      if (p.empty() || p == "." || p == "..")
        return base::Unexpected(base::Errorf("{} has an empty or dot part", base::Quote(path)));
      out.push_back(std::move(p));
      i = j + 1;
    }
    return out;
  }

  base::Result<fdGuard> openRoot(mode_t mode) {
    if (::mkdir(root_.c_str(), mode) != 0 && errno != EEXIST) {
      // The parents of the process directory belong to the server.
      if (auto err = base::MkdirAll(root_, mode)) return base::Unexpected(err);
    }
    int fd = openAt(AT_FDCWD, root_, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Unexpected(errnoError("open " + root_, errno));
    return fdGuard(fd);
  }

  // Opens the directory that holds path and puts the last part into leaf. It creates nothing, and
  // reports a missing directory as ErrNotExist, which RemoveAll depends on.
  base::Result<fdGuard> parent(const std::string& path, std::string& leaf) {
    auto parts = split(path);
    if (!parts) return base::Unexpected(parts.error());
    int fd = openAt(AT_FDCWD, root_, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return base::Unexpected(base::Errorf("{}: {}", base::ErrNotExist, path));
      return base::Unexpected(errnoError("open " + root_, errno));
    }
    fdGuard cur(fd);
    for (size_t k = 0; k + 1 < parts->size(); k++) {
      int next = openAt(cur.get(), (*parts)[k].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        if (errno == ENOENT) return base::Unexpected(base::Errorf("{}: {}", base::ErrNotExist, path));
        return base::Unexpected(errnoError("open " + path, errno));
      }
      cur = fdGuard(next);
    }
    leaf = parts->back();
    return cur;
  }

  // Removes name in dir and, for a directory, everything in it; a link is
  // removed itself, never followed.
  static base::Error removeTree(int dir, const std::string& name, const std::string& shown) {
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? base::Error() : errnoError("stat " + shown, errno);
    if (S_ISDIR(st.st_mode)) {
      int fd = openAt(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return errnoError("open " + shown, errno);
      // On success the stream owns fd and closedir closes it; on failure fd still has to be closed
      // here.
      DIR* d = ::fdopendir(fd);
      if (!d) {
        ::close(fd);
        return errnoError("open " + shown, errno);
      }
      // The names are read in full before anything is removed, since deleting while reading can
      // make readdir skip entries.
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
      }
      // One entry that cannot be removed does not stop the others; the first error is returned,
      // and the directory itself is then left.
      base::Error first;
      for (const auto& n : names)
        if (auto err = removeTree(::dirfd(d), n, shown + "/" + n); err && !first) first = err;
      ::closedir(d);
      if (first) return first;
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return errnoError("remove " + shown, errno);
      return {};
    }
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return errnoError("remove " + shown, errno);
    return {};
  }

  std::string root_;
};

std::mutex cleanedMu;
// Allocated once and not freed, so it stays usable while other statics are destroyed at exit.
// cleanedMu guards it.
std::set<std::string>& cleanedDirs() {
  static auto* s = new std::set<std::string>();
  return *s;
}

// Checks the prefix alone and hands back what follows it; Reserve checks that this is a UUID.
bool isReservedText(std::string_view ref, std::string& uuid) {
  if (ref.substr(0, kUploadPrefix.size()) != kUploadPrefix) return false;
  uuid = std::string(ref.substr(kUploadPrefix.size()));
  return true;
}

// Turns /a/b into /a and /a into /, so repeated calls end at the root.
std::string parentOf(const std::string& p) {
  auto i = p.rfind('/');
  if (i == std::string::npos || i == 0) return "/";
  return p.substr(0, i);
}

}  // namespace

std::shared_ptr<uploadFS> osUploadFS(std::string root) { return std::make_shared<confinedFS>(std::move(root)); }

// A used-up quota counts as a full disk.
bool isNoSpace(const base::Error& err) {
  const int e = base::ErrnoOf(err);
  return e == ENOSPC || e == EDQUOT;
}

// A field left at 0 gets its default: 100 MiB a file, 1 GiB a batch, 2 GiB kept and 2 GiB left
// free. A negative MinFreeBytes passes through and turns the free space check off.
UploadConfig withDefaults(UploadConfig c) {
  if (c.MaxFileBytes == 0) c.MaxFileBytes = 104857600;
  if (c.MaxBatchBytes == 0) c.MaxBatchBytes = 1073741824;
  if (c.MaxKeptBytes == 0) c.MaxKeptBytes = 2147483648;
  if (c.MinFreeBytes == 0) c.MinFreeBytes = 2147483648;
  if (c.MaxReservations == 0) c.MaxReservations = 16;
  if (c.DirMode == 0) c.DirMode = 0700;
  if (c.FileMode == 0) c.FileMode = 0600;
  // A batch is held in full until it is complete, so one larger than the kept limit could not
  // finish.
  c.MaxBatchBytes = std::min(c.MaxBatchBytes, c.MaxKeptBytes);
  return c;
}

// ---- Names and typed text ----

base::Result<std::string> CleanUploadName(std::string_view name) {
  // The name is cleaned in steps: invalid UTF-8 goes, then everything up to the last separator,
  // then unprintable characters, and what remains is cut to length.
  std::string valid;
  for (size_t i = 0; i < name.size();) {
    auto [r, n] = base::DecodeRune(name.substr(i));
    // A replacement character that was really in the name decodes with its full three bytes and is
    // kept; a length of one marks a broken byte.
    if (r == base::kRuneError && n <= 1) {
      i += std::max<size_t>(n, 1);
      continue;
    }
    valid.append(name.substr(i, n));
    i += n;
  }
  // Both kinds of slash count, so a Windows path such as C:\dir\a.txt gives a.txt on this system
  // too.
  if (auto cut = valid.find_last_of("/\\"); cut != std::string::npos) valid = valid.substr(cut + 1);
  std::string out;
  for (size_t i = 0; i < valid.size();) {
    auto [r, n] = base::DecodeRune(std::string_view(valid).substr(i));
    const bool control = r <= 31 || (r >= 127 && r <= 159);
    // Format characters include the invisible marks that reverse text direction and can disguise
    // an extension. The zero-width joiner and non-joiner stay, because some scripts and emoji need
    // them.
    const bool format = utf8proc_category(utf8proc_int32_t(r)) == UTF8PROC_CATEGORY_CF && r != 0x200C && r != 0x200D;
    if (!control && !format) out.append(valid, i, n);
    i += n;
  }
  if (out.empty()) return std::string("upload");
  if (out == "." || out == "..") return base::Unexpected(api::inputErrorf("upload name {} is not a file name", base::Quote(out)));
  // Reserve adds .partial, which is 8 bytes, and 247 + 8 = 255 is the usual limit for a file name.
  constexpr size_t kMax = 247;
  if (out.size() <= kMax) return out;
  std::string ext;
  // An extension is kept up to 32 bytes including its dot; a longer one is treated as part of the
  // name and cut with it.
  if (auto dot = out.rfind('.'); dot != std::string::npos && out.size() - dot <= 32) ext = out.substr(dot);
  // For a 300-byte name ending in .txt the stem gets 247 - 4 = 243 bytes. It then moves back over
  // UTF-8 continuation bytes, so the cut does not split a character.
  size_t stem = kMax - ext.size();
  while (stem > 0 && (uint8_t(out[stem]) & 0xC0) == 0x80) stem--;
  return out.substr(0, stem) + ext;
}

std::string PasteText(std::span<const std::string> paths) {
  static constexpr std::string_view kEscaped = "\\\"'$`*? |()&;<>#!~[]{}";
  std::string out;
  for (const auto& p : paths) {
    for (char c : p) {
      if (kEscaped.find(c) != std::string_view::npos) out.push_back('\\');
      out.push_back(c);
    }
    out.push_back(' ');
  }
  return out;
}

// ---- Uploads ----

enum class uploadState { reserved, receiving, committed };

// One reserved file. Its state goes from reserved to receiving to committed and is changed under
// the Uploads mutex.
struct Upload {
  std::string ref;
  sdk::apitypes::ClientID client;
  // Weak because the batch holds its files strongly; two strong pointers would keep each other
  // alive.
  std::weak_ptr<Uploads::batch> batch;
  int index = 0;
  int64_t size = 0;
  std::string dir, path, partial;
  uploadState state = uploadState::reserved;
  base::Timer expiry;
  bool armed = false;
  base::Signal aborted;
};

// Files that belong together. The list has its full length from the start, with null in the places
// that are not reserved yet.
struct Uploads::batch {
  batchKey key;
  std::vector<UploadPtr> files;
  int committed = 0;
  base::Timer idle;
  bool idleRunning = false;
  // Changes whenever the idle timer is started or stopped, so a timer that fired just before can
  // tell that it is out of date.
  uint64_t idleGen = 0;
};

std::shared_ptr<Uploads> Uploads::newUploads(UploadConfig cfg, std::shared_ptr<uploadFS> fs, base::Logger logger,
                                             base::Clock* clock) {
  std::shared_ptr<Uploads> u(new Uploads());
  u->self_ = u;
  u->cfg_ = withDefaults(std::move(cfg));
  u->logger_ = logger;
  u->clock_ = clock ? clock : &base::SystemClock();
  // Without a configured directory, or when it cannot be made ready, dir_ stays empty and Reserve
  // refuses uploads; the terminal itself still works.
  if (!u->cfg_.Dir.empty()) {
    bool first;
    {
      std::lock_guard lk(cleanedMu);
      // insert reports whether the directory is new to this process, so stale files are cleaned
      // once and not for each terminal.
      first = cleanedDirs().insert(u->cfg_.Dir).second;
    }
    if (first)
      if (auto err = ::internal::processdir::CleanStale(u->cfg_.Dir, 24h))
        logger.Warn("cleaning stale terminal uploads", {"dir", u->cfg_.Dir}, base::Err(err));
    if (auto dir = ::internal::processdir::Dir(u->cfg_.Dir)) {
      u->dir_ = *dir;
    } else {
      logger.Warn("turning terminal uploads off", {"dir", u->cfg_.Dir}, base::Err(dir.error()));
    }
  }
  u->fs_ = fs ? std::move(fs) : osUploadFS(u->dir_);
  return u;
}

Uploads::~Uploads() = default;

// Sums the announced sizes, not what has arrived. Committed files of an unfinished batch are
// included, as they stay in reservations_ until the batch is complete.
int64_t Uploads::heldLocked() const {
  int64_t held = 0;
  for (const auto& [ref, u] : reservations_) held += u->size;
  return held;
}

bool Uploads::abortedLocked(const batchKey& k) {
  auto it = aborted_.find(k);
  if (it == aborted_.end()) return false;
  // An entry past its time is dropped when it is looked up, so no timer is needed.
  if (clock_->Monotonic() >= it->second) {
    aborted_.erase(it);
    return false;
  }
  return true;
}

void Uploads::rememberAbortLocked(const batchKey& k) {
  // A batch without an ID has no name that a later file could use to join it, so there is nothing
  // to remember.
  if (k.id.empty()) return;
  const auto now = clock_->Monotonic();
  if (aborted_.size() >= kMaxRemembered && !aborted_.contains(k)) {
    // At the limit, expired entries go first; if that frees nothing, the one closest to expiry
    // makes way.
    std::erase_if(aborted_, [&](const auto& e) { return now >= e.second; });
    if (aborted_.size() >= kMaxRemembered) {
      auto first = std::min_element(aborted_.begin(), aborted_.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; });
      aborted_.erase(first);
    }
  }
  aborted_[k] = now + kRemember;
}

void Uploads::removeDirLocked(const std::string& dir, const char* what) {
  if (auto err = fs_->RemoveAll(dir)) logger_.Warn(what, {"dir", dir}, base::Err(err));
}

// Deletes kept uploads from the front, the oldest, until want is reached, and returns what was
// freed. With want 50000, perFile 16384 and two files of 40000, the first counts 56384 and the
// second stays.
int64_t Uploads::evictLocked(int64_t want, int64_t perFile) {
  int64_t freed = 0;
  int files = 0;
  std::vector<kept> stay;
  for (auto& k : kept_) {
    if (freed >= want) {
      stay.push_back(std::move(k));
      continue;
    }
    if (auto err = fs_->RemoveAll(k.dir)) {
      logger_.Warn("terminal: removing old upload", {"dir", k.dir}, base::Err(err));
      // A file that could not be removed stays on the list and does not count as freed, so a newer
      // one is tried in its place.
      stay.push_back(std::move(k));
      continue;
    }
    freed += k.size + perFile;
    files++;
  }
  kept_ = std::move(stay);
  if (files > 0) logger_.Info("terminal: removed old uploads to make room", {"files", files}, {"bytes", freed});
  return freed;
}

// Keeps uploads in progress, the new file and the kept files within MaxKeptBytes together. Kept
// files give way; uploads in progress do not, so if those alone exceed the limit nothing is
// deleted.
base::Error Uploads::makeRoomLocked(int64_t size) {
  const int64_t held = heldLocked(), need = held + size, limit = cfg_.MaxKeptBytes;
  if (need > limit)
    return base::Errorf("{}: uploads in progress hold {} of the {} bytes a terminal may keep", api::ErrConflict, held,
                        limit);
  auto keptCost = [&] {
    int64_t n = 0;
    for (const auto& k : kept_) n += k.size + kKeptAllowance;
    return n;
  };
  // With limit 100000, need 50000 and one kept file of 50000, the cost is 50000 + 66384, so 16384
  // must go and that file is removed.
  if (need + keptCost() > limit) evictLocked(need + keptCost() - limit, kKeptAllowance);
  if (need + keptCost() > limit)
    return base::Errorf("{}: the terminal's older uploads could not be removed to make room", api::ErrConflict);
  return {};
}

// Checks the real disk, where makeRoomLocked checks the terminal's own quota. If free space cannot
// be read, the upload is let through.
base::Error Uploads::keepFreeLocked(int64_t size) {
  if (cfg_.MinFreeBytes < 0) return {};
  auto measure = [&]() -> base::Result<uint64_t> {
    std::string p = dir_;
    // The directory may not exist yet, so the nearest existing parent is measured; the climb ends
    // at / at the latest.
    for (;;) {
      auto free = fs_->FreeBytes(p);
      if (free || !base::Is(free.error(), base::ErrNotExist) || p == "/") return free;
      p = parentOf(p);
    }
  };
  auto free = measure();
  if (!free) {
    logger_.Debug("terminal: reading free space for uploads", {"dir", dir_}, base::Err(free.error()));
    return {};
  }
  // Uploads already promised count too, since their bytes may not be on the disk yet.
  const int64_t need = size + heldLocked() + cfg_.MinFreeBytes;
  const int64_t freeBytes = int64_t(std::min<uint64_t>(*free, INT64_MAX));
  const int64_t shortBy = need - freeBytes;
  if (shortBy <= 0) return {};
  int64_t keptBytes = 0;
  for (const auto& k : kept_) keptBytes += k.size;
  auto refuse = [&](int64_t f) {
    return base::Errorf("{}: the disk that holds uploads has {} bytes free, and uploads must leave {}",
                        api::ErrConflict, f, cfg_.MinFreeBytes);
  };
  // If removing all kept files would still not be enough, the upload is refused before any is
  // lost. When 20 bytes are short, 15 kept bytes lead to a refusal and 25 to an eviction. The
  // allowance is left out, as it is not real disk space.
  if (keptBytes < shortBy) return refuse(freeBytes);
  evictLocked(shortBy, 0);
  // Deleting may free less than the files' sizes suggest, and others use the disk as well, so it
  // is measured again.
  auto again = measure();
  if (!again) return {};
  if (int64_t(std::min<uint64_t>(*again, INT64_MAX)) < need) return refuse(int64_t(std::min<uint64_t>(*again, INT64_MAX)));
  return {};
}

// Books a place in a batch and creates the file's directory and empty partial file. Checks on the
// request alone come before the lock. The maps are changed last, so a refusal leaves no booking
// and no half-made batch.
base::Result<UploadPtr> Uploads::Reserve(const UploadRequest& req) {
  std::string uuid;
  if (!isReservedText(req.Ref, uuid))
    return base::Unexpected(api::inputErrorf("ref {} does not start with {}", base::Quote(req.Ref), base::Quote(kUploadPrefix)));
  {
    auto parsed = base::ParseUuid(uuid);
    // Comparing with the parsed form refuses other spellings of a UUID; the text also becomes a
    // directory name below.
    if (uuid.size() != 36 || !parsed || parsed->String() != uuid)
      return base::Unexpected(api::inputErrorf("ref {} does not end with a UUID in canonical form", base::Quote(req.Ref)));
  }
  if (req.Size < 0) return base::Unexpected(api::inputErrorf("size {} is negative", req.Size));
  if (req.Size > cfg_.MaxFileBytes)
    return base::Unexpected(base::Errorf("{}: the file is {} bytes, more than the {} a terminal accepts",
                                         api::ErrTooLarge, req.Size, cfg_.MaxFileBytes));
  if (req.Batch.size() > kMaxBatchID)
    return base::Unexpected(api::inputErrorf("batch is {} bytes, more than {}", req.Batch.size(), kMaxBatchID));
  // Also refuses a count of zero or less, as no index lies below it.
  if (req.Index < 0 || req.Index >= req.Count)
    return base::Unexpected(api::inputErrorf("index {} is not within a batch of {} files", req.Index, req.Count));
  // Each file keeps its reservation until the batch is complete, so a larger batch could not be
  // reserved in full.
  if (req.Count > cfg_.MaxReservations)
    return base::Unexpected(base::Errorf("{}: a batch of {} files is more than the {} uploads a terminal allows at once",
                                         api::ErrTooLarge, req.Count, cfg_.MaxReservations));
  std::lock_guard lk(mu_);
  if (dir_.empty()) return base::Unexpected(api::inputErrorf("this server does not accept uploads"));
  if (closed_) return base::Unexpected(base::Errorf("{}: the terminal is closing", api::ErrConflict));
  if (req.BlockID.IsZero())
    return base::Unexpected(base::Errorf("{}: the terminal is not in a session yet", api::ErrConflict));
  if (reservations_.contains(req.Ref))
    return base::Unexpected(api::inputErrorf("upload {} is already reserved", req.Ref));
  if (int(reservations_.size()) >= cfg_.MaxReservations)
    return base::Unexpected(base::Errorf("{}: {} uploads are already reserved or in progress, the most a terminal allows",
                                         api::ErrConflict, reservations_.size()));
  // Without a batch ID the ref takes its place in the key, so unrelated single uploads of one
  // client do not end up in one batch.
  batchKey key{req.Client, req.Batch, req.Batch.empty() ? req.Ref : ""};
  std::shared_ptr<batch> b;
  if (auto it = batches_.find(key); it != batches_.end()) {
    b = it->second;
  } else {
    // Files of an aborted batch may still be on their way in. Without this check the next one
    // would start the batch afresh, and it would wait for files that were already dropped.
    if (abortedLocked(key))
      return base::Unexpected(base::Errorf("{}: batch {} was aborted, so start a new batch with a new ID",
                                           api::ErrConflict, base::Quote(req.Batch)));
    // Not entered in batches_ yet; if a later check fails, the new batch simply goes away.
    b = std::make_shared<batch>();
    b->key = key;
    b->files.resize(size_t(req.Count));
  }
  if (int(b->files.size()) != req.Count)
    return base::Unexpected(api::inputErrorf("batch {} has {} files, not {}", base::Quote(req.Batch), b->files.size(), req.Count));
  if (b->files[size_t(req.Index)])
    return base::Unexpected(api::inputErrorf("file {} of batch {} is already reserved", req.Index, base::Quote(req.Batch)));
  int64_t sum = req.Size;
  for (const auto& f : b->files)
    if (f) sum += f->size;
  if (sum > cfg_.MaxBatchBytes)
    return base::Unexpected(base::Errorf("{}: the batch would hold {} bytes, more than the {} a batch may hold",
                                         api::ErrTooLarge, sum, cfg_.MaxBatchBytes));
  // The quota comes first and the disk second; both may delete kept uploads to make the file fit.
  if (auto err = makeRoomLocked(req.Size)) return base::Unexpected(err);
  if (auto err = keepFreeLocked(req.Size)) return base::Unexpected(err);

  auto u = std::make_shared<Upload>();
  u->ref = req.Ref;
  u->client = req.Client;
  u->batch = b;
  u->index = req.Index;
  u->size = req.Size;
  // Takes the part of the ID after the colon; without a colon, find gives npos and adding 1 makes
  // it 0, the whole text.
  const std::string blockUUID = req.BlockID.String().substr(req.BlockID.String().find(':') + 1);
  // A directory for each upload lets two files with the same name exist side by side, and lets one
  // RemoveAll clean up after either.
  u->dir = dir_ + "/" + blockUUID + "/" + uuid;
  u->path = u->dir + "/" + req.Name;
  u->partial = u->path + ".partial";
  if (auto err = fs_->MkdirAll(u->dir, cfg_.DirMode))
    return base::Unexpected(base::Errorf("creating upload directory: {}", err));
  // O_EXCL makes sure the file is new. Creating it now shows a name or permission problem before
  // the client sends any bytes; Receive opens it again.
  auto f = fs_->OpenFile(u->partial, O_WRONLY | O_CREAT | O_EXCL, cfg_.FileMode);
  if (!f) {
    removeDirLocked(u->dir, "terminal: removing upload");
    return base::Unexpected(base::Errorf("creating upload file: {}", f.error()));
  }
  (void)(*f)->Close();
  b->files[size_t(req.Index)] = u;
  batches_[key] = b;
  reservations_[req.Ref] = u;
  // The batch has a file to wait for again, so its idle limit no longer applies.
  if (b->idleRunning) {
    b->idle.Stop();
    b->idleRunning = false;
    b->idleGen++;
  }
  return u;
}

// Gives a reservation its lifetime. If no stream has started by then, the whole batch is aborted,
// as it could not be completed without this file.
void Uploads::Arm(const UploadPtr& u, Duration lifetime) {
  std::lock_guard lk(mu_);
  auto it = reservations_.find(u->ref);
  if (it == reservations_.end() || it->second != u || u->state != uploadState::reserved) return;
  u->expiry = clock_->AfterFunc(lifetime, [w = self_, weakU = std::weak_ptr<Upload>(u)] {
    auto self = w.lock();
    auto u = weakU.lock();
    if (!self || !u) return;
    std::lock_guard lk(self->mu_);
    auto it = self->reservations_.find(u->ref);
    // The timer may have fired while Receive, Release or an abort held the lock, so the state is
    // checked again.
    if (it == self->reservations_.end() || it->second != u || u->state != uploadState::reserved) return;
    if (auto b = u->batch.lock()) self->abortBatchLocked(b, "its reservation expired");
  });
  u->armed = true;
}

// Takes one reservation back without aborting the batch. Its place becomes free, and the batch is
// not remembered as aborted, so the same ID and index can be reserved again.
void Uploads::Release(const UploadPtr& u) {
  std::lock_guard lk(mu_);
  auto it = reservations_.find(u->ref);
  if (it == reservations_.end() || it->second != u) return;
  reservations_.erase(it);
  if (u->armed) u->expiry.Stop();
  if (auto b = u->batch.lock()) {
    b->files[size_t(u->index)] = nullptr;
    bool any = std::any_of(b->files.begin(), b->files.end(), [](const UploadPtr& f) { return f != nullptr; });
    if (any) {
      // The remaining files may all be committed, and then no other timer watches the batch.
      startIdleLocked(b);
    } else if (auto bi = batches_.find(b->key); bi != batches_.end() && bi->second == b) {
      batches_.erase(bi);
    }
  }
  removeDirLocked(u->dir, "terminal: removing upload");
}

// Starts the idle limit when the batch has a free place and all its reserved files are committed.
// With two of three files committed and the third not reserved, it has 60 s left; while a file is
// reserved or arriving, it does not start.
void Uploads::startIdleLocked(const std::shared_ptr<batch>& b) {
  if (b->idleRunning) return;
  bool empty = false;
  for (const auto& f : b->files) {
    if (!f) {
      empty = true;
      continue;
    }
    if (f->state != uploadState::committed) return;
  }
  if (!empty) return;
  const uint64_t gen = ++b->idleGen;
  b->idleRunning = true;
  b->idle = clock_->AfterFunc(kIdle, [w = self_, wb = std::weak_ptr<batch>(b), gen] {
    auto self = w.lock();
    auto b = wb.lock();
    if (!self || !b) return;
    std::lock_guard lk(self->mu_);
    auto it = self->batches_.find(b->key);
    // A timer from an earlier idle period carries an older number and does nothing.
    if (it == self->batches_.end() || it->second != b || b->idleGen != gen) return;
    self->abortBatchLocked(b, "its next file was not reserved in time");
  });
}

// Ends a batch and frees its reservations. It is taken out of the map first, so a second call for
// the same batch returns at once.
void Uploads::abortBatchLocked(const std::shared_ptr<batch>& b, const std::string& reason) {
  auto it = batches_.find(b->key);
  if (it == batches_.end() || it->second != b) return;
  batches_.erase(it);
  if (b->idleRunning) {
    b->idle.Stop();
    b->idleRunning = false;
    b->idleGen++;
  }
  rememberAbortLocked(b->key);
  for (auto& f : b->files) {
    if (!f) continue;
    if (f->armed) f->expiry.Stop();
    if (auto r = reservations_.find(f->ref); r != reservations_.end() && r->second == f) reservations_.erase(r);
    // The copy task still has this file open, so it is only signalled; Receive removes the
    // directory after the copy has ended.
    if (f->state == uploadState::receiving) {
      f->aborted.Close();
    } else {
      removeDirLocked(f->dir, "terminal: removing upload");
    }
  }
  logger_.Info("terminal: upload batch aborted", {"files", int(b->files.size())}, {"reason", reason});
}

// Fails one upload and with it the batch, and returns err so the caller can pass it on.
// abortBatchLocked leaves a receiving file's directory in place, so it is removed here even if the
// batch had already been aborted.
base::Error Uploads::failUpload(const UploadPtr& u, base::Error err) {
  {
    std::lock_guard lk(mu_);
    auto it = reservations_.find(u->ref);
    if (it != reservations_.end() && it->second == u)
      if (auto b = u->batch.lock()) abortBatchLocked(b, err.message());
    removeDirLocked(u->dir, "terminal: removing upload");
  }
  return err;
}

// Called once the file has its final name. Files wait as committed until the last one arrives;
// then the batch leaves the books, its files become evictable, and their paths are reported.
base::Error Uploads::commit(const UploadPtr& u, const std::function<void(std::vector<std::string>)>& onBatchDone) {
  std::vector<std::string> paths;
  {
    std::lock_guard lk(mu_);
    auto it = reservations_.find(u->ref);
    auto b = u->batch.lock();
    // The batch can be aborted between the end of the copy and this lock; the finished file is
    // then deleted, so no part of an aborted batch remains.
    if (it == reservations_.end() || it->second != u || !b) {
      removeDirLocked(u->dir, "terminal: removing upload");
      return data::NewCloseError(data::CloseAborted, base::New("upload batch aborted"));
    }
    u->state = uploadState::committed;
    b->committed++;
    // files counts unreserved places too. In a batch of two, the first commit makes 1 < 2 and
    // returns, and the second completes it.
    if (b->committed < int(b->files.size())) {
      startIdleLocked(b);
      return {};
    }
    batches_.erase(b->key);
    // Goes by index, so the paths come out in the batch's order and not in the order of arrival.
    // No place is null here, as each one has been committed.
    for (auto& f : b->files) {
      reservations_.erase(f->ref);
      kept_.push_back({f->dir, f->size});
      paths.push_back(f->path);
    }
  }
  // Called after the lock is released, so the callback may use this object again without a
  // deadlock.
  if (onBatchDone) onBatchDone(std::move(paths));
  return {};
}

namespace {

// Gives a full disk or quota its own close code, so the client can tell it from an internal error.
base::Error writeFailure(base::Error err) {
  return data::NewCloseError(isNoSpace(err) ? data::CloseResourceExhausted : data::CloseInternal, err);
}

// The copy task writes err and then closes done; Receive reads err after done.
struct copyResult {
  base::Signal done;
  base::Error err;
};

}  // namespace

// Fills a reserved file from the stream and returns after the copy has ended. An unknown ref,
// another client's ref and one no longer waiting get the same error.
base::Error Uploads::Receive(const base::Context& ctx, const std::string& ref, data::Stream& stream,
                             const std::function<void(std::vector<std::string>)>& onBatchDone,
                             sdk::apitypes::ClientID client) {
  if (auto sub = data::Subprotocol(ctx); sub != "jov.data.bytes.v1")
    return base::Errorf("{}: {}", data::ErrSubprotocolNotSupported, base::Quote(sub));
  if (client.IsZero()) return base::Errorf("{}: {}", data::ErrRefNotFound, base::Quote(ref));
  UploadPtr u;
  {
    std::lock_guard lk(mu_);
    auto it = reservations_.find(ref);
    if (it == reservations_.end() || it->second->client != client || it->second->state != uploadState::reserved)
      return base::Errorf("{}: {}", data::ErrRefNotFound, base::Quote(ref));
    u = it->second;
    if (u->armed) u->expiry.Stop();
    // Set under the lock together with the lookup, so a second stream for the same ref is refused
    // and a late expiry does nothing.
    u->state = uploadState::receiving;
    u->aborted = base::Signal();
  }
  auto file = fs_->OpenFile(u->partial, O_WRONLY | O_TRUNC, cfg_.FileMode);
  if (!file) return failUpload(u, writeFailure(file.error()));

  // The copy owns the file and is the only one to close it; the stream
  // outlives it because every way out of Receive waits for it.
  auto res = std::make_shared<copyResult>();
  base::Go("terminal upload", [res, f = std::move(*file), s = &stream, size = u->size]() mutable {
    std::vector<uint8_t> buf(kUploadPiece);
    int64_t got = 0;
    base::Error err;
    for (;;) {
      auto n = s->Read(buf);
      if (!n) {
        if (base::Is(n.error(), base::ErrEOF)) break;
        err = n.error();
        break;
      }
      got += int64_t(*n);
      // Checked before the write, so bytes beyond the announced size, for which no room was made,
      // do not reach the disk.
      if (got > size) {
        err = data::NewCloseError(data::ClosePolicy, base::Errorf("upload sent more than its {} bytes", size));
        break;
      }
      // An empty read is not the end of the stream; ErrEOF is.
      if (*n == 0) continue;
      if (auto w = f->Write(std::span<const uint8_t>(buf.data(), *n)); !w) {
        err = writeFailure(w.error());
        break;
      }
    }
    if (!err && got < size)
      err = data::NewCloseError(data::ClosePolicy, base::Errorf("upload sent {} of its {} bytes", got, size));
    // The data is synced before the rename, so after a crash the final name does not stand for
    // content that was never stored.
    if (!err)
      if (auto e = f->Sync()) err = writeFailure(e);
    // Close can report a write error of its own, but it does not replace an earlier one.
    if (auto e = f->Close(); e && !err) err = writeFailure(e);
    res->err = err;
    res->done.Close();
  });

  const int which = base::WaitAny({res->done, ctx, u->aborted});
  // The copy may be waiting in Read for a client that sends nothing. Closing the read side lets it
  // end, and the wait keeps the stream and file in use until it has.
  if (which != 0) {
    (void)stream.CloseRead();
    res->done.Wait();
  }
  if (which == 1) return failUpload(u, ctx.Err());
  // abortBatchLocked has already taken the upload out of the books and left just the directory to
  // be removed.
  if (which == 2) {
    std::lock_guard lk(mu_);
    removeDirLocked(u->dir, "terminal: removing upload");
    return data::NewCloseError(data::CloseAborted, base::New("upload batch aborted"));
  }
  if (res->err) return failUpload(u, res->err);
  // Both names are in one directory, so the final name appears in one step and with the complete
  // content.
  if (auto err = fs_->Rename(u->partial, u->path)) return failUpload(u, writeFailure(err));
  return commit(u, onBatchDone);
}

void Uploads::AbortClient(sdk::apitypes::ClientID client) {
  std::lock_guard lk(mu_);
  // Aborting erases from batches_, so the client's batches are collected before the first is
  // ended.
  std::vector<std::shared_ptr<batch>> mine;
  for (auto& [k, b] : batches_)
    if (k.client == client) mine.push_back(b);
  for (auto& b : mine) abortBatchLocked(b, "its client left");
  // Comes last because the aborts above have just added entries for this client.
  std::erase_if(aborted_, [&](const auto& e) { return e.first.client == client; });
}

// Aborts what is in progress and then removes the block's whole directory, finished uploads
// included. A second call does nothing.
void Uploads::Close(sdk::apitypes::BlockID blockID) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  // Set before the batches are aborted and under the lock Reserve takes, so no new upload can slip
  // in behind them.
  closed_ = true;
  std::vector<std::shared_ptr<batch>> all;
  for (auto& [k, b] : batches_) all.push_back(b);
  for (auto& b : all) abortBatchLocked(b, "the terminal closed");
  if (dir_.empty() || blockID.IsZero()) return;
  const std::string s = blockID.String();
  // Must build the same name as Reserve does, or the uploads would stay on the disk.
  const std::string dir = dir_ + "/" + s.substr(s.find(':') + 1);
  if (auto err = fs_->RemoveAll(dir)) logger_.Warn("terminal: removing uploads", {"dir", dir}, base::Err(err));
}

size_t Uploads::reservationsForTest() {
  std::lock_guard lk(mu_);
  return reservations_.size();
}

std::vector<std::string> Uploads::keptForTest() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& k : kept_) out.push_back(k.dir);
  return out;
}

}  // namespace blocks::terminal::internal::transfer
