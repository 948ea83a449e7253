// Damaged stores: what Salvage reads back of one, the empty database that
// is damage beside saved block state, and a file changed under an open store.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "internal/session/restore.h"
#include "internal/snapshot/store.h"

namespace internal::snapshot {
namespace {

namespace fs = std::filesystem;
namespace api = sdk::apitypes;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Pages are numbered from 1, so page n starts at byte (n - 1) * kPage; page 3, for one, covers
// bytes 8192 to 12287. The helpers and the cases that cut files rest on the database using this
// page size.
constexpr size_t kPage = 4096;

// A file that cannot be read gives a marker instead of failing, so a before-and-after comparison
// also holds for a log that is absent both times, and a test can tell absent from empty.
std::string bytesOf(const std::string& path) {
  auto data = base::ReadFile(path);
  return data ? *data : std::string("<missing>");
}

// Rows a query on a database gives, up to the first that fails.
std::vector<std::string> column(const std::string& db, const std::string& sql) {
  // A failed open or prepare gives an empty list, and a failing step ends it early, so callers
  // that need the full answer check what they got.
  std::vector<std::string> out;
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(st, 0);
        // SQL NULL comes back as a null pointer, which std::string cannot be built from; it is
        // recorded as an empty string.
        out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
    }
    // After a failed prepare st is still null, and finalizing null does nothing. The statement has
    // to go before the connection, or sqlite3_close refuses with SQLITE_BUSY.
    sqlite3_finalize(st);
  }
  sqlite3_close(c);
  return out;
}

class SalvageTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "salvage-XXXXXX").string();
    // mkdtemp writes the chosen name into tmpl itself, hence the mutable copy. Only root_ exists
    // after this; dir_ and db_ are just paths until a test or Open makes them.
    root_ = ::mkdtemp(tmpl.data());
    dir_ = root_ + "/snapshot";
    db_ = dir_ + "/snapshot.db";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Options opts() {
    Options o;
    o.HostID = "host-a";
    o.Build = "build-1";
    o.LockTimeout = 200ms;
    o.Hostname = "here";
    return o;
  }
  // A stopped server's store of n sessions, each with a record long enough
  // that a leaf page holds only a few, and one block with generation 2.
  void makeStore(int n) {
    auto s = Open(base::Background(), dir_, opts());
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_FALSE((*s)->Write(base::Background(), [&](Tx& tx) -> base::Error {
      for (int i = 0; i < n; ++i) {
        Session row;
        row.ID = api::NewSessionID();
        row.Position = i;
        row.Label = "s" + std::to_string(i + 1);
        // The layout comes to 1510 bytes, so two rows fit in a 4096-byte page and three do not.
        // Twelve sessions therefore spread over at least six leaves, and losing one leaf loses one
        // or two labels.
        row.Layout = "{\"pad\":\"" + std::string(1500, 'a' + i % 26) + "\"}";
        JOV_CHECK_ERR(tx.PutSession(base::Background(), row));
        Block b;
        b.ID = api::NewBlockID();
        b.SessionID = row.ID;
        b.Flavor = "shell";
        JOV_CHECK_ERR(tx.PutBlock(base::Background(), b));
        // These copies are what the tests compare salvaged rows with. They are in Position order,
        // so index 0 is the session labelled s1.
        sessions_.push_back(row);
        blocks_.push_back(b);
      }
      return {};
    }));
    ASSERT_FALSE((*s)->Close());
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // The generation is set straight in the rows, with no state directory made for it. The
    // checkpoint then moves everything from the log into snapshot.db and empties the log;
    // otherwise leaves() could miss rows, and a page spoiled in the file could still be read from
    // the log.
    ASSERT_EQ(sqlite3_exec(c, "UPDATE blocks SET state_gen = 2; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(c);
  }
  // The leaf page of the sessions table each session's row is on, by label.
  std::map<std::string, int64_t> leaves() {
    std::map<std::string, int64_t> out;
    const std::string bytes = bytesOf(db_);
    // dbstat gives the page numbers, and a session is placed by finding its ID's text in the raw
    // page. Filtering on the table's own leaves matters, since index pages can hold the same IDs.
    for (const auto& p : column(db_, "SELECT pageno FROM dbstat WHERE name = 'sessions' AND pagetype = 'leaf'")) {
      const int64_t page = std::stoll(p);
      const std::string text = bytes.substr(static_cast<size_t>(page - 1) * kPage, kPage);
      for (const auto& s : sessions_) {
        if (text.find(s.ID.String()) != std::string::npos) out[s.Label] = page;
      }
    }
    return out;
  }
  void zero(int64_t page) {
    int fd = ::open(db_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // A b-tree page begins with a type byte, and 0 is not a valid type, so SQLite reports
    // corruption when it reaches this page. The file keeps its length and the other pages their
    // offsets.
    const std::string zeros(kPage, '\0');
    ASSERT_EQ(::pwrite(fd, zeros.data(), kPage, static_cast<off_t>((page - 1) * kPage)), ssize_t(kPage));
    ::close(fd);
  }

  std::string root_, dir_, db_;
  std::vector<Session> sessions_;
  std::vector<Block> blocks_;
};

TEST_F(SalvageTest, ReadsEveryRowThatStillReadsAndLeavesTheFileAsItIs) {
  struct damage {
    const char* name;
    // Spoils the store; gives the labels that can no longer come back.
    std::function<std::set<std::string>(SalvageTest&, const std::map<std::string, int64_t>& leafOf)> spoil;
  };
  const std::vector<damage> cases = {
      {"none", [](SalvageTest&, const std::map<std::string, int64_t>&) { return std::set<std::string>{}; }},
      {"a leaf in the middle zeroed, with every index",
       [](SalvageTest& t, const std::map<std::string, int64_t>& leafOf) {
         std::set<std::string> lost;
         for (const auto& [label, leaf] : leafOf) {
           // Every label that shares the leaf with s5 goes with it, not just s5.
           if (leaf == leafOf.at("s5")) lost.insert(label);
         }
         t.zero(leafOf.at("s5"));
         // The list is complete before the loop zeroes its first page, so the query never walks
         // pages the loop has spoiled. These are the indexes SQLite makes for key constraints; the
         // salvage scan goes by rowid and must get by without them.
         for (const auto& p : column(t.db_, "SELECT pageno FROM dbstat WHERE name LIKE 'sqlite_autoindex_%'")) {
           t.zero(std::stoll(p));
         }
         return lost;
       }},
      {"two leaves zeroed, the first and one near the end",
       [](SalvageTest& t, const std::map<std::string, int64_t>& leafOf) {
         std::set<std::string> lost;
         for (const auto& [label, leaf] : leafOf) {
           if (leaf == leafOf.at("s1") || leaf == leafOf.at("s10")) lost.insert(label);
         }
         // The scan fails at its very first row and again later, so it has to resume twice. If s1
         // and s2 share the leaf as rowids 1 and 2, resumeFrom fails at 2, reads at 4, then tries
         // 3, which reads, and goes on from there.
         t.zero(leafOf.at("s1"));
         t.zero(leafOf.at("s10"));
         return lost;
       }},
      {"cut short at a leaf",
       [](SalvageTest& t, const std::map<std::string, int64_t>& leafOf) {
         // Loss goes by page number, not by rowid: the cut keeps pages 1 to from - 1. With s7 on
         // page 15, 14 pages or 57344 bytes remain.
         const int64_t from = leafOf.at("s7");
         std::set<std::string> lost;
         for (const auto& [label, leaf] : leafOf) {
           if (leaf >= from) lost.insert(label);
         }
         fs::resize_file(t.db_, static_cast<uintmax_t>(from - 1) * kPage);
         return lost;
       }},
      {"emptied",
       [](SalvageTest& t, const std::map<std::string, int64_t>& leafOf) {
         fs::resize_file(t.db_, 0);
         std::set<std::string> lost;
         for (const auto& [label, _] : leafOf) lost.insert(label);
         return lost;
       }},
      {"not a database",
       [](SalvageTest& t, const std::map<std::string, int64_t>& leafOf) {
         std::ofstream f(t.db_, std::ios::binary | std::ios::trunc);
         // The fixed seed gives the same two pages of noise on each run.
         std::mt19937 rng(7);
         for (int i = 0; i < 8192; ++i) f.put(char(rng()));
         std::set<std::string> lost;
         for (const auto& [label, _] : leafOf) lost.insert(label);
         return lost;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // makeStore appends to both lists, so rows of the case before would otherwise be expected too.
    sessions_.clear();
    blocks_.clear();
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::create_directories(root_);
    makeStore(12);
    const auto leafOf = leaves();
    ASSERT_EQ(leafOf.size(), 12u);
    // Strictly rising pages show that the three labels are on different leaves, which the cases
    // that name them count on.
    ASSERT_LT(leafOf.at("s1"), leafOf.at("s5"));
    ASSERT_LT(leafOf.at("s5"), leafOf.at("s10"));
    const std::set<std::string> lost = c.spoil(*this, leafOf);
    // Taken after the spoiling and before Salvage, so the comparisons at the end show what Salvage
    // and the calls on its store did to the files.
    const std::string spoiled = bytesOf(db_), log = bytesOf(db_ + "-wal");
    auto s = Salvage(base::Background(), dir_, opts(), base::Errorf("{}: test", ErrDamaged));
    ASSERT_TRUE(s) << s.error().message();
    // The state of a block, where its row says it is.
    const std::string state = (*s)->genDir(2, blocks_[1].ID);
    // Made only after Salvage returned; GenerationFS below is expected to find it through the
    // generation 2 that the block's row carries.
    fs::create_directories(state);
    EXPECT_TRUE(base::Is((*s)->Damaged(), ErrDamaged));
    auto got = (*s)->Sessions(base::Background());
    ASSERT_TRUE(got);
    std::vector<Session> want;
    for (const auto& row : sessions_) {
      if (!lost.contains(row.Label)) want.push_back(row);
    }
    // Exact equality checks three things: no surviving row is missed, no lost one turns up, and
    // the order is by Position.
    EXPECT_EQ(got->Good, want);
    auto blocks = (*s)->Blocks(base::Background());
    ASSERT_TRUE(blocks);
    // The cases track lost sessions only, and a spoiled page may hold block rows as well, so
    // blocks are counted just where nothing was lost.
    if (lost.empty()) {
      EXPECT_EQ(blocks->Good.size(), 12u);
      auto saved = (*s)->GenerationFS(base::Background(), blocks_[1].ID);
      ASSERT_TRUE(saved) << saved.error().message();
      EXPECT_TRUE(saved->Found);
    }
    // Read only, and the file stays as it was.
    EXPECT_TRUE((*s)->Write(base::Background(), [](Tx&) { return base::Error(); }));
    // Here false means failure, as a result without a value; Write and Sweep give an error, which
    // is true when they fail. All three must refuse.
    EXPECT_FALSE((*s)->NewGeneration(base::Background(), blocks_[0].ID));
    EXPECT_TRUE((*s)->Sweep(base::Background()));
    EXPECT_FALSE((*s)->Close());
    EXPECT_EQ(bytesOf(db_), spoiled);
    EXPECT_EQ(bytesOf(db_ + "-wal"), log);
    EXPECT_TRUE(fs::exists(state));
  }
}

// An empty snapshot.db is what SQLite takes for a new database. Beside saved
// block state it was a store that lost its contents.
TEST_F(SalvageTest, AnEmptyDatabaseBesideBlockStateIsDamage) {
  struct emptied {
    const char* name;
    std::function<void(const std::string& dir)> beside;
    bool damage;
  };
  const std::vector<emptied> cases = {
      {"alone", [](const std::string&) {}, false},
      {"beside an empty blocks directory", [](const std::string& d) { fs::create_directories(d + "/blocks"); },
       false},
      {"beside a block's state",
       [](const std::string& d) { fs::create_directories(d + "/blocks/0190a9a0-0000-7000-8000-000000000001/3"); },
       true},
      {"beside a stray file in blocks",
       [](const std::string& d) {
         // The entry need not look like a block's directory: anything in blocks makes the empty
         // database count as damage.
         fs::create_directories(d + "/blocks");
         std::ofstream(d + "/blocks/stray") << "x";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    // If open fails, close(-1) returns -1, so the one assertion covers both calls.
    ASSERT_EQ(::close(::open(db_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)), 0);
    c.beside(dir_);
    auto s = Open(base::Background(), dir_, opts());
    if (c.damage) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(base::Is(s.error(), ErrDamaged)) << s.error().message();
      EXPECT_TRUE(IsDamage(s.error()));
      EXPECT_THAT(s.error().message(),
                  HasSubstr(db_ + " is empty, but the saved state of its blocks is still in " + dir_ + "/blocks"));
      // Refusing must come before SQLite writes a schema into the file, which would hide that it
      // was found empty.
      EXPECT_EQ(fs::file_size(db_), 0u);
      EXPECT_FALSE(fs::is_empty(dir_ + "/blocks"));
    } else {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ((*s)->RunNumber(), 1u);
      EXPECT_FALSE((*s)->Close());
      EXPECT_EQ(column(db_, "SELECT value FROM meta WHERE key = 'run_count'"), std::vector<std::string>{"1"});
    }
  }
}

// snapshot.db changed under an open store: the write that finds it so fails
// as damage and writes nothing, and closing unchanged leaves the log as it is.
TEST_F(SalvageTest, AFileChangedUnderAnOpenStoreIsDamage) {
  struct change {
    const char* name;
    std::function<void(const std::string& db)> apply;
    const char* says;
  };
  const std::vector<change> cases = {
      {"cut short", [](const std::string& db) { fs::resize_file(db, kPage); }, "shrank from "},
      {"removed", [](const std::string& db) { fs::remove(db); }, "was removed while the server had it open"},
      {"replaced",
       [](const std::string& db) {
         // The replacement has the same bytes and length but is another file, so comparing
         // contents or size could not reveal it.
         fs::copy_file(db, db + ".other");
         fs::rename(db + ".other", db);
       },
       "was replaced while the server had it open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::create_directories(root_);
    sessions_.clear();
    blocks_.clear();
    makeStore(4);
    auto s = Open(base::Background(), dir_, opts());
    ASSERT_TRUE(s) << s.error().message();
    Session row = sessions_[0];
    row.Label = "renamed";
    // This write leaves something in the log, so the later checks compare a real log and not two
    // absent ones.
    ASSERT_FALSE((*s)->Write(base::Background(), [&](Tx& tx) { return tx.PutSession(base::Background(), row); }));
    c.apply(db_);
    // In the removed case db holds the missing marker, so the last comparison also shows that
    // nothing created the file again.
    const std::string db = bytesOf(db_), log = bytesOf(db_ + "-wal");
    ASSERT_NE(log, "<missing>");
    row.Label = "again";
    base::Error err = (*s)->Write(base::Background(), [&](Tx& tx) { return tx.PutSession(base::Background(), row); });
    ASSERT_TRUE(err);
    EXPECT_TRUE(IsDamage(err)) << err.message();
    EXPECT_THAT(err.message(), HasSubstr(c.says));
    EXPECT_TRUE((*s)->Sweep(base::Background()));
    // An ordinary close of the last SQLite connection folds the log into the database and deletes
    // it, which would alter both files compared below.
    EXPECT_FALSE((*s)->CloseUnchanged());
    EXPECT_EQ(bytesOf(db_), db);
    EXPECT_EQ(bytesOf(db_ + "-wal"), log);
  }
}

}  // namespace
}  // namespace internal::snapshot
