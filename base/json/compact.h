// Re-spacing a raw JSON value without touching its tokens.
//
// CompactHTML is the compaction the writer embeds a raw value with: white
// space outside strings removed, and "<", ">", "&", U+2028 and U+2029 inside
// strings written as \u escapes, so that the text is safe to paste into HTML
// and JavaScript. Compact removes the white space and changes nothing else,
// for stored values that must keep their exact strings and numbers. Indent
// puts every element of an array or object on a line of its own. All three
// keep member order, numbers and escapes as written.
//
//   auto c = base::json::CompactHTML(R"({ "a": "<b>" })");   // {"a":"\u003cb\u003e"}
//   auto k = base::json::Compact(R"({ "a": "<b>" })");       // {"a":"<b>"}
//   auto i = base::json::Indent(R"({"a":[1]})", "", "  ");   // "{\n  \"a\": [\n    1\n  ]\n}"
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base::json {

// Fails with "invalid raw JSON value: ..." when text is not one JSON value.
Result<std::string> CompactHTML(std::string_view text);

// text without white space outside its strings; fails with the reader's
// syntax error when text is not one JSON value.
Result<std::string> Compact(std::string_view text);

// text with each element of an array or object on a new line that starts
// with prefix and one indent per level of nesting; a colon is followed by one
// space, an empty array or object stays "[]" or "{}", and the first line gets
// no prefix, so the result can be placed inside other indented text. Fails
// with the reader's syntax error when text is not one JSON value.
Result<std::string> Indent(std::string_view text, std::string_view prefix, std::string_view indent);

// Indent, with the writer's \u escapes of "<", ">" and "&" inside strings
// turned back into the characters: for reports that people read, where a
// path holding "&" should look like the path. Other escapes stay.
Result<std::string> IndentNoHTML(std::string_view text, std::string_view prefix, std::string_view indent);

}  // namespace base::json
