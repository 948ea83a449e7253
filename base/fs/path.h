// Slash-separated path names, handled lexically (Go's path/filepath on Unix):
// nothing here looks at the disk.
//
//   base::CleanPath("/a//b/./c/..")   // "/a/b"
//   base::JoinPath("/home/me", "code/") // "/home/me/code"
//   base::PathBelow("/home/me", "/home/me/code") // true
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

// Whether path names something strictly below root by their text alone:
// path is root, a slash unless root ends in one, and at least one byte
// more. Nothing is cleaned, so both should be clean for the answer to mean
// the place; an empty root holds nothing.
bool PathBelow(std::string_view root, std::string_view path);

}  // namespace base
