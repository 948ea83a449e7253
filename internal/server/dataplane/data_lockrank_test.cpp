// The lock order of the registry, the listener set, the client streams and
// the data plane, as the rank checker sees it.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/server/dataplane/data_fixture.h"

namespace internal::server {
namespace {

using testing::DataPlane;

// Collects rank violations instead of aborting, for the test's lifetime.
class RankViolations {
 public:
  RankViolations() {
    // Handlers may be called from whichever thread takes a lock, hence the mutex around seen_.
    previous_ = base::lockrank::SetHandler([this](const std::string& m) {
      std::lock_guard l(mu_);
      seen_.push_back(m);
    });
  }
  // Puts the former handler back before the members go, because the installed one captures this.
  ~RankViolations() { base::lockrank::SetHandler(std::move(previous_)); }
  std::vector<std::string> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  void clear() {
    std::lock_guard l(mu_);
    seen_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
  base::lockrank::Handler previous_;
};

TEST(DataLockRanks, TheCheckerFlagsTheInvertedOrders) {
  if (!base::lockrank::kEnabled) GTEST_SKIP() << "the rank checker is compiled out";
  DataPlane p;
  auto c = p.connect();
  auto [s, b] = p.session(c.Stream());
  auto conn = p.hello(p.ticket(c.Stream(), s, b));
  ASSERT_TRUE(conn);
  struct Row {
    const char* name;
    std::function<void()> run;
    // Names of the lock being acquired and the one already held; both must appear in the report.
    std::string taken, held;
  };
  const Row rows[] = {
      {"a refusal built under the stream's lock",
       [&] { StreamTestAccess::withLocked(*c.Stream(), [&] { (void)c.Stream()->sessionAccessError(s->ID()); }); },
       "server.sessions.mu", "Stream.mu"},
      {"the output buffer under the authorizer's lock",
       [&] { DataTestAccess::withAuthorizerLocked(*p.auth, [&] { (void)DataTestAccess::buffered(**conn); }); },
       "backlog.Writer.mu", "dataAuthorizer.mu"},
      {"the random source under the authorizer's lock",
       [&] { DataTestAccess::withAuthorizerLocked(*p.auth, [&] { DataTestAccess::drawSecret(*p.auth); }); },
       "dataAuthorizer.randomMu", "dataAuthorizer.mu"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new collector for each row, made after the plane is set up, so the count of 1 covers just
    // this row's call.
    RankViolations v;
    // One thread takes the locks in the wrong order, so this is reported without a real deadlock.
    r.run();
    auto seen = v.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find(r.taken), std::string::npos) << seen[0];
    EXPECT_NE(seen[0].find(r.held), std::string::npos) << seen[0];
  }
}

// Races refusals against creates and moves, so the locks of both sides are taken while the other
// is at work.
TEST(DataLockRanks, RefusedDataConnectsRaceCreatesAndMovesCleanly) {
  DataPlane p;
  auto follower = p.connect();
  ASSERT_TRUE(follower.Stream()->attachAll("all"));  // receives every create and move under the registry's lock
  auto [s, b] = p.session();
  RankViolations v;
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::thread refuser([&] {
    while (!stop.load()) {
      auto out = follower.Stream()->dataConnect(base::Background(), {s->ID(), b, "terminal", ""});
      // Counts only the expected kind of refusal; other errors don't add to it.
      if (!out && base::As<StreamSessionNotAttachedError>(out.error())) refused++;
    }
  });
  std::thread creator([&] {
    for (int i = 0; i < 40; i++) {
      auto [made, blk] = p.session();
      if (made) (void)p.sessions->Move(made->ID(), s->ID());
    }
  });
  // The refuser is stopped after the creator has finished, so refusals run alongside all 40
  // rounds.
  creator.join();
  stop = true;
  refuser.join();
  // Without at least one refusal the empty list below would prove nothing.
  EXPECT_GT(refused.load(), 0);
  // front() is evaluated only if the check fails, when the list has an element.
  EXPECT_TRUE(v.seen().empty()) << v.seen().front();
}

}  // namespace
}  // namespace internal::server
