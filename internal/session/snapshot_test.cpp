#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "internal/session/test_helpers.h"

namespace internal::session {
namespace {

using namespace testing;

// A factory nobody writes through: the fakes only note that they ran.
struct NullFS final : ::sdk::fsx::CreateFS {
  base::Result<std::unique_ptr<::sdk::fsx::WritableFile>> Create(std::string_view) override {
    return base::Unexpected(base::New("not writable"));
  }
};

std::shared_ptr<::sdk::fsx::CreateFS> nullFS() { return std::make_shared<NullFS>(); }

// Waits, within a real-time bound, for pred; the tests assert on order,
// never on how long anything took.
template <class P>
bool eventually(P pred, int tries = 2000) {
  for (int i = 0; i < tries; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// Gives something that must not happen a short chance to happen.
template <class P>
void briefly(P pred) {
  (void)eventually(pred, 50);
}

TEST(Snapshots, GateOrdersCallsAroundTheSnapshot) {
  std::atomic<bool> inSnapshot{false};
  std::atomic<bool> overlap{false};
  std::atomic<int> calls{0};
  st::FakeBlockConfig cfg;
  Fixture* fp = nullptr;
  BlockID id;
  base::Signal secondTried;
  std::thread second;
  cfg.snapshot = [&](const base::Context&, ::sdk::fsx::CreateFS&) -> base::Error {
    inSnapshot = true;
    // A call that arrives now must wait for the snapshot to end.
    second = std::thread([&] {
      secondTried.Close();
      (void)fp->s->withBlockOrQueue(base::Background(), nullptr, [&](Block&) {
        if (inSnapshot) overlap = true;
        ++calls;
      }, id);
    });
    secondTried.Wait();
    briefly([&] { return calls.load() > 0; });  // it would run now if the gate leaked
    inSnapshot = false;
    return {};
  };
  Fixture f(cfg);
  fp = &f;
  id = f.newBlock();
  auto b = f.s->GetBlock(id);

  base::Signal inside, letGo;
  std::thread first([&] {
    (void)f.s->withBlockOrQueue(base::Background(), nullptr, [&](Block&) {
      inside.Close();
      letGo.Wait();
      if (inSnapshot) overlap = true;
    }, id);
  });
  inside.Wait();
  base::Error snapErr = base::New("unset");
  std::thread snap([&] { snapErr = b->Snapshot(base::Background(), nullFS()); });
  // The snapshot waits for the call inside to drain before it runs.
  ASSERT_TRUE(eventually([&] { return SessionTestAccess::SnapshotWaiting(*b); }));
  EXPECT_FALSE(inSnapshot);
  letGo.Close();
  first.join();
  snap.join();
  second.join();
  EXPECT_FALSE(snapErr) << msg(snapErr);
  EXPECT_FALSE(overlap);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(b->callsInFlight(), 0);
}

TEST(Snapshots, AbandonedSnapshotHoldsTheNextOneOnly) {
  base::Signal release;
  std::atomic<int> runs{0};
  st::FakeBlockConfig cfg;
  cfg.snapshot = [&](const base::Context&, ::sdk::fsx::CreateFS& fs) -> base::Error {
    if (++runs == 1) release.Wait();  // ignores its token
    (void)fs.Create("state");          // the factory outlives the abandoning caller
    return {};
  };
  Fixture f(cfg);
  BlockID id = f.newBlock();
  auto b = f.s->GetBlock(id);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([&, cancel = cancel] {
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    cancel();
  });
  base::Error err = b->Snapshot(ctx, nullFS());
  canceller.join();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << msg(err);

  // The gate ended: calls go on while the old task still runs.
  bool ran = false;
  EXPECT_FALSE(f.s->withBlockOrQueue(base::Background(), nullptr, [&](Block&) { ran = true; }, id));
  EXPECT_TRUE(ran);

  auto [ctx2, cancel2] = base::WithTimeout(base::Background(), 200ms);
  err = b->Snapshot(ctx2, nullFS());
  EXPECT_EQ(msg(err), "the block's previous snapshot has not returned: " + id.String() + ": context deadline exceeded");
  EXPECT_TRUE(base::Is(err, ErrSnapshotPending));
  EXPECT_EQ(runs, 1);

  release.Close();
  EXPECT_FALSE(b->Snapshot(base::Background(), nullFS()));
  EXPECT_EQ(runs, 2);
}

TEST(Snapshots, ThrowingSnapshotIsAPanicAndTheBlockStaysUsable) {
  std::atomic<int> runs{0};
  st::FakeBlockConfig cfg;
  cfg.snapshot = [&](const base::Context&, ::sdk::fsx::CreateFS&) -> base::Error {
    if (++runs == 1) throw std::runtime_error("disk on fire");
    return {};
  };
  Fixture f(cfg);
  BlockID id = f.newBlock();
  auto b = f.s->GetBlock(id);
  base::Error err = b->Snapshot(base::Background(), nullFS());
  const auto* p = base::As<PanicError>(err);
  ASSERT_NE(p, nullptr) << msg(err);
  EXPECT_EQ(err.message(), "panic: disk on fire");
  EXPECT_FALSE(p->Stack.empty());
  EXPECT_FALSE(b->Snapshot(base::Background(), nullFS()));
  bool ran = false;
  EXPECT_FALSE(f.s->withBlockOrQueue(base::Background(), nullptr, [&](Block&) { ran = true; }, id));
  EXPECT_TRUE(ran);
}

TEST(Snapshots, RefusalsAndCloseWaitsForTheSnapshot) {
  base::Signal entered, release;
  st::FakeBlockConfig cfg;
  cfg.snapshot = [&](const base::Context&, ::sdk::fsx::CreateFS&) -> base::Error {
    entered.Close();
    release.Wait();
    return {};
  };
  Fixture f(cfg);
  BlockID id = f.newBlock();
  auto b = f.s->GetBlock(id);

  auto [done, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_TRUE(base::Is(b->Snapshot(done, nullFS()), base::ErrCanceled));

  std::thread snap([&] { EXPECT_FALSE(b->Snapshot(base::Background(), nullFS())); });
  entered.Wait();
  std::thread closer([&] { EXPECT_TRUE(f.s->CloseBlock(id)); });
  // The block's Close waits for the snapshot writing its state.
  briefly([&] { return f.impl(0)->closes() > 0; });
  EXPECT_EQ(f.impl(0)->closes(), 0);
  release.Close();
  snap.join();
  closer.join();
  EXPECT_TRUE(f.impl(0)->WaitClosed());

  base::Error err = b->Snapshot(base::Background(), nullFS());
  EXPECT_EQ(msg(err), "block not found: " + id.String());
}

}  // namespace
}  // namespace internal::session
