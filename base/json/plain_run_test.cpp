#include "base/json/plain_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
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
  // Always-inline functions are called through lambdas: GCC refuses to take
  // their address when it optimises (the ThreadSanitizer build's -O1).
  ExpectStopsWhereAByteWalkStops(
      "inlined", [](const char* p, size_t i, size_t n) { return InlinePlainRunEnd(p, i, n); },
      [](unsigned char c) { return Escaped(c, false); });
  const std::string two = "ab\"cd\\ef";
  EXPECT_EQ(PlainRunEnd(two.data(), 0, two.size()), 2u);
  EXPECT_EQ(PlainRunEnd(two.data(), 3, two.size()), 5u);
}

// The scan of a string that is only checked passes over every byte from
// 0x80, and stops at the rest as the others do.
TEST(QuotedRunEnd, StopsWhereAByteWalkStops) {
  ExpectStopsWhereAByteWalkStops(
      "quoted", [](const char* p, size_t i, size_t n) { return QuotedRunEnd(p, i, n); },
      [](unsigned char c) { return c == '"' || c == '\\' || c < 0x20; });
  const std::string text = "\xe6\x97\xa5\xe6\x9c\xac \xff\x80 caf\xc3\xa9\x1f\"";
  EXPECT_EQ(QuotedRunEnd(text.data(), 0, text.size()), text.size() - 2);
}

// A walk that passes over a backslash and the letter of an escape of two
// bytes, and stops at the next byte that needs a look.
size_t CheckedWalk(const std::string& s, size_t i, bool high) {
  auto twoBytes = [](unsigned char c) { return std::string_view("\"/\\bfnrt").find(char(c)) != std::string_view::npos; };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\' && i + 1 < s.size() && twoBytes(static_cast<unsigned char>(s[i + 1]))) {
      i += 2;
      continue;
    }
    if (c == '"' || c == '\\' || c < 0x20 || (high && c >= 0x80)) break;
    ++i;
  }
  return i;
}

size_t Checked(const std::string& s, size_t i, bool high) {
  return high ? CheckedRunEnd<true>(s.data(), i, s.size()) : CheckedRunEnd<false>(s.data(), i, s.size());
}

// A backslash at every place of a block and its tail, followed by every byte
// value (the letter of a block's last backslash opens the next block; a
// quote or backslash as the letter is no stop of its own), and runs of
// escapes and other stops at random: the scan stops where the walk stops.
TEST(CheckedRunEnd, PassesTwoByteEscapesAndStopsWhereAWalkStops) {
  for (bool high : {false, true}) {
    SCOPED_TRACE(high ? "high bytes stop" : "high bytes pass");
    for (size_t len : {1u, 2u, 15u, 16u, 17u, 18u, 31u, 32u, 33u, 40u}) {
      for (size_t at = 0; at < len; ++at) {
        for (int c = 0; c < 256; ++c) {
          std::string s(len, 'a');
          s[at] = '\\';
          if (at + 1 < len) s[at + 1] = char(c);
          for (size_t from : {size_t{0}, at, at + 1}) {
            if (from > len) continue;
            ASSERT_EQ(Checked(s, from, high), CheckedWalk(s, from, high))
                << "len " << len << " backslash at " << at << " then byte " << c << " from " << from;
          }
        }
      }
    }
    std::mt19937 rng(7);
    const std::string alphabet = "ab \\\\\\\"nt/u\x01\xe9\x80";
    for (int round = 0; round < 20000; ++round) {
      std::string s(rng() % 70, 'x');
      for (char& ch : s) ch = rng() % 3 == 0 ? alphabet[rng() % alphabet.size()] : 'x';
      const size_t from = s.empty() ? 0 : rng() % s.size();
      ASSERT_EQ(Checked(s, from, high), CheckedWalk(s, from, high)) << "round " << round << " from " << from;
    }
  }
  const std::string line = "00000001 a\\\"b\\\\c\\nd\\u0041 e\"";
  EXPECT_EQ(CheckedRunEnd<false>(line.data(), 0, line.size()), line.find("\\u"));
  EXPECT_EQ(CheckedRunEnd<false>(line.data(), line.find("\\u") + 6, line.size()), line.size() - 1);
}

// Where a string ends from i, for text checked already, by a walk that takes
// each escape whole.
size_t StringEndWalk(const std::string& s, size_t i) {
  while (i < s.size()) {
    if (s[i] == '"') return i;
    i += s[i] == '\\' ? 2 : 1;
  }
  return s.size();
}

// A run of up to six backslashes ending at every place of two blocks of 64
// bytes and a tail, then a quote or another byte (an odd run escapes it; a
// run across a block's end escapes the next block's first byte), runs long
// enough to span a block, and random text of quotes, backslashes and escape
// letters: the end found is the walk's.
TEST(CheckedStringEnd, FindsTheQuoteAWalkFinds) {
  for (size_t len : {1u, 2u, 15u, 16u, 17u, 33u, 62u, 63u, 64u, 65u, 66u, 127u, 128u, 129u, 130u}) {
    for (size_t at = 0; at < len; ++at) {
      for (size_t run = 0; run <= std::min<size_t>(at, 6); ++run) {
        for (char after : {'"', 'a', '\\'}) {
          for (bool closed : {false, true}) {
            std::string s(len, 'a');
            for (size_t k = at - run; k < at; ++k) s[k] = '\\';
            s[at] = after;
            if (closed) s += "xy\"z";
            for (size_t from : {size_t{0}, size_t{1}, at - run}) {
              if (from > at - run && from != 0) continue;
              ASSERT_EQ(CheckedStringEnd(s.data(), from, s.size()), StringEndWalk(s, from))
                  << "len " << len << ", " << run << " backslashes then " << after << " at " << at << " from "
                  << from << (closed ? ", closed" : "");
            }
          }
        }
      }
    }
  }
  for (size_t run = 0; run < 140; ++run) {
    for (size_t at : {0u, 1u, 30u, 63u, 64u, 100u}) {
      std::string s(at, 'a');
      s.append(run, '\\');
      s += "\"b\"";
      ASSERT_EQ(CheckedStringEnd(s.data(), 0, s.size()), StringEndWalk(s, 0)) << run << " backslashes from " << at;
    }
  }
  std::mt19937 rng(29);
  const std::string alphabet = "\\\\\\\"nu0";
  for (int round = 0; round < 40000; ++round) {
    std::string s(rng() % 300, 'x');
    for (char& ch : s) ch = rng() % 3 == 0 ? alphabet[rng() % alphabet.size()] : 'x';
    const size_t from = s.empty() ? 0 : rng() % 3;
    ASSERT_EQ(CheckedStringEnd(s.data(), from, s.size()), StringEndWalk(s, from)) << "round " << round << ": " << s;
  }
}

}  // namespace
}  // namespace base::json
