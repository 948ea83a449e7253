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

TEST(TypeName, NamesTypes) {
  EXPECT_EQ(TypeName<int>(), "int");
  EXPECT_EQ(TypeName<char[3]>(), "char [3]");
  EXPECT_EQ(TypeName<Local>(), "base::typename_test::Local");
  EXPECT_EQ((TypeName<std::map<int, int>>()), "std::map<int, int>");
  EXPECT_EQ(TypeName<const Local*>(), "const base::typename_test::Local*");
}

}  // namespace
}  // namespace base
