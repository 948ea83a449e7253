// The process heap: how much of it freed memory the system gets back.
//
// glibc keeps what a thread frees in that thread's arena, and hands it back
// to the system only from the top of a heap. A server whose terminals come
// and go, each having held megabytes of rows, would otherwise stay at its
// high-water mark.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace base {

// Starts the program again (argv, as its own executable file) with glibc's
// per-thread caches of freed blocks holding blocks of up to bytes only, a
// setting glibc reads from the environment once, as a process starts. Each
// thread otherwise keeps up to seven freed blocks of every size up to about
// 1 KiB for itself, in use as far as its heap is concerned, so they are
// neither merged, reused by other threads nor trimmed: a server's dozen
// long-lived threads held some 200 KiB so after ten terminals had been made,
// half of what those terminals added to the heap. Returns when it does not
// restart: in the restarted process (which takes the setting out of its
// environment again, so that the programs it starts inherit none), when the
// caller's GLIBC_TUNABLES is set (it decides), or when the exec fails. Call
// first thing in main, before any thread exists.
void RestartWithSmallThreadCaches(char** argv, size_t bytes);
// Adds to env, the environment of a program about to be started, what has
// that program begin as RestartWithSmallThreadCaches(argv, bytes) restarted
// it, so it starts once: a client that starts the server on demand saves it
// the second start. Nothing is added when env has a GLIBC_TUNABLES of its
// own, which decides.
void HandOverSmallThreadCaches(std::vector<std::string>& env, size_t bytes);
// Caps the heap's arenas at n (from the program itself, since a server
// started on demand does not inherit its caller's environment). Call before
// threads start.
void LimitHeapArenas(int n);
// Serves every allocation of at least bytes from its own mapping, given back
// whole when freed. glibc otherwise raises this bound up to 32 MiB after the
// first large free, and large buffers then come from (and stay in) the heap.
void MapLargeAllocations(size_t bytes);
// Has freed memory reach the system as it is freed. glibc otherwise keeps
// 128 KiB at the top of every heap, trims a heap's top only once 128 KiB
// are free there, and keeps small freed blocks apart on
// lists that malloc_trim later merges into the top of a thread's heap
// without trimming it: megabytes a thread freed in small blocks, oldest
// first, stayed resident however often the heap was trimmed. Call before
// threads start.
void ReturnFreedHeapTops();
// Makes the calling thread's arena ready to hand out about bytes without
// asking the system again, by taking and freeing pieces just under below,
// the bound of MapLargeAllocations. glibc grows a thread's heap (any arena
// but the first) page by page, one mprotect each, so a thread that builds
// megabytes of small objects otherwise spends a third of its time in the
// kernel. The pages go back to the system at once; only the address space
// stays usable.
void PrepareThreadHeap(size_t bytes, size_t below);
// Returns the heap's free pages to the system now, the kept large buffer
// (below) with them.
void ReleaseFreedMemory();
// Keeps the storage of buf, a large string given up, for the next large
// string to be written into (TakeLargeBuffer): a capture's reply is about a
// megabyte, made and given up at every capture, and its fresh pages cost
// more than writing it. One buffer is kept, of kKeptBufferFrom to
// kKeptBufferUpTo bytes of room; a string of other room is freed as before.
// Any thread.
inline constexpr size_t kKeptBufferFrom = size_t{256} << 10;
inline constexpr size_t kKeptBufferUpTo = size_t{4} << 20;
void KeepLargeBuffer(std::string&& buf);
// When out has room for fewer than n bytes and the kept buffer for n to 4n,
// out's text moves into the kept buffer and out takes it; true then.
// Any thread.
bool TakeLargeBuffer(std::string& out, size_t n);
// Has the kept buffer's pages made present, its bytes as they are, so that
// the next string written into it (TakeLargeBuffer) does not stop at each
// fresh page: a client that waits milliseconds for a capture's reply, and
// then inflated it into a buffer of about 230 untouched pages, can have them
// made while it waits. Nothing when no buffer is kept. Any thread.
void ReadyKeptBuffer();
// Runs fn on a thread made for it and returns once that thread has ended
// (on the calling thread when no thread can be made); an exception fn lets
// escape is thrown again here. A thread keeps some of the small blocks it
// frees for its own reuse, up to seven of each size, until it ends: a
// long-lived thread that frees a large structure keeps dozens of them, on
// pages nothing else holds, and no trim gives those back. A thread that
// ends hands its blocks back to their heaps.
void FreeOnPassingThread(std::move_only_function<void()> fn);
// Counts bytes just freed; once enough have gathered since the last
// release, releases them. Cheap to call often.
void NoteFreedMemory(size_t bytes);

}  // namespace base
