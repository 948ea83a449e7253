/*
 * Tests the client against an in-process block server, then tests subscriptions alone on a client
 * without a connection. The fixture starts the server, dials a control connection and subscribes
 * to a private sync block. Its flush sends an event to that block and waits for it, which proves
 * that the pump has dispatched what was sent earlier, so tests can check for absence without
 * sleeping. The last two tests call dispatch directly, one compared step by step with a model and
 * one with two threads.
 */
#include "sdk/blockremote/client.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <random>
#include <thread>

#include "base/log.h"
#include "sdk/blockserver/blockservertest/blockservertest.h"

namespace sdk::blockremote {
namespace {

namespace bst = ::sdk::blockserver::blockservertest;
namespace action = ::sdk::block::action;
using namespace std::chrono_literals;

// An ordinary event, which takes a place in the queue and can be dropped when the queue is full.
bt::BlockEvent named(bt::BlockID id, std::string name) { return {.BlockID = id, .Name = std::move(name)}; }
// A checkpoint or close action built here ends up as a kept bit and takes no place in the queue.
bt::Action act(bt::BlockID id, action::Action a) { return {.BlockID = id, .Action = action::JSONAction(a)}; }

// Waits for the next ordinary event of s.
std::optional<bt::Event> next(subscription& s, std::chrono::milliseconds limit = 10s) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  // The deadline turns an event that never arrives into an empty result rather than a hang.
  auto ev = s.events.Recv(ctx);
  cancel();
  if (!ev) return std::nullopt;
  return *ev;
}

// Maps a time-out and an event of another type to distinct placeholders, so a failed comparison
// shows which of the two happened.
std::string nameOf(const std::optional<bt::Event>& ev) {
  if (!ev) return "<none>";
  if (const auto* b = std::get_if<bt::BlockEvent>(&*ev)) return b->Name;
  return "<other>";
}

// Polls every 2ms and tests the condition before the clock, so a condition that holds on the last
// pass still counts.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Owns the server, the connections and the client. The client leaves its connections open, so the
// fixture records each one it dials and closes them itself.
class RemoteClient : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void start(bst::Options o) {
    o.Creators.emplace(std::string(bst::kEchoCreator), bst::EchoCreator());
    srv_ = std::make_unique<bst::Server>(std::move(o));
    auto c = bc::NewConfig(srv_->BaseURL(), srv_->HTTP());
    ASSERT_TRUE(c) << c.error().message();
    cfg_ = *c;
    control_ = dial();
    client_ = NewClient(control_);
    // A subscription that marks the end of what the server sent before.
    std::tie(sync_, unsyncFn_) = client_->subscribe(syncID_);
  }
  void TearDown() override {
    // The client goes first so that its pump is cancelled before the connections drop, and the
    // server goes last. The pointer is null if start failed before making the client.
    if (client_) client_->Close();
    for (auto& c : dialled_) c->CloseNow();
    client_.reset();
    srv_.reset();
  }
  std::shared_ptr<bc::ControlClient> dial() {
    auto c = cfg_->Control(ctx_);
    EXPECT_TRUE(c) << c.error().message();
    // A failed dial is reported and returned as null, and is not recorded, so TearDown has no null
    // entry to close.
    if (!c) return nullptr;
    dialled_.push_back(*c);
    return *c;
  }
  // Everything the server sent before has been dispatched once this returns.
  void flush() {
    // One pump reads the connection in order, so receiving this event means the earlier ones have
    // been through dispatch. Each flush takes its own event out again, which leaves the sync queue
    // empty for the next.
    srv_->SendEvent(named(syncID_, "sync"));
    auto ev = next(*sync_);
    ASSERT_EQ(nameOf(ev), "sync");
  }

  base::Context ctx_;
  std::unique_ptr<bst::Server> srv_;
  std::shared_ptr<bc::Client> cfg_;
  std::shared_ptr<bc::ControlClient> control_;
  std::vector<std::shared_ptr<bc::ControlClient>> dialled_;
  std::shared_ptr<Client> client_;
  // A fresh id that no test uses for its own events, so only flush puts anything in this queue.
  bt::BlockID syncID_ = ::sdk::apitypes::NewBlockID();
  std::shared_ptr<subscription> sync_;
  std::function<void()> unsyncFn_;
};

TEST_F(RemoteClient, CallsAndRoutesAHostedBlocksEvents) {
  auto creators = client_->CreatorList(ctx_);
  ASSERT_TRUE(creators) << creators.error().message();
  ASSERT_EQ(creators->size(), 1u);
  EXPECT_EQ((*creators)[0].Name, bst::kEchoCreator);
  ASSERT_EQ((*creators)[0].Flavors.size(), 1u);
  EXPECT_EQ((*creators)[0].Flavors[0].Flavor, bst::kEchoFlavor);

  auto id = client_->Create(ctx_, {.Flavor = std::string(bst::kEchoFlavor)});
  ASSERT_TRUE(id) << id.error().message();
  auto [sub, unsub] = client_->subscribe(*id);

  auto out = client_->Method(ctx_, {.BlockID = *id, .Method = "echo", .Args = base::json::Raw{R"({"a":1})"}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->text, R"({"echo":{"a":1}})");

  // The event is pushed by the server and arrives through the pump, apart from the method's
  // answer, so it has to be awaited.
  ASSERT_TRUE(client_->Method(ctx_, {.BlockID = *id, .Method = "emit", .Args = base::json::Raw{R"({"t":2})"}}));
  auto ev = next(*sub);
  ASSERT_TRUE(ev);
  const auto* be = std::get_if<bt::BlockEvent>(&*ev);
  ASSERT_NE(be, nullptr);
  EXPECT_EQ(be->BlockID, *id);
  EXPECT_EQ(be->CreatorName, bst::kEchoCreator);
  EXPECT_EQ(be->Name, "said");
  EXPECT_EQ(be->Payload.text, R"({"t":2})");

  ASSERT_TRUE(client_->Method(ctx_, {.BlockID = *id, .Method = "checkpoint"}));
  // Receiving the wake token first guarantees that the bit is already set, since deliver sets it
  // before sending the token.
  ASSERT_TRUE(sub->wake.Recv(ctx_));
  EXPECT_EQ(sub->takeKept(), keptCheckpoint);

  // An Error converts to true when there is one, so EXPECT_FALSE here means the call succeeded.
  EXPECT_FALSE(client_->Event(ctx_, {.BlockID = *id, .Event = base::json::Raw{R"({"type":"client_connected","payload":{}})"}}));
  EXPECT_FALSE(client_->CloseBlock(ctx_, *id));
  ASSERT_TRUE(sub->wake.Recv(ctx_));
  EXPECT_EQ(sub->takeKept(), keptClosed);
  EXPECT_EQ(srv_->Blocks(), 0u);

  // The block server's own error answers come back unchanged.
  auto gone = client_->Method(ctx_, {.BlockID = *id, .Method = "echo"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(base::StatusOf(gone.error()), 404) << gone.error().message();
  unsub();
}

TEST_F(RemoteClient, EventsForAnUnsubscribedBlockAreDropped) {
  bt::BlockID id = ::sdk::apitypes::NewBlockID();
  srv_->SendEvent(named(id, "early"));
  srv_->SendEvent(act(id, action::CloseAction{}));
  // Without this flush the two early events might still be on their way when the subscription is
  // made, and would then be delivered to it.
  flush();
  auto [sub, unsub] = client_->subscribe(id);
  srv_->SendEvent(named(id, "late"));
  EXPECT_EQ(nameOf(next(*sub)), "late");
  EXPECT_EQ(sub->takeKept(), 0);
  unsub();
}

TEST_F(RemoteClient, AFullQueueDropsOrdinaryEventsButKeepsActions) {
  bt::BlockID id = ::sdk::apitypes::NewBlockID();
  auto [sub, unsub] = client_->subscribe(id);
  // Nine events for eight places: e0 to e7 are queued and e8 is dropped, so a full queue loses the
  // newest event and keeps the oldest.
  for (int i = 0; i < 9; i++) srv_->SendEvent(named(id, "e" + std::to_string(i)));
  srv_->SendEvent(act(id, action::CloseAction{}));
  srv_->SendEvent(act(id, action::CheckpointAction{}));
  srv_->SendEvent(act(id, action::CheckpointAction{}));
  flush();
  EXPECT_EQ(sub->events.Len(), kSubscriptionPlaces);
  EXPECT_EQ(sub->wake.Len(), 1u);
  // Three actions gave one wake token, and the repeated checkpoint added nothing: the bits are 2|1
  // = 3. The second take gives 0 because the first cleared them.
  EXPECT_EQ(sub->takeKept(), keptClose | keptCheckpoint);
  EXPECT_EQ(sub->takeKept(), 0);
  for (int i = 0; i < 8; i++) EXPECT_EQ(nameOf(next(*sub)), "e" + std::to_string(i));
  EXPECT_FALSE(sub->events.TryRecv());

  // A closed report collapses like the others.
  (void)sub->wake.TryRecv();
  // The earlier token was drained first because takeKept leaves it in place. Otherwise the length
  // check below would pass on the old token.
  srv_->SendEvent(bt::Closed{id});
  srv_->SendEvent(bt::Closed{id});
  flush();
  EXPECT_EQ(sub->wake.Len(), 1u);
  EXPECT_EQ(sub->takeKept(), keptClosed);
  unsub();
}

TEST_F(RemoteClient, SubscriptionsEndExactlyWhenTheyLeave) {
  bt::BlockID id = ::sdk::apitypes::NewBlockID();
  auto [a, unsubA] = client_->subscribe(id);
  auto [b, unsubB] = client_->subscribe(id);
  // The count is of blocks, not subscriptions: three subscriptions exist, but two of them share
  // id.
  EXPECT_EQ(client_->subscribedBlocks(), 2u);  // id and the sync block
  srv_->SendEvent(named(id, "both"));
  EXPECT_EQ(nameOf(next(*a)), "both");
  EXPECT_EQ(nameOf(next(*b)), "both");

  unsubA();
  EXPECT_TRUE(a->done.IsClosed());
  EXPECT_FALSE(b->done.IsClosed());
  // A repeated unsubscribe must not reach the other subscription on the same block.
  unsubA();
  EXPECT_FALSE(b->done.IsClosed());
  EXPECT_EQ(client_->subscribedBlocks(), 2u);
  unsubB();
  EXPECT_TRUE(b->done.IsClosed());
  EXPECT_EQ(client_->subscribedBlocks(), 1u);  // no empty entry is left behind

  auto [c, unsubC] = client_->subscribe(id);
  client_->Close();
  EXPECT_TRUE(c->done.IsClosed());
  EXPECT_TRUE(sync_->done.IsClosed());
  EXPECT_EQ(client_->subscribedBlocks(), 0u);
  // Close has already removed the entry and ended the subscription, so this finds nothing to
  // erase.
  unsubC();  // does nothing now
  // On a closed client the subscription comes back already ended and is not recorded, so a reader
  // waiting on done returns at once.
  auto [d, unsubD] = client_->subscribe(id);
  EXPECT_TRUE(d->done.IsClosed());
  EXPECT_EQ(client_->subscribedBlocks(), 0u);
  unsubD();
}

TEST_F(RemoteClient, CloseIsFinal) {
  uint64_t before = client_->hostGeneration();
  client_->Close();
  client_->Close();
  // Two calls raise the host generation by one, because the second returns before touching it.
  EXPECT_EQ(client_->hostGeneration(), before + 1);
  EXPECT_EQ(client_->Err(), ErrClientClosed);
  // A live connection is used so that the refusals below can come only from the client being
  // closed.
  auto live = dial();
  EXPECT_EQ(client_->Rebind(live), ErrClientClosed);
  EXPECT_EQ(client_->RebindNewProcess(live), ErrClientClosed);
  EXPECT_EQ(client_->hostGeneration(), before + 1);
  auto list = client_->CreatorList(ctx_);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), ErrClientClosed);
  EXPECT_EQ(client_->CloseBlock(ctx_, syncID_), ErrClientClosed);
  // The connection is its owner's: Close left it open.
  EXPECT_FALSE(control_->Done().IsClosed());
}

TEST_F(RemoteClient, ADroppedConnectionDisconnectsUntilARebind) {
  // Refused before anything changes, so the present connection goes on working.
  EXPECT_EQ(client_->Rebind(nullptr), ErrRebindNil);
  EXPECT_FALSE(client_->Err());
  srv_->DropConnections();
  // The loss shows up some time after the drop, either through the pump or when Err looks at the
  // connection itself, so the test polls.
  ASSERT_TRUE(eventually([&] { return client_->Err() == ErrRemoteDisconnected; }));
  auto list = client_->CreatorList(ctx_);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), ErrRemoteDisconnected);
  // Empty inputs are enough here: these calls fail while fetching the connection, before anything
  // is sent.
  EXPECT_EQ(client_->Create(ctx_, {}).error(), ErrRemoteDisconnected);
  EXPECT_EQ(client_->Method(ctx_, {}).error(), ErrRemoteDisconnected);
  EXPECT_EQ(client_->Event(ctx_, {}), ErrRemoteDisconnected);
  EXPECT_EQ(client_->CloseBlock(ctx_, syncID_), ErrRemoteDisconnected);

  uint64_t host = client_->hostGeneration();
  ASSERT_FALSE(client_->Rebind(dial()));
  EXPECT_FALSE(client_->Err());
  // A plain rebind stays with the same server process, so hosted blocks remain valid and the host
  // generation does not move.
  EXPECT_EQ(client_->hostGeneration(), host);
  auto again = client_->CreatorList(ctx_);
  EXPECT_TRUE(again) << again.error().message();
  flush();  // the new pump routes events, and subscriptions were kept

  ASSERT_FALSE(client_->RebindNewProcess(dial()));
  EXPECT_EQ(client_->hostGeneration(), host + 1);
  flush();
}

TEST_F(RemoteClient, AnOldPumpChangesNothing) {
  auto old = control_;
  // The rebind raises the generation from 1 to 2, so the report made by hand below, with 1 and the
  // old connection, is out of date on both counts.
  ASSERT_FALSE(client_->Rebind(dial()));
  old->CloseNow();
  ASSERT_TRUE(old->Done().WaitFor(10s));
  // The old pump, had it not stopped, would be marking with its generation.
  client_->markDisconnected(1, old);
  flush();
  EXPECT_FALSE(client_->Err());
  EXPECT_TRUE(client_->CreatorList(ctx_));
}

TEST_F(RemoteClient, UndecodableEventsAreSkipped) {
  bt::BlockID id = ::sdk::apitypes::NewBlockID();
  auto [sub, unsub] = client_->subscribe(id);
  // Each of these makes the read fail while the connection is still up, so the pump goes on to the
  // next event. Only a finished connection or a cancelled context ends it.
  srv_->SendRawEvent(R"({"type":"block_event","payload":"not an object"})");
  srv_->SendRawEvent(R"({"payload":{}})");
  srv_->SendRawEvent(R"("just text")");
  srv_->SendEvent(named(id, "after"));
  EXPECT_EQ(nameOf(next(*sub)), "after");
  EXPECT_FALSE(client_->Err());
  unsub();
}

TEST_F(RemoteClient, UnknownTypesAreWarnedOncePerTypeWithALogger) {
  srv_->SendRawEvent(R"({"type":"block_future","payload":{}})");
  // Makes sure the first unknown event is handled while there is no logger. It is then not
  // remembered, and the same type is still warned about below.
  flush();
  auto sink = std::make_shared<base::MemorySink>();
  client_->SetLogger(base::Logger(base::LoggerOptions{.sink = sink, .format = base::LogFormat::kJSON,
                                                      .timestamps = false}));
  srv_->SendRawEvent(R"({"type":"block_future","payload":{}})");
  srv_->SendRawEvent(R"({"type":"block_future","payload":{"x":1}})");
  srv_->SendRawEvent(R"({"type":"block_other"})");
  flush();
  auto lines = sink->Lines();
  // Three unknown events give two lines: block_future is reported once, whatever its payload, and
  // block_other once.
  ASSERT_EQ(lines.size(), 2u) << sink->Text();
  EXPECT_NE(lines[0].find("skipping a hosted block event with an unknown type"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("type":"block_future")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("likely_cause":"the plugin is newer than Jov")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("type":"block_other")"), std::string::npos) << lines[1];
  // Actions are counted apart from events.
  client_->warnUnknownOnce("action", "block_future");
  ASSERT_EQ(sink->Lines().size(), 3u);
  EXPECT_NE(sink->Lines()[2].find("skipping a hosted block action with an unknown type"), std::string::npos);
}

TEST_F(RemoteClient, SnapshotAndRestoreCarryTheCounter) {
  auto id = client_->Create(ctx_, {.Flavor = std::string(bst::kEchoFlavor)});
  ASSERT_TRUE(id);
  ASSERT_TRUE(client_->Method(ctx_, {.BlockID = *id, .Method = "add", .Args = base::json::Raw{R"({"n":5})"}}));
  // A writable array, because mkdtemp replaces the X characters in place. The same buffer then
  // holds the directory's name.
  char tmpl[] = "/tmp/jov-snap-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  auto control = client_->currentControl();
  ASSERT_TRUE(control);
  ASSERT_FALSE((*control)->Snapshot(ctx_, {.BlockID = *id, .Dir = tmpl}));
  // Restores into a new block while the first still exists. The count is then asked of the new
  // one, so 5 can come only from the snapshot.
  auto back = (*control)->Restore(ctx_, {.Create = {.Flavor = std::string(bst::kEchoFlavor)}, .Dir = tmpl});
  ASSERT_TRUE(back) << back.error().message();
  auto count = client_->Method(ctx_, {.BlockID = *back, .Method = "count"});
  ASSERT_TRUE(count);
  EXPECT_EQ(count->text, R"({"count":5})");
  std::filesystem::remove_all(tmpl);
}

// The same fixture with a server that offers neither snapshot nor restore.
class LimitedServer : public RemoteClient {
 protected:
  void SetUp() override { start({.NoSnapshot = true, .NoRestore = true}); }
};

TEST_F(LimitedServer, MissingSnapshotMethodsAnswerMethodNotFound) {
  auto control = client_->currentControl();
  ASSERT_TRUE(control);
  auto id = client_->Create(ctx_, {.Flavor = std::string(bst::kEchoFlavor)});
  ASSERT_TRUE(id);
  base::Error snap = (*control)->Snapshot(ctx_, {.BlockID = *id});
  // True means that an error is present, which the code check below needs.
  ASSERT_TRUE(snap);
  EXPECT_EQ(base::CodeOf(snap), "method_not_found") << snap.message();
  auto restore = (*control)->Restore(ctx_, {.Create = {.Flavor = std::string(bst::kEchoFlavor)}});
  ASSERT_FALSE(restore);
  EXPECT_EQ(base::CodeOf(restore.error()), "method_not_found");
}

TEST_F(RemoteClient, OneShotCallsLeaveNoConnectionOpen) {
  // The fixture's own connection has to go first, so that the open count starts at zero and what
  // follows counts only the one-shot calls.
  client_->Close();
  for (auto& c : dialled_) c->CloseNow();
  // Cleared so that TearDown does not close these connections again.
  dialled_.clear();
  ASSERT_TRUE(srv_->WaitOpenConnections(0));
  int before = srv_->Accepted();
  auto list = cfg_->CreatorList(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  auto id = cfg_->Create(ctx_, {.Flavor = std::string(bst::kEchoFlavor)});
  ASSERT_TRUE(id);
  EXPECT_TRUE(cfg_->Method(ctx_, {.BlockID = *id, .Method = "echo"}));
  EXPECT_TRUE(cfg_->Method(ctx_, {.BlockID = *id, .Method = "nope"}).error());  // a failed call too
  EXPECT_TRUE(cfg_->Create(ctx_, {.Flavor = "com.example.none.plain"}).error());
  EXPECT_FALSE(cfg_->Close(ctx_, *id));
  // Six calls were made, counting the two meant to fail, and each opened one connection: one list,
  // two creates, two methods and one close.
  EXPECT_EQ(srv_->Accepted(), before + 6);
  EXPECT_TRUE(srv_->WaitOpenConnections(0)) << srv_->OpenConnections() << " still open";
}

// Subscriptions against a model: random ordinary and kept events, a
// forwarder that takes at random moments, and random unsubscribes, all on
// one schedule so the model can say exactly what arrives.
TEST(Subscriptions, MatchAModel) {
  // The fixed seed repeats the same schedule on each run with the same standard library, so a
  // reported round and step can be found again.
  std::mt19937 rng(20261217);
  for (int round = 0; round < 40; round++) {
    // Without a connection there is no pump, so dispatch runs only on this thread and the model
    // stays in step.
    auto client = NewClient(nullptr);
    constexpr int kSubs = 4;
    bt::BlockID ids[2] = {::sdk::apitypes::NewBlockID(), ::sdk::apitypes::NewBlockID()};
    // What one subscription should hold: queued and kept mirror its unread state, got is what was
    // really read, and want is what should have been.
    struct model {
      std::shared_ptr<subscription> s;
      std::function<void()> unsub;
      int block;
      bool live = true;
      std::deque<int> queued;
      keptEvents kept = 0;
      std::vector<int> got, want;
    };
    std::vector<model> m(kSubs);
    for (int i = 0; i < kSubs; i++) {
      // Subscriptions 0 and 2 share one block, 1 and 3 the other, so each event must reach the
      // live ones of one pair and miss the other pair.
      m[i].block = i % 2;
      std::tie(m[i].s, m[i].unsub) = client->subscribe(ids[m[i].block]);
    }
    int seq = 0;
    for (int step = 0; step < 300; step++) {
      int pick = std::uniform_int_distribution<int>(0, 99)(rng);
      // Of 100 picks, 55 dispatch an event, 40 take from a subscription and 5 unsubscribe.
      if (pick < 55) {
        int b = std::uniform_int_distribution<int>(0, 1)(rng);
        int kind = std::uniform_int_distribution<int>(0, 5)(rng);
        bt::Event ev;
        keptEvents bit = 0;
        if (kind == 0) {
          ev = act(ids[b], action::CheckpointAction{}), bit = keptCheckpoint;
        } else if (kind == 1) {
          ev = act(ids[b], action::CloseAction{}), bit = keptClose;
        } else if (kind == 2) {
          ev = bt::Closed{ids[b]}, bit = keptClosed;
        } else {
          // The sequence number is the event's name, so the order and the drops can be read back
          // from what arrives.
          ev = named(ids[b], std::to_string(seq));
        }
        client->dispatch(ev);
        for (auto& x : m) {
          if (!x.live || x.block != b) continue;
          if (bit) {
            x.kept |= bit;
          } else if (x.queued.size() < kSubscriptionPlaces) {
            // Events past eight places are left out of the model, just as deliver drops them.
            x.queued.push_back(seq);
          }
        }
        // Counts kept events as well, so the numbers in a queue may have gaps even when nothing
        // was dropped.
        seq++;
      } else if (pick < 95) {
        // May pick a subscription that has already left: what it had queued or kept before leaving
        // can still be read.
        auto& x = m[std::uniform_int_distribution<int>(0, kSubs - 1)(rng)];
        if (auto ev = x.s->events.TryRecv()) x.got.push_back(std::stoi(std::get<bt::BlockEvent>(*ev).Name));
        if (!x.queued.empty()) {
          x.want.push_back(x.queued.front());
          x.queued.pop_front();
        }
        bool woke = bool(x.s->wake.TryRecv());
        // Holds because each step takes the token and the bits together, so a token is waiting
        // exactly when some bit is set.
        EXPECT_EQ(woke, x.kept != 0) << "round " << round << " step " << step;
        EXPECT_EQ(x.s->takeKept(), x.kept) << "round " << round << " step " << step;
        x.kept = 0;
      } else {
        auto& x = m[std::uniform_int_distribution<int>(0, kSubs - 1)(rng)];
        // The same subscription may be picked again later, which also exercises the repeated
        // unsubscribe.
        x.unsub();
        x.live = false;
        EXPECT_TRUE(x.s->done.IsClosed());
      }
    }
    for (auto& x : m) {
      while (auto ev = x.s->events.TryRecv()) x.got.push_back(std::stoi(std::get<bt::BlockEvent>(*ev).Name));
      // What the model still has queued should be exactly what the drain above read, in the same
      // order.
      x.want.insert(x.want.end(), x.queued.begin(), x.queued.end());
      EXPECT_EQ(x.got, x.want) << "round " << round;
      EXPECT_EQ(x.s->takeKept(), x.kept);
      EXPECT_EQ(x.s->done.IsClosed(), !x.live);
    }
    client->Close();
    // Close ends the subscriptions still live; the others were ended by their unsubscribe.
    for (auto& x : m) EXPECT_TRUE(x.s->done.IsClosed());
  }
}

// The same mix with a real forwarder task taking at random pauses while
// another task dispatches: order is kept, and no kept event is ever lost.
TEST(Subscriptions, ConcurrentForwarderKeepsOrderAndKeptEvents) {
  auto client = NewClient(nullptr);
  bt::BlockID id = ::sdk::apitypes::NewBlockID();
  auto [s, unsub] = client->subscribe(id);
  constexpr int kEvents = 2000;
  std::atomic<bool> sent{false};
  // A plain variable: only the producer writes it, and it is read after the join.
  keptEvents sentKept = 0;
  std::thread producer([&, id = id] {
    std::mt19937 rng(7);
    for (int i = 0; i < kEvents; i++) {
      // For 2000 events this holds at 0, 97 and so on up to 1940, which makes 21 checkpoints. They
      // all collapse into the one bit.
      if (i % 97 == 0) {
        client->dispatch(act(id, action::CheckpointAction{}));
        sentKept |= keptCheckpoint;
      }
      if (i == kEvents - 1) {
        // Sent once, near the very end, so a lost wake would show up as a missing bit that no
        // later event repairs.
        client->dispatch(act(id, action::CloseAction{}));
        sentKept |= keptClose;
      }
      client->dispatch(named(id, std::to_string(i)));
      if (rng() % 8 == 0) std::this_thread::yield();
    }
    sent = true;
  });
  std::vector<int> got;
  keptEvents kept = 0;
  std::mt19937 rng(11);
  for (;;) {
    // Read before draining. If it is already true, the last dispatch is over, so this pass sees
    // everything that was sent.
    bool done = sent.load();
    while (auto ev = s->events.TryRecv()) got.push_back(std::stoi(std::get<bt::BlockEvent>(*ev).Name));
    // The token is taken before the bits. In the other order, a bit set between the two steps
    // would lose its token and stay unread.
    if (s->wake.TryRecv()) kept |= s->takeKept();
    if (done) break;
    if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
  }
  producer.join();
  while (auto ev = s->events.TryRecv()) got.push_back(std::stoi(std::get<bt::BlockEvent>(*ev).Name));
  if (s->wake.TryRecv()) kept |= s->takeKept();
  EXPECT_EQ(kept, sentKept);
  // Event 0 finds an empty queue, so at least one event must arrive.
  ASSERT_FALSE(got.empty());
  // Strictly rising, not consecutive: a full queue may drop numbers, but none may be repeated or
  // overtaken.
  for (size_t i = 1; i < got.size(); i++) ASSERT_LT(got[i - 1], got[i]);
  unsub();
}

}  // namespace
}  // namespace sdk::blockremote
