/*
 * Exercises the session registry through the Registry fixture: admission against a limit, creation
 * with initial windows, ordering, destroy, adoption, shutdown and the routed methods. Each test
 * builds its own Registry, so no sessions carry over between tests. Tests call r.s->create
 * directly where the error matters and r.create where they only need a session to work on. Most
 * then compare three views of the outcome: Count for live sessions, Activity for those that still
 * occupy a place, and the events that reached the sink.
 */
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "internal/jsonschema/schema.h"
#include "internal/server/registry/registry_fixture.h"

namespace internal::server {
namespace {

using namespace testing;
namespace blk = ::sdk::block;

// The held session leaves Count (1) but stays in Activity (2), so with a limit of 2 the next
// create is refused although only one session is live.
TEST(Sessions, AdmissionCountsHeldSessionsAgainstTheLimit) {
  Registry r(Limits{.Sessions = 2});
  Client c;
  r.s->undoStacks().add(c.id());
  SessionPtr held = r.create();
  SessionPtr live = r.create();
  ASSERT_TRUE(held && live);
  // The client must be attached before the destroy. DestroyTable shows that an undoable destroy
  // from an unattached client ends the session at once, which would free the place.
  c.attach(*held);
  ASSERT_FALSE(r.s->destroy(c.ctx, {held->ID(), true}));
  EXPECT_EQ(r.s->Count(), 1);
  EXPECT_EQ(r.s->Activity().first, 2);
  auto refused = r.s->create({}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "server already has its maximum of 2 sessions; destroy one before creating another");
  EXPECT_EQ(base::As<SessionAdmissionLimitedError>(refused.error())->Limit, 2);
  // A refused create must hand back its reservation, or every refusal would use up a place for
  // good.
  EXPECT_EQ(SessionsTestAccess::creating(*r.s), 0);
}

TEST(Sessions, NoLimitAdmitsAny) {
  Registry r;
  for (int i = 0; i < 20; i++) ASSERT_TRUE(r.s->create({}, {}));
  EXPECT_EQ(r.s->Count(), 20);
}

// Two of three places are taken, then two threads race for the last. If checking the limit and
// taking the place were separate steps, both could pass and Count would reach 4.
TEST(Sessions, TwoCreatesForOnePlaceAdmitExactlyOne) {
  for (int round = 0; round < 20; round++) {
    Registry r(Limits{.Sessions = 3});
    r.create({}, 0);
    r.create({}, 0);
    std::atomic<int> ok{0}, limited{0};
    // Both threads spin on this flag until both exist, so their creates overlap as closely as
    // possible. One round could still miss a race, hence the 20 repeats.
    std::atomic<bool> go{false};
    auto run = [&] {
      while (!go.load()) std::this_thread::yield();
      auto out = r.s->create({}, {});
      if (out) ok++;
      else if (base::As<SessionAdmissionLimitedError>(out.error())) limited++;
    };
    std::thread a(run), b(run);
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 1);
    // Only admission refusals are counted, so a create that failed for another reason would leave
    // this at 0 and show up here.
    EXPECT_EQ(limited.load(), 1);
    EXPECT_EQ(r.s->Count(), 3);
  }
}

// The third window asks for a flavor that cannot be found, after two windows could already be
// built. The whole create must be undone: no live session, no held place, no event.
TEST(Sessions, AFailingThirdWindowLeavesNothingBehind) {
  Registry r;
  apitypes::CreateSessionInput in;
  in.InitialWindows = {window("a"), window("b"), window("c", "test.fake.missing")};
  auto out = r.s->create({}, in);
  ASSERT_FALSE(out);
  // The index in the message counts from zero, so the third window is reported as
  // initial_windows[2].
  EXPECT_TRUE(out.error().message().starts_with("initial_windows[2]: ")) << out.error().message();
  EXPECT_TRUE(base::Is(out.error(), session::ErrBlockFlavorNotFound)) << out.error().message();
  EXPECT_EQ(r.s->Count(), 0);
  EXPECT_EQ(r.s->Activity().first, 0);
  EXPECT_TRUE(r.events.Events().empty());
  // The two blocks made for the first windows were closed with the session.
  for (const auto& b : r.creator->made()) EXPECT_TRUE(b->WaitClosed());
}

// The only place is already taken, so a create that got as far as admission would be refused for
// the limit. Getting the layout error instead proves that the input is checked first.
TEST(Sessions, InitialWindowChecksRunBeforeAdmission) {
  Registry r(Limits{.Sessions = 1});
  r.create({}, 0);
  apitypes::CreateSessionInput in;
  in.InitialWindows = {window(), apitypes::SessionInitialWindowInput{}};
  auto out = r.s->create({}, in);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "initial_windows[1]: layout is required");
}

// Building the three windows changes the session, yet the sink sees just SessionCreated. A
// listener therefore never hears about a session before it has been announced.
TEST(Sessions, CreatedIsTheFirstEventAndWindowBuildingIsNotReported) {
  Registry r;
  SessionPtr s = r.create({}, 3);
  ASSERT_TRUE(s);
  auto events = r.events.Events();
  ASSERT_EQ(events.size(), 1u);
  const auto* created = std::get_if<apitypes::SessionCreated>(&events[0]);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->Session.SessionID, s->ID());
  EXPECT_EQ(created->Session.Label, s->GetLabel());
  EXPECT_EQ(s->View().Windows.size(), 3u);
  // Each initial window becomes active as it is added, so the last one ends up active.
  EXPECT_EQ(s->View().ActiveWindowID, s->View().Windows.back().WindowID);
  // Events of the session after it was published do reach the sink.
  ASSERT_TRUE(s->SetLabel("renamed"));
  // Index 0 is still the creation event, so the rename is looked for at index 1.
  EXPECT_GT(r.events.Types().size(), 1u);
  EXPECT_EQ(r.events.Types()[1], "session_event");
}

TEST(Sessions, AnInvalidLabelFailsSetupAndGivesThePlaceBack) {
  // With a single place, one leaked reservation from either bad label would make the valid create
  // at the end fail.
  Registry r(Limits{.Sessions = 1});
  for (std::string label : {std::string(129, 'x'), std::string("a\x01")}) {
    apitypes::CreateSessionInput in;
    in.Label = apitypes::Label(label);
    auto out = r.s->create({}, in);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message().starts_with("session setup: label ")) << out.error().message();
    // The caller's input, not the server's fault: answered as a bad request.
    EXPECT_TRUE(base::Is(out.error(), netapi::ErrInvalidRequest)) << out.error().message();
  }
  EXPECT_TRUE(r.s->create({}, {}));
}

TEST(Sessions, DefaultLabels) {
  Registry r;
  SessionPtr first = r.create();
  std::string label = first->GetLabel().String();
  // A default label is recognised by its hyphen, since the words themselves vary between runs.
  EXPECT_NE(label.find('-'), std::string::npos) << label;

  // Every one of the 32 candidates compares equal to a live label without
  // regard to case: the new session gets no default label.
  ASSERT_TRUE(first->SetLabel("Quiet-Meadow"));
  int draws = 0;
  // The replaced source returns the same taken label on each draw, so the search can only end by
  // reaching its bound.
  SessionsTestAccess::setLabelSource(*r.s, [&] {
    draws++;
    return std::string("quiet-meadow");
  });
  SessionPtr second = r.create();
  EXPECT_EQ(draws, 32);
  // The session core then falls back to its own label made from the ID.
  EXPECT_TRUE(second->GetLabel().String().starts_with("Session ")) << second->GetLabel().String();
  // A caller's label still applies.
  SessionPtr third = r.create({}, 0, "mine");
  EXPECT_EQ(third->GetLabel().String(), "mine");
}

// The second argument of Move names the session to be placed in front of; an empty ID means the
// end of the list. Move returns an error value, so EXPECT_FALSE means that it succeeded.
TEST(Sessions, MoveTable) {
  Registry r;
  SessionPtr a = r.create({}, 0), b = r.create({}, 0), c = r.create({}, 0);
  auto order = [&] {
    std::vector<SessionID> ids;
    for (const auto& l : r.s->snapshot()) ids.push_back(l.SessionID);
    return ids;
  };
  // Drops the three creation events, so the count of two further down covers moves alone.
  r.events.Clear();
  // c is already last and a already stands directly before b. Both calls succeed but must neither
  // reorder the list nor send an event.
  EXPECT_FALSE(r.s->Move(c->ID(), {}));
  EXPECT_FALSE(r.s->Move(a->ID(), b->ID()));
  EXPECT_TRUE(r.events.Events().empty());
  EXPECT_EQ(order(), (std::vector<SessionID>{a->ID(), b->ID(), c->ID()}));

  base::Error self = r.s->Move(a->ID(), a->ID());
  EXPECT_TRUE(base::Is(self, netapi::ErrInvalidRequest));
  EXPECT_EQ(self.message(), "before_session_id must identify a different session");
  SessionID unknown = apitypes::NewSessionID();
  base::Error before = r.s->Move(a->ID(), unknown);
  ASSERT_NE(base::As<SessionNotFoundError>(before), nullptr);
  // Before tells the caller that the missing ID was the anchor and not the session to be moved.
  EXPECT_TRUE(base::As<SessionNotFoundError>(before)->Before);
  EXPECT_EQ(before.message(), "before session " + unknown.String() + " not found");

  ASSERT_FALSE(r.s->Move(c->ID(), a->ID()));
  EXPECT_EQ(order(), (std::vector<SessionID>{c->ID(), a->ID(), b->ID()}));
  ASSERT_FALSE(r.s->Move(c->ID(), {}));
  EXPECT_EQ(order(), (std::vector<SessionID>{a->ID(), b->ID(), c->ID()}));
  auto events = r.events.Events();
  // Only the two moves that changed the order are reported; the no-op and refused ones above added
  // nothing.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<apitypes::SessionMoved>(events[0]), (apitypes::SessionMoved{c->ID(), a->ID()}));
  EXPECT_EQ(std::get<apitypes::SessionMoved>(events[1]), (apitypes::SessionMoved{c->ID(), {}}));
}

TEST(Sessions, DestroyTable) {
  Registry r;
  SessionID unknown = apitypes::NewSessionID();
  base::Error err = r.s->destroy({}, {unknown, false});
  ASSERT_TRUE(err);
  EXPECT_EQ(base::CodeOf(err), "session_not_found");
  EXPECT_EQ(err.message(), "session " + unknown.String() + " not found");

  // Undoable, but without a client, from an unattached client, or of a
  // session without windows: destroyed at once.
  Client c;
  r.s->undoStacks().add(c.id());
  SessionPtr noClient = r.create(), unattached = r.create(), empty = r.create({}, 0);
  c.attach(*empty);
  r.events.Clear();
  ASSERT_FALSE(r.s->destroy({}, {noClient->ID(), true}));
  ASSERT_FALSE(r.s->destroy(c.ctx, {unattached->ID(), true}));
  ASSERT_FALSE(r.s->destroy(c.ctx, {empty->ID(), true}));
  EXPECT_EQ(r.s->Count(), 0);
  // Zero activity shows that none of the three is being held for undo, in contrast to the held
  // session in the admission test.
  EXPECT_EQ(r.s->Activity().first, 0);
  EXPECT_EQ(r.events.ServerTypes(),
            (std::vector<std::string>{"session_destroyed", "session_destroyed", "session_destroyed"}));
  for (const auto& b : r.creator->made()) EXPECT_TRUE(b->WaitClosed());
}

TEST(Sessions, AdoptTable) {
  Registry r;
  SessionPtr live = r.create({}, 0);
  // Made early but offered only after Close. Its ID is not in the registry, so the refusal can
  // only come from the shutdown. The registry never takes it over, which is why the test closes it
  // itself.
  auto twin = session::Session::New();
  ASSERT_TRUE(twin);
  EXPECT_EQ(r.s->Adopt(nullptr).message(), "session is nil");
  auto fresh = session::Session::New();
  ASSERT_FALSE(r.s->Adopt(*fresh));
  base::Error again = r.s->Adopt(*fresh);
  EXPECT_EQ(again.message(), "a session with ID " + (*fresh)->ID().String() + " already exists");
  // The live session and the fresh one; the second Adopt of the same session was refused and added
  // nothing.
  EXPECT_EQ(r.s->Count(), 2);
  r.s->Close();
  base::Error closed = r.s->Adopt(*twin);
  EXPECT_NE(base::As<SessionAdmissionClosedError>(closed), nullptr);
  EXPECT_EQ(closed.message(), "server is shutting down and is not accepting new sessions");
  EXPECT_FALSE(r.s->Lookup(live->ID()).second);
  EXPECT_FALSE(r.s->create({}, {}));
  (*twin)->Close();
}

// A block whose Close takes a while, counting how many close at once.
class slowBlock final : public blk::Block {
 public:
  // The counters are held by reference, so the block must be closed before the test's locals go
  // away.
  slowBlock(std::atomic<int>& now, std::atomic<int>& peak, std::function<void()> gate = {})
      : now_(now), peak_(peak), gate_(std::move(gate)) {}
  base::Error Close() override {
    int n = ++now_;
    int p = peak_.load();
    // Raises the peak without a lock. A failed exchange reloads p: with n = 5 and p = 3, if
    // another thread has just stored 6, p becomes 6 and the loop ends without lowering the peak.
    while (n > p && !peak_.compare_exchange_weak(p, n)) {
    }
    // Runs while this block is still counted in now_, so a gate that waits keeps the close in
    // progress for as long as the test wants.
    if (gate_) gate_();
    // Stretches each close so that parallel ones overlap; with instant closes the peak could stay
    // at 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --now_;
    return {};
  }
  std::optional<blk::action::Action> Event(const blk::event::Event&) override { return std::nullopt; }
  base::Error Snapshot(const base::Context&, ::sdk::fsx::CreateFS&) override { return {}; }

 private:
  std::atomic<int>& now_;
  std::atomic<int>& peak_;
  std::function<void()> gate_;
};

TEST(Sessions, CloseRunsAtMost64ClosesAndWaitsForADestroyInFlight) {
  Registry r;
  std::atomic<int> now{0}, peak{0};
  // 100 sessions are more than the bound of 64, so an unbounded shutdown would have room to exceed
  // it.
  for (int i = 0; i < 100; i++) {
    SessionPtr s = r.create({}, 0);
    s->RegisterBlock("test.slow", std::make_shared<slowBlock>(now, peak));
  }
  // One more session whose destroy hangs in its block's close until released.
  std::atomic<int> gateNow{0}, gatePeak{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> inClose{false};
  SessionPtr slow = r.create({}, 0);
  // Uses its own counters, so the hanging close does not affect the peak measured for the other
  // 100. Setting inClose before waiting lets the test start Close only once the destroy is truly
  // under way.
  slow->RegisterBlock("test.slow", std::make_shared<slowBlock>(gateNow, gatePeak, [&] {
    inClose = true;
    released.wait();
  }));
  std::thread destroyer([&] { EXPECT_FALSE(r.s->destroy({}, {slow->ID(), false})); });
  while (!inClose.load()) std::this_thread::yield();

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    r.s->Close();
    closed = true;
  });
  // Every session but the hanging one closes; Close still waits for it.
  for (int i = 0; i < 2000 && r.s->Activity().first > 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The poll above gives up after 2000 rounds of 5 ms, about 10 seconds, so a stuck shutdown fails
  // here and does not spin forever.
  EXPECT_EQ(r.s->Activity().first, 1);
  // Gives Close time to return too early, which the next check would catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed.load());
  // Must come before the joins: both threads wait on this gate, directly or through the session
  // being destroyed.
  release.set_value();
  closer.join();
  destroyer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(r.s->Activity().first, 0);
  EXPECT_LE(peak.load(), 64);
  // Proves that closes do run in parallel; a one-by-one shutdown would satisfy the upper bound as
  // well.
  EXPECT_GT(peak.load(), 1);
  size_t destroyed = 0;
  for (const auto& t : r.events.ServerTypes()) destroyed += t == "session_destroyed";
  // 100 sessions ended by Close plus the one destroyed explicitly, each reported exactly once even
  // though the two calls overlapped.
  EXPECT_EQ(destroyed, 101u);
}

// The signal works once: a change closes it, and the next Activity call returns a new open one. A
// waiter must call Activity again after each wake-up.
TEST(Sessions, ActivitySignalFiresOnChange) {
  Registry r;
  auto [n, sig] = r.s->Activity();
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(sig.IsClosed());
  r.create({}, 0);
  EXPECT_TRUE(sig.IsClosed());
  EXPECT_EQ(r.s->Activity().first, 1);
  EXPECT_FALSE(r.s->Activity().second.IsClosed());
}

TEST(Sessions, RegisterWrapsAndOrdersTheTableMethods) {
  Registry r;
  netapi::Router router;
  r.s->Register(router);
  std::map<std::string, netapi::MethodDesc> byName;
  for (auto& d : router.MethodDesc()) byName[d.Method] = d;
  for (std::string m : {"session.create", "session.list", "session.destroy", "session.move",
                        "session.transfer_window", "focus_history.reverse", "session.view"}) {
    EXPECT_TRUE(byName.count(m)) << m;
  }
  EXPECT_TRUE(byName["session.transfer_window"].Ordered);
  EXPECT_TRUE(byName["focus_history.reverse"].Ordered);
  EXPECT_FALSE(byName["session.view"].Ordered);
  // The fixture records which methods were wrapped for idempotency. session.create must be among
  // them, while session.view is left unwrapped.
  auto wrapped = r.idem.Wrapped();
  EXPECT_NE(std::find(wrapped.begin(), wrapped.end(), "session.create"), wrapped.end());
  EXPECT_EQ(std::find(wrapped.begin(), wrapped.end(), "session.view"), wrapped.end());
  // Every routed method takes session_id first, described.
  const auto& in = byName["session.view"].Input;
  ASSERT_TRUE(in);
  ASSERT_FALSE(in->required.empty());
  EXPECT_EQ(in->required[0], "session_id");
  EXPECT_EQ(in->property_order[0], "session_id");
  EXPECT_EQ(in->FindProperty("session_id")->description, "The session to act on.");
}

// What session.create tells callers its arguments and answer look like: the
// layout an object of any shape, labels and IDs strings. Rewritten with
// JOV_UPDATE_GOLDEN set.
TEST(Sessions, CreateSchemaIsPinned) {
  Registry r;
  netapi::Router router;
  r.s->Register(router);
  std::string got;
  for (auto& d : router.MethodDesc()) {
    if (d.Method != "session.create") continue;
    ASSERT_TRUE(d.Input && d.Output);
    got = ::internal::jsonschema::Write(*d.Input).value() + "\n" + ::internal::jsonschema::Write(*d.Output).value() + "\n";
  }
  const std::string path = std::string(JOV_TEST_SOURCE_DIR) + "/testdata/session_create_schema.json";
  // Any value counts, even an empty one. The run then writes the file and returns without
  // comparing, so it has to be repeated without the variable to check anything.
  if (std::getenv("JOV_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path) << got;
    return;
  }
  // If the file cannot be opened, want stays empty and the comparison fails with the path in its
  // message.
  std::ifstream in(path);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << path;
}

TEST(Sessions, RoutedSessionMethodsReachTheSession) {
  Registry r;
  netapi::Router router;
  r.s->Register(router);
  SessionPtr s = r.create({}, 2, "work");
  auto view = router.ServeAPI({}, netapi::Request{"session.view", R"({"session_id":")" + s->ID().String() + R"("})"});
  ASSERT_TRUE(view) << view.error().message();
  auto text = view->Encode();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"label\":\"work\""), std::string::npos) << *text;

  // A missing session_id fails while the arguments are decoded and is an invalid request. The
  // well-formed but unknown ID below gets past decoding and is answered with session_not_found.
  auto missing = router.ServeAPI({}, netapi::Request{"session.view", "{}"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), netapi::ErrInvalidRequest));
  EXPECT_EQ(missing.error().message(), "netapi: decoding args for \"session.view\": session_id is required");

  SessionID gone = apitypes::NewSessionID();
  auto notFound =
      router.ServeAPI({}, netapi::Request{"session.view", R"({"session_id":")" + gone.String() + R"("})"});
  ASSERT_FALSE(notFound);
  EXPECT_EQ(base::CodeOf(notFound.error()), "session_not_found");

  auto list = router.ServeAPI({}, netapi::Request{"session.list", ""});
  ASSERT_TRUE(list);
  EXPECT_NE(list->Encode()->find(s->ID().String()), std::string::npos);
}

}  // namespace
}  // namespace internal::server
