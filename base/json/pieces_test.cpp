#include "base/json/pieces.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/text/format.h"
#include "base/text/utf8.h"

namespace base::json {
namespace {

struct Read {
  std::string joined;
  std::vector<std::string> pieces;
  Error err;
};

Read InPlace(std::string quoted, size_t pieceBytes, size_t stopAfter = SIZE_MAX) {
  Read out;
  out.err = ReadStringPiecesInPlace(std::span<char>(quoted.data(), quoted.size()),
                                    [&](std::string_view p) {
                                      out.pieces.emplace_back(p);
                                      out.joined += p;
                                      return out.pieces.size() < stopAfter;
                                    },
                                    pieceBytes);
  return out;
}

// Strings unescaped where they lie, against the reader's own reading of the
// same text: every piece size from one byte, escapes and characters at the
// very front (before anything was saved to write over), invalid bytes that
// read as three, and text long enough to need many pieces.
TEST(ReadStringPiecesInPlace, JoinsToWhatTheReaderReads) {
  std::mt19937 rng(163);
  const std::vector<std::string> tokens = {
      "a", "Zq", "\\n", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\t", "\\r", "\\u0041", "\\u003c", "\\u00E9", "\\u2028",
      "\\uD83D\\uDE00", "\\ud800", "\\udc00x", "\\uD83Dy", "\\uD83D\\u0041", "\\\\u0041", "\xc3\xa9",
      "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff", "\xe2\x82", "\\ufffd", "\\u0000", "0123456789abcdefghij"};
  auto random = [&](size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += tokens[rng() % tokens.size()];
    return s;
  };
  std::vector<std::pair<std::string, std::string>> rows = {
      {"empty", ""},
      {"plain, shorter than a block", "hello"},
      {"plain, many blocks", std::string(1000, 'x')},
      {"an escape first", "\\nabc"},
      {"an escape last", "abc\\n"},
      {"only escapes", "\\n\\t\\\"\\\\\\u003c\\u003e"},
      {"an invalid byte first", "\xff" "abcdefghijklmnopqrstuvwxyz0123456789"},
      {"invalid bytes first and on", "\xff\xfe\xfd" + std::string(40, 'q') + "\xff"},
      {"an invalid byte after escapes that saved room for it", "\\u003c\\u003e\xff" "abc"},
      {"an invalid byte after one saved byte", "\\n\xff" "abc"},
      {"a surrogate pair at the front", "\\uD83D\\uDE00rest"},
      {"a lone high surrogate before another escape", "\\uD800\\n"},
      {"a high surrogate before a second high one", "\\uD800\\uD800\\uDC00"},
      {"characters of every length before a block", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" + std::string(20, 'z')},
      {"random, short", random(300)},
      {"random, long", random(200000)},
  };
  for (const auto& [name, body] : rows) {
    const std::string quoted = "\"" + body + "\"";
    std::string want;
    Reader r(quoted);
    ASSERT_FALSE(r.read_string(want)) << name;
    for (size_t pieceBytes : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(16), size_t(17), size_t(4096),
                              size_t(65536)}) {
      if (body.size() > 5000 && pieceBytes < 16) continue;
      SCOPED_TRACE(fmt::format("{}, pieces of {}", name, pieceBytes));
      Read got = InPlace(quoted, pieceBytes);
      EXPECT_FALSE(got.err) << got.err.message();
      EXPECT_EQ(got.joined, want);
      for (const std::string& p : got.pieces) EXPECT_FALSE(p.empty());
      // No piece is cut inside a character: each is whole UTF-8 when the
      // reading is.
      for (const std::string& p : got.pieces) EXPECT_EQ(base::ToValid(p), p);
    }
  }
}

// A false from each stops at that piece: nothing more is handed over, and
// no error is made of it.
TEST(ReadStringPiecesInPlace, StopsWhereEachSaysSo) {
  const std::string body = std::string(100, 'a') + "\\n" + std::string(100, 'b');
  for (size_t stopAfter : {size_t(1), size_t(2), size_t(5)}) {
    Read got = InPlace("\"" + body + "\"", 16, stopAfter);
    EXPECT_FALSE(got.err);
    EXPECT_EQ(got.pieces.size(), stopAfter);
  }
}

// Text the reader refuses fails, after handing over at most what comes
// before the fault, and never a byte of it or past it.
TEST(ReadStringPiecesInPlace, RefusedTextFailsAfterWhatComesBefore) {
  const std::string before(40, 'a');
  struct Row {
    std::string name, quoted;
  } rows[] = {
      {"a bad escape", "\"" + before + "\\q" + std::string(40, 'z') + "\""},
      {"a short hex escape", "\"" + before + "\\u12\""},
      {"a control byte", "\"" + before + "\x01" + std::string(40, 'z') + "\""},
      {"a quote inside", "\"" + before + "\"" + std::string(40, 'z') + "\""},
      {"a backslash before the end", "\"" + before + "\\\""},
      // No escape before the invalid byte saved room for its replacement,
      // so the rest is read by the copying reader, which must not pass the
      // quote inside.
      {"an invalid byte without room, then a quote inside", "\"" + before + "\xff\"" + std::string(40, 'z') + "\""},
      {"text after the closing quote", "\"" + before + "\"x"},
      {"no quotes", "abc"},
      {"one quote", "\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Read got = InPlace(row.quoted, 16);
    EXPECT_TRUE(got.err);
    EXPECT_EQ(got.joined.find('z'), std::string::npos);
    EXPECT_LE(got.joined.size(), before.size());
    EXPECT_EQ(got.joined, before.substr(0, got.joined.size()));
  }
}

// Text quoted where it lies, against the writer's own quoting of the same
// text: escapes of every length at the very front (where the text, moved up
// by what they add, has the least lead) and at the very end (where the lead
// runs out), at and across the writer's 16-byte blocks, every byte value,
// invalid and cut characters, and storage with and without the room the
// result needs, its spare bytes full of stale text.
TEST(QuoteInPlace, GivesWhatTheWriterWrites) {
  std::mt19937 rng(164);
  const std::vector<std::string> tokens = {
      "a", "Zq", "\n", "\"", "\\", "\t", "\r", "\b", "\f", "<", ">", "&", "'", "/", std::string(1, '\0'),
      "\x1f", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xef\xbf\xbd",
      "\xff", "\xe2\x82", "\xc0\xaf", "\xed\xa0\x80", "0123456789abcdefghij"};
  auto random = [&](size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += tokens[rng() % tokens.size()];
    return s;
  };
  std::string everyByte;
  for (int c = 0; c < 256; ++c) everyByte.push_back(char(c));
  std::vector<std::pair<std::string, std::string>> rows = {
      {"empty", ""},
      {"plain, shorter than a block", "hello"},
      {"plain, many blocks", std::string(1000, 'x')},
      {"one quote first", "\"" + std::string(40, 'x')},
      {"one six-byte escape first", "<" + std::string(40, 'x')},
      {"escapes only at the end", std::string(40, 'x') + "<>&\"\n"},
      {"an escape as a block's last byte", std::string(15, 'x') + "\"" + std::string(32, 'y')},
      {"an escape as a block's first byte", std::string(16, 'x') + "\n" + std::string(31, 'y')},
      {"only escapes", std::string(100, '<')},
      {"escapes at the front, plain after", std::string(20, '"') + std::string(100, 'p')},
      {"every byte value", everyByte},
      {"every byte value, backwards", std::string(everyByte.rbegin(), everyByte.rend())},
      {"a character cut at the end", std::string(30, 'x') + "\xe2\x82"},
      {"separators between blocks", std::string(14, 'x') + "\xe2\x80\xa8" + std::string(14, 'y') + "\xe2\x80\xa9"},
      {"lines, as a capture has them", [] {
         std::string t;
         for (int i = 0; i < 300; ++i) t += fmt::format("{:08d} <b>\"quoted\" & \\ back</b>\n", i);
         return t;
       }()},
      {"random, short", random(300)},
      {"random, long", random(200000)},
  };
  const std::vector<std::pair<std::string, std::string>> ends = {
      {"", ""}, {"{\"content\":", ",\"total\":12,\"eof\":true}"}, {std::string(70, '['), "]"}};
  for (const auto& [name, text] : rows) {
    for (const auto& [before, after] : ends) {
      std::string want = before;
      AppendString(want, text);
      want += after;
      // Storage that is the text's alone, storage with room to spare full
      // of stale bytes, and storage exactly as large as the result.
      for (int room : {0, 1, 2}) {
        SCOPED_TRACE(fmt::format("{}, {} bytes before, room {}", name, before.size(), room));
        std::string s;
        if (room == 1) {
          s.assign(want.size() + 4096, '~');
          s.assign(text);
        } else if (room == 2) {
          s.reserve(want.size());
          s.assign(text);
        } else {
          s = text;
          s.shrink_to_fit();
        }
        QuoteInPlace(s, before, after);
        EXPECT_EQ(s.size(), want.size());
        EXPECT_EQ(s, want);
      }
    }
  }
}

}  // namespace
}  // namespace base::json
