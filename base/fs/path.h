// Slash-separated path names, handled lexically (Go's path/filepath on Unix):
// nothing here looks at the disk.
//
//   base::CleanPath("/a//b/./c/..")   // "/a/b"
//   base::JoinPath("/home/me", "code/") // "/home/me/code"
#pragma once

#include <string>
#include <string_view>

namespace base {

// The shortest name of the same path: doubled slashes collapsed, "."
// elements dropped, ".." elements resolved against the element before them
// (and dropped at the root), no trailing slash but for "/" itself. The empty
// path is ".".
std::string CleanPath(std::string_view path);

// The elements joined with "/" and cleaned; empty elements are left out, and
// nothing at all gives "".
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace base
