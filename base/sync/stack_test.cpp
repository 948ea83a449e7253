#include "base/sync/stack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/task.h"

namespace {

// Dirties depth frames of about a KiB each; returns a sum that depends on
// every frame, so none is optimised away.
__attribute__((noinline)) uint64_t Deep(int depth) {
  volatile char pad[1024];
  std::memset(const_cast<char*>(pad), depth & 0x7f, sizeof pad);
  if (depth == 0) return pad[7];
  return pad[depth % sizeof pad] + Deep(depth - 1);
}

// How many of the n pages below (and not including) the page of addr are
// resident.
size_t ResidentBelow(uintptr_t addr, size_t n) {
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const uintptr_t top = addr & ~(page - 1);
  std::vector<unsigned char> vec(n);
  if (::mincore(reinterpret_cast<void*>(top - n * page), n * page, vec.data()) != 0) return SIZE_MAX;
  size_t resident = 0;
  for (unsigned char v : vec) resident += v & 1;
  return resident;
}

TEST(ReleaseUnusedStack, PagesBelowTheFrameGoAndComeBackZeroedWhenUsed) {
  struct Seen {
    uint64_t first = 0, again = 0;
    size_t before = 0, after = 0;
  };
  std::promise<Seen> done;
  base::Go([&] {
    Seen s;
    char here;
    const uintptr_t at = reinterpret_cast<uintptr_t>(&here);
    s.first = Deep(128);  // 128 KiB of this thread's stack touched
    // Pages two and more below this frame: the one under it stays, as the
    // call's own frame lies there.
    s.before = ResidentBelow(at - 2 * 4096, 64);
    base::ReleaseUnusedStack();
    s.after = ResidentBelow(at - 2 * 4096, 64);
    s.again = Deep(128);
    done.set_value(s);
  });
  Seen s = done.get_future().get();
  // Sanitized builds lay frames out their own way: some pages are enough.
  EXPECT_GE(s.before, 16u) << "the deep calls left few pages resident";
  EXPECT_EQ(s.after, 0u) << "pages below the frame stayed";
  EXPECT_EQ(s.again, s.first) << "the stack works as before once released";
}

// A pool thread that ran a deep task and then waits for the next one gives
// the task's stack pages back, and runs tasks as before afterwards.
TEST(ReleaseUnusedStack, AnIdlePoolThreadGivesBackWhatItsTaskTouched) {
  struct Seen {
    uintptr_t at = 0;
    uint64_t sum = 0;
    size_t resident = 0;
  };
  auto deep = [] {
    std::promise<Seen> done;
    base::Go([&] {
      Seen s;
      char here;
      s.at = reinterpret_cast<uintptr_t>(&here);
      s.sum = Deep(128);
      // Well below the frames the idle thread's own wait uses.
      s.resident = ResidentBelow(s.at - 4 * 4096, 64);
      done.set_value(s);
    });
    return done.get_future().get();
  };
  const Seen first = deep();
  EXPECT_GE(first.resident, 16u) << "the deep calls left few pages resident";
  // The thread is idle now, and stays so: nothing else runs in the pool.
  size_t resident = SIZE_MAX;
  for (int i = 0; i < 100 && resident != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    resident = ResidentBelow(first.at - 4 * 4096, 64);
  }
  EXPECT_EQ(resident, 0u) << "the idle thread kept its task's stack";
  const Seen again = deep();
  EXPECT_EQ(again.sum, first.sum) << "the stack works as before once released";
}

TEST(ReleaseUnusedStack, DoesNothingOnTheMainThread) {
  // The main thread's bounds are not known for sure; the call must return
  // and leave the stack usable.
  if (::gettid() != ::getpid()) GTEST_SKIP() << "not on the main thread";
  const uint64_t first = Deep(64);
  base::ReleaseUnusedStack();
  EXPECT_EQ(Deep(64), first);
}

}  // namespace
