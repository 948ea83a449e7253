/*
 * Exercises block-state generations and the store's sweep against a real directory and database. A
 * fixture opens a store in a fresh temporary directory, and its helpers make rows, generations and
 * commits that the tests check through the store's readers and the directories on disk. Crash and
 * disk-full cases run this same program again as a child, which is told by environment variables
 * what to do to the parent's closed store; the parent then reopens it and looks at what survived.
 * The last test plays random writes against an in-memory model. An Error converts to true when
 * there is one, so EXPECT_FALSE around a call means it must succeed.
 */
#include "internal/snapshot/generation.h"

#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "internal/snapshot/sqlite.h"
#include "internal/snapshot/store.h"

// POSIX leaves it to the program to declare environ; spawnGenChild copies the child's environment
// from it.
extern char** environ;

namespace internal::snapshot {
namespace {

namespace fs = std::filesystem;
namespace api = sdk::apitypes;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The generation numbers on disk under a block directory, files included.
std::vector<std::string> entriesOf(const std::string& dir) {
  // With an error code the iterator of an unreadable or missing directory is simply at its end, so
  // an empty result can also mean that there is no directory. Iteration order is unspecified,
  // hence the sort, which goes by text: "10" comes before "2".
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test its own store below a temporary root. Beside the store lies an empty directory,
// sentinel, which tests use as the target of planted symbolic links; anything written through such
// a link lands there and fails TearDown.
class GenTest : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so the template has to be a modifiable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "snapgen-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    dir_ = root_ + "/snapshot";
    fs::create_directory(root_ + "/sentinel");
    reopen();
  }
  void TearDown() override {
    // The observer goes first: it holds references to locals of a test body that has already
    // returned, perhaps early through a failed ASSERT, and closing the store must not reach it.
    detail::SetDiskObserver(nullptr);
    if (store_) (void)store_->Close();
    store_.reset();
    EXPECT_TRUE(entriesOf(root_ + "/sentinel").empty());
    fs::remove_all(root_);
  }
  // Each call starts a new run of the store on the same directory, and the run number counts
  // these. An open store is closed first, so its run ends cleanly. A failed ASSERT returns only
  // from this function; the test that called it goes on.
  void reopen() {
    if (store_) {
      ASSERT_FALSE(store_->Close());
    }
    store_.reset();
    Options o;
    o.HostID = "host-a";
    o.Hostname = "here";
    auto s = Open(base::Background(), dir_, o);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_ = *s;
  }
  base::Error write(const std::function<base::Error(Tx&)>& fn) { return store_->Write(base::Background(), fn); }
  // A session with one block row.
  api::BlockID putBlock() {
    // The session is put before the block in the same write, because a block whose session has no
    // row is refused. Both IDs are new, so every call adds one session with one block and no
    // committed generation.
    Session s;
    s.ID = api::NewSessionID();
    Block b;
    b.ID = api::NewBlockID();
    b.SessionID = s.ID;
    EXPECT_FALSE(write([&](Tx& tx) -> base::Error {
      JOV_CHECK_ERR(tx.PutSession(base::Background(), s));
      return tx.PutBlock(base::Background(), b);
    }));
    return b.ID;
  }
  std::shared_ptr<Generation> newGen(const api::BlockID& id) {
    auto g = store_->NewGeneration(base::Background(), id);
    EXPECT_TRUE(g.has_value()) << g.error().message();
    return g ? *g : nullptr;
  }
  // Commits in a write of its own, so an error from CommitGeneration also fails the transaction.
  base::Error commit(const std::shared_ptr<Generation>& g) {
    return write([&](Tx& tx) { return tx.CommitGeneration(base::Background(), g); });
  }
  // Gives -1 when the block is not among the good rows; a row that never had a generation
  // committed gives 0.
  int64_t committedNumber(const api::BlockID& id) {
    auto rows = store_->Blocks(base::Background());
    EXPECT_TRUE(rows.has_value());
    for (const auto& b : rows->Good) {
      if (b.ID == id) return b.GenerationNumber;
    }
    return -1;
  }

  std::string root_, dir_;
  std::shared_ptr<Store> store_;
};

TEST(ParseGenTest, Table) {
  // The largest int64_t is accepted, and one more must be refused instead of wrapping. Each number
  // has just one accepted spelling, so "07" and "+7" do not count as 7. A refused name comes with
  // the number 0.
  struct Case {
    const char* name;
    int64_t n;
    bool ok;
  } cases[] = {
      {"7", 7, true},        {"1", 1, true},   {"9223372036854775807", 9223372036854775807, true},
      {"0", 0, false},       {"-1", 0, false}, {"07", 0, false},
      {"+7", 0, false},      {"7a", 0, false}, {"", 0, false},
      {"9223372036854775808", 0, false},       {" 7", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseGen(c.name), std::make_pair(c.n, c.ok)) << c.name;
}

// A new number is one above the highest of the committed number and what is on disk. With 2
// committed and directories 3 and 4 lying about, the next is 5; once the whole block directory is
// gone only the row's 2 counts, and the next is 3. No row is needed to begin a generation.
TEST_F(GenTest, NumbersSkipWhatIsOnDisk) {
  api::BlockID none = api::NewBlockID();
  auto g = newGen(none);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Number(), 1);
  EXPECT_EQ(g->BlockID(), none);
  // Only the owner may enter a generation's directory: mode 0700.
  EXPECT_EQ(fs::status(store_->genDir(1, none)).permissions() & fs::perms::all, fs::perms::owner_all);
  // A second one while the first lives takes the next number.
  auto g2 = newGen(none);
  EXPECT_EQ(g2->Number(), 2);
  EXPECT_FALSE(g->Abandon());
  EXPECT_FALSE(g2->Abandon());

  api::BlockID id = putBlock();
  auto c1 = newGen(id);
  ASSERT_FALSE(c1->Close());
  ASSERT_FALSE(commit(c1));
  auto c2 = newGen(id);
  ASSERT_FALSE(c2->Close());
  ASSERT_FALSE(commit(c2));
  ASSERT_EQ(committedNumber(id), 2);
  fs::create_directory(store_->genDir(3, id));
  fs::create_directory(store_->genDir(4, id));
  auto g5 = newGen(id);
  EXPECT_EQ(g5->Number(), 5);
  EXPECT_FALSE(g5->Abandon());
  EXPECT_FALSE(fs::exists(store_->genDir(5, id)));

  // The block directory swept away meanwhile is made again.
  fs::remove_all(store_->blockDir(id));
  auto again = newGen(id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Number(), 3);
  EXPECT_FALSE(again->Abandon());
}

// Takes generations through each wrong order of calls. A refused commit finishes the generation
// and deletes its directory, while a generation that is already committed keeps its directory
// whatever is called on it afterwards.
TEST_F(GenTest, LifecycleTable) {
  api::BlockID id = putBlock();
  std::string prefix = "snapshot: generation ";

  // Files left open: the seal records it and a commit refuses it.
  auto g = newGen(id);
  auto f = g->Create("state.json");
  ASSERT_TRUE(f.has_value());
  // The number at the end is the count of files still open, here the one writer f.
  EXPECT_EQ(g->Close().message(), "generation closed with files still open: 1");
  EXPECT_TRUE(base::Is(g->Close(), errOpenFiles));  // the first result again
  EXPECT_EQ(commit(g).message(), fmt::format("snapshot: generation {} of block {} failed: generation closed with "
                                             "files still open: 1",
                                             g->Number(), id.String()));
  EXPECT_FALSE(fs::exists(store_->genDir(g->Number(), id)));
  // The directory was deleted by the refused commit, but the writer still holds its open
  // descriptor, so its own close succeeds.
  EXPECT_FALSE((*f)->Close());

  // Never closed; committed twice; created after close; closed after commit.
  g = newGen(id);
  auto f1 = g->Create("a");
  ASSERT_TRUE(f1.has_value());
  ASSERT_TRUE((*f1)->Write("x").has_value());
  EXPECT_FALSE((*f1)->Close());
  // The second close is an error of the writer alone; the commit below still fails for the missing
  // seal and not for this.
  base::Error twice = (*f1)->Close();
  EXPECT_EQ(twice.message(), "close a: file already closed");
  base::Error err = commit(g);
  EXPECT_EQ(err.message(), prefix + std::to_string(g->Number()) + " of block " + id.String() +
                               ": generation is not closed");
  EXPECT_TRUE(base::Is(err, errGenerationNotClosed));
  EXPECT_FALSE(fs::exists(store_->genDir(g->Number(), id)));  // a refused claim removes it
  // The refused commit has already finished the generation, so a late Close reports that and seals
  // nothing.
  EXPECT_EQ(g->Close(), base::Error(errGenerationFinished));

  g = newGen(id);
  ASSERT_TRUE(sdk::fsx::WriteFile(*g, "a", "x") == base::Error());
  ASSERT_FALSE(g->Close());  // the open count went down once per file
  auto late = g->Create("b");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "create b: generation is closed");
  EXPECT_TRUE(base::Is(late.error(), errGenerationClosed));
  ASSERT_FALSE(commit(g));
  err = commit(g);
  EXPECT_TRUE(base::Is(err, errGenerationFinished));
  EXPECT_TRUE(fs::exists(store_->genDir(g->Number(), id)));  // already committed: not removed
  EXPECT_FALSE(g->Abandon());                                // does nothing
  EXPECT_TRUE(fs::exists(store_->genDir(g->Number(), id)));

  // A writer dropped without its Close: the file may be cut short.
  auto dropped = newGen(id);
  {
    auto f2 = dropped->Create("half");
    ASSERT_TRUE(f2.has_value());
    ASSERT_TRUE((*f2)->Write("hal").has_value());
  }
  // The writer's destructor records the failure in the generation. The message names the dropped
  // file and not a count of open files, so a dropped writer no longer counts as open.
  EXPECT_EQ(dropped->Close().message(), "close half: file dropped without being closed");
  EXPECT_THAT(commit(dropped).message(), HasSubstr("failed: close half: file dropped without being closed"));
  EXPECT_FALSE(fs::exists(store_->genDir(dropped->Number(), id)));

  // An empty generation commits and restores as an empty tree.
  auto empty = newGen(id);
  ASSERT_FALSE(empty->Close());
  ASSERT_FALSE(commit(empty));
  auto state = store_->GenerationFS(base::Background(), id);
  ASSERT_TRUE(state.has_value());
  ASSERT_TRUE(state->Found);
  auto listed = state->FS->ReadDir(".");
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());

  // Abandon of an open generation deletes it.
  auto open = newGen(id);
  // The returned writer dies at the end of this statement without a Close, which fails the
  // generation as with the dropped file above. Abandon must still delete the directory and report
  // no error.
  ASSERT_TRUE(open->Create("x").has_value());
  EXPECT_FALSE(open->Abandon());
  EXPECT_FALSE(fs::exists(store_->genDir(open->Number(), id)));
}

TEST_F(GenTest, HostileNamesStayInside) {
  api::BlockID id = putBlock();
  auto g = newGen(id);
  std::string gdir = store_->genDir(g->Number(), id);
  // The links are planted directly on disk, behind the generation's back, to stand in the way of
  // names that look harmless by themselves.
  fs::create_directory_symlink(root_ + "/sentinel", gdir + "/link");
  fs::create_symlink(root_ + "/sentinel/file", gdir + "/filelink");
  std::string deep;
  // 4096 times "d/" and a final "f" make 8193 characters, beyond the 4096 that Linux allows for
  // one path. The nested name further down has 300 levels in 601 characters and must work.
  for (int i = 0; i < 4096; ++i) deep += "d/";
  deep += "f";
  // Two kinds of refusal are told apart by the expected text. Names that are bad as written, such
  // as those with "..", an empty element, a backslash or a dot or space at the end, are invalid
  // arguments. The well-formed names fail only when the system resolves them, through the links or
  // by length.
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"../x", "create ../x: invalid argument"},
      {"/etc/passwd", "create /etc/passwd: invalid argument"},
      {"a/../../b", "create a/../../b: invalid argument"},
      {"a\\b", "create a\\b: invalid argument"},
      {"x.", "create x.: invalid argument"},
      {"x ", "create x : invalid argument"},
      {".", "create .: invalid argument"},
      {"", "create : invalid argument"},
      {"a//b", "create a//b: invalid argument"},
      {"link/x", "create link/x: too many levels of symbolic links"},
      {"filelink", "create filelink: too many levels of symbolic links"},
      {deep, "create " + deep + ": file name too long"},
  };
  for (const auto& c : cases) {
    auto f = g->Create(c.name);
    ASSERT_FALSE(f.has_value()) << c.name;
    EXPECT_EQ(f.error().message(), c.want);
  }
  // Deep but within bounds works, and every level is synced.
  std::string nested;
  for (int i = 0; i < 300; ++i) nested += "n/";
  EXPECT_FALSE(sdk::fsx::WriteFile(*g, nested + "f", "deep"));
  // The planted links go before the seal, so that the committed tree holds just what Create made.
  fs::remove(gdir + "/link");
  fs::remove(gdir + "/filelink");
  EXPECT_FALSE(g->Close());
  EXPECT_FALSE(commit(g));
  auto state = store_->GenerationFS(base::Background(), id);
  ASSERT_TRUE(state.has_value() && state->Found);
  EXPECT_EQ(state->FS->ReadFile(nested + "f").value_or(""), "deep");
}

// Kernels without openat2 walk the name one element at a time, refusing links.
TEST_F(GenTest, HostileNamesWithoutOpenat2) {
  // The switch holds for the whole process. It is turned back before the first ASSERT, which could
  // return early and leave later tests on the fallback; that is why the three results are kept and
  // checked afterwards.
  sdk::fsx::detail::SetOpenat2Disabled(true);
  api::BlockID id = putBlock();
  auto g = newGen(id);
  std::string gdir = store_->genDir(g->Number(), id);
  fs::create_directory_symlink(root_ + "/sentinel", gdir + "/link");
  fs::create_symlink(root_ + "/sentinel/file", gdir + "/filelink");
  auto through = g->Create("link/x");
  auto onto = g->Create("filelink");
  auto fine = g->Create("a/b/c");
  sdk::fsx::detail::SetOpenat2Disabled(false);
  ASSERT_FALSE(through.has_value());
  // The walk opens each leading element as a directory without following links, so a link there
  // gives "not a directory" where openat2 reports too many links. For a link as the last element
  // both ways give the same text.
  EXPECT_EQ(through.error().message(), "create link/x: not a directory");
  ASSERT_FALSE(onto.has_value());
  EXPECT_EQ(onto.error().message(), "create filelink: too many levels of symbolic links");
  ASSERT_TRUE(fine.has_value());
  EXPECT_FALSE((*fine)->Close());
  EXPECT_FALSE(g->Abandon());
}

// Pins the order that lets a crash at any point leave a whole generation behind the row. File
// contents are synced first, then directories from the deepest up, since a name lasts only once
// the directory holding it is synced, then the commit. The old generation goes last: removed
// before the commit, it would leave the row naming a missing directory if the process died between
// the two.
TEST_F(GenTest, DurabilityOrder) {
  api::BlockID id = putBlock();
  auto first = newGen(id);
  ASSERT_FALSE(sdk::fsx::WriteFile(*first, "state.json", "1"));
  ASSERT_FALSE(first->Close());
  ASSERT_FALSE(commit(first));

  std::vector<detail::DiskEventRecord> events;
  // Set only after generation 1 is committed, so that just the events of generation 2 are
  // recorded.
  detail::SetDiskObserver([&](const detail::DiskEventRecord& e) { events.push_back(e); });
  auto g = newGen(id);
  std::string gdir = store_->genDir(g->Number(), id);
  ASSERT_FALSE(sdk::fsx::WriteFile(*g, "state.json", "2"));
  ASSERT_FALSE(sdk::fsx::WriteFile(*g, "a/b/scroll", "lines"));
  ASSERT_FALSE(g->Close());
  ASSERT_FALSE(commit(g));
  detail::SetDiskObserver(nullptr);
  using K = detail::DiskEvent;
  std::vector<std::pair<K, std::string>> got;
  for (const auto& e : events) got.emplace_back(e.kind, e.path);
  // Files are synced in the order of their names and not of their writing: a/b/scroll comes first
  // although state.json was written before it. Above the generation, the block's directory and
  // blocks are synced too, because either may have gained a new entry.
  std::vector<std::pair<K, std::string>> want = {
      {K::kFileSync, gdir + "/a/b/scroll"},
      {K::kFileSync, gdir + "/state.json"},
      {K::kDirSync, gdir + "/a/b"},
      {K::kDirSync, gdir + "/a"},
      {K::kDirSync, gdir},
      {K::kDirSync, store_->blockDir(id)},
      {K::kDirSync, dir_ + "/blocks"},
      {K::kCommit, dir_ + "/snapshot.db"},
      {K::kRemoveDir, store_->genDir(first->Number(), id)},
  };
  EXPECT_EQ(got, want);

  // A rolled-back write removes what it claimed and nothing else.
  events.clear();
  auto third = newGen(id);
  ASSERT_FALSE(third->Close());
  // Set after the seal, so the syncs of the third generation stay out of the list. The write fails
  // after its commit call succeeded, and the one event left must be the removal of the claimed
  // directory, with no commit and no removal of generation 2.
  detail::SetDiskObserver([&](const detail::DiskEventRecord& e) { events.push_back(e); });
  EXPECT_EQ(write([&](Tx& tx) -> base::Error {
              JOV_CHECK_ERR(tx.CommitGeneration(base::Background(), third));
              return base::New("no");
            }).message(),
            "no");
  detail::SetDiskObserver(nullptr);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, K::kRemoveDir);
  EXPECT_EQ(events[0].path, store_->genDir(third->Number(), id));
  EXPECT_EQ(base::ReadFile(gdir + "/state.json").value_or(""), "2");
}

// A sweep whose context ends stops before the next block's directory and
// says why; the next sweep does the rest.
TEST_F(GenTest, SweepStopsWhenItsContextEnds) {
  std::string blocks = dir_ + "/blocks";
  // Three blocks without rows, so a full sweep would delete all three directories.
  for (int i = 0; i < 3; ++i) fs::create_directories(blocks + "/" + blockDirName(api::NewBlockID()) + "/1");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  int removed = 0;
  // Cancels from inside the sweep, right after the first removal. One event stands for a whole
  // block directory with its generation 1, so one removal leaves two of the three entries.
  detail::SetDiskObserver([&, cancel = cancel](const detail::DiskEventRecord& r) {
    if (r.kind != detail::DiskEvent::kRemoveDir) return;
    ++removed;
    cancel();
  });
  base::Error err = store_->Sweep(ctx);
  detail::SetDiskObserver(nullptr);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << (err ? err.message() : "no error");
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(entriesOf(blocks).size(), 2u);
  EXPECT_FALSE(store_->Sweep(base::Background()));
  EXPECT_TRUE(entriesOf(blocks).empty());
}

// Runs through what a sweep keeps: the committed generation of each good row, live generations,
// and the block directories these need. The steps share block a and build on each other, so their
// order matters.
TEST_F(GenTest, SweepTable) {
  // Nothing at all: nothing to do.
  EXPECT_FALSE(store_->Sweep(base::Background()));

  api::BlockID a = putBlock();
  // A row naming generation 2 with no blocks directory.
  {
    // Changes the row through a second connection, since the state wanted here cannot come from a
    // commit. The store has the same database open, hence the busy timeout of two seconds.
    sqlite3* h = nullptr;
    sqlite3_open_v2((dir_ + "/snapshot.db").c_str(), &h, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(h, 2000);
    sqlite3_exec(h, ("UPDATE blocks SET state_gen = 2 WHERE id = '" + a.String() + "'").c_str(), nullptr, nullptr,
                 nullptr);
    sqlite3_close(h);
  }
  // A row that names a missing generation is reported and not repaired; block a stays in this
  // state until directory 3 is made below.
  base::Error err = store_->Sweep(base::Background());
  EXPECT_EQ(err.message(), "sweeping snapshot: committed generation is missing: block " + blockDirName(a) +
                               ", generation 2");
  EXPECT_TRUE(base::Is(err, ErrGenerationMissing));

  // Generations 1..4 with the row at 3: 1, 2 and 4 go.
  std::string blocks = dir_ + "/blocks", ad = store_->blockDir(a);
  auto setGen = [&](const api::BlockID& id, int64_t n) {
    sqlite3* h = nullptr;
    sqlite3_open_v2((dir_ + "/snapshot.db").c_str(), &h, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(h, 2000);
    sqlite3_exec(h, fmt::format("UPDATE blocks SET state_gen = {} WHERE id = '{}'", n, id.String()).c_str(),
                 nullptr, nullptr, nullptr);
    sqlite3_close(h);
  };
  setGen(a, 3);
  // The inner directories make the sweep delete trees that are not empty, and show that the kept
  // generation 3 keeps its contents.
  for (int n = 1; n <= 4; ++n) fs::create_directories(ad + "/" + std::to_string(n) + "/inner");
  // From here to the next sweep the directories are filled with entries that are no generation:
  // plain files, names that parseGen refuses, and links, one of them named like a number. All of
  // them must go.
  std::ofstream(blocks + "/stray-file") << "x";
  std::ofstream(ad + "/5") << "a file named as a number";
  fs::create_directory(ad + "/07");
  fs::create_directory(ad + "/name");
  fs::create_directory_symlink(root_ + "/sentinel", ad + "/6");
  fs::create_directory_symlink(root_ + "/sentinel", blocks + "/linked-block");
  fs::create_directories(blocks + "/" + blockDirName(api::NewBlockID()) + "/1");  // no row: goes
  std::string deep = ad + "/9";
  for (int i = 0; i < 200; ++i) deep += "/d";
  fs::create_directories(deep);  // an uncommitted generation of a deep tree: goes
  fs::create_directory_symlink(root_ + "/sentinel", deep + "/out");
  EXPECT_FALSE(store_->Sweep(base::Background()));
  EXPECT_EQ(entriesOf(blocks), std::vector<std::string>{blockDirName(a)});
  EXPECT_EQ(entriesOf(ad), std::vector<std::string>{"3"});
  EXPECT_TRUE(fs::exists(ad + "/3/inner"));

  // A live generation is kept with the committed one.
  for (int n = 1; n <= 2; ++n) fs::create_directories(ad + "/" + std::to_string(n));
  // Directories 1 to 3 exist, so the live generation gets 4. It is not committed, and only its
  // being alive keeps it from the sweep.
  auto live = newGen(a);
  EXPECT_EQ(live->Number(), 4);
  EXPECT_FALSE(store_->Sweep(base::Background()));
  EXPECT_EQ(entriesOf(ad), (std::vector<std::string>{"3", "4"}));

  // A live generation of a block without a row keeps its block directory.
  api::BlockID rowless = api::NewBlockID();
  fs::create_directories(store_->genDir(1, rowless));
  fs::create_directories(store_->genDir(2, rowless));
  auto liveRowless = newGen(rowless);
  EXPECT_EQ(liveRowless->Number(), 3);
  EXPECT_FALSE(store_->Sweep(base::Background()));
  EXPECT_EQ(entriesOf(store_->blockDir(rowless)), std::vector<std::string>{"3"});
  EXPECT_FALSE(liveRowless->Abandon());
  EXPECT_FALSE(live->Abandon());

  // A row at generation 0: its directory stays, empty.
  setGen(a, 0);
  EXPECT_FALSE(store_->Sweep(base::Background()));
  EXPECT_TRUE(fs::exists(ad));
  EXPECT_TRUE(entriesOf(ad).empty());

  // A damaged row: its directory goes.
  fs::create_directories(ad + "/1");
  {
    // A negative generation number makes the row unreadable as a block. The sweep then treats the
    // directory like one without a row, and this is no error.
    sqlite3* h = nullptr;
    sqlite3_open_v2((dir_ + "/snapshot.db").c_str(), &h, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(h, 2000);
    sqlite3_exec(h, ("UPDATE blocks SET state_gen = -1 WHERE id = '" + a.String() + "'").c_str(), nullptr, nullptr,
                 nullptr);
    sqlite3_close(h);
  }
  EXPECT_FALSE(store_->Sweep(base::Background()));
  EXPECT_FALSE(fs::exists(ad));
}

// One bad block must not hide another: both failures are reported, a line each, under a single
// prefix.
TEST_F(GenTest, SweepCollectsEveryFailure) {
  api::BlockID a = putBlock(), b = putBlock();
  for (const auto& id : {a, b}) {
    sqlite3* h = nullptr;
    sqlite3_open_v2((dir_ + "/snapshot.db").c_str(), &h, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(h, 2000);
    sqlite3_exec(h, ("UPDATE blocks SET state_gen = 4 WHERE id = '" + id.String() + "'").c_str(), nullptr, nullptr,
                 nullptr);
    sqlite3_close(h);
  }
  base::Error err = store_->Sweep(base::Background());
  std::vector<std::string> lines = {"committed generation is missing: block " + blockDirName(a) + ", generation 4",
                                    "committed generation is missing: block " + blockDirName(b) + ", generation 4"};
  std::sort(lines.begin(), lines.end());
  std::string msg = err.message();
  ASSERT_THAT(msg, StartsWith("sweeping snapshot: "));
  std::string body = msg.substr(std::string("sweeping snapshot: ").size());
  // Which block is checked first is not fixed, so either order of the two lines is accepted.
  EXPECT_TRUE(body == lines[0] + "\n" + lines[1] || body == lines[1] + "\n" + lines[0]) << msg;
}

// ---------------------------------------------------------------- crashes

pid_t spawnGenChild(const std::string& mode, const std::string& dir, const std::string& block) {
  // Runs the program anew instead of forking, so the child starts with its own state and inherits
  // no open database connection in memory. The filter limits it to GenChild.Run, and the three
  // variables carry the mode, the store's directory and the block. Gives -1 when the child cannot
  // be started.
  std::string filter = "--gtest_filter=GenChild.Run";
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
  env_s.push_back("JOV_SNAPSHOT_GEN_CHILD=" + mode);
  env_s.push_back("JOV_SNAPSHOT_GEN_DIR=" + dir);
  env_s.push_back("JOV_SNAPSHOT_GEN_BLOCK=" + block);
  // The pointers are taken only once env_s is complete; a later push_back could move the strings
  // and leave the pointers dangling.
  std::vector<char*> env;
  for (auto& e : env_s) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), env.data()) != 0) return -1;
  return pid;
}

// 262144 times "n" and then "end", 262147 bytes. The mark at the end makes a file that was cut
// short differ from a whole one. Child and parent both call this, the one to write and the other
// to compare.
std::string newState() { return std::string(256 << 10, 'n') + "end"; }

// The child's side of the crash and disk-full tests, skipped in a normal run. Each exit code from
// 30 to 34 marks one step that went wrong, and the parent prints the status.
TEST(GenChild, Run) {
  const char* mode_c = std::getenv("JOV_SNAPSHOT_GEN_CHILD");
  if (!mode_c) GTEST_SKIP() << "runs only as a child of the generation tests";
  std::string mode = mode_c, dir = std::getenv("JOV_SNAPSHOT_GEN_DIR");
  auto block = api::ParseBlockID(std::getenv("JOV_SNAPSHOT_GEN_BLOCK"));
  if (!block) _exit(30);
  std::string report;
  if (mode == "disk-full") {
    // No file may grow past 256 KiB. With SIGXFSZ ignored, a write beyond that fails with EFBIG
    // instead of killing the process.
    struct rlimit rl {256 << 10, 256 << 10};
    ::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(31);
  } else {
    detail::SetCrashPoint(mode);
  }
  Options o;
  o.HostID = "host-a";
  o.Hostname = "here";
  auto s = Open(base::Background(), dir, o);
  if (!s) _exit(32);
  auto g = (*s)->NewGeneration(base::Background(), *block);
  if (!g) _exit(33);
  // In disk-full mode 1 MiB, four times the limit, so the write must fail; otherwise the state the
  // parent will look for.
  std::string big = mode == "disk-full" ? std::string(1 << 20, 'b') : newState();
  base::Error werr = sdk::fsx::WriteFile(**g, "state.json", big);
  base::Error cerr = (*g)->Close();
  // Errors of the write and the seal are kept and not acted on, so that the commit is tried on a
  // failed generation too. The extra session shares the transaction, which lets the parent see
  // whether row and generation were committed together or not at all.
  base::Error commitErr = (*s)->Write(base::Background(), [&](Tx& tx) -> base::Error {
    JOV_CHECK_ERR(tx.CommitGeneration(base::Background(), *g));
    Session extra;
    extra.ID = api::NewSessionID();
    extra.Layout = "x";
    return tx.PutSession(base::Background(), extra);
  });
  if (mode != "disk-full") _exit(34);  // the crash point should have struck
  // A commit the log cannot take: a large row.
  auto g2 = (*s)->NewGeneration(base::Background(), *block);
  base::Error bigRowErr = (*s)->Write(base::Background(), [&](Tx& tx) -> base::Error {
    if (!g2) return g2.error();
    JOV_CHECK_ERR((*g2)->Close());
    JOV_CHECK_ERR(tx.CommitGeneration(base::Background(), *g2));
    Block b;
    b.ID = *block;
    // Starts from the row as it stands, so that only Options changes. Its 2 MiB are far over the
    // file limit, so the write fails after a generation was already claimed in the same
    // transaction.
    auto rows = (*s)->Blocks(base::Background());
    for (const auto& r : rows->Good) {
      if (r.ID == *block) b = r;
    }
    b.Options = std::string(2 << 20, 'o');
    return tx.PutBlock(base::Background(), b);
  });
  // One value to a line, in the order in which DiskFullForReal reads them. The stream is a
  // temporary, so it is flushed and closed at the end of this statement; _exit below would not
  // flush it.
  std::ofstream(dir + ".report") << base::ErrnoOf(werr) << "\n"
                                 << werr.message() << "\n"
                                 << cerr.message() << "\n"
                                 << commitErr.message() << "\n"
                                 << sqliteCode(bigRowErr) << "\n"
                                 << bigRowErr.message() << "\n";
  _exit(0);
}

// The parameter is the name of the crash point, handed to the child as its mode.
class GenCrashTest : public GenTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(GenCrashTest, KilledChildLeavesTheLastCommit) {
  api::BlockID id = putBlock();
  auto old = newGen(id);
  ASSERT_FALSE(sdk::fsx::WriteFile(*old, "state.json", "old state"));
  ASSERT_FALSE(old->Close());
  ASSERT_FALSE(commit(old));
  // The parent lets go of the store before the child opens the same directory.
  ASSERT_FALSE(store_->Close());
  store_.reset();
  // Run 1 made the block; the child is run 2.

  pid_t child = spawnGenChild(GetParam(), dir_, id.String());
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Only death by SIGKILL shows that the crash point was reached. A child that exits, even with
  // one of its own codes, fails here.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  reopen();
  EXPECT_EQ(store_->RunNumber(), 3u);
  EXPECT_FALSE(store_->LastRun().first.CleanShutdown);
  // Of the four points only after-commit lies behind the commit, so it alone leaves generation 2,
  // the new contents and the second session; the others leave generation 1 and one session.
  bool committed = GetParam() == "after-commit";
  int64_t n = committedNumber(id);
  EXPECT_EQ(n, committed ? 2 : 1);
  auto state = store_->GenerationFS(base::Background(), id);
  ASSERT_TRUE(state.has_value() && state->Found);
  EXPECT_EQ(state->FS->ReadFile("state.json").value_or("?"), committed ? newState() : "old state");
  EXPECT_EQ(store_->Sessions(base::Background())->Good.size(), committed ? 2u : 1u);
  // The kill leaves a directory that the row does not name: generation 1 after the commit,
  // generation 2 before it. The sweep clears it and must keep the one in the row.
  EXPECT_FALSE(store_->Sweep(base::Background()));
  EXPECT_EQ(entriesOf(store_->blockDir(id)), std::vector<std::string>{std::to_string(n)});
}

INSTANTIATE_TEST_SUITE_P(Points, GenCrashTest,
                         ::testing::Values("generation-write", "after-seal", "in-transaction", "after-commit"));

TEST_F(GenTest, DiskFullForReal) {
  api::BlockID id = putBlock();
  auto old = newGen(id);
  ASSERT_FALSE(sdk::fsx::WriteFile(*old, "state.json", "old state"));
  ASSERT_FALSE(old->Close());
  ASSERT_FALSE(commit(old));
  ASSERT_FALSE(store_->Close());
  store_.reset();

  pid_t child = spawnGenChild("disk-full", dir_, id.String());
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  std::ifstream in(dir_ + ".report");
  std::string werrno, werr, cerr, commitErr, code, bigRow;
  std::getline(in, werrno);
  std::getline(in, werr);
  std::getline(in, cerr);
  std::getline(in, commitErr);
  std::getline(in, code);
  std::getline(in, bigRow);
  EXPECT_EQ(werrno, std::to_string(EFBIG));
  EXPECT_EQ(werr, "write state.json: file too large");
  // The seal gives the first error of the generation's files, so it repeats the failed write, and
  // the commit below is refused for the same reason.
  EXPECT_EQ(cerr, "write state.json: file too large");
  EXPECT_THAT(commitErr, HasSubstr("failed: write state.json: file too large"));
  // SQLite keeps the primary code in the low eight bits of an extended one: 778, an I/O error on a
  // write, is 0x30a and gives 10, SQLITE_IOERR.
  int primary = std::stoi(code) & 0xff;
  EXPECT_TRUE(primary == SQLITE_FULL || primary == SQLITE_IOERR) << code << " " << bigRow;
  EXPECT_THAT(bigRow, StartsWith("writing block " + id.String() + ": "));

  reopen();
  EXPECT_EQ(committedNumber(id), 1);
  auto state = store_->GenerationFS(base::Background(), id);
  ASSERT_TRUE(state.has_value() && state->Found);
  EXPECT_EQ(state->FS->ReadFile("state.json").value_or("?"), "old state");
  // Of the child's two generations one was refused and the other rolled back, and both directories
  // went without a sweep.
  EXPECT_EQ(entriesOf(store_->blockDir(id)), std::vector<std::string>{"1"});  // no claimed generation stayed
}

// ---------------------------------------------------------------- model

// Random writes against the store and against a model of its rows and
// committed generations; after each, both agree.
TEST_F(GenTest, ModelOfRandomWrites) {
  std::mt19937 rng(20240501);
  // Gives a number from 0 to n - 1, so n must not be 0. The fixed seed repeats the same choices
  // with the same standard library; the IDs are new in every run.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::map<std::string, Session> sessions;                       // by ID text
  std::map<std::string, std::pair<Block, int64_t>> blocksModel;  // with committed generation
  std::vector<api::SessionID> sids;
  std::vector<api::BlockID> bids;
  for (int i = 0; i < 4; ++i) sids.push_back(api::NewSessionID());
  for (int i = 0; i < 8; ++i) bids.push_back(api::NewBlockID());

  int committedWrites = 0, committedGens = 0;
  for (int round = 0; round < 120; ++round) {
    // The body changes these copies along with the store. They replace the model only when the
    // write succeeds, so a failed round must leave the store equal to the old model.
    auto nextSessions = sessions;
    auto nextBlocks = blocksModel;
    // Keeps every generation of the round alive until the write is decided.
    std::vector<std::shared_ptr<Generation>> made;
    // About one round in four stops at a step from 0 to 4; with -1 no step matches and the body
    // can run to its end.
    int failAt = pick(4) == 0 ? static_cast<int>(pick(5)) : -1;  // fail or throw halfway
    bool throwIt = pick(2) == 0;
    auto body = [&](Tx& tx) -> base::Error {
      for (int step = 0; step < 5; ++step) {
        if (step == failAt) {
          if (throwIt) throw std::runtime_error("halfway");
          return base::New("halfway");
        }
        // Numbers 3 to 5 besides the case for 3 fall to the default, so a generation is tried in a
        // third of the steps.
        switch (pick(6)) {
          case 0: {
            Session s;
            s.ID = sids[pick(sids.size())];
            s.Position = static_cast<int64_t>(pick(10));
            s.Label = "l" + std::to_string(pick(100));
            s.Layout = "{}";
            JOV_CHECK_ERR(tx.PutSession(base::Background(), s));
            nextSessions[s.ID.String()] = s;
            break;
          }
          case 1: {
            api::SessionID sid = sids[pick(sids.size())];
            JOV_CHECK_ERR(tx.DeleteSession(base::Background(), sid));
            nextSessions.erase(sid.String());
            // Deleting a session deletes its blocks as well, and with them their committed
            // generations.
            for (auto it = nextBlocks.begin(); it != nextBlocks.end();) {
              it = it->second.first.SessionID == sid ? nextBlocks.erase(it) : std::next(it);
            }
            break;
          }
          case 2: {
            Block b;
            b.ID = bids[pick(bids.size())];
            b.SessionID = sids[pick(sids.size())];
            b.Label = "b" + std::to_string(pick(100));
            base::Error err = tx.PutBlock(base::Background(), b);
            // A block under a missing session must be refused. The error is passed on, so
            // everything done earlier in this body is rolled back too.
            if (!nextSessions.contains(b.SessionID.String())) {
              if (!err) return base::New("a block under a missing session was written");
              return err;  // the write fails whole
            }
            JOV_CHECK_ERR(err);
            // Putting a block again may change its label or session but keeps its committed
            // generation; a new row starts at 0.
            int64_t gen = nextBlocks.contains(b.ID.String()) ? nextBlocks[b.ID.String()].second : 0;
            nextBlocks[b.ID.String()] = {b, gen};
            break;
          }
          case 3: {
            api::BlockID id = bids[pick(bids.size())];
            JOV_CHECK_ERR(tx.DeleteBlock(base::Background(), id));
            nextBlocks.erase(id.String());
            break;
          }
          default: {
            api::BlockID id = bids[pick(bids.size())];
            auto g = store_->NewGeneration(base::Background(), id);
            if (!g) return g.error();
            made.push_back(*g);
            JOV_CHECK_ERR(sdk::fsx::WriteFile(**g, "state", std::to_string(round)));
            JOV_CHECK_ERR((*g)->Close());
            if (pick(3) == 0) {
              JOV_CHECK_ERR((*g)->Abandon());
              break;
            }
            // A refusal for want of a row does not spoil the transaction, so the body may carry on
            // and commit. When a block gets two generations in one write, the later number stands.
            base::Error err = tx.CommitGeneration(base::Background(), *g);
            if (!nextBlocks.contains(id.String())) {
              if (!err) return base::New("a generation of a block without row was committed");
              break;  // refused, and the body goes on
            }
            JOV_CHECK_ERR(err);
            nextBlocks[id.String()].second = (*g)->Number();
            break;
          }
        }
      }
      return {};
    };
    bool ok = false;
    try {
      ok = !write(body);
    } catch (const std::runtime_error&) {
      ok = false;
    }
    if (ok) {
      ++committedWrites;
      for (const auto& [k, v] : nextBlocks) {
        // Counts a block whose committed number is new or changed; a row back at 0 adds nothing.
        if (!blocksModel.contains(k) || blocksModel[k].second != v.second) committedGens += v.second > 0;
      }
      sessions = nextSessions;
      blocksModel = nextBlocks;
    }
    // Handles are dropped before the sweep below, which would otherwise keep the directories of
    // live generations.
    made.clear();

    auto gotS = store_->Sessions(base::Background());
    ASSERT_TRUE(gotS.has_value());
    std::map<std::string, Session> haveS;
    for (const auto& s : gotS->Good) haveS[s.ID.String()] = s;
    ASSERT_EQ(haveS, sessions) << "round " << round;
    auto gotB = store_->Blocks(base::Background());
    ASSERT_TRUE(gotB.has_value());
    // Blocks are compared by label and committed number only.
    std::map<std::string, std::pair<std::string, int64_t>> haveB, wantB;
    for (const auto& b : gotB->Good) haveB[b.ID.String()] = {b.Label, b.GenerationNumber};
    for (const auto& [k, v] : blocksModel) wantB[k] = {v.first.Label, v.second};
    ASSERT_EQ(haveB, wantB) << "round " << round;

    // Every tenth round, after the sweep, the disk must hold exactly what the model names: one
    // directory, the committed number, for a block that has one, and nothing for deleted blocks.
    if (round % 10 == 9) {
      ASSERT_FALSE(store_->Sweep(base::Background()));
      std::map<std::string, std::vector<std::string>> disk, want;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir_ + "/blocks", ec)) {
        disk[e.path().filename().string()] = entriesOf(e.path().string());
      }
      for (const auto& [k, v] : blocksModel) {
        std::string name = blockDirName(v.first.ID);
        // A block that never had a generation may have no directory at all.
        if (v.second > 0 || disk.contains(name)) {
          want[name] = v.second > 0 ? std::vector<std::string>{std::to_string(v.second)} : std::vector<std::string>{};
        }
      }
      ASSERT_EQ(disk, want) << "round " << round;
      for (const auto& [k, v] : blocksModel) {
        if (v.second == 0) continue;
        auto st = store_->GenerationFS(base::Background(), v.first.ID);
        ASSERT_TRUE(st.has_value() && st->Found);
      }
    }
  }
  // The sequence exercised what it is about.
  EXPECT_GT(committedWrites, 30);
  EXPECT_GT(committedGens, 10);
}

}  // namespace
}  // namespace internal::snapshot
