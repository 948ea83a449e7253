// The method help table: the rows of every family of methods, found by
// method name.
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "internal/server/help/help.h"
#include "internal/server/help/help_rows.h"

namespace internal::server {

namespace {

// Merges the five families' rows into one map keyed by method name, which serves both the lookup
// of one method and the list of names. It is built on first use and never changes afterwards. The
// map holds pointers into the vectors that the families return by reference, so those vectors must
// outlive it and must not grow or move.
const std::map<std::string_view, const helpRow*>& index() {
  static const std::map<std::string_view, const helpRow*> m = [] {
    std::map<std::string_view, const helpRow*> out;
    for (const auto* family : {&blockHelpRows(), &clientHelpRows(), &serverHelpRows(), &sessionHelpRows(),
                               &targetHelpRows()}) {
      // emplace keeps the first row when a name occurs twice, so a second `block.close` in a later
      // family would be dropped silently.
      for (const auto& r : *family) out.emplace(r.name, &r);
    }
    return out;
  }();
  return m;
}

}  // namespace

helpMetadata helpMethodMetadata(std::string_view method) {
  const auto& m = index();
  auto it = m.find(method);
  // An unknown method isn't an error here: the caller gets value-initialised metadata.
  if (it == m.end()) return {};
  const helpRow& r = *it->second;
  // The span is made over the row's own vector, without copying the notes.
  return {r.fallback, r.request, r.response, std::span<const std::string_view>(r.notes)};
}

std::span<const std::string_view> helpMethodNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    // The map's order gives the names in byte order, each once: `block.method` comes before
    // `block_creator.list` because `.` (0x2E) sorts below `_` (0x5F).
    for (const auto& [name, row] : index()) out.push_back(name);
    return out;
  }();
  return names;
}

}  // namespace internal::server
