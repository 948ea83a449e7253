/*
 * Writes each saved state of a block into a numbered directory of its own, and clears out
 * directories no longer wanted. NewGeneration picks a free number and registers the Generation in
 * live_; Create hands out genFiles, and Close flushes files and then directories to disk. claim
 * lets a cleanly closed generation be used once, while Abandon removes one that was not claimed.
 * The first error sticks in err_ and blocks the claim. genMu_ guards live_, and each generation's
 * mu_ guards its state, error and count of open files. Sweep keeps what the rows name or live_
 * holds.
 */
#include "internal/snapshot/generation.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>

#include "base/fs/files.h"
#include "internal/session/restore.h"
#include "internal/snapshot/sqlite.h"
#include "internal/snapshot/store.h"
#include "sdk/fsx/beneath.h"

namespace internal::snapshot {

namespace api = sdk::apitypes;

namespace {

// Names longer than the system takes in one path are refused up front: the
// seal opens every directory by its whole name below the root.
constexpr size_t kMaxNameBytes = PATH_MAX - 1;

base::Error pathError(std::string_view op, std::string_view name, base::Error cause) {
  return base::MakeError<base::PathError>(std::string(op), std::string(name), std::move(cause));
}

// Only an interrupted call is repeated; any other failure goes back at once. An empty Error means
// success.
base::Error fsyncFd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return base::Errno(errno);
  }
  return {};
}

// The lock guards the observer and the crash name. The atomic flags let observe and crashPoint
// return without it when nothing is set, and both look at the guarded value again under the lock.
std::mutex g_hookMu;
std::function<void(const detail::DiskEventRecord&)> g_observer;
std::atomic<bool> g_observing{false};
std::string g_crashPoint;
std::atomic<bool> g_crashing{false};
std::atomic<int64_t> g_commitDelay{0};

// The parent directories of a local name, and "." (the generation itself).
void addDirs(std::set<std::string>& dirs, std::string_view name) {
  dirs.insert(".");
  // For "a/b/f" this adds "a/b" and then "a"; a name without a slash adds only ".".
  for (size_t slash = name.rfind('/'); slash != std::string_view::npos; slash = name.rfind('/')) {
    name = name.substr(0, slash);
    dirs.insert(std::string(name));
  }
}

}  // namespace

namespace detail {

void SetDiskObserver(std::function<void(const DiskEventRecord&)> observer) {
  std::lock_guard g(g_hookMu);
  // Tested before the move below, which leaves observer in an unspecified state.
  g_observing = observer != nullptr;
  g_observer = std::move(observer);
}

void SetCrashPoint(std::string name) {
  std::lock_guard g(g_hookMu);
  g_crashing = !name.empty();
  g_crashPoint = std::move(name);
}

void SetCommitDelay(std::chrono::nanoseconds delay) { g_commitDelay = delay.count(); }

void observe(DiskEvent kind, const std::string& path) {
  if (!g_observing.load(std::memory_order_relaxed)) return;
  std::lock_guard g(g_hookMu);
  // The observer runs with g_hookMu held, so it must not call SetDiskObserver or SetCrashPoint,
  // nor do work that reports another event: that would lock the same mutex twice.
  if (g_observer) g_observer({kind, path});
}

void crashPoint(std::string_view name) {
  if (!g_crashing.load(std::memory_order_relaxed)) return;
  std::lock_guard g(g_hookMu);
  // SIGKILL cannot be caught, so no destructor or cleanup runs, as in a real crash.
  if (g_crashPoint == name) ::raise(SIGKILL);
}

std::chrono::nanoseconds commitDelay() { return std::chrono::nanoseconds(g_commitDelay.load()); }

// True for whatever crash point is set, so genFile::Write splits its writes even when a different
// point is awaited.
bool crashArmed() { return g_crashing.load(std::memory_order_relaxed); }

}  // namespace detail

// Accepts only the spelling that std::to_string gives a positive number, so that one number has
// one directory name. "12" gives {12, true}; "012", "+12", "12x" and a value beyond int64_t give
// {0, false}.
std::pair<int64_t, bool> parseGen(std::string_view name) {
  if (name.empty() || name.front() == '0' || name.front() == '+' || name.front() == '-') return {0, false};
  int64_t v = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc() || p != name.data() + name.size() || v <= 0) return {0, false};
  return {v, true};
}

std::string blockDirName(const api::BlockID& id) {
  std::string s = id.String();
  size_t colon = s.find(':');
  // Everything up to the first colon is dropped: "x:y" becomes "y". Sweep compares these short
  // names with the directory entries, so both its maps are keyed by them.
  return colon == std::string::npos ? s : s.substr(colon + 1);
}

base::Error syncPath(const std::string& path) {
  auto fd = base::Open(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return fd.error();
  base::Fd d(*fd);
  // Linux flushes a directory's entries only when asked: without it a power
  // cut could lose a generation that a committed row names.
  if (auto err = fsyncFd(d.get())) return base::MakePathError("sync", path, base::ErrnoOf(err));
  detail::observe(detail::DiskEvent::kDirSync, path);
  return {};
}

std::string Store::blockDir(const api::BlockID& block) const { return dir_ + "/blocks/" + blockDirName(block); }

std::string Store::genDir(int64_t number, const api::BlockID& block) const {
  return blockDir(block) + "/" + std::to_string(number);
}

// live_ holds bare pointers, so a generation must be taken out before its members die. The
// destructor calls this in its body and waits for genMu_, so loops over live_ under that lock can
// still read the number and block.
void Store::forget(Generation* g) {
  std::lock_guard lk(genMu_);
  live_.erase(g);
}

// ---------------------------------------------------------------- genFile

class genFile final : public sdk::fsx::WritableFile {
 public:
  // The shared pointer keeps the generation alive as long as a writer exists. closed_ and f_ are
  // used without a lock, so one writer must not be shared between threads without outside locking.
  genFile(std::shared_ptr<Generation> g, base::Fd f, std::string name)
      : g_(std::move(g)), f_(std::move(f)), name_(std::move(name)) {}
  ~genFile() override {
    if (closed_) return;
    // A writer dropped without Close (a block that gave up halfway): the
    // file may be cut short, so the generation must not be committed.
    closed_ = true;
    ::close(f_.Release());
    std::lock_guard lk(g_->mu_);
    --g_->open_;
    // An earlier error is kept, since it tells more than the dropped file that often follows it.
    if (!g_->err_) g_->err_ = pathError("close", name_, base::New("file dropped without being closed"));
  }

  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    if (closed_) return base::Unexpected(pathError("write", name_, base::New("file already closed")));
    size_t done = 0;
    while (done < data.size()) {
      size_t chunk = data.size() - done;
      bool crash = false;
      if (chunk > 1 && done == 0 && detail::crashArmed()) {
        // Half, then the crash point: a file cut in the middle of a write.
        chunk /= 2;
        crash = true;
      }
      ssize_t n = ::write(f_.get(), data.data() + done, chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        base::Error err = pathError("write", name_, base::Errno(errno));
        // Recorded in the generation as well, so a caller who ignores this result still cannot get
        // the generation claimed.
        g_->fail(err);
        return base::Unexpected(err);
      }
      done += size_t(n);
      if (crash) detail::crashPoint("generation-write");
    }
    return done;
  }
  using WritableFile::Write;

  base::Error Close() override {
    if (closed_) return pathError("close", name_, base::New("file already closed"));
    closed_ = true;
    base::Error err;
    // Released first so that f_ does not close the same number again. EINTR is not an error here
    // and close is not repeated: on Linux the descriptor is already gone, and its number may
    // belong to another file.
    int fd = f_.Release();
    if (::close(fd) != 0 && errno != EINTR) err = pathError("close", name_, base::Errno(errno));
    std::lock_guard lk(g_->mu_);
    --g_->open_;
    if (err && !g_->err_) g_->err_ = err;
    return err;
  }

 private:
  std::shared_ptr<Generation> g_;
  base::Fd f_;
  std::string name_;
  bool closed_ = false;
};

// ---------------------------------------------------------------- Generation

Generation::Generation(std::shared_ptr<Store> store, api::BlockID block, int64_t number, std::string dir,
                       base::Fd root)
    : store_(std::move(store)), blockID_(block), number_(number), dir_(std::move(dir)), root_(std::move(root)) {}

Generation::~Generation() {
  // A generation dropped without commit or abandon leaves its directory to
  // the sweep, but never stays in the live set.
  if (store_) store_->forget(this);
}

void Generation::fail(base::Error err) {
  std::lock_guard lk(mu_);
  if (!err_) err_ = std::move(err);
}

base::Result<std::unique_ptr<sdk::fsx::WritableFile>> Generation::Create(std::string_view name) {
  auto local = sdk::fsx::Localize(name);
  if (!local) return base::Unexpected(pathError("create", name, base::Errno(EINVAL)));
  // On Linux PATH_MAX is 4096 and counts the closing NUL, so 4095 bytes pass and 4096 are refused.
  if (local->size() > kMaxNameBytes) return base::Unexpected(pathError("create", name, base::Errno(ENAMETOOLONG)));
  // Held until open_ is raised, so Close cannot seal the generation between the state test and the
  // new file being counted.
  std::lock_guard lk(mu_);
  if (state_ != genState::genOpen) return base::Unexpected(pathError("create", name, errGenerationClosed));
  // Opened relative to root_, with missing parent directories made on the way. An existing file of
  // the same name is emptied.
  auto fd = sdk::fsx::OpenBeneath(root_.get(), *local, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600,
                                  /*mkdirs=*/true, /*noLinks=*/true);
  if (!fd) return base::Unexpected(pathError("create", name, fd.error()));
  files_.insert(*local);
  addDirs(dirs_, *local);
  ++open_;
  return std::make_unique<genFile>(shared_from_this(), std::move(*fd), std::string(name));
}

// Called by Close with mu_ held. The writers' descriptors are closed by then, so each file is
// opened again by name; fsync flushes the file's data whichever descriptor wrote it.
base::Error Generation::syncFiles() {
  for (const std::string& name : files_) {
    auto fd = sdk::fsx::OpenBeneath(root_.get(), name, O_WRONLY | O_NOFOLLOW, 0, false, true);
    base::Error err;
    if (!fd) {
      err = fd.error();
    } else {
      err = fsyncFd(fd->get());
      int raw = fd->Release();
      if (::close(raw) != 0 && errno != EINTR && !err) err = base::Errno(errno);
    }
    if (err) {
      return base::Errorf("syncing generation {} of block {}: {}", number_, blockID_.String(),
                          pathError("sync", name, err));
    }
    detail::observe(detail::DiskEvent::kFileSync, dir_ + "/" + name);
  }
  return {};
}

base::Error Generation::syncDirs() {
  auto wrap = [&](base::Error err) {
    return base::Errorf("syncing generation {} of block {}: {}", number_, blockID_.String(), err);
  };
  // Deepest first, so a directory's own entry is flushed after what it holds.
  for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
    auto fd = sdk::fsx::OpenBeneath(root_.get(), *it, O_RDONLY | O_DIRECTORY, 0, false, true);
    if (!fd) return wrap(base::MakePathError("open", dir_ + "/" + *it, base::ErrnoOf(fd.error())));
    if (auto err = fsyncFd(fd->get())) return wrap(base::MakePathError("sync", dir_ + "/" + *it, base::ErrnoOf(err)));
    detail::observe(detail::DiskEvent::kDirSync, *it == "." ? dir_ : dir_ + "/" + *it);
  }
  // The generation's own entry lies in the block's directory, and that one's entry in blocks, so
  // both must be flushed too or the sealed files could be unreachable after a power cut.
  if (auto err = syncPath(store_->blockDir(blockID_))) return wrap(err);
  if (auto err = syncPath(store_->Dir() + "/blocks")) return wrap(err);
  return {};
}

base::Error Generation::Close() {
  std::lock_guard lk(mu_);
  // Closing again repeats the first outcome without touching the disk.
  if (state_ == genState::genClosed) return err_;
  if (state_ == genState::genFinished) return errGenerationFinished;
  // A file still open may yet grow after the flush, so it spoils the generation for good; closing
  // that file later does not clear the error.
  if (!err_ && open_ > 0) err_ = base::Errorf("{}: {}", errOpenFiles, open_);
  if (!err_) err_ = syncFiles();
  if (!err_) err_ = syncDirs();
  root_.Reset();
  // Set after a failure too. The error stays in err_, and claim reads it there.
  state_ = genState::genClosed;
  if (!err_) detail::crashPoint("after-seal");
  return err_;
}

// The step from closed to finished happens under mu_ and only without an error, so at most one
// call succeeds. After that Abandon leaves the directory alone.
base::Error Generation::claim() {
  std::lock_guard lk(mu_);
  switch (state_) {
    case genState::genOpen:
      return base::Errorf("snapshot: generation {} of block {}: {}", number_, blockID_.String(),
                          errGenerationNotClosed);
    case genState::genFinished:
      return base::Errorf("snapshot: generation {} of block {}: {}", number_, blockID_.String(),
                          errGenerationFinished);
    case genState::genClosed:
      break;
  }
  if (err_) return base::Errorf("snapshot: generation {} of block {} failed: {}", number_, blockID_.String(), err_);
  state_ = genState::genFinished;
  return {};
}

base::Error Generation::Abandon() {
  {
    std::lock_guard lk(mu_);
    if (state_ == genState::genFinished) return {};
  }
  return remove();
}

base::Error Generation::remove() {
  {
    std::lock_guard lk(mu_);
    root_.Reset();
    // From here on Create refuses new files, and a later claim reports the generation as finished.
    state_ = genState::genFinished;
  }
  base::Error err = removeTree(dir_);
  detail::observe(detail::DiskEvent::kRemoveDir, dir_);
  // Comes after the removal: until then NewGeneration sees the number as held and does not give it
  // to another generation.
  store_->forget(this);
  if (err) return base::Errorf("removing generation {} of block {}: {}", number_, blockID_.String(), err);
  return {};
}

// ---------------------------------------------------------------- Store

base::Result<std::shared_ptr<Generation>> Store::NewGeneration(const base::Context& ctx, const api::BlockID& block) {
  auto fail = [&](base::Error err) {
    return base::Unexpected(base::Errorf("starting generation for block {}: {}", block.String(), err));
  };
  int64_t committed = 0;
  base::Error err = withReader(ctx, [&](Conn& c) -> base::Error {
    auto n = stateGen(c, block);
    if (!n) return n.error();
    // A negative value counts as nothing committed, so the first number tried is 1.
    committed = std::max<int64_t>(*n, 0);
    return {};
  });
  if (err) return fail(err);
  std::string bdir = blockDir(block);
  if (auto e = base::MkdirAll(bdir, 0700)) return fail(e);
  // Held from the choice of number until the generation is in live_. Sweep lists and removes under
  // the same lock, so it cannot find the new directory while live_ does not yet know it.
  std::lock_guard lk(genMu_);
  // Takes the first free number above the committed one. With 4 committed and a leftover directory
  // 5, mkdir reports EEXIST and 6 is used.
  int64_t n = committed + 1;
  bool remade = false;
  for (;;) {
    std::string gdir = bdir + "/" + std::to_string(n);
    bool held = false;
    for (Generation* g : live_) held = held || (g->Number() == n && g->BlockID() == block);
    if (!held && ::mkdir(gdir.c_str(), 0700) == 0) break;
    // When the number is held mkdir is not called, and errno would be left from something else.
    int e = held ? EEXIST : errno;
    if (e == EEXIST) {
      // Adding one to the largest int64_t would be undefined behaviour.
      if (n == std::numeric_limits<int64_t>::max()) return fail(base::MakePathError("mkdir", gdir, EOVERFLOW));
      ++n;
      continue;
    }
    if (e == ENOENT && !remade) {
      // A sweep took the block directory between its making and here.
      remade = true;
      // Once is enough for a sweep: it needs genMu_, which is held here until the end.
      if (auto me = base::MkdirAll(bdir, 0700)) return fail(me);
      continue;
    }
    return fail(base::MakePathError("mkdir", gdir, e));
  }
  std::string gdir = bdir + "/" + std::to_string(n);
  auto root = base::Open(gdir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!root) {
    (void)::rmdir(gdir.c_str());
    return fail(root.error());
  }
  auto g = std::make_shared<Generation>(shared_from_this(), block, n, gdir, base::Fd(*root));
  live_.insert(g.get());
  return g;
}

base::Result<session::SavedBlockState> Store::GenerationFS(const base::Context& ctx, const api::BlockID& block) const {
  int64_t n = 0;
  base::Error err;
  // A salvaged store answers from its own table of numbers and does not read the database.
  if (salvaged_) {
    auto it = salvaged_->gens.find(block.String());
    if (it != salvaged_->gens.end()) n = it->second;
  } else {
    err = withReader(ctx, [&](Conn& c) -> base::Error {
      auto got = stateGen(c, block);
      if (!got) return got.error();
      n = *got;
      return {};
    });
  }
  if (err) return base::Unexpected(base::Errorf("reading block {}: {}", block.String(), err));
  // A block with no committed generation gives the empty state, not an error. So does a number
  // whose directory is missing or is not a directory, as the tests below show.
  if (n <= 0) return session::SavedBlockState{};
  std::string gdir = genDir(n, block);
  struct stat st {};
  // lstat does not follow a link, so a link standing in for the directory counts as no saved
  // state.
  if (::lstat(gdir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return session::SavedBlockState{};
    return base::Unexpected(base::Errorf("reading block {}: {}", block.String(), base::MakePathError("lstat", gdir, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return session::SavedBlockState{};
  return session::SavedBlockState{std::shared_ptr<sdk::fsx::ReadFS>(sdk::fsx::DirFS(gdir)), true};
}

namespace {

struct listedEntry {
  std::string name;
  bool dir = false;
};

// The entries of a directory by name, links and all as themselves.
base::Result<std::vector<listedEntry>> listDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return base::Unexpected(base::MakePathError("open", path, errno));
  std::vector<listedEntry> out;
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string n = de->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    bool dir = ::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    out.push_back({std::move(n), dir});
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes sweeps go through the entries in the same order
  // each time.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

}  // namespace

base::Error Store::Sweep(const base::Context& ctx) {
  if (auto err = reentered("Sweep")) return err;
  // A store whose database no one has needed yet holds no rows and no
  // generations: with no blocks directory either, there is nothing to
  // sweep, and the sweep at a server's start does not build it.
  if (struct stat st {}; unasked() && ::lstat((dir_ + "/blocks").c_str(), &st) != 0 && errno == ENOENT) return {};
  if (auto err = Placed()) return base::Errorf("sweeping snapshot: {}", err);
  // Held through the removal, so the rows read below stay true while directories are dropped. It
  // is taken before genMu_, and code that needs both locks must keep that order.
  std::lock_guard wg(writeMu_);
  if (closed_) return base::New("snapshot: the store is closed");
  // The rows of a file changed under us say nothing of what is still wanted.
  if (auto err = fileChanged()) return base::Errorf("sweeping snapshot: {}", err);
  base::Result<Rows<Block>> rows = Rows<Block>{};
  base::Error err = withReader(ctx, [&](Conn& c) -> base::Error {
    rows = blocksOn(c);
    return rows ? base::Error() : rows.error();
  });
  if (err) return base::Errorf("sweeping snapshot: {}", err);
  std::map<std::string, int64_t> wanted;
  for (const Block& b : rows->Good) wanted[blockDirName(b.ID)] = b.GenerationNumber;
  std::lock_guard gl(genMu_);
  std::map<std::string, std::set<int64_t>> live;
  for (Generation* g : live_) live[blockDirName(g->BlockID())].insert(g->Number());

  std::vector<base::Error> collected;
  // A failed removal is collected and the sweep goes on, so one stubborn directory does not save
  // the rest. The event is reported either way.
  auto drop = [&](const std::string& path) {
    if (auto e = removeTree(path)) collected.push_back(e);
    detail::observe(detail::DiskEvent::kRemoveDir, path);
  };
  std::string blocks = dir_ + "/blocks";
  auto top = listDir(blocks);
  // A missing blocks directory leaves nothing to remove, but the check at the end still runs for
  // the rows.
  if (!top && base::ErrnoOf(top.error()) != ENOENT) return base::Errorf("sweeping snapshot: {}", top.error());
  if (top) {
    for (const auto& e : *top) {
      // Saves wait behind the sweep, the last one at a stop among them: an
      // ended context leaves the rest to the next start's sweep.
      if (ctx.IsDone()) return base::Errorf("sweeping snapshot: {}", ctx.Err());
      std::string path = blocks + "/" + e.name;
      auto w = wanted.find(e.name);
      auto l = live.find(e.name);
      // Anything that is not a directory goes, as does a block that neither a row nor a live
      // generation names.
      if (!e.dir || (w == wanted.end() && l == live.end())) {
        drop(path);
        continue;
      }
      auto inner = listDir(path);
      if (!inner) {
        collected.push_back(inner.error());
        continue;
      }
      for (const auto& g : *inner) {
        auto [n, ok] = parseGen(g.name);
        // With 5 in the row and 6 live, entries 4, 5, 6 and "tmp" leave 5 and 6; "tmp" is no
        // number, and a plain file called 5 would go too.
        bool keep = g.dir && ok &&
                    ((w != wanted.end() && w->second == n) || (l != live.end() && l->second.contains(n)));
        if (!keep) drop(path + "/" + g.name);
      }
    }
  }
  // Looks the other way round, for rows whose directory is gone. This is only reported: the row is
  // not changed. Numbers of zero or less name no generation and are passed over.
  for (const auto& [name, n] : wanted) {
    if (n <= 0) continue;
    struct stat st {};
    std::string gdir = blocks + "/" + name + "/" + std::to_string(n);
    if (::lstat(gdir.c_str(), &st) != 0 && errno == ENOENT) {
      collected.push_back(base::Errorf("{}: block {}, generation {}", ErrGenerationMissing, name, n));
    }
  }
  if (collected.empty()) return {};
  return base::Errorf("sweeping snapshot: {}", base::Join(collected));
}

}  // namespace internal::snapshot
