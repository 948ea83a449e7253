// Shared pieces of the session tests.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/chan.h"
#include "base/sync/clock.h"
#include "internal/session/session.h"
#include "internal/session/sessiontest/fake.h"

namespace internal::session {

// Reaches the internals a few tests must force.
struct SessionTestAccess {
  // Writes the byte straight into the record, past the session's own placement steps, so a test
  // can force a state those steps would not produce at that moment.
  static void SetPlacementRaw(Block& b, uint8_t v) {
    std::unique_lock w(b.session()->mu_);
    b.placement_ = static_cast<blockPlacementState>(v);
  }
  static blockPlacementState Placement(Block& b) {
    std::shared_lock r(b.session()->mu_);
    return b.placement_;
  }
  static base::Error DetachPlacementErr(Session& s, Block& b) {
    std::shared_lock r(s.mu_);
    return b.detachPlacementErrLocked();
  }
  // Hands out the mutex itself so a test can hold it and make other threads wait. Helpers here
  // that lock mu_ themselves, such as BlockCount, are not to be called from the thread that holds
  // it.
  static base::RWMutex& Mu(Session& s) { return s.mu_; }
  static base::RWMutex& WindowMu(Window& w) { return w.mu_; }
  static void AttachClient(Session& s, const ClientID& c) {
    auto r = s.RegisterClient(std::make_shared<sessiontest::FakeClient>(c));
    EXPECT_TRUE(r.has_value());
  }
  // Assigned without a lock, so set it before another thread can be running the step. The same
  // goes for the hook setters below.
  static void SetReopenStep(Session& s, reopenPlaceFunc fn) { s.reopenStep_ = std::move(fn); }
  // Counts the sets of closed blocks not yet finished. A held tab keeps its set in this count;
  // releaseHeld and abandonAdoption take theirs out once the blocks are handed over.
  static int64_t BackgroundCloses(Session& s) { return s.backgroundCloses_.Count(); }
  static bool CloseAsked(Block& b) {
    std::shared_lock r(b.session()->mu_);
    return b.closeAsked_;
  }
  // Looks the id up whatever the state of the block, so one that is closing but still registered
  // is found too. Null means the id is not in blocks_.
  static std::shared_ptr<Block> AnyBlock(Session& s, const BlockID& id) {
    std::shared_lock r(s.mu_);
    auto it = s.blocks_.find(id);
    return it == s.blocks_.end() ? nullptr : it->second;
  }
  static size_t DataChannels(Session& s) {
    std::shared_lock r(s.mu_);
    return s.dataChannels_.size();
  }
  // Reads an atomic without taking mu_, so a test can poll it while another thread holds that
  // lock.
  static bool SnapshotWaiting(Block& b) { return b.gateWaiting_.load(); }
  // The hook runs in CloseWindow once the window has left the order and before its blocks are held
  // or freed, with mu_ not held by CloseWindow.
  static void SetBeforeCloseWindowBlocks(Session& s, std::function<void()> fn) {
    s.testHooks_.beforeCloseWindowBlocks = std::move(fn);
  }
  // The hook gets the index of the block about to be registered. An error for index 2 makes
  // AdoptWindow give up with blocks 0 and 1 registered.
  static void SetBeforeAdoptRegister(Session& s, std::function<base::Error(size_t)> fn) {
    s.testHooks_.beforeAdoptRegister = std::move(fn);
  }
  // Runs when all the blocks are registered but the window is not yet published; an error makes
  // AdoptWindow take every block back out.
  static void SetBeforeAdoptPublish(Session& s, std::function<base::Error()> fn) {
    s.testHooks_.beforeAdoptPublish = std::move(fn);
  }
  // Sets the flag and leaves the window in the list, which is how a test gets MoveWindow to answer
  // with ErrWindowClosing.
  static void SetClosing(Window& w) { w.closing_.store(true); }
  static size_t BlockCount(Session& s) {
    std::shared_lock r(s.mu_);
    return s.blocks_.size();
  }
};

namespace testing {

namespace st = ::internal::session::sessiontest;
using namespace std::chrono_literals;

// Records every session event, with its wire type.
class EventLog {
 public:
  // The listener keeps a pointer to this log, so the log must stay at its address until the
  // destructor has removed the listener.
  explicit EventLog(Session& s) {
    remove_ = s.EventListenerFunc([this](const SessionEventPayload& ev) {
      std::lock_guard g(mu_);
      events_.push_back(ev);
    });
  }
  ~EventLog() {
    if (remove_) remove_();
  }
  // Returns a copy, so a test can walk it while more events arrive.
  std::vector<SessionEventPayload> events() {
    std::lock_guard g(mu_);
    return events_;
  }
  std::vector<std::string> types() {
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(typeOf(e));
    return out;
  }
  // Counts by payload type, adding 1 for each match and 0 otherwise. T must be one of the
  // payload's alternatives, or the call does not compile.
  template <class T>
  int count() {
    std::lock_guard g(mu_);
    int n = 0;
    for (const auto& e : events_) n += std::holds_alternative<T>(e);
    return n;
  }
  void clear() {
    std::lock_guard g(mu_);
    events_.clear();
  }
  // A payload type with no branch here comes out as "other", so a test that looks for a new event
  // by name needs a branch added first.
  static std::string typeOf(const SessionEventPayload& e) {
    return std::visit(
        [](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, apitypes::ActiveWindowChanged>) return "active_window_changed";
          if constexpr (std::is_same_v<T, apitypes::BlockClosed>) return "block_closed";
          if constexpr (std::is_same_v<T, apitypes::BlockCreated>) return "block_created";
          if constexpr (std::is_same_v<T, apitypes::BlockEvent>) return "block_event";
          if constexpr (std::is_same_v<T, apitypes::CreatorChanged>) return "creator_changed";
          if constexpr (std::is_same_v<T, apitypes::SessionLabelChanged>) return "session_label_changed";
          if constexpr (std::is_same_v<T, apitypes::SessionViewChanged>) return "session_view_changed";
          if constexpr (std::is_same_v<T, apitypes::WindowClosed>) return "window_closed";
          if constexpr (std::is_same_v<T, apitypes::WindowCreated>) return "window_created";
          return "other";
        },
        e);
  }

 private:
  std::mutex mu_;
  std::vector<SessionEventPayload> events_;
  std::function<void()> remove_;
};

// kFlavor is this name followed by ".shell", matching the "shell" that Fixture gives its creator;
// newBlock relies on the pair staying in step.
inline constexpr std::string_view kCreator = "com.example.fake";
inline constexpr std::string_view kFlavor = "com.example.fake.shell";

// A session with one fake creator offering "shell" and "other".
struct Fixture {
  std::shared_ptr<st::FakeCreator> creator;
  std::shared_ptr<Session> s;
  std::shared_ptr<BlockLimiter> limiter;

  // The extra options are placed after the fixture's own creators and limiter, in the order given.
  explicit Fixture(st::FakeBlockConfig cfg = {}, int maxBlocks = 0, std::vector<Option> extra = {}) {
    creator = std::make_shared<st::FakeCreator>(std::vector<std::string>{"shell", "other"}, std::move(cfg));
    limiter = NewBlockLimiter(maxBlocks);
    std::vector<Option> opts{WithCreators({{std::string(kCreator), creator}}), WithBlockLimiter(limiter)};
    for (auto& o : extra) opts.push_back(std::move(o));
    auto made = Session::New(std::move(opts));
    EXPECT_TRUE(made.has_value()) << made.error().message();
    s = *made;
  }
  // A test may reset s itself; the destructor then has nothing to close.
  ~Fixture() {
    if (s) s->Close();
  }
  // A failure is recorded and a default id returned, so the test runs on instead of stopping here.
  BlockID newBlock(std::vector<BlockOption> opts = {}) {
    auto r = s->NewBlock(base::Background(), kFlavor, std::move(opts));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? r->id : BlockID();
  }
  std::shared_ptr<st::FakeBlock> impl(size_t i) { return creator->made().at(i); }
  // A window holding one pane per block, split side by side.
  std::shared_ptr<Window> window(const std::vector<BlockID>& ids, std::vector<WindowOption> opts = {}) {
    auto t = layout::New(ids.at(0));
    // Needs at least one id, as at(0) throws on an empty list. For a, b, c the first round splits
    // a to add b and the second splits b to add c, so a keeps half the width and b and c get a
    // quarter each.
    for (size_t i = 1; i < ids.size(); i++) {
      // Split the last leaf so panes come in the order given.
      layout::Handle last = 0;
      // Visits every leaf; the handle left in last is that of the final one.
      t.All([&](layout::Handle h, const BlockID&) {
        last = h;
        return true;
      });
      t.SplitAt(last, layout::SplitDirection::horizontal, layout::New(ids[i]), 0.5);
    }
    auto r = s->NewWindow(t, std::move(opts));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? r->window : nullptr;
  }
};

// A session whose clients each get an undo-close stack on one fake clock.
struct UndoFixture {
  // The session's callback reaches clock, mu and stacks through this fixture. They are declared
  // before f, and members are destroyed in reverse order, so they outlast it.
  base::FakeClock clock;
  std::mutex mu;
  std::map<ClientID, std::shared_ptr<UndoCloseStack>> stacks;
  std::unique_ptr<Fixture> f;
  ClientID a = apitypes::NewClientID();
  ClientID b = apitypes::NewClientID();

  // The callback creates a client's stack on the first request and returns the same one from then
  // on. It captures this, so the fixture must not move; the mutex member already prevents that.
  explicit UndoFixture(std::vector<Option> extra = {}) {
    extra.push_back(WithUndoCloseStacks([this](const ClientID& c) -> std::shared_ptr<UndoCloseStack> {
      std::lock_guard g(mu);
      auto& st = stacks[c];
      if (!st) st = UndoCloseStack::New(::internal::undoredo::WithLimit(32), ::internal::undoredo::WithClock(clock));
      return st;
    }));
    f = std::make_unique<Fixture>(st::FakeBlockConfig{}, 0, std::move(extra));
    SessionTestAccess::AttachClient(*f->s, a);
    SessionTestAccess::AttachClient(*f->s, b);
  }
  // The session goes first, while its stacks are still open. f is reset before mu is taken because
  // the callback locks mu too and would block if closing the session asked for a stack.
  ~UndoFixture() {
    f.reset();
    std::lock_guard g(mu);
    for (auto& [c, st] : stacks) st->Close();
  }
  // Uses the same map and settings as the callback, so the test and the session share one stack
  // whichever of them asks first.
  std::shared_ptr<UndoCloseStack> stack(const ClientID& c) {
    std::lock_guard g(mu);
    auto& st = stacks[c];
    if (!st) st = UndoCloseStack::New(::internal::undoredo::WithLimit(32), ::internal::undoredo::WithClock(clock));
    return st;
  }
  // Rises by one for a window held as a closed tab, however many blocks it has.
  int64_t held() { return SessionTestAccess::BackgroundCloses(*f->s); }
};

// Gives assertions a printable text for the no-error case as well.
inline std::string msg(const base::Error& e) { return e ? e.message() : "<nil>"; }

}  // namespace testing
}  // namespace internal::session
