// Held changes shared by several processes: two writers holding and
// delivering at once lose nothing, and a writer killed inside Update leaves
// the held file old or new, never partial.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "internal/home/hostlist.h"
#include "internal/home/hostlist_fake_test.h"

namespace internal::home {
namespace {

using testing::Rig;

std::string ChildRec(int child, int k, const std::string& pad = "") {
  return fmt::format(R"({{"id":"host:00000000-0000-4000-8000-{:06d}{:06d}","label":"c{}-{}","endpoints":["ssh://x"]{}}})",
                     child + 1, k, child, k, pad);
}

// Runs fn in a child process; the child's exit status is 0 when fn held.
pid_t Fork(const std::function<bool()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) _exit(fn() ? 0 : 1);
  return pid;
}

int Wait(pid_t pid) {
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

constexpr int kSteps = 40;

// One writer: holds kSteps additions of its own, and after some of them
// lists the hosts, which delivers what is held. It runs as this test
// binary started again (a forked copy of a process with client threads
// would have none), told what to do by JOV_TEST_WRITER="child seed".
TEST(HeldChangesAcrossProcesses, Writer) {
  const char* spec = std::getenv("JOV_TEST_WRITER");
  if (spec == nullptr) GTEST_SKIP() << "run by TwoWritersHoldingAndDeliveringLoseNothing";
  int child = 0;
  unsigned seed = 0;
  ASSERT_EQ(std::sscanf(spec, "%d %u", &child, &seed), 2);
  std::mt19937 rng(seed * 31 + child);
  HostsConfig cfg;
  cfg.Timeout = std::chrono::seconds(30);
  auto rec = Resolve();
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  auto dir = DataDir(*rec);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  auto cache = overlay::NewCache(*dir);
  for (int k = 0; k < kSteps; ++k) {
    auto e = hosts::DecodeEntry(ChildRec(child, k));
    ASSERT_TRUE(e.has_value());
    ASSERT_FALSE(cache->Update(overlay::HostsAddress(), [&](const overlay::Change& held)
                                                            -> base::Result<overlay::Change> {
      auto next = holdPut(held.Entries, held.Removals, *e);
      if (!next) return base::Unexpected(next.error());
      return overlay::Change{next->first, next->second};
    }));
    if (rng() % 3 == 0) {
      auto l = ListHosts(base::Background(), cfg);
      ASSERT_TRUE(l.has_value()) << l.error().message();
      ASSERT_FALSE(l->Delivery.Err) << l->Delivery.Err.message();
    }
  }
}

pid_t SpawnWriter(const Rig& rig, int child, unsigned seed) {
  std::vector<std::string> env = {"JOV_TEST_WRITER=" + std::to_string(child) + " " + std::to_string(seed),
                                  "ASAN_OPTIONS=detect_leaks=0", "PATH=/usr/bin:/bin"};
  for (const auto& [k, v] : rig.acct.vars) env.push_back(k + "=" + v);
  // The ThreadSanitizer build's reports go where the test's own go.
  if (const char* tsan = std::getenv("TSAN_OPTIONS")) env.push_back(std::string("TSAN_OPTIONS=") + tsan);
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=HeldChangesAcrossProcesses.Writer"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  EXPECT_EQ(::posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

TEST(HeldChangesAcrossProcesses, TwoWritersHoldingAndDeliveringLoseNothing) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Rig rig;
    MustList(rig);  // the home is known and reached
    std::vector<pid_t> kids;
    for (int child = 0; child < 2; ++child) kids.push_back(SpawnWriter(rig, child, seed));
    for (pid_t pid : kids) EXPECT_EQ(Wait(pid), 0);
    HostList last = MustList(rig);
    EXPECT_FALSE(last.Delivery.Err);
    EXPECT_FALSE(std::filesystem::exists(rig.heldFile()));
    std::set<std::string> want, got;
    for (int child = 0; child < 2; ++child) {
      for (int k = 0; k < kSteps; ++k) want.insert(ChildRec(child, k));
    }
    for (const auto& r : rig.home.records()) got.insert(r);
    EXPECT_EQ(got, want);
    EXPECT_EQ(last.Hosts.size(), want.size());
  }
}

TEST(HeldChangesAcrossProcesses, AWriterKilledInsideUpdateLeavesTheFileOldOrNew) {
  Rig rig;
  rig.homeDown();
  MustList(rig);
  const std::string pad = R"(,"pad":")" + std::string(256 << 10, 'p') + "\"";
  std::mt19937 rng(7);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = Fork([&] {
      auto cache = rig.cache();
      for (int k = 0;; ++k) {
        auto e = hosts::DecodeEntry(ChildRec(0, k % 1000, pad));
        (void)cache->Update(overlay::HostsAddress(), [&](const overlay::Change&) -> base::Result<overlay::Change> {
          return overlay::Change{{e->Raw}, {}};
        });
      }
      return true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 200));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(Wait(pid), 128 + SIGKILL);
    auto held = rig.cache()->Held(overlay::HostsAddress());
    ASSERT_TRUE(held.has_value()) << held.error().message();
    if (held->empty()) continue;  // killed before the first write
    ASSERT_EQ(held->Entries.size(), 1u);
    auto e = hosts::DecodeEntry(held->Entries[0].text);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_TRUE(e->Record.Label.starts_with("c0-"));
    // The lock died with the writer: this process can hold changes again.
    EXPECT_FALSE(rig.cache()->Update(overlay::HostsAddress(), [&](const overlay::Change& c) { return c; }));
  }
}

}  // namespace
}  // namespace internal::home
