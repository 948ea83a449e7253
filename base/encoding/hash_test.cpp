#include "base/encoding/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace base {
namespace {

TEST(Hash, KnownDigests) {
  struct DigestCase {
    std::string key;  // empty for a plain digest
    std::string data;
    std::string want;
    bool sha1 = false;
  };
  const std::string longKey(131, '\xaa');
  const DigestCase cases[] = {
      {"", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d", true},
      {"", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Two blocks after padding.
      {"", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // RFC 4231 test cases 1, 2, 6 and 7: short keys, and keys longer than a block.
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {longKey, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {longKey,
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    std::string got = c.sha1            ? HexEncode(Sha1(c.data))
                      : c.key.empty() ? HexEncode(Sha256(c.data))
                                      : HexEncode(HmacSha256(c.key, c.data));
    EXPECT_EQ(got, c.want) << c.data;
  }
}

// Any split of the data into pieces gives the one-shot digest, across the
// 64-byte block boundary too; Sum leaves the hash open for more.
TEST(Hash, Sha256InPiecesMatchesOneShot) {
  std::string data;
  for (int i = 0; i < 200; i++) data.push_back(static_cast<char>(i * 31 + 7));
  for (size_t cut : {size_t{0}, size_t{1}, size_t{55}, size_t{63}, size_t{64}, size_t{65}, size_t{128}, data.size()}) {
    Sha256Hasher h;
    h.Write(std::string_view(data).substr(0, cut));
    h.Write(std::string_view(data).substr(cut));
    EXPECT_EQ(HexEncode(h.Sum()), HexEncode(Sha256(data))) << cut;
  }
  Sha256Hasher h;
  EXPECT_EQ(HexEncode(h.Sum()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  h.Write("ab");
  EXPECT_EQ(HexEncode(h.Sum()), HexEncode(Sha256("ab")));
  h.Write("c");
  EXPECT_EQ(HexEncode(h.Sum()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Hasher moved = std::move(h);
  EXPECT_EQ(HexEncode(moved.Sum()), HexEncode(Sha256("abc")));
}

// libcrypto's own HMAC is the oracle for every key length around the block
// size, empty keys and messages included.
TEST(Hash, HmacMatchesLibcryptoAtEveryKeyLength) {
  for (size_t keyLen = 0; keyLen <= 130; keyLen++) {
    std::string key;
    for (size_t i = 0; i < keyLen; i++) key.push_back(static_cast<char>(i * 7 + keyLen));
    for (std::string_view msg : {std::string_view{}, std::string_view{"m"}, std::string_view{"4e0c9a7f2b6d41e8a35c"}}) {
      unsigned char want[32];
      unsigned int len = 0;
      ASSERT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), want, &len),
                nullptr);
      ASSERT_EQ(len, 32u);
      const Sha256Digest got = HmacSha256(key, msg);
      EXPECT_EQ(HexEncode(got), HexEncode(std::string_view(reinterpret_cast<const char*>(want), 32)))
          << "key length " << keyLen << ", message " << msg.size();
    }
  }
}

// The SHA-1 of our own against FIPS 180's test vectors, the 56-byte message
// whose padding spills into a second block among them.
TEST(Hash, Sha1KnownDigests) {
  struct Case {
    std::string data, want;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexEncode(Sha1(c.data)), c.want) << c.data.size() << " bytes";
}

// Both digests agree with libcrypto's on random bytes of every length over
// a few blocks and on some long ones, so that every position of the padding
// and the length field is covered.
TEST(Hash, DigestsMatchLibcryptoOnRandomInput) {
  std::mt19937_64 rng(20261220);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; n++) lengths.push_back(n);
  for (size_t n : {size_t{1000}, size_t{4095}, size_t{4096}, size_t{65537}, size_t{1} << 20}) lengths.push_back(n);
  for (size_t n : lengths) {
    std::string data(n, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    const struct {
      const EVP_MD* md;
      std::string got;
    } digests[] = {{EVP_sha1(), HexEncode(Sha1(data))}, {EVP_sha256(), HexEncode(Sha256(data))}};
    for (const auto& d : digests) {
      unsigned char want[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      ASSERT_EQ(EVP_Digest(data.data(), data.size(), want, &len, d.md, nullptr), 1);
      EXPECT_EQ(d.got, HexEncode(std::string_view(reinterpret_cast<const char*>(want), len))) << n << " bytes";
    }
  }
}

TEST(Hex, DecodeAndErrors) {
  EXPECT_EQ(*HexDecode(""), "");
  EXPECT_EQ(*HexDecode("00fFaB"), std::string("\x00\xff\xab", 3));
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"0", "encoding/hex: odd length hex string"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"00x", "encoding/hex: invalid byte: U+0078 'x'"},
      {"\n0", "encoding/hex: invalid byte: U+000A"},
      {"0\xe9", "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},  // printable as a code point
      {"\x85", "encoding/hex: invalid byte: U+0085"},               // a C1 control is not
  };
  for (const auto& c : cases) {
    auto got = HexDecode(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(Hash, StreamingSha256MatchesOneShotAtEveryCut) {
  std::string data;
  for (int i = 0; i < 1000; i++) data += static_cast<char>(i * 7);
  const std::string want = HexEncode(Sha256(data));
  for (size_t cut : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{999}, size_t{1000}}) {
    Sha256Hasher h;
    h.Write(std::string_view(data).substr(0, cut));
    h.Write(std::string_view(data).substr(cut));
    EXPECT_EQ(HexEncode(h.Sum()), want) << cut;
  }
  // Sum leaves the state as it was: writing on gives the longer digest.
  Sha256Hasher h;
  h.Write("ab");
  EXPECT_EQ(HexEncode(h.Sum()), HexEncode(Sha256("ab")));
  h.Write("c");
  EXPECT_EQ(HexEncode(h.Sum()), HexEncode(Sha256("abc")));
  EXPECT_EQ(HexEncode(Sha256Hasher().Sum()), HexEncode(Sha256("")));
}

}  // namespace
}  // namespace base
