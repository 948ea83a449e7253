/*
 * These gtest cases drive a session through its public calls and a few internal ones, with fake
 * creators and fake blocks standing in for real plugins. A test makes a session, directly or
 * through Fixture, acts on it, then compares returned errors, recorded events and counters. Errors
 * and results test in opposite ways: a base::Error is true when there is a failure, a base::Result
 * is true when there is a value. Session events are read from an EventLog, which sees only what
 * happens after it is constructed, while events sent to blocks are read from the fake blocks,
 * usually after a wait. The later tests concern the action loop: what it answers, in which order,
 * and what it costs while idle.
 */
#include "internal/session/session.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/sync/task.h"
#include "internal/session/test_helpers.h"
#include "sdk/block/api/method.h"
#include "sdk/block/api/schema.h"

namespace internal::session::testing {
namespace {

// ---------------------------------------------------------------- failures, limits, labels

TEST(Errors, TextsAndIdentities) {
  // The messages embed these IDs, so the expected texts are built from the same values instead of
  // being fixed strings.
  BlockID b = apitypes::NewBlockID();
  WindowID w = apitypes::NewWindowID();
  struct Case {
    base::Error err;
    std::string text;
    base::Error is;
  } cases[] = {
      {NewValidationError({}), "validation failed", ErrValidation},
      {validationErrorf("bad {}", 1), "bad 1", ErrValidation},
      {base::MakeError<WindowNotFoundError>(w, false), "window " + w.String() + " not found", ErrWindowNotFound},
      {base::MakeError<WindowNotFoundError>(w, true), "before window " + w.String() + " not found", ErrWindowNotFound},
      {base::MakeError<MethodNotFoundError>("x.y"), "method not found: \"x.y\"", ErrMethodNotFound},
      {base::MakeError<BlockPlacementError>(b, 0), "block " + b.String() + " not found in any window", ErrBlockNotFound},
      {base::MakeError<BlockUnavailableError>(b, "a.b"),
       "block " + b.String() +
           " cannot start: no loaded plugin offers flavor \"a.b\", which usually means its plugin failed to load",
       ErrBlockCannotStart},
      {placementChangedf("block {} moved during the request", b.String()),
       "block " + b.String() + " moved during the request", ErrPlacementChanged},
      {base::MakeError<windowClosedError>(w), "window " + w.String() + " closed during the request",
       ErrPlacementChanged},
      {base::MakeError<PanicError>("boom", ""), "panic: boom", {}},
  };
  // The text must match exactly. The identity is checked only where a row names one: the
  // PanicError row leaves it empty because it has no sentinel to compare with.
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.message(), c.text);
    if (c.is) {
      EXPECT_TRUE(base::Is(c.err, c.is)) << c.text;
    }
  }
  // The count decides the meaning: 0 placements is "not found" and matches ErrBlockNotFound, while
  // 2 placements means the block exists in too many places and must not match it.
  auto counted = base::MakeError<BlockPlacementError>(b, 2);
  EXPECT_EQ(counted.message(), "block " + b.String() + " has 2 window placements");
  EXPECT_FALSE(base::Is(counted, ErrBlockNotFound));
  EXPECT_EQ(base::CodeOf(base::MakeError<MethodNotFoundError>("m")), "method_not_found");
  // No double wrap.
  base::Error v = NewValidationError(base::New("inner"));
  // asValidationError has three outcomes: an error that already contains a validation error comes
  // back as the very same object, a plain one gets wrapped, and an empty one stays empty, so
  // success never turns into a failure.
  base::Error wrapped = base::Errorf("ctx: {}", v);
  EXPECT_EQ(asValidationError(wrapped), wrapped);
  EXPECT_TRUE(base::Is(asValidationError(base::New("plain")), ErrValidation));
  EXPECT_FALSE(asValidationError({}));
}

TEST(Limits, BlockLimiterAndPaneLimit) {
  // A limit of zero or less means no limit, expressed as a null limiter. The free function acquire
  // accepts that null and succeeds, so callers need no check of their own.
  EXPECT_EQ(NewBlockLimiter(0), nullptr);
  EXPECT_EQ(NewBlockLimiter(-1), nullptr);
  EXPECT_FALSE(acquire(nullptr));
  auto l = NewBlockLimiter(2);
  // acquire returns an error, so EXPECT_FALSE here means the slot was granted. Two grants fill the
  // limiter and the third call is refused without taking a slot.
  EXPECT_FALSE(l->acquire());
  EXPECT_FALSE(l->acquire());
  base::Error third = l->acquire();
  EXPECT_TRUE(base::Is(third, ErrLimitReached));
  EXPECT_EQ(msg(third), "limit reached: the server already has its maximum of 2 blocks; close one before creating another");
  l->release();
  EXPECT_FALSE(l->acquire());
  // One release and one acquire above leave 2 slots in use. Three releases follow, one more than
  // was taken, and the count must stop at 0 instead of going to -1, which would let an extra block
  // in later.
  l->release();
  l->release();
  l->release();
  EXPECT_EQ(l->used(), 0);
}

TEST(Labels, ShortAndDefault) {
  BlockID b = apitypes::NewBlockID();
  std::string text = b.String();
  // The short form is the last 8 characters of the ID. Shorter input comes back whole, and a
  // "block:" prefix is dropped first, so "block:" alone gives an empty string although it is only
  // 6 characters long.
  EXPECT_EQ(shortLabelID(text), text.substr(text.size() - 8));
  EXPECT_EQ(shortLabelID("abc"), "abc");
  EXPECT_EQ(shortLabelID("block:"), "");
  EXPECT_EQ(defaultBlockLabel(b).String(), "Block " + text.substr(text.size() - 8));
  // 129 characters is already too long. The label is refused with a validation error, not cut to
  // fit.
  auto bad = normalizeLabel(std::string(129, 'x'));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrValidation));
}

// ---------------------------------------------------------------- the session object

TEST(Session, OptionsAndLabels) {
  {
    // A label of blanks counts as no label, so the session falls back to the one derived from its
    // ID.
    auto s = *Session::New({WithSessionLabel("  ")});
    EXPECT_EQ(s->GetLabel(), defaultSessionLabel(s->ID()));
    s->Close();
  }
  {
    // Both options set the label; the second one replaces "mine", so the session starts as "dflt".
    auto s = *Session::New({WithSessionLabel("mine"), WithDefaultSessionLabel(Label("dflt"))});
    EXPECT_EQ(s->GetLabel().String(), "dflt");
    s->Close();
  }
  // A null factory and a factory that returns a null handler are separate failures with their own
  // texts. Both come back as an error from New, so no session exists afterwards.
  EXPECT_EQ(msg(Session::New({WithAPIHandler(nullptr)}).error()), "API handler factory is nil");
  EXPECT_EQ(msg(Session::New({WithAPIHandler([](Session&) { return APIHandler(); })}).error()), "API handler is nil");
  EXPECT_TRUE(base::Is(Session::New({WithSessionLabel(std::string(200, 'x'))}).error(), ErrValidation));

  auto s = *Session::New({WithSessionLabel("chosen")});
  EventLog log(*s);
  // SetLabel returns the view revision. Setting the label it already has is no change: the
  // revision stays 0 and listeners hear nothing.
  EXPECT_EQ(*s->SetLabel("chosen"), 0u);
  EXPECT_TRUE(log.events().empty());
  // An empty label asks for the default one. That differs from "chosen", so it counts as a real
  // change: revision 1, and two events with the label event ahead of the view event.
  EXPECT_EQ(*s->SetLabel(""), 1u);
  EXPECT_EQ(s->GetLabel(), defaultSessionLabel(s->ID()));
  EXPECT_EQ(log.types(), (std::vector<std::string>{"session_label_changed", "session_view_changed"}));
  s->Close();
  EXPECT_EQ(s->SetLabel("x").error(), ErrSessionClosing);
}

TEST(Session, ListenersOfAClosedSessionAndFullQueues) {
  auto s = *Session::New();
  base::Chan<SessionEventPayload> small(1);
  auto remove = s->EventListener(small);
  // Nobody reads this queue, so events beyond its single slot have to be dropped. A session that
  // waited for room would be held up by one slow listener.
  for (int i = 0; i < 5; i++) (void)s->SetLabel("l" + std::to_string(i));  // many events, one slot
  EXPECT_EQ(small.Len(), 1u);
  s->Close();
  // The session closes the listener's queue itself, which is how a reader learns that no more
  // events will come.
  EXPECT_TRUE(small.IsClosed());
  bool closed = false, delivered = false;
  // A listener added too late still gets its close callback, and gets it before addListener
  // returns, since the plain bools are read right after. Without it, code waiting for that
  // callback would wait forever.
  s->addListener([&](const SessionEventPayload&) { delivered = true; }, [&] { closed = true; });
  EXPECT_TRUE(closed);
  EXPECT_FALSE(delivered);
}

TEST(Session, CloseOrderAndAfterwards) {
  Fixture f;
  BlockID a = f.newBlock(), b = f.newBlock();
  std::atomic<bool> listenerClosedEarly{false};
  auto ch = base::Chan<SessionEventPayload>(64);
  f.s->EventListener(ch);
  // The log starts after both blocks were created, so the two events expected below can only be
  // the closings, in creation order.
  EventLog log(*f.s);
  f.s->addListener([](const SessionEventPayload&) {},
                   [&] {
                     // Listeners close last: every block is closed by then.
                     listenerClosedEarly = f.impl(0)->closes() != 1 || f.impl(1)->closes() != 1;
                   });
  f.s->Close();
  EXPECT_FALSE(listenerClosedEarly.load());
  auto ev = log.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(std::get<apitypes::BlockClosed>(ev[0]).BlockID, a);
  EXPECT_EQ(std::get<apitypes::BlockClosed>(ev[1]).BlockID, b);
  EXPECT_EQ(f.impl(0)->closes(), 1);
  EXPECT_EQ(f.impl(1)->closes(), 1);
  // TryRecv does not wait, so the refusal must already be in the queue when Action returns. A
  // closed session has no loop left to deliver it later.
  EXPECT_EQ(f.s->Action(a, action::CloseAction{}).TryRecv()->err, ErrSessionClosing);
  EXPECT_EQ(f.s->NewBlock(base::Background(), kFlavor).error(), ErrSessionClosing);
  EXPECT_EQ(f.s->RegisterCreator("a.b", f.creator), ErrSessionClosing);
  EXPECT_EQ(SessionTestAccess::BlockCount(*f.s), 0u);
  f.s->Close();  // again: returns at once
}

// ---------------------------------------------------------------- creators

TEST(Creators, NameRules) {
  // A name is made of dot-separated parts of at most 63 characters each, so 63 passes and 64
  // fails. The other rows cover upper case, a hyphen at either end of a part, and empty parts in
  // the middle or at the end.
  std::string label63(63, 'a'), label64(64, 'a');
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"com.brindlewharf.terminal", true}, {"Com.x", false},        {label63 + ".x", true},
               {label64 + ".x", false},              {"-a.b", false},         {"a-.b", false},
               {"a..b", false},                      {"a.b.", false},         {"a-b.c1", true}};
  for (const auto& c : cases) EXPECT_EQ(validCreatorName(c.name), c.ok) << c.name;
  // The split is at the last dot: what precedes it is the creator name, what follows is the
  // flavor.
  auto split = splitQualifiedFlavor("com.brindlewharf.terminal.shell");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, "com.brindlewharf.terminal");
  EXPECT_EQ(split->second, "shell");
  // In order: no dot at all, an empty creator name, an empty flavor, and a creator part that
  // breaks the name rules.
  for (const char* bad : {"nodot", ".shell", "com.x.", "Com.x.shell"}) EXPECT_FALSE(splitQualifiedFlavor(bad)) << bad;
}

TEST(Creators, RegistrationRefusalsLeaveNothing) {
  auto s = *Session::New();
  EventLog log(*s);
  auto good = std::make_shared<st::FakeCreator>(std::vector<std::string>{"shell"});
  EXPECT_EQ(msg(s->RegisterCreator("a.b", nullptr)), "creator is nil");
  EXPECT_EQ(msg(s->RegisterCreator("A.b", good)), "invalid creator name \"A.b\"");
  // One bad flavor refuses the whole creator, even though "ok" comes first and is valid.
  auto badFlavor = std::make_shared<st::FakeCreator>(std::vector<std::string>{"ok", "9lives"});
  EXPECT_EQ(msg(s->RegisterCreator("bad.flavors", badFlavor)),
            "creator \"bad.flavors\" returned invalid flavor name \"9lives\"");
  auto noTitle = std::make_shared<st::FakeCreator>(std::vector<std::string>{"x"});
  noTitle->info.Title = " ";
  EXPECT_TRUE(msg(s->RegisterCreator("no.title", noTitle)).starts_with("invalid metadata for creator \"no.title\": "));
  // Registered in reverse alphabetical order on purpose: the list below must come back sorted by
  // name, not by time of registration. The same creator object may serve two names.
  EXPECT_FALSE(s->RegisterCreator("zz.second", good));
  EXPECT_FALSE(s->RegisterCreator("aa.first", good));
  EXPECT_EQ(msg(s->RegisterCreator("aa.first", good)), "creator \"aa.first\" already registered");
  auto list = s->Creators();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->Name(), "aa.first");
  EXPECT_EQ(list[1]->Name(), "zz.second");
  EXPECT_EQ(list[0]->Flavors().size(), 1u);
  // Only the two successful registrations are announced; the refused ones, the duplicate included,
  // emit nothing.
  EXPECT_EQ(log.count<apitypes::CreatorChanged>(), 2);
  s->Close();
}

// ---------------------------------------------------------------- blocks

TEST(Blocks, NewBlockFailuresAndLimiterCounts) {
  // One way for NewBlock to fail. The creates count shows how far the call got: 0 means it was
  // refused before the creator ran, 1 means the creator itself failed.
  struct Case {
    std::string name;
    std::string flavor;
    st::FakeMode mode;
    std::vector<BlockOption> opts;
    std::string text;  // prefix of the failure
    int creates;       // creator calls
  };
  std::vector<Case> cases;
  cases.push_back({"empty flavor", "", st::FakeMode::succeed, {}, "invalid block flavor: flavor is required", 0});
  cases.push_back({"no dot", "shell", st::FakeMode::succeed, {}, "invalid block flavor: \"shell\"", 0});
  cases.push_back({"bad label", std::string(kFlavor), st::FakeMode::succeed, {WithBlockLabel(std::string(129, 'x'))},
                   "label must be at most", 0});
  cases.push_back({"unknown flavor", "com.example.fake.nope", st::FakeMode::succeed, {},
                   "block flavor not found: \"com.example.fake.nope\"", 0});
  cases.push_back({"creator fails", std::string(kFlavor), st::FakeMode::fail, {},
                   "creating \"com.example.fake.shell\": fake creator failure", 1});
  cases.push_back({"creator throws", std::string(kFlavor), st::FakeMode::throws, {},
                   "creating \"com.example.fake.shell\": panic: fake creator exception", 1});
  for (auto& c : cases) {
    // A fresh fixture per row keeps the counters at zero, so neither a slot nor a creator call can
    // carry over from the row before.
    Fixture f({}, 3);
    f.creator->createMode = c.mode;
    auto r = f.s->NewBlock(base::Background(), c.flavor, c.opts);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(msg(r.error()).starts_with(c.text)) << c.name << ": " << msg(r.error());
    // The slot is taken before the creator runs, as the full limiter case below shows, so a
    // creator that fails or throws must have its slot given back. A leaked slot would shrink the
    // limit for good.
    EXPECT_EQ(f.limiter->used(), 0) << c.name;
    EXPECT_EQ(f.creator->creates(), c.creates) << c.name;
    EXPECT_TRUE(f.s->Blocks().empty()) << c.name;
  }
  {  // a full limiter: the creator is not called
    Fixture f({}, 1);
    f.newBlock();
    auto r = f.s->NewBlock(base::Background(), kFlavor);
    EXPECT_TRUE(base::Is(r.error(), ErrLimitReached));
    EXPECT_EQ(f.creator->creates(), 1);
    EXPECT_EQ(f.limiter->used(), 1);
  }
}

// Covers the gap between the creator starting and the session storing its block. The order is
// forced with two signals, not with sleeps: the creator is entered, the session closes, and only
// then may the creator return.
TEST(Blocks, ClosingSessionClosesTheNewImplementation) {
  Fixture f({}, 3);
  // The creator runs while the session closes underneath it.
  struct Gate final : blk::Creator {
    // Made up front and kept here, so the test can still count its closes after the session has
    // refused it.
    std::shared_ptr<st::FakeBlock> made = st::NewFakeBlock();
    base::Signal entered, release;
    base::Result<std::shared_ptr<blk::Block>> Create(const base::Context&, std::string_view, const blk::Options&) override {
      // Tells the test that creation is under way, then holds the creator until the test lets go.
      entered.Close();
      release.Wait();
      return std::shared_ptr<blk::Block>(made);
    }
    blk::CreatorInfo Describe() override { return {"Gate", "Gate.", ""}; }
    api::Descriptor DescribeAPI() override { return {}; }
    blk::Flavors Flavors() override { return {{"g", {"G", "G.", nullptr}}}; }
    base::Result<std::shared_ptr<blk::Block>> Restore(const base::Context&, std::string_view, const blk::Options&,
                                                      ::sdk::fsx::ReadFS*) override {
      return base::Unexpected(base::New("no"));
    }
  };
  auto gate = std::make_shared<Gate>();
  ASSERT_FALSE(f.s->RegisterCreator("com.example.gate", gate));
  base::Result<Session::NewBlockResult> r;
  std::thread t([&] { r = f.s->NewBlock(base::Background(), "com.example.gate.g"); });
  gate->entered.Wait();
  // Close must not wait for the creator still running in the other thread: release is closed only
  // on the next line, so waiting here would never end.
  f.s->Close();
  gate->release.Close();
  t.join();
  // r is written by the thread and read only after join. The late block is refused, its
  // implementation is closed exactly once because nobody else owns that duty, and its slot is
  // returned.
  EXPECT_EQ(r.error(), ErrSessionClosing);
  EXPECT_EQ(gate->made->closes(), 1);
  EXPECT_EQ(f.limiter->used(), 0);
}

TEST(Blocks, LabelsAttachOrderAndLookups) {
  Fixture f;
  BlockID a = f.newBlock();
  BlockID b = f.newBlock({WithBlockLabel("named")});
  // Without a label option, a block made by NewBlock is named after its flavor. RegisterBlock
  // further down has no flavor to use and falls back to a label built from the block ID.
  EXPECT_EQ(f.s->GetBlock(a)->GetLabel().String(), "shell");
  EXPECT_EQ(f.s->GetBlock(b)->GetLabel().String(), "named");
  EXPECT_EQ(f.creator->lastIdentity().BlockID, b);
  EXPECT_EQ(f.creator->lastIdentity().SessionID, f.s->ID());
  // The new block is told session_attached first and never hears its own block_created.
  ASSERT_TRUE(f.impl(0)->WaitEvents([](const auto& evs) { return evs.size() >= 2; }));
  EXPECT_EQ(f.impl(0)->eventTypes(), (std::vector<std::string>{"session_attached", "block_created"}));
  EXPECT_EQ(f.impl(1)->eventTypes(), (std::vector<std::string>{"session_attached"}));
  EXPECT_EQ(std::get<event::BlockCreated>(f.impl(0)->events()[1]).BlockID, b);

  // RegisterBlock reports failure through a zero ID, not an error, so callers have to check for
  // it. An invalid creator name is one such failure.
  BlockID raw = f.s->RegisterBlock(std::string(kCreator), st::NewFakeBlock());
  ASSERT_FALSE(raw.IsZero());
  EXPECT_EQ(f.s->GetBlock(raw)->GetLabel(), defaultBlockLabel(raw));
  EXPECT_TRUE(f.s->RegisterBlock("Bad.Name", st::NewFakeBlock()).IsZero());

  // The snapshot keeps creation order; the block with the refused name is not in it.
  auto snap = f.s->blocksSnapshot();
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0]->ID(), a);
  EXPECT_EQ(snap[1]->ID(), b);

  // Detached: the label changes, the revision does not.
  EventLog log(*f.s);
  // The return value is the view revision, still 0 because no window shows this block.
  EXPECT_EQ(*f.s->SetBlockLabel(a, "x"), 0u);
  EXPECT_TRUE(log.events().empty());
  EXPECT_EQ(f.s->SetBlockLabel(apitypes::NewBlockID(), "x").error(), ErrBlockNotFound);
  // Placed: it raises the revision and tells the view.
  ASSERT_FALSE(f.s->RefSeq({a}));
  EXPECT_EQ(*f.s->SetBlockLabel(a, "y"), 1u);
  EXPECT_EQ(log.types(), (std::vector<std::string>{"session_view_changed"}));
  f.s->UnrefSeq({a});

  BlockCreateReq req{std::string(kFlavor), {}, Label(std::string(129, 'x'))};
  EXPECT_TRUE(base::Is(req.Validate(), ErrValidation));
}

// ---------------------------------------------------------------- the action loop

struct Target {
  // The state the table's methods are bound to. The counter is atomic so that methods running on
  // different threads can raise it.
  std::atomic<int> calls{0};
};
struct Echo {
  std::string text;
  JOV_JSON_FIELDS(field(&Echo::text, "text", "Text."))
};
struct Empty {
  JOV_JSON_FIELDS()
};

// Compiled once, on first use, and kept until the program ends. Initialization of a local static
// is thread-safe, so tests may call this from several threads.
const api::Compiled<Target*>& Table() {
  static const auto table = api::MustCompile(api::Spec<Target*>{
      .Methods = {
          api::Method<Target*, Echo, Echo>("echo", "Echoes.", api::SchemaOf<Echo>(), api::SchemaOf<Echo>(),
                                           [](Target* t, const base::Context&, Echo in) -> base::Result<Echo> {
                                             t->calls++;
                                             return in;
                                           }),
          api::Method<Target*, Empty, Empty>("wait", "Waits for its context.", api::SchemaOf<Empty>(),
                                             api::SchemaOf<Empty>(),
                                             [](Target*, const base::Context& ctx, Empty) -> base::Result<Empty> {
                                               ctx.Done().Wait();
                                               return base::Unexpected(ctx.Err());
                                             }),
          api::Method<Target*, Empty, Empty>("boom", "Throws.", api::SchemaOf<Empty>(), api::SchemaOf<Empty>(),
                                             [](Target*, const base::Context&, Empty) -> base::Result<Empty> {
                                               throw std::runtime_error("method exploded");
                                             }),
      }});
  return table;
}

// Every block configured by apiBlock() is bound to this one object. Its static storage lets it
// outlive the fixtures that point to it.
Target gTarget;

st::FakeBlockConfig apiBlock() {
  st::FakeBlockConfig c;
  c.apiProvider = true;
  c.emitter = true;
  c.api = Table().Bind(&gTarget);
  return c;
}

// Waits until a result arrives. A queue closed without a value becomes a "no value" error, so a
// test fails with a message where it would otherwise read an empty result.
ActionResult recv(base::Chan<ActionResult> ch) {
  auto r = ch.Recv(base::Background());
  return r ? *r : ActionResult{{}, base::New("no value")};
}

TEST(Actions, EdgeCases) {
  Fixture f(apiBlock());
  BlockID a = f.newBlock();
  {  // no action: closed, no value
    auto ch = f.s->Action(a, std::nullopt);
    EXPECT_TRUE(ch.IsClosed());
    EXPECT_EQ(ch.Len(), 0u);
  }
  // The first argument names the block that sends the action, and a zero ID stands for the server.
  // Close and checkpoint then have no block to act on and are accepted without error.
  EXPECT_FALSE(recv(f.s->Action(BlockID(), action::CloseAction{})).err);
  EXPECT_FALSE(recv(f.s->Action(BlockID(), action::CheckpointAction{})).err);
  // A server call to a block: the result only through the queue.
  action::RawAPIAction call{std::nullopt, a, "echo", 0, base::json::Raw{R"({"text":"hi"})"}};
  auto r = recv(f.s->Action(BlockID(), call));
  ASSERT_FALSE(r.err) << msg(r.err);
  EXPECT_EQ(r.value.get<Echo>()->text, "hi");
  // Three different misses follow: a block that lacks the method, a block that does not exist, and
  // a call with a zero target. The last one addresses the session itself, which has no API handler
  // in this fixture and so knows no methods.
  auto nf = recv(f.s->Action(BlockID(), action::RawAPIAction{std::nullopt, a, "nope", 0, {}}));
  EXPECT_EQ(msg(nf.err), "method not found: \"nope\"");
  auto gone = recv(f.s->Action(BlockID(), action::RawAPIAction{std::nullopt, apitypes::NewBlockID(), "echo", 0, {}}));
  EXPECT_TRUE(base::Is(gone.err, ErrBlockNotFound));
  EXPECT_TRUE(msg(gone.err).starts_with("block not found: block:"));
  auto noHandler = recv(f.s->Action(BlockID(), action::RawAPIAction{std::nullopt, BlockID(), "session.x", 0, {}}));
  EXPECT_TRUE(base::Is(noHandler.err, ErrMethodNotFound));
  EXPECT_EQ(msg(recv(f.s->Action(BlockID(), action::RawEventAction{"bell", {}})).err),
            "event action requires an originating block");
}

TEST(Actions, RepliesMirrorAndOrder) {
  Fixture f(apiBlock());
  f.newBlock();
  BlockID b = f.newBlock();
  auto ia = f.impl(0), ib = f.impl(1);
  // A block's call with an ID gets an api_response; with ID 0 it gets none.
  auto q = ia->emitterQueue();
  ASSERT_TRUE(q);
  // The call with ID 0 goes first, so a reply to it would be expected among the events by the time
  // the reply to ID 7 shows up. Exactly one reply is counted below.
  ASSERT_FALSE(q->Send(base::Background(), action::RawAPIAction{std::nullopt, b, "echo", 0, base::json::Raw{R"({"text":"a"})"}}));
  ASSERT_FALSE(q->Send(base::Background(), action::RawAPIAction{std::nullopt, b, "echo", 7, base::json::Raw{R"({"text":"b"})"}}));
  ASSERT_TRUE(ia->WaitEvents([](const auto& evs) {
    for (const auto& e : evs) {
      if (std::holds_alternative<event::RawAPIResponse>(e)) return true;
    }
    return false;
  }));
  int replies = 0;
  for (const auto& e : ia->events()) {
    if (const auto* r = std::get_if<event::RawAPIResponse>(&e)) {
      replies++;
      EXPECT_EQ(r->ID, 7u);
      EXPECT_EQ(r->Result.text, R"({"text":"b"})");
    }
  }
  EXPECT_EQ(replies, 1);
  // A block event comes back to its sender too, in emission order.
  ASSERT_FALSE(q->Send(base::Background(), action::RawEventAction{"one", base::json::Raw{"1"}}));
  ASSERT_FALSE(q->Send(base::Background(), action::RawEventAction{"two", base::json::Raw{"2"}}));
  // The block's own task forwards the second action after the first was
  // taken, so wait for the events rather than for the session task.
  auto twoEvents = [](const auto& evs) {
    return std::count_if(evs.begin(), evs.end(),
                         [](const auto& e) { return std::holds_alternative<event::BlockEvent>(e); }) == 2;
  };
  ASSERT_TRUE(ia->WaitEvents(twoEvents));
  ASSERT_TRUE(ib->WaitEvents(twoEvents));
  // Joins the event name with the creator name, so one comparison checks the order and also that
  // the session filled in the sender's creator, which the sent action did not carry.
  auto names = [](const std::shared_ptr<st::FakeBlock>& blk) {
    std::vector<std::string> out;
    for (const auto& e : blk->events()) {
      if (const auto* be = std::get_if<event::BlockEvent>(&e)) out.push_back(be->Name + ":" + be->CreatorName);
    }
    return out;
  };
  std::vector<std::string> want{"one:com.example.fake", "two:com.example.fake"};
  EXPECT_EQ(names(ia), want);
  EXPECT_EQ(names(ib), want);
  // session_view_changed reaches blocks without its revision.
  f.s->emitSessionViewChanged(41);
  EXPECT_TRUE(std::holds_alternative<event::SessionViewChanged>(ib->events().back()));
}

// A block's actions reach the session in the order sent, from many blocks
// sending at once, and again after a block was quiet for a while.
TEST(Actions, ManyBlocksAtOnceAndAfterQuietArriveInOrder) {
  // 6 blocks with 30 events each: the watcher must see 180 block events before their order is
  // checked.
  constexpr int kBlocks = 6, kEach = 30;
  Fixture f(apiBlock());
  for (int i = 0; i < kBlocks; ++i) f.newBlock();
  std::vector<std::thread> senders;
  for (int i = 0; i < kBlocks; ++i) {
    // i is captured by value because the loop changes it while the threads run; everything else is
    // shared by reference and lives until the joins.
    senders.emplace_back([&, i] {
      auto q = f.impl(i)->emitterQueue();
      ASSERT_TRUE(q);
      for (int k = 0; k < kEach; ++k) {
        ASSERT_FALSE(q->Send(base::Background(), action::RawEventAction{fmt::format("e{}.{}", i, k), {}}));
      }
    });
  }
  // After the joins the actions are only queued, not yet delivered, hence the wait for the full
  // count below.
  for (auto& t : senders) t.join();
  auto count = [](size_t n) {
    return [n](const auto& evs) {
      return size_t(std::count_if(evs.begin(), evs.end(), [](const auto& e) {
               return std::holds_alternative<event::BlockEvent>(e);
             })) >= n;
    };
  };
  auto watcher = f.impl(0);
  ASSERT_TRUE(watcher->WaitEvents(count(kBlocks * kEach)));
  // next[i] is the number expected next from block i. Blocks may interleave freely: e0.0, e3.0,
  // e0.1 passes, while e0.1 ahead of e0.0 fails because 1 is not 0.
  std::vector<int> next(kBlocks, 0);
  for (const auto& e : watcher->events()) {
    const auto* be = std::get_if<event::BlockEvent>(&e);
    if (be == nullptr) continue;
    int i = 0, k = 0;
    ASSERT_EQ(std::sscanf(be->Name.c_str(), "e%d.%d", &i, &k), 2) << be->Name;
    ASSERT_LT(i, kBlocks);
    EXPECT_EQ(k, next[i]) << "block " << i;
    // Continues from the number just seen, so one gap is reported once and not again for every
    // later event.
    next[i] = k + 1;
  }
  // Long enough for the sending block to fall quiet. The late event must then wake the forwarding
  // again and arrive as number 181.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto q = f.impl(kBlocks - 1)->emitterQueue();
  ASSERT_FALSE(q->Send(base::Background(), action::RawEventAction{"late", {}}));
  ASSERT_TRUE(watcher->WaitEvents(count(kBlocks * kEach + 1)));
  auto evs = watcher->events();
  EXPECT_TRUE(std::any_of(evs.begin(), evs.end(), [](const auto& e) {
    const auto* be = std::get_if<event::BlockEvent>(&e);
    return be != nullptr && be->Name == "late";
  }));
}

TEST(Actions, ThrowingMethodAnswersPanicError) {
  Fixture f(apiBlock());
  BlockID a = f.newBlock();
  // The exception is caught and becomes the call's result. If it were lost, the caller would wait
  // for an answer that never comes.
  auto r = recv(f.s->Action(BlockID(), action::RawAPIAction{std::nullopt, a, "boom", 0, {}}));
  ASSERT_TRUE(base::As<PanicError>(r.err)) << msg(r.err);
  EXPECT_EQ(msg(r.err), "panic: method exploded");
  // The block stays usable.
  EXPECT_FALSE(recv(f.s->Action(BlockID(), action::RawAPIAction{std::nullopt, a, "echo", 0, base::json::Raw{R"({"text":"x"})"}})).err);
  // A throwing session handler too.
  auto s = *Session::New({WithAPIHandler([](Session&) -> APIHandler {
    return [](const base::Context&, const action::RawAPIAction&) -> base::Result<api::Any> {
      throw std::runtime_error("handler exploded");
    };
  })});
  EXPECT_EQ(msg(recv(s->Action(BlockID(), action::RawAPIAction{std::nullopt, BlockID(), "x", 0, {}})).err),
            "panic: handler exploded");
  s->Close();
}

TEST(Actions, ACallerThatWaitsKeepsTheOrderOfActions) {
  // Both are declared ahead of the fixture because its callbacks refer to them: locals are
  // destroyed in reverse order, so they outlive the session.
  base::Signal release;
  std::atomic<int> checkpoints{0};
  Fixture f(apiBlock(), 0,
            {WithBlockCheckpoint([&](const std::shared_ptr<Block>&) {
               // Keeps the checkpoint running until the test allows it to end. The count rises
               // only afterwards, so it tells a finished checkpoint from a started one.
               release.Wait();
               checkpoints++;
             }),
             WithAPIHandler([&](Session&) -> APIHandler {
               // Answers with the number of finished checkpoints, which shows whether a call
               // overtook the checkpoint (0) or came after it (1).
               return [&](const base::Context&, const action::RawAPIAction&) -> base::Result<api::Any> {
                 return api::Any(checkpoints.load());
               };
             })});
  BlockID a = f.newBlock();
  std::vector<ActionOption> waiting{WithCallerWaiting()};
  // Nothing ahead of it: answered before Action returns.
  auto ch = f.s->Action(BlockID(), action::RawAPIAction{std::nullopt, a, "echo", 0, base::json::Raw{R"({"text":"hi"})"}},
                        waiting);
  // No wait happens before these checks: the value is in the queue and the queue is closed by the
  // time Action returns.
  EXPECT_TRUE(ch.IsClosed());
  EXPECT_EQ(ch.Len(), 1u);
  auto r = recv(ch);
  ASSERT_FALSE(r.err) << msg(r.err);
  EXPECT_EQ(r.value.get<Echo>()->text, "hi");
  // The failures are those of the queued road.
  EXPECT_EQ(msg(recv(f.s->Action(BlockID(), action::RawAPIAction{std::nullopt, a, "nope", 0, {}}, waiting)).err),
            "method not found: \"nope\"");
  auto gone = recv(f.s->Action(BlockID(), action::RawAPIAction{std::nullopt, apitypes::NewBlockID(), "echo", 0, {}},
                               waiting));
  EXPECT_TRUE(msg(gone.err).starts_with("block not found: block:")) << msg(gone.err);
  // A checkpoint the session task took and still runs comes first: the
  // call sees it finished.
  (void)f.s->Action(a, action::CheckpointAction{});
  // The release needs a thread of its own. The next call blocks this one until the checkpoint is
  // done, so a release placed after it would never be reached.
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release.Close();
  });
  auto seen = recv(f.s->Action(BlockID(), action::RawAPIAction{std::nullopt, BlockID(), "count", 0, {}}, waiting));
  releaser.join();
  ASSERT_FALSE(seen.err) << msg(seen.err);
  EXPECT_EQ(*seen.value.get<int>(), 1);
  // A close action answered before the call makes the block gone for it.
  ASSERT_FALSE(recv(f.s->Action(a, action::CloseAction{})).err);
  auto closed = recv(f.s->Action(BlockID(), action::RawAPIAction{std::nullopt, a, "echo", 0, {}}, waiting));
  EXPECT_TRUE(base::Is(closed.err, ErrBlockNotFound)) << msg(closed.err);
  f.s->Close();
  EXPECT_EQ(msg(recv(f.s->Action(BlockID(), action::RawAPIAction{std::nullopt, BlockID(), "count", 0, {}}, waiting)).err),
            "session is closing");
}

TEST(Actions, ThrowingEventCountsAsNoAction) {
  st::FakeBlockConfig cfg;
  cfg.eventThrows = true;
  Fixture f(cfg);
  BlockID a = f.newBlock();
  // The block throws on every event it is given. Neither the direct dispatch nor the broadcast may
  // let that exception out, and the dispatch reports the same as for a block that had nothing to
  // say.
  EXPECT_FALSE(f.s->DispatchBlockEvent(base::Background(), a, event::FocusEvent{}));
  f.s->emitSessionViewChanged(1);
}

TEST(Actions, SyncActionsOrdersBehindEarlierActions) {
  std::atomic<int> checkpoints{0};
  Fixture f({}, 0, {WithBlockCheckpoint([&](const std::shared_ptr<Block>&) {
              // The pause makes checkpoints slow enough that a syncActions returning too early
              // would find the count still short.
              std::this_thread::sleep_for(1ms);
              checkpoints++;
            })});
  BlockID a = f.newBlock();
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&] {
      for (int j = 0; j < 5; j++) (void)f.s->Action(a, action::CheckpointAction{});
      f.s->syncActions();
      // Every checkpoint this thread queued ran before syncActions returned.
      EXPECT_GE(checkpoints.load(), 5);
    });
  }
  for (auto& t : ts) t.join();
  f.s->syncActions();
  EXPECT_EQ(checkpoints.load(), 20);
}

// A session's action loop waits without a thread: many idle sessions hold
// no task, and each still carries out its actions in order when they come.
TEST(Actions, IdleSessionsHoldNoTask) {
  // Pool threads that are running a task right now. The pool is shared by the whole process, so
  // work left over from earlier tests counts too.
  auto busy = [] {
    auto st = base::GetTaskPoolStats();
    return st.threads - st.idle;
  };
  // Polls for up to 500 times 10 ms, about 5 seconds, and returns the last reading even if it
  // never got low enough. The caller's comparison decides whether that is a failure.
  auto settles = [&](int64_t at_most) {
    for (int i = 0; i < 500 && busy() > at_most; ++i) std::this_thread::sleep_for(10ms);
    return busy();
  };
  // Gives leftovers of earlier tests time to finish, then takes whatever remains as the baseline,
  // so it need not be 0.
  const int64_t before = settles(0);
  constexpr int kSessions = 300;
  std::vector<std::shared_ptr<Session>> all;
  for (int i = 0; i < kSessions; ++i) all.push_back(*Session::New());
  // If each session's loop kept a task while waiting, this would read about 300 above the
  // baseline.
  EXPECT_EQ(settles(before), before);
  for (auto& s : all) {
    for (int j = 0; j < 3; ++j) (void)s->Action(BlockID(), action::CheckpointAction{});
  }
  // Waits until each session has run its three queued actions, so the next reading measures loops
  // that worked and went idle again, not loops that never started.
  for (auto& s : all) s->syncActions();
  EXPECT_EQ(settles(before), before);
  for (auto& s : all) s->Close();
  // Closing must not leave tasks behind either.
  EXPECT_EQ(settles(before), before);
}

}  // namespace
}  // namespace internal::session::testing
