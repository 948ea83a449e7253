#include "internal/snapshot/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>

#include "base/fs/fd.h"
#include "base/fs/files.h"
#include "base/fs/path.h"
#include "base/fs/removetree.h"
#include "base/sync/ownthread.h"
#include "base/sync/waitgroup.h"
#include "base/text/format.h"
#include "internal/snapshot/generation.h"
#include "internal/snapshot/sqlite.h"

namespace internal::snapshot {

namespace {

struct migration {
  const char* sql;
  // additive: a database migrated to this version can still be read by a
  // program that knows only the earlier versions.
  bool additive;
};

// Migration i (from 1) brings the schema from version i-1 to version i.
constexpr migration kMigrations[] = {
    {R"sql(
CREATE TABLE meta (
  key TEXT PRIMARY KEY,
  value TEXT
);
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  position INTEGER NOT NULL,
  label TEXT,
  label_is_default INTEGER,
  revision INTEGER,
  active_window_id TEXT,
  layout TEXT NOT NULL
);
CREATE TABLE blocks (
  id TEXT PRIMARY KEY,
  session_id TEXT REFERENCES sessions(id) ON DELETE CASCADE,
  creator_name TEXT,
  flavor TEXT,
  label TEXT,
  host_id TEXT,
  placement TEXT,
  options BLOB,
  options_cipher TEXT,
  state_gen INTEGER NOT NULL DEFAULT 0,
  state_written_at TEXT
);
CREATE INDEX blocks_session_id ON blocks(session_id);
)sql",
     false},
};
constexpr int64_t kKnownMigrations = static_cast<int64_t>(std::size(kMigrations));
static_assert(kKnownMigrations == kSchemaVersion);

int64_t readerVersion() {
  for (int64_t i = kKnownMigrations; i >= 1; --i) {
    if (!kMigrations[i - 1].additive) return i;
  }
  return 0;
}

// A database SQLite finds corrupt or not a database at all: the user is
// told to discard it rather than that opening failed.
base::Error damagedOr(base::Error err) {
  const auto* e = base::As<SqliteError>(err);
  if (e && (e->Primary() == SQLITE_CORRUPT || e->Primary() == SQLITE_NOTADB)) {
    return base::Errorf("{}: {}", ErrDamaged, base::MakeError<SqliteError>(e->Code(), e->message()));
  }
  return err;
}

std::optional<int64_t> parseInt64(std::string_view s) {
  int64_t v = 0;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The run count as an unsigned decimal: anything else counts as 0, a number
// too large as the largest value.
uint64_t parseRunCount(std::string_view s) {
  if (s.empty()) return 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return 0;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

std::string absolutePath(const std::string& dir) {
  if (!dir.empty() && dir.front() == '/') return base::CleanPath(dir);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return base::CleanPath(dir);
  return base::CleanPath(std::string(buf) + "/" + dir);
}

// checkOne: nothing when path is fine (or absent, where missing is
// allowed), else what is wrong with it.
base::Error checkOne(const std::string& path, bool dir, bool mayBeMissing) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT && mayBeMissing) return {};
    return base::MakePathError("lstat", path, errno);
  }
  return refuseFile(path, st, dir);
}

// emptyBesideState: SQLite reads an empty file as a new database, but an
// empty snapshot.db beside saved block state was a store once and lost what
// it held (a log with its pages in it still holds them). Taken for new, the
// sweep would delete the state of every block it had.
base::Error emptyBesideState(const std::string& dir, const std::string& db) {
  struct stat st {};
  if (::lstat(db.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return {};
  if (::stat((db + "-wal").c_str(), &st) == 0 && st.st_size > 0) return {};
  const std::string blocks = dir + "/blocks";
  DIR* d = ::opendir(blocks.c_str());
  if (!d) return {};
  bool any = false;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n != "." && n != "..") {
      any = true;
      break;
    }
  }
  ::closedir(d);
  if (!any) return {};
  return base::Errorf("{}: {} is empty, but the saved state of its blocks is still in {}", ErrDamaged, db, blocks);
}

// The files of a database being built at path: the database and whatever
// SQLite kept beside it.
void removeBuild(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) (void)::unlink((path + suffix).c_str());
}

// The file a database is built in, owner-only from the start as the placed
// one is, in place of whatever an earlier build left there.
base::Result<base::Fd> newBuildFile(const std::string& path) {
  removeBuild(path);
  JOV_ASSIGN_OR_RETURN(int fd, base::Open(path, O_RDWR | O_CREAT | O_EXCL, 0600));
  return base::Fd(fd);
}

}  // namespace

bool IsDamage(const base::Error& err) {
  if (base::Is(err, ErrDamaged)) return true;
  const auto* e = base::As<SqliteError>(err);
  return e && (e->Primary() == SQLITE_CORRUPT || e->Primary() == SQLITE_NOTADB);
}

void Store::noteFile() {
  struct stat st {};
  if (::stat(DatabasePath().c_str(), &st) != 0) return;
  fileSize_ = st.st_size;
  fileIno_ = st.st_ino;
}

// Pages SQLite has folded into the file already are read from it alone: a
// file cut short reads as zeros there, and a write that lands only in the
// log would still seem to succeed, until the next fold spreads it over the
// holes.
base::Error Store::fileChanged() const {
  if (fileSize_ < 0) return {};
  struct stat st {};
  if (::stat(DatabasePath().c_str(), &st) != 0) {
    if (errno != ENOENT) return {};
    return base::Errorf("{}: {} was removed while the server had it open", ErrDamaged, DatabasePath());
  }
  if (st.st_ino != fileIno_) {
    return base::Errorf("{}: {} was replaced while the server had it open", ErrDamaged, DatabasePath());
  }
  if (st.st_size < fileSize_) {
    return base::Errorf("{}: {} shrank from {} to {} bytes while the server had it open", ErrDamaged,
                        DatabasePath(), fileSize_, static_cast<int64_t>(st.st_size));
  }
  return {};
}

base::Error checkPermissions(const std::string& dir) {
  if (auto err = checkOne(dir, true, false)) return err;
  std::string db = dir + "/" + std::string(kDatabaseName);
  if (auto err = checkOne(db, false, false)) return err;
  if (auto err = checkOne(db + "-wal", false, true)) return err;
  return checkOne(db + "-shm", false, true);
}

base::Error readMeta(Conn& c, std::map<std::string, std::string>* out) {
  out->clear();
  auto q = c.Prepare("SELECT key, value FROM meta");
  if (!q) return base::Errorf("reading snapshot metadata: {}", q.error());
  for (;;) {
    auto row = q->Step();
    if (!row) return base::Errorf("reading snapshot metadata: {}", row.error());
    if (!*row) return {};
    (*out)[q->Text(0).value_or("")] = q->Text(1).value_or("");
  }
}

base::Error setMeta(Conn& c, std::string_view key, std::string_view value) {
  auto q = c.Prepare(
      "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  base::Error err = q ? q->Bind(1, key).Bind(2, value).Run() : q.error();
  if (err) return base::Errorf("writing snapshot metadata {}: {}", key, err);
  return {};
}

base::Error removeTree(const std::string& path) { return base::RemoveTree(path); }

// ---------------------------------------------------------------- Store

struct Store::pending {
  std::optional<base::Future<void>> holder;
  // A new store's database, made by the first thing that needs it: the
  // file it is built in (Open's, until a failed try used it up).
  struct making {
    Options opts;
    std::mutex mu;
    base::Fd file;
    std::atomic<bool> asked{false};
    std::atomic<bool> done{false};
    // Set by Close: no build may start once the lock is being let go.
    bool closed = false;
  };
  std::unique_ptr<making> make;
};

Store::Store(std::string dir, std::function<base::Time()> now) : dir_(std::move(dir)), now_(std::move(now)) {}

Store::~Store() { (void)Close(); }

std::string Store::DatabasePath() const { return dir_ + "/" + std::string(kDatabaseName); }

std::string Store::timestamp() const { return now_().UTC().FormatRFC3339Nano(); }

base::Result<std::shared_ptr<Store>> Open(const base::Context& ctx, const std::string& dir, Options opts) {
  if (opts.HostID.empty()) return base::Unexpected(base::New("snapshot: Options.HostID is empty"));
  std::function<base::Time()> now = opts.Now ? opts.Now : [] { return base::Now(); };
  std::string host = hostname(opts.Hostname);
  std::string abs = absolutePath(dir);
  JOV_ASSIGN_OR_RETURN(auto lock, acquireLock(ctx, abs, opts.LockTimeout, host));
  // Only a waiter's message depends on the record, and only while this
  // process holds the lock, so its flush runs on a task beside the rest of
  // the opening, and the file system can commit it with an existing
  // database's own.
  // What releases the lock waits for it first.
  std::optional<base::Future<void>> flushed;
  if (!host.empty() && !putHolder(lock, holderRecord{1, host, ::getpid(), now().UTC(), opts.Build})) {
    flushed = base::Async([file = lock.File()] { (void)flushHolder(file); });
  }
  auto store = Store::openLocked(ctx, abs, now, opts);
  if (!store) {
    if (flushed) (void)flushed->Wait();
    (void)releaseLock(lock);
    return base::Unexpected(store.error());
  }
  if (flushed) {
    if (!(*store)->pending_) (*store)->pending_ = std::make_unique<Store::pending>();
    (*store)->pending_->holder = std::move(flushed);
  }
  (*store)->lock_ = std::move(lock);
  return store;
}

bool Store::placing() const { return pending_ && pending_->make && !pending_->make->done.load(); }

bool Store::unasked() const { return pending_ && pending_->make && !pending_->make->asked.load(); }

base::Error Store::Placed() const {
  if (!pending_ || !pending_->make) return {};
  auto& m = *pending_->make;
  m.asked = true;
  if (m.done.load()) return {};
  // One build at a time; the others wait for it here. A failed one is
  // tried again by the next need, as a save retries: a disk that was full
  // at the first save must not stop saving for the rest of the run.
  std::lock_guard g(m.mu);
  if (m.done.load()) return {};
  if (m.closed) return base::New("snapshot: the store is closed");
  if (!m.file) {
    auto file = newBuildFile(dir_ + ".new");
    if (!file) return base::Errorf("creating snapshot database: {}", file.error());
    m.file = std::move(*file);
  }
  // Building sets the writer, which nothing uses before it is done.
  base::Error err = const_cast<Store*>(this)->build(std::move(m.file), m.opts);
  if (!err) m.done = true;
  return err;
}

base::Result<std::shared_ptr<Store>> Store::openLocked(const base::Context& ctx, const std::string& dir,
                                                       std::function<base::Time()> now, const Options& opts) {
  if (auto err = base::MkdirAll(dir, 0700)) {
    return base::Unexpected(base::Errorf("creating snapshot directory: {}", err));
  }
  std::string db = dir + "/" + std::string(kDatabaseName);
  std::shared_ptr<Store> s(new Store(dir, std::move(now)));
  s->logger_ = opts.Logger;
  struct stat st {};
  // A directory that another account could change is refused below before
  // anything is made in it, as it always was.
  if (::lstat(db.c_str(), &st) != 0 && errno == ENOENT && !checkOne(dir, true, false)) {
    // Nothing to read yet: the database is built when the first write (or
    // generation, or Close) needs it, not at the server's start, where the
    // first client's requests come. The file it is built in is made now,
    // so a directory that cannot take it still fails here, with the old
    // way's messages.
    if (auto file = newBuildFile(dir + ".new")) {
      s->pending_ = std::make_unique<pending>();
      s->pending_->make = std::make_unique<pending::making>();
      s->pending_->make->opts = opts;
      s->pending_->make->file = std::move(*file);
      s->runNumber_ = 1;
      return s;
    }
  }
  {
    // Made here, owner-only, so SQLite (which copies the database file's
    // mode to its -wal and -shm files) never makes it with the umask's mode.
    auto fd = base::Open(db, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd) {
      if (::close(*fd) != 0 && errno != EINTR) {
        return base::Unexpected(
            base::Errorf("creating snapshot database: {}", base::MakePathError("close", db, errno)));
      }
    } else if (!base::Is(fd.error(), base::ErrExist)) {
      return base::Unexpected(base::Errorf("creating snapshot database: {}", fd.error()));
    }
  }
  if (auto err = checkPermissions(dir)) return base::Unexpected(err);
  if (auto err = emptyBesideState(dir, db)) return base::Unexpected(err);
  // A log left by a run that did not close: a store refused below must not
  // have it folded into snapshot.db when the connection closes.
  struct stat wal {};
  bool hadLog = ::stat((db + "-wal").c_str(), &wal) == 0 && wal.st_size > 0;
  auto conn = Conn::Open(db);
  if (!conn) return base::Unexpected(damagedOr(base::Errorf("opening snapshot database: {}", conn.error())));
  s->writer_ = std::move(*conn);
  runState run;
  if (auto err = s->init(ctx, opts, &run)) {
    if (hadLog) sqlite3_db_config(s->writer_->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    (void)s->writer_->Close();
    s->writer_.reset();
    s->closed_ = true;
    return base::Unexpected(damagedOr(err));
  }
  s->had_ = run.had;
  s->last_ = run.last;
  s->runNumber_ = run.number;
  s->noteFile();
  return s;
}

// build makes the database of a new store with its schema and this run's
// metadata, as a first init would leave it, and puts it in place. SQLite's
// own way costs seven flushes (a rollback journal to turn on WAL, twice, the
// database, a new log, twice, and the directory twice); built in a file of
// its own beside the directory, without a journal, it needs one, then a
// rename into place. Until the rename there is no store, and a build cut
// short is thrown away by the next; after it the file is whole. The first
// commit of the log makes the rename durable with it: SQLite flushes the
// directory when it makes the log file. A failure leaves the store without a
// database, and every write reports it.
base::Error Store::build(base::Fd file, const Options& opts) {
  const std::string path = dir_ + ".new";
  base::Error err;
  if (auto conn = Conn::OpenBuilding(path); !conn) {
    err = conn.error();
  } else {
    writer_ = std::move(*conn);
    runState ignored;
    err = init(base::Background(), opts, &ignored);
    if (!err) err = writer_->UseWAL();
    // SQLite's locks on the file belong to the process, and closing any
    // descriptor of it drops them: the builder's own closes last.
    if (base::Error closing = writer_->Close(); !err) err = closing;
    writer_.reset();
  }
  while (!err && ::fdatasync(file.get()) != 0) {
    if (errno != EINTR) err = base::MakePathError("sync", path, errno);
  }
  if (!err) detail::observe(detail::DiskEvent::kFileSync, path);
  file.Reset();
  if (!err && ::rename(path.c_str(), DatabasePath().c_str()) != 0) {
    err = base::MakePathError("rename", path, errno);
  }
  if (err) {
    removeBuild(path);
    return base::Errorf("creating snapshot database: {}", err);
  }
  if (auto e = checkPermissions(dir_)) return e;
  auto conn = Conn::Open(DatabasePath());
  if (!conn) return damagedOr(base::Errorf("opening snapshot database: {}", conn.error()));
  writer_ = std::move(*conn);
  noteFile();
  return {};
}

// Runs before anything else can use the writer: in Open, before the store
// is handed out, or in the build, which every user of the writer waits for.
// So it takes no lock, and a first need met under the write lock cannot
// deadlock on it.
base::Error Store::init(const base::Context& ctx, const Options& opts, runState* run) {
  Conn& c = *writer_;
  base::Error err;
  {
    Conn::Scope scope(c, ctx);
    if (auto e = c.Exec("BEGIN IMMEDIATE")) return base::Errorf("opening snapshot database: {}", e);
    err = [&]() -> base::Error {
      if (auto e = migrate(c)) return e;
      std::map<std::string, std::string> meta;
      if (auto e = readMeta(c, &meta)) return e;
      if (auto it = meta.find("host_id"); it != meta.end() && it->second != opts.HostID) {
        return base::Errorf("{}: {} belongs to host {}, and this is host {}", ErrOtherHost, DatabasePath(),
                            base::Quote(it->second), base::Quote(opts.HostID));
      }
      if (auto it = meta.find("written_at"); it != meta.end()) {
        run->had = true;
        run->last.Build = meta.contains("server_build") ? meta["server_build"] : "";
        run->last.CleanShutdown = meta.contains("clean_shutdown") && meta["clean_shutdown"] == "1";
        auto t = base::ParseRFC3339(it->second);
        run->last.WrittenAt = t ? *t : base::Time();
      }
      uint64_t count = meta.contains("run_count") ? parseRunCount(meta["run_count"]) : 0;
      run->number = count == std::numeric_limits<uint64_t>::max() ? count : count + 1;
      const std::pair<std::string_view, std::string> writes[] = {
          {"clean_shutdown", "0"},
          {"host_id", opts.HostID},
          {"server_build", opts.Build},
          {"written_at", timestamp()},
          {"run_count", std::to_string(run->number)},
      };
      for (const auto& [key, value] : writes) {
        if (auto e = setMeta(c, key, value)) return e;
      }
      if (auto e = c.Exec("COMMIT")) return base::Errorf("opening snapshot database: {}", e);
      return {};
    }();
  }
  if (err && !sqlite3_get_autocommit(c.raw())) {
    // Not bounded by ctx: a cancelled open must still leave the file as it was.
    (void)c.Exec("ROLLBACK");
  }
  if (err) *run = {};
  return err;
}

base::Error Store::migrate(Conn& c) {
  int64_t version = 0;
  {
    auto q = c.Prepare("PRAGMA user_version");
    if (!q) return base::Errorf("reading snapshot schema version: {}", q.error());
    auto row = q->Step();
    if (!row) return base::Errorf("reading snapshot schema version: {}", row.error());
    if (*row) version = q->Int(0);
  }
  if (version < 0) return base::Errorf("{}: schema version {}", ErrDamaged, version);
  if (version > kKnownMigrations) return checkNewerSchema(c, version);
  if (version == kKnownMigrations) return {};
  for (int64_t i = version + 1; i <= kKnownMigrations; ++i) {
    if (auto err = c.Exec(kMigrations[i - 1].sql)) {
      return base::Errorf("migrating snapshot schema to version {}: {}", i, err);
    }
  }
  if (auto err = c.Exec(fmt::format("PRAGMA user_version = {}", kKnownMigrations).c_str())) {
    return base::Errorf("setting snapshot schema version: {}", err);
  }
  return setMeta(c, "reader_version", std::to_string(readerVersion()));
}

base::Error Store::checkNewerSchema(Conn& c, int64_t version) {
  int64_t needed = version;
  auto q = c.Prepare("SELECT value FROM meta WHERE key = ?");
  if (!q) return base::Errorf("reading snapshot schema version: {}", q.error());
  q->Bind(1, "reader_version");
  auto row = q->Step();
  if (!row) return base::Errorf("reading snapshot schema version: {}", row.error());
  if (*row) {
    if (auto text = q->Text(0)) {
      if (auto v = parseInt64(*text)) needed = *v;
    }
  }
  if (kKnownMigrations >= needed) return {};
  return base::Errorf(
      "{}: the database is at schema version {} and needs a version of Jov that knows schema version {}, but this one "
      "knows only up to {}",
      ErrNewerVersion, version, needed, kKnownMigrations);
}

base::Error Store::CloseUnchanged() {
  keepLog_ = true;
  return Close();
}

base::Error Store::Close() {
  if (auto err = reentered("Close")) return err;
  // A new store no write needed gets its database now, as every store
  // closed has one; one that could not be made has nothing to close, and
  // the writes reported why.
  (void)Placed();
  if (pending_ && pending_->make) {
    std::lock_guard g(pending_->make->mu);
    pending_->make->closed = true;
  }
  std::lock_guard guard(writeMu_);
  if (closed_) return {};
  closed_ = true;
  base::Error checkpoint, closing, unlock;
  if (writer_ && !keepLog_) {
    Conn::Scope scope(*writer_, base::Background());
    checkpoint = writer_->CheckpointTruncate();
  }
  {
    std::lock_guard rg(readMu_);
    for (auto& r : idleReaders_) {
      // The last connection to close would fold the log in by itself.
      if (keepLog_) sqlite3_db_config(r->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      if (auto err = r->Close(); err && !closing) closing = err;
    }
    readers_ -= idleReaders_.size();
    idleReaders_.clear();
  }
  readFree_.notify_all();
  // The writer goes last: closing the last connection lets SQLite remove
  // the emptied -wal and -shm files.
  if (writer_) {
    if (keepLog_) sqlite3_db_config(writer_->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (auto err = writer_->Close(); err && !closing) closing = err;
    writer_.reset();
  }
  if (lock_) {
    if (pending_ && pending_->holder) (void)pending_->holder->Wait();
    unlock = releaseLock(*lock_);
    lock_.reset();
  }
  if (closing) return base::Errorf("closing snapshot database: {}", closing);
  if (checkpoint) return base::Errorf("checkpointing snapshot database: {}", checkpoint);
  if (unlock) return base::Errorf("unlocking snapshot: {}", unlock);
  return {};
}

// ---------------------------------------------------------------- readers

base::Result<std::unique_ptr<Conn>> Store::borrowReader(const base::Context& ctx) const {
  std::unique_lock lk(readMu_);
  for (;;) {
    if (closed_) return base::Unexpected(base::New("snapshot: the store is closed"));
    if (!idleReaders_.empty()) {
      auto c = std::move(idleReaders_.back());
      idleReaders_.pop_back();
      return c;
    }
    if (readers_ < kMaxReaders) {
      ++readers_;
      lk.unlock();
      auto c = Conn::Open(DatabasePath());
      if (!c) {
        lk.lock();
        --readers_;
        readFree_.notify_one();
        return base::Unexpected(c.error());
      }
      return std::move(*c);
    }
    if (ctx.IsDone()) return base::Unexpected(ctx.Err());
    // Every reader is lent: one comes back soon, or ctx ends.
    readFree_.wait_for(lk, std::chrono::milliseconds(10));
  }
}

void Store::returnReader(std::unique_ptr<Conn> c) const {
  std::lock_guard lk(readMu_);
  if (closed_) {
    if (keepLog_) sqlite3_db_config(c->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    (void)c->Close();
    --readers_;
  } else {
    idleReaders_.push_back(std::move(c));
  }
  readFree_.notify_one();
}

base::Error Store::withReader(const base::Context& ctx, const std::function<base::Error(Conn&)>& fn) const {
  // A salvaged store serves what it read; the damaged file is not opened again.
  if (salvaged_) return base::Errorf("snapshot: the store is damaged and only read: {}", damaged_);
  if (auto err = Placed()) return err;
  JOV_ASSIGN_OR_RETURN(auto c, borrowReader(ctx));
  base::Error err;
  {
    Conn::Scope scope(*c, ctx);
    try {
      err = fn(*c);
    } catch (...) {
      if (!sqlite3_get_autocommit(c->raw())) (void)c->Exec("ROLLBACK");
      returnReader(std::move(c));
      throw;
    }
    // A reader never keeps a read transaction open between uses: it would
    // pin the write-ahead log and keep the checkpoint from truncating it.
    if (!sqlite3_get_autocommit(c->raw())) (void)c->Exec("ROLLBACK");
  }
  returnReader(std::move(c));
  return err;
}

// ---------------------------------------------------------------- Discard

base::Error Discard(const std::string& dir) {
  std::string abs = absolutePath(dir);
  struct stat st {};
  if (::lstat(abs.c_str(), &st) != 0 && errno == ENOENT) return {};
  auto lock = acquireLock(base::Background(), abs, base::Duration::zero(), hostname(""));
  if (!lock) return base::Errorf("discarding snapshot: {}", lock.error());
  clearHolder(*lock);
  base::Error err = [&]() -> base::Error {
    DIR* d = ::opendir(abs.c_str());
    if (!d) {
      if (errno == ENOENT) return {};
      return base::Errorf("discarding snapshot: {}", base::MakePathError("open", abs, errno));
    }
    bool empty = true, hasDB = false;
    while (struct dirent* de = ::readdir(d)) {
      std::string_view n = de->d_name;
      if (n == "." || n == "..") continue;
      empty = false;
      if (n == kDatabaseName) hasDB = true;
    }
    ::closedir(d);
    if (!empty && !hasDB) {
      return base::Errorf("discarding snapshot: {} has no {}, so it was not removed", abs, kDatabaseName);
    }
    if (auto e = removeTree(abs)) return base::Errorf("discarding snapshot: {}", e);
    return {};
  }();
  if (err) {
    (void)lock->Close();
    return err;
  }
  if (auto e = removeLock(*lock, lockPath(abs))) return base::Errorf("discarding snapshot: removing lock file: {}", e);
  return {};
}

}  // namespace internal::snapshot
