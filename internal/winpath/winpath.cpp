/*
 * Classification looks only at the leading characters, never at the file system, and takes either
 * separator and either letter case.
 */
#include "internal/winpath/winpath.h"

namespace internal::winpath {
namespace {
bool Sep(char c) { return c == '/' || c == '\\'; }
bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

Kind Classify(std::string_view p) {
  if (p.empty() || !Sep(p[0])) return Kind::kNotRooted;
  if (p.size() > 1 && Sep(p[1])) return Kind::kNotRooted;
  // The size tests come first so that p[3] is read only when it exists: "/C:" matches at size 3
  // without it.
  if (p.size() >= 3 && Letter(p[1]) && p[2] == ':' && (p.size() == 3 || Sep(p[3]))) return Kind::kSlashDrive;
  return Kind::kRootedWithoutDrive;
}

Resolved ResolveRooted(std::string_view path, std::string_view) { return {std::string(path), true}; }

}  // namespace internal::winpath
