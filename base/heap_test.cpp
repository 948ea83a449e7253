#include "base/heap.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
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
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator has no glibc arenas to prepare or count";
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

// A terminal's rows are megabytes of small blocks that one thread took and
// whichever thread seals or closes it frees. Once freed and released, they
// are not resident any more, whatever order they were freed in: freed
// oldest first, the last blocks freed reach the top of the thread's heap,
// which glibc's own settings kept whole however often the heap was trimmed.
// The settings are the process's own, so each case runs in a child.
TEST(ReturnFreedHeapTops, SmallBlocksAThreadFreedGoBackInAnyOrder) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator has no glibc heaps to return";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr size_t kBlocks = 40000;  // about 4.5 MiB of 100-byte blocks
  struct Case {
    const char* name;
    size_t (*nth)(size_t i);  // the index of the i-th block freed
  };
  const Case cases[] = {
      {"oldest first", [](size_t i) { return i; }},
      {"newest first", [](size_t i) { return kBlocks - 1 - i; }},
      {"every other, then the rest", [](size_t i) { return i < kBlocks / 2 ? 2 * i : 2 * (i - kBlocks / 2) + 1; }},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          ReturnFreedHeapTops();
          size_t kept = 0;
          std::thread([&] {
            std::free(std::malloc(64));  // the thread's heap exists before the measurement
            std::vector<void*> blocks(kBlocks);
            const size_t before = residentBytes();
            for (void*& p : blocks) {
              p = std::malloc(100);
              std::memset(p, 1, 100);
            }
            for (size_t i = 0; i < kBlocks; ++i) std::free(blocks[c.nth(i)]);
            ReleaseFreedMemory();
            const size_t after = residentBytes();
            kept = after > before ? after - before : 0;
          }).join();
          std::fprintf(stderr, "kept %zu KiB\n", kept >> 10);
          std::_Exit(kept < (size_t{1} << 20) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

// A heap block of 64 KiB or more freed last at the top of a thread's heap
// is given back at once, not kept there until 128 KiB are free. The heap's
// own count of the bytes it holds from the system tells, exactly.
TEST(ReturnFreedHeapTops, ABufferFreedLastAtAThreadHeapsTopGoesBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator has no glibc heaps to return";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::unsetenv("MALLOC_TRIM_THRESHOLD_");
        ReturnFreedHeapTops();
        MapLargeAllocations(128 * 1024);
        size_t grew = 0;
        size_t kept = 0;
        std::thread([&] {
          // Small blocks until the thread's heap grows: its top is then
          // nearly empty, and with the buffer freed holds under 128 KiB.
          std::vector<void*> small;
          small.push_back(std::malloc(1000));
          const size_t start = mallinfo2().arena;
          while (mallinfo2().arena == start) small.push_back(std::malloc(1000));
          const size_t before = mallinfo2().arena;
          constexpr size_t kBuffer = 100 * 1024;
          char* p = static_cast<char*>(std::malloc(kBuffer));
          std::memset(p, 1, kBuffer);
          // The buffer is used, so the pair is not optimized away.
          asm volatile("" : : "r"(p) : "memory");
          grew = mallinfo2().arena - before;
          std::free(p);
          kept = mallinfo2().arena - before;
          for (void* b : small) std::free(b);
        }).join();
        std::fprintf(stderr, "grew %zu KiB, kept %zu KiB\n", grew >> 10, kept >> 10);
        std::_Exit(grew >= (size_t{64} << 10) && kept < (size_t{16} << 10) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "")
      << "the buffer stayed at the heap's top";
}

// Blocks freed on a passing thread go back to their heaps when it ends:
// none stays in that thread's cache of freed blocks, and in no cache of
// the thread that asked. Each block here sits alone on its page among
// freed neighbours, so each one kept in a cache keeps a page resident.
TEST(FreeOnPassingThread, BlocksItFreesGoBackToTheirHeaps) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator has no glibc heaps to return";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ReturnFreedHeapTops();
        // Sizes the thread caches keep (up to 1 KiB), seven blocks of each:
        // what one cache can hold of them.
        std::vector<void*> blocks;
        std::vector<void*> spacers;
        for (int k = 0; k < 7; ++k) {
          for (size_t size = 24; size <= 1000; size += 16) {
            void* b = std::malloc(size);
            std::memset(b, 1, size);
            blocks.push_back(b);
            void* gap = std::malloc(3 * 4096);
            std::memset(gap, 1, 3 * 4096);
            spacers.push_back(gap);
          }
        }
        void* guard = std::malloc(64);  // keeps the last spacer off the heap's top
        for (void* gap : spacers) std::free(gap);
        ReleaseFreedMemory();
        const size_t before = residentBytes();
        FreeOnPassingThread([&] {
          for (void* b : blocks) std::free(b);
        });
        ReleaseFreedMemory();
        const size_t after = residentBytes();
        const size_t released = before > after ? before - after : 0;
        // One page per block, were they kept.
        const size_t pages = blocks.size() * 4096;
        std::fprintf(stderr, "released %zu of %zu KiB\n", released >> 10, pages >> 10);
        std::free(guard);
        std::_Exit(released > pages / 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "")
      << "the freed blocks stayed in a thread's cache";
}

// The buffer a large string gave up goes to the next that needs at most
// its room, once, with the taker's text in it as it was; a buffer of other
// room is not kept, and a release drops the one kept.
TEST(KeptLargeBuffer, GoesOnceToATakerItHasRoomFor) {
  constexpr size_t KiB = 1024;
  struct Case {
    const char* name;
    std::vector<size_t> kept;  // rooms given up, in turn
    std::string text;          // the taker's text
    size_t need;
    bool release;  // ReleaseFreedMemory between keeping and taking
    int takes;     // how many takes in a row
    int taken;     // which kept buffer the first take gets: -1 none
  };
  const std::string longText(300 * KiB, 'a');
  const Case cases[] = {
      {"nothing kept", {}, "abc", 900 * KiB, false, 1, -1},
      {"room enough", {1024 * KiB}, "abc", 900 * KiB, false, 1, 0},
      {"exact room", {1024 * KiB}, "", 1024 * KiB, false, 1, 0},
      {"room short", {1024 * KiB}, "abc", 1025 * KiB, false, 1, -1},
      {"room four times the need", {1024 * KiB}, "abc", 256 * KiB, false, 1, 0},
      {"room over four times the need", {2048 * KiB}, "abc", 300 * KiB, false, 1, -1},
      {"too small to keep", {200 * KiB}, "abc", 100 * KiB, false, 1, -1},
      {"too large to keep", {8192 * KiB}, "abc", 900 * KiB, false, 1, -1},
      {"the newer is kept", {1024 * KiB, 2048 * KiB}, "abc", 900 * KiB, false, 1, 1},
      {"a long text comes along", {1024 * KiB}, longText, 600 * KiB, false, 1, 0},
      {"once only", {1024 * KiB}, "abc", 900 * KiB, false, 2, 0},
      {"released", {1024 * KiB}, "abc", 900 * KiB, true, 1, -1},
  };
  for (const Case& c : cases) {
    ReleaseFreedMemory();
    std::vector<const char*> rooms;
    for (size_t room : c.kept) {
      std::string buf(room, '#');
      rooms.push_back(buf.data());
      KeepLargeBuffer(std::move(buf));
    }
    if (c.release) ReleaseFreedMemory();
    std::string out = c.text;
    out.shrink_to_fit();
    const bool took = TakeLargeBuffer(out, c.need);
    EXPECT_EQ(took, c.taken >= 0) << c.name;
    if (c.taken >= 0) {
      EXPECT_EQ(static_cast<const void*>(out.data()), static_cast<const void*>(rooms[size_t(c.taken)])) << c.name;
      EXPECT_GE(out.capacity(), c.need) << c.name;
    }
    EXPECT_TRUE(out == c.text) << c.name << ": " << out.size() << " bytes";
    for (int k = 1; k < c.takes; ++k) {
      std::string again = c.text;
      again.shrink_to_fit();
      EXPECT_FALSE(TakeLargeBuffer(again, c.need)) << c.name;
    }
  }
  // A taker with room enough of its own leaves the kept buffer for the next.
  ReleaseFreedMemory();
  std::string buf(1024 * KiB, '#');
  const char* room = buf.data();
  KeepLargeBuffer(std::move(buf));
  std::string roomy;
  roomy.reserve(1024 * KiB);
  EXPECT_FALSE(TakeLargeBuffer(roomy, 900 * KiB));
  std::string next;
  EXPECT_TRUE(TakeLargeBuffer(next, 900 * KiB));
  EXPECT_EQ(static_cast<const void*>(next.data()), static_cast<const void*>(room));
  ReleaseFreedMemory();
}

// This thread's page faults so far.
long threadFaults() {
  struct rusage ru {};
  ::getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_minflt;
}

// A kept buffer readied has its pages made with its bytes as they were, and
// the text next written into it, taken whole, finds them made: no fresh page
// on the way, and not a byte lost or moved at either end.
TEST(KeptLargeBuffer, ReadiedRoomIsWrittenWithoutFreshPages) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator maps and touches its own blocks";
#endif
  constexpr size_t KiB = 1024;
  struct Case {
    const char* name;
    size_t room;
    bool written;  // the room was written through before it was kept
  };
  const Case cases[] = {
      {"fresh room", 1024 * KiB, false},
      {"written room", 1024 * KiB, true},
      {"room of odd size", 700 * KiB + 123, false},
  };
  auto at = [](size_t k) { return static_cast<char>('a' + k % 23); };
  for (const Case& c : cases) {
    ReleaseFreedMemory();
    std::string buf;
    buf.reserve(c.room);
    if (c.written) buf.resize_and_overwrite(buf.capacity(), [&](char* p, size_t n) {
        for (size_t k = 0; k < n; ++k) p[k] = at(k);
        return n;
      });
    const char* room = buf.data();
    const size_t capacity = buf.capacity();
    KeepLargeBuffer(std::move(buf));
    ReadyKeptBuffer();
    if (c.written) {
      // Past the terminator a kept string's clear() writes at its front.
      size_t changed = 0;
      for (size_t k = 1; k < capacity; ++k) changed += room[k] != at(k);
      EXPECT_EQ(changed, 0u) << c.name;
    }
    std::string out = "head";
    ASSERT_TRUE(TakeLargeBuffer(out, capacity - 4 * KiB)) << c.name;
    EXPECT_EQ(static_cast<const void*>(out.data()), static_cast<const void*>(room)) << c.name;
    EXPECT_EQ(out, "head") << c.name;
    const long before = threadFaults();
    out.resize_and_overwrite(capacity, [&](char* p, size_t n) {
      for (size_t k = 4; k < n; ++k) p[k] = at(k);
      return n;
    });
    const long faults = threadFaults() - before;
    EXPECT_LT(faults, 8) << c.name << ": " << capacity / 4096 << " pages of room";
    ASSERT_EQ(out.size(), capacity) << c.name;
    EXPECT_EQ(out.substr(0, 4), "head") << c.name;
    size_t wrong = 0;
    for (size_t k = 4; k < capacity; ++k) wrong += out[k] != at(k);
    EXPECT_EQ(wrong, 0u) << c.name;
    EXPECT_EQ(out.back(), at(capacity - 1)) << c.name;
  }
  // Nothing kept: nothing to ready, and nothing to take after.
  ReleaseFreedMemory();
  ReadyKeptBuffer();
  std::string none;
  EXPECT_FALSE(TakeLargeBuffer(none, 900 * KiB));
}

// What fn throws comes out of the call, and fn has run by then.
TEST(FreeOnPassingThread, RunsFnAndPassesOnWhatItThrows) {
  int ran = 0;
  FreeOnPassingThread([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  EXPECT_THROW(FreeOnPassingThread([] { throw std::runtime_error("boom"); }), std::runtime_error);
}

// The hand-over adds the setting and its marker only where the started
// program would have restarted for them; a setting of the caller's decides,
// and a stray marker never travels without the setting.
TEST(HandOverSmallThreadCaches, AddsTheSettingOnlyWhereTheProgramWouldRestartForIt) {
  struct {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> want;
  } cases[] = {
      {"none given", {"HOME=/h"}, {"HOME=/h", "GLIBC_TUNABLES=glibc.malloc.tcache_max=128", "JOV_HEAP_RESTARTED=1"}},
      {"the caller's", {"GLIBC_TUNABLES=glibc.malloc.perturb=0", "HOME=/h"},
       {"GLIBC_TUNABLES=glibc.malloc.perturb=0", "HOME=/h"}},
      {"a stray marker", {"JOV_HEAP_RESTARTED=1", "HOME=/h"},
       {"HOME=/h", "GLIBC_TUNABLES=glibc.malloc.tcache_max=128", "JOV_HEAP_RESTARTED=1"}},
      {"a stray marker beside the caller's", {"JOV_HEAP_RESTARTED=1", "GLIBC_TUNABLES=x"}, {"GLIBC_TUNABLES=x"}},
      {"names that only begin alike", {"GLIBC_TUNABLESX=1", "JOV_HEAP_RESTARTED_NOT=1"},
       {"GLIBC_TUNABLESX=1", "JOV_HEAP_RESTARTED_NOT=1", "GLIBC_TUNABLES=glibc.malloc.tcache_max=128",
        "JOV_HEAP_RESTARTED=1"}},
  };
  for (auto& c : cases) {
    HandOverSmallThreadCaches(c.env, 128);
    EXPECT_EQ(c.env, c.want) << c.name;
  }
}

}  // namespace
}  // namespace base
