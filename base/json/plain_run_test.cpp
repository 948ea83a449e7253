#include "base/json/plain_run.h"

#include <gtest/gtest.h>

#include <string>

namespace base::json {
namespace {

template <class Stops>
size_t ByteAtATime(const std::string& s, size_t i, Stops stops) {
  for (; i < s.size(); ++i) {
    if (stops(static_cast<unsigned char>(s[i]))) break;
  }
  return i;
}

bool Escaped(unsigned char c, bool html) {
  return c == '"' || c == '\\' || c < 0x20 || c >= 0x80 || (html && (c == '<' || c == '>' || c == '&'));
}

// Every byte value at every place of the blocks a scan reads at once and of
// their tails, with plain bytes before and after it, from several starts:
// the run ends exactly where a walk of the bytes would stop.
template <class Scan, class Stops>
void ExpectStopsWhereAByteWalkStops(const char* what, Scan scan, Stops stops) {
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
          ASSERT_EQ(scan(s.data(), from, len), ByteAtATime(s, from, stops))
              << what << " len " << len << " byte " << c << " at " << at << " from " << from;
        }
      }
    }
  }
  const std::string plain(100, 'x');
  EXPECT_EQ(scan(plain.data(), 3, plain.size()), plain.size()) << what;
}

TEST(EscapedRunEnd, StopsWhereAByteWalkStops) {
  for (bool html : {false, true}) {
    ExpectStopsWhereAByteWalkStops(
        html ? "html" : "plain", [html](const char* p, size_t i, size_t n) { return EscapedRunEnd(p, i, n, html); },
        [html](unsigned char c) { return Escaped(c, html); });
  }
  ExpectStopsWhereAByteWalkStops("inlined", InlinePlainRunEnd, [](unsigned char c) { return Escaped(c, false); });
  const std::string two = "ab\"cd\\ef";
  EXPECT_EQ(PlainRunEnd(two.data(), 0, two.size()), 2u);
  EXPECT_EQ(PlainRunEnd(two.data(), 3, two.size()), 5u);
}

// The scan of a string that is only checked passes over every byte from
// 0x80, and stops at the rest as the others do.
TEST(QuotedRunEnd, StopsWhereAByteWalkStops) {
  ExpectStopsWhereAByteWalkStops("quoted", QuotedRunEnd,
                                 [](unsigned char c) { return c == '"' || c == '\\' || c < 0x20; });
  const std::string text = "\xe6\x97\xa5\xe6\x9c\xac \xff\x80 caf\xc3\xa9\x1f\"";
  EXPECT_EQ(QuotedRunEnd(text.data(), 0, text.size()), text.size() - 2);
}

}  // namespace
}  // namespace base::json
