// The registry environment of Windows has no counterpart here: a program
// started later sees the server's environment, which is what the user's
// login gave it. Snapshot records nothing and Refresh passes its input on,
// so callers keep one code path.
#pragma once

#include "base/error.h"
#include "internal/environ/environ.h"

namespace internal::winenv {

// Snapshot publishes nothing and never fails.
base::Error Snapshot();

// Refresh returns env unchanged and no error.
environ::ListResult Refresh(const environ::List& env);

}  // namespace internal::winenv
