// Compaction of a raw JSON value as the writer embeds one: white space
// outside strings removed, and "<", ">", "&", U+2028 and U+2029 inside
// strings written as \u escapes, so that the text is safe to paste into HTML
// and JavaScript. Member order, numbers and other escapes stay as written.
//
//   auto c = base::json::CompactHTML(R"({ "a": "<b>" })");   // {"a":"\u003cb\u003e"}
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base::json {

// Fails with "invalid raw JSON value: ..." when text is not one JSON value.
Result<std::string> CompactHTML(std::string_view text);

}  // namespace base::json
