#include "internal/pairing/relay/frame.h"

#include <gtest/gtest.h>

namespace internal::pairing::relay {
namespace {

TEST(FrameTest, ReadsWhatItWritesAndEndsCleanlyBetweenFrames) {
  std::string wire = EncodeFrame(FrameType::Ping, "12345678") + EncodeFrame(FrameType::Registered) +
                     EncodeFrame(FrameType(200), "x") + EncodeFrame(FrameType::Dial, std::string(65536, 'k'));
  base::StringReader r(wire);
  auto f = ReadFrame(r);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, FrameType::Ping);
  EXPECT_EQ(f->payload, "12345678");
  f = ReadFrame(r);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, FrameType::Registered);
  EXPECT_TRUE(f->payload.empty());
  f = ReadFrame(r);  // an unknown type comes back for the caller to refuse
  ASSERT_TRUE(f);
  EXPECT_EQ(int(f->type), 200);
  f = ReadFrame(r);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload.size(), 65536u);
  f = ReadFrame(r);
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::Is(f.error(), base::ErrEOF));
}

TEST(FrameTest, RefusesOversizedAndCutFrames) {
  struct Case {
    std::string wire;
    std::string want;
  } cases[] = {
      {std::string("\x05\x00\x01\x00\x01", 5), "relay frame longer than 65536 bytes"},
      {std::string("\x05\xff\xff\xff\xff", 5), "relay frame longer than 65536 bytes"},
      {std::string("\x05\x00\x00", 3), "unexpected EOF"},
      {std::string("\x05\x00\x00\x00\x04zz", 7), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    base::StringReader r(c.wire);
    auto f = ReadFrame(r);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), c.want);
  }
}

TEST(FrameTest, PayloadParsersTakeExactLengths) {
  EXPECT_TRUE(ParseChallenge(std::string(64, 'c')));
  EXPECT_FALSE(ParseChallenge(std::string(63, 'c')));
  EXPECT_FALSE(ParseChallenge(std::string(65, 'c')));
  EXPECT_TRUE(ParseRegister(std::string(64, 'r')));
  EXPECT_FALSE(ParseRegister(""));
  EXPECT_TRUE(ParseDial(std::string(32, 'd')));
  EXPECT_FALSE(ParseDial(std::string(33, 'd')));
  EXPECT_TRUE(ParseConnID(std::string(16, 'i')));
  auto bad = ParseConnID(std::string(15, 'i'));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrBadFrame));
  EXPECT_EQ(bad.error().message(), "malformed relay frame: connection ID of 15 bytes");

  Challenge c;
  c.nonce.fill(1);
  c.relayKey.fill(2);
  auto back = ParseChallenge(EncodeChallenge(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->nonce, c.nonce);
  EXPECT_EQ(back->relayKey, c.relayKey);
}

TEST(FrameTest, ReasonsAreCutAndMadePrintable) {
  EXPECT_EQ(ParseReason("no server\n\x1b[31m"), "no server??[31m");
  EXPECT_EQ(ParseReason(std::string(1000, 'a')).size(), kMaxReason);
}

TEST(FrameTest, TunnelMessagesHaveATwoByteLength) {
  std::string wire;
  AppendMessage(wire, "hello");
  AppendMessage(wire, std::string(65535, 'z'));
  EXPECT_EQ(wire.substr(0, 2), std::string("\x00\x05", 2));
  base::StringReader r(wire);
  std::string m;
  ASSERT_FALSE(ReadMessage(r, m));
  EXPECT_EQ(m, "hello");
  ASSERT_FALSE(ReadMessage(r, m));
  EXPECT_EQ(m.size(), 65535u);
  EXPECT_TRUE(base::Is(ReadMessage(r, m), base::ErrEOF));

  base::StringReader empty(std::string("\x00\x00", 2));
  EXPECT_TRUE(base::Is(ReadMessage(empty, m), ErrBadFrame));
  base::StringReader cut(std::string("\x00\x09" "abc", 5));
  EXPECT_EQ(ReadMessage(cut, m).message(), "unexpected EOF");

  // The same messages taken from bytes in hand, as they arrive.
  struct Case {
    std::string buf;
    std::string msg;  // taken; empty: wait for more
    size_t used;
    bool refused;
  };
  const Case cases[] = {
      {"", "", 0, false},
      {std::string("\x00", 1), "", 0, false},
      {std::string("\x00\x05" "hel", 5), "", 0, false},
      {std::string("\x00\x05" "hello", 7), "hello", 7, false},
      {std::string("\x00\x02" "hi\x00\x01", 6), "hi", 4, false},
      {std::string("\x00\x00" "x", 3), "", 0, true},
  };
  for (const Case& c : cases) {
    size_t used = 99;
    auto got = TakeMessage(c.buf, used);
    ASSERT_EQ(!got, c.refused) << c.buf.size();
    EXPECT_EQ(used, c.used) << c.buf.size();
    if (got) { EXPECT_EQ(*got, c.msg) << c.buf.size(); }
  }
  size_t used = 0;
  EXPECT_EQ(TakeMessage(wire, used).value(), "hello");
  EXPECT_EQ(TakeMessage(std::string_view(wire).substr(used), used)->size(), 65535u);
}

}  // namespace
}  // namespace internal::pairing::relay
