// How many CPUs the process has to itself, and what that allows.
#pragma once

namespace base {

// The CPUs this process may run on (its affinity when first asked), at least 1.
int UsableCPUs();
// Whether a thread that has just served a request may keep spinning for the
// next one rather than sleep: only with 4 CPUs or more to run on. With fewer,
// the spinning thread holds one of the few CPUs the threads it waits for
// (the caller's, the peer's, often on the same few) need: a command and its
// server sharing 2 CPUs took a tenth longer with the spins.
bool LongSpinsPay();

}  // namespace base
