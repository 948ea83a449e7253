#include "base/text/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(TrimSpace, Cases) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\rx\r\n", "x"},
      {"\xc2\xa0" "a b\xe2\x80\x83", "a b"},   // no-break space, em space
      {"\xc2\x85x", "x"},                      // next line
      {"\xffx ", "\xffx"},                     // invalid byte is not space
      {" \xe2\x80\x8bx", "\xe2\x80\x8bx"},     // zero-width space is not white space
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(EqualFoldASCII, Cases) {
  EXPECT_TRUE(EqualFoldASCII("URN:uuid:", "urn:UUID:"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("ctrl", "ctr"));
  EXPECT_FALSE(EqualFoldASCII("\xe2\x84\xaa", "k"));  // Kelvin sign is no k here
  EXPECT_FALSE(EqualFoldASCII("[", "{"));               // '[' + 32 is '{': only letters fold
}

}  // namespace
}  // namespace base
