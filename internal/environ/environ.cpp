#include "internal/environ/environ.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/fs/files.h"

namespace internal::environ {

std::string_view Name(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

bool KeyEqual(std::string_view a, std::string_view b) { return a == b; }

std::optional<std::string> Get(const List& env, std::string_view name) {
  std::optional<std::string> out;
  for (const auto& e : env) {
    auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    if (KeyEqual(std::string_view(e).substr(0, eq), name)) out = e.substr(eq + 1);
  }
  return out;
}

List PrependPath(const List& env, const std::vector<std::string>& dirs) {
  if (dirs.empty()) return env;
  std::string joined;
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (i) joined += ':';
    joined += dirs[i];
  }
  List out;
  out.reserve(env.size() + 1);
  bool found = false;
  for (const auto& e : env) {
    auto eq = e.find('=');
    if (eq != std::string::npos && KeyEqual(std::string_view(e).substr(0, eq), "PATH")) {
      out.push_back("PATH=" + joined + ":" + e.substr(eq + 1));
      found = true;
    } else {
      out.push_back(e);
    }
  }
  if (!found) out.push_back("PATH=" + joined);
  return out;
}

std::vector<std::string> SplitPath(std::string_view value) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= value.size()) {
    auto colon = value.find(':', start);
    if (colon == std::string_view::npos) colon = value.size();
    auto elem = value.substr(start, colon - start);
    if (!elem.empty() && elem.front() == '/') out.emplace_back(elem);
    start = colon + 1;
  }
  return out;
}

namespace {
bool IsExecutableFile(const std::string& path, struct stat* st) {
  struct stat local;
  if (!st) st = &local;
  if (::stat(path.c_str(), st) != 0) return false;
  return S_ISREG(st->st_mode) && (st->st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
}
}  // namespace

std::optional<std::string> LookPath(std::string_view name, const List& env) {
  if (name.empty()) return std::nullopt;
  auto path = Get(env, "PATH");
  if (!path) return std::nullopt;
  for (auto& dir : SplitPath(*path)) {
    std::string full = dir;
    if (full.back() != '/') full += '/';
    full += name;
    if (IsExecutableFile(full, nullptr)) return full;
  }
  return std::nullopt;
}

base::Result<PathDirResult> PathDir(const std::string& executable, const List& env) {
  char buf[PATH_MAX];
  if (!::realpath(executable.c_str(), buf)) {
    return base::Unexpected(base::MakePathError("realpath", executable, errno));
  }
  std::string resolved(buf);
  struct stat want;
  if (::stat(resolved.c_str(), &want) != 0) {
    return base::Unexpected(base::MakePathError("stat", resolved, errno));
  }
  PathDirResult out;
  out.dir = base::Dir(resolved);
  auto found = LookPath(base::Base(resolved), env);
  struct stat got;
  if (found && ::stat(found->c_str(), &got) == 0) {
    out.on_path = got.st_dev == want.st_dev && got.st_ino == want.st_ino;
  }
  return out;
}

}  // namespace internal::environ
