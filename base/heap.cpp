#include "base/heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace base {

namespace {
// Below this a release costs more than it gives back: the trim walks every
// arena, and output soon reuses small holes anyway.
constexpr size_t kReleaseAfterBytes = size_t{1} << 20;
std::atomic<size_t> freedSinceRelease{0};

// Never destroyed: a connection's thread may still give a buffer back
// while the process exits.
struct keptBuffer {
  std::mutex mu;
  std::string buf;  // empty with no room when nothing is kept
};
keptBuffer& kept() {
  static auto* k = new keptBuffer;
  return *k;
}

void dropKeptBuffer() {
  std::string gone;
  std::lock_guard lock(kept().mu);
  kept().buf.swap(gone);
}

constexpr const char* kTunables = "GLIBC_TUNABLES";
// Set for the restarted process alone, which takes it out again: a copy
// left in the environment would keep every later start from restarting.
constexpr const char* kRestarted = "JOV_HEAP_RESTARTED";

std::string threadCacheTunables(size_t bytes) { return "glibc.malloc.tcache_max=" + std::to_string(bytes); }
}  // namespace

void RestartWithSmallThreadCaches(char** argv, size_t bytes) {
  const std::string tunables = threadCacheTunables(bytes);
  if (std::getenv(kRestarted) != nullptr) {
    ::unsetenv(kRestarted);
    // Only the value this function set: a caller's own stays for the
    // programs this one starts.
    if (const char* v = std::getenv(kTunables); v != nullptr && tunables == v) ::unsetenv(kTunables);
    return;
  }
  if (std::getenv(kTunables) != nullptr || argv == nullptr || argv[0] == nullptr) return;
  if (::setenv(kTunables, tunables.c_str(), 1) != 0) return;
  if (::setenv(kRestarted, "1", 1) != 0) {
    ::unsetenv(kTunables);
    return;
  }
  // The path the link names rather than the link itself: a tool that runs
  // the program under it (valgrind) answers the read with the program's
  // path, while the link is the tool's own file to the kernel.
  char self[PATH_MAX + 1];
  if (const ssize_t n = ::readlink("/proc/self/exe", self, PATH_MAX); n > 0) {
    self[n] = '\0';
    ::execv(self, argv);
  }
  // That path no longer names the running file (replaced or removed since
  // it started, as an upgrade does); the link still does.
  ::execv("/proc/self/exe", argv);
  ::unsetenv(kRestarted);
  ::unsetenv(kTunables);
}

void HandOverSmallThreadCaches(std::vector<std::string>& env, size_t bytes) {
  auto named = [](std::string_view name) {
    return [name](const std::string& e) {
      return e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=';
    };
  };
  // A stray marker alone would have the program skip its restart without
  // the setting.
  std::erase_if(env, named(kRestarted));
  if (std::any_of(env.begin(), env.end(), named(kTunables))) return;
  env.push_back(std::string(kTunables).append("=").append(threadCacheTunables(bytes)));
  env.push_back(std::string(kRestarted).append("=1"));
}

void LimitHeapArenas(int n) { mallopt(M_ARENA_MAX, n); }

void MapLargeAllocations(size_t bytes) { mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)); }

void ReturnFreedHeapTops() {
  mallopt(M_TOP_PAD, 0);
  // glibc looks at a heap's top only when a free leaves 64 KiB or more
  // there, and trims it only from its trim threshold up (128 KiB): a 64 KiB
  // buffer freed last stayed resident at the top of a thread's heap, which
  // malloc_trim never trims. MALLOC_TRIM_THRESHOLD_, when set, still decides
  // (the caller looks at MALLOC_TOP_PAD_ alone).
  if (std::getenv("MALLOC_TRIM_THRESHOLD_") == nullptr) mallopt(M_TRIM_THRESHOLD, 64 * 1024);
  // A small block is then merged with its free neighbours when freed, so a
  // free that reaches the top of a thread's heap trims it there.
  mallopt(M_MXFAST, 0);
}

void PrepareThreadHeap(size_t bytes, size_t below) {
  // Room for the chunk's header, so no piece reaches the mapping bound.
  constexpr size_t kHeader = 64;
  if (below <= kHeader) return;
  const size_t piece = below - kHeader;
  std::vector<void*> held;
  held.reserve(bytes / piece + 1);
  for (size_t taken = 0; taken < bytes; taken += piece) {
    void* p = std::malloc(piece);
    if (p == nullptr) break;
    held.push_back(p);
  }
  // First taken, first freed: each piece joins the free one before it, and
  // only the last reaches the top of the heap, so the heap is trimmed once.
  for (void* p : held) std::free(p);
}

void FreeOnPassingThread(std::move_only_function<void()> fn) {
  std::exception_ptr thrown;
  auto body = [&] {
    try {
      fn();
    } catch (...) {
      thrown = std::current_exception();
    }
  };
  try {
    std::thread(body).join();
  } catch (const std::system_error&) {
    body();
  }
  if (thrown) std::rethrow_exception(thrown);
}

void ReleaseFreedMemory() {
  dropKeptBuffer();
  freedSinceRelease.store(0, std::memory_order_relaxed);
  malloc_trim(0);
}

void KeepLargeBuffer(std::string&& buf) {
  if (buf.capacity() < kKeptBufferFrom || buf.capacity() > kKeptBufferUpTo) return;
  buf.clear();
  std::string older;
  keptBuffer& k = kept();
  std::lock_guard lock(k.mu);
  // The newer is kept: its pages were touched last, so they are the ones
  // still resident.
  older.swap(k.buf);
  k.buf.swap(buf);
}

void ReadyKeptBuffer() {
#if defined(MADV_POPULATE_WRITE)
  keptBuffer& k = kept();
  // Held throughout, so that the buffer is neither taken nor freed while
  // its pages are made; a taker meanwhile waits for pages it would have
  // made itself.
  std::lock_guard lock(k.mu);
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(k.buf.data());
  // Only the pages wholly inside the room: the ones it shares at its ends
  // are the allocator's too (an empty string's inline room holds none).
  const uintptr_t from = (start + page - 1) & ~(page - 1);
  const uintptr_t to = (start + k.buf.capacity() + 1) & ~(page - 1);
  // A kernel without it (before 5.14) leaves the pages to be made as they
  // are written.
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#endif
}

bool TakeLargeBuffer(std::string& out, size_t n) {
  if (out.capacity() >= n) return false;
  std::string room;
  {
    keptBuffer& k = kept();
    std::lock_guard lock(k.mu);
    // Nor to a string that would hold many times the room it needs.
    if (k.buf.capacity() < n || k.buf.capacity() / 4 > n) return false;
    room.swap(k.buf);
  }
  room.assign(out);
  out.swap(room);
  return true;
}

void NoteFreedMemory(size_t bytes) {
  size_t before = freedSinceRelease.fetch_add(bytes, std::memory_order_relaxed);
  if (before < kReleaseAfterBytes && before + bytes >= kReleaseAfterBytes) ReleaseFreedMemory();
}

}  // namespace base
