// How many CPUs the process has to itself, and what that allows.
#pragma once

#include <sched.h>

namespace base {

// The CPUs this process may run on (its affinity when first asked, 1 once
// StayOnThisCPU has pinned it), at least 1.
int UsableCPUs();
// Whether a thread that has just served a request may keep spinning for the
// next one rather than sleep: only with 4 CPUs or more to run on. With fewer,
// the spinning thread holds one of the few CPUs the threads it waits for
// (the caller's, the peer's, often on the same few) need: a command and its
// server sharing 2 CPUs took a tenth longer with the spins.
bool LongSpinsPay();
// The calling thread's next wait (in base's waits and the task pool's look
// for a next task) sleeps without its short spin first, once. For a thread
// that has just woken another by writing to a local socket: the kernel
// often queues the reader on the writer's CPU (a wake-up by a socket write
// expects the writer to sleep soon, and a virtual machine's kernel may
// rather use a running CPU than wake an idle one), and a spin there holds
// the reader off for its length. The spin's learnt length stays as it was.
void SleepWithoutSpin();
// Keeps the calling thread, and the threads it starts from now on, on the
// CPU it runs on, and UsableCPUs() says 1 from then on, so that no waiter
// spins for a thread that could only run once it stops. For a short
// exchange of hand-offs between a few threads and a peer: each hand-off is
// then a switch on this CPU instead of a wake-up of another one, which in a
// virtual machine whose host is busy may not be running at that moment.
// Threads that already run keep their CPUs. False when there was nothing
// to narrow or the system refused.
bool StayOnThisCPU();
// The CPUs the process was allowed before StayOnThisCPU narrowed them, into
// out; false while they were never narrowed. A program the process starts
// gets these back: a server a command autostarts outlives the command, and
// must not keep its one CPU.
bool AffinityBeforeStay(cpu_set_t& out);

}  // namespace base
