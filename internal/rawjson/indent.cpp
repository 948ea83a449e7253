#include "internal/rawjson/indent.h"

#include "base/json/compact.h"

namespace internal::rawjson {

// The layout itself lives with the JSON reader, which stored-file code below
// this package uses too.
base::Result<std::string> Indent(std::string_view data, std::string_view prefix, std::string_view indent) {
  return base::json::Indent(data, prefix, indent);
}

base::Result<std::string> Compact(std::string_view data) { return base::json::Compact(data); }

}  // namespace internal::rawjson
