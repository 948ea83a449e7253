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

TEST(EditDistance, Cases) {
  struct Case {
    std::string_view a, b;
    size_t want;
  } cases[] = {
      {"", "", 0},        {"", "abc", 3},          {"abc", "abc", 0},       {"kitten", "sitting", 3},
      {"ab", "ba", 1},    {"comand", "command", 1}, {"ca", "abc", 3},        // no part edited twice
      {"dtcet", "detect", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EditDistance(c.a, c.b), c.want) << c.a << " " << c.b;
    EXPECT_EQ(EditDistance(c.b, c.a), c.want) << c.b << " " << c.a;
  }
}

TEST(NearestWord, Cases) {
  const std::string_view words[] = {"dir", "detect", "command", "flags", "run"};
  struct Case {
    std::string_view word, want;
  } cases[] = {
      {"dri", "dir"},           // a swap in a short word
      {"dirt", "dir"},          // one more byte
      {"dirs2", ""},            // two from a word of 3: too far
      {"COMMAND", "command"},   // case is no difference
      {"comandd", "command"},   // two edits in a long word
      {"comnd", "command"},
      {"cmd", ""},              // four from command
      {"runn", "run"},
      {"", ""},
      {"flagz", "flags"},
  };
  for (const Case& c : cases) EXPECT_EQ(NearestWord(c.word, words), c.want) << c.word;
  // The nearest wins over an earlier one that is near too; ties go to the first.
  const std::string_view close[] = {"abcdef", "abcdeg", "abcdex"};
  EXPECT_EQ(NearestWord("abcdeg", close), "abcdeg");
  EXPECT_EQ(NearestWord("abcdez", close), "abcdef");
  EXPECT_EQ(NearestWord("x", std::span<const std::string_view>()), "");
}

}  // namespace
}  // namespace base
