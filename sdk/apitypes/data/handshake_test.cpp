/*
 * Pins the wire bytes of the handshake messages and the texts of their errors and codes. The byte
 * tests build a message with Append and compare it with hand-written bytes; all but the REJECT one
 * then read it back with Parse. Other tests feed the parsers short, foreign or overlong input and
 * walk the reason and close code tables. A base::Error is true when it holds a refusal, so
 * ASSERT_FALSE around Append or Parse demands success.
 */
#include "sdk/apitypes/data/handshake.h"

#include <gtest/gtest.h>

namespace sdk::apitypes::data {
namespace {

using Bytes = std::vector<uint8_t>;

// Makes a secret of consecutive bytes, Counting(1) being 01, 02 and so on up to 10 in hex, so that
// a shifted, reversed or shortened copy compares unequal.
Secret Counting(uint8_t start) {
  Secret::Bytes b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(start + i);
  return Secret(b);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes SecretBytes(const Secret& s) { return Bytes(s.bytes().begin(), s.bytes().end()); }

TEST(Handshake, HelloBytes) {
  Hello h{Counting(1)};
  Bytes buf = {0xaa};  // Append adds at the end of what is there
  h.Append(buf);
  EXPECT_EQ(buf, Concat({{0xaa, 0x01}, SecretBytes(Counting(1))}));

  Hello back;
  // Parse expects the opcode at byte 0, so the 0xaa marker is skipped.
  ASSERT_FALSE(back.Parse(std::span(buf).subspan(1)));
  EXPECT_EQ(back.Ticket, Counting(1));
}

TEST(Handshake, ResumeBytes) {
  // Eight different bytes make the byte order visible: the lowest, 08, must come first on the
  // wire.
  Resume r{Counting(0x10), 0x0102030405060708};
  Bytes buf;
  r.Append(buf);
  EXPECT_EQ(buf, Concat({{0x02}, SecretBytes(Counting(0x10)), {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}}));
  Resume back;
  ASSERT_FALSE(back.Parse(buf));
  EXPECT_EQ(back.ReconnectToken, Counting(0x10));
  EXPECT_EQ(back.Received, 0x0102030405060708u);
}

TEST(Handshake, WelcomeBytes) {
  Welcome w{Counting(0x20), 60000, 0x1122334455667788};
  Bytes buf;
  // With capacity for 32 bytes reserved, the single resize inside Append has no need to
  // reallocate, so the data pointer must stay the same.
  buf.reserve(Welcome::kSize);
  const uint8_t* before = buf.data();
  ASSERT_FALSE(w.Append(buf));
  EXPECT_EQ(buf.data(), before) << "a buffer with room must not be reallocated";
  // 60000 is 0xea60, hence 60 ea 00 00 after the three zero padding bytes.
  EXPECT_EQ(buf, Concat({{0x81}, SecretBytes(Counting(0x20)), {0, 0, 0}, {0x60, 0xea, 0x00, 0x00},
                         {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}}));
  Welcome back;
  ASSERT_FALSE(back.Parse(buf));
  EXPECT_EQ(back.NextReconnectToken, Counting(0x20));
  EXPECT_EQ(back.ReconnectGraceMillis, 60000u);
  EXPECT_EQ(back.ChannelNonce, 0x1122334455667788u);
}

TEST(Handshake, WelcomeReaderIsLenientWriterIsNot) {
  Welcome w{Counting(0x20), 60000, 7};
  Bytes buf;
  ASSERT_FALSE(w.Append(buf));
  // Bytes 17 to 19 are padding that Parse does not look at, so nonzero values there must not cause
  // a refusal.
  buf[17] = 0xff;
  buf[18] = 0x01;
  buf[19] = 0x80;
  buf[20] = 0x30;  // grace 30000 = 0x7530
  // Bytes 22 and 23 are already zero, because 60000 also fits in two bytes.
  buf[21] = 0x75;
  Welcome back;
  ASSERT_FALSE(back.Parse(buf));
  EXPECT_EQ(back.ReconnectGraceMillis, 30000u);
  EXPECT_EQ(back.ChannelNonce, 7u);

  // The same Welcome that was just read is refused on writing, and the 0x42 already in the buffer
  // must remain alone.
  Bytes out = {0x42};
  base::Error err = back.Append(out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "non-canonical data protocol value: WELCOME grace is 30000, want 60000");
  EXPECT_TRUE(base::Is(err, ErrNonCanonical));
  EXPECT_EQ(out, Bytes{0x42});

  // The grace is checked before the nonce.
  err = Welcome{Secret(), 0, 0}.Append(out);
  EXPECT_EQ(err.message(), "non-canonical data protocol value: WELCOME grace is 0, want 60000");
  err = Welcome{Secret(), 60000, 0}.Append(out);
  EXPECT_EQ(err.message(), "non-canonical data protocol value: WELCOME channel nonce is zero");
  EXPECT_TRUE(base::Is(err, ErrNonCanonical));
  EXPECT_EQ(out, Bytes{0x42});
}

TEST(Handshake, RejectBytes) {
  Bytes buf = {0x42};
  // 0, 8 and 0xff are the edges of the reserved values around 1..7. After all three the buffer
  // must still hold just the marker.
  base::Error err = Reject{RejectReason{0}}.Append(buf);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "reserved data protocol value: REJECT reason 0x00");
  EXPECT_TRUE(base::Is(err, ErrReserved));
  EXPECT_EQ(buf, Bytes{0x42});
  EXPECT_EQ(Reject{RejectReason{8}}.Append(buf).message(), "reserved data protocol value: REJECT reason 0x08");
  EXPECT_EQ(Reject{RejectReason{0xff}}.Append(buf).message(), "reserved data protocol value: REJECT reason 0xff");
  EXPECT_EQ(buf, Bytes{0x42});

  ASSERT_FALSE(Reject{RejectSubprotocolMismatch}.Append(buf));
  EXPECT_EQ(buf, (Bytes{0x42, 0x82, 0x07}));
  // A second message lands behind the first, because Append does not clear the buffer.
  ASSERT_FALSE(Reject{RejectInvalidSecret}.Append(buf));
  EXPECT_EQ(buf, (Bytes{0x42, 0x82, 0x07, 0x82, 0x01}));
}

TEST(Handshake, ParseRefusals) {
  Bytes hello = Concat({{0x01}, SecretBytes(Counting(1))});
  Bytes resume = Concat({{0x02}, SecretBytes(Counting(1)), Bytes(8, 0)});
  Bytes welcome;
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  ASSERT_FALSE((Welcome{Counting(1), 60000, 1}.Append(welcome)));
  Bytes zero_nonce = welcome;
  // Bytes 24 to 31 hold the nonce. The rest stays a valid WELCOME, so the nonce is the only ground
  // for Welcome::Parse to refuse it.
  std::fill(zero_nonce.begin() + 24, zero_nonce.end(), 0);

  // Each row feeds one message to all three parsers. Length is checked before the opcode, which
  // decides the text: the 25-byte RESUME is long enough for Hello::Parse and fails there on its
  // opcode, but Welcome::Parse reports it as truncated. Rows padded with 40 zeros clear every
  // length check, leaving the opcode as the cause.
  struct Case {
    const char* what;
    Bytes msg;
    const base::Error& sentinel;
    std::string hello, resume, welcome;  // error of each parser, empty when accepted
  } cases[] = {
      {"empty", {}, ErrTruncated, "truncated data protocol value: HELLO has 0 bytes, want 17",
       "truncated data protocol value: RESUME has 0 bytes, want 25",
       "truncated data protocol value: WELCOME has 0 bytes, want 32"},
      {"short hello", Bytes(hello.begin(), hello.end() - 1), ErrTruncated,
       "truncated data protocol value: HELLO has 16 bytes, want 17",
       "truncated data protocol value: RESUME has 16 bytes, want 25",
       "truncated data protocol value: WELCOME has 16 bytes, want 32"},
      {"resume", resume, ErrMalformed, "malformed data protocol value: got RESUME, want HELLO", "",
       "truncated data protocol value: WELCOME has 25 bytes, want 32"},
      {"opcode 7", Concat({{0x07}, Bytes(40, 0)}), ErrMalformed,
       "malformed data protocol value: got opcode 0x07, want HELLO",
       "malformed data protocol value: got opcode 0x07, want RESUME",
       "malformed data protocol value: got opcode 0x07, want WELCOME"},
      {"control", Concat({{0x03}, Bytes(40, 0)}), ErrMalformed,
       "malformed data protocol value: got CONTROL, want HELLO",
       "malformed data protocol value: got CONTROL, want RESUME",
       "malformed data protocol value: got CONTROL, want WELCOME"},
      {"reject", Concat({{0x82, 0x01}, Bytes(40, 0)}), ErrMalformed,
       "malformed data protocol value: got REJECT, want HELLO",
       "malformed data protocol value: got REJECT, want RESUME",
       "malformed data protocol value: got REJECT, want WELCOME"},
      {"welcome nonce 0", zero_nonce, ErrNonCanonical, "malformed data protocol value: got WELCOME, want HELLO",
       "malformed data protocol value: got WELCOME, want RESUME",
       "non-canonical data protocol value: WELCOME channel nonce is zero"},
  };
  for (const auto& c : cases) {
    // Every row gets fresh targets with known contents, so that a later comparison can show
    // whether a refused parse wrote to them.
    Hello h{Counting(0x50)};
    Resume r{Counting(0x50), 9};
    Welcome w{Counting(0x50), 1, 2};
    auto check = [&](base::Error err, const std::string& want, const char* parser) {
      if (want.empty()) {
        EXPECT_FALSE(err) << c.what << " / " << parser << ": " << err.message();
        return;
      }
      // A failed ASSERT_TRUE returns from this lambda only, which skips the text comparison for
      // that parser and lets the others run.
      ASSERT_TRUE(err) << c.what << " / " << parser;
      EXPECT_EQ(err.message(), want) << c.what << " / " << parser;
    };
    check(h.Parse(c.msg), c.hello, "hello");
    check(r.Parse(c.msg), c.resume, "resume");
    check(w.Parse(c.msg), c.welcome, "welcome");
    // Refused parses leave their targets alone.
    if (!c.hello.empty()) {
      EXPECT_EQ(h.Ticket, Counting(0x50));
    }
    if (!c.welcome.empty()) {
      EXPECT_EQ(w.ChannelNonce, 2u);
    }
  }
  Hello h;
  EXPECT_TRUE(base::Is(h.Parse(Bytes{}), ErrTruncated));
  EXPECT_TRUE(base::Is(h.Parse(resume), ErrMalformed));
  Welcome w;
  EXPECT_TRUE(base::Is(w.Parse(zero_nonce), ErrNonCanonical));
}

TEST(Handshake, ExtraBytesAreIgnored) {
  Bytes hello = Concat({{0x01}, SecretBytes(Counting(1)), {0xee}});
  Hello h;
  ASSERT_FALSE(h.Parse(hello));
  EXPECT_EQ(h.Ticket, Counting(1));
  // The 0xff bytes start right behind the 8-byte count, so a read that ran into them would not
  // give 1.
  Bytes resume = Concat({{0x02}, SecretBytes(Counting(2)), {1, 0, 0, 0, 0, 0, 0, 0}, Bytes(100, 0xff)});
  Resume r;
  ASSERT_FALSE(r.Parse(resume));
  EXPECT_EQ(r.Received, 1u);
}

TEST(Handshake, Names) {
  EXPECT_EQ(OpcodeHello.String(), "HELLO");
  EXPECT_EQ(OpcodeResume.String(), "RESUME");
  EXPECT_EQ(OpcodeControl.String(), "CONTROL");
  EXPECT_EQ(OpcodeWelcome.String(), "WELCOME");
  EXPECT_EQ(OpcodeReject.String(), "REJECT");
  EXPECT_EQ(Opcode{0x00}.String(), "opcode 0x00");
  EXPECT_EQ(Opcode{0xab}.String(), "opcode 0xab");

  const struct {
    RejectReason r;
    const char* name;
    Retry retry;
  } reasons[] = {
      {RejectInvalidSecret, "invalid_secret", RetryNow},
      {RejectAlreadyConnected, "already_connected", RetryLater},
      {RejectUnavailable, "unavailable", RetryNow},
      {RejectLimitExceeded, "limit_exceeded", RetryLater},
      {RejectMalformedHandshake, "malformed_handshake", RetryNow},
      {RejectInternalError, "internal_error", RetryLater},
      {RejectSubprotocolMismatch, "subprotocol_mismatch", RetryNever},
  };
  for (const auto& c : reasons) {
    EXPECT_EQ(c.r.String(), c.name);
    EXPECT_EQ(c.r.Retry(), c.retry) << c.name;
    EXPECT_FALSE(c.r.Description().empty());
  }
  EXPECT_EQ(RejectInvalidSecret.Description(),
            "The ticket or reconnect token is unknown, expired, already redeemed, or replaced by a newer token.");
  // 0 lies below the defined range, 8 and 9 just above it, and 255 is the largest byte; each must
  // get the fallback answers.
  for (uint8_t v : {0, 8, 9, 255}) {
    RejectReason r{v};
    EXPECT_EQ(r.Retry(), RetryLater);
    EXPECT_EQ(r.Description(), "");
  }
  EXPECT_EQ(RejectReason{9}.String(), "reject reason 0x09");
  EXPECT_EQ(RejectReason{0}.String(), "reject reason 0x00");
  EXPECT_EQ(RetryNever.String(), "never");

  const char* closes[] = {"ok", "aborted", "block_closed", "ref_not_found", "subprotocol_not_supported",
                          "reconnect_required", "policy", "internal", "resource_exhausted"};
  // The position in closes is the code value, so this fails when rows of the close code table are
  // swapped, dropped or left without a description.
  for (uint16_t v = 0; v < std::size(closes); ++v) {
    EXPECT_EQ(CloseCode{v}.String(), closes[v]);
    EXPECT_FALSE(CloseCode{v}.Description().empty());
  }
  EXPECT_EQ(CloseBlockClosed.Description(), "The block that owns the stream closed. Do not reconnect the stream.");
  // 9 is the first code past the table's last index, 8, and 65535 is the largest a uint16_t holds.
  EXPECT_EQ(CloseCode{9}.String(), "close code 9");
  EXPECT_EQ(CloseCode{9}.Description(), "");
  EXPECT_EQ(CloseCode{65535}.String(), "close code 65535");
}

}  // namespace
}  // namespace sdk::apitypes::data
