/*
 * Exercises the snapshot store from outside and inside: a test opens a store in a temporary
 * directory, acts through its interface or through a peer that lends its private connections, then
 * reopens the file with plain SQLite to see what really reached the disk. Crash and full-disk
 * behaviour needs real processes, so the program spawns itself again, with environment variables
 * choosing what the child does, and a progress file tells the parent what was committed before it
 * kills the child. Errors convert to true when something failed, so EXPECT_FALSE on a call means
 * that it succeeded. A new store has no database until something needs one, so tests that look at
 * the file first call Placed, write or close.
 */
#include "internal/snapshot/store.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "base/sync/waitgroup.h"
#include "internal/snapshot/generation.h"
#include "internal/snapshot/sqlite.h"

// Declared by hand because spawnStoreChild copies the environment entry by entry.
extern char** environ;

namespace internal::snapshot {

// Store names this struct a friend, which is what lets the tests reach its writer connection,
// write mutex and reader pool.
struct StoreTestPeer {
  // Hold writeMu while using the connection, as the store's own writes do. Placed comes first
  // because a new store has no database, and so nothing to lend, until one is built.
  static Conn& writer(Store& s) {
    EXPECT_FALSE(s.Placed());
    return *s.writer_;
  }
  static std::mutex& writeMu(Store& s) { return s.writeMu_; }
  // Runs fn on a connection from the store's own reader pool, so a test can look at the database
  // while the store is still open.
  static base::Error withReader(Store& s, const std::function<base::Error(Conn&)>& fn) {
    return s.withReader(base::Background(), fn);
  }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Files of a directory by name with their bytes.
std::map<std::string, std::string> snapshotFiles(const std::string& dir) {
  // A file that cannot be read gets no entry, so comparing two of these maps catches a file that
  // appeared or vanished as well as one whose bytes changed.
  std::map<std::string, std::string> out;
  for (const char* name : {"snapshot.db", "snapshot.db-wal", "snapshot.db-shm"}) {
    auto data = base::ReadFile(dir + "/" + name);
    if (data) out[name] = *data;
  }
  return out;
}

// A database connection of the test's own, outside the store.
struct RawDB {
  explicit RawDB(const std::string& path) {
    // Opened without SQLITE_OPEN_CREATE: if the store left no database, this fails instead of
    // quietly making an empty one. The 2 s busy timeout then rides out short locks.
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 2000);
  }
  // Closing matters to the tests: when the last connection goes, SQLite folds the log into the
  // database. Callers therefore end a RawDB's scope before they open the store again or alter the
  // file.
  ~RawDB() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* msg = nullptr;
    // SQLite allocates the message on failure and the caller must free it; sqlite3_free accepts
    // the null left by a success.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << sql << ": " << (msg ? msg : "");
    sqlite3_free(msg);
  }
  std::string one(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out = "<none>";
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    if (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "<null>";
    }
    sqlite3_finalize(st);
    return out;
  }
  // Reads the whole metadata table for comparison in one go. A NULL value becomes an empty string
  // here, unlike in one().
  std::map<std::string, std::string> meta() {
    std::map<std::string, std::string> out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT key, value FROM meta", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* v = sqlite3_column_text(st, 1);
      out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = v ? reinterpret_cast<const char*>(v) : "";
    }
    sqlite3_finalize(st);
    return out;
  }
  sqlite3* db = nullptr;
};

// A clock that moves one second per reading.
std::function<base::Time()> steppingClock(int64_t start) {
  // The counter is shared because copying a std::function copies its captures: with a plain
  // integer, each copy of the options would restart the clock. fetch_add returns the old value, so
  // a start of 1700000000 reads 1700000000, then 1700000001, each with the same .123 s fraction.
  auto t = std::make_shared<std::atomic<int64_t>>(start);
  return [t] { return base::Unix(t->fetch_add(1), 123000000); };
}

// Gives each test its own temporary root. The store lies two levels below it, so a first Open has
// to make the parent directory as well.
class StoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "snapstore-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why it is given the string's own
    // writable buffer.
    root_ = ::mkdtemp(tmpl.data());
    dir_ = root_ + "/state/snapshot";
    db_ = dir_ + "/snapshot.db";
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the owner full access again, since tests change the directory's mode and the removal
    // below has to get into it. The error code keeps a missing directory from throwing.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  // The 200 ms lock wait keeps tests that expect a refusal short, against the 2 s default, and the
  // fixed host name makes the text about the lock's holder predictable.
  Options opts(std::string host = "host-a") {
    Options o;
    o.HostID = std::move(host);
    o.Build = "build-1";
    o.LockTimeout = 200ms;
    o.Hostname = "here";
    return o;
  }
  // Records a failure and returns null when Open fails, so callers must check the pointer before
  // using it. The error text is evaluated only in the failing case, where there is an error to
  // read.
  std::shared_ptr<Store> mustOpen(Options o) {
    auto s = Open(base::Background(), dir_, std::move(o));
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? *s : nullptr;
  }
  // A store made and closed, as a stopped server leaves it.
  void makeStore() {
    // Nothing is written here, so it is Close that builds the database; it ends with run_count 1.
    // A failed ASSERT leaves only this helper, not the test that called it.
    auto s = mustOpen(opts());
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Close());
  }

  // db_ is always the database inside dir_: a test that moves one must move the other.
  std::string root_, dir_, db_;
};

// The host is checked before anything touches the disk, so a refused call leaves neither directory
// nor lock file.
TEST_F(StoreTest, EmptyHostIDTakesNoLock) {
  Options o = opts("");
  auto s = Open(base::Background(), dir_, o);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "snapshot: Options.HostID is empty");
  EXPECT_FALSE(fs::exists(root_ + "/state"));
}

TEST_F(StoreTest, FirstOpenMakesTheStore) {
  ::umask(022);
  Options o = opts();
  // The last argument is the offset from UTC in seconds, one hour here: 10:20:30.5 local time must
  // be stored as 09:20:30.5Z.
  o.Now = [] { return base::DateOf(2024, 5, 1, 10, 20, 30, 500000000, 3600); };
  auto s = mustOpen(o);
  ASSERT_TRUE(s);
  // Forces the database to be built now; without this its permissions could not be looked at
  // below.
  ASSERT_FALSE(s->Placed());
  // Under the umask set above a plain mkdir would give 0755. The store must make both directories
  // 0700, and the database 0600, whatever the umask is.
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(root_ + "/state").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(db_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto [last, had] = s->LastRun();
  EXPECT_FALSE(had);
  EXPECT_EQ(s->RunNumber(), 1u);
  // The lock's record names this process while the store is open.
  auto holder = readHolder(root_ + "/state/snapshot.lock", "here");
  ASSERT_TRUE(holder.has_value());
  EXPECT_EQ(holder->PID, ::getpid());
  EXPECT_EQ(holder->Build, "build-1");
  ASSERT_FALSE(s->Close());
  // Close empties the lock file but leaves it in place. The "?" keeps a file that cannot be read
  // from passing for an empty one.
  EXPECT_EQ(base::ReadFile(root_ + "/state/snapshot.lock").value_or("?"), "");

  RawDB raw(db_);
  EXPECT_EQ(raw.one("PRAGMA user_version"), "1");
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.meta(), (std::map<std::string, std::string>{{"host_id", "host-a"},
                                                          {"server_build", "build-1"},
                                                          {"written_at", "2024-05-01T09:20:30.5Z"},
                                                          {"clean_shutdown", "0"},
                                                          {"run_count", "1"},
                                                          {"reader_version", "1"}}));
  // Row order in the schema table is creation order, so this pins which objects exist and the
  // order they were made in. The sqlite_autoindex entries are SQLite's own, made for key
  // constraints.
  EXPECT_EQ(raw.one("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_schema ORDER BY rowid)"),
            "meta,sqlite_autoindex_meta_1,sessions,sqlite_autoindex_sessions_1,blocks,sqlite_autoindex_blocks_1,"
            "blocks_session_id");
  // Column order is part of what is checked: a column added, renamed or moved changes this text.
  EXPECT_EQ(raw.one("SELECT group_concat(name, ',') FROM pragma_table_info('blocks')"),
            "id,session_id,creator_name,flavor,label,host_id,placement,options,options_cipher,state_gen,"
            "state_written_at");
  EXPECT_EQ(raw.one("SELECT group_concat(name, ',') FROM pragma_table_info('sessions')"),
            "id,position,label,label_is_default,revision,active_window_id,layout");
}

// Gives each run its own build name and a later time, so a record left over from any run but the
// last one would show.
TEST_F(StoreTest, RunsAreCountedAcrossOpens) {
  Options o = opts();
  o.Now = steppingClock(1700000000);
  std::string previous;
  for (uint64_t run = 1; run <= 3; ++run) {
    o.Build = "build-" + std::to_string(run);
    auto s = mustOpen(o);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->RunNumber(), run);
    auto [last, had] = s->LastRun();
    EXPECT_EQ(had, run > 1);
    if (run > 1) {
      EXPECT_EQ(last.Build, "build-" + std::to_string(run - 1));
      EXPECT_FALSE(last.CleanShutdown);
      EXPECT_EQ(last.WrittenAt.UTC().FormatRFC3339Nano(), previous);
    }
    ASSERT_FALSE(s->Close());
    RawDB raw(db_);
    auto meta = raw.meta();
    // Opening records the run as not cleanly shut down, and Close alone does not change that; it
    // takes an explicit SetCleanShutdown.
    EXPECT_EQ(meta["clean_shutdown"], "0");
    EXPECT_EQ(meta["run_count"], std::to_string(run));
    if (!previous.empty()) {
      // Compared as text, which agrees with time order because these stamps are all UTC with the
      // same number of digits, thanks to the clock's constant fraction.
      EXPECT_GT(meta["written_at"], previous);
    }
    previous = meta["written_at"];
  }
  // A clean shutdown recorded by the last write is reported once.
  { RawDB(db_).exec("UPDATE meta SET value = '1' WHERE key = 'clean_shutdown'"); }
  auto s = mustOpen(o);
  ASSERT_TRUE(s);
  // This Open reports the 1 set above and writes 0 in its place, so the next one, which saw no
  // clean shutdown, must report false.
  EXPECT_TRUE(s->LastRun().first.CleanShutdown);
  ASSERT_FALSE(s->Close());
  s = mustOpen(o);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->LastRun().first.CleanShutdown);
}

// Metadata that is odd but not dangerous must never stop a store from opening: each value falls
// back on its own, and even an empty table opens as a first run.
TEST_F(StoreTest, OddMetadataTable) {
  struct Case {
    // Run against a closed store whose run_count is 1, so a case that leaves the counter alone
    // expects run 2.
    std::string sql;
    // The stored count plus one, if it is a plain unsigned decimal: 41 gives 42. Text, a sign, an
    // exponent, NULL or a missing row counts as 0 and gives 1. The count stops at the 64-bit
    // maximum instead of wrapping: ...614 gives ...615, and both ...615 and a number too long for
    // 64 bits stay at ...615.
    uint64_t run;
    // Whether there was a previous run depends on the written_at row being there, not on its
    // value: 'soon' still counts as a run, while deleting the row does not.
    bool had;
    // Only the exact text 1 means a clean shutdown; 'true' does not.
    bool clean;
  } cases[] = {
      {"UPDATE meta SET value = 'many' WHERE key = 'run_count'", 1, true, false},
      {"UPDATE meta SET value = '-1' WHERE key = 'run_count'", 1, true, false},
      {"UPDATE meta SET value = '1e3' WHERE key = 'run_count'", 1, true, false},
      {"UPDATE meta SET value = '+5' WHERE key = 'run_count'", 1, true, false},
      {"UPDATE meta SET value = NULL WHERE key = 'run_count'", 1, true, false},
      {"UPDATE meta SET value = '41' WHERE key = 'run_count'", 42, true, false},
      {"UPDATE meta SET value = '18446744073709551614' WHERE key = 'run_count'", 18446744073709551615u, true, false},
      {"UPDATE meta SET value = '18446744073709551615' WHERE key = 'run_count'", 18446744073709551615u, true, false},
      {"UPDATE meta SET value = '99999999999999999999' WHERE key = 'run_count'", 18446744073709551615u, true, false},
      {"DELETE FROM meta WHERE key = 'run_count'", 1, true, false},
      {"DELETE FROM meta WHERE key = 'written_at'", 2, false, false},
      {"UPDATE meta SET value = 'true' WHERE key = 'clean_shutdown'", 2, true, false},
      {"UPDATE meta SET value = '1' WHERE key = 'clean_shutdown'", 2, true, true},
      {"UPDATE meta SET value = 'soon' WHERE key = 'written_at'", 2, true, false},
      {"DELETE FROM meta", 1, false, false},
  };
  for (const auto& c : cases) {
    // Starts each case from a fresh store, so no case inherits another's edits or run count.
    fs::remove_all(root_ + "/state");
    makeStore();
    { RawDB(db_).exec(c.sql); }
    auto s = mustOpen(opts());
    ASSERT_TRUE(s) << c.sql;
    EXPECT_EQ(s->RunNumber(), c.run) << c.sql;
    auto [last, had] = s->LastRun();
    EXPECT_EQ(had, c.had) << c.sql;
    EXPECT_EQ(last.CleanShutdown, c.clean) << c.sql;
    if (c.sql.find("'soon'") != std::string::npos) {
      // A time that does not parse is given as the zero time rather than as an error.
      EXPECT_TRUE(last.WrittenAt.IsZero());
    }
    ASSERT_FALSE(s->Close());
    // The count is also written back, so a repaired or capped value is what the next run starts
    // from.
    EXPECT_EQ(RawDB(db_).meta()["run_count"], std::to_string(c.run)) << c.sql;
  }
}

// Two numbers decide this: user_version says which schema the file has, reader_version the oldest
// schema knowledge needed to read it. Here the schema is 2 but knowing 1 is enough, so the store
// opens, and it must not set the version back to its own.
TEST_F(StoreTest, NewerSchemaReadableByThisProgramOpensUnchanged) {
  makeStore();
  {
    RawDB raw(db_);
    raw.exec("PRAGMA user_version = 2");
    raw.exec("UPDATE meta SET value = '1' WHERE key = 'reader_version'");
  }
  auto s = mustOpen(opts());
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Close());
  EXPECT_EQ(RawDB(db_).one("PRAGMA user_version"), "2");
}

// Every refusal leaves the store's files as they were.
TEST_F(StoreTest, RefusalsTable) {
  // All the newer-schema cases share this text. With reader_version missing or not a number, the
  // schema version itself, 2, is taken as what a reader needs, so the wording comes out the same.
  const std::string newer =
      "snapshot was written by a newer version of Jov: the database is at schema version 2 and needs a version of Jov "
      "that knows schema version 2, but this one knows only up to 1";
  struct Case {
    std::string name;
    // Changes the closed store on disk. An ASSERT failing inside it leaves only the lambda, which
    // is why the loop checks HasFatalFailure afterwards.
    std::function<void(StoreTest&)> damage;
    // {db} and {dir} stand for the real paths, filled in by the loop, since the temporary root
    // differs from run to run.
    std::string want;  // the whole text, or its start when it ends in "*"
    const base::Sentinel* sentinel;
  } cases[] = {
      {"other host", [](StoreTest&) {},
       "snapshot was written by another host: {db} belongs to host \"host-a\", and this is host \"host-b\"",
       &ErrOtherHost},
      {"host differing in case", [](StoreTest& t) { RawDB(t.db_).exec("UPDATE meta SET value='HOST-B' WHERE key='host_id'"); },
       "snapshot was written by another host: {db} belongs to host \"HOST-B\", and this is host \"host-b\"",
       &ErrOtherHost},
      {"newer, reader version 2",
       [](StoreTest& t) {
         // The host is changed to the opener's here, so the version is the one thing left to
         // refuse.
         RawDB r(t.db_);
         r.exec("PRAGMA user_version = 2");
         r.exec("UPDATE meta SET value = '2' WHERE key = 'reader_version'");
         r.exec("UPDATE meta SET value = 'host-b' WHERE key = 'host_id'");
       },
       newer, &ErrNewerVersion},
      {"newer, no reader version",
       [](StoreTest& t) {
         // The host still differs in this case, yet the newer version is what must be reported:
         // the version is judged before the host.
         RawDB r(t.db_);
         r.exec("PRAGMA user_version = 2");
         r.exec("DELETE FROM meta WHERE key = 'reader_version'");
       },
       newer, &ErrNewerVersion},
      {"newer, reader version not a number",
       [](StoreTest& t) {
         RawDB r(t.db_);
         r.exec("PRAGMA user_version = 2");
         r.exec("UPDATE meta SET value = 'two' WHERE key = 'reader_version'");
       },
       newer, &ErrNewerVersion},
      {"negative schema version", [](StoreTest& t) { RawDB(t.db_).exec("PRAGMA user_version = -1"); },
       "snapshot database is damaged: schema version -1", &ErrDamaged},
      {"random bytes",
       [](StoreTest& t) {
         // The bytes are computed, not random, so each run tests the same file. Truncating an
         // existing file keeps its owner and mode, so the permission check still passes and SQLite
         // gets to judge the content.
         std::string junk;
         for (int i = 0; i < 8192; ++i) junk.push_back(static_cast<char>((i * 2654435761u) >> 13));
         std::ofstream(t.db_, std::ios::binary | std::ios::trunc) << junk;
       },
       "snapshot database is damaged: file is not a database", &ErrDamaged},
      {"cut to half its length",
       [](StoreTest& t) {
         {
           // The 50 rows of 1000 bytes make the file long enough that halving it loses real pages.
           // The inner scope closes the connection first, so the rows have left the log and are in
           // the file when it is cut.
           RawDB r(t.db_);
           r.exec("CREATE TABLE filler (x)");
           for (int i = 0; i < 50; ++i) r.exec("INSERT INTO filler VALUES (randomblob(1000))");
         }
         fs::resize_file(t.db_, fs::file_size(t.db_) / 2);
       },
       "snapshot database is damaged: database disk image is malformed", &ErrDamaged},
      {"owned by nobody", [](StoreTest& t) { ASSERT_EQ(::chown(t.db_.c_str(), 65534, 65534), 0); },
       "bad owner or permissions: {db} is owned by uid 65534", &ErrBadPermissions},
      {"database mode 0666", [](StoreTest& t) { fs::permissions(t.db_, fs::perms(0666)); },
       "bad owner or permissions: {db} is writable by others", &ErrBadPermissions},
      {"database mode 0640", [](StoreTest& t) { fs::permissions(t.db_, fs::perms(0640)); },
       "bad owner or permissions: {db} is readable by group", &ErrBadPermissions},
      {"directory mode 0777", [](StoreTest& t) { fs::permissions(t.dir_, fs::perms(0777)); },
       "bad owner or permissions: {dir} is writable by others", &ErrBadPermissions},
      {"directory mode 0770", [](StoreTest& t) { fs::permissions(t.dir_, fs::perms(0770)); },
       "bad owner or permissions: {dir} is writable by group", &ErrBadPermissions},
      {"directory owned by nobody", [](StoreTest& t) { ASSERT_EQ(::chown(t.dir_.c_str(), 65534, 65534), 0); },
       "bad owner or permissions: {dir} is owned by uid 65534", &ErrBadPermissions},
      {"database a symbolic link",
       [](StoreTest& t) {
         // The link leads to an intact database, so the link itself is the only reason left to
         // refuse.
         fs::rename(t.db_, t.root_ + "/elsewhere.db");
         fs::create_symlink(t.root_ + "/elsewhere.db", t.db_);
       },
       "bad owner or permissions: {db} is a symbolic link", &ErrBadPermissions},
      {"log of another account",
       [](StoreTest& t) {
         // An empty log with mode 0600 is fine in every way but its owner, so the refusal must
         // name the owner. Giving a file to another uid needs privilege on Linux, and the ASSERT
         // stops the test without it.
         std::ofstream(t.db_ + "-wal") << "";
         ASSERT_EQ(::chown((t.db_ + "-wal").c_str(), 65534, 65534), 0);
         fs::permissions(t.db_ + "-wal", fs::perms(0600));
       },
       "bad owner or permissions: {db}-wal is owned by uid 65534", &ErrBadPermissions},
      {"shared memory a directory", [](StoreTest& t) { fs::create_directory(t.db_ + "-shm"); },
       "bad owner or permissions: {db}-shm is not a regular file", &ErrBadPermissions},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/state");
    makeStore();
    c.damage(*this);
    // Without this the loop would go on to test a store that was never damaged as the case
    // intended.
    if (HasFatalFailure()) return;
    // Taken after the damage, so the later comparison shows what the refused Open changed, not
    // what the case did.
    auto before = snapshotFiles(dir_);
    // The store belongs to host-a, so each case that leaves the host alone has a second reason to
    // be refused. Getting the damage or permission error instead shows that those checks come
    // before the host check.
    auto s = Open(base::Background(), dir_, opts("host-b"));
    ASSERT_FALSE(s.has_value());
    std::string want = c.want;
    for (auto [from, to] : {std::pair<std::string, std::string>{"{db}", db_}, {"{dir}", dir_}}) {
      // Replaces until none is left; this ends because the paths put in do not contain the
      // placeholder.
      for (size_t at; (at = want.find(from)) != std::string::npos;) want.replace(at, from.size(), to);
    }
    EXPECT_EQ(s.error().message(), want);
    EXPECT_TRUE(base::Is(s.error(), *c.sentinel));
    EXPECT_EQ(snapshotFiles(dir_), before);
    // The lock was released: the next opener gets it at once.
    auto lock = acquireLock(base::Background(), dir_, 50ms, "here");
    // A refusal that kept the lock would block the next server, so a wait of just 50 ms must be
    // enough here.
    EXPECT_TRUE(lock.has_value());
    if (lock) {
      EXPECT_FALSE(releaseLock(*lock));
    }
  }
}

TEST_F(StoreTest, RefusedStoreKeepsTheLogOfARunThatDidNotClose) {
  makeStore();
  // A writer that died with its log unfolded.
  pid_t child = ::fork();
  if (child == 0) {
    // Uses SQLite directly and leaves through _exit, so the connection is never closed. A normal
    // close would fold the log in and leave nothing to test.
    sqlite3* db = nullptr;
    sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(db, "UPDATE meta SET value = 'left in the log' WHERE key = 'server_build'", nullptr, nullptr,
                 nullptr);
    _exit(0);
  }
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // Checks the setup: with an empty log, the comparisons below would prove nothing.
  ASSERT_GT(fs::file_size(db_ + "-wal"), 0u);
  auto db = base::ReadFile(db_).value();
  auto wal = base::ReadFile(db_ + "-wal").value();
  // The store has to read the log to judge the host, yet must not fold it in or reset it, since
  // the data belongs to someone else.
  auto s = Open(base::Background(), dir_, opts("host-b"));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::Is(s.error(), ErrOtherHost));
  EXPECT_EQ(base::ReadFile(db_).value(), db);
  EXPECT_EQ(base::ReadFile(db_ + "-wal").value(), wal);
  // The right host finds the last run's write.
  auto good = mustOpen(opts());
  ASSERT_TRUE(good);
  // This value existed only in the log, so reading it shows that the refused attempt lost nothing.
  EXPECT_EQ(good->LastRun().first.Build, "left in the log");
}

TEST_F(StoreTest, GarbageLogIsIgnored) {
  makeStore();
  // 64 KiB of one repeated byte has no valid log header, so SQLite treats the log as holding no
  // commits. The mode is set to 0600 because a log open to others would be refused before SQLite
  // saw it.
  std::string junk(64 << 10, '\x5a');
  std::ofstream(db_ + "-wal", std::ios::binary) << junk;
  fs::permissions(db_ + "-wal", fs::perms(0600));
  auto s = mustOpen(opts());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->RunNumber(), 2u);
  ASSERT_FALSE(s->Close());
}

TEST_F(StoreTest, PathCharactersAreNotAURI) {
  // In an SQLite URI, ? starts the parameters, # the fragment and %41 is an escaped A. Taken that
  // way, the path would end at "st", so the last check looks for a file of that name.
  dir_ = root_ + "/st?mode=ro&x#frag%41/snapshot";
  db_ = dir_ + "/snapshot.db";
  auto s = mustOpen(opts());
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Placed());
  EXPECT_TRUE(fs::is_regular_file(db_));
  ASSERT_FALSE(s->Close());
  EXPECT_EQ(RawDB(db_).meta()["run_count"], "1");
  EXPECT_FALSE(fs::exists(root_ + "/st"));
}

TEST_F(StoreTest, CloseFoldsTheLogBack) {
  auto s = mustOpen(opts());
  ASSERT_TRUE(s);
  for (int i = 0; i < 20; ++i) {
    // The test writes on the store's own connection, bypassing Write, so it has to take the mutex
    // that Write would hold.
    std::lock_guard g(StoreTestPeer::writeMu(*s));
    Conn& c = StoreTestPeer::writer(*s);
    ASSERT_FALSE(c.Exec("BEGIN IMMEDIATE"));
    ASSERT_FALSE(setMeta(c, "k" + std::to_string(i), std::string(3000, 'v')));
    ASSERT_FALSE(c.Exec("COMMIT"));
  }
  ASSERT_GT(fs::file_size(db_ + "-wal"), 0u);
  // Reads go through the pool while the store is open.
  std::map<std::string, std::string> meta;
  ASSERT_FALSE(StoreTestPeer::withReader(*s, [&](Conn& c) { return readMeta(c, &meta); }));
  // Six keys of the store's own plus the 20 added above.
  EXPECT_EQ(meta.size(), 26u);
  ASSERT_FALSE(s->Close());
  // SQLite may delete the log or cut it to nothing; either way no commit is left in it.
  EXPECT_TRUE(!fs::exists(db_ + "-wal") || fs::file_size(db_ + "-wal") == 0);
  // The file alone holds everything.
  fs::remove(db_ + "-wal");
  // With log and shared memory gone, a page that was never copied back would be lost, and the
  // count below would miss it. None of the store's own keys starts with k, so the pattern matches
  // just the 20 added rows.
  fs::remove(db_ + "-shm");
  RawDB raw(db_);
  EXPECT_EQ(raw.one("SELECT count(*) FROM meta WHERE key LIKE 'k%' AND length(value) = 3000"), "20");
}

TEST_F(StoreTest, CloseAfterAFailedCheckpointStillClosesAndUnlocks) {
  auto s = mustOpen(opts());
  ASSERT_TRUE(s);
  // A new store starts with nothing in its log; a commit puts something
  // there for the checkpoint to copy.
  ASSERT_FALSE(s->Write(base::Background(), [](Tx& tx) { return tx.SetCleanShutdown(base::Background(), false); }));
  RawDB reader(db_);
  reader.exec("BEGIN");
  // BEGIN alone takes no lock; it is this read that opens a snapshot. While it stays open the
  // checkpoint cannot finish, and Close meets SQLITE_BUSY.
  EXPECT_EQ(reader.one("SELECT value FROM meta WHERE key = 'run_count'"), "1");
  base::Error err = s->Close();
  EXPECT_EQ(err.message(), "checkpointing snapshot database: database is locked");
  EXPECT_EQ(sqliteCode(err), SQLITE_BUSY);
  // The lock must be free even though Close reported an error, or one stuck reader would keep the
  // next server out.
  auto lock = acquireLock(base::Background(), dir_, 50ms, "here");
  ASSERT_TRUE(lock.has_value());
  EXPECT_FALSE(releaseLock(*lock));
  EXPECT_FALSE(s->Close());  // closed once
  // Ends the read transaction only now, so that it blocked the checkpoint for the whole of Close.
  reader.exec("COMMIT");
}

TEST_F(StoreTest, DatabaseLockedByAnotherConnectionFailsAfterTheBusyWait) {
  makeStore();
  RawDB other(db_);
  // Holds SQLite's write lock. Open can still take the store's own lock file, but its opening
  // transaction has to write and so must wait.
  other.exec("BEGIN IMMEDIATE");
  auto start = std::chrono::steady_clock::now();
  auto s = Open(base::Background(), dir_, opts());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "opening snapshot database: database is locked");
  // Shows that Open really waited before giving up. The upper bound is loose so that a slow
  // machine does not fail the test.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
  other.exec("ROLLBACK");
  // A cancelled context gives up at once instead of waiting.
  other.exec("BEGIN IMMEDIATE");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Open blocks this thread, so the cancel has to come from another, 100 ms in.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  start = std::chrono::steady_clock::now();
  s = Open(ctx, dir_, opts());
  took = std::chrono::steady_clock::now() - start;
  t.join();
  ASSERT_FALSE(s.has_value());
  // Less than the shortest wait accepted above, so it was the cancel that ended this attempt and
  // not the busy timeout.
  EXPECT_LT(took, 900ms);
  other.exec("ROLLBACK");
  auto good = mustOpen(opts());
  ASSERT_TRUE(good);
  EXPECT_EQ(good->RunNumber(), 2u);  // the refused opens recorded nothing
}

// The lock excludes a second store in the same process as well, which is why the message names
// this process's own pid as the holder.
TEST_F(StoreTest, SecondOpenWaitsForTheFirst) {
  auto s = mustOpen(opts());
  ASSERT_TRUE(s);
  auto again = Open(base::Background(), dir_, opts());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), ErrInUse));
  EXPECT_EQ(again.error().message(), fmt::format("snapshot is in use by another process: waited 200ms for {}.lock "
                                                 "(held by pid {} on here)",
                                                 dir_, ::getpid()));
  ASSERT_FALSE(s->Close());
}

TEST_F(StoreTest, DiscardTable) {
  // Nothing there: nothing to do.
  EXPECT_FALSE(Discard(dir_));
  // Discarding nothing must not leave a lock file behind as a trace.
  EXPECT_FALSE(fs::exists(root_ + "/state/snapshot.lock"));

  // Files but no snapshot.db: someone else's; nothing is removed.
  fs::create_directories(dir_);
  std::ofstream(dir_ + "/notes.txt") << "mine";
  // The missing snapshot.db is taken as a sign of a wrong path, and the user's file must survive
  // it.
  base::Error err = Discard(dir_);
  EXPECT_EQ(err.message(), "discarding snapshot: " + dir_ + " has no snapshot.db, so it was not removed");
  EXPECT_TRUE(fs::exists(dir_ + "/notes.txt"));
  fs::remove(dir_ + "/notes.txt");

  // In use: refused after the default wait.
  auto s = mustOpen(opts());
  ASSERT_TRUE(s);
  auto start = std::chrono::steady_clock::now();
  err = Discard(dir_);
  // Discard takes no options, so it waits the default 2 s rather than the 200 ms used by opts().
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_THAT(err.message(),
              StartsWith("discarding snapshot: snapshot is in use by another process: waited 2s for " + dir_ + ".lock"));
  EXPECT_TRUE(base::Is(err, ErrInUse));
  // This Close also puts snapshot.db in place, which is what makes the directory one that Discard
  // accepts below.
  ASSERT_FALSE(s->Close());

  // A link inside is removed, never followed.
  fs::create_directories(root_ + "/outside");
  std::ofstream(root_ + "/outside/keep") << "keep";
  fs::create_directory_symlink(root_ + "/outside", dir_ + "/link");
  EXPECT_FALSE(Discard(dir_));
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_FALSE(fs::exists(dir_ + ".lock"));
  // The file behind the link is the one that would be lost if the removal went through links
  // instead of unlinking them.
  EXPECT_TRUE(fs::exists(root_ + "/outside/keep"));

  // An empty directory goes too.
  fs::create_directories(dir_);
  // Unlike the case with notes.txt, an empty directory without snapshot.db holds nothing that
  // could be lost, so it may go.
  EXPECT_FALSE(Discard(dir_));
  EXPECT_FALSE(fs::exists(dir_));
}

// A waiter that polls while the store is closed and discarded ends up
// holding the lock of the file at the path, never of the deleted one.
TEST_F(StoreTest, WaiterAndDiscardRace) {
  // The outcome depends on timing, so several rounds give the different orders a chance to happen.
  for (int round = 0; round < 5; ++round) {
    auto s = mustOpen(opts());
    ASSERT_TRUE(s);
    // A result needs some value before the thread fills it in; if the thread never did, this text
    // would show in the failure.
    base::Result<processlock::Lock> got = base::Unexpected(base::New("not run"));
    std::thread waiter([&] { got = acquireLock(base::Background(), dir_, 10s, "here"); });
    // Gives the waiter time to start polling while the store still holds the lock.
    std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(s->Close());
    // Either side may get the lock first. If the waiter wins, Discard times out with an error,
    // which is why its result is examined later and not asserted here.
    base::Error discarded = Discard(dir_);
    waiter.join();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // One is the file the waiter has locked, the other whatever is at the path now. Equal inodes
    // and a link count of 1 mean that the locked file is still the one others will open; a lock on
    // a deleted file would keep nobody out.
    struct stat mine {}, now {};
    ASSERT_EQ(::fstat(got->File(), &mine), 0);
    ASSERT_EQ(::stat((dir_ + ".lock").c_str(), &now), 0);
    EXPECT_EQ(mine.st_ino, now.st_ino);
    EXPECT_EQ(mine.st_nlink, 1u);
    if (!discarded) {
      EXPECT_FALSE(fs::exists(dir_));
    }
    EXPECT_FALSE(releaseLock(*got));
  }
}

// ---------------------------------------------------------------- child processes

// The test program again, running StoreChild.Run in mode over dir.
pid_t spawnStoreChild(const std::string& mode, const std::string& dir) {
  // Held in a named string because argv needs writable characters that outlive the spawn call.
  std::string filter = "--gtest_filter=StoreChild.Run";
  std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
  std::vector<std::string> env_s;
  for (char** e = environ; *e; e++) {
    // CTest runs the program in shards: the child's one test must run whatever shard its parent is in.
    std::string_view v = *e;
    if (v.starts_with("GTEST_SHARD_INDEX=") || v.starts_with("GTEST_TOTAL_SHARDS=") ||
        v.starts_with("GTEST_SHARD_STATUS_FILE=")) {
      continue;
    }
    env_s.emplace_back(*e);
  }
  env_s.push_back("JOV_SNAPSHOT_CHILD=" + mode);
  env_s.push_back("JOV_SNAPSHOT_CHILD_DIR=" + dir);
  std::vector<char*> env;
  // Pointers are taken only once env_s is complete: a later push_back could move the strings and
  // leave them dangling.
  for (auto& e : env_s) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno. Failure becomes -1, which
  // callers catch by asserting a pid above 0.
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), env.data()) != 0) return -1;
  return pid;
}

// Waits (bounded) until the child has written its progress file past min.
std::optional<int64_t> waitProgress(const std::string& file, int64_t min) {
  // At most 3000 tries 10 ms apart, so about 30 s before a stuck child fails the test instead of
  // hanging it.
  for (int i = 0; i < 3000; ++i) {
    auto s = base::ReadFile(file);
    // The closing newline marks a finished value; an empty or unfinished file is simply tried
    // again.
    if (s && !s->empty() && s->back() == '\n') {
      int64_t v = std::stoll(*s);
      if (v >= min) return v;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

void writeProgress(const std::string& file, int64_t v) {
  // Written beside the file and then renamed over it, so the parent sees the old number or the new
  // one, never part of one. The stream is a temporary that closes at the end of its statement,
  // before the rename.
  std::string tmp = file + ".tmp";
  std::ofstream(tmp) << v << "\n";
  fs::rename(tmp, file);
}

// The body of the spawned children: the mode picks a branch, and each failure leaves with its own
// exit code so that the parent's status tells where it stopped. It uses _exit, so no destructor
// runs and no store is closed on the way out.
TEST(StoreChild, Run) {
  const char* mode_c = std::getenv("JOV_SNAPSHOT_CHILD");
  if (!mode_c) GTEST_SKIP() << "runs only as a child of the store tests";
  std::string mode = mode_c, dir = std::getenv("JOV_SNAPSHOT_CHILD_DIR");
  std::string progress = dir + ".progress";
  if (mode == "hold") {
    auto lock = acquireLock(base::Background(), dir, 5s, "here");
    if (!lock) _exit(10);
    if (writeHolder(*lock, holderRecord{1, "here", ::getpid(), base::Now().UTC(), "child"})) _exit(11);
    // Reported only after both the lock and its record are in place, so a parent that sees 1 can
    // rely on both.
    writeProgress(progress, 1);
    // The parent is expected to kill the child long before this; the limit keeps an orphan from
    // holding the lock forever.
    std::this_thread::sleep_for(60s);
    _exit(12);
  }
  if (mode == "write") {
    Options o;
    o.HostID = "host-a";
    o.Build = "child";
    o.Hostname = "here";
    o.LockTimeout = 5s;
    auto s = Open(base::Background(), dir, o);
    if (!s) _exit(20);
    for (int64_t i = 1; i < 100000; ++i) {
      std::lock_guard g(StoreTestPeer::writeMu(**s));
      Conn& c = StoreTestPeer::writer(**s);
      if (c.Exec("BEGIN IMMEDIATE")) _exit(21);
      if (setMeta(c, "counter", std::to_string(i))) _exit(22);
      // Cycling through 50 keys keeps the database small over thousands of commits while still
      // giving each one 2000 bytes to write.
      if (setMeta(c, "filler" + std::to_string(i % 50), std::string(2000, 'f'))) _exit(23);
      if (c.Exec("COMMIT")) _exit(24);
      // Committed, and so durable: the parent may expect at least i.
      writeProgress(progress, i);
    }
    _exit(25);
  }
  if (mode == "create") {
    // Store after store, each new and in a directory of its own, one commit
    // in each: a kill lands in some store's first start.
    Options o;
    o.HostID = "host-a";
    o.Build = "child";
    o.Hostname = "here";
    o.LockTimeout = 5s;
    for (int64_t i = 1; i < 100000; ++i) {
      auto s = Open(base::Background(), dir + "/" + std::to_string(i), o);
      if (!s) _exit(30);
      // Marks the store as cleanly shut down, a value that opening never writes, so the parent can
      // tell this commit from the store's first record.
      if ((*s)->Write(base::Background(), [](Tx& tx) { return tx.SetCleanShutdown(base::Background(), true); })) {
        _exit(31);
      }
      // Committed: the parent may expect store i to say so.
      writeProgress(progress, i);
      if ((*s)->Close()) _exit(32);
    }
    _exit(33);
  }
  if (mode == "full-first") {
    // A new store whose first save meets a full disk (a file-size limit
    // that refuses its database's pages), then one after space came back.
    Options o;
    o.HostID = "host-a";
    o.Build = "child";
    o.Hostname = "here";
    auto s = Open(base::Background(), dir, o);
    if (!s) _exit(40);
    Session row;
    row.ID = sdk::apitypes::NewSessionID();
    row.Layout = "{}";
    // Used for both attempts, so the second is the very same write on the same open store, with
    // only the disk limit changed.
    auto save = [&] { return (*s)->Write(base::Background(), [&](Tx& tx) { return tx.PutSession(base::Background(), row); }); };
    struct rlimit was {};
    if (::getrlimit(RLIMIT_FSIZE, &was) != 0) _exit(41);
    ::signal(SIGXFSZ, SIG_IGN);
    // Lowers just the soft limit, so that the process may raise it again. With SIGXFSZ ignored, a
    // write past 1024 bytes fails with an error instead of killing the child.
    struct rlimit full {1024, was.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &full) != 0) _exit(42);
    base::Error refused = save();
    // Room comes back before the result is judged; the retry below needs it.
    if (::setrlimit(RLIMIT_FSIZE, &was) != 0) _exit(43);
    // If the first save succeeded, the limit did not bite and the rest would prove nothing.
    if (!refused) _exit(44);
    // Hands the error text to the parent, which sees nothing else of this process but its exit
    // code.
    std::ofstream(dir + ".report") << refused.message() << "\n";
    if (save()) _exit(45);
    if ((*s)->Close()) _exit(46);
    _exit(0);
  }
  // Reached only for a mode that no branch above knows.
  _exit(99);
}

TEST_F(StoreTest, ANewStoreWhoseFirstSaveMetAFullDiskSavesOnceThereIsRoom) {
  pid_t child = spawnStoreChild("full-first", dir_);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit code 0 is the child's word that the first save failed, the second succeeded and Close did
  // too; any other code names the step.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_THAT(base::ReadFile(dir_ + ".report").value_or(""), StartsWith("creating snapshot database: "));
  EXPECT_FALSE(fs::exists(dir_ + ".new"));
  RawDB raw(db_);
  EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(raw.one("SELECT count(*) FROM sessions"), "1");
  // The failed build must not count as a run of its own.
  EXPECT_EQ(raw.one("SELECT value FROM meta WHERE key = 'run_count'"), "1");
}

TEST_F(StoreTest, ChildHoldsTheLockUntilKilled) {
  pid_t child = spawnStoreChild("hold", dir_);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(waitProgress(dir_ + ".progress", 1).has_value());
  // Asks under "HERE" while the child recorded "here": host names are compared without regard to
  // case, so the holder still counts as being on this host.
  auto r = acquireLock(base::Background(), dir_, 300ms, "HERE");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), fmt::format("snapshot is in use by another process: waited 300ms for {}.lock "
                                             "(held by pid {} on here)",
                                             dir_, child));
  // The error also carries the holder as data, so callers need not take the message apart.
  const auto* locked = base::As<LockedError>(r.error());
  ASSERT_NE(locked, nullptr);
  EXPECT_TRUE(locked->Holder()->SameHost);
  EXPECT_EQ(locked->Holder()->Build, "child");
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  // The kernel dropped the dead holder's lock; its record stays but is stale.
  auto start = std::chrono::steady_clock::now();
  auto next = acquireLock(base::Background(), dir_, 5s, "here");
  ASSERT_TRUE(next.has_value());
  // Well under the 5 s allowed, so the lock was free at once and did not need to time out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(readHolder(dir_ + ".lock", "here").has_value());
  EXPECT_FALSE(releaseLock(*next));
}

TEST_F(StoreTest, WriterKilledMidStreamLosesNoCommit) {
  makeStore();
  pid_t child = spawnStoreChild("write", dir_);
  ASSERT_GT(child, 0);
  // Lets 200 commits pass, so that the kill lands in the middle of steady writing.
  auto seen = waitProgress(dir_ + ".progress", 200);
  ASSERT_TRUE(seen.has_value());
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  // Read again now that the child is dead: it kept committing after the first look, and this is
  // its final report.
  int64_t reported = *waitProgress(dir_ + ".progress", 0);
  EXPECT_GE(reported, *seen);

  auto s = mustOpen(opts());
  ASSERT_TRUE(s);
  // Run 1 was makeStore, run 2 the child, and this is the third.
  EXPECT_EQ(s->RunNumber(), 3u);
  auto [last, had] = s->LastRun();
  EXPECT_TRUE(had);
  EXPECT_FALSE(last.CleanShutdown);
  EXPECT_EQ(last.Build, "child");
  std::map<std::string, std::string> meta;
  ASSERT_FALSE(StoreTestPeer::withReader(*s, [&](Conn& c) { return readMeta(c, &meta); }));
  // The kill can fall between a commit and its report: with 250 reported, the database may hold
  // 250 or 251. Less means a lost commit, and more cannot be, since the child reports before it
  // starts the next.
  int64_t counter = std::stoll(meta["counter"]);
  EXPECT_GE(counter, reported);  // every reported commit survived
  EXPECT_LE(counter, reported + 1);  // at most the one in flight beyond
  ASSERT_FALSE(s->Close());
  RawDB raw(db_);
  EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
}

TEST_F(StoreTest, KilledInAFirstStartLosesNothing) {
  const std::string stores = root_ + "/stores";
  pid_t child = spawnStoreChild("create", stores);
  ASSERT_GT(child, 0);
  auto seen = waitProgress(stores + ".progress", 30);
  ASSERT_TRUE(seen.has_value());
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  const int64_t reported = *waitProgress(stores + ".progress", 0);
  EXPECT_GE(reported, *seen);

  int64_t started = 0;
  for (int64_t i = 1;; ++i) {
    const std::string dir = stores + "/" + std::to_string(i);
    // The lock file is the first trace of a store, so the first number without one is where the
    // child never got to.
    if (!fs::exists(dir + ".lock")) break;
    started = i;
    SCOPED_TRACE(dir);
    // Opened with the same host as the child used, or the store would be refused as another
    // host's.
    auto s = Open(base::Background(), dir, opts());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    auto [last, had] = (*s)->LastRun();
    if (i <= reported) {
      // Made, committed to and reported: all of it is there.
      EXPECT_TRUE(had);
      EXPECT_TRUE(last.CleanShutdown);
      // The child's run was the first, so this is the second.
      EXPECT_EQ((*s)->RunNumber(), 2u);
    } else if (had) {
      // The one the kill hit: its commit may have landed before its report,
      // but a store it made is never half there.
      EXPECT_EQ((*s)->RunNumber(), 2u);
    } else {
      // The kill came before the database was put in place, so this counts as a first run and not
      // as a damaged store.
      EXPECT_EQ((*s)->RunNumber(), 1u);
    }
    ASSERT_FALSE((*s)->Close());
    // A file left half built by the kill must be gone by now.
    EXPECT_FALSE(fs::exists(dir + ".new"));
    RawDB raw(dir + "/snapshot.db");
    EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
  }
  EXPECT_GE(started, reported);
  // The child opens the next store only after it has reported the last, so at most one is begun
  // and not reported.
  EXPECT_LE(started, reported + 1);
}

TEST_F(StoreTest, ABuildCutShortIsThrownAway) {
  // What a first start killed while it built the database leaves beside the
  // directory: the file under construction and perhaps SQLite's own beside it.
  fs::create_directories(root_ + "/state");
  for (const char* suffix : {"", "-journal", "-wal"}) {
    std::ofstream(dir_ + ".new" + suffix) << "half a database";
  }
  auto s = mustOpen(opts());
  ASSERT_TRUE(s);
  // The leftovers beside the directory are not taken for a previous run.
  EXPECT_FALSE(s->LastRun().second);
  EXPECT_EQ(s->RunNumber(), 1u);
  ASSERT_FALSE(s->Placed());
  // Covers -shm as well, which was not planted above: the new build must leave no file of its own
  // either.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(dir_ + ".new" + suffix)) << suffix;
  }
  // The planted file had whatever mode the umask gave it; 0600 shows that it was not reused.
  EXPECT_EQ(fs::status(db_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(s->Close());
  RawDB raw(db_);
  EXPECT_EQ(raw.one("SELECT value FROM meta WHERE key = 'run_count'"), "1");
  EXPECT_EQ(raw.one("PRAGMA user_version"), "1");
}

TEST_F(StoreTest, ANewStoreIsReadableAtOnceAndBuiltByItsFirstWrite) {
  // A first start has nothing to read and nothing to build its database
  // for yet: reads find it empty, the start's sweep leaves it be, and the
  // first write builds, flushes and places it before its commit.
  std::vector<detail::DiskEventRecord> events;
  std::mutex mu;
  // The observer is called from whichever thread touches the disk, so the list has its own mutex.
  detail::SetDiskObserver([&](const detail::DiskEventRecord& e) {
    std::lock_guard g(mu);
    events.push_back(e);
  });
  auto s = mustOpen(opts());
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->LastRun().second);
  EXPECT_EQ(s->RunNumber(), 1u);
  // The sweep must not be what builds the database, so that starting a server costs no flush.
  ASSERT_FALSE(s->Sweep(base::Background()));
  EXPECT_FALSE(fs::exists(db_));
  {
    std::lock_guard g(mu);
    EXPECT_TRUE(events.empty());
  }
  auto sessions = s->Sessions(base::Background());
  ASSERT_TRUE(sessions.has_value()) << sessions.error().message();
  EXPECT_TRUE(sessions->Good.empty());
  auto blocks = s->Blocks(base::Background());
  ASSERT_TRUE(blocks.has_value()) << blocks.error().message();
  EXPECT_TRUE(blocks->Good.empty());
  Session row;
  row.ID = sdk::apitypes::NewSessionID();
  row.Layout = "{}";
  ASSERT_FALSE(s->Write(base::Background(), [&](Tx& tx) { return tx.PutSession(base::Background(), row); }));
  // The observer refers to this test's locals, so it has to go before they do.
  detail::SetDiskObserver(nullptr);
  {
    std::lock_guard g(mu);
    // One flush of the file under construction, then the commit in the placed database. That order
    // matters: a file renamed before its flush could be found incomplete after a crash.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, detail::DiskEvent::kFileSync);
    EXPECT_EQ(events[0].path, dir_ + ".new");
    EXPECT_EQ(events[1].kind, detail::DiskEvent::kCommit);
    EXPECT_EQ(events[1].path, db_);
  }
  EXPECT_FALSE(fs::exists(dir_ + ".new"));
  EXPECT_EQ(fs::status(db_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  sessions = s->Sessions(base::Background());
  ASSERT_TRUE(sessions.has_value()) << sessions.error().message();
  ASSERT_EQ(sessions->Good.size(), 1u);
  EXPECT_EQ(sessions->Good[0].ID, row.ID);
  ASSERT_FALSE(s->Close());
  RawDB raw(db_);
  EXPECT_EQ(raw.one("SELECT count(*) FROM sessions"), "1");
  EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
}

TEST_F(StoreTest, FirstNeedsAtOnceShareOneBuild) {
  // A save, a block's generation and a reader's look, all on a store just
  // made: one build, one flush of it, and every one of them lands.
  std::atomic<int> syncs{0};
  detail::SetDiskObserver([&](const detail::DiskEventRecord& e) {
    // Counts flushes of the file under construction alone; commits made by the three threads are
    // not builds.
    if (e.kind == detail::DiskEvent::kFileSync && e.path == dir_ + ".new") syncs++;
  });
  auto s = mustOpen(opts());
  ASSERT_TRUE(s);
  const auto block = sdk::apitypes::NewBlockID();
  // One variable per thread, read only after the joins, so none of them needs a lock.
  base::Error wrote, generated, looked;
  {
    std::vector<std::thread> needs;
    needs.emplace_back([&] {
      wrote = s->Write(base::Background(), [](Tx& tx) { return tx.SetCleanShutdown(base::Background(), false); });
    });
    needs.emplace_back([&] {
      auto g = s->NewGeneration(base::Background(), block);
      generated = g ? (*g)->Abandon() : g.error();
    });
    needs.emplace_back([&] {
      // A block without a committed generation is no error here; only a failure to build or read
      // would be.
      auto fs = s->GenerationFS(base::Background(), block);
      looked = fs ? base::Error() : fs.error();
    });
    for (auto& t : needs) t.join();
  }
  detail::SetDiskObserver(nullptr);
  EXPECT_FALSE(wrote) << wrote.message();
  EXPECT_FALSE(generated) << generated.message();
  EXPECT_FALSE(looked) << looked.message();
  // Two flushes would mean that two threads each built a database.
  EXPECT_EQ(syncs.load(), 1);
  ASSERT_FALSE(s->Close());
  RawDB raw(db_);
  EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
}

TEST_F(StoreTest, ANewStoreClosedUnwrittenLeavesItsDatabase) {
  // Nothing needed the database, yet the store counted a run: the next one
  // finds it, as it would have before the database was built on demand.
  auto s = mustOpen(opts());
  ASSERT_TRUE(s);
  EXPECT_FALSE(fs::exists(db_));
  // With nothing having asked for it before, Close itself has to build and place the database.
  ASSERT_FALSE(s->Close());
  EXPECT_FALSE(fs::exists(dir_ + ".new"));
  {
    RawDB raw(db_);
    EXPECT_EQ(raw.one("SELECT value FROM meta WHERE key = 'run_count'"), "1");
    EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
  }
  auto again = mustOpen(opts());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->LastRun().second);
  // Without the file left by the first store this would be run 1 again, and that run would be
  // forgotten.
  EXPECT_EQ(again->RunNumber(), 2u);
  ASSERT_FALSE(again->Close());
}

TEST_F(StoreTest, ANewStoreThatCannotBePlacedRefusesWritesUntilItCan) {
  // The first write builds the database; a directory put at its path
  // before the built file is renamed keeps it out. That write, the ones
  // after it and the sweep report it, and each build is thrown away. Once
  // the path is free, the next write builds it and lands, as a save retried
  // after a full disk was cleared would; the lock is released at the end.
  base::Promise<void> synced, inTheWay;
  // exchange returns the earlier value, so just the first flush is held up. Later builds pass
  // straight through; otherwise they would set the same promise a second time.
  std::atomic<bool> held{false};
  detail::SetDiskObserver([&](const detail::DiskEventRecord& e) {
    if (e.kind != detail::DiskEvent::kFileSync || e.path != dir_ + ".new" || held.exchange(true)) return;
    synced.Set();
    (void)inTheWay.GetFuture().Wait();
  });
  auto s = mustOpen(opts());
  ASSERT_TRUE(s);
  base::Error first;
  // Runs on its own thread because the observer blocks it in the middle of the build while this
  // thread puts the obstacle in place.
  std::thread writer([&] {
    first = s->Write(base::Background(), [](Tx& tx) { return tx.SetCleanShutdown(base::Background(), true); });
  });
  // From here the file is flushed but not yet renamed, which is the moment the obstacle has to
  // appear.
  ASSERT_TRUE(synced.GetFuture().Wait().has_value());
  // A file cannot be renamed over a directory, so the placing fails while the build itself was
  // good.
  fs::create_directories(db_ + "/in-the-way");
  inTheWay.Set();
  writer.join();
  detail::SetDiskObserver(nullptr);
  ASSERT_TRUE(first);
  EXPECT_THAT(first.message(), StartsWith("creating snapshot database: rename " + dir_ + ".new: "));
  // Placed tries the build again and meets the same obstacle, hence the same text.
  EXPECT_EQ(s->Placed().message(), first.message());
  base::Error wrote =
      s->Write(base::Background(), [](Tx& tx) { return tx.SetCleanShutdown(base::Background(), true); });
  EXPECT_EQ(wrote.message(), first.message());
  // A sweep on a new store that nothing has needed succeeds quietly; once a build has been tried
  // and failed, it reports why.
  EXPECT_EQ(s->Sweep(base::Background()).message(), "sweeping snapshot: " + first.message());
  EXPECT_FALSE(fs::exists(dir_ + ".new"));

  fs::remove_all(db_);
  Session row;
  row.ID = sdk::apitypes::NewSessionID();
  row.Layout = "{}";
  ASSERT_FALSE(s->Write(base::Background(), [&](Tx& tx) { return tx.PutSession(base::Background(), row); }));
  EXPECT_FALSE(fs::exists(dir_ + ".new"));
  EXPECT_FALSE(s->Close());
  {
    RawDB raw(db_);
    EXPECT_EQ(raw.one("SELECT count(*) FROM sessions"), "1");
    // Several failed builds and one good one still make a single run.
    EXPECT_EQ(raw.one("SELECT value FROM meta WHERE key = 'run_count'"), "1");
  }
  EXPECT_EQ(base::ReadFile(root_ + "/state/snapshot.lock").value_or("?"), "");
  // Close must have let go of the lock even after the failures before it.
  auto again = acquireLock(base::Background(), dir_, 200ms, "here");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_FALSE(releaseLock(*again));
}

}  // namespace
}  // namespace internal::snapshot
