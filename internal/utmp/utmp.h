// Login records (utmp/wtmp). Nothing in the system writes them yet, so the
// package is only the error its callers would get.
#pragma once

#include "base/error.h"

namespace internal::utmp {

// "utmp: unsupported operation", wrapping base::ErrUnsupported.
base::Error Unsupported();

}  // namespace internal::utmp
