// How many descriptors the process holds against its limit, for the words
// of a failure that ran out of them.
#pragma once

#include <cstdint>

namespace base {

// The descriptors the process has open, not counting the one it takes to
// count them; -1 when they cannot be counted (none is free for that).
int OpenFileCount();

// The soft limit on open descriptors (RLIMIT_NOFILE); -1 for none.
int64_t OpenFileLimit();

}  // namespace base
