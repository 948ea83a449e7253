// The layer file format and the file operations the store and the client
// cache share.
//
// A layer file is written in exactly one form, so that two writers of the
// same content write the same bytes (and the same hash):
//
//   {
//     "version": 1,
//     "entries": [
//       {"id":"host:...","label":"box"}
//     ],
//     "removals": [
//       {"id":"host:..."}
//     ],
//     "zzz": {
//       "kept": true
//     }
//   }
//
// "removals" appears only when there is one; members the format does not
// know follow in byte order of their names, re-indented. Reading is looser:
// any spacing, "version" may be missing, null entries or removals read as
// none.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "internal/overlay/overlay.h"

namespace internal::overlay {

// The only layer file version this build reads and writes.
inline constexpr int kStoredLayerVersion = 1;

// What a layer file holds: entries and removals with the exact text each has
// in the file, and every other top-level member.
struct storedFile {
  std::vector<base::json::Raw> entries;
  std::vector<base::json::Raw> removals;
  std::map<std::string, base::json::Raw> unknown;
  bool operator==(const storedFile&) const = default;
};

// Reads the layer file format; name is the file as messages show it. Every
// failure is ErrInvalidStoredLayerFile. Where a member name repeats, its
// last value counts, as for any JSON object read into a map.
base::Result<storedFile> decodeStoredFile(std::string_view name, std::string_view bytes);
// decodeStoredFile's checks and failures, giving only the other members.
base::Result<std::map<std::string, base::json::Raw>> decodeStoredOthers(std::string_view name,
                                                                       std::string_view bytes);
// Writes the format: entries and removals as given (compacted by the
// caller), others re-indented in byte order of their names.
std::string encodeStoredFile(std::span<const base::json::Raw> entries, std::span<const base::json::Raw> removals,
                             const std::map<std::string, base::json::Raw>& others);

// The compact form of each value; a value that is not JSON fails with
// ErrInvalidStoredLayer, "<label>[<i>] is not valid JSON: <fault>".
base::Result<std::vector<base::json::Raw>> compactAll(std::span<const base::json::Raw> values,
                                                      std::string_view label);

struct fileContent {
  std::string bytes;
  bool exists = false;
};
// The whole file, or exists false when there is none (also when its folder
// is missing). A folder that is a plain file fails with
// "open <path>: <folder> is not a directory".
base::Result<fileContent> readFileIfExists(const std::string& path);
// Replaces the file whole: a temporary ".<name>.tmp-<random>" beside it,
// flushed, renamed over it, the folder flushed. Missing folders are made
// with mode 0700; on failure the old file is untouched and the temporary
// file gone.
base::Error writeFileAtomic(const std::string& path, std::string_view bytes);
// Removes a file; one that is not there counts as removed.
base::Error removeIfExists(const std::string& path);

// The address of the file name inside the kind folder named folder:
// everywhere.json or platform-<platform>.json, with a valid address.
std::optional<Address> parseLayerFileName(std::string_view folder, std::string_view file);

}  // namespace internal::overlay
