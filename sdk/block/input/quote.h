// Quoting of user-supplied text inside error messages.
#pragma once

#include <string>
#include <string_view>

namespace sdk::block::input::detail {

// Quote writes text as a double-quoted string with backslash escapes for
// quotes, backslashes, control characters and bytes that are not UTF-8, so an
// error message shows exactly what the user typed, blanks included.
std::string Quote(std::string_view text);

}  // namespace sdk::block::input::detail
