// The printf-style formatter behind string.format: Go-like directives in
// which numbers and strings format themselves, and misuse is written into
// the output ("%!d(MISSING)") instead of raising.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lua/value.h"

namespace lua::lib {

std::string FormatValues(std::string_view format, std::span<const LValue> values);

}  // namespace lua::lib
