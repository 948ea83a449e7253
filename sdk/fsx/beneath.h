// Opening names below a directory descriptor so that no name can lead out
// of it: the resolution under DirFS, for code that keeps its own root
// descriptor.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "base/error.h"
#include "base/fs/fd.h"

namespace sdk::fsx {

// OpenBeneath opens the valid slash path path below the directory root with
// flags and mode: through openat2 confined beneath root, or, on kernels
// without it, one element at a time refusing every link. With mkdirs the
// missing directories above the last element are made (0700) on the way.
// With noLinks no symbolic link is followed at all, not even one that stays
// below root. Failures are the bare system error.
base::Result<base::Fd> OpenBeneath(int root, std::string_view path, int flags, mode_t mode, bool mkdirs,
                                   bool noLinks = false);

}  // namespace sdk::fsx
