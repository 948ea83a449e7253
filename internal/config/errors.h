// The failures of the configuration loader's key dispatch and action calls
// that callers tell apart by identity, through any wrapping. Light on
// purpose: the server's ports alias these without the loader's headers.
#pragma once

#include "base/error.h"

namespace internal::config {

inline constexpr base::Sentinel ErrClosed{"configuration loader is closed"};
inline constexpr base::Sentinel ErrSelfCall{"the configuration file's Lua cannot call back into its own script"};
inline constexpr base::Sentinel ErrNoAction{"the configuration file defines no action"};

}  // namespace internal::config
