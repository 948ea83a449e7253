#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/clock.h"
#include "base/sync/task.h"
#include "base/sync/waitgroup.h"
#include "internal/cli/tunnel/enginetest.h"
#include "internal/cli/tunnel/run.h"
#include "sdk/apiclient/errors.h"

namespace internal::cli::tunnel {
namespace {

using namespace enginetest;
using tunneltest::Outcome;

class Reuse : public Engine {};

blocks::tunnel::Info listenInfo(std::string address, std::string target = "localhost:22") {
  return blocks::tunnel::Info{.Flavor = "listen", .Address = std::move(address), .ClientTarget = std::move(target)};
}

TEST_F(Reuse, WhichLeftBlocksAreAdopted) {
  struct row {
    std::string name;
    std::string ownLabel;  // this client's label
    std::string spec;      // the Remote forward
    std::string state;     // of the earlier client: "lost", "" (connected), "none" (gone), "self" (this tunnel)
    std::string label;     // of the earlier client
    bool owned;            // the block still has the earlier client as owner
    std::string address;   // where the left block listens
    bool adopted;
    std::string message;
  };
  const std::vector<row> rows = {
      {"away, same label", "laptop", "0.0.0.0:9000:localhost:22", "lost", "laptop", false, "0.0.0.0:9000", true,
       "adopted a block that an earlier jov forward left behind"},
      {"away, other label", "laptop", "0.0.0.0:9000:localhost:22", "lost", "desk", false, "0.0.0.0:9000", false, ""},
      {"away, no label here", "", "0.0.0.0:9000:localhost:22", "lost", "", false, "0.0.0.0:9000", false, ""},
      {"away, still owned", "laptop", "0.0.0.0:9000:localhost:22", "lost", "laptop", true, "0.0.0.0:9000", false, ""},
      {"orphaned", "laptop", "0.0.0.0:9000:localhost:22", "none", "", false, "0.0.0.0:9000", true,
       "adopted a block that an earlier jov forward left behind"},
      {"orphaned, on ::", "laptop", "0.0.0.0:9000:localhost:22", "none", "", false, "[::]:9000", true,
       "adopted a block that an earlier jov forward left behind"},
      {"orphaned, other port", "laptop", "0.0.0.0:9000:localhost:22", "none", "", false, "0.0.0.0:9001", false, ""},
      {"orphaned, other address", "laptop", "0.0.0.0:9000:localhost:22", "none", "", false, "127.0.0.1:9000", false,
       ""},
      {"active", "laptop", "0.0.0.0:9000:localhost:22", "", "laptop", true, "0.0.0.0:9000", false, ""},
      {"port 0, orphaned", "laptop", "0:localhost:22", "none", "", false, "127.0.0.1:40123", false, ""},
      {"port 0, away, same label", "laptop", "0:localhost:22", "lost", "laptop", false, "127.0.0.1:40123", false, ""},
      {"port 0, made by this tunnel", "laptop", "0:localhost:22", "self", "", false, "127.0.0.1:40123", true,
       "found the block that the server made without answering"},
      {"made by this tunnel, other address", "laptop", "0:localhost:22", "self", "", false, "0.0.0.0:40123", false,
       ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    srv.DestroySession(sid);
    sid = srv.AddSession();
    sink = std::make_shared<base::MemorySink>();
    logger = base::Logger(base::LoggerOptions{.sink = sink, .level = base::Level::kDebug, .timestamps = false});
    auto l = connect(r.ownLabel);
    ASSERT_TRUE(sdk::apiclient::SessionAttach({}, *l->control, sid).has_value());
    auto t = tunnel(l, {mustSpec(Remote, r.spec)});
    api::ClientID earlier;
    if (r.state == "self") {
      earlier = api::NewClientID();
      t->clients.insert(earlier);  // a client this tunnel was before a reconnection
      t->lostCreates = 1;
    } else if (r.state != "none") {
      earlier = srv.AddClient(sid, r.label, r.state);
    }
    const api::BlockID left = leftBlock(listenInfo(r.address), r.owned ? earlier : api::ClientID{}, earlier);
    ASSERT_FALSE(t->reuseBlocks({}, *l, t->allForwards()));
    forward& f = *t->forwards[0];
    if (r.adopted) {
      EXPECT_EQ(f.blockID(), left);
      EXPECT_EQ(f.addr, r.address);
      EXPECT_EQ(srv.FindBlock(left)->owner, l->client);
      EXPECT_EQ(logged(r.message), 1);
      EXPECT_EQ(t->lostCount(), 0);
    } else {
      EXPECT_TRUE(f.blockID().IsZero());
      EXPECT_EQ(srv.FindBlock(left)->owner, r.owned ? earlier : api::ClientID{});
      EXPECT_EQ(srv.CallCount("session.own_block"), 0);
    }
    srv.ClearCalls();
  }
}

TEST_F(Reuse, LocalForwardsMatchTheirOwnAddress) {
  auto l = connect();
  ASSERT_TRUE(sdk::apiclient::SessionAttach({}, *l->control, sid).has_value());
  const api::BlockID otherAddr =
      leftBlock(blocks::tunnel::Info{.Flavor = "dial", .Target = "localhost:80", .ClientAddress = "127.0.0.1:8081"});
  const api::BlockID noAddr = leftBlock(blocks::tunnel::Info{.Flavor = "dial", .Target = "localhost:80"});
  const api::BlockID otherTarget =
      leftBlock(blocks::tunnel::Info{.Flavor = "dial", .Target = "web:80", .ClientAddress = "127.0.0.1:8080"});
  const api::BlockID same =
      leftBlock(blocks::tunnel::Info{.Flavor = "dial", .Target = "localhost:80", .ClientAddress = "127.0.0.1:8080"});
  const api::BlockID sock = leftBlock(blocks::tunnel::Info{
      .Flavor = "dial", .Target = "/home/fake/db.sock", .RequestedPath = "~/db.sock", .ClientAddress = "127.0.0.1:5432"});
  auto t = tunnel(l, {mustSpec(Local, "8080:localhost:80"), mustSpec(Local, "5432:~/db.sock")});
  t->forwards[0]->addr = "127.0.0.1:8080";
  t->forwards[1]->addr = "127.0.0.1:5432";
  ASSERT_FALSE(t->reuseBlocks({}, *l, t->allForwards()));
  EXPECT_EQ(t->forwards[0]->blockID(), same);
  EXPECT_EQ(t->forwards[1]->blockID(), sock);
  EXPECT_EQ(t->forwards[0]->addr, "127.0.0.1:8080");  // a Local forward keeps its listener's address
  for (auto id : {otherAddr, noAddr, otherTarget}) EXPECT_TRUE(srv.FindBlock(id)->owner.IsZero());
}

TEST_F(Reuse, IdenticalForwardsNeverShareABlock) {
  auto l = connect();
  ASSERT_TRUE(sdk::apiclient::SessionAttach({}, *l->control, sid).has_value());
  const api::BlockID left = leftBlock(listenInfo("0.0.0.0:9000"));
  auto t = tunnel(l, {mustSpec(Remote, "0.0.0.0:9000:localhost:22"), mustSpec(Remote, "0.0.0.0:9000:localhost:22")});
  ASSERT_FALSE(t->reuseBlocks({}, *l, t->allForwards()));
  EXPECT_EQ(t->forwards[0]->blockID(), left);
  EXPECT_TRUE(t->forwards[1]->blockID().IsZero());
  // Asked again for the second alone, the block the first holds stays taken.
  forward* second[] = {t->forwards[1].get()};
  ASSERT_FALSE(t->reuseBlocks({}, *l, second));
  EXPECT_TRUE(t->forwards[1]->blockID().IsZero());
}

TEST_F(Reuse, AFailedTakeMovesToTheNextCandidate) {
  auto l = connect();
  ASSERT_TRUE(sdk::apiclient::SessionAttach({}, *l->control, sid).has_value());
  const api::BlockID first = leftBlock(listenInfo("0.0.0.0:9000"));
  const api::BlockID second = leftBlock(listenInfo("[::]:9000"));
  auto t = tunnel(l, {mustSpec(Remote, "0.0.0.0:9000:localhost:22")});
  srv.Script("session.own_block", Outcome{.kind = Outcome::kError, .code = "not_found", .status = 404});
  ASSERT_FALSE(t->reuseBlocks({}, *l, t->allForwards()));
  EXPECT_EQ(t->forwards[0]->blockID(), second);
  EXPECT_EQ(logged("could not take a block"), 1);
  EXPECT_EQ(logged("block=" + first.String()), 1);
}

TEST_F(Reuse, ABlockThatClosesWhileListedIsLeftOut) {
  auto l = connect();
  ASSERT_TRUE(sdk::apiclient::SessionAttach({}, *l->control, sid).has_value());
  const api::BlockID left = leftBlock(listenInfo("0.0.0.0:9000"));
  auto t = tunnel(l, {mustSpec(Remote, "0.0.0.0:9000:localhost:22")});
  srv.SetHook([&](const tunneltest::Call& c) -> std::optional<Outcome> {
    if (c.method == "block.method") srv.CloseBlock(left);
    return std::nullopt;
  });
  ASSERT_FALSE(t->reuseBlocks({}, *l, t->allForwards()));
  srv.SetHook(nullptr);
  EXPECT_TRUE(t->forwards[0]->blockID().IsZero());
}

TEST_F(Reuse, OddOwnershipAnswersAdoptNothing) {
  auto l = connect();
  ASSERT_TRUE(sdk::apiclient::SessionAttach({}, *l->control, sid).has_value());
  const api::BlockID left = leftBlock(listenInfo("0.0.0.0:9000"));
  auto t = tunnel(l, {mustSpec(Remote, "0.0.0.0:9000:localhost:22")});
  // A take whose answer does not decode counts as failed.
  srv.Script("session.own_block", Outcome{.kind = Outcome::kReply, .payload = R"({"blocks":7})"});
  ASSERT_FALSE(t->reuseBlocks({}, *l, t->allForwards()));
  EXPECT_TRUE(t->forwards[0]->blockID().IsZero());
  EXPECT_EQ(logged("could not take a block"), 1);
  // A listing that does not decode fails the whole look, and nothing is taken.
  srv.Script("session.list_clients", Outcome{.kind = Outcome::kReply, .payload = R"({"clients":"x"})"});
  EXPECT_TRUE(t->reuseBlocks({}, *l, t->allForwards()));
  EXPECT_TRUE(t->forwards[0]->blockID().IsZero());
  ASSERT_FALSE(t->reuseBlocks({}, *l, t->allForwards()));
  EXPECT_EQ(t->forwards[0]->blockID(), left);

  // A claim answered with another owner is no claim: the block stays.
  const api::BlockID lost = leftBlock(listenInfo("127.0.0.1:40999"), {}, l->client);
  t->lostCreates = 1;
  const api::ClientID other = api::NewClientID();
  srv.Script("session.own_block",
             Outcome{.kind = Outcome::kReply,
                     .payload = R"({"blocks":[{"block_id":")" + lost.String() + R"(","owner":")" + other.String() + R"("}]})"});
  {
    std::lock_guard g(t->blocksMu);
    t->closeLostBlocks({}, *l);
  }
  EXPECT_TRUE(srv.FindBlock(lost));
  EXPECT_EQ(t->lostCount(), 1);
  {
    std::lock_guard g(t->blocksMu);
    t->closeLostBlocks({}, *l);
  }
  EXPECT_FALSE(srv.FindBlock(lost));
  EXPECT_EQ(t->lostCount(), 0);
}

class Repair : public Engine {
 protected:
  // A tunnel whose forwards have their blocks, and the link that made them.
  std::unique_ptr<Tunnel> running(std::vector<Spec> specs, linkPtr& l, base::Clock* clock = nullptr) {
    l = connect();
    EXPECT_TRUE(sdk::apiclient::SessionAttach({}, *l->control, sid).has_value());
    auto t = tunnel(l, std::move(specs), clock);
    for (auto& f : t->forwards) {
      if (!f->spec.Direction.IsRemote()) f->addr = "127.0.0.1:8080";
      EXPECT_FALSE(t->createBlock({}, *l, *f));
    }
    t->setLink(l);
    return t;
  }
  linkPtr again(Tunnel& t, const linkPtr& old, bool attach) {
    auto l = reconnect(old);
    t.addClient(l->client);
    if (attach) {
      EXPECT_FALSE(t.attach({}, *l));
    }
    return l;
  }
};

TEST_F(Repair, AResumedClientStopsAForwardWhoseBlockVanished) {
  linkPtr l;
  auto t = running({mustSpec(Remote, "9000:localhost:22"), mustSpec(Local, "8080:localhost:80")}, l);
  const api::BlockID kept = t->forwards[1]->blockID();
  srv.DropClient(l->client);
  ASSERT_TRUE(srv.CloseBlock(t->forwards[0]->blockID()));
  auto l2 = again(*t, l, false);
  ASSERT_TRUE(l2->control->Resumed());
  EXPECT_EQ(l2->client, l->client);
  auto [retry, err] = t->ensureBlocks({}, *l2);
  EXPECT_FALSE(retry);
  EXPECT_FALSE(err);
  EXPECT_TRUE(t->forwards[0]->isStopped());
  EXPECT_FALSE(t->allStopped.IsClosed());
  // The other forward's block lost its owner with the connection and is taken back.
  EXPECT_EQ(t->forwards[1]->blockID(), kept);
  EXPECT_EQ(srv.FindBlock(kept)->owner, l2->client);
  EXPECT_EQ(logged("took back the block"), 1);
  EXPECT_EQ(srv.CallCount("session.new_block"), 2);
}

TEST_F(Repair, ANewClientMakesMissingBlocksAgain) {
  linkPtr l;
  auto t = running({mustSpec(Remote, "0:localhost:22"), mustSpec(Local, "8080:localhost:80")}, l);
  const api::BlockID kept = t->forwards[1]->blockID();
  const std::string oldAddr = t->forwards[0]->addr;
  // The server gave the client up, and the remote forward's block went with a restart of its listener.
  srv.ForgetClient(l->client);
  ASSERT_TRUE(srv.CloseBlock(t->forwards[0]->blockID()));
  auto l2 = again(*t, l, true);
  ASSERT_FALSE(l2->control->Resumed());
  ASSERT_NE(l2->client, l->client);
  auto [retry, err] = t->ensureBlocks({}, *l2);
  EXPECT_FALSE(retry);
  EXPECT_FALSE(err);
  EXPECT_FALSE(t->forwards[0]->isStopped());
  const api::BlockID made = t->forwards[0]->blockID();
  ASSERT_FALSE(made.IsZero());
  EXPECT_EQ(srv.FindBlock(made)->owner, l2->client);
  EXPECT_NE(t->forwards[0]->addr, oldAddr);
  EXPECT_EQ(t->forwards[0]->addr, srv.FindBlock(made)->info.Address);
  EXPECT_EQ(logged("made the block again"), 1);
  EXPECT_EQ(t->forwards[1]->blockID(), kept);
  EXPECT_EQ(srv.FindBlock(kept)->owner, l2->client);
  EXPECT_EQ(srv.Blocks(sid).size(), 2u);
}

// Another client closes a forward's block while a repair pass on a new
// client runs: the pass finds the block missing and makes it again before
// the event loop, which matched the block_closed event to the forward and
// then checked the session, comes to stop it. The stop must not take the
// remade block from the forward, or nothing would ever close it.
TEST_F(Repair, AStopForABlockTheRepairAlreadyReplacedLeavesTheForwardRunning) {
  linkPtr l;
  auto t = running({mustSpec(Remote, "9000:localhost:22")}, l);
  forward& f = *t->forwards[0];
  const api::BlockID closed = f.blockID();
  srv.ForgetClient(l->client);
  auto l2 = again(*t, l, true);
  ASSERT_TRUE(srv.CloseBlock(closed));
  ASSERT_EQ(closedForward(*t, closed), &f);  // the event loop's match
  auto [retry, err] = t->ensureBlocks({}, *l2);
  EXPECT_FALSE(retry);
  const api::BlockID made = f.blockID();
  ASSERT_FALSE(made.IsZero());
  ASSERT_NE(made, closed);
  EXPECT_FALSE(t->stop(f, closed));  // the event loop's stop, after its session check
  EXPECT_FALSE(f.isStopped());
  EXPECT_EQ(f.blockID(), made);
  EXPECT_FALSE(t->allStopped.IsClosed());
  EXPECT_EQ(logged("the forward's block was closed on the server, so the forward stopped"), 0);
  // A stop for the block the forward does hold still ends it.
  EXPECT_TRUE(t->stop(f, made));
  EXPECT_TRUE(f.isStopped());
  EXPECT_TRUE(f.blockID().IsZero());
}

TEST_F(Repair, AnUnknownAddressIsAskedForAgain) {
  linkPtr l;
  auto t = running({mustSpec(Remote, "0:localhost:22")}, l);
  forward& f = *t->forwards[0];
  const api::BlockID block = f.blockID();
  {
    std::lock_guard g(f.mu);
    f.addr.clear();  // as after adopting a block that reported no address
  }
  srv.ForgetClient(l->client);
  auto l2 = again(*t, l, true);
  srv.Script("block.method", Outcome{.kind = Outcome::kReply, .payload = R"({"flavor":"listen"})"});
  auto [retry, err] = t->ensureBlocks({}, *l2);
  EXPECT_TRUE(retry);
  EXPECT_EQ(logged("could not find out where the block listens"), 1);
  EXPECT_EQ(logged("the block reported no address"), 1);
  EXPECT_EQ(srv.FindBlock(block)->owner, l2->client);
  auto [retry2, err2] = t->ensureBlocks({}, *l2);
  EXPECT_FALSE(retry2);
  EXPECT_EQ(f.blockID(), block);
  EXPECT_EQ(f.addr, srv.FindBlock(block)->info.Address);
  EXPECT_EQ(logged("INFO forwarding listen=" + f.addr), 1);
}

TEST_F(Repair, AnAgentConflictAdoptsTheAgentThatAppeared) {
  linkPtr l;
  auto t = running({*AgentSpec("/tmp/agent.sock")}, l);
  srv.ForgetClient(l->client);
  ASSERT_TRUE(srv.CloseBlock(t->forwards[0]->blockID()));
  auto l2 = again(*t, l, true);
  // Between the look for blocks to reuse and the creation, an agent block
  // that nothing carries appears; the creation meets it as a conflict.
  api::BlockID appeared;
  srv.SetHook([&](const tunneltest::Call& c) -> std::optional<Outcome> {
    if (c.method == "session.new_block" && appeared.IsZero()) {
      appeared = leftBlock(blocks::tunnel::Info{.Flavor = "listen",
                                                .Address = "/run/fake/other.sock",
                                                .SSHAgent = true,
                                                .ClientTarget = "/tmp/other.sock"});
    }
    return std::nullopt;
  });
  auto [retry, err] = t->ensureBlocks({}, *l2);
  srv.SetHook(nullptr);
  EXPECT_FALSE(retry);
  EXPECT_EQ(t->forwards[0]->blockID(), appeared);
  EXPECT_EQ(srv.FindBlock(appeared)->owner, l2->client);
  EXPECT_EQ(logged("adopted a block that an earlier jov forward left behind"), 1);
  EXPECT_EQ(logged("could not make the block again"), 0);
  EXPECT_EQ(t->lostCount(), 0);
}

TEST_F(Repair, AGoneSessionEndsTheRepair) {
  linkPtr l;
  auto t = running({mustSpec(Remote, "9000:localhost:22")}, l);
  srv.DestroySession(sid);
  base::WaitGroup wg;
  EXPECT_EQ(t->reclaim({}, l, wg), errSessionGone);
  wg.Wait();
}

TEST_F(Repair, TakeBackRetriesDoubleUpToTenSeconds) {
  CountingClock clock;
  linkPtr l;
  auto t = running({mustSpec(Remote, "9000:localhost:22")}, l, &clock);
  // Longer than every wait, so that the calls' limits are told apart.
  t->cfg.RequestTimeout = 30s;
  const api::BlockID block = t->forwards[0]->blockID();
  srv.DropClient(l->client);
  auto l2 = again(*t, l, false);
  t->setLink(nullptr);
  constexpr int kFailures = 7;
  for (int i = 0; i < kFailures; ++i) {
    srv.Script("session.own_block", Outcome{.kind = Outcome::kError, .code = "internal", .status = 500});
  }
  srv.ClearCalls();
  const int64_t tens = clock.Started(10s);  // the limits of the first creation's calls
  auto [ctx, cancel] = base::WithCancel({});
  base::WaitGroup wg;
  // A failed expectation still ends the repair task before the tunnel goes.
  struct stopper {
    base::CancelFunc cancel;
    base::WaitGroup& wg;
    ~stopper() {
      cancel();
      wg.Wait();
    }
  } stop{cancel, wg};
  ASSERT_FALSE(t->reclaim(ctx, l2, wg));
  EXPECT_EQ(t->currentLink(), l2);  // connections proceed while the repair goes on
  EXPECT_EQ(srv.CallCount("session.own_block"), 1);
  const std::vector<std::chrono::nanoseconds> delays = {500ms, 1s, 2s, 4s, 8s, 10s, 10s};
  for (size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(i);
    const int64_t before =
        std::count(delays.begin(), delays.begin() + i + 1, delays[i]) + (delays[i] == 10s ? tens : 0);
    ASSERT_TRUE(eventually([&] { return clock.Started(delays[i]) == before; }));
    clock.Advance(delays[i] - 1ms);
    EXPECT_EQ(srv.CallCount("session.own_block"), int64_t(i + 1));
    clock.Advance(1ms);
    ASSERT_TRUE(eventually([&] { return srv.CallCount("session.own_block") == int64_t(i + 2); }));
  }
  wg.Wait();  // the eighth try took the block back and the task ended
  EXPECT_EQ(srv.FindBlock(block)->owner, l2->client);
  EXPECT_EQ(logged("could not take back the block"), kFailures);
  EXPECT_EQ(logged("took back the block"), 1);
}

// A server that is reachable again is tried within a second: the waits
// between reconnection tries stop growing at one second.
TEST_F(Repair, ReconnectionTriesHalfASecondThenEverySecond) {
  CountingClock clock;
  linkPtr l;
  auto t = running({mustSpec(Local, "8080:localhost:80")}, l, &clock);
  // Longer than every wait, so that the calls' limits are told apart.
  t->cfg.RequestTimeout = 30s;
  srv.ForgetClient(l->client);
  constexpr int kFailures = 6;
  for (int i = 0; i < kFailures; ++i) {
    srv.Script("session.attach", Outcome{.kind = Outcome::kError, .code = "internal", .status = 500});
  }
  TaskScope scope;
  base::Result<linkPtr> got = base::Unexpected(base::New("not run"));
  scope.wg.Go([&] { got = tunnel::reconnect(*t, scope.ctx(), *l); });
  const std::vector<std::chrono::nanoseconds> waits = {500ms, 1s, 1s, 1s, 1s, 1s};
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    const int64_t before = std::count(waits.begin(), waits.begin() + i + 1, waits[i]);
    ASSERT_TRUE(eventually([&] { return clock.Started(waits[i]) == before; }));
    clock.Advance(waits[i]);
  }
  scope.wg.Wait();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(clock.Started(2s), 0);
  EXPECT_EQ(logged("could not reconnect"), kFailures);
  EXPECT_EQ(logged("reconnected as a new client"), 1);
}

TEST_F(Repair, TheRepairTaskEndsWithItsConnection) {
  CountingClock clock;
  linkPtr l;
  auto t = running({mustSpec(Remote, "9000:localhost:22")}, l, &clock);
  srv.DropClient(l->client);
  auto l2 = again(*t, l, false);
  srv.Script("session.own_block", Outcome{.kind = Outcome::kError});
  auto [ctx, cancel] = base::WithCancel({});
  base::WaitGroup wg;
  struct stopper {
    base::CancelFunc cancel;
    base::WaitGroup& wg;
    ~stopper() {
      cancel();
      wg.Wait();
    }
  } stop{cancel, wg};
  ASSERT_FALSE(t->reclaim(ctx, l2, wg));
  ASSERT_TRUE(eventually([&] { return clock.Started(500ms) == 1; }));
  srv.DropClient(l2->client);
  wg.Wait();
  EXPECT_EQ(srv.CallCount("session.own_block"), 1);
}

TEST_F(Repair, ACreationWithoutAnAnswerIsFoundOnTheRetry) {
  linkPtr l;
  auto t = running({mustSpec(Remote, "0:localhost:22")}, l);
  srv.ForgetClient(l->client);
  ASSERT_TRUE(srv.CloseBlock(t->forwards[0]->blockID()));
  auto l2 = again(*t, l, true);
  // The creation is carried out, but its answer is lost with the connection.
  srv.Script("session.new_block", Outcome{.kind = Outcome::kDropAfter});
  auto [retry, err] = t->ensureBlocks({}, *l2);
  EXPECT_TRUE(retry);
  EXPECT_EQ(t->lostCount(), 1);
  EXPECT_TRUE(t->forwards[0]->blockID().IsZero());
  auto l3 = again(*t, l2, false);
  ASSERT_TRUE(l3->control->Resumed());
  auto [retry2, err2] = t->ensureBlocks({}, *l3);
  EXPECT_FALSE(retry2);
  EXPECT_FALSE(err2);
  EXPECT_EQ(t->lostCount(), 0);
  EXPECT_EQ(logged("found the block that the server made without answering"), 1);
  ASSERT_EQ(srv.Blocks(sid).size(), 1u);
  EXPECT_EQ(srv.Blocks(sid)[0].id, t->forwards[0]->blockID());
  EXPECT_EQ(srv.Blocks(sid)[0].owner, l3->client);
}

TEST_F(Repair, ALateLostBlockIsClosedByTheWatcher) {
  linkPtr l;
  auto t = running({mustSpec(Remote, "0:localhost:22")}, l, nullptr);
  srv.ForgetClient(l->client);
  ASSERT_TRUE(srv.CloseBlock(t->forwards[0]->blockID()));
  auto l2 = again(*t, l, true);
  // The hung creation costs one limit; every other call must answer within
  // it, on a loaded machine too.
  t->cfg.RequestTimeout = 3s;
  srv.Script("session.new_block", Outcome{.kind = Outcome::kHang});
  auto [retry, err] = t->ensureBlocks({}, *l2);
  EXPECT_TRUE(retry);
  EXPECT_EQ(t->lostCount(), 1);
  // The retry makes another block; the lost one is not there yet.
  auto [retry2, err2] = t->ensureBlocks({}, *l2);
  EXPECT_FALSE(retry2);
  const api::BlockID made = t->forwards[0]->blockID();
  ASSERT_FALSE(made.IsZero());
  EXPECT_EQ(t->lostCount(), 1);
  t->setLink(l2);

  wakeSignal wake;
  TaskScope tasks;
  tasks.wg.Go([&] { t->watchLostBlocks(tasks.ctx(), wake); });
  // Now the server's first creation shows up, made for this client.
  blocks::tunnel::Info late = listenInfo("127.0.0.1:40999");
  const api::BlockID lost = leftBlock(late, l2->client);
  wake.wake();
  wake.wake();  // a second wake while one is pending is dropped
  ASSERT_TRUE(eventually([&] { return t->lostCount() == 0; }));
  EXPECT_FALSE(srv.FindBlock(lost));
  EXPECT_TRUE(srv.FindBlock(made));
  // The watcher counts the block closed just before it logs that.
  const std::string closed = "closed a block that the server made without answering, after making another";
  EXPECT_TRUE(eventually([&] { return logged(closed) >= 1; }));
  EXPECT_EQ(logged(closed), 1);
}

TEST_F(Repair, LostBlocksWaitWhileAForwardHasNone) {
  linkPtr l;
  auto t = running({mustSpec(Remote, "9000:localhost:22"), mustSpec(Remote, "9001:localhost:22")}, l);
  const api::BlockID lost = leftBlock(listenInfo("127.0.0.1:40999"), l->client);
  t->lostCreates = 1;
  {
    std::lock_guard g(t->forwards[1]->mu);
    t->forwards[1]->block = {};
  }
  srv.ClearCalls();
  {
    std::lock_guard g(t->blocksMu);
    t->closeLostBlocks({}, *l);
  }
  EXPECT_TRUE(srv.Calls().empty());
  EXPECT_TRUE(srv.FindBlock(lost));
}

TEST_F(Repair, FindLostBlock) {
  auto l = connect();
  ASSERT_TRUE(sdk::apiclient::SessionAttach({}, *l->control, sid).has_value());
  {
    // The server refused: nothing to look for.
    auto t = tunnel(l, {mustSpec(Remote, "0:localhost:22")});
    srv.ClearCalls();
    base::Error refused = base::WithCode(base::New("no"), "unavailable", 503);
    EXPECT_FALSE(t->findLostBlock({}, *l, *t->forwards[0], refused));
    EXPECT_TRUE(srv.Calls().empty());
  }
  {
    // Made without an answer: found by its owner at whatever port. The
    // search has one limit in all, so it must not be one a loaded machine
    // spends on the first look.
    auto t = tunnel(l, {mustSpec(Remote, "0:localhost:22")}, nullptr, 3s);
    srv.Script("session.new_block", Outcome{.kind = Outcome::kHangAfter});
    base::Error creation = t->createBlock({}, *l, *t->forwards[0]);
    ASSERT_TRUE(creation);
    EXPECT_TRUE(base::CodeOf(creation).empty());
    EXPECT_TRUE(t->findLostBlock({}, *l, *t->forwards[0], creation));
    EXPECT_EQ(logged("found the block that the server made without answering"), 1);
    EXPECT_FALSE(t->forwards[0]->needsAddr());
  }
}

TEST_F(Repair, FindLostBlockGivesUpAfterTheRequestTimeout) {
  CountingClock clock;
  auto l = connect();
  ASSERT_TRUE(sdk::apiclient::SessionAttach({}, *l->control, sid).has_value());
  auto t = tunnel(l, {mustSpec(Remote, "0:localhost:22")}, &clock, 1s);
  srv.ClearCalls();
  const base::Error creation = base::New("context deadline exceeded");
  std::atomic<bool> found{true};
  base::Signal done;
  TaskScope tasks;
  tasks.wg.Go([&] {
    found = t->findLostBlock(tasks.ctx(), *l, *t->forwards[0], creation);
    done.Close();
  });
  for (int poll = 1; poll <= 4; ++poll) {
    SCOPED_TRACE(poll);
    ASSERT_TRUE(eventually([&] { return clock.Started(250ms) == poll; }));
    clock.Advance(250ms);
  }
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(20)));
  EXPECT_FALSE(found);
  EXPECT_EQ(srv.CallCount("session.list_blocks"), 5);
  EXPECT_EQ(logged("the server did not answer, but it may have made the block anyway (jov forward ls lists it)"), 1);

  // A closed connection stops the search at once.
  srv.DropClient(l->client);
  ASSERT_TRUE(eventually([&] { return l->control->Done().IsClosed(); }));
  srv.ClearCalls();
  EXPECT_FALSE(t->findLostBlock({}, *l, *t->forwards[0], creation));
  EXPECT_EQ(logged("could not look for a lost block"), 1);
  EXPECT_EQ(logged("may have made the block anyway"), 2);
}

}  // namespace
}  // namespace internal::cli::tunnel
