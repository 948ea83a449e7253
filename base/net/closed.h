// The error of an operation on a connection or listener that was closed
// (Go's net.ErrClosed): every listener and connection type of the server
// gives this one value, so callers test for it by identity whatever the kind.
#pragma once

#include "base/error.h"

namespace base {

inline constexpr Sentinel ErrNetClosed{"use of closed network connection"};

}  // namespace base
