#include "base/heap.h"

#include <malloc.h>

#include <atomic>

namespace base {

namespace {
// Below this a release costs more than it gives back: the trim walks every
// arena, and output soon reuses small holes anyway.
constexpr size_t kReleaseAfterBytes = size_t{1} << 20;
std::atomic<size_t> freedSinceRelease{0};
}  // namespace

void LimitHeapArenas(int n) { mallopt(M_ARENA_MAX, n); }

void MapLargeAllocations(size_t bytes) { mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)); }

void ReleaseFreedMemory() {
  freedSinceRelease.store(0, std::memory_order_relaxed);
  malloc_trim(0);
}

void NoteFreedMemory(size_t bytes) {
  size_t before = freedSinceRelease.fetch_add(bytes, std::memory_order_relaxed);
  if (before < kReleaseAfterBytes && before + bytes >= kReleaseAfterBytes) ReleaseFreedMemory();
}

}  // namespace base
