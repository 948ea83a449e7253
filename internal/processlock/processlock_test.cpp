/*
 * Exercises Acquire and Close on a lock file in a temporary directory. Threads of one process
 * compete for the lock, which works because it belongs to the open file and not to the process.
 * The other tests cover cancelling a wait, a child started while the lock is held, and closing a
 * Lock that has no file.
 */
#include "internal/processlock/processlock.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/exec/exec.h"
#include "base/fs/files.h"

namespace internal::processlock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "plock-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    // "sub" does not exist yet, so the first Acquire has to create it.
    path_ = dir_ + "/sub/start.lock";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_, path_;
};

TEST_F(LockTest, SecondAcquireWaitsForTheFirst) {
  auto first = Acquire(base::Background(), path_, 1ms);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(fs::status(dir_ + "/sub").permissions() & fs::perms::all, fs::perms::owner_all);

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto second = Acquire(base::Background(), path_, 1ms);
    ASSERT_TRUE(second.has_value());
    got = true;
  });
  // Long enough for several tries at the 1ms interval, so a lock that failed to exclude would show
  // up in got.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got.load());  // still excluded within this process
  // Has to come before the join: the waiter's context never ends, so it would retry for ever while
  // the lock is held.
  EXPECT_FALSE(first->Close());
  waiter.join();
  EXPECT_TRUE(got.load());
}

TEST_F(LockTest, CancelReturnsTheContextErrorAndClosesTheFile) {
  auto held = Acquire(base::Background(), path_, 1ms);
  ASSERT_TRUE(held.has_value());
  auto c = base::WithCancel(base::Background());
  // open returns the lowest free descriptor number, so getting the same number before and after
  // shows that none was left open between.
  int before = ::open("/dev/null", O_RDONLY);
  ::close(before);
  std::thread cancel([&] {
    std::this_thread::sleep_for(10ms);
    c.cancel();
  });
  auto r = Acquire(c.ctx, path_, 1ms);
  cancel.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), c.ctx.Err());
  int after = ::open("/dev/null", O_RDONLY);
  ::close(after);
  EXPECT_EQ(after, before);  // the lock file's descriptor was closed
}

TEST_F(LockTest, AChildNeverHoldsTheLock) {
  auto held = Acquire(base::Background(), path_, 1ms);
  ASSERT_TRUE(held.has_value());
  // The child outlives the release; had it inherited the descriptor it
  // would keep the lock.
  base::Cmd child = base::Command("/bin/sleep", {"2"});
  ASSERT_FALSE(child.Start());
  EXPECT_FALSE(held->Close());
  auto again = Acquire(base::Background(), path_, 1ms);
  EXPECT_TRUE(again.has_value());
  (void)child.process->Kill();
  (void)child.Wait();
}

TEST(LockCloseTest, WithoutAFile) { EXPECT_EQ(Lock().Close().message(), "invalid argument"); }

}  // namespace
}  // namespace internal::processlock
