// The little text handling that binding texts need beyond base/utf8.h.
#pragma once

#include <string>
#include <string_view>

namespace sdk::block::input::detail {

// IsBlank: the six ASCII blanks (space, \t, \n, \v, \f, \r) that may stand
// around "+" and ">" in a binding text.
constexpr bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// AsciiLower lowers A-Z only: every name in the binding tables is ASCII, so
// no other character can lower into one.
std::string AsciiLower(std::string_view s);

}  // namespace sdk::block::input::detail
