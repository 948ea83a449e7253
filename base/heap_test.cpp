#include "base/heap.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

// The process's resident bytes, from /proc.
size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A server calls it on a task of its own: what it takes it gives back, the
// pages it touched do not stay resident, and the thread's heap still serves.
TEST(PrepareThreadHeap, GivesBackWhatItTookAndLeavesTheHeapUsable) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator has no glibc arenas to prepare or count";
#endif
  constexpr size_t kBytes = 16u << 20;
  size_t held = 0, resident = 0;
  bool usable = false;
  std::thread([&] {
    // The thread's arena exists before the measurement starts.
    std::free(std::malloc(64));
    const size_t heldBefore = mallinfo2().uordblks;
    const size_t residentBefore = residentBytes();
    PrepareThreadHeap(kBytes, 128 * 1024);
    const size_t heldAfter = mallinfo2().uordblks;
    const size_t residentAfter = residentBytes();
    held = heldAfter > heldBefore ? heldAfter - heldBefore : 0;
    resident = residentAfter > residentBefore ? residentAfter - residentBefore : 0;
    std::vector<char*> blocks;
    for (int i = 0; i < 1000; i++) {
      char* p = static_cast<char*>(std::malloc(1000));
      if (p == nullptr) break;
      p[0] = 'x';
      p[999] = 'y';
      blocks.push_back(p);
    }
    usable = blocks.size() == 1000;
    for (char* p : blocks) std::free(p);
  }).join();
  EXPECT_LT(held, size_t{1} << 20);
  EXPECT_LT(resident, size_t{4} << 20);
  EXPECT_TRUE(usable);
}

}  // namespace
}  // namespace base
