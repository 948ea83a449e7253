#include "base/text/casefold.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(CaseFold, SimpleCaseFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Session_ID", "session_id", true},
      {"session_id", "sessionid", false},
      {"\xc3\x9f", "\xe1\xba\x9e", true},  // ß and capital sharp s
      {"\xc3\x9f", "ss", false},           // full folding only
      {"\xcf\x91", "\xcf\xb4", true},      // ϑ and ϴ: one orbit
      {"\xe2\x84\xaa", "k", true},         // Kelvin sign
      {"\xc5\xbf", "S", true},             // long s
      {"\xc4\xb1", "I", false},            // dotless i stays apart
      {"\xc4\xb0", "i", false},            // so does capital I with dot
      {"", "", true},
      {"a", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    std::string ka, kb;
    AppendFoldKeys(ka, c.a);
    AppendFoldKeys(kb, c.b);
    EXPECT_EQ(ka == kb, c.equal) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace base
