// Small text helpers with the semantics of Go's strings package.
#pragma once

#include <string_view>

namespace base {

// TrimSpace removes leading and trailing Unicode white space (IsSpace of
// base/utf8.h). An invalid byte reads as U+FFFD, which is not space, so
// trimming stops there.
std::string_view TrimSpace(std::string_view s);

}  // namespace base
