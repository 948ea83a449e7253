// What reads and writes with deadlines answer (Go's os.ErrDeadlineExceeded
// and os.ErrClosed).
#pragma once

#include "base/error.h"

namespace base {

// A read or write whose deadline passed.
inline constexpr Sentinel ErrIOTimeout{"i/o timeout"};
// A read or write on a stream that was closed.
inline constexpr Sentinel ErrFileClosed{"file already closed"};

}  // namespace base
