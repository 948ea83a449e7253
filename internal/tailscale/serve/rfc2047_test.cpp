/*
 * Table tests for DecodeHeader and LoginMatches, covering both encodings, several charsets, text
 * that only resembles a word, and words that must fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/tailscale/serve/rfc2047.h"

namespace internal::tailscale::serve {
namespace {

struct EncodedWordCase {
  std::string in;
  std::string want;  // "ERR" for a failure
};

// The cases separate two outcomes that are easily mixed up: an unknown encoding, an empty charset
// or a missing end returns the input unchanged, while an unknown charset or bad Q or B text is an
// error. White space vanishes only directly between two words, so "x" between them keeps its
// spaces.
TEST(EncodedWords, Decode) {
  const std::vector<EncodedWordCase> cases = {
      {"plain@example.com", "plain@example.com"},
      {"=?utf-8?q?j=C3=B6rg@example.com?=", "jörg@example.com"},
      {"=?UTF-8?Q?a_b?=", "a b"},
      {"=?utf-8?b?asO2cmdAZXhhbXBsZS5jb20=?=", "jörg@example.com"},
      {"=?ISO-8859-1?Q?j=F6rg?=", "jörg"},
      {"=?iso-8859-1?B?avZyZw==?=", "jörg"},
      {"=?utf-8?q?a?= =?utf-8?q?b?=", "ab"},
      {"=?utf-8?q?a?= x =?utf-8?q?b?=", "a x b"},
      {"pre =?utf-8?q?a?= post", "pre a post"},
      {"=?utf-8?x?abc?=", "=?utf-8?x?abc?="},
      {"=?utf-8?q?open", "=?utf-8?q?open"},
      {"=??q?a?=", "=??q?a?="},
      {"=?", "=?"},
      {"=?utf-8*en?q?hi?=", "hi"},
      {"=?no-such-charset?q?a?=", "ERR"},
      {"=?utf-8?q?bad=ZZ?=", "ERR"},
      {"=?utf-8?q?cut=4?=", "ERR"},
      {"=?utf-8?b?abc?=", "ERR"},
      {"=?utf-8?b?a===?=", "ERR"},
      {"=?utf-8?b?ab=c?=", "ERR"},
      {"=?us-ascii?q?x?=", "x"},
      {"=?shift_jis?b?k/qWe4zq?=", "日本語"},
  };
  for (const auto& c : cases) {
    auto got = DecodeHeader(c.in);
    if (c.want == "ERR") {
      EXPECT_FALSE(got.has_value()) << c.in << " -> " << (got ? *got : "");
    } else {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  // 70000 bytes exceed the limit of 64 * 1024 = 65536, so even plain text that needs no decoding
  // is refused.
  EXPECT_FALSE(DecodeHeader(std::string(70000, 'a')).has_value());
}

TEST(EncodedWords, LoginMatches) {
  struct Case {
    std::string header, login;
    bool want;
  };
  // The unknown charset case carries the right login in its text and must still not match, because
  // a failed decode never falls back to the raw header.
  const std::vector<Case> cases = {
      {"Owner@Example.com", "owner@example.com", true},
      {"=?utf-8?q?J=C3=96RG@example.com?=", "jörg@example.com", true},
      {"=?utf-8?q?=C3=85SA@x?=", "\xE2\x84\xABsa@x", true},  // Å and the Ångström sign fold together
      {"=?no-such?q?owner@example.com?=", "owner@example.com", false},
      {"owner@example.com", "", false},
      {"other@example.com", "owner@example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LoginMatches(c.header, c.login), c.want) << c.header;
}

}  // namespace
}  // namespace internal::tailscale::serve
