#include "base/typename.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace base {
namespace typename_test {
struct Local {};
}  // namespace typename_test

namespace {
using typename_test::Local;

// GCC names a type relative to the namespace of TypeName itself, so types of
// base lose their "base::" prefix.
TEST(TypeName, NamesTypes) {
  EXPECT_EQ(TypeName<int>(), "int");
  EXPECT_EQ(TypeName<char[3]>(), "char [3]");
  EXPECT_EQ(TypeName<Local>(), "typename_test::Local");
  EXPECT_EQ((TypeName<std::map<int, int>>()), "std::map<int, int>");
  EXPECT_EQ(TypeName<const Local*>(), "const typename_test::Local*");
}

}  // namespace
}  // namespace base
