#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "base/sync/task.h"
#include "internal/cli/tunnel/enginetest.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apitypes/session_windows.h"
#include "sdk/apiclient/calls.h"

namespace internal::cli::tunnel {
namespace {

using namespace enginetest;
using tunneltest::Outcome;

class Blocks : public Engine {
 protected:
  base::Error t0attach(const linkPtr& l) {
    auto out = sdk::apiclient::SessionAttach({}, *l->control, sid);
    return out ? base::Error{} : out.error();
  }
};

std::string optionsOf(const std::string& args) {
  api::SessionNewBlockInput in;
  EXPECT_FALSE(base::json::Unmarshal(args, in));
  return in.Options.text;
}

TEST_F(Blocks, ServerRevisions) {
  const Spec agent = *AgentSpec("/tmp/agent.sock");
  const Spec localSock = mustSpec(Local, "5432:/var/run/db.sock");
  const Spec remoteSock = mustSpec(Remote, "~/in.sock:localhost:22");
  const Spec plain = mustSpec(Local, "8080:localhost:80");
  struct row {
    uint32_t revision;
    Spec spec;
    std::string want;
  };
  const std::vector<row> rows = {
      {28, agent,
       "the server is too old to forward an SSH agent to a session's terminals (it speaks API revision 28 and this "
       "needs 29)"},
      {27, agent,
       "the server is too old to forward an SSH agent to a session's terminals (it speaks API revision 27 and this "
       "needs 29)"},
      {27, localSock,
       "-L 127.0.0.1:5432:/var/run/db.sock: the server is too old to forward Unix sockets on its side (it speaks API "
       "revision 27 and this needs 28)"},
      {27, remoteSock,
       "-R ~/in.sock:localhost:22: the server is too old to forward Unix sockets on its side (it speaks API revision "
       "27 and this needs 28)"},
      {27, plain, ""},
      {28, localSock, ""},
      {29, agent, ""},
      {29, localSock, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.revision);
    SCOPED_TRACE(r.spec.String());
    srv.SetRevision(r.revision);
    auto l = connect();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->control->Revision().value(), r.revision);
    auto t = tunnel(l, {plain, r.spec});
    base::Error err = t->checkServerSockets(l->control->Revision());
    EXPECT_EQ(err ? err.message() : "", r.want);
  }
}

TEST_F(Blocks, CreateSendsTheFlavorOptionsAndLabel) {
  struct row {
    Spec spec;
    std::string addr;  // the forward's own address before the creation
    std::string flavor, options;
  };
  const std::vector<row> rows = {
      {mustSpec(Local, "8080:localhost:80"), "127.0.0.1:8080", "com.brindlewharf.tunnel.dial",
       R"({"host":"localhost","port":80,"client_address":"127.0.0.1:8080"})"},
      {mustSpec(Local, "0:/var/run/db.sock"), "", "com.brindlewharf.tunnel.dial", R"({"path":"/var/run/db.sock"})"},
      {mustSpec(Remote, "0.0.0.0:9000:localhost:22"), "", "com.brindlewharf.tunnel.listen",
       R"({"address":"0.0.0.0","port":9000,"client_target":"localhost:22"})"},
      {mustSpec(Remote, "0:[::1]:22"), "", "com.brindlewharf.tunnel.listen",
       R"({"address":"127.0.0.1","client_target":"[::1]:22"})"},
      {mustSpec(Remote, "~/in.sock:localhost:22"), "", "com.brindlewharf.tunnel.listen",
       R"({"path":"~/in.sock","client_target":"localhost:22"})"},
      {*AgentSpec("/tmp/agent.sock"), "", "com.brindlewharf.tunnel.listen",
       R"({"ssh_agent":true,"client_target":"/tmp/agent.sock"})"},
  };
  auto l = connect();
  for (const row& r : rows) {
    SCOPED_TRACE(r.spec.String());
    auto t = tunnel(l, {r.spec});
    forward& f = *t->forwards[0];
    f.addr = r.addr;
    ASSERT_FALSE(t->createBlock({}, *l, f));
    api::SessionNewBlockInput in;
    ASSERT_FALSE(base::json::Unmarshal(lastArgs("session.new_block"), in));
    EXPECT_EQ(in.Flavor, r.flavor);
    EXPECT_EQ(in.Options.text, r.options);
    EXPECT_EQ(in.Label.String(), "fwd " + r.spec.String());
    EXPECT_TRUE(in.IdempotencyKey.empty());
    ASSERT_FALSE(f.blockID().IsZero());
    auto b = srv.FindBlock(f.blockID());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->owner, l->client);
    // A Remote forward learns where its block listens; a Local one keeps its own address.
    if (r.spec.Direction.IsRemote()) {
      EXPECT_EQ(f.addr, b->info.Address);
      EXPECT_EQ(t->Addrs(), std::vector<std::string>{b->info.Address});
    } else {
      EXPECT_EQ(f.addr, r.addr);
    }
    EXPECT_EQ(srv.CloseBlock(f.blockID()), true);
  }
}

TEST_F(Blocks, RemotePortZeroTakesTheServersPort) {
  auto l = connect();
  auto t = tunnel(l, {mustSpec(Remote, "0:localhost:22"), mustSpec(Local, "8080:localhost:80")});
  t->forwards[1]->addr = "127.0.0.1:8080";
  ASSERT_FALSE(t->createBlock({}, *l, *t->forwards[0]));
  const std::string addr = srv.FindBlock(t->forwards[0]->blockID())->info.Address;
  EXPECT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  EXPECT_NE(addr, "127.0.0.1:0");
  EXPECT_EQ(t->Addrs(), (std::vector<std::string>{addr, "127.0.0.1:8080"}));
  EXPECT_EQ(logged("created a tunnel block"), 1);
}

TEST_F(Blocks, CreateFailuresKeepTheServersCode) {
  auto l = connect();
  {
    auto t = tunnel(l, {mustSpec(Local, "8080:localhost:80")});
    srv.Script("session.new_block", Outcome{.kind = Outcome::kError, .code = "unavailable", .message = "no", .status = 503});
    base::Error err = t->createBlock({}, *l, *t->forwards[0]);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with("creating the block for -L 127.0.0.1:8080:localhost:80: ")) << err.message();
    EXPECT_EQ(base::CodeOf(err), "unavailable");
    EXPECT_TRUE(t->forwards[0]->blockID().IsZero());
  }
  {
    // Another jov forward carries the session's agent already.
    auto other = connect("desk");
    ASSERT_FALSE(t0attach(other));
    auto first = tunnel(other, {*AgentSpec("/tmp/a.sock")});
    ASSERT_FALSE(first->createBlock({}, *other, *first->forwards[0]));
    auto t = tunnel(l, {*AgentSpec("/tmp/agent.sock")});
    base::Error err = t->createBlock({}, *l, *t->forwards[0]);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with(
        "the session already has a forwarded SSH agent, which another jov forward carries; jov forward ls shows it, "
        "and jov forward close stops it: "))
        << err.message();
    EXPECT_EQ(base::CodeOf(err), "conflict");

    // replaceAgent closes the other one and makes this forward's block.
    ASSERT_FALSE(t->replaceAgent({}, *l, *t->forwards[0]));
    EXPECT_FALSE(srv.FindBlock(first->forwards[0]->blockID()));
    EXPECT_TRUE(srv.FindBlock(t->forwards[0]->blockID()));
    EXPECT_EQ(logged("replaced the SSH agent forward the session already had"), 1);
    EXPECT_EQ(logged("client=desk"), 1);
    EXPECT_EQ(logged("state=active"), 1);
  }
}

// Answers a block's info that no forward can use: each fails the lookup,
// keeps the block, and leaves the address unknown for a later try.
TEST_F(Blocks, OddInfoAnswers) {
  struct row {
    std::string name;
    Outcome outcome;
    std::string want;
  };
  const std::vector<row> rows = {
      {"no address", Outcome{.kind = Outcome::kReply, .payload = R"({"flavor":"listen","connections":0})"},
       "the block reported no address"},
      {"does not decode", Outcome{.kind = Outcome::kReply, .payload = R"({"address":5})"}, "decoding"},
      {"not an object", Outcome{.kind = Outcome::kReply, .payload = R"("listen")"}, "decoding"},
      {"block gone", Outcome{.kind = Outcome::kError, .code = "not_found", .message = "no such block", .status = 404},
       "no such block"},
  };
  auto l = connect();
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto t = tunnel(l, {mustSpec(Remote, "0:localhost:22")});
    forward& f = *t->forwards[0];
    srv.Script("block.method", r.outcome);
    base::Error err = t->createBlock({}, *l, f);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with("asking the block for -R 127.0.0.1:0:localhost:22 where it listens: "))
        << err.message();
    EXPECT_NE(err.message().find(r.want), std::string::npos) << err.message();
    EXPECT_FALSE(f.blockID().IsZero());
    EXPECT_TRUE(f.needsAddr());
    // The next lookup gets a sound answer.
    ASSERT_FALSE(t->lookupAddr({}, *l, f));
    EXPECT_FALSE(f.needsAddr());
  }
}

TEST_F(Blocks, LookupKeepsTheAddressOfAReplacedBlock) {
  auto l = connect();
  auto t = tunnel(l, {mustSpec(Remote, "0:localhost:22")});
  forward& f = *t->forwards[0];
  srv.Script("block.method", Outcome{.kind = Outcome::kError, .code = "internal", .message = "busy", .status = 500});
  ASSERT_TRUE(t->createBlock({}, *l, f));
  ASSERT_TRUE(f.needsAddr());
  const api::BlockID other = api::NewBlockID();
  // While info runs, the forward moves to another block.
  srv.SetHook([&](const tunneltest::Call& c) -> std::optional<Outcome> {
    if (c.method == "block.method") {
      std::lock_guard g(f.mu);
      f.block = other;
    }
    return std::nullopt;
  });
  ASSERT_FALSE(t->lookupAddr({}, *l, f));
  srv.SetHook(nullptr);
  std::lock_guard g(f.mu);
  EXPECT_EQ(f.block, other);
  EXPECT_EQ(f.addr, "");
}

TEST_F(Blocks, OneOrphanWarningPerUnadoptedBlock) {
  auto l = connect();
  blocks::tunnel::Info listen{.Flavor = "listen", .Address = "0.0.0.0:9000", .ClientTarget = "localhost:22"};
  const api::BlockID adoptable = leftBlock(listen);
  const api::BlockID orphan1 = leftBlock(blocks::tunnel::Info{.Flavor = "dial", .Target = "db:5432"});
  const api::BlockID orphan2 = leftBlock(blocks::tunnel::Info{.Flavor = "listen", .Address = "127.0.0.1:7000"});
  auto desk = srv.AddClient(sid, "desk", "");
  leftBlock(blocks::tunnel::Info{.Flavor = "dial", .Target = "web:80"}, desk);  // carried
  tunneltest::Block terminal;
  terminal.session = sid;
  terminal.creator = "com.brindlewharf.terminal";
  srv.AddBlock(terminal);  // ownerless, but no forward

  auto t = tunnel(l, {mustSpec(Remote, "0.0.0.0:9000:localhost:22")});
  ASSERT_FALSE(t->reuseBlocks({}, *l, t->allForwards()));
  EXPECT_EQ(t->forwards[0]->blockID(), adoptable);
  t->warnOrphans({}, *l);
  EXPECT_EQ(logged("found a forward that nothing is carrying; close it with jov forward close"), 2);
  EXPECT_EQ(logged("block=" + orphan1.String()), 1);
  EXPECT_EQ(logged("block=" + orphan2.String()), 1);

  srv.Script("session.list_blocks", Outcome{.kind = Outcome::kError});
  t->warnOrphans({}, *l);
  EXPECT_EQ(logged("could not look for orphaned tunnel blocks"), 1);
}

TEST_F(Blocks, SetLinkWakesEveryWaiterAndKeepsTheLast) {
  auto l1 = connect();
  auto l2 = connect();
  auto t = tunnel(l1, {mustSpec(Local, "8080:localhost:80")});
  EXPECT_EQ(t->currentLink(), nullptr);

  constexpr int kWaiters = 4;
  std::atomic<int> woke{0};
  std::vector<linkPtr> got(kWaiters);
  base::WaitGroup wg;
  for (int i = 0; i < kWaiters; ++i) {
    wg.Go([&, i] {
      auto r = t->waitLink({});
      if (r) got[i] = *r;
      woke++;
    });
  }
  // Each waiter holds the signal it read; a set with none replaces it, and
  // the waiters look again and go on waiting.
  base::SignalView before;
  {
    std::lock_guard g(t->mu);
    before = t->linkChanged;
  }
  t->setLink(nullptr);
  EXPECT_TRUE(before.IsClosed());
  EXPECT_EQ(woke.load(), 0);
  t->setLink(l1);
  wg.Wait();
  for (const auto& g : got) EXPECT_EQ(g, l1);

  t->setLink(nullptr);
  EXPECT_EQ(t->currentLink(), nullptr);
  {
    std::lock_guard g(t->mu);
    EXPECT_EQ(t->last, l1);
  }
  auto [ctx, cancel] = base::WithCancel({});
  cancel(base::New("stopping"));
  auto r = t->waitLink(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stopping");

  t->setLink(l2);
  auto now = t->waitLink({});
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, l2);
  std::lock_guard g(t->mu);
  EXPECT_EQ(t->last, l2);
}

TEST_F(Blocks, StoppingTheLastForwardClosesAllStoppedOnce) {
  auto l = connect();
  auto t = tunnel(l, {mustSpec(Local, "8080:localhost:80"), mustSpec(Remote, "9000:localhost:22")});
  for (auto& f : t->forwards) f->block = api::NewBlockID();
  t->stop(*t->forwards[1]);
  EXPECT_FALSE(t->allStopped.IsClosed());
  EXPECT_TRUE(t->forwards[1]->isStopped());
  EXPECT_TRUE(t->forwards[1]->blockID().IsZero());
  t->stop(*t->forwards[0]);
  EXPECT_TRUE(t->allStopped.IsClosed());
  t->closeAllStoppedIfDone();  // once only; a second close is no event
  EXPECT_EQ(logged("the forward's block was closed on the server, so the forward stopped"), 2);
}

TEST_F(Blocks, UndoClosesBlocksEvenWhenInterrupted) {
  auto l = connect();
  auto t = tunnel(l, {mustSpec(Local, "8080:localhost:80"), mustSpec(Remote, "9000:localhost:22"),
                      mustSpec(Remote, "9001:localhost:22")});
  t->forwards[0]->addr = "127.0.0.1:8080";
  ASSERT_FALSE(t->createBlock({}, *l, *t->forwards[0]));
  ASSERT_FALSE(t->createBlock({}, *l, *t->forwards[1]));
  const api::BlockID gone = api::NewBlockID();
  t->forwards[2]->block = gone;  // closed meanwhile
  auto [ctx, cancel] = base::WithCancel({});
  cancel();
  t->undo(ctx, *l);
  EXPECT_TRUE(srv.Blocks(sid).empty());
  // The block already gone is warned about; the forwards keep their IDs.
  EXPECT_EQ(logged("could not close a tunnel block"), 1);
  EXPECT_EQ(logged("block=" + gone.String()), 1);
  EXPECT_FALSE(t->forwards[0]->blockID().IsZero());

  // A session that is gone leaves nothing to warn about.
  auto t2 = tunnel(l, {mustSpec(Local, "8081:localhost:80")});
  t2->forwards[0]->addr = "127.0.0.1:8081";
  ASSERT_FALSE(t2->createBlock({}, *l, *t2->forwards[0]));
  srv.DestroySession(sid);
  t2->undo({}, *l);
  EXPECT_EQ(logged("could not close a tunnel block"), 1);
}

TEST_F(Blocks, StartErrorsOfAGoneSession) {
  auto l = connect();
  auto t = tunnel(l, {mustSpec(Local, "8080:localhost:80")});
  const base::Error plain = base::New("something else");

  EXPECT_EQ(t->mapStartError({}, *l, plain), plain);  // the session exists

  auto [done, cancel] = base::WithCancel({});
  cancel();
  srv.DestroySession(sid);
  EXPECT_EQ(t->mapStartError(done, *l, plain), plain);  // no check after the end

  base::Error mapped = t->mapStartError({}, *l, plain);
  EXPECT_EQ(mapped.message(), "the session is gone");
  EXPECT_TRUE(base::Is(mapped, apiclient::ErrSessionGone));
  EXPECT_NE(base::As<sessionGoneError>(mapped), nullptr);

  base::Error attached = t->attach({}, *l);
  ASSERT_TRUE(attached);
  EXPECT_TRUE(attached.message().starts_with("attaching to the session: ")) << attached.message();
  EXPECT_TRUE(base::Is(attached, apiclient::ErrSessionGone));
  base::Error wrapped = t->mapStartError({}, *l, attached);
  EXPECT_EQ(wrapped.message(), "the session is gone");
  ASSERT_EQ(wrapped.causes().size(), 1u);
  EXPECT_EQ(wrapped.causes()[0], attached);
}

TEST(SessionGone, TextCauseAndIdentity) {
  EXPECT_EQ(errSessionGone.message(), "the session is gone");
  EXPECT_TRUE(errSessionGone.causes().empty());
  EXPECT_TRUE(base::Is(errSessionGone, sdk::apiclient::ErrSessionGone));
  base::Error other = newSessionGoneError({});
  EXPECT_NE(other, errSessionGone);  // the shared one is told by identity
  EXPECT_TRUE(base::Is(other, sdk::apiclient::ErrSessionGone));
  const base::Error cause = base::New("listing: session not found");
  base::Error wrapped = newSessionGoneError(cause);
  EXPECT_EQ(wrapped.message(), "the session is gone");
  EXPECT_TRUE(base::Is(wrapped, cause));
}

TEST_F(Blocks, ForwardingRecords) {
  auto l = connect();
  auto t = tunnel(l, {mustSpec(Remote, "9000:localhost:22"), mustSpec(Local, "8080:localhost:80")});
  t->forwards[0]->addr = "127.0.0.1:9000";
  t->forwards[1]->addr = "127.0.0.1:8080";
  t->logForward(*t->forwards[0]);
  t->logForward(*t->forwards[1]);
  EXPECT_EQ(logged("INFO forwarding listen=127.0.0.1:9000 on=srv to=localhost:22"), 1);
  EXPECT_EQ(logged("INFO forwarding listen=127.0.0.1:8080 to=localhost:80 via=srv"), 1);
}

}  // namespace
}  // namespace internal::cli::tunnel
