#include "internal/snapshot/sqlite.h"

#include <algorithm>
#include <mutex>

#include "base/text/format.h"

namespace internal::snapshot {

namespace {

base::Error codeError(int rc, const char* msg) {
  return base::MakeError<SqliteError>(rc, msg ? msg : sqlite3_errstr(rc));
}

// The library's page cache otherwise takes a block of 20 pages for each
// connection as it opens and writes a header into every page of it: some 21
// fresh pages per connection, most of which a store of a few sessions never
// fills, at a few microseconds each on a server's way to readiness. Pages
// are then taken one at a time as a connection needs them. It must be said
// before the library initialises itself, which its first open does.
void configureOnce() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0); });
}

}  // namespace

int sqliteCode(const base::Error& err) {
  const auto* e = base::As<SqliteError>(err);
  return e ? e->Code() : 0;
}

// ---------------------------------------------------------------- Stmt

Stmt::~Stmt() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Stmt& Stmt::Bind(int i, std::string_view text) {
  // An empty text is a text, never null (which a null pointer would bind).
  const char* p = text.data() ? text.data() : "";
  int rc = sqlite3_bind_text64(stmt_, i, p, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bindErr_ == SQLITE_OK) bindErr_ = rc;
  return *this;
}

Stmt& Stmt::BindInt(int i, int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, i, v);
  if (rc != SQLITE_OK && bindErr_ == SQLITE_OK) bindErr_ = rc;
  return *this;
}

Stmt& Stmt::BindBlob(int i, std::string_view bytes) {
  // A zero-length blob is bound as such, not as null (a null pointer would be).
  static const char kEmpty = 0;
  int rc = sqlite3_bind_blob64(stmt_, i, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bindErr_ == SQLITE_OK) bindErr_ = rc;
  return *this;
}

Stmt& Stmt::BindNull(int i) {
  int rc = sqlite3_bind_null(stmt_, i);
  if (rc != SQLITE_OK && bindErr_ == SQLITE_OK) bindErr_ = rc;
  return *this;
}

base::Result<bool> Stmt::Step() {
  if (bindErr_ != SQLITE_OK) return base::Unexpected(conn_->Err(bindErr_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Unexpected(conn_->Err(rc));
}

base::Error Stmt::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return row.error();
    if (!*row) return {};
  }
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::optional<std::string> Stmt::Text(int col) const {
  if (IsNull(col)) return std::nullopt;
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p) return std::string();
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::optional<std::string> Stmt::Blob(int col) const {
  if (IsNull(col)) return std::nullopt;
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p) return std::string();
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

// ---------------------------------------------------------------- Conn

base::Result<std::unique_ptr<Conn>> Conn::connect(const std::string& path) {
  configureOnce();
  // Never SQLITE_OPEN_URI, so "?", "#" and "%" in the path are plain
  // characters. Debian's library reads a name that begins "file:" as a URI
  // whatever the flags say; the callers pass absolute paths, which never do.
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = db ? codeError(sqlite3_extended_errcode(db), sqlite3_errmsg(db)) : codeError(rc, nullptr);
    sqlite3_close_v2(db);
    return base::Unexpected(err);
  }
  std::unique_ptr<Conn> c(new Conn(db));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_handler(db, &Conn::onBusy, c.get());
  sqlite3_progress_handler(db, 1000, &Conn::onProgress, c.get());
  if (auto err = c->Exec("PRAGMA foreign_keys=ON")) return base::Unexpected(err);
  return c;
}

base::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path) {
  JOV_ASSIGN_OR_RETURN(auto c, connect(path));
  if (auto err = c->UseWAL()) return base::Unexpected(err);
  if (auto err = c->Exec("PRAGMA synchronous=FULL")) return base::Unexpected(err);
  return c;
}

base::Result<std::unique_ptr<Conn>> Conn::OpenBuilding(const std::string& path) {
  JOV_ASSIGN_OR_RETURN(auto c, connect(path));
  if (auto err = c->Exec("PRAGMA synchronous=OFF")) return base::Unexpected(err);
  {
    JOV_ASSIGN_OR_RETURN(auto mode, c->Prepare("PRAGMA journal_mode=OFF"));
    JOV_ASSIGN_OR_RETURN(bool row, mode.Step());
    std::string got = row ? mode.Text(0).value_or("") : "";
    if (got != "off") return base::Unexpected(base::Errorf("journal mode is {}, not off", base::Quote(got)));
  }
  c->forget("PRAGMA journal_mode=OFF");
  return c;
}

base::Result<std::unique_ptr<Conn>> Conn::OpenSalvage(const std::string& path) {
  JOV_ASSIGN_OR_RETURN(auto c, connect(path));
  if (auto err = c->Exec("PRAGMA writable_schema=ON")) return base::Unexpected(err);
  if (auto err = c->Exec("PRAGMA query_only=ON")) return base::Unexpected(err);
  return c;
}

base::Error Conn::UseWAL() {
  {
    JOV_ASSIGN_OR_RETURN(auto mode, Prepare("PRAGMA journal_mode=WAL"));
    JOV_ASSIGN_OR_RETURN(bool row, mode.Step());
    std::string got = row ? mode.Text(0).value_or("") : "";
    if (got != "wal") return base::Errorf("journal mode is {}, not wal", base::Quote(got));
  }
  // The journal mode statement is of no further use; its cache entry goes.
  forget("PRAGMA journal_mode=WAL");
  return {};
}

void Conn::forget(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) {
    sqlite3_finalize(it->second);
    cache_.erase(it);
  }
}

Conn::~Conn() { (void)Close(); }

base::Error Conn::Close() {
  if (!db_) return {};
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    base::Error err = Err(rc);
    // Statements nobody finalized: the connection goes once they do.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return err;
  }
  db_ = nullptr;
  return {};
}

base::Error Conn::Err(int rc) const {
  if (!db_) return codeError(rc, nullptr);
  int ext = sqlite3_extended_errcode(db_);
  // The connection's last error is rc's own unless a later call succeeded.
  if ((ext & 0xff) != (rc & 0xff)) ext = rc;
  return codeError(ext, sqlite3_errmsg(db_));
}

base::Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (!db_) return base::Unexpected(codeError(SQLITE_MISUSE, "snapshot database connection is closed"));
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) return base::Unexpected(Err(rc));
    it = cache_.emplace(std::string(sql), stmt).first;
  }
  return Stmt(this, it->second);
}

base::Error Conn::Exec(const char* sql) {
  if (!db_) return codeError(SQLITE_MISUSE, "snapshot database connection is closed");
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  base::Error err = codeError(sqlite3_extended_errcode(db_), msg ? msg : sqlite3_errmsg(db_));
  sqlite3_free(msg);
  return err;
}

base::Error Conn::CheckpointTruncate() {
  if (!db_) return codeError(SQLITE_MISUSE, "snapshot database connection is closed");
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc != SQLITE_OK) return Err(rc);
  return {};
}

int Conn::onBusy(void* self, int count) {
  auto* c = static_cast<Conn*>(self);
  auto now = std::chrono::steady_clock::now();
  if (count == 0) c->busySince_ = now;
  if (c->ctx_.IsDone()) return 0;
  auto left = kBusyWait - (now - c->busySince_);
  if (left <= decltype(left)::zero()) return 0;
  // Short naps: the writer that holds the lock usually finishes within a few.
  auto nap = std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(count < 4 ? 1 : 10));
  c->ctx_.Done().WaitFor(nap);
  return c->ctx_.IsDone() ? 0 : 1;
}

int Conn::onProgress(void* self) { return static_cast<Conn*>(self)->ctx_.IsDone() ? 1 : 0; }

}  // namespace internal::snapshot
