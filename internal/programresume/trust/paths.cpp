// Directories and paths of rules, by the POSIX path rules: one spelling per
// path, compared byte for byte.
#include <limits.h>
#include <stdlib.h>

#include <cerrno>

#include "base/fs/files.h"
#include "base/fs/path.h"
#include "base/text/format.h"
#include "internal/programresume/trust/trust.h"

namespace internal::programresume::trust {

// Holds when cleaning the path changes nothing: "/a/../b" would become "/b", so it fails. The
// other functions here rely on this single spelling to compare paths as text.
bool opensAsWritten(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  return base::CleanPath(path) == path;
}

base::Error checkDirForm(std::string_view dir) {
  if (opensAsWritten(dir)) return {};
  return base::New(base::QuoteExcerpt(dir) +
                   " can't be used as a directory. Write it as an absolute path without \".\" or \"..\" parts, "
                   "doubled slashes or a trailing slash, as in /home/me/code");
}

// Only path is checked for its form; root must already be clean, as the results of expandDir and
// evalLinks are.
bool within(std::string_view root, std::string_view path, bool allowEqual) {
  if (!opensAsWritten(path) || root.empty()) return false;
  if (path == root) return allowEqual;
  return base::PathBelow(root, path);
}

bool withinResolved(std::string_view root, std::string_view path, bool allowEqual) {
  return within(root, path, allowEqual);
}

base::Result<std::string> evalLinks(const std::string& path) {
  // c_str() would end at the NUL, so "/a\0b" would be resolved as "/a".
  if (path.find('\0') != std::string::npos) return base::Unexpected(base::MakePathError("resolve", path, EINVAL));
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return base::Unexpected(base::MakePathError("resolve", path, errno));
  return std::string(buf);
}

// Both sides are resolved before the comparison, so root may itself be a link. Both must exist, or
// the error of realpath is returned.
base::Error resolvedWithin(const std::string& root, const std::string& path, bool allowEqual) {
  auto r = evalLinks(root);
  if (!r) return r.error();
  auto p = evalLinks(path);
  if (!p) return p.error();
  if (withinResolved(*r, *p, allowEqual)) return {};
  return base::Errorf("{} resolves to {}, which is outside {}", path, *p, *r);
}

// One root that holds the path is enough. Otherwise the error for the first root is reported.
base::Error resolvedWithinAny(std::span<const std::string> roots, const std::string& path) {
  base::Error first;
  for (const auto& root : roots) {
    base::Error err = resolvedWithin(root, path, true);
    if (!err) return {};
    if (!first) first = err;
  }
  return first;
}

std::string LongPath(std::string path) { return path; }

// An absolute word is returned as written, without cleaning. An empty result means the word looks
// like a flag or dir is not in clean form.
std::string resolvePath(std::string_view dir, std::string_view word) {
  if (word.starts_with("/")) return std::string(word);
  if (word.starts_with("-") || !opensAsWritten(dir)) return "";
  return base::JoinPath(dir, word);
}

}  // namespace internal::programresume::trust
