/*
 * Formats base::ErrUnsupported behind the package's prefix as its one error.
 */
#include "internal/utmp/utmp.h"

#include "base/fs/files.h"

namespace internal::utmp {

base::Error Unsupported() { return base::Errorf("utmp: {}", base::ErrUnsupported); }

}  // namespace internal::utmp
