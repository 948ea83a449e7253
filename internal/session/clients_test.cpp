/*
 * Tests drive a session through its public calls with fake clients and compare what two audiences
 * hear: the listeners, recorded by an EventLog, and the blocks, through their fake
 * implementations. The single-threaded ownership tests set up claims first and then start or clear
 * the log, so that it holds only the step under test. They check both the returned owners and the
 * exact sequence of changes. The last test runs many claims at once and relies on the log as the
 * record of decision order, against which each block's events are matched.
 */
#include <algorithm>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "internal/session/test_helpers.h"

namespace internal::session::testing {
namespace {

using apitypes::BlockOwnerChanged;

// Three attached clients without any claims. The release functions are kept so that a test can
// detach a client explicitly; nothing calls them at the end of a test.
struct Owners : Fixture {
  std::shared_ptr<st::FakeClient> A = std::make_shared<st::FakeClient>(apitypes::NewClientID(), "a");
  std::shared_ptr<st::FakeClient> B = std::make_shared<st::FakeClient>(apitypes::NewClientID(), "b");
  std::shared_ptr<st::FakeClient> C = std::make_shared<st::FakeClient>(apitypes::NewClientID(), "c");
  std::function<void()> releaseA, releaseB, releaseC;
  Owners() {
    releaseA = *s->RegisterClient(A);
    releaseB = *s->RegisterClient(B);
    releaseC = *s->RegisterClient(C);
  }
  ClientID owner(const BlockID& id) { return s->GetBlock(id)->Owner(); }
};

// Keeps the order in which the listeners were told, which the comparisons below depend on.
std::vector<BlockOwnerChanged> ownerChanges(EventLog& log) {
  std::vector<BlockOwnerChanged> out;
  for (const auto& e : log.events()) {
    if (auto* c = std::get_if<BlockOwnerChanged>(&e)) out.push_back(*c);
  }
  return out;
}

BlockOwnerChanged change(BlockID b, ClientID owner, ClientID previous, apitypes::BlockOwnerReason reason) {
  return BlockOwnerChanged{b, owner, previous, reason};
}

TEST(Ownership, RequestsWaitForTheOwnerToGo) {
  Owners o;
  BlockID x = o.newBlock();
  ASSERT_TRUE(o.s->OwnBlocks(o.A->ID(), {x}, "take"));
  EventLog log(*o.s);
  auto r = o.s->OwnBlocks(o.B->ID(), {x}, "request");
  ASSERT_TRUE(r);
  // The request succeeds although B has to wait, and the result names A as the owner.
  EXPECT_EQ(*r, (std::vector<SessionBlockOwner>{{x, o.A->ID()}}));
  EXPECT_TRUE(ownerChanges(log).empty());
  // A's claim is withdrawn together with its ownership, so B's waiting request is the only one
  // left for x.
  ASSERT_TRUE(o.s->DisownBlocks(o.A->ID(), {x}));
  EXPECT_EQ(ownerChanges(log),
            (std::vector{change(x, o.B->ID(), o.A->ID(), apitypes::BlockOwnerReasonDisown)}));

  // A later take outranks an earlier one; the leaving owner hands on.
  BlockID y = o.newBlock();
  // An empty mode counts as a take. The claims on y are then A's take, C's later request and B's
  // still later take, so B owns it.
  ASSERT_TRUE(o.s->OwnBlocks(o.A->ID(), {y}, ""));
  ASSERT_TRUE(o.s->OwnBlocks(o.C->ID(), {y}, "request"));
  ASSERT_TRUE(o.s->OwnBlocks(o.B->ID(), {y}, "take"));
  log.clear();
  o.releaseB();
  o.releaseB();  // only the first release counts
  auto ch = ownerChanges(log);
  ASSERT_FALSE(ch.empty());
  // A follows B although C's request is newer than A's take, since takes are compared first.
  // Releasing B changes x as well, so the check looks at the last change and relies on y coming
  // after x in the session's block order.
  EXPECT_EQ(ch.back(), change(y, o.A->ID(), o.B->ID(), apitypes::BlockOwnerReasonDisconnect));
  EXPECT_FALSE(o.s->HasClient(o.B->ID()));
  // x went from B to nobody: nobody else claimed it.
  EXPECT_EQ(o.owner(x), ClientID());
}

TEST(Ownership, ALostOwnerGetsItsBlockBackUnlessItChangedMeanwhile) {
  Owners o;
  BlockID x = o.newBlock();
  BlockID y = o.newBlock();
  BlockID z = o.newBlock();
  // B's request stays behind as a claim when A takes the blocks, which makes B the successor for x
  // and y. Nobody but A claims z.
  ASSERT_TRUE(o.s->OwnBlocks(o.B->ID(), {x, y}, "request"));
  ASSERT_TRUE(o.s->OwnBlocks(o.A->ID(), {x, y, z}, "take"));
  EventLog log(*o.s);
  o.A->SetConnectionLost(base::Now());
  o.s->UpdateClientConnection(o.A->ID());
  // The client reports the same loss time as before, so neither a second connection event nor
  // another owner change may appear.
  o.s->UpdateClientConnection(o.A->ID());  // unchanged: nothing
  EXPECT_EQ(log.count<apitypes::ClientConnectionChanged>(), 1);
  EXPECT_EQ(ownerChanges(log), (std::vector{change(x, o.B->ID(), o.A->ID(), apitypes::BlockOwnerReasonLost),
                                            change(y, o.B->ID(), o.A->ID(), apitypes::BlockOwnerReasonLost),
                                            change(z, ClientID(), o.A->ID(), apitypes::BlockOwnerReasonLost)}));
  // While A is away C takes y from B.
  ASSERT_TRUE(o.s->OwnBlocks(o.C->ID(), {y}, "take"));
  log.clear();
  o.A->SetConnectionLost(base::Time());
  o.s->UpdateClientConnection(o.A->ID());
  // x returns from B and z from nobody, as their owners haven't changed since the loss. y is
  // missing because C's take moved its change counter on.
  EXPECT_EQ(ownerChanges(log), (std::vector{change(x, o.A->ID(), o.B->ID(), apitypes::BlockOwnerReasonRestore),
                                            change(z, o.A->ID(), ClientID(), apitypes::BlockOwnerReasonRestore)}));
  EXPECT_EQ(o.owner(y), o.C->ID());
  auto ev = log.events();
  // The connection event must come first, ahead of the owner changes it causes.
  auto* conn = std::get_if<apitypes::ClientConnectionChanged>(&ev.at(0));
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->ConnectionState, apitypes::ClientConnectionConnected);
  EXPECT_FALSE(conn->ConnectionLostAt.has_value());
}

TEST(Ownership, TargetsResultsAndRefusals) {
  Owners o;
  BlockID x = o.newBlock();
  BlockID y = o.newBlock();
  auto r = o.s->OwnBlocks(o.A->ID(), {y, x, y}, "take");
  ASSERT_TRUE(r);
  // The repeated y appears once, and the order is that of the request, not of the IDs.
  EXPECT_EQ(*r, (std::vector<SessionBlockOwner>{{y, o.A->ID()}, {x, o.A->ID()}}));
  // An empty list addresses all blocks. B owns none and has no claims, so nothing changes and the
  // call just reports the owners, sorted by the text of the block IDs.
  auto all = o.s->DisownBlocks(o.B->ID(), {});
  ASSERT_TRUE(all);
  std::vector<BlockID> sorted{x, y};
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.String() < b.String(); });
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at(0).BlockID, sorted[0]);
  EXPECT_EQ(all->at(1).BlockID, sorted[1]);

  BlockID missing = apitypes::NewBlockID();
  // The calls run while the array is being built, so all three refusals have happened before the
  // first check.
  struct Case {
    base::Result<std::vector<SessionBlockOwner>> got;
    std::string text;
  } cases[] = {
      {o.s->OwnBlocks(o.A->ID(), {x}, "steal"), R"(unknown mode "steal": expected "take" or "request")"},
      {o.s->OwnBlocks(apitypes::NewClientID(), {x}, ""), "the caller must be a client attached to the session"},
      {o.s->DisownBlocks(o.A->ID(), {x, missing}), "block " + missing.String() + " is not in the session"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got);
    EXPECT_EQ(msg(c.got.error()), c.text);
    EXPECT_TRUE(base::Is(c.got.error(), ErrValidation));
  }
  // The refused disown named x, which A does own, next to a missing block. A must still own x,
  // because one bad ID stops the whole call before any change.
  EXPECT_EQ(o.owner(x), o.A->ID());
}

TEST(Ownership, CreatorClaimsAndPlacedBlocksChangeTheView) {
  Owners o;
  EventLog log(*o.s);
  // The caller in the context is what makes A the creator, and so the first owner, of the new
  // block.
  auto ctx = action::WithCaller(base::Background(), action::Caller{o.A->ID(), {}});
  auto made = o.s->NewBlock(ctx, kFlavor);
  ASSERT_TRUE(made);
  EXPECT_EQ(o.owner(made->id), o.A->ID());
  EXPECT_EQ(ownerChanges(log), (std::vector{change(made->id, o.A->ID(), ClientID(), apitypes::BlockOwnerReasonCreate)}));
  // A detached block's owner is not in the view; a placed one's is.
  EXPECT_EQ(log.count<apitypes::SessionViewChanged>(), 0);
  // Puts the block in a window, so that from here on its owner is part of the view.
  o.window({made->id});
  log.clear();
  uint64_t before = o.s->currentViewRevision();
  ASSERT_TRUE(o.s->OwnBlocks(o.B->ID(), {made->id}, "take"));
  // One owner change on a placed block raises the revision by exactly one.
  EXPECT_EQ(o.s->currentViewRevision(), before + 1);
  // The owner change, logged as "other", is sent under the session lock; the view change follows
  // after it is let go.
  EXPECT_EQ(log.types(), (std::vector<std::string>{"other", "session_view_changed"}));
  // The block hears of it too.
  EXPECT_TRUE(o.impl(0)->WaitEvents([&](const auto& evs) {
    return std::any_of(evs.begin(), evs.end(), [&](const event::Event& e) {
      auto* c = std::get_if<event::OwnerChanged>(&e);
      return c && c->Owner == o.B->ID() && c->Reason == apitypes::BlockOwnerReasonTake;
    });
  }));
}

TEST(Clients, AttachDetachAndClose) {
  Fixture f;
  EventLog log(*f.s);
  auto a = std::make_shared<st::FakeClient>();
  auto release = f.s->RegisterClient(a);
  ASSERT_TRUE(release);
  // The same client again: this succeeds, but its release must not detach the first registration,
  // and no second connect event may be logged.
  auto again = f.s->RegisterClient(a);
  ASSERT_TRUE(again);
  (*again)();  // does nothing
  EXPECT_TRUE(f.s->HasClient(a->ID()));
  ASSERT_EQ(f.s->Clients().size(), 1u);
  EXPECT_EQ(f.s->Clients()[0].Description().Name, "fake");
  EXPECT_EQ(log.count<apitypes::ClientConnected>(), 1);
  BlockID x = f.newBlock();
  (void)x;
  log.clear();
  f.s->Close();
  // Every client is told gone before any block closes.
  auto types = log.types();
  ASSERT_GE(types.size(), 2u);
  auto ev = log.events();
  EXPECT_TRUE(std::holds_alternative<apitypes::ClientDisconnected>(ev.at(0)));
  EXPECT_EQ(types.at(1), "block_closed");
  // A closed session refuses new clients with the same error that a suspended one gives.
  EXPECT_EQ(f.s->RegisterClient(std::make_shared<st::FakeClient>()).error(), ErrSessionClosing);
  (*release)();  // after Close: nothing left to detach
}

// Clients claim and give up blocks at once from several tasks; the blocks
// must hear of every change, in the order the listeners did.
TEST(Ownership, ConcurrentClaimsReachEveryBlockInDecisionOrder) {
  Fixture f;
  constexpr int kClients = 4, kBlocks = 5, kOps = 60;
  std::vector<std::shared_ptr<st::FakeClient>> clients;
  for (int i = 0; i < kClients; i++) {
    clients.push_back(std::make_shared<st::FakeClient>());
    ASSERT_TRUE(f.s->RegisterClient(clients.back()));
  }
  std::vector<BlockID> blocks;
  for (int i = 0; i < kBlocks; i++) blocks.push_back(f.newBlock());
  // Started after all clients and blocks exist, so it covers every claim made by the threads.
  EventLog log(*f.s);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; c++) {
    threads.emplace_back([&, c] {
      // Fixed seeds repeat each thread's choices from run to run; how the threads interleave still
      // varies.
      std::mt19937 rng(1234 + c);
      for (int op = 0; op < kOps; op++) {
        std::vector<BlockID> ids;
        for (const auto& b : blocks) {
          // About one time in 32 no block is picked, and the empty list then addresses all five.
          if (rng() % 2) ids.push_back(b);
        }
        switch (rng() % 3) {
          case 0:
            (void)f.s->OwnBlocks(clients[c]->ID(), ids, "take");
            break;
          case 1:
            (void)f.s->OwnBlocks(clients[c]->ID(), ids, "request");
            break;
          default:
            (void)f.s->DisownBlocks(clients[c]->ID(), ids);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  auto decided = ownerChanges(log);
  ASSERT_FALSE(decided.empty());
  // Replaying the decisions gives the owners the session reports.
  std::map<BlockID, ClientID> replay;
  for (const auto& c : decided) {
    // Each change must start from the owner the one before it left. A block not seen yet starts at
    // the zero ID, which matches a block without an owner.
    EXPECT_EQ(replay[c.BlockID], c.Previous);
    replay[c.BlockID] = c.Owner;
  }
  for (const auto& b : blocks) EXPECT_EQ(f.s->GetBlock(b)->Owner(), replay[b]);
  for (int i = 0; i < kBlocks; i++) {
    auto impl = f.impl(i);
    // Blocks may handle events after the claiming calls have returned, so the test waits for the
    // full count. Each block expects all changes, not just those about itself.
    ASSERT_TRUE(impl->WaitEvents([&](const auto& evs) {
      return std::count_if(evs.begin(), evs.end(), [](const event::Event& e) {
               return std::holds_alternative<event::OwnerChanged>(e);
             }) >= std::ptrdiff_t(decided.size());
    })) << "block " << i;
    std::vector<BlockOwnerChanged> seen;
    for (const auto& e : impl->events()) {
      if (auto* c = std::get_if<event::OwnerChanged>(&e)) seen.push_back({c->BlockID, c->Owner, c->Previous, c->Reason});
    }
    // Compares whole sequences, so a lost, repeated or reordered change fails for the block
    // concerned.
    EXPECT_EQ(seen, decided) << "block " << i;
  }
}

}  // namespace
}  // namespace internal::session::testing
