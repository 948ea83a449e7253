// Telling a joined error apart from an error with several causes, for code
// that shows each member of a join on its own (base/error.h keeps Join).
//
//   for (const base::Error& e : base::JoinedErrors(err)) show(e);
#pragma once

#include <span>

#include "base/error.h"

namespace base {

// The members of an error made by Join; empty for any other error.
std::span<const Error> JoinedErrors(const Error& err);

}  // namespace base
