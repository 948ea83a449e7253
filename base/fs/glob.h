// Shell patterns over path names (Go's filepath.Match and Glob).
//
//   "*"       any run of characters other than "/"
//   "?"       one character other than "/"
//   "[a-z]"   one character of a class of characters and ranges; "[^...]"
//             one character outside it
//   "\c"      the character c itself
//
//   JOV_ASSIGN_OR_RETURN(auto logs, base::Glob("/var/log/*.log"));
//
// A malformed pattern is ErrBadPattern, wherever the flaw is, also when the
// name fails to match before it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

inline constexpr Sentinel ErrBadPattern{"syntax error in pattern"};

// Whether the whole name matches the pattern.
Result<bool> MatchPath(std::string_view pattern, std::string_view name);

// The existing paths that match pattern, in lexical order within each
// directory. A pattern without "*", "?", "[" or "\" gives itself when it
// exists (links are not followed) and nothing otherwise. Directories that
// cannot be read are skipped.
Result<std::vector<std::string>> Glob(std::string_view pattern);

}  // namespace base
