/*
 * Drives the saver end to end against a real store in a temporary directory, with a fake server
 * and block creators whose snapshots count themselves, wait at a gate, fail or throw. A test opens
 * a store, gives it to Start or attach, changes sessions or blocks, then polls until rows, files,
 * log text or counters show the result. Wrapper stores between the saver and the real store
 * refuse, hold or count its calls, and a fake clock replaces real time where the moment of a save
 * matters. The saver's tasks use these helpers from their own threads, so the helpers' state is
 * atomic or guarded by a mutex, and what a saver calls must outlive its close.
 */
#include "internal/persist/persist.h"
#include "internal/persist/saver_fixture_test.h"

#include <errno.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/fs/files.h"
#include "internal/server/core/server_fixture.h"
#include "internal/snapshot/lock.h"
#include "internal/snapshot/sqlite.h"

namespace internal::persist {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using server::testing::ServerRig;
namespace sessiontest = ::internal::session::sessiontest;

// Makes a new directory and returns its path. mkdtemp writes the final name over the X characters,
// so the template has to be a writable array and not a string literal. The check is an EXPECT
// because ASSERT returns without a value, which a function returning a string cannot do.
std::string tempDir() {
  char t[] = "/tmp/jovpersistunit.XXXXXX";
  EXPECT_NE(::mkdtemp(t), nullptr);
  return t;
}

using namespace saverfixture;

// Gives each test a state directory of its own, so that no two share a store or its lock. attach
// takes dir_ itself and works in dir_/snapshot, so a test that opens the store directly has to
// name that subdirectory to see the same rows. TearDown also runs after a failed assertion, and
// removes whatever the test left.
class PersistTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tempDir(); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// Looks at the store between the two servers: the rows are first read directly, then restored into
// a second server. A fault in saving therefore shows at the row checks and a fault in restoring
// after them, where a plain round trip could not tell which side went wrong.
TEST_F(PersistTest, SavedSessionsAndBlockStateComeBack) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  std::string layout;
  SessionID sid;
  BlockID bid;
  {
    ServerRig rig(rigConfig(counterCreator(counter)));
    auto saver = attach(base::Background(), rig.srv, dir_, base::Logger(), {}, openOptions());
    ASSERT_TRUE(saver) << saver.error().message();
    EXPECT_EQ((*saver)->Status().State, "ok");
    auto s = rig.session();
    ASSERT_TRUE(s);
    sid = s->ID();
    bid = rig.block(s);
    // Without this wait the final save could be the first to snapshot the block, and the count of
    // at least 2 after the close would not hold.
    ASSERT_TRUE(waitFor([&] { return counter->load() >= 1; }));
    ASSERT_FALSE((*saver)->Close(base::Background()));
    EXPECT_GE(counter->load(), 2) << "the final save takes one more snapshot";
    // Taken after the close, when the session no longer changes, so it is the same record the
    // final save wrote. It is compared with the row's layout as text, so a difference in a single
    // field or in its order fails.
    layout = *base::json::Marshal(s->Record());
  }
  auto st = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE((*st)->LastRun().first.CleanShutdown);
  auto rows = (*st)->Sessions(base::Background());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->Good.size(), 1u);
  EXPECT_EQ(rows->Good[0].Layout, layout);
  auto blocks = (*st)->Blocks(base::Background());
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->Good.size(), 1u);
  EXPECT_EQ(blocks->Good[0].SessionID, sid);
  // The block was made in the session but never put in a window, and such a block is saved as
  // "detached". Tests that do make a window wait for a placement other than this one.
  EXPECT_EQ(blocks->Good[0].Placement, "detached");
  EXPECT_GT(blocks->Good[0].GenerationNumber, 0);

  // keep owns the sink and the logger shares it. The raw pointer is there only to read the text
  // later, and is valid for as long as keep lives.
  base::MemorySink* sink = new base::MemorySink();
  std::shared_ptr<base::LogSink> keep(sink);
  base::Logger log(base::LoggerOptions{.sink = keep, .timestamps = false});
  ServerRig rig(rigConfig(counterCreator(counter)));
  auto res = Restore(base::Background(), *rig.srv, *st, log, {});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->Sessions, 1);
  EXPECT_EQ(res->SkippedSessions, 0);
  EXPECT_EQ(res->FromBuild, "1.2.3");
  EXPECT_TRUE(res->CleanShutdown);
  EXPECT_EQ(res->pending.size(), 1u);
  EXPECT_NE(sink->Text().find("restored saved sessions"), std::string::npos) << sink->Text();
  // Restore only registers the saved blocks and lists them as pending. StartBlocks brings them up
  // and returns the ones it had to skip, so an empty list means that the block came back.
  EXPECT_TRUE(res->StartBlocks(base::Background()).empty());
  auto back = rig.srv->Sessions()->All();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]->ID(), sid);
  EXPECT_TRUE(back[0]->GetBlock(bid));
  (void)(*st)->Close();
}

// Stores three records at positions 0, 1 and 2 with versions 1, 2 and 1. The newer one stands in
// the middle on purpose: a restore that made sessions while it read would have made the first
// before it met the second. No session may exist afterwards, so the versions have to be looked at
// before anything is created.
TEST_F(PersistTest, ANewerRecordStopsTheRestoreBeforeAnySession) {
  {
    auto st = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
    ASSERT_TRUE(st);
    ASSERT_FALSE((*st)->Write(base::Background(), [&](snapshot::Tx& tx) -> base::Error {
      for (int i = 0; i < 3; i++) {
        snapshot::Session s;
        s.ID = ::sdk::apitypes::NewSessionID();
        s.Position = i;
        // The session ID stands both in the row and inside the layout, and the two agree here, so
        // the version is the one thing that sets the middle record apart from its neighbours.
        s.Layout = i == 1 ? R"({"version":2,"session_id":")" + s.ID.String() + R"("})"
                          : R"({"version":1,"session_id":")" + s.ID.String() + R"("})";
        if (auto e = tx.PutSession(base::Background(), s)) return e;
      }
      return {};
    }));
    ASSERT_FALSE((*st)->Close());
  }
  auto counter = std::make_shared<std::atomic<int>>(0);
  ServerRig rig(rigConfig(counterCreator(counter)));
  auto saver = attach(base::Background(), rig.srv, dir_, base::Logger(), {}, openOptions());
  // attach succeeds although nothing can be restored: an error from it would mean that the server
  // must not start. The reason is carried by the disabled saver instead.
  ASSERT_TRUE(saver);
  EXPECT_EQ((*saver)->Status().State, "disabled");
  EXPECT_TRUE(base::Is((*saver)->Status().Err, errNewerStore));
  EXPECT_NE((*saver)->Status().Err.message().find("written by a newer version of Jov (1.2.3)"), std::string::npos)
      << (*saver)->Status().Err.message();
  EXPECT_TRUE(rig.srv->Sessions()->All().empty());
  // Compares the whole struct, so a field that is set without being listed here fails the test
  // too. The message is a fixed prefix followed by the same text as the error.
  EXPECT_EQ(SavingStatus(**saver),
            (sdk::apitypes::ServerSavingStatus{
                .State = "disabled",
                .Error = (*saver)->Status().Err.message(),
                .Message = "not saving or restoring sessions: " + (*saver)->Status().Err.message(),
                // The store above was closed without a final save.
                .UncleanShutdown = true}));
  // Closing a disabled saver is no failure: it has no final save to make, and the reason for that
  // was already given by its status.
  EXPECT_FALSE((*saver)->Close(base::Background()));
}

// Fails its first writes, then passes them on.
class flakyStore final : public store {
 public:
  // fails is how many writes to refuse before the rest are passed on. With 3, the first three
  // calls find 3, 2 and 1 and fail, and the fourth finds 0 and reaches the real store. With 0 the
  // wrapper refuses nothing by itself and serves to count or hold writes.
  flakyStore(std::shared_ptr<store> s, int fails) : s_(std::move(s)), fails_(fails) {}
  base::Result<snapshot::Rows<snapshot::Block>> Blocks(const base::Context& c) override { return s_->Blocks(c); }
  base::Error Close() override { return s_->Close(); }
  base::Result<GenerationPtr> NewGeneration(const base::Context& c, const BlockID& id) override {
    return s_->NewGeneration(c, id);
  }
  base::Result<snapshot::Rows<snapshot::Session>> Sessions(const base::Context& c) override {
    return s_->Sessions(c);
  }
  base::Error Sweep(const base::Context& c) override { return s_->Sweep(c); }
  // Holds first, then decides on failure, then passes the call on. While hold is set the body has
  // not run, so nothing of the write has reached the store, and the saver's thread stays in here
  // just as it would behind a disk that hangs.
  base::Error Write(const base::Context& c, const std::function<base::Error(snapshot::Tx&)>& body) override {
    if (hold.load()) {
      while (hold.load()) std::this_thread::sleep_for(5ms);
    }
    // The counter is lowered by each call that gets here and goes on below zero, which is harmless
    // because only a value above zero refuses the write. failing_ is separate so that a test can
    // let some writes through first and refuse the later ones.
    if (fails_-- > 0 || failing_.load()) return base::New("disk on fire");
    base::Error err = s_->Write(c, body);
    // Raised after the inner write has returned, so a test that sees the number grow can go on to
    // read the rows. Refused writes are not counted. The saver itself has not seen the result yet
    // at this point, which is why tests that need its status wait for that separately.
    writes++;
    return err;
  }
  // Every write from now on fails.
  void failFrom() { failing_.store(true); }
  // Both are set or read by the test while the saver's thread is inside Write, hence atomics.
  std::atomic<bool> hold{false};
  std::atomic<int> writes{0};

 private:
  std::shared_ptr<store> s_;
  std::atomic<int> fails_;
  std::atomic<bool> failing_{false};
};

// Lets three writes fail and the fourth succeed, all on a fake clock, and then counts log lines. A
// streak should leave one full line for its first failure, a short one for each repeat, and one
// line when it ends, so that a long outage does not fill the log.
TEST_F(PersistTest, AFailureStreakIsReportedOnceAndItsEndOnce) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  ServerRig rig(rigConfig(counterCreator(counter)));
  auto st = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
  ASSERT_TRUE(st);
  auto sink = std::make_shared<base::MemorySink>();
  base::Logger log(base::LoggerOptions{.sink = sink, .level = base::Level::kDebug, .timestamps = false});
  base::FakeClock clock;
  std::shared_ptr<flakyStore> flaky;
  Overrides o;
  o.Clock = &clock;
  o.WrapStore = [&](std::shared_ptr<store> s) {
    // Three refusals, so the waits between the four attempts are the 1 s, 2 s and 4 s steps of the
    // backoff.
    flaky = std::make_shared<flakyStore>(std::move(s), 3);
    return flaky;
  };
  auto s1 = rig.session();
  auto saver = Start(storeOf(*st), rig.srv, log, o);
  ASSERT_TRUE(saver);
  // The saver's timers run on clock: it must be closed before clock goes,
  // also when an assertion below ends the test early.
  struct closer {
    std::shared_ptr<Saver> s;
    ~closer() { (void)s->Close(base::Background()); }
  } closeSaver{*saver};
  // The first write fails after the coalescing wait; retries come 1 s, 2 s
  // and 4 s later, and the session changed meanwhile is in the last one.
  // The clock moves on until the write has succeeded, however late a loaded
  // machine runs the saver's timers: each retry waits from when it was set.
  std::shared_ptr<session::Session> s2;
  const auto start = clock.Monotonic();
  // A limit in real time beside the fake one. The loop moves the fake clock by 50 ms for about 2
  // ms of sleep, and a saver that never wrote would keep it going for good; after 60 real seconds
  // the loop ends and the count below reports the failure.
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (flaky->writes.load() == 0 && std::chrono::steady_clock::now() < giveUp) {
    clock.Advance(50ms);
    std::this_thread::sleep_for(2ms);
    // At 2 s the streak is under way: the first attempt comes at about 0.25 s, the second at about
    // 1.25 s, and the third is due at about 3.25 s. The new session thus arrives during a wait. It
    // must not bring the next attempt forward, and it must be part of the write that succeeds at
    // last.
    if (!s2 && clock.Monotonic() - start > 2s) s2 = rig.session();
  }
  ASSERT_EQ(flaky->writes.load(), 1);
  // The waits alone add up to 1 + 2 + 4 = 7 s, and the coalescing wait comes on top. A success
  // before 7 s would mean that some retry did not wait its full time, for instance because the
  // change at 2 s cut it short.
  EXPECT_GE(clock.Monotonic() - start, 7s);
  // The streak's end is logged once the write has returned to the saver.
  ASSERT_TRUE(waitFor([&] { return (*saver)->Status().State == "ok"; }));
  const std::string text = sink->Text();
  auto count = [&](std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  };
  // Failure one gives the full line, failures two and three give "failed again", and the line at
  // the end carries the total, failures=3. The numbers 1, 2 and 1 hold only if no failure is
  // reported twice.
  EXPECT_EQ(count("saving sessions failed; keeping what was saved before and trying again"), 1u) << text;
  EXPECT_EQ(count("saving sessions failed again"), 2u) << text;
  EXPECT_NE(text.find("failures=2"), std::string::npos);
  EXPECT_EQ(count("saving sessions works again"), 1u) << text;
  EXPECT_NE(text.find("saving sessions works again component=persist failures=3"), std::string::npos) << text;
  EXPECT_EQ((*saver)->Status().State, "ok");
  auto rows = (*st)->Sessions(base::Background());
  ASSERT_TRUE(rows);
  // Only one write got through and the clock has stood still since, so both rows come from that
  // write: the session that was there from the start and the one made during the streak.
  EXPECT_EQ(rows->Good.size(), 2u);
}

// A block whose final snapshot is still running when Close stops waiting
// for snapshots (a disk that hangs, say): the snapshot ends later, on its
// own, and nothing it touches has gone with the Close.
TEST_F(PersistTest, AFinalSnapshotThatOutlastsTheCloseEndsOnItsOwn) {
  // Both flags are shared pointers that the snapshot function holds copies of, because that
  // function is still running after Close has returned.
  auto hold = std::make_shared<std::atomic<bool>>(false);
  auto ran = std::make_shared<std::atomic<int>>(0);
  sessiontest::FakeBlockConfig bc;
  bc.record = false;
  // Pays no attention to its context, as a call stuck in the disk would not, so neither a
  // snapshot's time limit nor the close can end it. Only clearing hold does. ran grows after the
  // wait, so it counts snapshots that finished and not those that began.
  bc.snapshot = [hold, ran](const base::Context&, ::sdk::fsx::CreateFS&) -> base::Error {
    while (hold->load()) std::this_thread::sleep_for(5ms);
    ++*ran;
    return {};
  };
  ServerRig rig(rigConfig(std::make_shared<sessiontest::FakeCreator>(std::vector<std::string>{"shell"}, bc)));
  auto st = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
  ASSERT_TRUE(st);
  auto saver = Start(storeOf(*st), rig.srv, base::Logger(), {});
  ASSERT_TRUE(saver);
  // Set before the block exists, so that no snapshot of it can slip through, whether it is the
  // first one or the one the final save takes.
  hold->store(true);
  rig.block(rig.session());
  (void)(*saver)->Close(base::Background());
  // Close has returned and yet no snapshot has finished, which shows that the close gave up
  // waiting and was not let through by the gate.
  EXPECT_EQ(ran->load(), 0);
  hold->store(false);
  ASSERT_TRUE(waitFor([&] { return ran->load() > 0; }));
  // The task's own end, after its snapshot returned.
  std::this_thread::sleep_for(200ms);
}

// Holds the final write inside the store, so the close runs into its own limit of 3 s and returns
// an error. The write is not abandoned with it: once hold is cleared it still lands, the store is
// closed, and the next open sees a clean shutdown.
TEST_F(PersistTest, CloseGivesUpAfterThreeSecondsAndTheFinalWriteStillLands) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  ServerRig rig(rigConfig(counterCreator(counter)));
  auto st = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
  ASSERT_TRUE(st);
  std::shared_ptr<flakyStore> flaky;
  Overrides o;
  o.WrapStore = [&](std::shared_ptr<store> s) {
    flaky = std::make_shared<flakyStore>(std::move(s), 0);
    return flaky;
  };
  auto sink = std::make_shared<base::MemorySink>();
  base::Logger log(base::LoggerOptions{.sink = sink, .timestamps = false});
  auto saver = Start(storeOf(*st), rig.srv, log, o);
  ASSERT_TRUE(saver);
  rig.session();
  // Set after the session was made and before the close. Whichever write comes next, the coalesced
  // one or the final one, stops in the wrapper, and the close cannot get past it.
  flaky->hold = true;
  const auto t0 = std::chrono::steady_clock::now();
  base::Error err = (*saver)->Close(base::Background());
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(err.message(), "writing final snapshot: context deadline exceeded");
  // The lower bound leaves 100 ms of slack under the 3 s limit. The upper one is wide, since a
  // loaded machine may wake the closing thread late; it is there to catch a close that waits for
  // the write without any limit.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 6s);
  // The close runs once and its result is kept, so a later call reports the same error and does
  // not wait another 3 s.
  EXPECT_EQ((*saver)->Close(base::Background()).message(), err.message()) << "a second Close gives the first result";
  EXPECT_NE(sink->Text().find("saving sessions did not finish before the server stopped"), std::string::npos);
  // A write that has not returned is not a failed write, so the status does not turn to degraded
  // although the close ended with an error.
  EXPECT_EQ((*saver)->Status().State, "ok");
  flaky->hold = false;
  const std::string wal = dir_ + "/snapshot/snapshot.db-wal";
  // SQLite moves the contents of its write-ahead log into the database and removes the log when
  // the last connection closes. A log that is missing or empty therefore shows that the held write
  // has gone through.
  ASSERT_TRUE(waitFor([&] { return !fs::exists(wal) || fs::file_size(wal) == 0; }));
  // The store is closed: it opens again and remembers the clean shutdown.
  ASSERT_TRUE(waitFor([&] {
    // The short lock timeout makes an attempt fail quickly while the old store is still closing,
    // so waitFor can poll. With the usual timeout one attempt could use up much of the time
    // allowed for all of them.
    auto again = snapshot::Open(base::Background(), dir_ + "/snapshot", [] {
      auto x = openOptions();
      x.LockTimeout = 10ms;
      return x;
    }());
    if (!again) return false;
    bool clean = (*again)->LastRun().first.CleanShutdown;
    (void)(*again)->Close();
    return clean;
  }));
}

// Runs attach over a table of starting conditions, each in a directory of its own. prepare lays
// out the disk, attach runs, and then its result, the saver's state, the shown status and the log
// are compared. The rows fall into three kinds: saving works, saving is off but the server may
// start, and attach fails so that it must not start.
TEST_F(PersistTest, AttachOutcomes) {
  struct row {
    std::string name;
    std::function<void(const std::string& dir)> prepare;
    OpenFunc open;
    bool cancelled = false;
    // When this is set the row expects attach to fail, and wantState is not looked at. When it is
    // empty the row expects a saver in wantState.
    std::string wantErr;       // attach fails with this text (a prefix)
    std::string wantState;     // else: the saver's state
    std::vector<std::string> wantLines;
    std::vector<std::string> noLines;
    std::function<void(const std::string& dir)> after;  // checks once the saver is closed
  };
  // A file outside the state's own, that a link in it names.
  auto outside = [](const std::string& dir) { return dir + "/elsewhere"; };
  // Gives the link a target that exists and whose content the store would not write itself. Code
  // that followed the link could open it, and the damage would show in keptPrecious.
  auto precious = [&](const std::string& dir) {
    std::ofstream(outside(dir), std::ios::binary) << "not the server's";
  };
  auto keptPrecious = [&](const std::string& dir) {
    std::ifstream f(outside(dir), std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "not the server's");
  };
  // Leaves a valid, closed store behind for a row to tamper with. An ASSERT in a helper or a
  // prepare function ends only that function and not the test, so the row goes on and its later
  // checks run as well.
  auto madeStore = [](const std::string& dir) {
    auto st = snapshot::Open(base::Background(), dir + "/snapshot", openOptions());
    ASSERT_TRUE(st);
    ASSERT_FALSE((*st)->Placed());
    ASSERT_FALSE((*st)->Close());
  };
  // A lock that a prepare function takes and that must still be held when attach runs, so it lives
  // outside the rows and is captured by reference. It is optional because many rows take none. The
  // lock keeps attach out even though both are in this one process.
  std::optional<processlock::Lock> held;
  std::thread releasing;  // joined before held is touched again
  const std::vector<row> rows = {
      {.name = "free at once",
       .wantState = "ok",
       .noLines = {"waiting for another Jov server", "released the saved sessions"}},
      {.name = "held past the wait",
       .prepare =
           [&](const std::string& dir) {
             auto l = snapshot::acquireLock(base::Background(), dir + "/snapshot", 1s, snapshot::hostname(""));
             ASSERT_TRUE(l);
             // The record names the process that holds the lock, and the expected texts take the
             // pid from it. Here it is the test's own, which is why they are built with getpid().
             // The rows further down take the lock without a record and expect no pid.
             ASSERT_FALSE(snapshot::writeHolder(*l, snapshot::holderRecord{.Version = 1, .Host = snapshot::hostname(""),
                                                                          .PID = ::getpid()}));
             held = std::move(*l);
           },
       .wantErr = "another Jov server (pid " + std::to_string(::getpid()) +
                  ") is still using the saved sessions after 2s, so this server can neither restore nor save them.",
       .wantLines = {"It is most likely the previous Jov server (pid " + std::to_string(::getpid()) + ")"}},
      {.name = "released within the wait",
       .prepare =
           [&](const std::string& dir) {
             auto l = snapshot::acquireLock(base::Background(), dir + "/snapshot", 1s, snapshot::hostname(""));
             ASSERT_TRUE(l);
             held = std::move(*l);
             // Half a second is long enough for attach to find the lock taken and say that it
             // waits, and well short of the 2 s after which the row above has it give up.
             releasing = std::thread([&] {
               std::this_thread::sleep_for(500ms);
               held.reset();
             });
           },
       .wantState = "ok",
       .wantLines = {"waiting for another Jov server to release the saved sessions",
                     "the other Jov server released the saved sessions"}},
      {.name = "another host's store",
       .prepare =
           [](const std::string& dir) {
             auto o = openOptions();
             // The store is made under a different host ID than the one attach opens it with.
             // Nothing is wrong with its files, so the refusal rests on the ID alone.
             o.HostID = "host-b";
             auto st = snapshot::Open(base::Background(), dir + "/snapshot", o);
             ASSERT_TRUE(st);
             ASSERT_FALSE((*st)->Close());
           },
       .wantState = "disabled",
       .wantLines = {"the saved sessions belong to another computer"}},
      {.name = "a store cut to its first page",
       .prepare =
           [](const std::string& dir) {
             auto st = snapshot::Open(base::Background(), dir + "/snapshot", openOptions());
             ASSERT_TRUE(st);
             ASSERT_FALSE((*st)->Write(base::Background(), [](snapshot::Tx& tx) -> base::Error {
               snapshot::Session s;
               s.ID = ::sdk::apitypes::NewSessionID();
               s.Layout = R"({"version":1,"session_id":")" + s.ID.String() + R"("})";
               return tx.PutSession(base::Background(), s);
             }));
             ASSERT_FALSE((*st)->Close());
             // Keeps the first 4096 bytes. They hold the SQLite header, so the file still passes
             // for a database, but the pages that its header and tables refer to are gone. A
             // session was written before, so there was something to lose, and the message tells
             // how to discard it.
             fs::resize_file(dir + "/snapshot/snapshot.db", 4096);
           },
       .wantState = "disabled",
       .wantLines = {"Run 'jov server stop --discard' to delete them and start saving again"}},
      {.name = "a link in place of the lock file",
       .prepare =
           [&](const std::string& dir) {
             // The lock file lies beside the snapshot directory and not in it, so no store has to
             // exist for this row. The link points at a file that can be opened, so it is refused
             // for being a link and not because opening it fails.
             precious(dir);
             fs::create_symlink(outside(dir), dir + "/snapshot.lock");
           },
       .wantState = "disabled",
       .wantLines = {"WARN not saving sessions: a file of the saved sessions is a symbolic link, which Jov does not "
                     "follow. Put the file itself in place of the link, or delete the link",
                     "snapshot.lock is a symbolic link"},
       .noLines = {"another user could change"},
       .after = keptPrecious},
      {.name = "a link in place of the database",
       .prepare =
           [&](const std::string& dir) {
             // Moves a working database away and links to it from its old place. Following the
             // link would give a valid store, so a saver that came up "ok" here would prove that
             // it had been followed.
             madeStore(dir);
             fs::rename(dir + "/snapshot/snapshot.db", outside(dir));
             fs::create_symlink(outside(dir), dir + "/snapshot/snapshot.db");
           },
       .wantState = "disabled",
       .wantLines = {"WARN not saving sessions: a file of the saved sessions is a symbolic link, which Jov does not "
                     "follow.",
                     "snapshot.db is a symbolic link"},
       .noLines = {"another user could change"}},
      {.name = "a FIFO in place of the lock file",
       .prepare = [](const std::string& dir) { ASSERT_EQ(::mkfifo((dir + "/snapshot.lock").c_str(), 0600), 0); },
       .wantState = "disabled",
       .wantLines = {"WARN not saving sessions: a file of the saved sessions is not a regular file. Move it out of "
                     "the way",
                     "snapshot.lock is not a regular file"},
       .noLines = {"another user could change"}},
      {.name = "a lock file open to everyone",
       .prepare =
           [](const std::string& dir) {
             std::ofstream(dir + "/snapshot.lock") << "";
             // Set explicitly, because the mode of a newly created file is narrowed by the
             // process's umask and would usually lack the write bit for others that this row is
             // about.
             fs::permissions(dir + "/snapshot.lock", fs::perms(0666));
           },
       .wantState = "disabled",
       .wantLines = {"WARN not saving sessions: another user could change the saved sessions. Fix the owner and "
                     "permissions",
                     "snapshot.lock is writable by others"}},
      {.name = "a throw in the open function",
       .open = [](const base::Context&, const std::string&,
                  snapshot::Options) -> base::Result<std::shared_ptr<snapshot::Store>> {
         // An exception out of the open function must not leave attach. It is expected to end as a
         // disabled saver, with the exception's text and a stack in the log.
         throw std::runtime_error("boom");
       },
       .wantState = "disabled",
       .wantLines = {"opening the saved sessions panicked", "panic=boom", "stack="}},
      {.name = "cancelled while waiting",
       .prepare =
           [&](const std::string& dir) {
             // The lock has to be held here, so that attach has something to wait for. The context
             // is cancelled before attach is even called, and the wait ends with the context's
             // error. Unlike the damaged stores this is an error of attach: a start that was
             // cancelled must not go on without saving.
             auto l = snapshot::acquireLock(base::Background(), dir + "/snapshot", 1s, snapshot::hostname(""));
             ASSERT_TRUE(l);
             held = std::move(*l);
           },
       .cancelled = true,
       .wantErr = "waiting for the saved sessions: context canceled"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string dir = tempDir();
    if (r.prepare) r.prepare(dir);
    auto counter = std::make_shared<std::atomic<int>>(0);
    ServerRig rig(rigConfig(counterCreator(counter)));
    auto sink = std::make_shared<base::MemorySink>();
    base::Logger log(base::LoggerOptions{.sink = sink, .timestamps = false});
    auto [ctx, cancel] = base::WithCancel(base::Background());
    if (r.cancelled) cancel();
    // A row without an open function passes an empty one, and attach then opens the store in its
    // own way.
    auto saver = attach(ctx, rig.srv, dir, log, {}, openOptions(), r.open);
    // The releasing thread resets held by itself, and this thread resets it again at the end of
    // the row. Joining first puts the two in order, and it leaves the thread object free for
    // another row to assign.
    if (releasing.joinable()) releasing.join();
    if (!r.wantErr.empty()) {
      ASSERT_FALSE(saver);
      EXPECT_TRUE(saver.error().message().starts_with(r.wantErr)) << saver.error().message();
    } else {
      ASSERT_TRUE(saver) << saver.error().message();
      EXPECT_EQ((*saver)->Status().State, r.wantState);
      // What server.status shows: nothing more when saving is on, else the
      // warning the log gave, word for word, and its cause.
      const auto shown = SavingStatus(**saver);
      EXPECT_EQ(shown.State, r.wantState);
      if (r.wantState == "ok") {
        // With saving on, the status must hold nothing besides the state: no error, no message and
        // no note of an unclean shutdown.
        EXPECT_EQ(shown, (sdk::apitypes::ServerSavingStatus{.State = "ok", .Error = "", .Message = ""}));
      } else {
        EXPECT_EQ(shown.Error, (*saver)->Status().Err.message());
        EXPECT_TRUE(shown.Message.starts_with("not saving")) << shown.Message;
        // The log puts the component field straight after the message. Finding it directly behind
        // the shown text means that the logged message ends there too, so the two are equal at
        // their end and not merely similar at the start.
        EXPECT_NE(sink->Text().find(shown.Message + " component=persist"), std::string::npos)
            << shown.Message << "\n" << sink->Text();
      }
      (void)(*saver)->Close(base::Background());
    }
    for (const auto& l : r.wantLines) EXPECT_NE(sink->Text().find(l), std::string::npos) << l << "\n" << sink->Text();
    for (const auto& l : r.noLines) EXPECT_EQ(sink->Text().find(l), std::string::npos) << l;
    if (r.after) r.after(dir);
    // Lets go of a lock that a prepare function left held, so that the next row starts without
    // one. It comes after the checks, because the rows that expect a held lock need it for as long
    // as attach runs.
    held.reset();
    fs::remove_all(dir);
  }
}

// Snapshots that wait on a gate, counting how many run at once.
struct heldSnapshots {
  // Guards the fields below. Snapshots change them on the saver's threads while the test reads
  // them and opens the gate.
  std::mutex mu;
  std::condition_variable cv;
  // Stays true once it is set, so snapshots that arrive later pass the gate without waiting.
  bool open = false;
  // running counts the snapshots at the gate right now, most is the highest value running ever
  // had, and done counts those that have passed. most is what shows an overlap that was over
  // before the test looked.
  int running = 0, most = 0, done = 0;
};

// Each snapshot counts itself in, waits for the gate, counts itself out and only then writes its
// file. done therefore grows before the file exists and long before the generation is committed,
// so a test that needs the committed state has to wait for the block's row as well.
std::shared_ptr<sessiontest::FakeCreator> heldCreator(std::shared_ptr<heldSnapshots> h) {
  sessiontest::FakeBlockConfig bc;
  bc.record = false;
  bc.snapshot = [h](const base::Context&, ::sdk::fsx::CreateFS& files) -> base::Error {
    std::unique_lock l(h->mu);
    h->running++;
    h->most = std::max(h->most, h->running);
    // Wakes the test, which waits on the same condition variable for a given number of running
    // snapshots. The snapshots already waiting are woken too, find the gate shut and go back to
    // sleep.
    h->cv.notify_all();
    h->cv.wait(l, [&] { return h->open; });
    h->running--;
    h->done++;
    // The file is written without the lock, so that released snapshots do not queue up behind one
    // another and the test can read the counters meanwhile.
    l.unlock();
    auto f = files.Create("dir/state");
    if (!f) return f.error();
    return (*f)->Close();
  };
  return std::make_shared<sessiontest::FakeCreator>(std::vector<std::string>{"shell"}, bc);
}

// Five blocks want their first snapshot at about the same moment, and the saver has four slots by
// default. Four must be at the gate together, and the fifth may come in only when one of them has
// given its slot back.
TEST_F(PersistTest, FourSnapshotsRunAtOnceAndTheFifthWaits) {
  auto h = std::make_shared<heldSnapshots>();
  ServerRig rig(rigConfig(heldCreator(h)));
  auto s = rig.session();
  for (int i = 0; i < 5; i++) rig.block(s);
  auto st = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
  ASSERT_TRUE(st);
  auto saver = Start(storeOf(*st), rig.srv, base::Logger(), Overrides{.Coalesce = 1ms});
  ASSERT_TRUE(saver);
  {
    std::unique_lock l(h->mu);
    ASSERT_TRUE(h->cv.wait_for(l, 20s, [&] { return h->running == 4; }));
  }
  // Proving that the fifth does not start needs time in which it could. Right after the fourth has
  // arrived, a missing limit might simply not have shown yet.
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard l(h->mu);
    EXPECT_EQ(h->running, 4);
    EXPECT_EQ(h->done, 0);
    h->open = true;
  }
  h->cv.notify_all();
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard l(h->mu);
    return h->done == 5;
  }));
  // most covers the time after the gate opened too, when the fifth came in while others were
  // leaving. running would only tell about the moment of the check.
  EXPECT_EQ(h->most, 4);
  ASSERT_TRUE(waitFor([&] {
    auto b = (*st)->Blocks(base::Background());
    int committed = 0;
    // A generation number of 0 means that the block has a row but no committed state. Adding the
    // comparison counts the blocks that do have some.
    for (const auto& r : b->Good) committed += r.GenerationNumber > 0;
    return committed == 5;
  }));
  EXPECT_FALSE((*saver)->Close(base::Background()));
}

TEST_F(PersistTest, CheckpointsWithinASecondOfTheLastSnapshotGiveOneSnapshotAtThatSecond) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  ServerRig rig(rigConfig(counterCreator(counter)));
  auto s = rig.session();
  const BlockID id = rig.block(s);
  auto st = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
  ASSERT_TRUE(st);
  base::FakeClock clock;
  auto saver = Start(storeOf(*st), rig.srv, base::Logger(), Overrides{.Clock = &clock});
  ASSERT_TRUE(saver);
  // The first save writes the new block's row, then snapshots it at once;
  // the clock stands still from the row on, so the snapshot started at most
  // one step before `first`.
  ASSERT_TRUE(waitFor([&] {
    auto rows = (*st)->Blocks(base::Background());
    // Returns before the clock is moved, so the time at which the row was first seen stays the
    // reference for the steps below.
    if (rows && !rows->Good.empty()) return true;
    clock.Advance(10ms);
    return false;
  }));
  ASSERT_TRUE(waitFor([&] { return counter->load() == 1; }));
  auto block = s->GetBlock(id);
  ASSERT_TRUE(block);
  // Counted from the moment the row was seen, with the first snapshot begun at most 10 ms before
  // it: the requests come at 300 ms and 500 ms, and the clock then stops at 980 ms. The interval
  // of 1 s ends between 990 ms and 1000 ms, so nothing may run yet. The step of 30 ms leads to
  // 1010 ms, past that point, and one snapshot must follow.
  clock.Advance(300ms);
  (*saver)->Checkpoint(s->ID(), block);
  clock.Advance(200ms);
  (*saver)->Checkpoint(s->ID(), block);
  clock.Advance(480ms);
  // The fake clock jumps at once, but a snapshot that it sets off runs on a real thread. The check
  // that nothing happened needs some real time before it means anything.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counter->load(), 1);
  clock.Advance(30ms);
  ASSERT_TRUE(waitFor([&] { return counter->load() == 2; }));
  // Goes far past another interval. If the second request had been queued on its own and not
  // merged with the first, its snapshot would come out here.
  clock.Advance(5s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counter->load(), 2) << "one snapshot covers both requests";
  EXPECT_FALSE((*saver)->Close(base::Background()));
}

// Moves the fake clock on in small steps until pred holds.
bool advanceUntil(base::FakeClock& clock, const std::function<bool()>& pred) {
  // Tests pred before each step, so the clock stops at the first look that finds it true and is
  // not moved again. The steps are 10 ms so that the clock does not run far beyond the moment in
  // question while the saver's threads catch up.
  return waitFor([&] {
    if (pred()) return true;
    clock.Advance(10ms);
    return false;
  });
}

// Follows the sweep through its ticks at 10, 20, 30 and 40 minutes from the start. The block's
// first snapshot falls shortly after the start, so it is too young at 10 minutes and due at 20.
// The one taken at 20 makes it due again at 30, and by 40 the block is gone. Between these the
// test looks at which tick is armed, since an idle saver should not wake up at all.
TEST_F(PersistTest, TheSweepWaitsOnATimerOnlyWhileABlockCanBeDue) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  ServerRig rig(rigConfig(counterCreator(counter)));
  auto s = rig.session();
  auto st = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
  ASSERT_TRUE(st);
  base::FakeClock clock;
  const auto start = clock.Monotonic();
  auto saver = Start(storeOf(*st), rig.srv, base::Logger(), Overrides{.Clock = &clock});
  ASSERT_TRUE(saver);
  ASSERT_TRUE(advanceUntil(clock, [&] {
    auto rows = (*st)->Sessions(base::Background());
    return rows && rows->Good.size() == 1;
  }));
  // A session without blocks has nothing to sweep: once its row is written
  // the saver waits on no timer at all.
  ASSERT_TRUE(advanceUntil(clock, [&] { return clock.Waiters() == 0; }));
  // No timer waits on the clock and no tick is armed, so an idle server with only empty sessions
  // is not woken by its saver.
  EXPECT_FALSE((*saver)->nextSweep());

  // Whether every snapshot started has ended: a tick skips a block whose
  // snapshot still commits.
  auto settled = [&] { return (*saver)->runningTasks() == 1; };
  const BlockID id = rig.block(s);
  ASSERT_TRUE(advanceUntil(clock, [&] { return counter->load() == 1; })) << "a new block is snapshotted at once";
  // One running task is the save loop alone. Without this wait the tick could meet the first
  // snapshot still committing and pass the block over for that reason, and the count would say
  // nothing about its age.
  ASSERT_TRUE(waitFor(settled));
  ASSERT_TRUE((*saver)->nextSweep());
  EXPECT_EQ(*(*saver)->nextSweep(), start + 10min);
  // Its snapshot is less than ten minutes old at the first tick: that tick
  // takes none and sets the next one.
  clock.Advance(start + 10min - clock.Monotonic());
  // Real time for a snapshot to run in case the tick had wrongly started one. The clock was moved
  // to a time counted from start and not by a fixed amount, because the polling before it had
  // moved it by an amount that varies.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counter->load(), 1);
  EXPECT_EQ((*saver)->nextSweep(), std::optional(start + 20min));
  // Stops 1 ms before the tick. The single millisecond added afterwards then shows that the tick
  // itself sets off the snapshot and not some timer that ran out a little earlier.
  clock.Advance(start + 20min - 1ms - clock.Monotonic());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counter->load(), 1);
  clock.Advance(1ms);
  ASSERT_TRUE(waitFor([&] { return counter->load() == 2; })) << "the sweep snapshots the block on its tick";
  ASSERT_TRUE(waitFor(settled));
  // Ten minutes after that snapshot began, the next tick takes another.
  EXPECT_EQ((*saver)->nextSweep(), std::optional(start + 30min));
  // Lands exactly on 30 minutes. The last snapshot began at exactly 20, so its age equals the
  // interval, and that already counts as due.
  clock.Advance(10min);
  ASSERT_TRUE(waitFor([&] { return counter->load() == 3; }));
  ASSERT_TRUE(waitFor(settled));

  // With the block gone the tick already armed finds nothing, and arms no other.
  ASSERT_TRUE(s->CloseBlock(id));
  // The block's row goes with the coalesced save after the close, which needs the clock to move.
  // The steps are far too small to reach the tick at 40 minutes.
  ASSERT_TRUE(advanceUntil(clock, [&] {
    auto rows = (*st)->Blocks(base::Background());
    return rows && rows->Good.empty();
  }));
  clock.Advance(start + 40min - clock.Monotonic());
  // The tick at 40 minutes was armed while the block still existed and is not called back. It
  // fires, finds no block that could become due, and leaves no timer behind.
  ASSERT_TRUE(advanceUntil(clock, [&] { return clock.Waiters() == 0; }));
  EXPECT_FALSE((*saver)->nextSweep());
  EXPECT_EQ(counter->load(), 3);
  EXPECT_FALSE((*saver)->Close(base::Background()));
}

// A restored block that has not been started has no state to give. The sweep must neither report
// that as a failure nor forget the block: it tries at 10 minutes, gets nothing, and arms the tick
// at 20, by which time the block runs.
TEST_F(PersistTest, ARestoredBlockNotStartedYetIsSweptAgainAtTheNextTick) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  {
    ServerRig rig(rigConfig(counterCreator(counter)));
    auto saver = attach(base::Background(), rig.srv, dir_, base::Logger(), {}, openOptions());
    ASSERT_TRUE(saver);
    rig.block(rig.session());
    ASSERT_TRUE(waitFor([&] { return counter->load() >= 1; }));
    ASSERT_FALSE((*saver)->Close(base::Background()));
  }
  // Includes the snapshots of the first run, its final one among them. The checks below are
  // therefore made relative to this number.
  const int before = counter->load();
  auto st = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
  ASSERT_TRUE(st);
  ServerRig rig(rigConfig(counterCreator(counter)));
  auto res = Restore(base::Background(), *rig.srv, *st, base::Logger(), {});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->pending.size(), 1u);
  base::FakeClock clock;
  const auto start = clock.Monotonic();
  // Hands the rows that the restore read to the saver, which starts from what the store already
  // holds. They are moved out of res; its list of pending blocks stays and is used further down.
  auto saver = Start(storeOf(*st), rig.srv, base::Logger(), Overrides{.Clock = &clock}, std::move(res->saved));
  ASSERT_TRUE(saver);
  EXPECT_EQ((*saver)->nextSweep(), std::optional(start + 10min)) << "a restored block is due at the first tick";
  auto settled = [&] { return (*saver)->runningTasks() == 1; };
  ASSERT_TRUE(advanceUntil(clock, settled));
  clock.Advance(start + 10min - clock.Monotonic());
  ASSERT_TRUE(waitFor(settled));
  EXPECT_EQ(counter->load(), before) << "a block that has not started has nothing to give";
  EXPECT_EQ((*saver)->nextSweep(), std::optional(start + 20min));
  EXPECT_EQ((*saver)->Status().State, "ok");
  // Brings the block up between the two ticks, so that the attempt at 10 minutes finds it not
  // started and the one at 20 minutes finds it running.
  EXPECT_TRUE(res->StartBlocks(base::Background()).empty());
  clock.Advance(10min);
  ASSERT_TRUE(waitFor([&] { return counter->load() == before + 1; })) << "the attempt did not count as a snapshot";
  EXPECT_FALSE((*saver)->Close(base::Background()));
  (void)(*st)->Close();
}

// Four sessions of ten blocks each, and four slots by default. The close has to take forty final
// snapshots, about ten in a row per slot, and still write the sessions within its limit of 3 s.
TEST_F(PersistTest, ACleanCloseOfFortyBlocksSavesEveryNewestStateWithinTheBound) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  ServerRig rig(rigConfig(counterCreator(counter)));
  std::vector<BlockID> ids;
  for (int i = 0; i < 4; i++) {
    auto s = rig.session();
    for (int j = 0; j < 10; j++) ids.push_back(rig.block(s));
  }
  auto st = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
  ASSERT_TRUE(st);
  auto saver = Start(storeOf(*st), rig.srv, base::Logger(), Overrides{.Coalesce = 1ms});
  ASSERT_TRUE(saver);
  ASSERT_TRUE(waitFor([&] { return counter->load() >= 40; }));
  const int before = counter->load();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE((*saver)->Close(base::Background()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  const int last = counter->load();
  // Exactly forty more: fewer would mean that a block was left with its older state, and more that
  // one was snapshotted twice during the close.
  EXPECT_EQ(last, before + 40) << "one final snapshot per block";

  auto again = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->LastRun().first.CleanShutdown);
  for (const auto& id : ids) {
    // Reads back the state that the store has committed for the block, through a newly opened
    // store. This shows what a restart would get and not merely what the saver says it wrote.
    auto state = (*again)->GenerationFS(base::Background(), id);
    ASSERT_TRUE(state && state->Found) << id.String();
    auto f = state->FS->Open("state");
    ASSERT_TRUE(f);
    std::string text(32, '\0');
    auto n = (*f)->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(n);
    // The file holds the counter's value at the time of its snapshot, and that value only grows.
    // With before at 40 the final snapshots write 41 to 80, so a number of 40 or less would be the
    // state from before the close.
    EXPECT_GT(std::stoi(text.substr(0, *n)), before) << "the final snapshot is the one saved";
  }
  (void)(*again)->Close();
}

// A window moved to another session keeps its block IDs; the save that
// rewrites both sessions must keep the block's committed state.
TEST_F(PersistTest, ABlockMovedToAnotherSessionKeepsItsCommittedState) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  // Once this is set no snapshot can make a new generation. If the move lost the block's state, a
  // fresh snapshot could otherwise put some in its place and hide the loss.
  auto failing = std::make_shared<std::atomic<bool>>(false);
  sessiontest::FakeBlockConfig bc;
  bc.record = false;
  bc.snapshot = [counter, failing](const base::Context&, ::sdk::fsx::CreateFS& files) -> base::Error {
    if (failing->load()) return base::New("no more snapshots");
    auto f = files.Create("state");
    if (!f) return f.error();
    (void)(*f)->Write(std::to_string(++*counter));
    return (*f)->Close();
  };
  ServerRig rig(rigConfig(std::make_shared<sessiontest::FakeCreator>(std::vector<std::string>{"shell"}, bc)));
  auto from = rig.session();
  auto to = rig.session();
  const BlockID id = rig.block(from);
  auto win = from->NewWindow(layout::Tiled<BlockID>::New(id));
  ASSERT_TRUE(win) << win.error().message();
  auto st = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
  ASSERT_TRUE(st);
  auto saver = Start(storeOf(*st), rig.srv, base::Logger(), Overrides{});
  ASSERT_TRUE(saver);
  // Reads the block's row anew at each call. It gives nothing both when the read fails and when
  // there is no such row, so callers that expect the row poll until it appears.
  auto row = [&]() -> std::optional<snapshot::Block> {
    auto rows = (*st)->Blocks(base::Background());
    if (!rows) return std::nullopt;
    for (const auto& r : rows->Good) {
      if (r.ID == id) return r;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(waitFor([&] {
    auto r = row();
    // Both conditions have to hold before the generation is noted: the state is committed, and the
    // row shows the block in its window and no longer on its own.
    return r && r->GenerationNumber > 0 && r->Placement != "detached";
  }));
  const int64_t gen = row()->GenerationNumber;
  failing->store(true);

  auto released = from->ReleaseWindow(win->window->ID());
  ASSERT_TRUE(released) << released.error().message();
  auto adopted = to->AdoptWindow(released->window, false, {}, {});
  ASSERT_TRUE(adopted) << adopted.error().message();
  ASSERT_TRUE(waitFor([&] {
    auto r = row();
    return r && r->SessionID == to->ID();
  })) << "the block's row is gone or still names the old session";
  // Leaves time for a further save, such as one for the old session, which could still delete or
  // rewrite the row after it was seen to be right.
  std::this_thread::sleep_for(200ms);
  auto r = row();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SessionID, to->ID());
  EXPECT_EQ(r->GenerationNumber, gen);
  // The row could keep its number while the files behind it had been deleted. The state has
  // survived only if the directory is there as well.
  EXPECT_TRUE(fs::exists((*st)->genDir(gen, id)));
  (void)(*saver)->Close(base::Background());
}

// A server that stopped while a block was between sessions left its row
// detached, named by no saved session: the next start restores nothing of
// it and its first write deletes the row and the block's saved state, while
// the sessions beside it keep theirs.
TEST_F(PersistTest, ARowLeftDetachedByTheLastRunIsDroppedByTheFirstWrite) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  SessionID sid;
  BlockID kept;
  {
    ServerRig rig(rigConfig(counterCreator(counter)));
    auto s = rig.session();
    ASSERT_TRUE(s);
    sid = s->ID();
    kept = rig.block(s);
    ASSERT_TRUE(s->NewWindow(layout::Tiled<BlockID>::New(kept)));
    auto st = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
    ASSERT_TRUE(st);
    auto saver = Start(storeOf(*st), rig.srv, base::Logger(), Overrides{});
    ASSERT_TRUE(saver);
    // The saver was started after the session and its window were made and is closed straight
    // away, so the rows and the block's state are on disk by the time the scope ends.
    ASSERT_FALSE((*saver)->Close(base::Background()));
  }
  const BlockID inFlight = ::sdk::apitypes::NewBlockID();
  int64_t keptGen = 0;
  std::string inFlightDir;
  {
    auto st = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
    ASSERT_TRUE(st);
    inFlightDir = (*st)->blockDir(inFlight);
    // Builds by hand what a server leaves behind when it stops during a move. The state is written
    // as a generation first. Then one transaction puts the row, commits the generation to it and
    // detaches the block, so the store ends with a row that has saved state and belongs to no
    // session.
    auto g = (*st)->NewGeneration(base::Background(), inFlight);
    ASSERT_TRUE(g);
    ASSERT_FALSE(::sdk::fsx::WriteFile(**g, "state", "in flight"));
    ASSERT_FALSE((*g)->Close());
    ASSERT_FALSE((*st)->Write(base::Background(), [&](snapshot::Tx& tx) -> base::Error {
      snapshot::Block row;
      row.ID = inFlight;
      row.SessionID = sid;
      row.CreatorName = "test.fake";
      row.Flavor = "shell";
      row.Placement = "detached";
      if (auto e = tx.PutBlock(base::Background(), row)) return e;
      if (auto e = tx.CommitGeneration(base::Background(), *g)) return e;
      return tx.DetachBlock(base::Background(), inFlight);
    }));
    auto rows = (*st)->Blocks(base::Background());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->Good.size(), 2u);
    for (const auto& r : rows->Good) {
      if (r.ID == kept) keptGen = r.GenerationNumber;
    }
    ASSERT_GT(keptGen, 0);
    // The number of a block's first generation is 1. Seeing the directory here makes its absence
    // later a proof that it was deleted and not that it was never made.
    ASSERT_TRUE(fs::exists((*st)->genDir(1, inFlight)));
    ASSERT_FALSE((*st)->Close());
  }

  auto sink = std::make_shared<base::MemorySink>();
  base::Logger log(base::LoggerOptions{.sink = sink, .timestamps = false});
  ServerRig rig(rigConfig(counterCreator(counter)));
  auto saver = attach(base::Background(), rig.srv, dir_, log, {}, openOptions());
  ASSERT_TRUE(saver) << saver.error().message();
  auto back = rig.srv->Sessions()->All();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]->ID(), sid);
  EXPECT_TRUE(back[0]->GetBlock(kept));
  EXPECT_FALSE(back[0]->GetBlock(inFlight));
  EXPECT_NE(sink->Text().find("saved blocks belong to no saved session and will be deleted component=persist blocks=1"),
            std::string::npos)
      << sink->Text();
  // Waited for before the close, so that the deletion is the work of the saver's first write and
  // cannot be owed to the final save.
  EXPECT_TRUE(waitFor([&] { return !fs::exists(inFlightDir); })) << "the first write left the block's state";
  ASSERT_FALSE((*saver)->Close(base::Background()));

  auto st = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
  ASSERT_TRUE(st);
  auto rows = (*st)->Blocks(base::Background());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->Good.size(), 1u);
  EXPECT_EQ(rows->Good[0].ID, kept);
  EXPECT_EQ(rows->Good[0].SessionID, sid);
  // Not an exact match, because the final save may have snapshotted the kept block again and
  // committed a newer generation. It must never be an older one.
  EXPECT_GE(rows->Good[0].GenerationNumber, keptGen);
  EXPECT_TRUE(fs::exists((*st)->genDir(rows->Good[0].GenerationNumber, kept)));
  (void)(*st)->Close();
}

// The other ways a window's block changes sessions: its old session
// destroyed in the same coalesced save, a save while no session holds it,
// the new session written before the old one, the old session destroyed
// (and saved as gone) while no session holds it, and a save while no session
// holds a block that has moved before.
TEST_F(PersistTest, AMovedBlockKeepsItsStateWhicheverSaveSeesTheMove) {
  // Each value fixes what the saver writes while the block is between its two sessions. The values
  // whose names end in InFlight need a save while no session holds the block. The other two depend
  // on the order in which the sessions are written once the move is over.
  enum class how { destroyedInTheSameSave, savedInFlight, newSessionFirst, destroyedInFlight, movedBackSavedInFlight };
  for (how h : {how::destroyedInTheSameSave, how::savedInFlight, how::newSessionFirst, how::destroyedInFlight,
                how::movedBackSavedInFlight}) {
    // Shows the position in the enum, from 0 for destroyedInTheSameSave to 4 for
    // movedBackSavedInFlight.
    SCOPED_TRACE(static_cast<int>(h));
    const std::string dir = tempDir();
    auto counter = std::make_shared<std::atomic<int>>(0);
    auto failing = std::make_shared<std::atomic<bool>>(false);
    sessiontest::FakeBlockConfig bc;
    bc.record = false;
    bc.snapshot = [counter, failing](const base::Context&, ::sdk::fsx::CreateFS& files) -> base::Error {
      if (failing->load()) return base::New("no more snapshots");
      auto f = files.Create("state");
      if (!f) return f.error();
      (void)(*f)->Write(std::to_string(++*counter));
      return (*f)->Close();
    };
    ServerRig rig(rigConfig(std::make_shared<sessiontest::FakeCreator>(std::vector<std::string>{"shell"}, bc)));
    auto from = rig.session();
    auto to = rig.session();
    const BlockID id = rig.block(from);
    auto win = from->NewWindow(layout::Tiled<BlockID>::New(id));
    ASSERT_TRUE(win) << win.error().message();
    auto st = snapshot::Open(base::Background(), dir + "/snapshot", openOptions());
    ASSERT_TRUE(st);
    std::shared_ptr<flakyStore> counted;
    Overrides o;
    // Long enough that everything between two waits lands in one save.
    const bool inFlight = h == how::savedInFlight || h == how::destroyedInFlight || h == how::movedBackSavedInFlight;
    // With 400 ms, the release, the adoption and a destroy that follow one another closely fall
    // into a single save. With 5 ms, the saver writes almost at once and so catches the moment
    // between the release and the adoption.
    o.Coalesce = inFlight ? 5ms : 400ms;
    o.WrapStore = [&](std::shared_ptr<store> s) {
      counted = std::make_shared<flakyStore>(std::move(s), 0);
      return counted;
    };
    auto saver = Start(storeOf(*st), rig.srv, base::Logger(), o);
    ASSERT_TRUE(saver);
    auto row = [&]() -> std::optional<snapshot::Block> {
      auto rows = (*st)->Blocks(base::Background());
      if (!rows) return std::nullopt;
      for (const auto& r : rows->Good) {
        if (r.ID == id) return r;
      }
      return std::nullopt;
    };
    ASSERT_TRUE(waitFor([&] {
      auto r = row();
      return r && r->GenerationNumber > 0 && r->Placement != "detached";
    }));
    const int64_t gen = row()->GenerationNumber;
    // Longer than the longest coalescing wait used here, 400 ms. Without it a late save from the
    // setup could be taken for one that the move caused.
    std::this_thread::sleep_for(500ms);  // every save the first snapshot asked for is done
    if (h == how::newSessionFirst) {
      // Only the commit of a checkpoint writes the new session at once.
      failing->store(false);
    } else {
      failing->store(true);
    }

    if (h == how::movedBackSavedInFlight) {
      // There and back: each session it left saw it close.
      for (auto [a, b] : {std::pair{from, to}, std::pair{to, from}}) {
        // The window keeps its ID across the moves, so the same one names it in both directions.
        // Each leg waits until the row names the new session, so that the saver has seen every
        // step and does not merge the way there and the way back into nothing.
        auto there = a->ReleaseWindow(win->window->ID());
        ASSERT_TRUE(there) << there.error().message();
        ASSERT_TRUE(b->AdoptWindow(there->window, false, {}, {}));
        ASSERT_TRUE(waitFor([&, b = b] {
          auto r = row();
          return r && r->SessionID == b->ID();
        }));
      }
      std::this_thread::sleep_for(100ms);
    }
    // Counted before the release: the save it starts can be done before
    // this thread runs again.
    const int beforeRelease = counted->writes.load();
    auto released = from->ReleaseWindow(win->window->ID());
    ASSERT_TRUE(released) << released.error().message();
    if (h == how::savedInFlight || h == how::movedBackSavedInFlight) {
      // The old session is written while no session holds the block.
      ASSERT_TRUE(waitFor([&] { return counted->writes.load() > beforeRelease; }));
      std::this_thread::sleep_for(100ms);
      auto r = row();
      ASSERT_TRUE(r) << "the row of a block in flight was deleted";
      // With snapshots failing, the generation can only be the old one. Row and directory must
      // both have outlasted a save in which no session claimed the block.
      EXPECT_EQ(r->GenerationNumber, gen);
      EXPECT_TRUE(fs::exists((*st)->genDir(gen, id)));
    }
    // Destroying a std::thread that was not joined ends the whole process. From the moment it
    // starts until the join nothing may return from the test, so the checks in between are EXPECTs
    // and the result of the adoption is looked at only afterwards.
    std::thread destroying;
    if (h == how::destroyedInFlight) {
      // The destroy leaves the registry at once, then waits in the old
      // session's close until the window it let go is adopted.
      destroying = std::thread([&] {
        (void)rig.srv->Sessions()->destroy(base::Background(), ::sdk::apitypes::DestroySessionInput{from->ID()});
      });
      // No ASSERT until the thread is joined below.
      EXPECT_TRUE(waitFor([&] {
        for (const auto& s : rig.srv->Sessions()->All()) {
          if (s->ID() == from->ID()) return false;
        }
        return true;
      }));
      // Any change makes the saver write, and write the old session as gone.
      const int before = counted->writes.load();
      // The label has nothing to do with the move. It marks the other session as changed, which
      // brings on the save that this case needs.
      EXPECT_TRUE(to->SetLabel("meanwhile"));
      EXPECT_TRUE(waitFor([&] { return counted->writes.load() > before; }));
      std::this_thread::sleep_for(100ms);
      auto r = row();
      EXPECT_TRUE(r) << "the row of a block in flight went with its destroyed session";
      if (r) {
        EXPECT_EQ(r->GenerationNumber, gen);
      }
      EXPECT_TRUE(fs::exists((*st)->genDir(gen, id)));
    }
    // The adoption's own hand-over (the old session's "closed", then the new
    // one's "created") is a separate window, which a save must not split
    // here: writes wait until both are reported.
    if (h == how::savedInFlight) counted->hold.store(true);
    auto adopted = to->AdoptWindow(released->window, false, {}, {});
    if (h == how::savedInFlight) {
      // Ten times the coalescing wait of 5 ms, so the saver has heard of both halves of the
      // hand-over by the time its write is let through.
      std::this_thread::sleep_for(50ms);
      counted->hold.store(false);
    }
    // The destroy waits for the adoption, so joining any earlier would wait for something that
    // this thread has yet to do.
    if (destroying.joinable()) destroying.join();
    ASSERT_TRUE(adopted) << adopted.error().message();
    int64_t want = gen;
    if (h == how::newSessionFirst) {
      (*saver)->Checkpoint(to->ID(), to->GetBlock(id));
      ASSERT_TRUE(waitFor([&] {
        auto r = row();
        return r && r->SessionID == to->ID() && r->GenerationNumber > gen;
      })) << "the checkpoint's commit did not write the new session";
      // The checkpoint committed a newer generation, and from here on that is the one to keep.
      // Snapshots are switched off right after, so it cannot change again before the last check.
      want = row()->GenerationNumber;
      failing->store(true);
    }
    if (h == how::destroyedInTheSameSave) {
      // Follows the adoption well within the 400 ms wait, so a single save sees the old session
      // gone and the block in its new one. The rows of the destroyed session must not take the
      // block's row along.
      ASSERT_FALSE(rig.srv->Sessions()->destroy(base::Background(), ::sdk::apitypes::DestroySessionInput{from->ID()}));
    }
    ASSERT_TRUE(waitFor([&] {
      auto r = row();
      return r && r->SessionID == to->ID();
    })) << "the block's row is gone or still names the old session";
    // The old session's save, whenever it comes, leaves the row alone.
    std::this_thread::sleep_for(900ms);
    auto r = row();
    ASSERT_TRUE(r) << "the block's row is gone";
    EXPECT_EQ(r->SessionID, to->ID());
    EXPECT_EQ(r->GenerationNumber, want);
    EXPECT_TRUE(fs::exists((*st)->genDir(want, id)));
    (void)(*saver)->Close(base::Background());

    fs::remove_all(dir);
  }
}

// The adoption's hand-over reports the block gone from its old session
// before the new session reports it: a save that falls between the two
// (held open here by a snapshot the hand-over must wait for) keeps the
// block's row and state for the session it goes to.
TEST_F(PersistTest, ASaveInsideTheHandOverKeepsTheBlocksRow) {
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false, entered = false, open = true;
  };
  // The gate's two flags do different jobs. closed decides whether an arriving snapshot stops at
  // all, and open is what a stopped one waits for. While closed is false, as during the setup,
  // snapshots pass freely.
  auto g = std::make_shared<gate>();
  auto counter = std::make_shared<std::atomic<int>>(0);
  sessiontest::FakeBlockConfig bc;
  bc.record = false;
  bc.snapshot = [counter, g](const base::Context&, ::sdk::fsx::CreateFS& files) -> base::Error {
    {
      std::unique_lock l(g->mu);
      if (g->closed) {
        g->entered = true;
        g->cv.notify_all();
        g->cv.wait(l, [&] { return g->open; });
      }
    }
    auto f = files.Create("state");
    if (!f) return f.error();
    (void)(*f)->Write(std::to_string(++*counter));
    return (*f)->Close();
  };
  ServerRig rig(rigConfig(std::make_shared<sessiontest::FakeCreator>(std::vector<std::string>{"shell"}, bc)));
  auto from = rig.session();
  auto to = rig.session();
  const BlockID id = rig.block(from);
  auto win = from->NewWindow(layout::Tiled<BlockID>::New(id));
  ASSERT_TRUE(win) << win.error().message();
  auto st = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
  ASSERT_TRUE(st);
  std::shared_ptr<flakyStore> counted;
  Overrides o;
  o.Coalesce = 5ms;
  o.WrapStore = [&](std::shared_ptr<store> s) {
    counted = std::make_shared<flakyStore>(std::move(s), 0);
    return counted;
  };
  auto saver = Start(storeOf(*st), rig.srv, base::Logger(), o);
  ASSERT_TRUE(saver);
  auto row = [&]() -> std::optional<snapshot::Block> {
    auto rows = (*st)->Blocks(base::Background());
    if (!rows) return std::nullopt;
    for (const auto& r : rows->Good) {
      if (r.ID == id) return r;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(waitFor([&] {
    auto r = row();
    return r && r->GenerationNumber > 0 && r->Placement != "detached";
  }));
  std::this_thread::sleep_for(300ms);  // the first snapshot's saves are done
  // The lowest generation the row may name at the end. The checkpoint that is held below can
  // commit a newer one after the gate opens.
  const int64_t gen = row()->GenerationNumber;

  // A checkpoint's snapshot that stays in progress until the gate opens.
  {
    std::lock_guard l(g->mu);
    g->closed = true;
    g->open = false;
  }
  (*saver)->Checkpoint(from->ID(), from->GetBlock(id));
  {
    std::unique_lock l(g->mu);
    // The snapshot has to be inside the block before the window is released. Only then does the
    // hand-over find something to wait for and stay open long enough for a save to fall into it.
    ASSERT_TRUE(g->cv.wait_for(l, 20s, [&] { return g->entered; })) << "the checkpoint never snapshotted";
  }
  auto released = from->ReleaseWindow(win->window->ID());
  ASSERT_TRUE(released) << released.error().message();
  const int before = counted->writes.load();
  // Starts out as an error so that the variable has a value before the thread assigns its own. The
  // text would show up if the assignment never took place.
  base::Result<session::Session::AdoptedWindow> adopted = base::Unexpected(base::New("not run"));
  // On a thread of its own, because the adoption waits for the held snapshot and this thread is
  // the one that has to open the gate. Called directly, it would never return.
  std::thread adopting([&] { adopted = to->AdoptWindow(released->window, false, {}, {}); });
  // The old session saw the block go and is saved while the hand-over waits.
  const bool wrote = waitFor([&] { return counted->writes.load() > before; });
  std::this_thread::sleep_for(100ms);
  // Only recorded here and judged after the join. A failed ASSERT at this point would leave the
  // test with the gate shut and the adopting thread still running.
  auto mid = row();
  // Looked at while the checkpoint still waits: once it commits, a newer
  // generation may take the place of the one the row named then.
  const bool midStateKept = mid && fs::exists((*st)->genDir(mid->GenerationNumber, id));
  {
    std::lock_guard l(g->mu);
    g->open = true;
    g->closed = false;
    g->cv.notify_all();
  }
  adopting.join();
  ASSERT_TRUE(wrote) << "no save ran during the hand-over";
  ASSERT_TRUE(mid) << "a save inside the hand-over deleted the block's row";
  EXPECT_TRUE(midStateKept) << "a save inside the hand-over deleted the block's state";
  ASSERT_TRUE(adopted) << adopted.error().message();
  ASSERT_TRUE(waitFor([&] {
    auto r = row();
    return r && r->SessionID == to->ID();
  })) << "the block's row is gone or still names the old session";
  std::this_thread::sleep_for(300ms);
  auto r = row();
  ASSERT_TRUE(r) << "the block's row is gone";
  EXPECT_EQ(r->SessionID, to->ID());
  EXPECT_GE(r->GenerationNumber, gen);
  EXPECT_TRUE(fs::exists((*st)->genDir(r->GenerationNumber, id)));
  (void)(*saver)->Close(base::Background());
}

// Sessions changed from several tasks while the saver writes: once it has
// caught up, every row holds its session's record exactly, and every block
// row names the session that holds the block.
TEST_F(PersistTest, SavesRacingChangesEndWithTheSessionsAsTheyAre) {
  // Four tasks change three sessions at random while the saver writes with waits of a few
  // milliseconds, so saves fall between arbitrary changes. What is checked is the end state: once
  // the changes stop, the store must come to match the sessions exactly, whatever order the saves
  // ran in.
  auto counter = std::make_shared<std::atomic<int>>(0);
  ServerRig rig(rigConfig(counterCreator(counter)));
  std::vector<std::shared_ptr<session::Session>> sessions;
  for (int i = 0; i < 3; ++i) {
    auto s = rig.session();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->NewWindow(layout::Tiled<BlockID>::New(rig.block(s))));
    sessions.push_back(s);
  }
  auto st = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
  ASSERT_TRUE(st);
  Overrides o;
  o.Coalesce = 1ms;
  // Far below the default of 1 s, so that snapshots and their commits run throughout the changes
  // and not just once per block.
  o.CheckpointInterval = 20ms;
  auto saver = Start(storeOf(*st), rig.srv, base::Logger(), o);
  ASSERT_TRUE(saver);

  std::atomic<bool> stop{false};
  std::vector<std::thread> tasks;
  for (unsigned t = 0; t < 4; ++t) {
    tasks.emplace_back([&, t] {
      // The seeds are 1 to 4, so a task draws the same numbers in each run. How the tasks
      // interleave still differs from run to run.
      std::mt19937 rng(t + 1);
      for (int n = 0; n < 150 && !stop.load(); ++n) {
        auto& s = sessions[rng() % sessions.size()];
        auto& other = sessions[rng() % sessions.size()];
        // Both are copies, and another task may change the session right after. A window or block
        // picked from them can be gone by the time it is used, so the calls below may fail and
        // their results are dropped.
        auto rec = s->Record();
        auto blocks = s->Blocks();
        // Seven draws: 0 and 1 both add a pane, so more blocks are made than closed; 2 closes one,
        // 3 and 4 change labels, 5 moves a window, and 6 falls to the default and asks for a
        // checkpoint.
        switch (rng() % 7) {
          case 0:
          case 1: {  // a new pane beside the focused one
            auto b = s->NewBlock(base::Background(), "test.fake.shell");
            if (b) (void)s->NewSplit(layout::Tiled<BlockID>::New(b->id));
            break;
          }
          case 2:
            // The last block of a session is left alone, so closing does not empty a session.
            if (blocks.size() > 1) (void)s->CloseBlock(blocks[rng() % blocks.size()]->ID());
            break;
          case 3:
            (void)s->SetLabel("s" + std::to_string(rng() % 100));
            break;
          case 4:
            if (!rec.Windows.empty()) {
              (void)s->SetWindowLabel("w" + std::to_string(rng() % 100), rec.Windows[rng() % rec.Windows.size()].WindowID);
            }
            break;
          case 5:
            if (rec.Windows.size() > 1 && other != s) {  // a window to another session
              auto released = s->ReleaseWindow(rec.Windows[rng() % rec.Windows.size()].WindowID);
              // A released window belongs to no session. If the other session refuses it, it goes
              // back to the one it came from, since its blocks would otherwise belong to nobody
              // and the comparison at the end would not be about the saver.
              if (released && !other->AdoptWindow(released->window, false, {}, {})) {
                (void)s->ReturnWindow(released->window);
              }
            }
            break;
          default:
            if (!blocks.empty()) (*saver)->Checkpoint(s->ID(), blocks[rng() % blocks.size()]);
        }
      }
    });
  }
  for (auto& t : tasks) t.join();

  std::string mismatch;
  // True when the store mirrors the live sessions: the same sessions, the same record text for
  // each, and the same owner for each block. Otherwise it leaves the first difference it met in
  // mismatch, so that a timeout can say what was still wrong.
  auto caughtUp = [&]() -> bool {
    auto rows = (*st)->Sessions(base::Background());
    auto blockRows = (*st)->Blocks(base::Background());
    if (!rows || !blockRows) return false;
    std::map<SessionID, std::string> layouts;
    for (const auto& r : rows->Good) layouts[r.ID] = r.Layout;
    std::map<BlockID, SessionID> holder, named;
    for (const auto& s : sessions) {
      auto rec = s->Record();
      const std::string want = *base::json::Marshal(rec);
      // For a session without a row the lookup yields an empty string, which no record equals, so
      // a missing row ends up here as a mismatch as well.
      if (layouts[s->ID()] != want) {
        mismatch = "session " + s->ID().String() + " row " + layouts[s->ID()] + " want " + want;
        return false;
      }
      for (const auto& b : rec.Blocks) holder[b.BlockID] = s->ID();
    }
    for (const auto& b : blockRows->Good) named[b.ID] = b.SessionID;
    // Comparing the two maps as a whole covers three faults at once: a block without a row, a row
    // for a block that no longer exists, and a row that names the wrong session.
    if (named != holder) {
      mismatch = std::to_string(named.size()) + " block rows for " + std::to_string(holder.size()) + " blocks";
      return false;
    }
    // Each live session was found above, so a different size can only mean rows of sessions that
    // do not exist.
    return layouts.size() == sessions.size();
  };
  EXPECT_TRUE(waitFor(caughtUp, 10s)) << mismatch;
  EXPECT_EQ((*saver)->Status().State, "ok");
  EXPECT_FALSE((*saver)->Close(base::Background()));
  // The final save wrote the same rows once more, and closed the store.
  st = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
  ASSERT_TRUE(st) << st.error().message();
  // The function refers to st and not to a copy of it, so it now reads the store that was opened
  // anew and checks what is really on disk.
  EXPECT_TRUE(caughtUp()) << "after the final save: " << mismatch;
  (void)(*st)->Close();
}

// Holds NewGeneration until released: a disk that does not answer.
class stuckStore final : public store {
 public:
  explicit stuckStore(std::shared_ptr<store> s) : s_(std::move(s)) {}
  base::Result<snapshot::Rows<snapshot::Block>> Blocks(const base::Context& c) override { return s_->Blocks(c); }
  base::Error Close() override { return s_->Close(); }
  base::Result<GenerationPtr> NewGeneration(const base::Context& c, const BlockID& id) override {
    // Counts the calls that came in and is never lowered, so with hold cleared it serves as a
    // count of the generations asked for.
    waiting++;
    while (hold.load()) std::this_thread::sleep_for(2ms);
    return s_->NewGeneration(c, id);
  }
  base::Result<snapshot::Rows<snapshot::Session>> Sessions(const base::Context& c) override {
    return s_->Sessions(c);
  }
  base::Error Sweep(const base::Context& c) override { return s_->Sweep(c); }
  base::Error Write(const base::Context& c, const std::function<base::Error(snapshot::Tx&)>& body) override {
    return s_->Write(c, body);
  }
  // Starts out held, so the very first snapshot gets stuck. A test that only wants the count has
  // to clear it in WrapStore, before the saver uses the store.
  std::atomic<bool> hold{true};
  std::atomic<int> waiting{0};

 private:
  std::shared_ptr<store> s_;
};

// Four blocks fill the four slots, and all four snapshots hang while making their generation. The
// status should turn to degraded only after they have been stuck for longer than a snapshot may
// take, and it should clear when the disk answers, with one warning for the whole episode.
TEST_F(PersistTest, EverySlotStuckOnDiskDegradesUntilTheLastStepReturns) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  ServerRig rig(rigConfig(counterCreator(counter)));
  auto s = rig.session();
  for (int i = 0; i < 4; i++) rig.block(s);
  auto st = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
  ASSERT_TRUE(st);
  auto sink = std::make_shared<base::MemorySink>();
  base::Logger log(base::LoggerOptions{.sink = sink, .timestamps = false});
  base::FakeClock clock;
  std::shared_ptr<stuckStore> stuck;
  Overrides o;
  o.Clock = &clock;
  o.WrapStore = [&](std::shared_ptr<store> x) {
    stuck = std::make_shared<stuckStore>(std::move(x));
    return stuck;
  };
  auto saver = Start(storeOf(*st), rig.srv, log, o);
  ASSERT_TRUE(saver);
  ASSERT_TRUE(waitFor([&] {
    clock.Advance(50ms);
    return stuck->waiting.load() == 4;
  }));
  // The four are waiting but still within their limit, and slow is not yet stuck.
  EXPECT_EQ((*saver)->Status().State, "ok");
  // Passes the limit of 10 s that a snapshot has by default.
  clock.Advance(11s);
  ASSERT_TRUE(waitFor([&] { return (*saver)->Status().State == "degraded"; }));
  EXPECT_TRUE(base::Is((*saver)->Status().Err, errSnapshotsStuck));
  // A person is told that the saver keeps trying by itself.
  const auto shown = SavingStatus(**saver);
  EXPECT_EQ(shown.State, "degraded");
  EXPECT_FALSE(shown.Error.empty());
  EXPECT_EQ(shown.Message, "saving failed; keeping what was saved before and trying again");
  EXPECT_NE(sink->Text().find("every block snapshot is stuck writing to disk; saving has stopped until the disk "
                              "responds component=persist workers=4"),
            std::string::npos)
      << sink->Text();
  stuck->hold = false;
  ASSERT_TRUE(waitFor([&] { return sink->Text().find("block snapshots are writing to disk again") != std::string::npos; }));
  // The stuck condition clears (the snapshots, past their limit, may still
  // count as failures of their own).
  ASSERT_TRUE(waitFor([&] { return !base::Is((*saver)->Status().Err, errSnapshotsStuck); }));
  // Counts how often the warning occurs in the log: four snapshots ran out of time, but the
  // condition is a single one and is to be reported once.
  size_t warned = 0;
  for (size_t at = sink->Text().find("every block snapshot is stuck"); at != std::string::npos;
       at = sink->Text().find("every block snapshot is stuck", at + 1)) {
    warned++;
  }
  EXPECT_EQ(warned, 1u);
  (void)(*saver)->Close(base::Background());
}

// A save that comes while a session closes, taking its windows apart, keeps
// the rows the session had: written then, they would bring back an empty
// husk of it after a crash before its destruction is saved.
TEST_F(PersistTest, ASaveDuringASessionsCloseKeepsItsRowsAsTheyWere) {
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, open = false;
  };
  auto g = std::make_shared<gate>();
  sessiontest::FakeBlockConfig bc;
  bc.record = false;
  // Stops the session's close in the middle, while it closes its block. The session is then being
  // taken apart but not yet destroyed, and it stays like that until the gate opens.
  bc.close = [g] {
    std::unique_lock l(g->mu);
    g->held = true;
    g->cv.notify_all();
    g->cv.wait(l, [&] { return g->open; });
  };
  ServerRig rig(rigConfig(std::make_shared<sessiontest::FakeCreator>(std::vector<std::string>{"shell"}, bc)));
  auto s = rig.session();
  const BlockID id = rig.block(s);
  ASSERT_TRUE(s->NewWindow(layout::Tiled<BlockID>::New(id)));
  std::string before;
  {
    auto st = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
    ASSERT_TRUE(st);
    auto saver = Start(storeOf(*st), rig.srv, base::Logger(), Overrides{.Coalesce = 1ms});
    ASSERT_TRUE(saver);
    ASSERT_FALSE((*saver)->Close(base::Background()));
    auto back = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
    ASSERT_TRUE(back);
    auto rows = (*back)->Sessions(base::Background());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->Good.size(), 1u);
    // The row as a complete session left it. The check that follows makes sure that it contains a
    // window, since a record that was empty from the start could not be told from one emptied by
    // the close.
    before = rows->Good[0].Layout;
    ASSERT_NE(before.find(R"("windows":[{)"), std::string::npos) << before;
    ASSERT_FALSE((*back)->Close());
  }
  // Close does not return until the gate opens, so it needs a thread of its own.
  std::thread closer([&] { s->Close(); });
  {
    std::unique_lock l(g->mu);
    ASSERT_TRUE(g->cv.wait_for(l, 20s, [&] { return g->held; }));
  }
  // So that the first save has something to write either way.
  auto other = rig.session();
  auto st = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
  ASSERT_TRUE(st);
  // A new saver rewrites every live session at once, the closing one too.
  auto saver = Start(storeOf(*st), rig.srv, base::Logger(), Overrides{.Coalesce = 1ms});
  ASSERT_TRUE(saver);
  // A save time that is set means that the first save is done. Rows read any earlier would still
  // be those of the first saver and would match without proving anything.
  ASSERT_TRUE(waitFor([&] { return !(*saver)->Status().LastSavedAt.IsZero(); }));
  auto rows = (*st)->Sessions(base::Background());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->Good.size(), 2u);
  for (const auto& row : rows->Good) {
    // The closing session's row must be the old text unchanged. The other row belongs to the
    // session made in the meantime and has nothing to be compared with.
    if (row.ID == s->ID()) EXPECT_EQ(row.Layout, before);
  }
  {
    std::lock_guard l(g->mu);
    g->open = true;
  }
  g->cv.notify_all();
  closer.join();
  EXPECT_FALSE((*saver)->Close(base::Background()));
}

// A checkpoint that comes while the block's snapshot runs gets a snapshot
// of its own, but only once the running one has committed: made beside it,
// its generation could commit first and the older state after it.
TEST_F(PersistTest, ACheckpointDuringASnapshotWaitsForItsCommitBeforeItsOwnGeneration) {
  auto h = std::make_shared<heldSnapshots>();
  ServerRig rig(rigConfig(heldCreator(h)));
  auto s = rig.session();
  const BlockID id = rig.block(s);
  auto st = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
  ASSERT_TRUE(st);
  std::shared_ptr<stuckStore> counting;
  // With an interval of 1 ms the second snapshot is not held back by time. If it waits, it waits
  // for the first one.
  Overrides o{.Coalesce = 1ms, .CheckpointInterval = 1ms};
  o.WrapStore = [&](std::shared_ptr<store> x) {
    counting = std::make_shared<stuckStore>(std::move(x));
    counting->hold = false;
    return counting;
  };
  auto saver = Start(storeOf(*st), rig.srv, base::Logger(), o);
  ASSERT_TRUE(saver);
  {
    std::unique_lock l(h->mu);
    ASSERT_TRUE(h->cv.wait_for(l, 20s, [&] { return h->running == 1; }));
  }
  (*saver)->Checkpoint(s->ID(), s->GetBlock(id));
  std::this_thread::sleep_for(200ms);
  // The count is taken where a generation is made, which comes before the block is asked for its
  // state. It would therefore show a second snapshot that had started and was merely waiting at
  // the gate.
  EXPECT_EQ(counting->waiting.load(), 1) << "a second generation was made before the first was committed";
  {
    std::lock_guard l(h->mu);
    h->open = true;
  }
  h->cv.notify_all();
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard l(h->mu);
    return h->done == 2;
  }));
  EXPECT_EQ(h->most, 1);
  ASSERT_TRUE(waitFor([&] {
    auto b = (*st)->Blocks(base::Background());
    // The first snapshot made generation 1 and the second made 2. Ending at 2 means that the newer
    // state was committed last.
    return b && b->Good.size() == 1 && b->Good[0].GenerationNumber == 2;
  }));
  EXPECT_FALSE((*saver)->Close(base::Background()));
}

// A snapshot starts for a new block and waits on the disk; before it
// reaches the block, the block closes or its whole session is destroyed and
// freed. The snapshot must end as for any closed block: nothing counted as
// a failure, no state kept, and the rows gone with the next save.
TEST_F(PersistTest, ASnapshotWhoseBlockOrSessionWentAwayMeanwhileEndsQuietly) {
  for (const bool destroySession : {false, true}) {
    SCOPED_TRACE(destroySession ? "session destroyed" : "block closed");
    auto counter = std::make_shared<std::atomic<int>>(0);
    ServerRig rig(rigConfig(counterCreator(counter)));
    auto s = rig.session();
    const SessionID sid = s->ID();
    const BlockID id = rig.block(s);
    const std::string dir = tempDir();
    auto st = snapshot::Open(base::Background(), dir + "/snapshot", openOptions());
    ASSERT_TRUE(st);
    auto sink = std::make_shared<base::MemorySink>();
    base::Logger log(base::LoggerOptions{.sink = sink, .timestamps = false});
    base::FakeClock clock;
    std::shared_ptr<stuckStore> stuck;
    Overrides o;
    o.Clock = &clock;
    o.WrapStore = [&](std::shared_ptr<store> x) {
      stuck = std::make_shared<stuckStore>(std::move(x));
      return stuck;
    };
    auto saver = Start(storeOf(*st), rig.srv, log, o);
    ASSERT_TRUE(saver);
    // The first save writes the block's row; its first snapshot has started
    // and waits for its generation.
    ASSERT_TRUE(waitFor([&] {
      clock.Advance(50ms);
      return stuck->waiting.load() == 1;
    }));
    if (destroySession) {
      // The weak pointer tells whether anybody still owns the session. The test gives up its own
      // reference first, so if the pointer does not expire, something else, such as the waiting
      // snapshot, is keeping a destroyed session alive.
      std::weak_ptr<session::Session> freed = s;
      s.reset();
      ASSERT_FALSE(rig.srv->Sessions()->destroy(base::Background(), {.SessionID = sid}));
      ASSERT_TRUE(waitFor([&] { return freed.expired(); })) << "something still holds the destroyed session";
    } else {
      ASSERT_TRUE(s->CloseBlock(id));
    }
    // Lets the snapshot go on, and it now gets its generation for a block that is already gone.
    stuck->hold = false;
    // The save loop stays; the snapshot task ends.
    ASSERT_TRUE(waitFor([&] { return (*saver)->runningTasks() == 1; }));
    EXPECT_EQ(counter->load(), 0) << "a closed block has nothing to save";
    EXPECT_EQ((*saver)->Status().State, "ok") << sink->Text();
    // The row goes with the next coalesced save, and that waits on the fake clock, so the clock
    // has to be moved while polling.
    ASSERT_TRUE(waitFor([&] {
      clock.Advance(50ms);
      auto blocks = (*st)->Blocks(base::Background());
      return blocks && blocks->Good.empty();
    }));
    auto sessions = (*st)->Sessions(base::Background());
    ASSERT_TRUE(sessions);
    // Closing a block leaves its session and the session's row in place; destroying the session
    // removes that row too.
    EXPECT_EQ(sessions->Good.size(), destroySession ? 0u : 1u);
    EXPECT_FALSE((*saver)->Close(base::Background()));
    // The block's directory is named after the part of its ID that follows the colon: an ID
    // written as a:b has the directory b. Without a colon, find returns npos, adding one wraps to
    // 0, and the whole text is used.
    const fs::path blockDir = dir + "/snapshot/blocks/" + std::string(id.String().substr(id.String().find(':') + 1));
    std::error_code ec;
    // Either no directory or an empty one will do. A generation that was begun for the closed
    // block and then dropped must not leave files behind.
    EXPECT_TRUE(!fs::exists(blockDir, ec) || fs::is_empty(blockDir, ec)) << "the abandoned generation is left on disk";
    EXPECT_EQ(sink->Text().find("failed"), std::string::npos) << sink->Text();
    fs::remove_all(dir);
  }
}

TEST_F(PersistTest, ABlockThatPanicsTwiceIsLoggedOnceAndCountedTwice) {
  sessiontest::FakeBlockConfig bc;
  bc.record = false;
  // Throws out of the block's own code. The saver has to catch it on its snapshot task and turn it
  // into a failure like any other, since an exception that leaves a thread ends the process.
  bc.snapshot = [](const base::Context&, ::sdk::fsx::CreateFS&) -> base::Error {
    throw std::runtime_error("snapshot exploded");
  };
  ServerRig rig(rigConfig(std::make_shared<sessiontest::FakeCreator>(std::vector<std::string>{"shell"}, bc)));
  auto s = rig.session();
  const BlockID id = rig.block(s);
  auto st = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
  ASSERT_TRUE(st);
  auto sink = std::make_shared<base::MemorySink>();
  base::Logger log(base::LoggerOptions{.sink = sink, .level = base::Level::kDebug, .timestamps = false});
  auto saver = Start(storeOf(*st), rig.srv, log, Overrides{.Coalesce = 1ms, .CheckpointInterval = 1ms});
  ASSERT_TRUE(saver);
  // The semicolon belongs to the line for the first failure; later ones read "failed again".
  // Waiting for the first before asking for another snapshot makes sure that there are two
  // separate failures.
  ASSERT_TRUE(waitFor([&] { return sink->Text().find("saving block state failed;") != std::string::npos; }));
  (*saver)->Checkpoint(s->ID(), s->GetBlock(id));
  ASSERT_TRUE(waitFor([&] { return sink->Text().find("saving block state failed again") != std::string::npos; }));
  const std::string text = sink->Text();
  size_t panics = 0;
  for (size_t at = text.find("block panicked while saving its state"); at != std::string::npos;
       at = text.find("block panicked while saving its state", at + 1)) {
    panics++;
  }
  // The line with the exception's text comes once per block although the block threw twice. The
  // streak still counted both, as the "failed again" line shows.
  EXPECT_EQ(panics, 1u) << text;
  EXPECT_NE(text.find("panic=\"snapshot exploded\""), std::string::npos) << text;
  EXPECT_EQ((*saver)->Status().State, "degraded");
  (void)(*saver)->Close(base::Background());
}

// A creator whose restores wait at a gate: it notes which blocks came in,
// in the order they did, and how many were inside at once.
class gatedCreator final : public ::sdk::block::Creator {
 public:
  base::Result<std::shared_ptr<::sdk::block::Block>> Create(const base::Context&, std::string_view,
                                                            const ::sdk::block::Options&) override {
    return std::shared_ptr<::sdk::block::Block>(sessiontest::NewFakeBlock());
  }
  ::sdk::block::CreatorInfo Describe() override { return {"Gated", "Blocks that wait to come back.", ""}; }
  ::sdk::block::api::Descriptor DescribeAPI() override { return {}; }
  ::sdk::block::Flavors Flavors() override {
    ::sdk::block::Flavors out;
    out.emplace("shell", ::sdk::block::Flavor{"Gated shell", "A block that waits.", nullptr});
    return out;
  }
  // Stands in for a block that is slow to come back. It returns when the gate opens or when its
  // context ends. The context cannot wake the condition variable, so the wait runs in slices of 5
  // ms and looks at it each time.
  base::Result<std::shared_ptr<::sdk::block::Block>> Restore(const base::Context& ctx, std::string_view,
                                                             const ::sdk::block::Options&,
                                                             ::sdk::fsx::ReadFS*) override {
    std::unique_lock g(mu);
    entered.push_back(::sdk::block::IdentityFromContext(ctx).first.BlockID);
    // Raises inside first and compares the raised value, so the block that just came in is part of
    // the maximum.
    maxInside = std::max(maxInside, ++inside);
    cv.notify_all();
    while (!open && !ctx.IsDone()) cv.wait_for(g, 5ms);
    --inside;
    // The gate is looked at and not the context: if both happened, the block comes up. Only a wait
    // that the context alone ended gives an error.
    if (!open) return base::Unexpected(ctx.Err());
    return std::shared_ptr<::sdk::block::Block>(sessiontest::NewFakeBlock());
  }
  void release() {
    std::lock_guard g(mu);
    open = true;
    cv.notify_all();
  }
  // Waits for exactly n blocks to be inside. With n equal to the number of workers, the test knows
  // that each of them holds a block and that none is free to fetch another.
  bool waitInside(int n) {
    std::unique_lock g(mu);
    return cv.wait_for(g, 20s, [&] { return inside == n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<BlockID> entered;
  int inside = 0;
  int maxInside = 0;
  bool open = false;
};

// Twelve saved blocks are started by three workers, once to the end and once with the context
// cancelled while three are starting. The order matters because the list of pending blocks is
// worked off from the front, so the first three to come in must be the first three in it.
TEST_F(PersistTest, StartBlocksRunsAtMostItsWorkersInRestoreOrderAndStopsWithItsContext) {
  constexpr int kBlocks = 12;
  constexpr int kWorkers = 3;
  {
    ServerRig rig(rigConfig(counterCreator(std::make_shared<std::atomic<int>>(0))));
    auto saver = attach(base::Background(), rig.srv, dir_, base::Logger(), {}, openOptions());
    ASSERT_TRUE(saver) << saver.error().message();
    auto s = rig.session();
    for (int i = 0; i < kBlocks; ++i) rig.block(s);
    ASSERT_FALSE((*saver)->Close(base::Background()));
  }
  struct Case {
    const char* name;
    bool cancel;  // the context ends while kWorkers blocks are starting
  };
  // Both cases restore from the same store. No saver runs here, so the first case changes none of
  // the rows and the second finds all twelve blocks again.
  for (const Case& c : {Case{"all start", false}, Case{"the context ends", true}}) {
    SCOPED_TRACE(c.name);
    auto st = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
    ASSERT_TRUE(st) << st.error().message();
    auto creator = std::make_shared<gatedCreator>();
    server::Config cfg;
    cfg.Creators = {{"test.fake", creator}};
    ServerRig rig(cfg);
    auto sink = std::make_shared<base::MemorySink>();
    base::Logger log(base::LoggerOptions{.sink = sink, .timestamps = false});
    auto res = Restore(base::Background(), *rig.srv, *st, log, {.Concurrency = kWorkers});
    ASSERT_TRUE(res) << res.error().message();
    ASSERT_EQ(res->pending.size(), size_t(kBlocks));
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::vector<SkippedBlock> skipped;
    std::thread starter([&, ctx = ctx] { skipped = res->StartBlocks(ctx); });
    ASSERT_TRUE(creator->waitInside(kWorkers));
    if (c.cancel) {
      cancel();
    } else {
      creator->release();
    }
    starter.join();
    cancel();
    // Empty in the cancelled case too. A block whose start was cut short by the context is not
    // counted as skipped, since it is still in the store for the next start.
    EXPECT_TRUE(skipped.empty());
    std::vector<BlockID> entered;
    int maxInside;
    {
      std::lock_guard g(creator->mu);
      entered = creator->entered;
      maxInside = creator->maxInside;
    }
    // Exactly the number of workers: a higher value would break the limit, and a lower one would
    // mean that the blocks were not started side by side.
    EXPECT_EQ(maxInside, kWorkers);
    // The first blocks handed out are the first pending ones.
    std::vector<BlockID> first(entered.begin(), entered.begin() + std::min<size_t>(kWorkers, entered.size()));
    std::vector<BlockID> want;
    for (int i = 0; i < kWorkers; ++i) want.push_back(res->pending[size_t(i)].block->ID());
    // The three workers run at once and may come in in any order, so only the set of the first
    // three blocks is certain. Both lists are sorted to compare them as sets.
    std::sort(first.begin(), first.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(first, want);
    const std::string text = sink->Text();
    if (c.cancel) {
      // The three that were inside when the context ended are the only ones that ever came in; the
      // remaining nine were never tried.
      EXPECT_EQ(entered.size(), size_t(kWorkers)) << "no block is handed out once the context has ended";
      EXPECT_NE(text.find("stopped starting restored blocks, which the next start restores"), std::string::npos)
          << text;
      EXPECT_EQ(text.find("started restored blocks"), std::string::npos) << text;
      // The blocks never handed out are still registered, waiting to start.
      auto sess = rig.srv->Sessions()->All();
      ASSERT_EQ(sess.size(), 1u);
      for (size_t i = kWorkers; i < res->pending.size(); ++i) {
        EXPECT_TRUE(sess[0]->GetBlock(res->pending[i].block->ID()));
      }
    } else {
      EXPECT_EQ(entered.size(), size_t(kBlocks));
      EXPECT_NE(text.find("started restored blocks"), std::string::npos) << text;
      for (const auto& p : res->pending) {
        // Waits until the block is up, and no error means that it started. This goes beyond the
        // count above, which only says that its restore was called.
        EXPECT_FALSE(rig.srv->Sessions()->All().front()->WaitBlockStarted(base::Background(), p.block->ID()));
      }
    }
    (void)(*st)->Close();
  }
}

// A creator that finds the machine out of descriptors until it is let go.
class shortCreator final : public ::sdk::block::Creator {
 public:
  base::Result<std::shared_ptr<::sdk::block::Block>> Create(const base::Context&, std::string_view,
                                                            const ::sdk::block::Options&) override {
    return std::shared_ptr<::sdk::block::Block>(sessiontest::NewFakeBlock());
  }
  ::sdk::block::CreatorInfo Describe() override { return {"Short", "Blocks that find no descriptors.", ""}; }
  ::sdk::block::api::Descriptor DescribeAPI() override { return {}; }
  ::sdk::block::Flavors Flavors() override {
    ::sdk::block::Flavors out;
    out.emplace("shell", ::sdk::block::Flavor{"Short shell", "A block that finds no descriptors.", nullptr});
    return out;
  }
  base::Result<std::shared_ptr<::sdk::block::Block>> Restore(const base::Context&, std::string_view,
                                                             const ::sdk::block::Options&,
                                                             ::sdk::fsx::ReadFS*) override {
    std::lock_guard g(mu);
    ++tries;
    // The error text wraps the system's error, as a real block would return it. It names a
    // shortage of the machine that may pass and not a fault of the block, so the block has to be
    // kept and tried again.
    if (!open) return base::Unexpected(base::Errorf("pty: eventfd: {}", base::Errno(EMFILE)));
    return std::shared_ptr<::sdk::block::Block>(sessiontest::NewFakeBlock());
  }
  std::mutex mu;
  int tries = 0;
  bool open = false;
};

// Restored blocks that find no descriptors are kept, not lost: the status
// counts them as not running, and the start tries them again until they
// come up, without a restart.
TEST_F(PersistTest, BlocksThatFindNoDescriptorsAreKeptAndTriedAgainUntilTheyStart) {
  constexpr int kBlocks = 3;
  {
    ServerRig rig(rigConfig(counterCreator(std::make_shared<std::atomic<int>>(0))));
    auto saver = attach(base::Background(), rig.srv, dir_, base::Logger(), {}, openOptions());
    ASSERT_TRUE(saver) << saver.error().message();
    auto s = rig.session();
    for (int i = 0; i < kBlocks; ++i) rig.block(s);
    ASSERT_FALSE((*saver)->Close(base::Background()));
  }
  auto creator = std::make_shared<shortCreator>();
  server::Config cfg;
  cfg.Creators = {{"test.fake", creator}};
  ServerRig rig(cfg);
  auto sink = std::make_shared<base::MemorySink>();
  base::Logger log(base::LoggerOptions{.sink = sink, .timestamps = false});
  auto saver = attach(base::Background(), rig.srv, dir_, log, {}, openOptions());
  ASSERT_TRUE(saver) << saver.error().message();
  // Restored blocks start only once the server is ready. Without this the saver would go on
  // waiting and no restore would be tried.
  rig.srv->MarkReady();
  ASSERT_TRUE(waitFor([&] { return SavingStatus(**saver).NotRunning == kBlocks; }));
  const auto status = SavingStatus(**saver);
  // Saving itself works, so the state stays "ok", and the blocks that do not run are reported in
  // fields of their own.
  EXPECT_EQ(status.State, "ok");
  EXPECT_EQ(status.NotRunningError, "restoring \"test.fake.shell\": pty: eventfd: too many open files");
  auto sess = rig.srv->Sessions()->All();
  ASSERT_EQ(sess.size(), 1u);
  // The blocks are still part of their session although none of them runs. A save made now would
  // therefore still include them.
  EXPECT_EQ(sess[0]->Blocks().size(), size_t(kBlocks));
  {
    std::lock_guard g(creator->mu);
    creator->open = true;
  }
  // Nothing is restarted or asked for here. Clearing the shortage is enough, and the saver's own
  // retries bring the blocks up.
  ASSERT_TRUE(waitFor([&] { return SavingStatus(**saver).NotRunning == 0; }));
  for (const auto& b : sess[0]->Blocks()) EXPECT_FALSE(b->Pending()) << b->ID().String();
  ASSERT_FALSE((*saver)->Close(base::Background()));
  const std::string text = sink->Text();
  EXPECT_EQ(text.find("is lost"), std::string::npos) << text;
  EXPECT_NE(text.find("not_running=3"), std::string::npos) << text;
  EXPECT_NE(text.find("a saved block that could not start has started"), std::string::npos) << text;
  // Each block was tried once, failed, and came back at a later try.
  std::lock_guard g(creator->mu);
  // Three blocks that each failed at least once and then succeeded make at least 2 * 3 = 6 tries.
  // Every further retry while the shortage lasted adds to that, so there is no upper bound.
  EXPECT_GE(creator->tries, 2 * kBlocks);
}

// Goes through both answers: false for a directory that never held a store, and true once a store
// has been opened there, even with no session in it. What decides is that the store exists and not
// that it has rows.
TEST_F(PersistTest, DiscardOfAStateDirectoryWithoutSavedSessions) {
  auto removed = Discard(dir_);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  auto st = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
  ASSERT_TRUE(st);
  ASSERT_FALSE((*st)->Close());
  removed = Discard(dir_);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(dir_ + "/snapshot"));
}

}  // namespace
}  // namespace internal::persist

namespace internal::persist {
namespace {

TEST(PersistOpenErrors, PassingFaultsAreToldFromFaultsOfTheSavedSessions) {
  struct row {
    std::string name;
    base::Error err;
    bool passing;
    std::string why;  // in the waiting message, for a passing one
  };
  // The errors come both bare and wrapped, so the test fails if only the outermost one is
  // examined. The damaged store has an I/O error inside it, which counts as passing when it stands
  // alone: damage has to win, because waiting does not repair it.
  const std::vector<row> rows = {
      {"a full disk", base::Wrap(base::Errno(ENOSPC), "creating the lock file"), true, "the disk is full"},
      {"a full quota", base::Errno(EDQUOT), true, "the disk is full"},
      {"SQLite's full disk", base::Errorf("opening: {}", base::MakeError<snapshot::SqliteError>(SQLITE_FULL, "full")),
       true, "the disk is full"},
      {"no descriptors", base::Errno(EMFILE), true, "run out of file descriptors"},
      {"none in the system", base::Errno(ENFILE), true, "run out of file descriptors"},
      {"an I/O error", base::Errno(EIO), true, "an I/O error"},
      {"SQLite's I/O error", base::MakeError<snapshot::SqliteError>(SQLITE_IOERR_WRITE, "disk I/O error"), true,
       "an I/O error"},
      {"no memory", base::Errno(ENOMEM), true, "short of memory"},
      {"a damaged store", base::Errorf("{}: {}", snapshot::ErrDamaged, base::Errno(EIO)), false, ""},
      {"another host's store", base::Errorf("{}", snapshot::ErrOtherHost), false, ""},
      {"a read-only directory", base::Errno(EROFS), false, ""},
      {"no permission", base::Errno(EACCES), false, ""},
      {"a panic", base::MakeError<panicError>("boom", ""), false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(passingOpenError(r.err), r.passing);
    if (!r.passing) continue;
    const std::string msg = waitingOpenMessage(r.err);
    EXPECT_NE(msg.find(r.why), std::string::npos) << msg;
    // The message is read by a person whose sessions have not come back, so besides the cause it
    // has to say that they are kept.
    EXPECT_NE(msg.find("They are kept"), std::string::npos) << msg;
  }
}

// Fails as a full disk would until told otherwise, then opens the store.
struct fullDisk {
  std::atomic<bool> full{true};
  std::atomic<int> tries{0};
  // The returned function refers to this object, and the saver goes on calling it from its
  // retries. The object must therefore outlive the saver's close, and the tests declare it before
  // the saver.
  OpenFunc open() {
    return [this](const base::Context& ctx, const std::string& dir,
                  snapshot::Options o) -> base::Result<std::shared_ptr<snapshot::Store>> {
      // Counted before the outcome is known, so failed attempts are included and a test can tell
      // that the open has been retried.
      tries++;
      if (full.load()) return base::Unexpected(base::Wrap(base::Errno(ENOSPC), "writing the lock file"));
      return snapshot::Open(ctx, dir, std::move(o));
    };
  }
};

// The first run leaves a saved session. The second finds the disk full at its start, runs with
// saving off, and must bring the saved session back once the disk has room, next to the one made
// in the meantime. The caller keeps the same saver throughout, and its status and its close must
// follow the change.
TEST_F(PersistTest, AStoreThatCouldNotOpenForAPassingFaultIsRestoredOnceItOpens) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  SessionID saved;
  {
    ServerRig rig(rigConfig(counterCreator(counter)));
    auto saver = attach(base::Background(), rig.srv, dir_, base::Logger(), {}, openOptions());
    ASSERT_TRUE(saver);
    auto s = rig.session();
    saved = s->ID();
    rig.block(s);
    ASSERT_FALSE((*saver)->Close(base::Background()));
  }
  ServerRig rig(rigConfig(counterCreator(counter)));
  rig.srv->MarkReady();
  auto sink = std::make_shared<base::MemorySink>();
  base::Logger log(base::LoggerOptions{.sink = sink, .timestamps = false});
  fullDisk disk;
  auto saver = attach(base::Background(), rig.srv, dir_, log, {}, openOptions(), disk.open());
  ASSERT_TRUE(saver);
  EXPECT_EQ((*saver)->Status().State, "disabled");
  const auto shown = SavingStatus(**saver);
  EXPECT_NE(shown.Message.find("the disk is full"), std::string::npos) << shown.Message;
  EXPECT_NE(sink->Text().find(shown.Message), std::string::npos) << sink->Text();
  // Made while the store is shut, and kept beside the restored one.
  auto made = rig.session();
  const SessionID meanwhile = made->ID();
  rig.block(made);
  // The first try is the one attach made, so a second one shows that the saver retries by itself.
  ASSERT_TRUE(waitFor([&] { return disk.tries.load() >= 2; }));
  // Only the session made just now is there. The saved one cannot be restored while the store will
  // not open, and the failed tries must not have added anything.
  EXPECT_EQ(rig.srv->Sessions()->All().size(), 1u);

  disk.full = false;
  ASSERT_TRUE(waitFor([&] { return (*saver)->Status().State == "ok"; })) << sink->Text();
  EXPECT_NE(sink->Text().find("the saved sessions opened; saving sessions again"), std::string::npos) << sink->Text();
  std::set<SessionID> live;
  for (const auto& s : rig.srv->Sessions()->All()) live.insert(s->ID());
  EXPECT_EQ(live, (std::set<SessionID>{saved, meanwhile}));
  // Its blocks' snapshots reach the saver that took over, and so does the close.
  const int before = counter->load();
  ASSERT_FALSE((*saver)->Close(base::Background()));
  // A saver that was still disabled would take no snapshot as it closes. That the count grows
  // shows that the close reached the one that does the work.
  EXPECT_GT(counter->load(), before);

  auto st = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE((*st)->LastRun().first.CleanShutdown);
  auto rows = (*st)->Sessions(base::Background());
  ASSERT_TRUE(rows);
  std::set<SessionID> stored;
  for (const auto& r : rows->Good) stored.insert(r.ID);
  // Both sessions are in the store: restoring the old one did not push out the new one, and the
  // first write did not delete the old one's row.
  EXPECT_EQ(stored, (std::set<SessionID>{saved, meanwhile}));
  (void)(*st)->Close();
}

TEST_F(PersistTest, TheFinalSaveHookHearsWhatTheCloseCouldNotSave) {
  struct heard {
    int calls = 0;
    std::string err;
    base::Time last;
  };
  // Makes a hook that records into h by reference, so h has to be in scope until the close has
  // ended. An empty error is stored as an empty string, to tell a good final save from a failed
  // one.
  auto hook = [](heard& h) {
    return [&h](const base::Error& err, base::Time last) {
      h.calls++;
      h.err = err ? err.message() : "";
      h.last = last;
    };
  };
  auto counter = std::make_shared<std::atomic<int>>(0);
  {
    // A store that takes the saves, then fails the final one.
    ServerRig rig(rigConfig(counterCreator(counter)));
    auto st = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
    ASSERT_TRUE(st);
    std::shared_ptr<flakyStore> flaky;
    Overrides o;
    o.WrapStore = [&](std::shared_ptr<store> s) {
      flaky = std::make_shared<flakyStore>(std::move(s), 0);
      return flaky;
    };
    auto saver = Start(storeOf(*st), rig.srv, base::Logger(), o);
    ASSERT_TRUE(saver);
    heard h;
    (*saver)->setFinalSaveHook(hook(h));
    rig.session();
    // Two conditions, because the count grows inside the store while the time is set by the saver
    // after the write has returned. With the count alone, the time read next could still be empty.
    ASSERT_TRUE(waitFor([&] { return flaky->writes.load() >= 1 && !(*saver)->Status().LastSavedAt.IsZero(); }));
    const base::Time lastGood = (*saver)->Status().LastSavedAt;
    flaky->failFrom();
    EXPECT_TRUE((*saver)->Close(base::Background()));
    (void)(*saver)->Close(base::Background());
    // Called once although Close was called twice, so whoever listens does not report the same
    // loss again.
    EXPECT_EQ(h.calls, 1);
    EXPECT_EQ(h.err, "writing final snapshot: disk on fire");
    // The time of the last write that worked and not that of the failed one. It tells from when on
    // changes were lost.
    EXPECT_EQ(h.last, lastGood);
  }
  {
    // A store that never opened: nothing since the start was saved.
    ServerRig rig(rigConfig(counterCreator(counter)));
    fullDisk disk;
    auto saver = attach(base::Background(), rig.srv, dir_ + "/never", base::Logger(), {}, openOptions(), disk.open());
    ASSERT_TRUE(saver);
    heard h;
    (*saver)->setFinalSaveHook(hook(h));
    // The close itself succeeds, since there is no store whose final save could fail. That nothing
    // was saved reaches the server through the hook, whose error gives the reason.
    EXPECT_FALSE((*saver)->Close(base::Background()));
    EXPECT_EQ(h.calls, 1);
    EXPECT_TRUE(h.err.starts_with("the saved sessions never opened: ")) << h.err;
    // An empty time stands for no write at all, in contrast to the case above, where there was an
    // earlier one to name.
    EXPECT_TRUE(h.last.IsZero());
  }
}

}  // namespace
}  // namespace internal::persist
