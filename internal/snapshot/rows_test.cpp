/*
 * Exercises the row side of the store against a real database in a temporary directory. Tests
 * write through Store::Write, read back through Sessions and Blocks, and look at the generation
 * directories to see that disk and rows agree after commits, rollbacks and deletions. A separate
 * SQLite connection plants damaged rows and reads the stored write time. The fixture opens a fresh
 * store for each test and supplies a clock that moves on with each reading, so stored times differ
 * without sleeping. An empty base::Error is false, which is why success is asserted with
 * ASSERT_FALSE.
 */
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "internal/snapshot/generation.h"
#include "internal/snapshot/store.h"

namespace internal::snapshot {
namespace {

namespace fs = std::filesystem;
namespace api = sdk::apitypes;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs one statement on the database outside the store.
void rawExec(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(h, 2000);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << sql << ": " << (msg ? msg : "");
  // msg stays null on success, and sqlite3_free accepts null.
  sqlite3_free(msg);
  sqlite3_close(h);
}

class RowsTest : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a string it may change.
    std::string tmpl = (fs::temp_directory_path() / "snaprows-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    dir_ = root_ + "/snapshot";
    reopen();
  }
  void TearDown() override {
    // The store is closed and dropped before the directory under it is removed.
    if (store_) (void)store_->Close();
    store_.reset();
    fs::remove_all(root_);
  }
  // Acts as a restart: the old store must close without error before the same directory is opened
  // again. In SetUp there is no store yet, so the close is skipped. clock_ is not reset, so times
  // keep growing across a reopen.
  void reopen() {
    if (store_) {
      ASSERT_FALSE(store_->Close());
    }
    Options o;
    o.HostID = "host-a";
    o.Hostname = "here";
    // Each reading is one second after the last, so two stamps differ. The start lies in 2023,
    // which GenerationsFollowTheRows expects.
    o.Now = [this] { return base::Unix(1700000000 + clock_++, 5000); };
    auto s = Open(base::Background(), dir_, o);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_ = *s;
  }
  base::Error write(const std::function<base::Error(Tx&)>& fn) { return store_->Write(base::Background(), fn); }
  Rows<Session> sessions() {
    auto r = store_->Sessions(base::Background());
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : Rows<Session>{};
  }
  Rows<Block> blocks() {
    auto r = store_->Blocks(base::Background());
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : Rows<Block>{};
  }
  std::string db() const { return dir_ + "/snapshot.db"; }

  // The ID is new at each call, so two sessions with the same position and label are still
  // different rows.
  Session session(int64_t pos, std::string label = "s") {
    Session s;
    s.ID = api::NewSessionID();
    s.Position = pos;
    s.Label = std::move(label);
    s.Layout = R"({"windows":[]})";
    return s;
  }
  // By the time PutBlock runs, sid must belong to a stored session or be zero; the foreign key
  // refuses other values.
  Block block(const api::SessionID& sid) {
    Block b;
    b.ID = api::NewBlockID();
    b.SessionID = sid;
    b.CreatorName = "terminal";
    b.Flavor = "shell";
    b.Placement = "detached";
    return b;
  }
  // A committed generation of b holding one file.
  std::shared_ptr<Generation> committedGen(const Block& b, const std::string& content) {
    // The file is written and the generation closed before a transaction of its own commits it. b
    // must already have a row, or CommitGeneration refuses.
    auto g = store_->NewGeneration(base::Background(), b.ID);
    EXPECT_TRUE(g.has_value()) << g.error().message();
    EXPECT_FALSE(sdk::fsx::WriteFile(**g, "state.json", content));
    EXPECT_FALSE((*g)->Close());
    EXPECT_FALSE(write([&](Tx& tx) -> base::Error { return tx.CommitGeneration(base::Background(), *g); }));
    return *g;
  }

  std::string root_, dir_;
  int64_t clock_ = 0;
  std::shared_ptr<Store> store_;
};

// Checks that awkward values survive the round trip: a revision beyond the signed range, bytes
// with a leading NUL, and an empty Options.
TEST_F(RowsTest, PutAndReadBack) {
  Session a = session(2, "second"), b = session(1, "first");
  b.LabelIsDefault = true;
  // Stored as -16 and turned back by the cast in parseSession.
  b.ViewRevision = 0xFFFFFFFFFFFFFFF0u;  // above the largest signed value
  b.ActiveWindowID = api::NewWindowID();
  Session c = session(2, "also second");
  Block x = block(a.ID), y = block(api::SessionID{});
  // The length is given because a C string would end at the leading NUL and leave Options empty.
  x.Options = std::string("\0\x01opts", 6);
  x.OptionsCipher = "none";
  // An Options that is present but empty must come back present; a NULL would read as nullopt and
  // fail the comparison.
  y.Options = std::string();
  ASSERT_FALSE(write([&](Tx& tx) -> base::Error {
    // Sessions go first: x names a, whose row must exist when the block is written.
    for (const auto* s : {&a, &b, &c}) JOV_CHECK_ERR(tx.PutSession(base::Background(), *s));
    JOV_CHECK_ERR(tx.PutBlock(base::Background(), x));
    return tx.PutBlock(base::Background(), y);
  }));
  auto got = sessions();
  EXPECT_TRUE(got.Damaged.empty());
  // By position, then ID text.
  std::vector<Session> want = {b, a, c};
  // a and c share position 2, so their generated IDs decide the order and the expectation has to
  // follow them.
  if (c.ID.String() < a.ID.String()) std::swap(want[1], want[2]);
  EXPECT_EQ(got.Good, want);
  auto bl = blocks().Good;
  ASSERT_EQ(bl.size(), 2u);
  std::vector<Block> wantBlocks = {x, y};
  if (y.ID.String() < x.ID.String()) std::swap(wantBlocks[0], wantBlocks[1]);
  EXPECT_EQ(bl, wantBlocks);

  // Writing a session again updates its one row.
  a.Label = "renamed";
  ASSERT_FALSE(write([&](Tx& tx) -> base::Error { return tx.PutSession(base::Background(), a); }));
  auto again = sessions().Good;
  ASSERT_EQ(again.size(), 3u);
  // One match among 3 rows shows an update in place rather than a second row for a.
  EXPECT_EQ(std::count_if(again.begin(), again.end(), [&](const Session& s) { return s.ID == a.ID; }), 1);
  for (const auto& s : again) {
    if (s.ID == a.ID) {
      EXPECT_EQ(s.Label, "renamed");
    }
  }
}

// Runs failing bodies in turn on one store. Each must hand back its exact text, unchanged by
// Write, and leave the rows as they were.
TEST_F(RowsTest, FailuresTable) {
  Session s = session(0);
  ASSERT_FALSE(write([&](Tx& tx) -> base::Error { return tx.PutSession(base::Background(), s); }));
  // Neither this block nor its session is stored, so PutBlock meets the foreign key and
  // CommitGeneration finds no block row.
  Block orphan = block(api::NewSessionID());
  struct Case {
    std::string name;
    std::function<base::Error(Tx&)> body;
    std::string want;
  } cases[] = {
      {"session without ID", [](Tx& tx) { return tx.PutSession(base::Background(), Session{}); },
       "snapshot: session has no ID"},
      {"block without ID", [](Tx& tx) { return tx.PutBlock(base::Background(), Block{}); },
       "snapshot: block has no ID"},
      {"block of a session without row", [&](Tx& tx) -> base::Error { return tx.PutBlock(base::Background(), orphan); },
       "writing block " + orphan.ID.String() + ": FOREIGN KEY constraint failed"},
      {"generation of a block without row",
       [&](Tx& tx) -> base::Error {
         // A generation can be created for a block without a row; the check comes at the commit.
         // The block has no earlier generation, so the number is 1.
         auto g = store_->NewGeneration(base::Background(), orphan.ID);
         if (!g) return g.error();
         JOV_CHECK_ERR((*g)->Close());
         return tx.CommitGeneration(base::Background(), *g);
       },
       "committing generation 1 of block " + orphan.ID.String() + ": block has no row"},
      {"unknown table",
       [](Tx& tx) { return tx.DeleteRow(base::Background(), RowError{"meta", 1, base::New("odd")}); },
       "deleting meta row 1: odd: unknown table"},
      {"unknown table, a statement in disguise",
       [](Tx& tx) {
         // DeleteRow compares the name with its two words before building any SQL, so this text
         // ends up in the message and is not run.
         return tx.DeleteRow(base::Background(), RowError{"sessions; DROP TABLE blocks", 1, base::New("x")});
       },
       "deleting sessions; DROP TABLE blocks row 1: x: unknown table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = sessions();
    EXPECT_EQ(write(c.body).message(), c.want);
    EXPECT_EQ(sessions().Good, before.Good);
    EXPECT_TRUE(blocks().Good.empty());
  }
  EXPECT_FALSE(fs::exists(store_->blockDir(orphan.ID) + "/1"));  // the refused generation went
}

// Both ways out of a failing body must undo the rows and the new directory, and leave generation 1
// as it was.
TEST_F(RowsTest, RollbackOnErrorAndOnException) {
  Session s = session(0);
  Block b = block(s.ID);
  ASSERT_FALSE(write([&](Tx& tx) -> base::Error {
    JOV_CHECK_ERR(tx.PutSession(base::Background(), s));
    return tx.PutBlock(base::Background(), b);
  }));
  auto g1 = committedGen(b, "one");
  std::string g1dir = store_->genDir(1, b.ID);
  // Reads written_at straight from the database through a read-only connection opened for each
  // call. A changed value shows that a transaction was committed in between.
  auto stamp = [&] {
    sqlite3* h = nullptr;
    sqlite3_open_v2(db().c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "SELECT value FROM meta WHERE key = 'written_at'", -1, &st, nullptr);
    std::string out = sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "";
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
  };
  std::string before = stamp();

  // A body that fails after committing a generation and deleting its block.
  std::string g2dir;
  // The body touches rows and disk before it fails. DeleteSession notes the block's directory for
  // removal, but Tx::finish ignores that note on a rollback, so generation 1 keeps its file.
  EXPECT_EQ(write([&](Tx& tx) -> base::Error {
              auto g = store_->NewGeneration(base::Background(), b.ID);
              if (!g) return g.error();
              g2dir = store_->genDir((*g)->Number(), b.ID);
              JOV_CHECK_ERR(sdk::fsx::WriteFile(**g, "state.json", "two"));
              JOV_CHECK_ERR((*g)->Close());
              JOV_CHECK_ERR(tx.CommitGeneration(base::Background(), *g));
              JOV_CHECK_ERR(tx.DeleteSession(base::Background(), s.ID));
              return base::New("broken on purpose");
            }).message(),
            "broken on purpose");
  EXPECT_EQ(g2dir, store_->genDir(2, b.ID));
  EXPECT_FALSE(fs::exists(g2dir));
  EXPECT_EQ(base::ReadFile(g1dir + "/state.json").value_or(""), "one");
  ASSERT_EQ(blocks().Good.size(), 1u);
  EXPECT_EQ(blocks().Good[0].GenerationNumber, 1);
  // Write stamps after the body has succeeded, so a failing body leaves the old value.
  EXPECT_EQ(stamp(), before);

  // The same with an exception thrown out of the body: it continues, and
  // the transaction is rolled back.
  EXPECT_THROW((void)write([&](Tx& tx) -> base::Error {
                 // No file is written this time; the directory alone shows whether the catch
                 // branch removes the generation.
                 auto g = store_->NewGeneration(base::Background(), b.ID);
                 if (!g) return g.error();
                 g2dir = store_->genDir((*g)->Number(), b.ID);
                 JOV_CHECK_ERR((*g)->Close());
                 JOV_CHECK_ERR(tx.CommitGeneration(base::Background(), *g));
                 JOV_CHECK_ERR(tx.PutSession(base::Background(), session(9)));
                 // Write rolls back and rethrows, so the exception arrives with its type
                 // unchanged.
                 throw std::runtime_error("thrown on purpose");
               }),
               std::runtime_error);
  EXPECT_EQ(g2dir, store_->genDir(2, b.ID));  // the removed generation left its number free
  EXPECT_FALSE(fs::exists(g2dir));
  // The session at position 9 was rolled back, which leaves the first one.
  EXPECT_EQ(sessions().Good.size(), 1u);
  EXPECT_EQ(blocks().Good[0].GenerationNumber, 1);
  // The store still works.
  EXPECT_FALSE(write([](Tx&) { return base::Error(); }));
  EXPECT_NE(stamp(), before);  // a write that did nothing still stamps
}

// Follows one block through three generations, a rewrite, a lost directory and the deletion of its
// session.
TEST_F(RowsTest, GenerationsFollowTheRows) {
  Session s = session(0);
  Block b = block(s.ID), c = block(s.ID);
  ASSERT_FALSE(write([&](Tx& tx) -> base::Error {
    JOV_CHECK_ERR(tx.PutSession(base::Background(), s));
    JOV_CHECK_ERR(tx.PutBlock(base::Background(), b));
    return tx.PutBlock(base::Background(), c);
  }));
  // Each commit replaces the one before it: 2 removes directory 1 and 3 removes directory 2, so
  // the last one stays.
  committedGen(b, "1");
  committedGen(b, "2");
  committedGen(b, "3");
  auto rows = blocks().Good;
  // Reads the rows afresh at each call and so sees the latest commit. An unknown ID yields an
  // empty Block.
  auto find = [&](const api::BlockID& id) {
    for (const auto& r : blocks().Good) {
      if (r.ID == id) return r;
    }
    return Block{};
  };
  Block rb = find(b.ID);
  EXPECT_EQ(rb.GenerationNumber, 3);
  EXPECT_EQ(rb.SavedAt.UTC().FormatRFC3339Nano().substr(0, 4), "2023");
  EXPECT_FALSE(fs::exists(store_->genDir(1, b.ID)));
  EXPECT_FALSE(fs::exists(store_->genDir(2, b.ID)));
  EXPECT_EQ(base::ReadFile(store_->genDir(3, b.ID) + "/state.json").value_or(""), "3");

  // Rewriting the block keeps its generation and time.
  b.Label = "relabelled";
  // b still holds GenerationNumber 0 in memory. PutBlock leaves the state columns out of its
  // statement, so the stored 3 must survive.
  ASSERT_FALSE(write([&](Tx& tx) -> base::Error { return tx.PutBlock(base::Background(), b); }));
  Block again = find(b.ID);
  EXPECT_EQ(again.Label, "relabelled");
  EXPECT_EQ(again.GenerationNumber, 3);
  EXPECT_EQ(again.SavedAt, rb.SavedAt);

  // The committed state reads back as a tree.
  auto state = store_->GenerationFS(base::Background(), b.ID);
  ASSERT_TRUE(state.has_value());
  ASSERT_TRUE(state->Found);
  EXPECT_EQ(state->FS->ReadFile("state.json").value_or(""), "3");
  // c has a row with generation 0, so nothing is found and that is no error.
  auto none = store_->GenerationFS(base::Background(), c.ID);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Found);
  // A row naming a generation whose directory went: no state, no error.
  fs::remove_all(store_->genDir(3, b.ID));
  auto gone = store_->GenerationFS(base::Background(), b.ID);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->Found);
  // A plain file at the generation's path must count as no state, just like a missing directory.
  std::ofstream(store_->genDir(3, b.ID)) << "a file, not a directory";
  gone = store_->GenerationFS(base::Background(), b.ID);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->Found);
  fs::remove(store_->genDir(3, b.ID));

  // Deleting the session takes both blocks' rows and, after the commit, their directories.
  committedGen(c, "c");
  ASSERT_TRUE(fs::exists(store_->blockDir(c.ID)));
  // b's row still names generation 3, whose directory is gone, while c's is intact. The deletion
  // must cope with both.
  ASSERT_FALSE(write([&](Tx& tx) -> base::Error { return tx.DeleteSession(base::Background(), s.ID); }));
  EXPECT_TRUE(blocks().Good.empty());
  EXPECT_TRUE(sessions().Good.empty());
  EXPECT_FALSE(fs::exists(store_->blockDir(b.ID)));
  EXPECT_FALSE(fs::exists(store_->blockDir(c.ID)));
}

// A block on its way between sessions: its row is detached from the session
// it left, which may go in the same transaction, and keeps its state until
// the session it lands in writes it again or it closes.
TEST_F(RowsTest, ADetachedBlockKeepsItsRowAndStateUntilItLandsOrCloses) {
  // Three blocks leave one session in different ways: moving lands in another, staying is deleted
  // with it, and closing is detached and later deleted.
  Session from = session(0, "from"), to = session(1, "to");
  Block moving = block(from.ID), staying = block(from.ID), closing = block(from.ID);
  moving.Label = "moving";
  moving.Placement = api::NewWindowID().String();
  moving.Options = std::string("opts");
  ASSERT_FALSE(write([&](Tx& tx) -> base::Error {
    JOV_CHECK_ERR(tx.PutSession(base::Background(), from));
    JOV_CHECK_ERR(tx.PutSession(base::Background(), to));
    for (const auto* b : {&moving, &staying, &closing}) JOV_CHECK_ERR(tx.PutBlock(base::Background(), *b));
    return base::Error();
  }));
  committedGen(moving, "moving 1");
  committedGen(staying, "staying 1");
  committedGen(closing, "closing 1");
  // nullopt marks a missing row, which this test must tell apart from a row with default fields.
  auto find = [&](const api::BlockID& id) -> std::optional<Block> {
    for (const auto& r : blocks().Good) {
      if (r.ID == id) return r;
    }
    return std::nullopt;
  };
  // Taken before the detaching but after the commit, so the later comparison covers the generation
  // and its time too.
  const Block before = *find(moving.ID);

  // Detached, and its old session deleted, in one transaction; detaching a
  // block that has no row changes nothing.
  const api::BlockID unknown = api::NewBlockID();
  // Detaching has to precede DeleteSession, which collects the blocks that still name the session:
  // staying does, moving and closing no longer do.
  ASSERT_FALSE(write([&](Tx& tx) -> base::Error {
    JOV_CHECK_ERR(tx.DetachBlock(base::Background(), moving.ID));
    JOV_CHECK_ERR(tx.DetachBlock(base::Background(), closing.ID));
    JOV_CHECK_ERR(tx.DetachBlock(base::Background(), unknown));
    return tx.DeleteSession(base::Background(), from.ID);
  }));
  auto detached = find(moving.ID);
  ASSERT_TRUE(detached) << "the detached row went with its old session";
  Block want = before;
  want.SessionID = api::SessionID{};
  EXPECT_EQ(*detached, want) << "only the session changes";
  EXPECT_FALSE(find(staying.ID)) << "a block still in the deleted session goes with it";
  EXPECT_FALSE(fs::exists(store_->blockDir(staying.ID)));
  EXPECT_FALSE(find(unknown));
  EXPECT_EQ(blocks().Good.size(), 2u);
  EXPECT_EQ(base::ReadFile(store_->genDir(1, moving.ID) + "/state.json").value_or(""), "moving 1");
  auto state = store_->GenerationFS(base::Background(), moving.ID);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->Found);

  // The sweep keeps what a detached row names; a snapshot taken in flight
  // commits onto it and replaces the older generation.
  ASSERT_FALSE(store_->Sweep(base::Background()));
  EXPECT_TRUE(fs::exists(store_->genDir(1, moving.ID)));
  EXPECT_TRUE(fs::exists(store_->genDir(1, closing.ID)));
  // CommitGeneration looks the row up by block ID alone, so a missing session does not matter:
  // generation 2 replaces 1 and directory 1 goes.
  committedGen(moving, "moving 2");
  EXPECT_EQ(find(moving.ID)->GenerationNumber, 2);
  EXPECT_TRUE(find(moving.ID)->SessionID.IsZero());
  EXPECT_FALSE(fs::exists(store_->genDir(1, moving.ID)));

  // A restart reads it back as a row of no session.
  reopen();
  // The stored NULL must read as a zero session ID after the reopen, not as a damaged row.
  detached = find(moving.ID);
  ASSERT_TRUE(detached);
  EXPECT_TRUE(detached->SessionID.IsZero());
  EXPECT_EQ(detached->GenerationNumber, 2);
  // Kept to show that landing rewrites the row without restamping its state.
  const base::Time savedAt = detached->SavedAt;

  // Landing: the new session's write names it and keeps its state; closing
  // in flight: its row and directory go.
  Block landed = moving;
  // landed is copied from moving, whose GenerationNumber in memory is 0, yet the stored row is
  // expected to keep 2.
  landed.SessionID = to.ID;
  landed.Placement = "detached";
  ASSERT_FALSE(write([&](Tx& tx) -> base::Error {
    JOV_CHECK_ERR(tx.PutBlock(base::Background(), landed));
    // Deletion goes by block ID, so closing needs no session for it.
    return tx.DeleteBlock(base::Background(), closing.ID);
  }));
  auto back = find(moving.ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SessionID, to.ID);
  EXPECT_EQ(back->Placement, "detached");
  EXPECT_EQ(back->GenerationNumber, 2);
  EXPECT_EQ(back->SavedAt, savedAt);
  EXPECT_EQ(base::ReadFile(store_->genDir(2, moving.ID) + "/state.json").value_or(""), "moving 2");
  EXPECT_FALSE(find(closing.ID));
  EXPECT_FALSE(fs::exists(store_->blockDir(closing.ID)));
  // From now on it goes with the session it landed in.
  ASSERT_FALSE(write([&](Tx& tx) -> base::Error { return tx.DeleteSession(base::Background(), to.ID); }));
  // The row now names the session it landed in, so DeleteSession finds it and notes its directory
  // for removal.
  EXPECT_TRUE(blocks().Good.empty());
  EXPECT_FALSE(fs::exists(store_->blockDir(moving.ID)));
}

// Plants one broken row at a time next to a good session and block, checks how it is reported,
// then removes it through DeleteRow.
TEST_F(RowsTest, DamagedRowsAreReportedBesideTheGoodOnes) {
  Session good = session(0);
  Block gb = block(good.ID);
  ASSERT_FALSE(write([&](Tx& tx) -> base::Error {
    JOV_CHECK_ERR(tx.PutSession(base::Background(), good));
    return tx.PutBlock(base::Background(), gb);
  }));
  // One pair of IDs serves the cases in turn, because each planted row is deleted before the next.
  // Put in the wrong table, they also supply IDs with the wrong prefix.
  std::string sid = api::NewSessionID().String(), bid = api::NewBlockID().String();
  // Values such as 1.5 and 1e30 have no 64-bit integer form, so SQLite keeps them as reals, whose
  // text parseInt refuses.
  struct Case {
    std::string sql;
    std::string table;
    std::string cause;  // its start
  } cases[] = {
      {"INSERT INTO sessions (id, position, layout) VALUES ('" + sid + "', 'first', '')", "sessions", "position: "},
      {"INSERT INTO sessions (id, position, layout) VALUES ('" + sid + "', 1.5, '')", "sessions", "position: "},
      {"INSERT INTO sessions (id, position, label_is_default, layout) VALUES ('" + sid + "', 1, 'yes', '')",
       "sessions", "label_is_default: "},
      {"INSERT INTO sessions (id, position, revision, layout) VALUES ('" + sid + "', 1, 'r', '')", "sessions",
       "revision: "},
      {"INSERT INTO sessions (id, position, active_window_id, layout) VALUES ('" + sid + "', 1, '" + bid + "', '')",
       "sessions", "window ID must start with \"window:\""},
      {"INSERT INTO sessions (id, position, layout) VALUES ('" + bid + "', 1, '')", "sessions",
       "session ID must start with \"session:\""},
      {"INSERT INTO sessions (id, position, layout) VALUES (NULL, 1, '')", "sessions",
       "session ID must start with \"session:\": \"\""},
      {"INSERT INTO blocks (id, state_gen) VALUES ('" + bid + "', -1)", "blocks", "state_gen -1 is negative"},
      {"INSERT INTO blocks (id, state_gen) VALUES ('" + bid + "', 1e30)", "blocks", "state_gen: "},
      {"INSERT INTO blocks (id, state_gen) VALUES ('" + bid + "', '123456789012345678901234567890')", "blocks",
       "state_gen: "},
      {"INSERT INTO blocks (id, state_gen) VALUES ('" + bid + "', 'x')", "blocks", "state_gen: "},
      {"INSERT INTO blocks (id) VALUES ('" + sid + "')", "blocks", "block ID must start with \"block:\""},
      {"INSERT INTO blocks (id, session_id) VALUES ('" + bid + "', 'session:nope')", "blocks",
       "invalid session ID UUID: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    rawExec(db(), "PRAGMA foreign_keys=OFF; " + c.sql);
    auto ss = sessions();
    auto bs = blocks();
    // The damaged row must not cost the good session or the good block.
    EXPECT_EQ(ss.Good.size(), 1u);
    EXPECT_EQ(bs.Good.size(), 1u);
    const auto& damaged = c.table == "sessions" ? ss.Damaged : bs.Damaged;
    ASSERT_EQ(damaged.size(), 1u);
    EXPECT_EQ(damaged[0].Table, c.table);
    EXPECT_THAT(damaged[0].Err.message(), StartsWith(c.cause));
    EXPECT_EQ(damaged[0].message(), fmt::format("{} row {}: {}", c.table, damaged[0].RowID, damaged[0].Err));
    // The wrapped error still leads to its cause, so a caller can test for it with base::Is.
    EXPECT_TRUE(base::Is(damaged[0].error(), damaged[0].Err));
    // The saver drops it in its next write.
    ASSERT_FALSE(write([&](Tx& tx) -> base::Error { return tx.DeleteRow(base::Background(), damaged[0]); }));
    // DeleteRow goes by rowid, so it also works for the row whose id is NULL. Empty lists leave
    // the tables ready for the next case.
    EXPECT_TRUE(sessions().Damaged.empty());
    EXPECT_TRUE(blocks().Damaged.empty());
  }

  // Odd but readable values.
  rawExec(db(), "INSERT INTO sessions (id, position, label, label_is_default, revision, layout) VALUES ('" + sid +
                    "', '+7', NULL, 'TRUE', NULL, '')");
  rawExec(db(), "INSERT INTO blocks (id, state_gen, state_written_at, options) VALUES ('" + bid +
                    "', '1e3', 'not a time', NULL)");
  auto ss = sessions();
  ASSERT_EQ(ss.Good.size(), 2u);
  // Good[1] is the planted session, as position 7 sorts after 0. Its NULL label and revision do
  // not damage the row.
  EXPECT_EQ(ss.Good[1].Position, 7);
  EXPECT_TRUE(ss.Good[1].LabelIsDefault);
  EXPECT_EQ(ss.Good[1].ViewRevision, 0u);
  EXPECT_EQ(ss.Good[1].Layout, "");
  auto bs = blocks();
  ASSERT_EQ(bs.Good.size(), 2u);
  // Blocks come sorted by ID text, so the planted one can be in either place and is picked out by
  // its ID.
  for (const auto& b : bs.Good) {
    if (b.ID.String() != bid) continue;
    EXPECT_EQ(b.GenerationNumber, 1000);  // SQLite's integer affinity made "1e3" the number 1000
    // An unreadable time is dropped quietly, unlike an unreadable number, which damages the row.
    EXPECT_TRUE(b.SavedAt.IsZero());
    EXPECT_FALSE(b.Options.has_value());
    EXPECT_TRUE(b.SessionID.IsZero());
  }
}

// Calls the parsers without a database, so they see exact texts and NULLs that SQLite's column
// types could otherwise convert.
TEST_F(RowsTest, ParseRowTables) {
  std::string sid = api::NewSessionID().String(), wid = api::NewWindowID().String();
  // Two of the positions mark the range: the smallest int64_t is accepted, while one above the
  // largest is reported as out of range and not as bad syntax.
  struct Case {
    std::vector<Column> cols;
    std::string err;  // empty: accepted
  } cases[] = {
      {{sid, "1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, ""},
      {{sid, "-9223372036854775808", "l", "f", "-1", wid, "{}"}, ""},
      {{sid, "9223372036854775808", "l", "f", "-1", wid, "{}"}, "position: parsing \"9223372036854775808\": value out of range"},
      {{sid, std::nullopt, "l", "f", "-1", wid, "{}"}, "position: value is null"},
      {{sid, "1", "l", "yes", "-1", wid, "{}"}, "label_is_default: parsing \"yes\": invalid syntax"},
      {{sid, "1", "l", "1", "0x10", wid, "{}"}, "revision: parsing \"0x10\": invalid syntax"},
      {{sid, "1", "l", "1", "1", "", "{}"}, "window ID must start with \"window:\": \"\""},
      {{std::nullopt, "1", "l", "1", "1", wid, "{}"}, "session ID must start with \"session:\": \"\""},
  };
  for (const auto& c : cases) {
    // c is const here, so this goes through the copying overload.
    auto r = parseSession(c.cols);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  for (std::string t : {"1", "t", "T", "true", "True", "TRUE"}) {
    // The braced list makes a temporary, so this goes through the moving overload.
    auto r = parseSession({sid, "1", "", t, std::nullopt, std::nullopt, ""});
    ASSERT_TRUE(r.has_value()) << t;
    EXPECT_TRUE(r->LabelIsDefault) << t;
  }
  for (std::string f : {"0", "f", "F", "false", "False", "FALSE"}) {
    auto r = parseSession({sid, "1", "", f, "1", std::nullopt, ""});
    ASSERT_TRUE(r.has_value()) << f;
    EXPECT_FALSE(r->LabelIsDefault) << f;
  }
  // A signed -1 has its 64 bits set, which makes it the largest unsigned revision.
  auto r = parseSession({sid, "1", "", "0", "-1", std::nullopt, ""});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ViewRevision, 0xFFFFFFFFFFFFFFFFu);
  // No columns at all fail the count check before anything is indexed. Eleven NULLs pass that
  // check and fail at the block ID.
  EXPECT_FALSE(parseSession({}).has_value());
  EXPECT_FALSE(parseBlock(std::vector<Column>(11)).has_value());
}

// A nested call must return an error rather than wait for the write it is in. The outer
// transaction still commits, and the refused Close leaves the store open for the write that
// follows.
TEST_F(RowsTest, ReenteringTheStoreFailsAtOnce) {
  std::vector<std::string> got;
  ASSERT_FALSE(write([&](Tx&) -> base::Error {
    // The inner body is not run, because reentered answers before the lock is tried.
    got.push_back(write([](Tx&) { return base::Error(); }).message());
    got.push_back(store_->Sweep(base::Background()).message());
    got.push_back(store_->Close().message());
    return base::Error();
  }));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "snapshot: Write called inside a write transaction of the same store",
                     "snapshot: Sweep called inside a write transaction of the same store",
                     "snapshot: Close called inside a write transaction of the same store",
                 }));
  // Reads are no trouble inside a write.
  ASSERT_FALSE(write([&](Tx&) -> base::Error {
    // Sessions makes no reentered check, so it must succeed while this thread's write transaction
    // is open.
    auto s = store_->Sessions(base::Background());
    return s ? base::Error() : s.error();
  }));
}

// The body reports success after cancelling, so the refusal has to come from Write itself.
TEST_F(RowsTest, ContextEndedBeforeTheCommitRollsBack) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error err = store_->Write(ctx, [&, c = cancel](Tx& tx) -> base::Error {
    JOV_CHECK_ERR(tx.PutSession(base::Background(), session(1)));
    // Cancelled after the row is written, so there is something to roll back.
    c();
    return base::Error();
  });
  // The prefix shows that the transaction got as far as the commit step. The empty list below
  // shows that the rollback worked although the context had ended.
  EXPECT_EQ(err.message(), "committing snapshot transaction: context canceled");
  EXPECT_TRUE(sessions().Good.empty());
}

// The mark holds for one run. The first reopen finds the "1" written here; the second run closes
// without calling SetCleanShutdown, so the next open reports it as not clean.
TEST_F(RowsTest, CleanShutdownIsRecorded) {
  ASSERT_FALSE(write([](Tx& tx) { return tx.SetCleanShutdown(base::Background(), true); }));
  reopen();
  EXPECT_TRUE(store_->LastRun().first.CleanShutdown);
  reopen();
  EXPECT_FALSE(store_->LastRun().first.CleanShutdown);
}

}  // namespace
}  // namespace internal::snapshot
