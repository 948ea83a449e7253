#include "internal/persist/persist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/server/server_fixture.h"
#include "internal/snapshot/lock.h"

namespace internal::persist {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using server::testing::ServerRig;
namespace sessiontest = ::internal::session::sessiontest;

std::string tempDir() {
  char t[] = "/tmp/jovpersistunit.XXXXXX";
  EXPECT_NE(::mkdtemp(t), nullptr);
  return t;
}

// A creator whose blocks write a counter into "state" at every snapshot.
std::shared_ptr<sessiontest::FakeCreator> counterCreator(std::shared_ptr<std::atomic<int>> counter) {
  sessiontest::FakeBlockConfig bc;
  bc.record = false;
  bc.snapshot = [counter](const base::Context&, ::sdk::fsx::CreateFS& files) -> base::Error {
    auto f = files.Create("state");
    if (!f) return f.error();
    if (auto n = (*f)->Write(std::to_string(++*counter)); !n) return n.error();
    return (*f)->Close();
  };
  return std::make_shared<sessiontest::FakeCreator>(std::vector<std::string>{"shell"}, bc);
}

server::Config rigConfig(const std::shared_ptr<sessiontest::FakeCreator>& c) {
  server::Config cfg;
  cfg.Creators = {{"test.fake", c}};
  return cfg;
}

snapshot::Options openOptions() {
  snapshot::Options o;
  o.HostID = "host-a";
  o.Build = "1.2.3";
  return o;
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class PersistTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tempDir(); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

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
    ASSERT_TRUE(waitFor([&] { return counter->load() >= 1; }));
    ASSERT_FALSE((*saver)->Close(base::Background()));
    EXPECT_GE(counter->load(), 2) << "the final save takes one more snapshot";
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
  EXPECT_EQ(blocks->Good[0].Placement, "detached");
  EXPECT_GT(blocks->Good[0].GenerationNumber, 0);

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
  EXPECT_TRUE(res->StartBlocks(base::Background()).empty());
  auto back = rig.srv->Sessions()->All();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]->ID(), sid);
  EXPECT_TRUE(back[0]->GetBlock(bid));
  (void)(*st)->Close();
}

TEST_F(PersistTest, ANewerRecordStopsTheRestoreBeforeAnySession) {
  {
    auto st = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
    ASSERT_TRUE(st);
    ASSERT_FALSE((*st)->Write(base::Background(), [&](snapshot::Tx& tx) -> base::Error {
      for (int i = 0; i < 3; i++) {
        snapshot::Session s;
        s.ID = ::sdk::apitypes::NewSessionID();
        s.Position = i;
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
  ASSERT_TRUE(saver);
  EXPECT_EQ((*saver)->Status().State, "disabled");
  EXPECT_TRUE(base::Is((*saver)->Status().Err, errNewerStore));
  EXPECT_NE((*saver)->Status().Err.message().find("written by a newer version of Jov (1.2.3)"), std::string::npos)
      << (*saver)->Status().Err.message();
  EXPECT_TRUE(rig.srv->Sessions()->All().empty());
  EXPECT_FALSE((*saver)->Close(base::Background()));
}

// Fails its first writes, then passes them on.
class flakyStore final : public store {
 public:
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
  base::Error Write(const base::Context& c, const std::function<base::Error(snapshot::Tx&)>& body) override {
    if (hold.load()) {
      while (hold.load()) std::this_thread::sleep_for(5ms);
    }
    if (fails_-- > 0) return base::New("disk on fire");
    base::Error err = s_->Write(c, body);
    writes++;
    return err;
  }
  std::atomic<bool> hold{false};
  std::atomic<int> writes{0};

 private:
  std::shared_ptr<store> s_;
  std::atomic<int> fails_;
};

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
    flaky = std::make_shared<flakyStore>(std::move(s), 3);
    return flaky;
  };
  auto s1 = rig.session();
  auto saver = Start(storeOf(*st), rig.srv, log, o);
  ASSERT_TRUE(saver);
  // The first write fails after the coalescing wait; retries come 1 s, 2 s
  // and 4 s later, and the session changed meanwhile is in the last one.
  std::shared_ptr<session::Session> s2;
  const auto start = clock.Monotonic();
  for (int i = 0; i < 200 && flaky->writes.load() == 0; i++) {
    clock.Advance(50ms);
    std::this_thread::sleep_for(2ms);
    if (!s2 && clock.Monotonic() - start > 2s) s2 = rig.session();
  }
  ASSERT_EQ(flaky->writes.load(), 1);
  EXPECT_GE(clock.Monotonic() - start, 7s);
  // The streak's end is logged once the write has returned to the saver.
  ASSERT_TRUE(waitFor([&] { return (*saver)->Status().State == "ok"; }));
  const std::string text = sink->Text();
  auto count = [&](std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("saving sessions failed; keeping what was saved before and trying again"), 1u) << text;
  EXPECT_EQ(count("saving sessions failed again"), 2u) << text;
  EXPECT_NE(text.find("failures=2"), std::string::npos);
  EXPECT_EQ(count("saving sessions works again"), 1u) << text;
  EXPECT_NE(text.find("saving sessions works again component=persist failures=3"), std::string::npos) << text;
  EXPECT_EQ((*saver)->Status().State, "ok");
  auto rows = (*st)->Sessions(base::Background());
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->Good.size(), 2u);
  (void)(*saver)->Close(base::Background());
}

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
  flaky->hold = true;
  const auto t0 = std::chrono::steady_clock::now();
  base::Error err = (*saver)->Close(base::Background());
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(err.message(), "writing final snapshot: context deadline exceeded");
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 6s);
  EXPECT_EQ((*saver)->Close(base::Background()).message(), err.message()) << "a second Close gives the first result";
  EXPECT_NE(sink->Text().find("saving sessions did not finish before the server stopped"), std::string::npos);
  EXPECT_EQ((*saver)->Status().State, "ok");
  flaky->hold = false;
  const std::string wal = dir_ + "/snapshot/snapshot.db-wal";
  ASSERT_TRUE(waitFor([&] { return !fs::exists(wal) || fs::file_size(wal) == 0; }));
  // The store is closed: it opens again and remembers the clean shutdown.
  ASSERT_TRUE(waitFor([&] {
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

TEST_F(PersistTest, AttachOutcomes) {
  struct row {
    std::string name;
    std::function<void(const std::string& dir)> prepare;
    OpenFunc open;
    bool cancelled = false;
    std::string wantErr;       // attach fails with this text (a prefix)
    std::string wantState;     // else: the saver's state
    std::vector<std::string> wantLines;
    std::vector<std::string> noLines;
  };
  std::optional<processlock::Lock> held;
  const std::vector<row> rows = {
      {.name = "free at once",
       .wantState = "ok",
       .noLines = {"waiting for another Jov server", "released the saved sessions"}},
      {.name = "held past the wait",
       .prepare =
           [&](const std::string& dir) {
             auto l = snapshot::acquireLock(base::Background(), dir + "/snapshot", 1s, snapshot::hostname(""));
             ASSERT_TRUE(l);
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
             std::thread([&] {
               std::this_thread::sleep_for(500ms);
               held.reset();
             }).detach();
           },
       .wantState = "ok",
       .wantLines = {"waiting for another Jov server to release the saved sessions",
                     "the other Jov server released the saved sessions"}},
      {.name = "another host's store",
       .prepare =
           [](const std::string& dir) {
             auto o = openOptions();
             o.HostID = "host-b";
             auto st = snapshot::Open(base::Background(), dir + "/snapshot", o);
             ASSERT_TRUE(st);
             ASSERT_FALSE((*st)->Close());
           },
       .wantState = "disabled",
       .wantLines = {"the saved sessions belong to another computer"}},
      {.name = "a throw in the open function",
       .open = [](const base::Context&, const std::string&,
                  snapshot::Options) -> base::Result<std::shared_ptr<snapshot::Store>> {
         throw std::runtime_error("boom");
       },
       .wantState = "disabled",
       .wantLines = {"opening the saved sessions panicked", "panic=boom", "stack="}},
      {.name = "cancelled while waiting",
       .prepare =
           [&](const std::string& dir) {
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
    auto saver = attach(ctx, rig.srv, dir, log, {}, openOptions(), r.open);
    if (!r.wantErr.empty()) {
      ASSERT_FALSE(saver);
      EXPECT_TRUE(saver.error().message().starts_with(r.wantErr)) << saver.error().message();
    } else {
      ASSERT_TRUE(saver) << saver.error().message();
      EXPECT_EQ((*saver)->Status().State, r.wantState);
      (void)(*saver)->Close(base::Background());
    }
    for (const auto& l : r.wantLines) EXPECT_NE(sink->Text().find(l), std::string::npos) << l << "\n" << sink->Text();
    for (const auto& l : r.noLines) EXPECT_EQ(sink->Text().find(l), std::string::npos) << l;
    held.reset();
    fs::remove_all(dir);
  }
}

// Snapshots that wait on a gate, counting how many run at once.
struct heldSnapshots {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0, most = 0, done = 0;
};

std::shared_ptr<sessiontest::FakeCreator> heldCreator(std::shared_ptr<heldSnapshots> h) {
  sessiontest::FakeBlockConfig bc;
  bc.record = false;
  bc.snapshot = [h](const base::Context&, ::sdk::fsx::CreateFS& files) -> base::Error {
    std::unique_lock l(h->mu);
    h->running++;
    h->most = std::max(h->most, h->running);
    h->cv.notify_all();
    h->cv.wait(l, [&] { return h->open; });
    h->running--;
    h->done++;
    l.unlock();
    auto f = files.Create("dir/state");
    if (!f) return f.error();
    return (*f)->Close();
  };
  return std::make_shared<sessiontest::FakeCreator>(std::vector<std::string>{"shell"}, bc);
}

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
  EXPECT_EQ(h->most, 4);
  ASSERT_TRUE(waitFor([&] {
    auto b = (*st)->Blocks(base::Background());
    int committed = 0;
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
    if (rows && !rows->Good.empty()) return true;
    clock.Advance(10ms);
    return false;
  }));
  ASSERT_TRUE(waitFor([&] { return counter->load() == 1; }));
  auto block = s->GetBlock(id);
  ASSERT_TRUE(block);
  clock.Advance(300ms);
  (*saver)->Checkpoint(s->ID(), block);
  clock.Advance(200ms);
  (*saver)->Checkpoint(s->ID(), block);
  clock.Advance(480ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counter->load(), 1);
  clock.Advance(30ms);
  ASSERT_TRUE(waitFor([&] { return counter->load() == 2; }));
  clock.Advance(5s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counter->load(), 2) << "one snapshot covers both requests";
  EXPECT_FALSE((*saver)->Close(base::Background()));
}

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
  EXPECT_EQ(last, before + 40) << "one final snapshot per block";

  auto again = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->LastRun().first.CleanShutdown);
  for (const auto& id : ids) {
    auto state = (*again)->GenerationFS(base::Background(), id);
    ASSERT_TRUE(state && state->Found) << id.String();
    auto f = state->FS->Open("state");
    ASSERT_TRUE(f);
    std::string text(32, '\0');
    auto n = (*f)->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(n);
    EXPECT_GT(std::stoi(text.substr(0, *n)), before) << "the final snapshot is the one saved";
  }
  (void)(*again)->Close();
}

// A window moved to another session keeps its block IDs; the save that
// rewrites both sessions must keep the block's committed state.
TEST_F(PersistTest, ABlockMovedToAnotherSessionKeepsItsCommittedState) {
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
  auto st = snapshot::Open(base::Background(), dir_ + "/snapshot", openOptions());
  ASSERT_TRUE(st);
  auto saver = Start(storeOf(*st), rig.srv, base::Logger(), Overrides{});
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
  failing->store(true);

  auto released = from->ReleaseWindow(win->window->ID());
  ASSERT_TRUE(released) << released.error().message();
  auto adopted = to->AdoptWindow(released->window, false, {}, {});
  ASSERT_TRUE(adopted) << adopted.error().message();
  ASSERT_TRUE(waitFor([&] {
    auto r = row();
    return r && r->SessionID == to->ID();
  })) << "the block's row is gone or still names the old session";
  std::this_thread::sleep_for(200ms);
  auto r = row();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SessionID, to->ID());
  EXPECT_EQ(r->GenerationNumber, gen);
  EXPECT_TRUE(fs::exists((*st)->genDir(gen, id)));
  (void)(*saver)->Close(base::Background());
}

// Holds NewGeneration until released: a disk that does not answer.
class stuckStore final : public store {
 public:
  explicit stuckStore(std::shared_ptr<store> s) : s_(std::move(s)) {}
  base::Result<snapshot::Rows<snapshot::Block>> Blocks(const base::Context& c) override { return s_->Blocks(c); }
  base::Error Close() override { return s_->Close(); }
  base::Result<GenerationPtr> NewGeneration(const base::Context& c, const BlockID& id) override {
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
  std::atomic<bool> hold{true};
  std::atomic<int> waiting{0};

 private:
  std::shared_ptr<store> s_;
};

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
  EXPECT_EQ((*saver)->Status().State, "ok");
  clock.Advance(11s);
  ASSERT_TRUE(waitFor([&] { return (*saver)->Status().State == "degraded"; }));
  EXPECT_TRUE(base::Is((*saver)->Status().Err, errSnapshotsStuck));
  EXPECT_NE(sink->Text().find("every block snapshot is stuck writing to disk; saving has stopped until the disk "
                              "responds component=persist workers=4"),
            std::string::npos)
      << sink->Text();
  stuck->hold = false;
  ASSERT_TRUE(waitFor([&] { return sink->Text().find("block snapshots are writing to disk again") != std::string::npos; }));
  // The stuck condition clears (the snapshots, past their limit, may still
  // count as failures of their own).
  ASSERT_TRUE(waitFor([&] { return !base::Is((*saver)->Status().Err, errSnapshotsStuck); }));
  size_t warned = 0;
  for (size_t at = sink->Text().find("every block snapshot is stuck"); at != std::string::npos;
       at = sink->Text().find("every block snapshot is stuck", at + 1)) {
    warned++;
  }
  EXPECT_EQ(warned, 1u);
  (void)(*saver)->Close(base::Background());
}

TEST_F(PersistTest, ABlockThatPanicsTwiceIsLoggedOnceAndCountedTwice) {
  sessiontest::FakeBlockConfig bc;
  bc.record = false;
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
  ASSERT_TRUE(waitFor([&] { return sink->Text().find("saving block state failed;") != std::string::npos; }));
  (*saver)->Checkpoint(s->ID(), s->GetBlock(id));
  ASSERT_TRUE(waitFor([&] { return sink->Text().find("saving block state failed again") != std::string::npos; }));
  const std::string text = sink->Text();
  size_t panics = 0;
  for (size_t at = text.find("block panicked while saving its state"); at != std::string::npos;
       at = text.find("block panicked while saving its state", at + 1)) {
    panics++;
  }
  EXPECT_EQ(panics, 1u) << text;
  EXPECT_NE(text.find("panic=\"snapshot exploded\""), std::string::npos) << text;
  EXPECT_EQ((*saver)->Status().State, "degraded");
  (void)(*saver)->Close(base::Background());
}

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
