// The calling thread's stack.
#pragma once

namespace base {

// Gives the system back the pages of the calling thread's stack below the
// caller's frame. For a task that will wait for long on a pool thread:
// the thread keeps every stack page its earlier tasks touched, tens of KiB
// after a deep one, while a waiting task needs only the few under its own
// frame. Costs a system call; the pages come back zeroed when next used.
// Does nothing on the main thread.
void ReleaseUnusedStack();
// Looks up the calling thread's stack bounds, which ReleaseUnusedStack
// otherwise looks up on its first call. The lookup takes memory from the
// heap (glibc's pthread_getattr_np allocates), so a thread that releases
// its stack while otherwise quiet looks them up first, when it starts:
// every release after that is one system call and takes no lock, the
// allocator's included, that a fork elsewhere could find held.
void LookUpThreadStack();

}  // namespace base
