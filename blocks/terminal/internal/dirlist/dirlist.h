// Directory listings as a program in the terminal sees them: paths resolved
// against its working and home directories, subdirectories (and optionally
// files) filtered by a name prefix, bounded in count and in reply size. A
// directory that cannot be read is answered with a status, not an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"

namespace blocks::terminal::internal::dirlist {

using Status = std::string;  // "ok", "missing", "not_dir", "denied"

struct Entry {
  std::string name;
  bool symlink = false;
  bool file = false;
  bool operator==(const Entry&) const = default;
};

struct Listing {
  Status status;
  std::vector<Entry> entries;
  bool truncated = false;
};

// The absolute, cleaned path; "~" and "~/..." under home, relative paths
// under cwd.
base::Result<std::string> Resolve(std::string_view path, std::string_view home, std::string_view cwd);
// Lists dir; budget bounds the JSON-encoded size of the entries.
base::Result<Listing> List(const base::Context& ctx, const std::string& dir, bool files, std::string_view prefix,
                           int limit, int64_t budget);
// The length of text encoded as a JSON string, quotes included.
int64_t EncodedLen(std::string_view text);
// Full Unicode lower-casing.
std::string lower(std::string_view s);

}  // namespace blocks::terminal::internal::dirlist
