/*
 * Cleans, joins and compares path names as text. CleanPath and JoinPath first try a scan that
 * spots a clean path, and only otherwise split it into elements and rebuild it.
 */
#include "base/fs/path.h"

#include <vector>

namespace base {

namespace {

// Whether path is already its own cleaned form, as most paths handed around
// are: then cleaning is one scan and a copy, without splitting the path
// into parts and joining them again.
bool alreadyClean(std::string_view path) {
  if (path == "/") return true;
  if (path.empty() || path.back() == '/') return false;
  for (size_t i = path.front() == '/' ? 1 : 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view e = path.substr(i, j - i);
    // Also refuses a leading ".." that cleaning would keep, as in "../a"; that only costs the
    // longer way.
    if (e.empty() || e == "." || e == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (alreadyClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." with nothing to cancel is kept in a relative path: "a/../../b" pushes a, pops it,
      // keeps the second ".." and gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  // Joining an empty a would put a slash in front and make b absolute.
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined.append(b);
  if (alreadyClean(joined)) return joined;
  return CleanPath(joined);
}

bool PathBelow(std::string_view root, std::string_view path) {
  if (root.empty() || !path.starts_with(root)) return false;
  if (root.back() == '/') return path.size() > root.size();
  // The slash test keeps "/home/mega" from counting as below "/home/me".
  return path.size() > root.size() + 1 && path[root.size()] == '/';
}

}  // namespace base
