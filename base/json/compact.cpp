#include "base/json/compact.h"

#include "base/json/json.h"

namespace base::json {

Result<std::string> CompactHTML(std::string_view text) {
  std::string out;
  Writer w(out);
  w.raw(text);
  if (w.error()) return Unexpected(w.error());
  return out;
}

}  // namespace base::json
