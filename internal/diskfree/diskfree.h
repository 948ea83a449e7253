// The free space of a file system, for room checks before uploads.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace internal::diskfree {

// Bytes is the space on path's file system that an unprivileged caller may
// still use: what quotas and the reserved blocks leave.
base::Result<uint64_t> Bytes(const std::string& path);

}  // namespace internal::diskfree
