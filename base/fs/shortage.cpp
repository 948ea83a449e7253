/*
 * Sorts an error by the errno ErrnoOf finds in it; codes not listed count as no shortage.
 */
#include "base/fs/shortage.h"

#include <cerrno>

#include "base/fs/files.h"

namespace base {

bool IsShortage(const Error& err) {
  switch (ErrnoOf(err)) {
    case EMFILE:
    case ENFILE:
    case EAGAIN:
    case ENOMEM:
    case ENOSPC:
    case EDQUOT:
      return true;
    default:
      return false;
  }
}

}  // namespace base
