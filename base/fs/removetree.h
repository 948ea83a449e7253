// Removing a directory tree without following links and without running out
// of descriptors, however deep the tree.
#pragma once

#include <string>

#include "base/error.h"

namespace base {

// RemoveTree removes path and, when it is a directory, everything below it.
// A symbolic link anywhere is removed itself, never followed. It holds at
// most three descriptors at a time: going back up, it opens ".." and checks
// that this is still the directory it came from, so a tree moved while it
// works is left alone rather than a wrong directory emptied. A missing path
// is no failure. The first failure stops it: "remove <path>: <cause>".
Error RemoveTree(const std::string& path);

}  // namespace base
