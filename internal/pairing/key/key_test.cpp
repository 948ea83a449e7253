/*
 * Checks the key types through their public functions: derivation against a published vector, the
 * clamping of generated keys, the prefixed text forms with their exact error messages, and the
 * zero and short forms. The error texts are compared word for word, so rewording them in
 * ParseHex32 means changing the table here too.
 */
#include "internal/pairing/key/key.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding/hash.h"

namespace internal::pairing::key {
namespace {

// Takes at most 64 digits, since the copy isn't bounded by k; a shorter text leaves zero bytes at
// the end.
Bytes32 FromHex(std::string_view hex) {
  auto raw = base::HexDecode(hex);
  EXPECT_TRUE(raw.has_value());
  Bytes32 k{};
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

TEST(Key, PublicKeyIsX25519OfTheBasePoint) {
  // RFC 7748, section 6.1: Alice's key pair.
  auto priv = NodePrivate::FromRaw32(FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  EXPECT_EQ(priv.Public().String(), "nodekey:8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(Key, GeneratedPrivateKeysAreClampedAndDistinct) {
  NodePrivate a = NodePrivate::Generate();
  NodePrivate b = NodePrivate::Generate();
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a.IsZero());
  // Clamping clears the low three bits of the first byte, which the mask 7 picks out. In the last
  // byte, 0xc0 picks the top two bits, and 0x40 means bit 7 is clear and bit 6 set.
  EXPECT_EQ(a.Raw32()[0] & 7, 0);
  EXPECT_EQ(a.Raw32()[31] & 0xc0, 0x40);
  EXPECT_FALSE(a.Public().IsZero());
  EXPECT_TRUE(a.Public() == a.Public());
  EXPECT_FALSE(a.Public() == b.Public());
}

TEST(Key, TextForms) {
  std::string hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  // Same bytes as hex, with the letters in mixed case: parsing takes either case, and writing
  // gives lower case.
  std::string upper = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeFF";
  auto pub = ParseNodePublic("nodekey:" + upper);
  ASSERT_TRUE(pub.has_value()) << pub.error().message();
  EXPECT_EQ(pub->String(), "nodekey:" + hex);

  auto priv = ParseNodePrivate("privkey:" + upper);
  ASSERT_TRUE(priv.has_value());
  EXPECT_EQ(priv->MarshalText(), "privkey:" + hex);

  auto psk = ParsePresharedKey("psk:" + hex);
  ASSERT_TRUE(psk.has_value());
  EXPECT_EQ(psk->MarshalText(), "psk:" + hex);
  EXPECT_EQ(psk->MarshalText().size(), 68u);

  auto disco = ParseDiscoPublic("discokey:" + hex);
  ASSERT_TRUE(disco.has_value());
  EXPECT_EQ(disco->String(), "discokey:" + hex);

  struct Case {
    std::string text;
    std::string error;
  };
  // ParseHex32 checks prefix, then length, then digits, and each case stops at one of these. The
  // space after the colon counts as a character, hence 65. Dropping one digit and adding "g" keeps
  // the length at 64, so that case gets as far as the digit check.
  const Case cases[] = {
      {"NODEKEY:" + hex, "node key doesn't start with \"nodekey:\""},
      {"nodekey: " + hex, "node key has 65 characters after \"nodekey:\", not 64"},
      {"nodekey:" + hex.substr(2), "node key has 62 characters after \"nodekey:\", not 64"},
      {"nodekey:" + hex.substr(1) + "g", "node key holds a character that is not a hex digit"},
      {"privkey:" + hex, "node key doesn't start with \"nodekey:\""},
      {"", "node key doesn't start with \"nodekey:\""},
  };
  for (const Case& c : cases) {
    auto got = ParseNodePublic(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
  // A secret's text never shows in its error.
  auto bad = ParsePresharedKey("psk:" + hex + "0");
  // 65 digits fail the length check, whose message gives the count and not the text.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().find(hex), std::string::npos);
}

TEST(Key, ShortStringAndZero) {
  NodePublic zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.ShortString(), "");
  Bytes32 raw{};
  raw[31] = 1;  // a difference in the last byte counts
  NodePublic last = NodePublic::FromRaw32(raw);
  EXPECT_FALSE(last.IsZero());
  EXPECT_FALSE(last == zero);
  // Standard base64 of 00 00 00 ... is "AAAA..."; of fb ff ... it uses "+" and "/".
  raw.fill(0xff);
  raw[0] = 0xfb;
  // Five characters cover the first 30 bits: fb ff ff ff splits into 111110, which is "+", and
  // then groups of 111111, each "/".
  EXPECT_EQ(NodePublic::FromRaw32(raw).ShortString(), "[+////]");
  // The set bit lies in byte 31, beyond those 30 bits, so a nonzero key can still show as all "A".
  EXPECT_EQ(last.ShortString(), "[AAAAA]");
}

}  // namespace
}  // namespace internal::pairing::key
