// Environment lists: ordered "NAME=value" entries, the form a child's
// environment takes. Names compare exactly, as the C library compares them;
// a lookup takes the last match, which is the entry a child would see after
// the spawn keeps the last of duplicate names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace internal::environ {

using List = std::vector<std::string>;

// A list with the error met while making it; the list is usable either way.
struct ListResult {
  List env;
  base::Error err;
};

// Name is the text before the first "="; an entry without "=" is all name.
std::string_view Name(std::string_view entry);

// KeyEqual reports whether two names are the same variable.
bool KeyEqual(std::string_view a, std::string_view b);

// Get returns the value of the last entry named name. Entries without "="
// are no match.
std::optional<std::string> Get(const List& env, std::string_view name);

// PrependPath puts dirs, joined by ":", in front of every PATH entry, or
// appends PATH=dirs when there is none. No dirs: the list is returned as is.
List PrependPath(const List& env, const std::vector<std::string>& dirs);

// LookPath finds name along env's PATH: the first executable regular file in
// an absolute element. Empty and relative elements are skipped, so nothing
// is ever found relative to the server's working directory.
std::optional<std::string> LookPath(std::string_view name, const List& env);

struct PathDirResult {
  std::string dir;    // the real directory of the executable
  bool on_path = false;  // env's PATH already finds this very file
};

// PathDir resolves the executable's links and reports its directory and
// whether LookPath of its name in env reaches the same file (same device and
// inode).
base::Result<PathDirResult> PathDir(const std::string& executable, const List& env);

// SplitPath splits a PATH value at ":" and keeps only absolute elements.
std::vector<std::string> SplitPath(std::string_view value);

}  // namespace internal::environ
