// Random schedules of reconnections, lost creations and failed takes against
// the in-memory server: once a schedule settles, every running forward holds
// exactly one block of its own, no block of the tunnel is left over, no lost
// creation is still counted, and no lock was taken out of rank.
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/sync/rwmutex.h"
#include "internal/cli/tunnel/enginetest.h"
#include "base/json/json.h"
#include "base/net/addrport.h"
#include "sdk/apiclient/calls.h"
#include "sdk/apitypes/session_windows.h"

namespace internal::cli::tunnel {
namespace {

using namespace enginetest;
using tunneltest::Outcome;

class Property : public Engine {
 protected:
  // A creation the server carries out only later, after its caller's
  // connection dropped: the block appears ownerless, last owned by that caller.
  struct late {
    blocks::tunnel::Info info;
    api::ClientID maker;
  };

  std::mt19937 rng;
  std::unique_ptr<Tunnel> t;
  linkPtr l;
  std::vector<late> pending;
  bool dropNextCreate = false;
  uint16_t nextPort = 45000;

  bool chance(int percent) { return int(rng() % 100) < percent; }

  void SetUp() override {
    // A creation whose connection drops before the server carries it out;
    // a fixed port cannot be bound twice, so those are left alone.
    srv.SetHook([this](const tunneltest::Call& c) -> std::optional<Outcome> {
      if (c.method != "session.new_block" || !dropNextCreate) return std::nullopt;
      api::SessionNewBlockInput in;
      if (base::json::Unmarshal(c.args, in)) return std::nullopt;
      blocks::tunnel::Info info;
      if (in.Flavor == kListenFlavor) {
        blocks::tunnel::ListenOptions o;
        if (base::json::Unmarshal(in.Options.text, o) || o.Port != 0) return std::nullopt;
        info = blocks::tunnel::Info{.Flavor = "listen",
                                    .Address = base::JoinHostPort(o.Address, nextPort++),
                                    .ClientTarget = o.ClientTarget};
      } else {
        blocks::tunnel::DialOptions o;
        if (base::json::Unmarshal(in.Options.text, o)) return std::nullopt;
        info = blocks::tunnel::Info{
            .Flavor = "dial", .Target = base::JoinHostPort(o.Host, o.Port), .ClientAddress = o.ClientAddress};
      }
      dropNextCreate = false;
      pending.push_back(late{info, c.client});
      return Outcome{.kind = Outcome::kDropBefore};
    });
  }
  void TearDown() override { srv.SetHook(nullptr); }

  void materialize(const late& m) {
    leftBlock(m.info, {}, m.maker);
    // Its block_created wakes the watcher.
    watcherPass();
  }

  void watcherPass() {
    linkPtr cur = t->currentLink();
    if (cur == nullptr || cur->control->Done().IsClosed()) return;
    std::lock_guard g(t->blocksMu);
    t->closeLostBlocks({}, *cur);
  }

  void reconnect(bool resume) {
    t->setLink(nullptr);
    if (!resume) {
      srv.ForgetClient(l->client);
    } else {
      srv.DropClient(l->client);
    }
    // Sometimes another client closes a block while the connection is down,
    // or the server restarted and every block went with it.
    if (!resume && chance(30)) {
      for (const auto& f : t->forwards) {
        const api::BlockID b = f->blockID();
        if (!b.IsZero()) srv.CloseBlock(b);
      }
    } else if (chance(40)) {
      const size_t i = rng() % t->forwards.size();
      const api::BlockID b = t->forwards[i]->blockID();
      if (!b.IsZero()) srv.CloseBlock(b);
    }
    if (chance(60)) scriptFaults();
    linkPtr next = Engine::reconnect(l);
    ASSERT_NE(next, nullptr);
    ASSERT_EQ(next->control->Resumed(), resume);
    t->addClient(next->client);
    if (!resume) {
      ASSERT_FALSE(t->attach({}, *next));
    }
    l = next;
  }

  // Faults that the next passes meet.
  void scriptFaults() {
    if (chance(50)) srv.Script("session.own_block", Outcome{.kind = Outcome::kError, .code = "internal"});
    switch (rng() % 3) {
      case 0:
        srv.Script("session.new_block", Outcome{.kind = Outcome::kDropAfter});
        break;
      case 1:
        dropNextCreate = true;
        break;
      default:
        srv.Script("session.new_block", Outcome{.kind = Outcome::kError, .code = "unavailable", .status = 503});
        break;
    }
  }

  // One repair pass as reclaim or the repair task runs it; a connection
  // that dropped under it is reopened first, resumed. True while the
  // repair is not done.
  bool pass() {
    if (l->control->Done().IsClosed() || !srv.FindClient(l->client) || srv.FindClient(l->client)->conn == 0) {
      reconnect(true);
      if (HasFatalFailure()) return false;
    }
    auto [retry, err] = t->ensureBlocks({}, *l);
    EXPECT_NE(err, errSessionGone);
    const bool dropped = srv.FindClient(l->client)->conn == 0;
    if (!dropped) t->setLink(l);
    return retry || dropped;
  }
};

TEST_F(Property, SchedulesSettleToOneBlockPerForward) {
  std::mutex violationsMu;
  std::vector<std::string> violations;
  auto previous = base::lockrank::SetHandler([&](const std::string& m) {
    std::lock_guard g(violationsMu);
    violations.push_back(m);
  });

  for (uint32_t seed = 1; seed <= 80; ++seed) {
    SCOPED_TRACE(seed);
    rng.seed(seed);
    pending.clear();
    dropNextCreate = false;
    srv.ClearScripts();
    srv.DestroySession(sid);
    sid = srv.AddSession();

    const std::vector<std::string> pool = {"R 0:localhost:22", "R 0.0.0.0:" + std::to_string(9100 + seed) + ":localhost:22",
                                           "L 0:localhost:80", "R [::]:0:web:8080"};
    std::vector<Spec> specs;
    const size_t n = 1 + rng() % 3;
    for (size_t i = 0; i < n; ++i) {
      const std::string& p = pool[rng() % pool.size()];
      // A fixed port is bound once per session.
      if (p.find(":9") != std::string::npos &&
          std::any_of(specs.begin(), specs.end(), [](const Spec& s) { return s.Listen.Port() != 0; })) {
        continue;
      }
      specs.push_back(mustSpec(p[0] == 'R' ? Remote : Local, p.substr(2)));
    }
    l = connect("laptop");
    ASSERT_NE(l, nullptr);
    ASSERT_TRUE(sdk::apiclient::SessionAttach({}, *l->control, sid).has_value());
    t = tunnel(l, specs);
    for (size_t i = 0; i < t->forwards.size(); ++i) {
      if (!t->forwards[i]->spec.Direction.IsRemote()) t->forwards[i]->addr = "127.0.0.1:" + std::to_string(20000 + i);
      ASSERT_FALSE(t->createBlock({}, *l, *t->forwards[i]));
    }
    t->setLink(l);

    const int steps = 3 + int(rng() % 6);
    for (int s = 0; s < steps; ++s) {
      switch (rng() % 4) {
        case 0:
          reconnect(true);
          break;
        case 1:
          reconnect(false);
          break;
        case 2:
          scriptFaults();
          break;
        default:
          if (!pending.empty()) {
            const size_t i = rng() % pending.size();
            materialize(pending[i]);
            pending.erase(pending.begin() + long(i));
          }
          break;
      }
      ASSERT_FALSE(HasFatalFailure());
      for (int p = 0; p < 3 && pass(); ++p) {
        ASSERT_FALSE(HasFatalFailure());
      }
    }

    // Settle: the server finishes every creation; the repair goes on until
    // it asks for nothing more, and the watcher sees the last block_created.
    dropNextCreate = false;
    bool settled = false;
    for (int p = 0; p < 30 && !settled; ++p) {
      for (const late& m : pending) materialize(m);
      pending.clear();
      const bool retry = pass();
      ASSERT_FALSE(HasFatalFailure());
      if (!retry && pending.empty()) {
        watcherPass();
        settled = t->lostCount() == 0;
      }
    }
    EXPECT_TRUE(settled);

    std::set<api::BlockID> held;
    for (const auto& f : t->forwards) {
      if (f->isStopped()) continue;
      const api::BlockID b = f->blockID();
      ASSERT_FALSE(b.IsZero()) << f->spec.String();
      EXPECT_TRUE(held.insert(b).second) << "two forwards hold " << b.String();
      auto got = srv.FindBlock(b);
      ASSERT_TRUE(got) << f->spec.String();
      EXPECT_EQ(got->owner, l->client) << f->spec.String();
    }
    for (const tunneltest::Block& b : srv.Blocks(sid)) {
      const api::ClientID who = b.owner.IsZero() ? b.info.LastOwner : b.owner;
      const bool ours = t->clients.contains(who);
      EXPECT_TRUE(!ours || held.contains(b.id)) << "left over: " << b.id.String() << " " << b.info.Address;
      EXPECT_FALSE(b.owner.IsZero()) << "ownerless: " << b.id.String();
    }
    EXPECT_EQ(t->lostCount(), 0);
    srv.ForgetClient(l->client);
    t.reset();
    controls.clear();
  }
  base::lockrank::SetHandler(previous);
  EXPECT_TRUE(violations.empty()) << violations.front();
  // The schedules reached every path that keeps one block per forward.
  for (const char* path : {"found the block that the server made without answering",
                           "closed a block that the server made without answering, after making another",
                           "made the block again", "took back the block", "could not take back the block",
                           "could not make the block again", "so the forward stopped"}) {
    EXPECT_GT(logged(path), 0) << path;
  }
}

TEST(LockRanks, TheCheckerRefusesNesting) {
  if (!base::lockrank::kEnabled) GTEST_SKIP() << "the checker is compiled out";
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "it takes locks in a cycle on purpose, which ThreadSanitizer reports as the deadlock it could be";
#endif
  std::vector<std::string> seen;
  auto previous = base::lockrank::SetHandler([&](const std::string& m) { seen.push_back(m); });
  {
    tunneltest::FakeServer srv;
    Tunnel t(Config{}, nullptr);
    t.forwards.push_back(std::make_unique<forward>(Spec{}));
    {
      std::lock_guard a(t.blocksMu);
      std::lock_guard b(t.mu);  // in order
    }
    EXPECT_TRUE(seen.empty());
    {
      std::lock_guard a(t.mu);
      std::lock_guard b(t.forwards[0]->mu);  // never one inside the other
    }
    EXPECT_EQ(seen.size(), 1u);
    {
      std::lock_guard a(t.forwards[0]->mu);
      std::lock_guard b(t.blocksMu);  // blocksMu comes first
    }
    EXPECT_EQ(seen.size(), 2u);
  }
  base::lockrank::SetHandler(previous);
}

}  // namespace
}  // namespace internal::cli::tunnel
