// A system that ran short of something for a while: descriptors, memory,
// processes or disk space. Such a failure says nothing about the data being
// worked on, so whoever meets it keeps the data and tries again later
// instead of treating the data as bad.
//
//   if (base::IsShortage(err)) return keepForLater(err);
#pragma once

#include "base/error.h"

namespace base {

// Whether err's chain holds EMFILE, ENFILE, EAGAIN, ENOMEM, ENOSPC or EDQUOT.
bool IsShortage(const Error& err);

}  // namespace base
