#include "base/json/plain_run.h"

#include <gtest/gtest.h>

#include <string>

namespace base::json {
namespace {

size_t ByteAtATime(const std::string& s, size_t i, bool html) {
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    if (html && (c == '<' || c == '>' || c == '&')) break;
  }
  return i;
}

// Every byte value at every place of the blocks the scan reads at once and
// of their tails, with plain bytes before and after it, from several
// starts: the run ends exactly where a walk of the bytes would stop.
TEST(EscapedRunEnd, StopsWhereAByteWalkStops) {
  for (bool html : {false, true}) {
    for (size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 40u}) {
      for (size_t at = 0; at < len; ++at) {
        for (int c = 0; c < 256; ++c) {
          std::string s(len, 'a');
          s[at] = char(c);
          // A space above it takes the borrow of a word-wide compare and so
          // is marked too: the lowest mark must win.
          if (at + 1 < len) s[at + 1] = ' ';
          for (size_t from : {size_t{0}, at / 2, at, at + 1}) {
            if (from > len) continue;
            ASSERT_EQ(EscapedRunEnd(s.data(), from, len, html), ByteAtATime(s, from, html))
                << "html " << html << " len " << len << " byte " << c << " at " << at << " from " << from;
          }
        }
      }
    }
    const std::string plain(100, 'x');
    EXPECT_EQ(EscapedRunEnd(plain.data(), 3, plain.size(), html), plain.size());
  }
  const std::string two = "ab\"cd\\ef";
  EXPECT_EQ(PlainRunEnd(two.data(), 0, two.size()), 2u);
  EXPECT_EQ(PlainRunEnd(two.data(), 3, two.size()), 5u);
}

}  // namespace
}  // namespace base::json
