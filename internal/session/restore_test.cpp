/*
 * Checks Restore and the tree helpers beside it by saving or hand-building a record, damaging part
 * of it, restoring it and comparing the session and the report with what should be left. World
 * ties the parts together: its config() hands Restore a scripted StateCreator, a block limiter
 * shared by its sessions, a reader of state folders on disk and a fake clock. Time limits run out
 * only when a test moves that clock, so such tests restore or start on a second thread, wait until
 * the scripted call is known to hang, and then advance. Sessions restored through World are closed
 * by its destructor.
 */
#include "internal/session/restore.h"

#include <errno.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "base/fs/shortage.h"
#include "base/json/json.h"
#include "base/sync/clock.h"
#include "internal/session/test_helpers.h"
#include "sdk/fsx/fsx.h"

namespace internal::session::testing {
namespace {

namespace json = ::base::json;
namespace stdfs = std::filesystem;

constexpr std::string_view kStateCreator = "com.example.state";
// The creator's name, a dot, and a short name that Flavors() offers. A flavor that does not match
// this pattern would count as missing.
const std::string kShell = "com.example.state.shell";
// Measured on World's fake clock, so it never passes by itself and costs the tests no real
// waiting.
constexpr auto kTimeout = std::chrono::seconds(5);

// short_: the machine has no descriptors left; heldShort: the same once
// Release is called.
enum class RMode { ok, fail, cannot, throws, hang, none, short_, heldShort };

// A creator whose blocks save one line as their state and whose Restore
// reads it back. The Restore calls of each block follow a script of modes
// (ok once the script runs out); a hung call waits for its context to end
// and then brings a block anyway, as a late creator would.
class StateCreator final : public blk::Creator {
 public:
  // What one Restore call was handed. The first try from saved state has both flags set when the
  // record carries options; the fresh try has neither.
  struct Call {
    bool withState = false;
    bool withOptions = false;
  };

  // The state text names the block's own ID, so a block given another block's state is noticed. It
  // must stay equal to World::savedState.
  base::Result<std::shared_ptr<blk::Block>> Create(const base::Context& ctx, std::string_view,
                                                   const blk::Options&) override {
    return block("state of " + blk::IdentityFromContext(ctx).first.BlockID.String());
  }
  blk::CreatorInfo Describe() override { return {"State", "Blocks that save a line.", ""}; }
  blk::api::Descriptor DescribeAPI() override { return {}; }
  blk::Flavors Flavors() override {
    blk::Flavors out;
    for (const char* f : {"shell", "other"}) out.emplace(f, blk::Flavor{f, "A block that saves a line.", nullptr});
    return out;
  }
  // Notes the call and takes the next mode under the lock, then acts with the lock released. A
  // hung call that kept mu_ would block WaitHung, Calls and Late, and the test could never reach
  // the step that ends the hang.
  base::Result<std::shared_ptr<blk::Block>> Restore(const base::Context& ctx, std::string_view,
                                                    const blk::Options& options, ::sdk::fsx::ReadFS* saved) override {
    const BlockID id = blk::IdentityFromContext(ctx).first.BlockID;
    RMode mode = RMode::ok;
    {
      std::lock_guard g(mu_);
      // Noted before the mode is acted on, so calls that fail, throw or hang are counted too.
      calls_[id].push_back({saved != nullptr, options.has_value()});
      // For a block without a script this makes an empty one, and mode stays ok.
      auto& s = script_[id];
      if (!s.empty()) {
        mode = s.front();
        s.erase(s.begin());
      }
    }
    switch (mode) {
      case RMode::fail:
        return base::Unexpected(base::New("fake restore failure"));
      case RMode::cannot:
        // Wrapping ErrCannotRestore is what sets this apart from a plain failure: the block is
        // then skipped after this one call, with no fresh try.
        return base::Unexpected(base::Errorf("{}: its program is gone", blk::ErrCannotRestore));
      case RMode::throws:
        throw std::runtime_error("fake restore exception");
      case RMode::none:
        // A successful result that holds a null block, which Restore has to treat as a failure of
        // its own.
        return std::shared_ptr<blk::Block>();
      // Counts as hung so that WaitHung sees it, waits for Release, then fails exactly as short_
      // does. This lets a test act while the start is still under way.
      case RMode::heldShort: {
        base::Signal release;
        {
          std::lock_guard g(mu_);
          ++hung_;
          release = release_;
          cv_.notify_all();
        }
        // Waits on the copy taken above, after mu_ is let go, so other calls can go on meanwhile.
        release.Wait();
        [[fallthrough]];
      }
      case RMode::short_:
        // The errno stays wrapped inside the message's error, which is how base::IsShortage still
        // recognizes it after more text has been put in front.
        return base::Unexpected(base::Errorf("creating terminal: pty: eventfd: {}", base::Errno(EMFILE)));
      case RMode::hang: {
        {
          std::lock_guard g(mu_);
          ++hung_;
          cv_.notify_all();
        }
        // Has no limit of its own: only the end of the caller's context, by timeout or cancel,
        // lets this call go on.
        ctx.Done().Wait();
        auto b = block("late");
        std::lock_guard g(mu_);
        // Kept here as well as returned, so that a test can check that the block nobody waits for
        // any more gets closed, and closed once.
        late_.push_back(b);
        cv_.notify_all();
        return std::shared_ptr<blk::Block>(b);
      }
      case RMode::ok:
        break;
    }
    std::string text;
    // Null on a fresh try. The text then stays empty, as it does when the file cannot be read.
    if (saved) {
      if (auto r = saved->ReadFile("state.txt")) text = *r;
    }
    {
      std::lock_guard g(mu_);
      // Reached in ok mode only. A fresh try stores an empty text, which differs from any
      // savedState.
      readBack_[id] = text;
    }
    // A block without state will save the word "fresh", so a later snapshot shows that its old
    // line was lost.
    return block(text.empty() ? "fresh" : text);
  }

  // Replaces what is left of an earlier script. Set it before the restore or start that should
  // follow it, since each call takes its mode on entry.
  void Script(const BlockID& id, std::vector<RMode> modes) {
    std::lock_guard g(mu_);
    script_[id] = std::move(modes);
  }
  // Returns a copy, so the caller can look at it while another thread's Restore adds a call. A
  // block never restored gives an empty list.
  std::vector<Call> Calls(const BlockID& id) {
    std::lock_guard g(mu_);
    return calls_[id];
  }
  // What the block's last successful Restore read; nothing when none ran.
  std::optional<std::string> ReadBack(const BlockID& id) {
    // Looks up without inserting, so "no Restore succeeded" (nothing) stays distinct from "it
    // succeeded without state" (an empty string).
    std::lock_guard g(mu_);
    auto it = readBack_.find(id);
    if (it == readBack_.end()) return std::nullopt;
    return it->second;
  }
  // Lets heldShort calls go on, both those waiting now and those that come later.
  void Release() { release_.Close(); }
  // Waits until n calls in all have hung, over every block and since the creator was made; the
  // count never goes down. For the third hang of one block pass 3, not 1. Gives false after ten
  // real seconds.
  bool WaitHung(int n) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, 10s, [&] { return hung_ >= n; });
  }
  // The late blocks, once n of them have come (a late call returns after
  // the caller has stopped waiting for it).
  std::vector<std::shared_ptr<st::FakeBlock>> Late(size_t n = 0) {
    // With n = 0 the condition holds at once. If the ten seconds run out, the blocks that did come
    // are returned, so callers check the size.
    std::unique_lock g(mu_);
    cv_.wait_for(g, 10s, [&] { return late_.size() >= n; });
    return late_;
  }

 private:
  // The snapshot function holds its own copy of the text, because it runs long after this call has
  // returned. Writing back the line that was read lets a state survive any number of save and
  // restore rounds.
  std::shared_ptr<st::FakeBlock> block(std::string text) {
    st::FakeBlockConfig cfg;
    cfg.record = false;
    cfg.snapshot = [text](const base::Context&, ::sdk::fsx::CreateFS& fs) {
      return ::sdk::fsx::WriteFile(fs, "state.txt", text);
    };
    return st::NewFakeBlock(std::move(cfg));
  }

  // Guards the containers and the count below. It is not held while a scripted call waits for its
  // context or for Release.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<BlockID, std::vector<RMode>> script_;
  std::map<BlockID, std::vector<Call>> calls_;
  std::map<BlockID, std::string> readBack_;
  std::vector<std::shared_ptr<st::FakeBlock>> late_;
  // Calls that reached hang or heldShort, including those that have ended since.
  int hung_ = 0;
  base::Signal release_;
};

// How World's BlockState answers for a block. ok has to stay first: looking up a block with no
// entry in stateModes creates one with the value zero.
enum class StateMode { ok, fail, hang, throws, short_ };

// Saved states in a temporary directory, one folder per block, and the
// sessions a test makes (closed at the end).
struct World {
  // Holds one folder per block, named by the block's ID. A missing folder means that the block has
  // no saved state.
  stdfs::path dir;
  // Shared by every session of this World. Live sessions make blocks through Create, so Calls and
  // ReadBack tell only of restores.
  std::shared_ptr<StateCreator> creator = std::make_shared<StateCreator>();
  // Also shared, so used() is the sum over all open sessions. Tests that compare it with one
  // session close the others first.
  std::shared_ptr<BlockLimiter> limiter = NewBlockLimiter(100);
  base::FakeClock clock;
  // Guards stateModes, since BlockState can run on a different thread from the test's.
  std::mutex mu;
  std::map<BlockID, StateMode> stateModes;
  // Closed when a state read begins to hang; the counterpart of WaitHung for faults that strike
  // before the creator is called.
  base::Signal stateHung;
  std::vector<std::shared_ptr<Session>> sessions;

  World() {
    // mkdtemp writes the generated name over the X's, so it needs a writable string, and the
    // string is the real path only afterwards.
    std::string tmpl = (stdfs::temp_directory_path() / "restore_test.XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  // Sessions close before the folder that their saved states are read from goes away. The
  // error_code form keeps a failed removal from throwing out of a destructor.
  ~World() {
    for (auto& s : sessions) s->Close();
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }

  // Reads creator and limiter at each call, so a test that replaces the limiter affects the
  // configs it makes afterwards.
  std::vector<Option> options() {
    return {WithCreators({{std::string(kStateCreator), creator}}), WithBlockLimiter(limiter)};
  }
  // A new session with no record behind it. World keeps a reference, so it stays open until the
  // test closes it or World ends.
  std::shared_ptr<Session> live() {
    auto s = Session::New(options());
    EXPECT_TRUE(s) << msg(s ? base::Error() : s.error());
    sessions.push_back(*s);
    return *s;
  }
  // The config points into this World, through the clock and through the state reader's captured
  // this, so it must not be used after World is gone. RunNumber 2 puts restored view revisions at
  // 2000000000 or above.
  RestoreConfig config() {
    RestoreConfig cfg;
    cfg.Options = options();
    cfg.RunNumber = 2;
    cfg.BlockTimeout = kTimeout;
    cfg.clock = &clock;
    cfg.BlockState = [this](const base::Context& ctx, const BlockRecord& rec) -> base::Result<SavedBlockState> {
      StateMode mode;
      {
        // Only the lookup is locked; the hang below must not keep others from changing modes.
        std::lock_guard g(mu);
        mode = stateModes[rec.BlockID];
      }
      if (mode == StateMode::fail) return base::Unexpected(base::New("disk on fire"));
      // A path error carrying ENFILE, so the shortage is met while opening the state, before the
      // creator is asked for anything.
      if (mode == StateMode::short_) return base::Unexpected(base::MakePathError("open", dir.string(), ENFILE));
      if (mode == StateMode::throws) throw std::runtime_error("state reader exception");
      if (mode == StateMode::hang) {
        // Announced before waiting, so that the test knows when advancing the clock will have an
        // effect.
        stateHung.Close();
        ctx.Done().Wait();
        return base::Unexpected(ctx.Err());
      }
      const stdfs::path p = dir / rec.BlockID.String();
      // Having no state is not a failure: Found stays false and no file system is given.
      if (!stdfs::exists(p)) return SavedBlockState{};
      return SavedBlockState{std::shared_ptr<::sdk::fsx::FS>(::sdk::fsx::DirFS(p.string())), true};
    };
    return cfg;
  }
  // Hands the session over to World for closing. When this runs on another thread, the test must
  // collect the result before it touches sessions itself.
  base::Result<RestoreResult> restore(const Record& rec, RestoreConfig cfg) {
    auto r = Restore(base::Background(), &rec, std::move(cfg));
    if (r) sessions.push_back(r->session);
    return r;
  }
  // The folder of one block's saved state.
  std::shared_ptr<::sdk::fsx::FS> stateFS(const BlockID& id) {
    // Creates the folder if needed, which also makes BlockState report state for this ID from now
    // on. Tests pass a zero ID to get a scratch folder that belongs to no block.
    const stdfs::path p = dir / id.String();
    stdfs::create_directories(p);
    return ::sdk::fsx::DirFS(p.string());
  }
  // Saves each block into its own folder, where a restore through config() looks for it. A block
  // that refuses fails the test but does not stop the loop.
  void snapshotAll(Session& s) {
    for (const auto& b : s.Blocks()) {
      std::shared_ptr<::sdk::fsx::FS> fs = stateFS(b->ID());
      base::Error err = b->Snapshot(base::Background(), fs);
      EXPECT_FALSE(err) << b->ID().String() << ": " << msg(err);
    }
  }
  // The number goes into both the label and the options, for example "pane 2" and
  // {"cmd":"sh","n":2}, so that records mixed up between blocks do not compare equal. Gives a zero
  // ID when creation fails.
  BlockID newBlock(Session& s, int n, std::string flavor = kShell) {
    auto r = s.NewBlock(base::Background(), flavor,
                        {WithBlockLabel("pane " + std::to_string(n)),
                         WithBlockOptions(blk::Options::JSON(R"({"cmd":"sh","n":)" + std::to_string(n) + "}"))});
    EXPECT_TRUE(r) << msg(r ? base::Error() : r.error());
    return r ? r->id : BlockID();
  }
  // The line that StateCreator::Create gave the block, computed again from the ID alone.
  std::string savedState(const BlockID& id) { return "state of " + id.String(); }
};

std::set<BlockID> liveIDs(Session& s) {
  std::set<BlockID> out;
  for (const auto& b : s.Blocks()) out.insert(b->ID());
  return out;
}

// Panes of all windows, floating layers included. Being a set, it does not show a block placed
// twice. The callback returns true to keep the walk going.
std::set<BlockID> paneIDs(Session& s) {
  std::set<BlockID> out;
  for (const auto& w : s.Windows()) {
    w->snapshot().layout.Values([&](const BlockID& b) {
      out.insert(b);
      return true;
    });
  }
  return out;
}

// Gives the error's text when marshalling fails, so it can be used directly in a failure message.
std::string jsonOf(const Record& r) {
  auto t = json::Marshal(r);
  return t ? *t : msg(t.error());
}

// ---------------------------------------------------------------- labels and revisions

TEST(Restore, LabelsAndViewRevisionEpochs) {
  struct Case {
    uint64_t saved, run, want;
  };
  // The result is a multiple of 1000000000: the larger of the run number and one more than the
  // saved revision's own billion. Saved 5 with run 3 gives 3; saved 5 with run 0 gives 0 + 1;
  // saved 7500000000 with run 3 gives 7 + 1 = 8. The largest 64-bit value is 18446744073709551615,
  // so 18446744073 is the last usable multiple, and an oversized run number stops one below that.
  const Case cases[] = {
      {5, 3, 3000000000ULL},
      {5, 0, 1000000000ULL},
      {7500000000ULL, 3, 8000000000ULL},
      // The epoch is capped so that its first revision fits in 64 bits.
      {18446744073000000000ULL, 0, 18446744073000000000ULL},
      {0, 99999999999ULL, 18446744072000000000ULL},
  };
  for (const Case& c : cases) {
    World w;
    Record rec;
    rec.Version = 1;
    rec.SessionID = apitypes::NewSessionID();
    rec.ViewRevision = c.saved;
    // The two labels differ so that swapping them would be noticed.
    rec.Label = Label("Work");
    rec.DefaultLabel = Label("Home");
    RestoreConfig cfg = w.config();
    cfg.RunNumber = c.run;
    auto r = w.restore(rec, std::move(cfg));
    ASSERT_TRUE(r) << msg(r.error());
    EXPECT_EQ(r->session->currentViewRevision(), c.want) << c.saved << " run " << c.run;
    EXPECT_EQ(r->session->ID(), rec.SessionID);
    EXPECT_EQ(r->session->GetLabel(), Label("Work"));
    EXPECT_EQ(r->session->Record().DefaultLabel, Label("Home"));
  }

  World w;
  Record rec;
  // The session ID is left zero and the label is only blanks: the session must get a new ID, and
  // the default label made from that new ID.
  rec.Version = 1;
  rec.Label = Label("  ");
  auto r = w.restore(rec, w.config());
  ASSERT_TRUE(r) << msg(r.error());
  EXPECT_FALSE(r->session->ID().IsZero());
  EXPECT_EQ(r->session->GetLabel(), defaultSessionLabel(r->session->ID()));

  // These calls go to Restore directly: World::restore takes a reference and could not pass a null
  // record.
  EXPECT_EQ(msg(Restore(base::Background(), nullptr, w.config()).error()), "session record is nil");
  // One above the accepted version gives ErrNewerRecord, so callers can tell a record from a newer
  // program from one that is just not valid, such as version 0.
  rec.Version = 2;
  auto newer = Restore(base::Background(), &rec, w.config());
  ASSERT_FALSE(newer);
  EXPECT_TRUE(base::Is(newer.error(), ErrNewerRecord));
  rec.Version = 0;
  EXPECT_FALSE(Restore(base::Background(), &rec, w.config()));
  rec.Version = 1;
  RestoreConfig bad = w.config();
  // An option that returns an error makes the session itself impossible, one of the few things
  // Restore fails for. The error comes through unchanged.
  bad.Options.push_back([](Session&) { return base::New("no such option"); });
  auto failed = Restore(base::Background(), &rec, std::move(bad));
  ASSERT_FALSE(failed);
  EXPECT_EQ(msg(failed.error()), "no such option");
}

// Neither record's creator is registered, so both go to restoreUnregistered. One gets a block; the
// other gets null without an error and has to be reported, not registered.
TEST(Restore, AnUnregisteredFlavorComesBackThroughTheFallback) {
  World w;
  Record rec;
  rec.Version = 1;
  const BlockID made = apitypes::NewBlockID(), none = apitypes::NewBlockID();
  for (const BlockID& id : {made, none}) {
    rec.Blocks.push_back(BlockRecord{id, "com.example.old", "com.example.old.shell", Label("old"), "host-2", {}});
  }
  auto impl = st::NewFakeBlock();
  RestoreConfig cfg = w.config();
  cfg.restoreUnregistered = [&](const base::Context&, const BlockRecord& br)
      -> base::Result<std::shared_ptr<blk::Block>> {
    if (br.BlockID == none) return std::shared_ptr<blk::Block>();
    return std::shared_ptr<blk::Block>(impl);
  };
  auto r = w.restore(rec, std::move(cfg));
  ASSERT_TRUE(r) << msg(r.error());
  ASSERT_EQ(r->report.Skipped.size(), 1u);
  EXPECT_EQ(r->report.Skipped[0].BlockID, none);
  EXPECT_EQ(msg(r->report.Skipped[0].Err), "no block restored");
  auto b = r->session->GetBlock(made);
  ASSERT_NE(b, nullptr);
  // With no registered creator to ask, creator name, host and label can come only from the record.
  EXPECT_EQ(b->CreatorName(), "com.example.old");
  EXPECT_EQ(b->HostID(), "host-2");
  EXPECT_EQ(b->GetLabel(), Label("old"));
  // The block that was not restored holds no slot in the limiter.
  EXPECT_EQ(w.limiter->used(), 1);
}

// ---------------------------------------------------------------- round trip

// A live session with two windows, its blocks' states saved in a directory.
struct LiveSession {
  // The session is still open when makeLive returns and holds four slots of the shared limiter.
  // ids are in creation order, and rec was taken after the states were saved.
  std::shared_ptr<Session> s;
  std::vector<BlockID> ids;
  Record rec;
};

LiveSession makeLive(World& w) {
  LiveSession l;
  l.s = w.live();
  for (int i = 0; i < 4; i++) l.ids.push_back(w.newBlock(*l.s, i));
  // b0 | (b1 / b2), and b3 alone in a window of its own.
  auto t = layout::New(l.ids[0]);
  // SplitAt gives the place of the part it added, so the next split divides b1's pane and not the
  // root. The uneven ratios 0.3 and 0.6 would show a restore that fell back to even splits.
  auto right = t.SplitAt(0, layout::SplitDirection::horizontal, layout::New(l.ids[1]), 0.3);
  EXPECT_TRUE(right);
  EXPECT_TRUE(t.SplitAt(*right, layout::SplitDirection::vertical, layout::New(l.ids[2]), 0.6));
  EXPECT_TRUE(l.s->NewWindow(t, {WithLabel("code")}));
  EXPECT_TRUE(l.s->NewWindow(layout::New(l.ids[3]), {WithLabel("logs")}));
  w.snapshotAll(*l.s);
  l.rec = l.s->Record();
  return l;
}

// Restoring at once and restoring deferred must end the same once every pending block has been
// started. The record passes through JSON text first, so what is restored is what a file would
// hold.
TEST(Restore, ARecordRoundTripsThroughJSONWithEveryBlockState) {
  for (bool defer : {false, true}) {
    SCOPED_TRACE(defer ? "deferred start" : "at once");
    World w;
    LiveSession l = makeLive(w);
    auto text = json::Marshal(l.rec);
    ASSERT_TRUE(text);
    auto decoded = DecodeRecord(*text);
    ASSERT_TRUE(decoded) << msg(decoded.error());
    RestoreConfig cfg = w.config();
    cfg.DeferStart = defer;
    auto r = w.restore(*decoded, std::move(cfg));
    ASSERT_TRUE(r) << msg(r.error());
    EXPECT_TRUE(r->report.Skipped.empty());
    EXPECT_TRUE(r->report.SkippedWindows.empty());
    EXPECT_TRUE(r->report.Fresh.empty());
    EXPECT_TRUE(r->report.Kept.empty());
    EXPECT_EQ(r->report.Pending.size(), defer ? 4u : 0u);
    for (auto& p : r->report.Pending) {
      auto started = p.Start(base::Background());
      ASSERT_TRUE(started) << msg(started.error());
      // Not fresh means that the block came from its saved state, not from a second try without
      // it.
      EXPECT_FALSE(started->fresh);
    }
    for (const BlockID& id : l.ids) EXPECT_EQ(w.creator->ReadBack(id), w.savedState(id));
    for (const BlockID& id : l.ids) {
      // The first call is the one that counts here: it must carry both the state and the options,
      // as the record did.
      ASSERT_FALSE(w.creator->Calls(id).empty());
      EXPECT_TRUE(w.creator->Calls(id)[0].withState);
      EXPECT_TRUE(w.creator->Calls(id)[0].withOptions);
    }

    Record again = r->session->Record();
    // The view revision is the one field meant to change. With run 2 it is at least 2 *
    // 1000000000; it is then set back so that the rest can be compared whole.
    EXPECT_GE(again.ViewRevision, 2000000000u);
    again.ViewRevision = l.rec.ViewRevision;
    EXPECT_EQ(again, l.rec) << jsonOf(again) << "\n" << *text;
    // Equal records could still be written differently, so the text is compared as well.
    EXPECT_EQ(jsonOf(again), *text);
    EXPECT_EQ(r->session->FocusedWindow()->ID(), l.rec.ActiveWindowID);
    // The original session is still open on the same limiter, so both sessions' blocks count: 4 +
    // 4 = 8.
    EXPECT_EQ(w.limiter->used(), int(liveIDs(*r->session).size() + liveIDs(*l.s).size()));

    // And once more from the restored session's own saved states.
    w.snapshotAll(*r->session);
    // Each restored block saves the line it read. A block that had quietly started without state
    // would have written "fresh" here.
    for (const BlockID& id : l.ids) {
      auto f = ::sdk::fsx::DirFS((w.dir / id.String()).string())->ReadFile("state.txt");
      ASSERT_TRUE(f);
      EXPECT_EQ(*f, w.savedState(id));
    }
  }
}

// ---------------------------------------------------------------- faults

enum class Lands { restored, fresh, skipped };

// Every case harms the same block of the same four-block session and says where its record must
// land, with which exact error, and after how many Restore calls. The checks after that are
// shared, so the three healthy blocks are verified under each fault.
TEST(Restore, AFaultCostsOnlyTheBlockItTouches) {
  struct Case {
    const char* name;
    std::function<void(World&, Record&, const BlockID&)> setup;
    Lands lands;
    std::string text;
    // Restore calls the creator gets for the faulty block. With advance set it also tells which
    // side hangs: 0 is the state reader, more is the creator.
    size_t calls;
    bool advance = false;  // the fault waits for BlockTimeout to pass
  };
  const std::string q = "\"" + kShell + "\"";
  // The counts show when a second try is made. A state that cannot be read leaves one call, the
  // fresh one. A failed, throwing or empty Restore is followed by a fresh try, so two. A block
  // whose creator says it cannot be restored, or whose time has run out, gets no fresh try.
  const Case cases[] = {
      {"state read fails",
       [](World& w, Record&, const BlockID& id) { w.stateModes[id] = StateMode::fail; }, Lands::fresh,
       "reading the block's saved state: disk on fire", 1},
      {"state reader throws",
       [](World& w, Record&, const BlockID& id) { w.stateModes[id] = StateMode::throws; }, Lands::fresh,
       "reading the block's saved state: panic: state reader exception", 1},
      {"state read times out",
       [](World& w, Record&, const BlockID& id) { w.stateModes[id] = StateMode::hang; }, Lands::skipped,
       "reading the block's saved state: context deadline exceeded", 0, true},
      {"Restore fails", [](World& w, Record&, const BlockID& id) { w.creator->Script(id, {RMode::fail}); },
       Lands::fresh, "restoring " + q + " from its saved state: fake restore failure", 2},
      {"Restore and the fresh try fail",
       [](World& w, Record&, const BlockID& id) { w.creator->Script(id, {RMode::fail, RMode::fail}); },
       Lands::skipped,
       "restoring " + q + ": fake restore failure (restoring it as a new block also failed: fake restore failure)", 2},
      {"the block cannot be restored",
       [](World& w, Record&, const BlockID& id) { w.creator->Script(id, {RMode::cannot}); }, Lands::skipped,
       "restoring " + q + ": the block cannot be restored: its program is gone", 1},
      {"Restore throws", [](World& w, Record&, const BlockID& id) { w.creator->Script(id, {RMode::throws}); },
       Lands::fresh, "restoring " + q + " from its saved state: panic: fake restore exception", 2},
      {"Restore hangs past BlockTimeout",
       [](World& w, Record&, const BlockID& id) { w.creator->Script(id, {RMode::hang}); }, Lands::skipped,
       "the block's creator did not finish in time: context deadline exceeded", 1, true},
      {"Restore gives neither block nor failure",
       [](World& w, Record&, const BlockID& id) { w.creator->Script(id, {RMode::none}); }, Lands::fresh,
       "restoring " + q + " from its saved state: the block's creator restored no block", 2},
      {"the limiter is full",
       [](World& w, Record& rec, const BlockID& id) {
         // Three slots for four records. config() is called after this setup and so picks up the
         // new limiter.
         w.limiter = NewBlockLimiter(3);
         auto it = std::find_if(rec.Blocks.begin(), rec.Blocks.end(), [&](auto& b) { return b.BlockID == id; });
         // Rotating by one moves the faulty record to the end: A B C D with B faulty becomes A C D
         // B. The healthy blocks then take the three slots before it is reached.
         std::rotate(it, it + 1, rec.Blocks.end());  // the faulty block comes last
       },
       Lands::skipped,
       "limit reached: the server already has its maximum of 3 blocks; close one before creating another", 0},
      {"the flavor is missing",
       [](World&, Record& rec, const BlockID& id) {
         // Only the flavor changes; the creator it names stays registered, so the lookup fails on
         // the flavor.
         for (auto& b : rec.Blocks) {
           if (b.BlockID == id) b.Flavor = "com.example.gone.shell";
         }
       },
       Lands::skipped, "block flavor not found: \"com.example.gone.shell\"", 0},
      {"the creator name is not valid",
       [](World&, Record& rec, const BlockID& id) {
         for (auto& b : rec.Blocks) {
           if (b.BlockID == id) b.CreatorName = "Bad Name";
         }
       },
       Lands::skipped, "invalid creator name \"Bad Name\"", 0},
      {"the block ID is zero",
       [](World&, Record& rec, const BlockID& id) {
         // The window still names the old ID, so its pane has no block behind it and must be
         // dropped too.
         for (auto& b : rec.Blocks) {
           if (b.BlockID == id) b.BlockID = BlockID();
         }
       },
       Lands::skipped, "block has no ID", 0},
      {"the block ID is repeated",
       [](World&, Record& rec, const BlockID& id) {
         for (size_t i = 0; i < rec.Blocks.size(); i++) {
           // The break is needed: the appended copy has the same ID, so the loop would find it in
           // turn and go on appending.
           if (rec.Blocks[i].BlockID == id) {
             rec.Blocks.push_back(rec.Blocks[i]);
             break;
           }
         }
       },
       Lands::restored, "block appears in the record more than once", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    LiveSession l = makeLive(w);
    // This block sits in the inner split of a two-window layout. Losing it collapses that split
    // but leaves its window two other panes, so both windows survive every case.
    const BlockID faulty = l.ids[1];
    Record rec = l.rec;
    // Gives the original session's slots back, so that the limiter later counts the restored
    // session alone.
    l.s->Close();
    c.setup(w, rec, faulty);
    // Counted after setup, since the repeated ID adds a fifth record.
    const size_t records = rec.Blocks.size();

    // On its own thread because a hanging case returns only after this thread has moved the clock.
    auto running = std::async(std::launch::async, [&] { return w.restore(rec, w.config()); });
    if (c.advance) {
      // Waits until the hang is reached. Advancing earlier could move the clock before the block's
      // time has begun to run, and then nothing would end the wait.
      if (c.calls > 0) {
        ASSERT_TRUE(w.creator->WaitHung(1));
      } else {
        ASSERT_TRUE(w.stateHung.WaitFor(10s));
      }
      w.clock.Advance(kTimeout);
    }
    auto r = running.get();
    ASSERT_TRUE(r) << msg(r.error());
    Session& s = *r->session;
    const RestoreReport& rep = r->report;
    const std::set<BlockID> live = liveIDs(s);

    // Every record lands once: restored (fresh or not) or skipped.
    EXPECT_EQ(live.size() + rep.Skipped.size(), records);
    EXPECT_TRUE(rep.Pending.empty());
    EXPECT_TRUE(rep.Kept.empty());
    for (const auto& f : rep.Fresh) EXPECT_TRUE(live.contains(f.BlockID));
    switch (c.lands) {
      case Lands::restored:
        EXPECT_TRUE(live.contains(faulty));
        // The first of the two records wins and gets the state; only the second is reported.
        EXPECT_EQ(w.creator->ReadBack(faulty), w.savedState(faulty));
        ASSERT_EQ(rep.Skipped.size(), 1u);
        EXPECT_EQ(msg(rep.Skipped[0].Err), c.text);
        break;
      case Lands::fresh:
        EXPECT_TRUE(live.contains(faulty));
        ASSERT_EQ(rep.Fresh.size(), 1u);
        EXPECT_EQ(rep.Fresh[0].BlockID, faulty);
        EXPECT_EQ(msg(rep.Fresh[0].Err), c.text);
        EXPECT_TRUE(rep.Skipped.empty());
        break;
      case Lands::skipped:
        EXPECT_FALSE(live.contains(faulty));
        EXPECT_TRUE(rep.Fresh.empty());
        ASSERT_EQ(rep.Skipped.size(), 1u);
        EXPECT_EQ(msg(rep.Skipped[0].Err), c.text);
        break;
    }
    const auto calls = w.creator->Calls(faulty);
    EXPECT_EQ(calls.size(), c.calls);
    // A failed state read also lands fresh but has a single call, so there is no second one to
    // look at.
    if (c.lands == Lands::fresh && calls.size() == 2) {
      // The fresh try: no options and no state.
      EXPECT_FALSE(calls[1].withState);
      EXPECT_FALSE(calls[1].withOptions);
    }
    // Healthy blocks keep their state; the window shows exactly the blocks
    // that came back; the limiter counts exactly the live blocks.
    for (const BlockID& id : {l.ids[0], l.ids[2], l.ids[3]}) {
      EXPECT_TRUE(live.contains(id));
      EXPECT_EQ(w.creator->ReadBack(id), w.savedState(id));
    }
    // Holds both ways: no pane without a live block, and no live block left out of the windows.
    EXPECT_EQ(paneIDs(s), live);
    EXPECT_EQ(s.Windows().size(), 2u);
    EXPECT_TRUE(rep.SkippedWindows.empty());
    EXPECT_EQ(w.limiter->used(), int(live.size()));

    // Only a creator that hung brings a late block. It arrives after Restore has returned, so it
    // has to be waited for; in the other cases the list must be empty.
    const auto late = w.creator->Late(c.advance && c.calls > 0 ? 1 : 0);
    EXPECT_EQ(late.size(), c.advance && c.calls > 0 ? 1u : 0u);
    for (const auto& b : late) {
      EXPECT_TRUE(b->WaitClosed());
      EXPECT_EQ(b->closes(), 1);
    }
    s.Close();
    EXPECT_EQ(w.limiter->used(), 0);
    // Checked again after the session closed: the late block never belonged to it, so its count
    // must still be one.
    for (const auto& b : late) EXPECT_EQ(b->closes(), 1);
  }
}

// Saves one block in one window and closes the session, so the block's slot is free and the record
// and state folder are all that is left.
Record singleBlockRecord(World& w, BlockID* id) {
  auto s = w.live();
  *id = w.newBlock(*s, 7);
  EXPECT_TRUE(s->NewWindow(layout::New(*id)));
  w.snapshotAll(*s);
  Record rec = s->Record();
  s->Close();
  return rec;
}

// With a deferred start each try has a BlockTimeout of its own, so a block hanging every time
// takes three: two with its state, then one without. The error names the failure from state first
// and the fresh one in brackets.
TEST(Restore, AStartThatHangsTriesTwiceFromStateThenOnceFresh) {
  World w;
  BlockID id;
  Record rec = singleBlockRecord(w, &id);
  w.creator->Script(id, {RMode::hang, RMode::hang, RMode::hang});
  RestoreConfig cfg = w.config();
  cfg.DeferStart = true;
  auto r = w.restore(rec, std::move(cfg));
  ASSERT_TRUE(r) << msg(r.error());
  ASSERT_EQ(r->report.Pending.size(), 1u);
  // Registering a pending block must not reach the creator; that is left to Start.
  EXPECT_TRUE(w.creator->Calls(id).empty());

  auto started = std::async(std::launch::async, [&] { return r->report.Pending[0].Start(base::Background()); });
  // WaitHung counts all hangs so far, so waiting for i means that try i has begun its wait, and
  // the advance ends that try and no other.
  for (int i = 1; i <= 3; i++) {
    ASSERT_TRUE(w.creator->WaitHung(i));
    w.clock.Advance(kTimeout);
  }
  auto got = started.get();
  ASSERT_FALSE(got);
  const std::string late = "the block's creator did not finish in time: context deadline exceeded";
  EXPECT_EQ(msg(got.error()),
            "restoring \"" + kShell + "\": " + late + " (restoring it as a new block also failed: " + late + ")");
  const auto calls = w.creator->Calls(id);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].withState);
  EXPECT_TRUE(calls[1].withState);
  EXPECT_FALSE(calls[2].withState);
  // Waits for all three late blocks first; the loop after it then reads the complete list.
  ASSERT_EQ(w.creator->Late(3).size(), 3u);
  for (const auto& b : w.creator->Late()) {
    EXPECT_TRUE(b->WaitClosed());
    EXPECT_EQ(b->closes(), 1);
  }
}

// The script holds a single hang, so the second try finds it used up and succeeds from state. The
// result is not fresh, and slowTry tells how long the lost try was given.
TEST(Restore, ASlowFirstTryIsRepeatedAndReported) {
  World w;
  BlockID id;
  Record rec = singleBlockRecord(w, &id);
  w.creator->Script(id, {RMode::hang});
  RestoreConfig cfg = w.config();
  cfg.DeferStart = true;
  auto r = w.restore(rec, std::move(cfg));
  ASSERT_TRUE(r) << msg(r.error());
  ASSERT_EQ(r->report.Pending.size(), 1u);
  auto started = std::async(std::launch::async, [&] { return r->report.Pending[0].Start(base::Background()); });
  ASSERT_TRUE(w.creator->WaitHung(1));
  w.clock.Advance(kTimeout);
  auto got = started.get();
  ASSERT_TRUE(got) << msg(got.error());
  EXPECT_FALSE(got->fresh);
  EXPECT_EQ(got->slowTry, kTimeout);
  EXPECT_EQ(w.creator->ReadBack(id), w.savedState(id));
  EXPECT_FALSE(r->session->GetBlock(id)->Pending());
}

// A start that fails for want of descriptors, memory or processes says
// nothing about the saved block: it stays registered and pending, in its
// pane, with its saved state untouched and no fresh block made in its place;
// calls learn at once why it is not running; and a later start restores it
// from that state. Any other failure still closes the block.
TEST(Restore, AStartThatFindsTheMachineShortKeepsTheBlockForALaterStart) {
  struct Case {
    std::string name;
    std::vector<RMode> script;
    StateMode state;
    // Whether the block is still registered after the failed start.
    bool kept;
  };
  const Case cases[] = {
      {"the creator finds no descriptors", {RMode::short_}, StateMode::ok, true},
      {"the creator is held, then finds no descriptors", {RMode::heldShort}, StateMode::ok, true},
      {"the saved state cannot be opened for want of descriptors", {}, StateMode::short_, true},
      {"the creator fails otherwise", {RMode::fail, RMode::fail}, StateMode::ok, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    BlockID id;
    Record rec = singleBlockRecord(w, &id);
    w.creator->Script(id, c.script);
    {
      std::lock_guard g(w.mu);
      w.stateModes[id] = c.state;
    }
    RestoreConfig cfg = w.config();
    cfg.DeferStart = true;
    auto r = w.restore(rec, std::move(cfg));
    ASSERT_TRUE(r) << msg(r.error());
    ASSERT_EQ(r->report.Pending.size(), 1u);
    Session& s = *r->session;
    auto started = std::async(std::launch::async, [&] { return r->report.Pending[0].Start(base::Background()); });
    std::future<base::Error> waited;
    // Only this case has a moment at which the start is known to be running, so only here can a
    // second caller be made to wait for it.
    if (c.script == std::vector<RMode>{RMode::heldShort}) {
      // A call that waits for the start as it fails is told, not left waiting.
      ASSERT_TRUE(w.creator->WaitHung(1));
      // Whether this call gets in before or after the start fails makes no difference to what it
      // must return; the same call made later, below, gets the same error.
      waited = std::async(std::launch::async, [&] { return s.WaitBlockStarted(base::Background(), id); });
      w.creator->Release();
    }
    auto got = started.get();
    ASSERT_FALSE(got);
    if (!c.kept) {
      // BlockNotRunningError is the sign of a block kept for later. An ordinary failure must not
      // carry it, and the block must be gone from the session.
      EXPECT_FALSE(base::As<BlockNotRunningError>(got.error())) << msg(got.error());
      EXPECT_FALSE(s.GetBlock(id));
      continue;
    }
    ASSERT_TRUE(base::As<BlockNotRunningError>(got.error())) << msg(got.error());
    EXPECT_TRUE(base::IsShortage(got.error())) << msg(got.error());
    // Valid only in the held case; waiting on a future that was never set is undefined.
    if (waited.valid()) {
      ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(base::Is(waited.get(), ErrBlockCannotStart));
    }
    // One try from the saved state, none without it.
    const auto calls = w.creator->Calls(id);
    // With ok the creator was asked once and ran short. When opening the state ran short, it was
    // never asked. A further call would mean a fresh try that could replace the saved block.
    EXPECT_EQ(calls.size(), c.state == StateMode::ok ? 1u : 0u);
    for (const auto& call : calls) EXPECT_TRUE(call.withState);
    auto b = s.GetBlock(id);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->Pending());
    EXPECT_TRUE(base::IsShortage(b->StartError())) << msg(b->StartError());
    EXPECT_EQ(paneIDs(s), std::set<BlockID>{id});
    EXPECT_EQ(s.Record().Blocks, rec.Blocks);
    base::Error err = s.WaitBlockStarted(base::Background(), id);
    EXPECT_TRUE(base::Is(err, ErrBlockCannotStart)) << msg(err);
    // A folder for the zero ID, so that a snapshot wrongly let through could not write over the
    // state the next start depends on.
    std::shared_ptr<::sdk::fsx::FS> fs = w.stateFS(BlockID());
    EXPECT_TRUE(base::Is(b->Snapshot(base::Background(), fs), ErrBlockNotStarted));

    // What ran short is back: the next start restores it from its state.
    {
      std::lock_guard g(w.mu);
      // The creator needs no such reset: its script has run out, so its next call succeeds.
      w.stateModes[id] = StateMode::ok;
    }
    // The same PendingBlock is started a second time; a start that ran short does not use it up.
    auto again = r->report.Pending[0].Start(base::Background());
    ASSERT_TRUE(again) << msg(again.error());
    EXPECT_FALSE(again->fresh);
    EXPECT_EQ(w.creator->ReadBack(id), w.savedState(id));
    EXPECT_FALSE(b->Pending());
    // The recorded start error must be cleared, or callers would still be told that a running
    // block cannot start.
    EXPECT_FALSE(b->StartError());
    EXPECT_FALSE(s.WaitBlockStarted(base::Background(), id));
  }
}

TEST(Restore, KeptAndCancelledBlocksAreSavedUnchangedAndRestoreInALaterRun) {
  World w;
  Record rec;
  rec.Version = 1;
  rec.SessionID = apitypes::NewSessionID();
  // Its creator is not registered in the first runs. The options and host are there to show that
  // fields no creator has looked at are written back as they were.
  BlockRecord kept{apitypes::NewBlockID(), "com.example.gone", "com.example.gone.shell", Label("kept"), "host-1",
                   json::Raw{R"({"a":[1,2]})"}};
  // Its creator is registered, so it can start; the test cancels that start.
  BlockRecord cancelled{apitypes::NewBlockID(), std::string(kStateCreator), kShell, Label("cancelled"), "",
                        json::Raw{R"({"cmd":"top"})"}};
  rec.Blocks = {kept, cancelled};
  // Records are compared below as ordered lists, and the IDs are random, so they are put in order
  // of their text first.
  std::sort(rec.Blocks.begin(), rec.Blocks.end(),
            [](const auto& a, const auto& b) { return a.BlockID.String() < b.BlockID.String(); });
  WindowRecord win;
  win.WindowID = apitypes::NewWindowID();
  win.Tiled.LayerID = apitypes::NewLayerID();
  // Node 0 is the split, and its parts are the nodes at 1 and 2, the two panes that follow.
  win.Tiled.Root.nodes = {NodeRecord{{}, SplitRecord{apitypes::NewSplitID(), "horizontal", 0.5, 1, 2}},
                          NodeRecord{kept.BlockID, {}}, NodeRecord{cancelled.BlockID, {}}};
  rec.Windows = {win};
  rec.ActiveWindowID = win.WindowID;
  // Their states from an earlier run.
  for (const BlockID& id : {kept.BlockID, cancelled.BlockID}) {
    // An error converts to true, so EXPECT_FALSE here means that the write succeeded.
    EXPECT_FALSE(::sdk::fsx::WriteFile(*w.stateFS(id), "state.txt", w.savedState(id)));
  }

  // Without KeepMissingFlavors the block of the missing flavor is skipped.
  {
    RestoreConfig cfg = w.config();
    cfg.DeferStart = true;
    auto r = w.restore(rec, std::move(cfg));
    ASSERT_TRUE(r) << msg(r.error());
    ASSERT_EQ(r->report.Skipped.size(), 1u);
    EXPECT_EQ(r->report.Skipped[0].BlockID, kept.BlockID);
    EXPECT_TRUE(base::Is(r->report.Skipped[0].Err, ErrBlockFlavorNotFound));
    // Frees this session's slots, so that the count of 2 below is that of the next session alone.
    r->session->Close();
  }

  RestoreConfig cfg = w.config();
  cfg.DeferStart = true;
  cfg.KeepMissingFlavors = true;
  auto r = w.restore(rec, std::move(cfg));
  ASSERT_TRUE(r) << msg(r.error());
  Session& s = *r->session;
  ASSERT_EQ(r->report.Kept.size(), 1u);
  EXPECT_EQ(r->report.Kept[0].BlockID, kept.BlockID);
  EXPECT_EQ(r->report.Kept[0].Flavor, kept.Flavor);
  ASSERT_EQ(r->report.Pending.size(), 1u);
  EXPECT_EQ(r->report.Pending[0].ID(), cancelled.BlockID);
  EXPECT_TRUE(r->report.Skipped.empty());
  // A kept block holds a slot just as a pending one does, although it will not start in this
  // session.
  EXPECT_EQ(w.limiter->used(), 2);

  // The start is cancelled while the creator hangs; the block stays pending.
  w.creator->Script(cancelled.BlockID, {RMode::hang});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto started = std::async(std::launch::async, [&, ctx = ctx] { return r->report.Pending[0].Start(ctx); });
  ASSERT_TRUE(w.creator->WaitHung(1));
  // Sent only once the creator hangs, so it is a start in progress that is cancelled, not one that
  // never began.
  cancel();
  ASSERT_FALSE(started.get());
  EXPECT_TRUE(s.GetBlock(cancelled.BlockID)->Pending());
  // A cancelled start is not a failed one: no second try from state and no fresh try follow.
  EXPECT_EQ(w.creator->Calls(cancelled.BlockID).size(), 1u);
  ASSERT_EQ(w.creator->Late(1).size(), 1u);
  EXPECT_TRUE(w.creator->Late()[0]->WaitClosed());

  // Both are written again unchanged, refuse a snapshot, and keep their panes.
  Record again = s.Record();
  // Neither block ran, so the record must match the one that was loaded, options and host
  // included.
  EXPECT_EQ(again.Blocks, rec.Blocks);
  ASSERT_EQ(again.Windows.size(), 1u);
  EXPECT_EQ(again.Windows[0].Tiled.Root, win.Tiled.Root);
  for (const BlockID& id : {kept.BlockID, cancelled.BlockID}) {
    // The scratch folder again, so that the real states stay as they are for the later run.
    std::shared_ptr<::sdk::fsx::FS> fs = w.stateFS(BlockID());
    base::Error err = s.GetBlock(id)->Snapshot(base::Background(), fs);
    EXPECT_TRUE(base::Is(err, ErrBlockNotStarted)) << msg(err);
  }
  s.Close();
  EXPECT_EQ(w.limiter->used(), 0);

  // A later run that has the missing flavor restores both from their state.
  World later;
  // Removes the new World's own empty folder before its path is replaced by the first World's,
  // whose state folders this run reads.
  stdfs::remove(later.dir);
  later.dir = w.dir;
  // A creator of its own for the returned flavor, so ReadBack shows which creator restored which
  // block.
  auto gone = std::make_shared<StateCreator>();
  RestoreConfig next = later.config();
  // Adds to the creators that options() already set, which the second block still needs.
  next.Options.push_back(WithCreators({{"com.example.gone", gone}}));
  auto r2 = later.restore(again, std::move(next));
  // Done before the ASSERT, which may leave the test early: both destructors would otherwise
  // remove the same folder.
  later.dir.clear();  // w removes the directory
  ASSERT_TRUE(r2) << msg(r2.error());
  EXPECT_TRUE(r2->report.Skipped.empty());
  EXPECT_TRUE(r2->report.Fresh.empty());
  EXPECT_EQ(gone->ReadBack(kept.BlockID), w.savedState(kept.BlockID));
  EXPECT_EQ(later.creator->ReadBack(cancelled.BlockID), w.savedState(cancelled.BlockID));
  // The host ID now comes from the creator that registers the flavor.
  std::vector<BlockRecord> want = rec.Blocks;
  for (auto& b : want) b.HostID.clear();
  EXPECT_EQ(r2->session->Record().Blocks, want);
  EXPECT_EQ(paneIDs(*r2->session), (std::set<BlockID>{kept.BlockID, cancelled.BlockID}));
}

// ---------------------------------------------------------------- windows

TreeRecord leaf(const BlockID& b) { return TreeRecord{{NodeRecord{b, {}}}}; }

// split(before, after), the parts' nodes renumbered after the root.
TreeRecord split(const SplitID& id, const char* dir, double ratio, const TreeRecord& before,
                 const TreeRecord& after) {
  TreeRecord out;
  // The root is node 0, so the first part starts at 1 and the second right behind it. Two single
  // panes give 1 and 2; a first part of three nodes gives 1 and 4.
  out.nodes.push_back(NodeRecord{{}, SplitRecord{id, dir, ratio, 1, int32_t(1 + before.nodes.size())}});
  for (const TreeRecord* part : {&before, &after}) {
    // How far this part's nodes move: 1 for the first part, and 1 plus the first part's size for
    // the second. Its inner indexes move by the same amount.
    const auto shift = int32_t(out.nodes.size());
    for (NodeRecord n : part->nodes) {
      if (n.Split) {
        // A negative index points at no node, and shifting it could turn it into a real one, so it
        // is left alone.
        if (n.Split->Before >= 0) n.Split->Before += shift;
        if (n.Split->After >= 0) n.Split->After += shift;
      }
      out.nodes.push_back(n);
    }
  }
  return out;
}

// A chain of panes, each split off the last: depth panes deep.
TreeRecord chain(int panes, bool deepBefore, std::vector<BlockID>* ids = nullptr) {
  TreeRecord t;
  // Each pane after the first adds two nodes, so n panes take 2n - 1: 16385 panes make 32769
  // nodes.
  t.nodes.reserve(size_t(2 * panes));
  t.nodes.emplace_back();
  int32_t at = 0;
  for (int i = 1; i < panes; i++) {
    // Node deep becomes the next split, or the last pane; node pane is the single pane beside it.
    // deepBefore chooses which side the chain grows on.
    const auto deep = int32_t(t.nodes.size()), pane = deep + 1;
    t.nodes.emplace_back();
    t.nodes.push_back(NodeRecord{apitypes::NewBlockID(), {}});
    if (ids) ids->push_back(t.nodes.back().BlockID);
    // Ratio and direction alternate, 0.75 vertical and 0.25 horizontal, so that mixing up
    // neighboring splits shows.
    t.nodes[size_t(at)].Split =
        SplitRecord{apitypes::NewSplitID(), i % 2 ? "vertical" : "horizontal", 0.25 + 0.5 * (i % 2),
                    deepBefore ? deep : pane, deepBefore ? pane : deep};
    at = deep;
  }
  // The last node on the chain was never made a split, so it becomes the final pane.
  t.nodes[size_t(at)].BlockID = apitypes::NewBlockID();
  if (ids) ids->push_back(t.nodes[size_t(at)].BlockID);
  return t;
}

TEST(Restore, TreesAreWalkedPrunedAndBuiltWithoutRecursion) {
  // Far deeper than any stack would take by recursion.
  const TreeRecord deep = chain(100000, true);
  EXPECT_EQ(countTree(deep), 100000);
  int left = 0;
  // keep is asked in walk order, so the counter accepts panes 0, 2, 4 and so on: half of 100000,
  // the first included. That is why the leftmost pane stays the same.
  const TreeRecord pruned = pruneTree(deep, [&](const BlockID&) { return left++ % 2 == 0; });
  EXPECT_EQ(countTree(pruned), 50000);
  ASSERT_NE(firstOfTree(pruned), nullptr);
  EXPECT_EQ(firstOfTree(pruned)->BlockID, firstOfTree(deep)->BlockID);

  // A split that loses a part gives way to the other, keeping nothing of itself.
  const BlockID a = apitypes::NewBlockID(), b = apitypes::NewBlockID(), c = apitypes::NewBlockID();
  const SplitID s1 = apitypes::NewSplitID(), s2 = apitypes::NewSplitID();
  const TreeRecord t = split(s1, "horizontal", 0.3, split(s2, "vertical", 0.6, leaf(a), leaf(b)), leaf(c));
  // Without a, split s2 has one part left and is replaced by b, while s1 keeps its ID, direction
  // and ratio.
  EXPECT_EQ(pruneTree(t, [&](const BlockID& x) { return x != a; }), split(s1, "horizontal", 0.3, leaf(b), leaf(c)));
  // With a and b gone s2 vanishes whole, so s1 gives way as well and c is left as the root.
  EXPECT_EQ(pruneTree(t, [&](const BlockID& x) { return x == c; }), leaf(c));
  EXPECT_TRUE(pruneTree(t, [](const BlockID&) { return false; }).empty());
  // A pane with a zero block ID goes even though keep accepts everything.
  TreeRecord zero = split(s1, "horizontal", 0.5, leaf(BlockID()), leaf(c));
  EXPECT_EQ(pruneTree(zero, [](const BlockID&) { return true; }), leaf(c));

  // Built and written back, a tree keeps its shape, splits and ratios; bad
  // ratios become even splits.
  for (bool deepBefore : {true, false}) {
    // Both directions are tried, since one nests through the before parts and the other through
    // the after parts. 1000 panes need 999 splits.
    const TreeRecord comb = chain(1000, deepBefore);
    recordIDs ids = newRecordIDs();
    std::map<layout::SplitID, SplitID> splits;
    auto tree = buildLayout(comb, splits, ids);
    EXPECT_EQ(tree.Count(), 1000);
    EXPECT_EQ(splits.size(), 999u);
    std::vector<BlockID> want, got;
    walkTree(comb, [&](const NodeRecord& n) {
      want.push_back(n.BlockID);
      return true;
    });
    tree.Values([&](const BlockID& v) {
      got.push_back(v);
      return true;
    });
    // Compares order, not just content: both walks must visit the panes in the same sequence.
    EXPECT_EQ(got, want);
  }
  recordIDs ids = newRecordIDs();
  std::map<layout::SplitID, SplitID> splits;
  // An unknown direction and a ratio above 1 are replaced by horizontal and 0.5. The split still
  // keeps its public ID, found under the new layout ID.
  auto tree = buildLayout(split(s1, "sideways", 1.5, leaf(a), leaf(b)), splits, ids);
  ASSERT_TRUE(tree.IsSplit());
  const auto& root = std::get<layout::Split>(tree.Get(0));
  EXPECT_EQ(root.Ratio, 0.5);
  EXPECT_EQ(root.Direction, layout::SplitDirection::horizontal);
  EXPECT_EQ(splits.at(root.ID), s1);
}

// Windows are handled in record order, and the first to use a block, layer ID or split ID keeps
// it. The cases build on that order, so moving a window changes what the later ones may keep.
TEST(Restore, WindowsKeepOnlyTheirFirstPanesAndRepairWhatTheyCan) {
  World w;
  Record rec;
  rec.Version = 1;
  rec.SessionID = apitypes::NewSessionID();
  std::vector<BlockID> ids;
  for (int i = 0; i < 6; i++) ids.push_back(apitypes::NewBlockID());
  const BlockID a = ids[0], b = ids[1], c = ids[2], d = ids[3], e = ids[4], f = ids[5];
  const BlockID gone = apitypes::NewBlockID();
  for (const BlockID& id : ids) rec.Blocks.push_back(BlockRecord{id, std::string(kStateCreator), kShell, {}, {}, {}});
  rec.Blocks.push_back(BlockRecord{gone, "com.example.gone", "com.example.gone.shell", {}, {}, {}});
  const SplitID s1 = apitypes::NewSplitID(), s2 = apitypes::NewSplitID();
  const LayerID tiled1 = apitypes::NewLayerID(), dupLayer = apitypes::NewLayerID();

  // W1: a | (gone / b); a again in a floating layer (dropped: no pane
  // left); an empty floating layer; c in a minimized layer with a bad
  // rectangle and a repeated layer ID, focused and zoomed.
  WindowRecord w1;
  w1.WindowID = apitypes::NewWindowID();
  w1.Label = Label("one");
  w1.Tiled.LayerID = tiled1;
  w1.Tiled.LastFocusedBlockID = b;
  // The bad ratio of s2 does not matter in the end: gone did not come back, so s2 gives way to b
  // and the result is a | b under s1.
  w1.Tiled.Root = split(s1, "horizontal", 0.3, leaf(a), split(s2, "vertical", 0, leaf(gone), leaf(b)));
  // a already has its pane in the tiled layer, so this layer loses its only pane and is dropped.
  LayerRecord again{apitypes::NewLayerID(), RectRecord{0.1, 0.1, 0.2, 0.2}, "", {}, leaf(a)};
  // This layer had no panes to begin with, which is no damage, so it stays. Coming first, it keeps
  // the ID that the next layer repeats.
  LayerRecord empty{dupLayer, RectRecord{0.1, 0.1, 0.3, 0.3}, "", {}, {}};
  // 0.9 + 0.5 = 1.4 reaches past the window's edge, so the rectangle is replaced by a centered
  // one, 0.25, 0.25, 0.5, 0.5.
  LayerRecord minimized{dupLayer, RectRecord{0.9, 0.9, 0.5, 0.5}, "minimized", c, leaf(c)};
  w1.Floating = {again, empty, minimized};
  w1.FocusedBlockID = c;
  w1.Zoomed = true;
  w1.TiledZoomedBlockID = a;
  // The second ID names no layer and the third repeats the first, so only tiled1 is left.
  w1.RecentLayerIDs = {tiled1, apitypes::NewLayerID(), tiled1};
  // W2: a again (placed already) | (d - e), reusing W1's split ID.
  WindowRecord w2;
  w2.WindowID = apitypes::NewWindowID();
  w2.Tiled.LayerID = tiled1;
  // Without a, s2 gives way to the split of d and e. That split's ID was used in W1, so it needs a
  // new one.
  w2.Tiled.Root = split(s2, "vertical", 0.5, leaf(a), split(s1, "horizontal", 0.7, leaf(d), leaf(e)));
  // W3: only a block that was skipped. W4: no ID (f's only window).
  // W5: W1's ID again. W6: no panes. W7: a layer over the pane bound.
  // W8: a layer exactly at the bound, of blocks that did not come back.
  WindowRecord w3;
  w3.WindowID = apitypes::NewWindowID();
  w3.Tiled.Root = leaf(gone);
  WindowRecord w4;
  w4.Tiled.Root = leaf(f);
  WindowRecord w5 = w2;
  w5.WindowID = w1.WindowID;
  WindowRecord w6;
  w6.WindowID = apitypes::NewWindowID();
  WindowRecord w7;
  w7.WindowID = apitypes::NewWindowID();
  // One pane over the bound. The error speaks of the bound, not of lost blocks, so the size is
  // checked before the panes are matched with blocks.
  w7.Floating = {LayerRecord{{}, {}, "", {}, chain(16385, false)}};
  WindowRecord w8;
  w8.WindowID = apitypes::NewWindowID();
  // Exactly at the bound: the layer passes the size check and fails only because none of its
  // blocks exist.
  w8.Tiled.Root = chain(16384, false);
  rec.Windows = {w1, w2, w3, w4, w5, w6, w7, w8};
  rec.ActiveWindowID = w2.WindowID;

  auto r = w.restore(rec, w.config());
  ASSERT_TRUE(r) << msg(r.error());
  Session& s = *r->session;
  ASSERT_EQ(r->report.Skipped.size(), 1u);
  EXPECT_EQ(r->report.Skipped[0].BlockID, gone);

  const auto& sw = r->report.SkippedWindows;
  // Reported in record order: W3, W4, W5, W7, W8. The other three of the eight windows are
  // restored.
  ASSERT_EQ(sw.size(), 5u);
  EXPECT_EQ(sw[0].WindowID, w3.WindowID);
  EXPECT_TRUE(base::Is(sw[0].Err, ErrNoWindowBlocks));
  EXPECT_EQ(msg(sw[1].Err), "window has no ID");
  EXPECT_EQ(msg(sw[2].Err), "window " + w1.WindowID.String() + " appears in the record more than once");
  EXPECT_EQ(sw[3].WindowID, w7.WindowID);
  EXPECT_EQ(msg(sw[3].Err), "a layer has 16385 panes, more than the 16384 that a restored layer may have");
  EXPECT_EQ(sw[4].WindowID, w8.WindowID);
  EXPECT_TRUE(base::Is(sw[4].Err, ErrNoWindowBlocks)) << msg(sw[4].Err);

  auto windows = s.Windows();
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[0]->ID(), w1.WindowID);
  EXPECT_EQ(windows[1]->ID(), w2.WindowID);
  EXPECT_EQ(windows[2]->ID(), w6.WindowID);
  EXPECT_EQ(s.FocusedWindow()->ID(), w2.WindowID);
  // A window saved without panes comes back empty, unlike W3, which had a pane and lost it.
  EXPECT_EQ(windows[2]->snapshot().layout.Count(), 0);
  EXPECT_EQ(windows[2]->GetLabel(), defaultWindowLabel(w6.WindowID));

  Record out = s.Record();
  ASSERT_EQ(out.Windows.size(), 3u);
  const WindowRecord& o1 = out.Windows[0];
  EXPECT_EQ(o1.Label, Label("one"));
  EXPECT_EQ(o1.Tiled.LayerID, tiled1);
  EXPECT_EQ(o1.Tiled.LastFocusedBlockID, b);
  EXPECT_EQ(o1.Tiled.Root, split(s1, "horizontal", 0.3, leaf(a), leaf(b)));
  ASSERT_EQ(o1.Floating.size(), 2u);
  EXPECT_EQ(o1.Floating[0].LayerID, dupLayer);
  EXPECT_TRUE(o1.Floating[0].Root.empty());
  EXPECT_EQ(o1.Floating[0].Rect, (RectRecord{0.1, 0.1, 0.3, 0.3}));
  // The repeated ID was taken by the empty layer before it, so this one gets a new ID that is not
  // zero.
  EXPECT_NE(o1.Floating[1].LayerID, dupLayer);
  EXPECT_FALSE(o1.Floating[1].LayerID.IsZero());
  EXPECT_EQ(o1.Floating[1].Rect, (RectRecord{0.25, 0.25, 0.5, 0.5}));
  EXPECT_EQ(o1.Floating[1].State, "");  // the focus made it normal
  EXPECT_EQ(o1.Floating[1].LastFocusedBlockID, c);
  EXPECT_EQ(o1.Floating[1].Root, leaf(c));
  EXPECT_EQ(o1.FocusedBlockID, c);
  EXPECT_TRUE(o1.Zoomed);
  EXPECT_EQ(o1.TiledZoomedBlockID, a);
  EXPECT_EQ(o1.RecentLayerIDs, std::vector<LayerID>{tiled1});
  // The focus is in a floating layer, so Zoomed applies to c there; the tiled layer's zoom on a is
  // kept beside it.
  EXPECT_EQ(windows[0]->snapshot().floatingZoom, c);

  // W2 kept only d and e; its layer and split IDs, taken in W1, are new.
  const WindowRecord& o2 = out.Windows[1];
  ASSERT_EQ(o2.Tiled.Root.nodes.size(), 3u);
  ASSERT_TRUE(o2.Tiled.Root.nodes[0].Split);
  EXPECT_NE(o2.Tiled.Root.nodes[0].Split->SplitID, s1);
  EXPECT_NE(o2.Tiled.Root.nodes[0].Split->SplitID, s2);
  EXPECT_EQ(o2.Tiled.Root.nodes[1].BlockID, d);
  EXPECT_EQ(o2.Tiled.Root.nodes[2].BlockID, e);
  EXPECT_NE(o2.Tiled.LayerID, tiled1);
  EXPECT_EQ(o2.FocusedBlockID, d);  // no focus saved: the first pane

  // f has no window that could place it: it stays, detached.
  auto fb = s.GetBlock(f);
  ASSERT_NE(fb, nullptr);
  // f came back as a block, but W4, the only window naming it, had no ID. Losing a window must not
  // close its blocks.
  EXPECT_EQ(SessionTestAccess::Placement(*fb), blockPlacementState::detached);
  EXPECT_EQ(paneIDs(s), (std::set<BlockID>{a, b, c, d, e}));
}

// Each limit is one. W1 fails with two panes, and its failure must give back both the window slot
// and its claim on b, or W2 could not be made. W2 then fills the only slot, which W3 finds taken.
TEST(Restore, AWindowOverTheSessionLimitsIsSkippedAndItsBlocksStayDetached) {
  World w;
  Record rec;
  rec.Version = 1;
  const BlockID a = apitypes::NewBlockID(), b = apitypes::NewBlockID(), c = apitypes::NewBlockID();
  for (const BlockID& id : {a, b, c}) rec.Blocks.push_back(BlockRecord{id, std::string(kStateCreator), kShell, {}, {}, {}});
  WindowRecord w1, w2, w3;
  w1.WindowID = apitypes::NewWindowID();
  w1.Tiled.Root = split(apitypes::NewSplitID(), "vertical", 0.5, leaf(a), leaf(b));  // over the pane limit
  w2.WindowID = apitypes::NewWindowID();
  w2.Tiled.Root = leaf(b);  // b is free again once w1 failed
  w3.WindowID = apitypes::NewWindowID();
  w3.Tiled.Root = leaf(c);  // over the window limit
  rec.Windows = {w1, w2, w3};
  RestoreConfig cfg = w.config();
  cfg.Options.push_back(WithMaxPanesPerWindow(1));
  cfg.Options.push_back(WithMaxWindowsPerSession(1));
  auto r = w.restore(rec, std::move(cfg));
  ASSERT_TRUE(r) << msg(r.error());
  const auto& sw = r->report.SkippedWindows;
  ASSERT_EQ(sw.size(), 2u);
  EXPECT_EQ(sw[0].WindowID, w1.WindowID);
  EXPECT_TRUE(base::Is(sw[0].Err, ErrLimitReached)) << msg(sw[0].Err);
  EXPECT_EQ(sw[1].WindowID, w3.WindowID);
  EXPECT_TRUE(base::Is(sw[1].Err, ErrLimitReached)) << msg(sw[1].Err);
  EXPECT_EQ(paneIDs(*r->session), std::set<BlockID>{b});
  // a and c belonged to failed windows only. They stay registered, with no pane.
  for (const BlockID& id : {a, c}) {
    auto blk = r->session->GetBlock(id);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(SessionTestAccess::Placement(*blk), blockPlacementState::detached);
  }
}

// ---------------------------------------------------------------- deferred registration

// A deferred restore registers a session's blocks together: each block still
// gets, once started, the creation events of the blocks registered after it,
// in record order; and the session's action loop, started only by its first
// action, serves that action, or nothing when the session closes first.
TEST(Restore, DeferredBlocksQueueTheLaterBlocksEventsAndTheLoopStartsOnDemand) {
  auto creator = std::make_shared<st::FakeCreator>(std::vector<std::string>{"shell"});
  auto limiter = NewBlockLimiter(100);
  // Makes the options anew for each round, with the same creator and limiter, so the limiter must
  // be back at zero after each close.
  auto options = [&] {
    return std::vector<Option>{WithCreators({{"test.fake", creator}}), WithBlockLimiter(limiter)};
  };
  Record rec;
  rec.Version = kRecordVersion;
  rec.SessionID = apitypes::NewSessionID();
  std::vector<BlockID> ids;
  for (int i = 0; i < 4; i++) {
    BlockRecord br;
    br.BlockID = apitypes::NewBlockID();
    br.CreatorName = "test.fake";
    br.Flavor = "test.fake.shell";
    rec.Blocks.push_back(br);
    ids.push_back(br.BlockID);
  }
  for (bool actionFirst : {true, false}) {
    SCOPED_TRACE(actionFirst ? "an action before the close" : "closed without an action");
    RestoreConfig cfg;
    cfg.Options = options();
    cfg.DeferStart = true;
    auto r = Restore(base::Background(), &rec, std::move(cfg));
    ASSERT_TRUE(r) << msg(r.error());
    ASSERT_EQ(r->report.Pending.size(), ids.size());
    EXPECT_EQ(limiter->used(), int(ids.size()));
    // The creator serves both rounds and remembers every block it made, so this round's blocks
    // begin at this index.
    const size_t before = creator->made().size();
    // Started in report order, so that made[before + k] is the block of ids[k] in the check below.
    for (auto& p : r->report.Pending) ASSERT_TRUE(p.Start(base::Background()));
    auto made = creator->made();
    ASSERT_EQ(made.size(), before + ids.size());
    for (size_t k = 0; k < ids.size(); k++) {
      std::vector<BlockID> created;
      for (const auto& ev : made[before + k]->events()) {
        if (const auto* c = std::get_if<event::BlockCreated>(&ev)) created.push_back(c->BlockID);
      }
      // Block k must have seen exactly the ones after it: of four, block 0 gets three events, in
      // record order, and block 3 gets none.
      EXPECT_EQ(created, std::vector<BlockID>(ids.begin() + long(k) + 1, ids.end())) << "block " << k;
    }
    // Runs on another thread so that an action or close that never returns is reported as a failed
    // expectation after ten seconds.
    auto done = std::async(std::launch::async, [&] {
      if (actionFirst) r->session->syncActions();
      r->session->Close();
    });
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    done.get();
    EXPECT_EQ(limiter->used(), 0);
  }
}

}  // namespace
}  // namespace internal::session::testing
