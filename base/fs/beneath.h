// Opening files below a directory without ever leaving it.
//
// A path resolved below a directory descriptor can escape it through "..",
// an absolute symbolic link or a link planted by someone else while we
// look. OpenBeneath resolves with openat2(RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS), which refuses every such step in the kernel; on a
// kernel without openat2 it walks one element at a time and refuses every
// symbolic link on the way.
//
//   JOV_ASSIGN_OR_RETURN(base::Fd f, base::OpenBeneath(root.get(), "a/b", O_RDONLY, 0));
#pragma once

#include <sys/types.h>

#include <string_view>

#include "base/error.h"
#include "base/fs/fd.h"

namespace base {

// Opens path (slash-separated, relative; "." is root itself) below the
// directory root with flags (O_CLOEXEC is added). With mkdirs, missing
// directories above the last element are made with mode 0700 on the way.
// With noLinks no symbolic link is followed at all, not even one that stays
// below root. The failure is the system's errno as an Error.
Result<Fd> OpenBeneath(int root, std::string_view path, int flags, mode_t mode, bool mkdirs = false,
                       bool noLinks = false);

// Opens the directory that holds path's last element, below root, as an
// O_PATH descriptor, and gives that element: for "a/b/c" the directory
// "a/b" and "c"; for "c" a duplicate of root and "c". Calls ending in "at"
// (mkdirat, symlinkat, utimensat with AT_SYMLINK_NOFOLLOW) then act on the
// element itself and never follow it.
Result<Fd> OpenParentBeneath(int root, std::string_view path, std::string_view* last);

namespace detail {
// Makes OpenBeneath behave as on a kernel without openat2, for tests of the
// fallback that walks one element at a time.
void SetOpenat2Disabled(bool disabled);
}  // namespace detail

}  // namespace base
