// Lexical path operations (Go's filepath.Clean).
#pragma once

#include <string>
#include <string_view>

namespace base {

// CleanPath gives the shortest path naming the same file by lexical rules
// alone: repeated separators become one, "." elements go, an element
// followed by ".." goes with it, ".." at the start of a rooted path goes, and
// no trailing separator stays (except for "/"). An empty path gives ".".
// Symbolic links are not looked at, so "a/link/.." may name another file
// than "a".
std::string CleanPath(std::string_view path);

}  // namespace base
