// The receiving side: extraction into a staging directory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/fs/beneath.h"
#include "base/fs/files.h"
#include "base/io/bufio.h"
#include "base/random.h"
#include "base/sync/workpool.h"
#include "internal/treecopy/tarstream.h"
#include "internal/treecopy/treecopy.h"

namespace internal::treecopy {

namespace detail {

int FileOps::Write(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int FileOps::Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int FileOps::Sync(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

namespace {
FileOps g_systemOps;
std::atomic<FileOps*> g_ops{&g_systemOps};
}  // namespace

void SetFileOps(FileOps* ops) { g_ops.store(ops ? ops : &g_systemOps); }
FileOps& fileOps() { return *g_ops.load(); }

}  // namespace detail

namespace {

constexpr size_t kExtractBuffer = 64 * 1024;
constexpr int64_t kMaxTrailing = 64 * 1024;
// A large file's writeback is started every this many bytes, so its flush
// does not find all of it still in memory.
constexpr int64_t kWritebackStep = 8 << 20;

// Starts writing back what was written of fd from off on; only a head start
// for the flush that follows, so a failure here is the flush's to report.
void startWriteback(int fd, int64_t off) { (void)::sync_file_range(fd, off, 0, SYNC_FILE_RANGE_WRITE); }

// Counts what passes since the last mark and whether all of it was zero, so
// the end of the archive can be told from a stream that merely stopped; and
// keeps the stream's own first failure, which outranks whatever the tar
// reader makes of the bytes it left behind.
class markReader final : public base::Reader {
 public:
  explicit markReader(base::Reader& r) : r_(r) {}
  base::IOResult Read(std::span<char> buf) override {
    base::IOResult res = r_.Read(buf);
    count_ += static_cast<int64_t>(res.n);
    if (zero_) {
      for (size_t i = 0; i < res.n; i++) {
        if (buf[i] != 0) {
          zero_ = false;
          break;
        }
      }
    }
    if (res.err && res.err != base::ErrEOF && !err_) err_ = res.err;
    return res;
  }
  void mark() {
    count_ = 0;
    zero_ = true;
  }
  int64_t count() const { return count_; }
  bool zero() const { return zero_; }
  const base::Error& err() const { return err_; }

 private:
  base::Reader& r_;
  int64_t count_ = 0;
  bool zero_ = true;
  base::Error err_;
};

}  // namespace

// Flushes the files and directories of one extraction in rounds rather
// than one at a time in its path. Each file's writeback was started when its
// content ended; a round then flushes a batch of still-open files on several
// threads at once, so the file system folds their flushes into a few journal
// commits, where one flush after another would each wait for a commit of
// its own (and hold up the creation of the next file behind it). Extract
// waits for the last round before it reports success, so nothing is renamed
// into place before all of it is on stable storage.
class fileSyncer {
 public:
  fileSyncer() : budget_(budget()) {}
  fileSyncer(const fileSyncer&) = delete;
  fileSyncer& operator=(const fileSyncer&) = delete;
  // A failed extraction closes what is still held without flushing it.
  ~fileSyncer() { g_held.fetch_sub(held_.size()); }

  // Holds fd until its round, which begins when this extraction holds a
  // full batch or all extractions of the process together hold their
  // budget. The round's first failure.
  base::Error add(base::Fd fd, std::string path) {
    held_.push_back(item{std::move(fd), std::move(path), {}});
    const size_t all = g_held.fetch_add(1) + 1;
    if (held_.size() < kBatch && all < budget_) return {};
    return flush();
  }

  // Holds fd, which reserve counted, until its round. A batch adopted
  // whole is followed by roundIfFull: its own reservation fills the budget,
  // and a round for each file would flush them one at a time.
  base::Error adopt(base::Fd fd, std::string path) {
    held_.push_back(item{std::move(fd), std::move(path), {}});
    return held_.size() < kBatch ? base::Error() : flush();
  }
  base::Error roundIfFull() { return g_held.load() < budget_ ? base::Error() : flush(); }

  // Flushes and closes everything held.
  base::Error finish() { return flush(); }

  // Counts up to want descriptors about to be opened against the budget
  // all extractions share, at least one; as many as it counted.
  size_t reserve(size_t want) {
    size_t cur = g_held.load();
    for (;;) {
      const size_t take = std::max<size_t>(1, std::min(want, cur < budget_ ? budget_ - cur : 0));
      if (g_held.compare_exchange_weak(cur, cur + take)) return take;
    }
  }
  // Gives back what reserve counted for descriptors that were closed
  // instead, or never opened.
  void release(size_t n) { g_held.fetch_sub(n); }

 private:
  static constexpr size_t kThreads = 32;
  static constexpr size_t kBatch = 512;
  // Descriptors held by every extraction of the process.
  static inline std::atomic<size_t> g_held{0};

  struct item {
    base::Fd fd;
    std::string path;
    base::Error err;
  };

  // A quarter of the descriptors the process may open, at least 16, held
  // by all extractions together, leaves room for connections and the rest.
  static size_t budget() {
    rlimit lim{};
    size_t n = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? lim.rlim_cur / 4 : kBatch;
    return std::max<size_t>(n, 16);
  }

  static void syncOne(item& it) {
    if (int no = detail::fileOps().Sync(it.fd.get())) {
      it.err = osError(base::MakePathError("sync", it.path, no));
    } else if (::close(it.fd.Release()) != 0 && errno != EINTR) {
      it.err = osError(base::MakePathError("close", it.path, errno));
    }
  }

  base::Error flush() {
    if (held_.empty()) return {};
    // A few files go faster on this thread alone than handed around.
    pool_.run(held_.size(), std::min(kThreads, held_.size() / 8), [this](size_t i) { syncOne(held_[i]); });
    base::Error err;
    for (auto& it : held_) {
      if (it.err) {
        err = std::move(it.err);
        break;
      }
    }
    g_held.fetch_sub(held_.size());
    held_.clear();
    return err;
  }

  const size_t budget_;
  std::vector<item> held_;  // changed only between rounds
  base::WorkPool pool_;   // after held_: its threads end before held_ goes
};

namespace {

timespec toTimespec(const base::Time& t) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(t.Unix());
  ts.tv_nsec = t.Nanosecond();
  return ts;
}

// A staged file's mode and time, once its content is written.
base::Error setModeAndTime(int fd, const std::string& path, mode_t mode, const base::Time& mtime) {
  if (::fchmod(fd, mode) != 0) return osError(base::MakePathError("chmod", path, errno));
  timespec ts[2] = {toTimespec(mtime), toTimespec(mtime)};
  if (::futimens(fd, ts) != 0) return osError(base::MakePathError("chtimes", path, errno));
  return {};
}

}  // namespace

base::Result<std::string> NewStaging(const std::string& dir) {
  std::string path = base::CleanPath(dir);
  path = (path == "/" ? path : path + "/") + std::string(kStagingPrefix) + base::RandomBase32(26);
  if (::mkdir(path.c_str(), 0700) != 0) {
    // The staging directory is the first thing written there, so its failure
    // says the directory cannot take the copy; its random name says nothing.
    const int no = errno;
    const std::string where = base::CleanPath(dir);
    struct stat st;
    if (no == ENOENT && ::stat(where.c_str(), &st) != 0) {
      return base::Unexpected(errf(KindNotExist, where, "does not exist"));
    }
    const Kind kind = no == ENOSPC || no == EDQUOT ? KindNoSpace : KindPermission;
    return base::Unexpected(errf(kind, where, "is not writable: {}", base::Errno(no)));
  }
  return path;
}

bool IsStaging(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  std::string last = base::Base(path);
  return last.size() > kStagingPrefix.size() && last.starts_with(kStagingPrefix);
}

// One extraction: the stream, the staged value it fills and the buffer.
class extractor {
 public:
  extractor(Staged& s, TarReader& tr, fileSyncer& syncer, const Totals& announced, const Progress& progress)
      : s_(s), tr_(tr), syncer_(syncer), announced_(announced), progress_(progress), buf_(kExtractBuffer) {}

  base::Error entry(const TarHeader& h);
  std::vector<uint8_t>& buf() { return buf_; }
  // Writes the small files read so far; the first failure among them.
  base::Error flushSmall();

 private:
  std::string stagedPath(const std::string& name) const { return s_.dir_ + "/" + name; }
  base::Result<std::vector<std::string>> cleanName(const std::string& member, std::string* cleaned);
  base::Error mkdirAt(const std::string& name);
  base::Error mkdirParents(const std::vector<std::string>& parts);
  base::Error writeFile(const std::string& name, const TarHeader& h);
  base::Error readSmall(const std::string& name, const TarHeader& h);
  base::Error symlinkAt(const std::string& name, const std::string& target, const base::Time& mtime);
  base::Result<int> parentOf(const std::string& name, std::string* last);
  void report(int entries) {
    if (progress_) progress_(entries, s_.totals_.Size);
  }

  Staged& s_;
  TarReader& tr_;
  fileSyncer& syncer_;
  // The directory of the last entry, resolved beneath the root: a tree's
  // files come one directory at a time, so most entries reuse it.
  std::string parentName_;
  base::Fd parent_;
  // Directories left behind while small files to be made in them wait, by
  // name: a tree's files may alternate between a few directories. A batch
  // keeps a few open at most, so that its own descriptors stay few.
  static constexpr size_t kRetiredMax = 8;
  std::vector<std::pair<std::string, base::Fd>> retired_;
  Totals announced_;
  const Progress& progress_;
  std::vector<uint8_t> buf_;

  // A tree of many small files spent most of its time making them one after
  // another, a handful of system calls each, while the stream waited. Small
  // files are read whole, then made a batch at a time on several threads;
  // larger ones are written as they arrive, from this thread.
  struct smallFile {
    int parent = -1;  // parent_, the staging root or one of retired_
    std::string last, path, content;
    mode_t mode = 0;
    base::Time mtime;
    base::Fd fd;
    base::Error err;
  };
  static constexpr int64_t kSmallMax = 32 << 10;
  static constexpr size_t kSmallBatch = 256;
  static constexpr size_t kSmallBatchBytes = 4 << 20;
  static constexpr size_t kSmallThreads = 4;
  void makeSmall(smallFile& f) const;
  // Called before each parentOf, which may retire one more directory.
  base::Error boundRetired() { return retired_.size() >= kRetiredMax ? flushSmall() : base::Error(); }
  std::vector<smallFile> small_;
  size_t smallBytes_ = 0;
  base::WorkPool smallPool_;
};

// Only "/" and NUL cannot stand inside one name here; backslash and colon
// are ordinary bytes.
base::Result<std::vector<std::string>> extractor::cleanName(const std::string& member, std::string* cleaned) {
  std::string n = member;
  if (!n.empty() && n.back() == '/') n.pop_back();
  if (n.empty() || n[0] == '/') return base::Unexpected(errf(KindMalformed, member, "is not a relative path"));
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = n.find('/', start);
    parts.push_back(n.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  for (const auto& p : parts) {
    if (p.empty() || p == "." || p == "..") {
      return base::Unexpected(errf(KindMalformed, member, "has a part that is empty, \".\" or \"..\""));
    }
  }
  for (const auto& p : parts) {
    if (p.find('\0') != std::string::npos) {
      return base::Unexpected(errf(KindMalformed, member, "has a part that is not a file name on this system"));
    }
  }
  *cleaned = n;
  return parts;
}

// The directory that holds name, and name's last part, which cleanName
// made a plain name: whatever is made there with O_EXCL or O_NOFOLLOW
// stays inside the root.
base::Result<int> extractor::parentOf(const std::string& name, std::string* last) {
  size_t slash = name.rfind('/');
  std::string dir = slash == std::string::npos ? "" : name.substr(0, slash);
  *last = name.substr(slash == std::string::npos ? 0 : slash + 1);
  if (dir.empty()) return s_.root_.get();
  if (parent_.valid() && dir == parentName_) return parent_.get();
  // Small files still to be made there need it until their batch.
  if (small_.empty() || !parent_.valid()) {
    parent_.Reset();
  } else {
    retired_.emplace_back(std::move(parentName_), std::move(parent_));
  }
  for (auto it = retired_.begin(); it != retired_.end(); ++it) {
    if (it->first != dir) continue;
    parent_ = std::move(it->second);
    retired_.erase(it);
    parentName_ = std::move(dir);
    return parent_.get();
  }
  std::string_view ignored;
  JOV_ASSIGN_OR_RETURN(auto fd, base::OpenParentBeneath(s_.root_.get(), name, &ignored));
  parent_ = std::move(fd);
  parentName_ = std::move(dir);
  return parent_.get();
}

base::Error extractor::mkdirAt(const std::string& name) {
  JOV_CHECK_ERR(boundRetired());
  std::string last;
  auto parent = parentOf(name, &last);
  if (!parent) return osError(base::MakePathError("mkdir", stagedPath(name), base::ErrnoOf(parent.error())));
  if (::mkdirat(*parent, last.c_str(), 0700) != 0) {
    return osError(base::MakePathError("mkdir", stagedPath(name), errno));
  }
  return {};
}

base::Error extractor::mkdirParents(const std::vector<std::string>& parts) {
  std::string prefix;
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    prefix += (i ? "/" : "") + parts[i];
    if (s_.kinds_.contains(prefix)) continue;
    JOV_CHECK_ERR(mkdirAt(prefix));
    s_.kinds_[prefix] = kTypeDir;
    s_.dirs_.push_back(stagedDir{prefix, 0755, base::Time(), false});
    if (++s_.totals_.Entries > announced_.Entries) {
      return errf(KindOverLimit, prefix, "the tar has more than the {} entries announced", announced_.Entries);
    }
  }
  return {};
}

base::Error extractor::symlinkAt(const std::string& name, const std::string& target, const base::Time& mtime) {
  JOV_CHECK_ERR(boundRetired());
  std::string last;
  auto parent = parentOf(name, &last);
  int no = parent ? 0 : base::ErrnoOf(parent.error());
  if (parent && ::symlinkat(target.c_str(), *parent, last.c_str()) != 0) no = errno;
  if (no == 0) {
    // The link's own time, not its target's; the renames of the commit keep it.
    timespec ts[2] = {toTimespec(mtime), toTimespec(mtime)};
    if (::utimensat(*parent, last.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
      return osError(base::MakePathError("chtimes", stagedPath(name), errno));
    }
    return {};
  }
  base::Error err = base::MakePathError("symlink", stagedPath(name), no);
  return base::MakeError<Error>(no == ENOSPC || no == EDQUOT ? KindNoSpace : KindUnsupported, "", err);
}

// A small file's content is read from the stream now and the file made with
// the batch; the content counts as received at once.
base::Error extractor::readSmall(const std::string& name, const TarHeader& h) {
  JOV_CHECK_ERR(boundRetired());
  smallFile f;
  f.path = stagedPath(name);
  auto parent = parentOf(name, &f.last);
  if (!parent) return osError(base::MakePathError("open", f.path, base::ErrnoOf(parent.error())));
  f.parent = *parent;
  f.mode = h.mode & 0777;
  f.mtime = h.mtime;
  const int before = s_.totals_.Entries - 1;
  for (;;) {
    auto n = tr_.Read(buf_);
    if (!n) {
      if (n.error() != base::ErrEOF) return n.error();  // a cut-off stream, as the reader says it
      break;
    }
    f.content.append(reinterpret_cast<const char*>(buf_.data()), *n);
    s_.totals_.Size += static_cast<int64_t>(*n);
  }
  report(before);
  smallBytes_ += f.content.size();
  small_.push_back(std::move(f));
  if (small_.size() >= kSmallBatch || smallBytes_ >= kSmallBatchBytes) return flushSmall();
  return {};
}

void extractor::makeSmall(smallFile& f) const {
  int fd = ::openat(f.parent, f.last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    f.err = osError(base::MakePathError("open", f.path, errno));
    return;
  }
  base::Fd file(fd);
  const auto* data = reinterpret_cast<const uint8_t*>(f.content.data());
  if (int no = detail::fileOps().Write(file.get(), data, f.content.size())) {
    f.err = osError(base::MakePathError("write", f.path, no));
    return;
  }
  if (!f.content.empty()) startWriteback(file.get(), 0);
  f.err = setModeAndTime(file.get(), f.path, f.mode, f.mtime);
  if (!f.err) f.fd = std::move(file);
}

base::Error extractor::flushSmall() {
  if (small_.empty()) return {};
  base::Error err;
  // The files of a batch are open at once: they are made as many at a time
  // as the descriptors the flushes may hold leave room for.
  for (size_t from = 0; from < small_.size() && !err;) {
    const size_t n = syncer_.reserve(small_.size() - from);
    // A few files go faster on this thread alone than handed around.
    smallPool_.run(n, n >= 32 ? std::min(kSmallThreads, n / 16) : 0,
                   [this, from](size_t i) { makeSmall(small_[from + i]); });
    // Each descriptor stays counted from its reservation until it is
    // flushed or closed: giving the batch back first would leave open files
    // uncounted, and another extraction could take their share meanwhile.
    for (size_t i = from; i < from + n; i++) {
      smallFile& f = small_[i];
      if (!err && f.err) err = std::move(f.err);
      if (err) {
        f.fd.Reset();  // closed unflushed, as a failed extraction leaves them
        syncer_.release(1);
      } else {
        // The flush, after the mode and time, covers them too.
        err = syncer_.adopt(std::move(f.fd), std::move(f.path));
      }
    }
    if (!err) err = syncer_.roundIfFull();
    from += n;
  }
  small_.clear();
  smallBytes_ = 0;
  retired_.clear();
  return err;
}

base::Error extractor::writeFile(const std::string& name, const TarHeader& h) {
  if (h.size <= kSmallMax) return readSmall(name, h);
  // Files are made in the stream's order, small ones a batch at a time.
  JOV_CHECK_ERR(flushSmall());
  std::string path = stagedPath(name);
  std::string last;
  auto parent = parentOf(name, &last);
  if (!parent) return osError(base::MakePathError("open", path, base::ErrnoOf(parent.error())));
  int fd = ::openat(*parent, last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return osError(base::MakePathError("open", path, errno));
  base::Fd f(fd);
  int before = s_.totals_.Entries - 1;
  base::Error err;
  int64_t written = 0, kicked = 0;
  for (;;) {
    auto n = tr_.Read(buf_);
    if (!n) {
      if (n.error() != base::ErrEOF) err = n.error();  // a cut-off stream, as the reader says it
      break;
    }
    if (int no = detail::fileOps().Write(f.get(), buf_.data(), *n)) {
      err = osError(base::MakePathError("write", path, no));
      break;
    }
    s_.totals_.Size += static_cast<int64_t>(*n);
    written += static_cast<int64_t>(*n);
    if (written - kicked >= kWritebackStep) {
      startWriteback(f.get(), kicked);
      kicked = written;
    }
    report(before);
  }
  if (!err && written > kicked) startWriteback(f.get(), kicked);
  if (!err) err = setModeAndTime(f.get(), path, h.mode & 0777, h.mtime);
  // The flush, after the mode and time, covers them too.
  if (!err) return syncer_.add(std::move(f), std::move(path));
  (void)::close(f.Release());
  return err;
}

base::Error extractor::entry(const TarHeader& h) {
  if (h.typeflag == '1') return errf(KindMalformed, h.name, "hard links are not accepted");
  if (h.typeflag != kTypeReg && h.typeflag != kTypeSymlink && h.typeflag != kTypeDir) return {};
  std::string name;
  JOV_ASSIGN_OR_RETURN(auto parts, cleanName(h.name, &name));
  std::string prefix;
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    prefix += (i ? "/" : "") + parts[i];
    auto it = s_.kinds_.find(prefix);
    if (it != s_.kinds_.end() && it->second != kTypeDir) {
      return errf(KindMalformed, h.name, "is inside {}, which is not a directory", prefix);
    }
  }
  auto known = s_.kinds_.find(name);
  bool isKnown = known != s_.kinds_.end();
  if (isKnown && !(h.typeflag == kTypeDir && known->second == kTypeDir)) {
    return errf(KindMalformed, h.name, "appears twice in the tar");
  }
  if (!s_.kinds_.contains(parts[0])) {
    if (++s_.totals_.Roots > announced_.Roots) {
      return errf(KindOverLimit, h.name, "the tar has more than the {} top-level entries announced", announced_.Roots);
    }
    s_.roots_.push_back(parts[0]);
  }
  if (!isKnown && ++s_.totals_.Entries > announced_.Entries) {
    return errf(KindOverLimit, h.name, "the tar has more than the {} entries announced", announced_.Entries);
  }
  JOV_CHECK_ERR(mkdirParents(parts));
  switch (h.typeflag) {
    case kTypeReg:
      if (h.size > announced_.Size - s_.totals_.Size) {
        return errf(KindOverLimit, h.name, "the tar has more than the {} bytes announced", announced_.Size);
      }
      s_.kinds_[name] = kTypeReg;
      JOV_CHECK_ERR(writeFile(name, h));
      break;
    case kTypeSymlink:
      JOV_CHECK_ERR(symlinkAt(name, h.linkname, h.mtime));
      s_.kinds_[name] = kTypeSymlink;
      break;
    default:
      if (!isKnown) {
        JOV_CHECK_ERR(mkdirAt(name));
        s_.kinds_[name] = kTypeDir;
      }
      s_.dirs_.push_back(stagedDir{name, h.mode & 0777, h.mtime, true});
  }
  report(s_.totals_.Entries);
  return {};
}

// Queues the staged directories behind the files, so one wait covers both.
base::Error Staged::syncDirs(fileSyncer& syncer) {
  auto syncOne = [&](const std::string& name, std::string path) -> base::Error {
    auto d = base::OpenBeneath(root_.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
    if (!d) return osError(base::MakePathError("open", path, base::ErrnoOf(d.error())));
    return syncer.add(std::move(*d), std::move(path));
  };
  JOV_CHECK_ERR(syncOne(".", dir_));
  for (const auto& [name, kind] : kinds_) {
    if (kind != kTypeDir) continue;
    JOV_CHECK_ERR(syncOne(name, dir_ + "/" + name));
  }
  return syncer.finish();
}

std::pair<std::unique_ptr<Staged>, base::Error> Extract(const base::Context& ctx, base::Reader& r,
                                                        const std::string& dir, const Totals& announced,
                                                        const Progress& progress) {
  std::unique_ptr<Staged> s(new Staged());
  s->dir_ = dir;
  auto fail = [&](base::Error err) { return std::pair{std::move(s), std::move(err)}; };
  auto root = base::Open(dir, O_PATH | O_DIRECTORY);
  if (!root) return fail(osError(base::MakePathError("open", dir, base::ErrnoOf(root.error()))));
  s->root_ = base::Fd(*root);

  // Below the mark, so the counts stay exact: the reader asks for headers
  // 512 bytes at a time, which would otherwise cost a read each.
  base::BufReader buffered(r, kExtractBuffer);
  markReader mr(buffered);
  TarReader tr(mr);
  fileSyncer syncer;
  extractor x(*s, tr, syncer, announced, progress);
  auto streamError = [&](base::Error err, const std::string& path) -> base::Error {
    if (mr.err()) return mr.err();
    if (base::As<Error>(err)) return err;
    return base::MakeError<Error>(KindMalformed, path, std::move(err));
  };
  for (;;) {
    if (ctx.IsDone()) return fail(ctx.Err());
    mr.mark();
    auto h = tr.Next();
    if (!h) return fail(streamError(h.error(), ""));
    if (!*h) break;
    if (base::Error err = x.entry(**h)) return fail(streamError(err, (*h)->name));
    for (;;) {
      auto n = tr.Read(x.buf());
      if (n) continue;
      if (n.error() == base::ErrEOF) break;
      return fail(streamError(n.error(), (*h)->name));
    }
  }
  if (mr.err()) return fail(mr.err());
  if (!mr.zero() || mr.count() < 1024) {
    return fail(errf(KindMalformed, "", "the stream ended before the end of the tar"));
  }
  // Whatever a writer pads its last record with is allowed, within reason.
  int64_t trailing = 0;
  auto& buf = x.buf();
  while (trailing <= kMaxTrailing) {
    size_t want = static_cast<size_t>(std::min<int64_t>(kMaxTrailing + 1 - trailing, static_cast<int64_t>(buf.size())));
    base::IOResult res = mr.Read(std::span<char>(reinterpret_cast<char*>(buf.data()), want));
    trailing += static_cast<int64_t>(res.n);
    if (res.err == base::ErrEOF) break;
    if (res.err) return fail(res.err);
  }
  if (trailing > kMaxTrailing) {
    return fail(errf(KindMalformed, "", "more than {} bytes follow the end of the tar", kMaxTrailing));
  }
  if (base::Error err = x.flushSmall()) return fail(err);
  if (base::Error err = s->syncDirs(syncer)) return fail(err);
  s->extracted_ = true;
  return fail({});
}

}  // namespace internal::treecopy
