// What the file-system block's methods do with the paths, refs and failures
// of a request before any transfer exists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace blocks::filesystem {

// An absolute path for path: "~" and "~/..." against home, an absolute path
// cleaned, a relative one joined to workingDir (failing when that is
// empty). Paths are taken unchanged otherwise; a failure reads "%q is not
// an absolute path and does not start with ~".
base::Result<std::string> resolvePath(std::string_view path, const std::string& home, const std::string& workingDir);

// The paths a download path stands for: itself when it holds none of "*",
// "?" and "[", else its matches in lexical order per directory. A malformed
// pattern is invalid input; a pattern with no match is not found, unless a
// file of exactly that name exists.
base::Result<std::vector<std::string>> expand(const std::string& path);

// Checks that ref is prefix followed by a UUID in canonical form; the
// failure is invalid input.
base::Error checkRef(std::string_view ref, std::string_view prefix);

// A failure of ResolveDest, NewStaging or NewPlan as the API error a caller
// sees: not found, too large (no space), or invalid input.
base::Error beginError(base::Error err);

// A transfer's failure as its stream ends: a tree-copy failure gets the
// close code of its kind; anything else (a cancelled context, a lost
// connection) passes unchanged.
base::Error closeError(base::Error err);

}  // namespace blocks::filesystem
