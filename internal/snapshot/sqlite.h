// A small wrapper over SQLite's C API, private to this folder: sqlite3.h is
// read by the files here and nowhere else.
//
// A Conn is used by one thread at a time (the writer under the store's write
// lock, a reader while it is lent out). Its statements are prepared once and
// kept; a Stmt borrows one and resets it when it goes. The context of the
// operation running on a connection bounds its busy waits and interrupts a
// statement that runs on after the context ended.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync/context.h"

namespace internal::snapshot {

// SqliteError is SQLite's extended result code and its message.
class SqliteError : public base::ErrorNode {
 public:
  SqliteError(int code, std::string msg) : code_(code), msg_(std::move(msg)) {}
  std::string message() const override { return msg_; }
  int Code() const { return code_; }
  int Primary() const { return code_ & 0xff; }

 private:
  int code_;
  std::string msg_;
};

// sqliteCode is the extended code of the first SqliteError in err's chain, or 0.
int sqliteCode(const base::Error& err);

class Conn;

// Stmt: a prepared statement lent out of its connection's cache.
class Stmt {
 public:
  Stmt(Conn* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), stmt_(std::exchange(o.stmt_, nullptr)) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  // Parameters count from 1. A failing bind is reported by the next Step.
  Stmt& Bind(int i, std::string_view text);
  Stmt& BindInt(int i, int64_t v);
  Stmt& BindBlob(int i, std::string_view bytes);
  Stmt& BindNull(int i);

  // Step runs the statement to its next row: true when there is one.
  base::Result<bool> Step();
  // Run steps to the end, ignoring rows.
  base::Error Run();

  // Columns count from 0.
  bool IsNull(int col) const;
  std::optional<std::string> Text(int col) const;
  int64_t Int(int col) const;
  std::optional<std::string> Blob(int col) const;

 private:
  Conn* conn_;
  sqlite3_stmt* stmt_;
  int bindErr_ = SQLITE_OK;
};

class Conn {
 public:
  // Open connects to the database file at the absolute path path (never as
  // a URI) and gives it the fixed settings: foreign keys, WAL, FULL sync,
  // the bounded busy wait and the interrupt on an ended context.
  static base::Result<std::unique_ptr<Conn>> Open(const std::string& path);
  // OpenBuilding connects to a database file that no one else can see yet,
  // one being built under a name of its own: no journal and no syncs, since
  // the builder flushes the finished file itself. UseWAL then records in the
  // file that it is a WAL database, as every connection of Open expects.
  static base::Result<std::unique_ptr<Conn>> OpenBuilding(const std::string& path);
  base::Error UseWAL();
  // OpenSalvage connects to a private copy of a damaged database to read
  // what is left: nothing is set that reads a page first, a file shorter
  // than its header says is read as far as it goes, and nothing is written.
  static base::Result<std::unique_ptr<Conn>> OpenSalvage(const std::string& path);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Close finalizes the cached statements and closes the connection.
  base::Error Close();

  // Scope sets the context of the operation that runs on this connection
  // until the scope goes.
  class Scope {
   public:
    Scope(Conn& c, const base::Context& ctx) : c_(c), prev_(c.ctx_) { c.ctx_ = ctx; }
    ~Scope() { c_.ctx_ = prev_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Conn& c_;
    base::Context prev_;
  };

  // Prepare lends the cached statement of sql, preparing it the first time.
  base::Result<Stmt> Prepare(std::string_view sql);
  // Exec runs one or more statements without parameters.
  base::Error Exec(const char* sql);
  // Checkpoint runs a TRUNCATE checkpoint of the write-ahead log.
  base::Error CheckpointTruncate();

  // The error of the last call on this connection, with code rc.
  base::Error Err(int rc) const;
  sqlite3* raw() const { return db_; }

  // How long all busy waits of one statement may take together.
  static constexpr auto kBusyWait = std::chrono::milliseconds(1000);

 private:
  friend class Stmt;
  explicit Conn(sqlite3* db) : db_(db) {}
  static base::Result<std::unique_ptr<Conn>> connect(const std::string& path);
  // Drops the cached statement of sql, for one that runs once.
  void forget(std::string_view sql);
  static int onBusy(void* self, int count);
  static int onProgress(void* self);

  sqlite3* db_;
  base::Context ctx_;
  std::chrono::steady_clock::time_point busySince_{};
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

}  // namespace internal::snapshot
