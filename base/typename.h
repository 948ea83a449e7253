// TypeName<T>() names a C++ type for messages ("invalid input type %T").
#pragma once

#include <string_view>

namespace base {

template <class T>
constexpr std::string_view TypeName() {
  // GCC: "constexpr std::string_view base::TypeName() [with T = ns::Foo; ...]"
  std::string_view p = __PRETTY_FUNCTION__;
  constexpr std::string_view key = "T = ";
  auto start = p.find(key);
  if (start == std::string_view::npos) return p;
  start += key.size();
  // T ends at the "; " before the next binding, or at the closing "]" of the
  // list; array types carry brackets of their own, so take the last one.
  auto end = p.find("; ", start);
  if (end == std::string_view::npos) end = p.rfind(']');
  return p.substr(start, end - start);
}

}  // namespace base
