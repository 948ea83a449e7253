/*
 * Checks the tunnel's primitives against OpenSSL and a second HMAC, then runs both ends of the
 * handshake in one process, passing each message by hand. Keys and ephemerals come from a seeded
 * generator, so a failing seed repeats the same bytes. After an undisturbed run the tests change
 * one thing at a time: a byte, a key, the counter or the order of calls. A base::Error is true
 * when it holds an error, so ASSERT_FALSE on Seal or Open of a Transport expects success, while
 * ASSERT_FALSE on a Result expects a refusal.
 */
#include "internal/pairing/relay/noise.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "base/encoding/hash.h"

namespace internal::pairing::relay {
namespace {

std::string randomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

// The bytes are not clamped. Callers that turn them into a static key or give them to X25519Base
// clamp them first; the ephemerals of Parties go in as drawn.
Bytes32 randomKey(std::mt19937_64& rng) {
  Bytes32 k;
  for (auto& b : k) b = uint8_t(rng());
  return k;
}

// Uses EXPECT, not ASSERT, because gtest's ASSERT macros return without a value and cannot stand
// in a function that gives a Bytes32.
Bytes32 opensslX25519(const Bytes32& priv, const Bytes32& pub) {
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(a, nullptr);
  Bytes32 out{};
  size_t len = 32;
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx, b), 1);
  EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &len), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  return out;
}

Bytes32 opensslX25519Public(const Bytes32& priv) {
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  Bytes32 out{};
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(a, out.data(), &len);
  EVP_PKEY_free(a);
  return out;
}

// The reference for crypto::Seal: the ciphertext with the 16-byte tag directly behind it.
std::string opensslSeal(const Bytes32& k, uint64_t n, std::string_view ad, std::string_view pt) {
  unsigned char nonce[12] = {};
  // Bytes 0 to 3 of the nonce stay zero and n follows with its low byte first: n = 0x0102 gives
  // nonce[4] = 0x02, nonce[5] = 0x01 and zeros after that.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = uint8_t(n >> (8 * i));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, k.data(), nonce);
  int len = 0;
  std::string out(pt.size() + 16, '\0');
  // A null output marks the input as associated data, which has to go in before the plaintext.
  if (!ad.empty()) EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()), int(ad.size()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(pt.data()), int(pt.size()));
  EVP_EncryptFinal_ex(ctx, nullptr, &len);
  // The tag exists only after EVP_EncryptFinal_ex, so this call cannot move up.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + pt.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

Bytes32 opensslSha256(std::string_view data) {
  Bytes32 out{};
  unsigned len = 32;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

TEST(CryptoTest, PrimitivesAgreeWithOpenSSLOverRandomInputs) {
  std::mt19937_64 rng(20261217);
  for (int i = 0; i < 200; ++i) {
    Bytes32 a = randomKey(rng), b = randomKey(rng);
    crypto::Clamp(a);
    crypto::Clamp(b);
    Bytes32 pa = crypto::X25519Base(a);
    ASSERT_EQ(pa, opensslX25519Public(a)) << i;
    Bytes32 shared{};
    ASSERT_TRUE(crypto::X25519(shared, b, pa));
    ASSERT_EQ(shared, opensslX25519(b, pa)) << i;

    Bytes32 k = randomKey(rng);
    uint64_t n = rng();
    // The lengths run from 0 to 63 and from 0 to 2999, so short and empty inputs are within the
    // range as well as long ones.
    std::string ad = randomBytes(rng, rng() % 64), pt = randomBytes(rng, rng() % 3000);
    std::string ct;
    crypto::Seal(k, n, ad, pt, ct);
    ASSERT_EQ(ct, opensslSeal(k, n, ad, pt)) << i;
    std::string back;
    ASSERT_TRUE(crypto::Open(k, n, ad, ct, back));
    ASSERT_EQ(back, pt);
    // The same key, data and tag under the next nonce must fail. Should n be the largest value, n
    // + 1 wraps to 0, which is still another nonce.
    ASSERT_FALSE(crypto::Open(k, n + 1, ad, ct, back));

    std::string data = randomBytes(rng, rng() % 500), more = randomBytes(rng, rng() % 100);
    // The two-argument form must equal the hash of both parts joined, with nothing placed between
    // them.
    ASSERT_EQ(crypto::Sha256(data, more), opensslSha256(data + more)) << i;
    // Keys of up to 99 bytes fall on both sides of SHA-256's 64-byte block; HMAC hashes a longer
    // key first.
    std::string key = randomBytes(rng, rng() % 100);
    ASSERT_EQ(crypto::HmacSha256(key, data), base::HmacSha256(key, data)) << i;
  }
}

// The u-coordinates 0 and 1 are points of small order. A clamped scalar is a multiple of 8, so the
// product is all zero whatever the private key, and X25519 must report that.
TEST(CryptoTest, SmallOrderPublicKeyIsRefused) {
  Bytes32 priv{};
  priv.fill(7);
  crypto::Clamp(priv);
  Bytes32 zero{}, out{};
  EXPECT_FALSE(crypto::X25519(out, priv, zero));
  Bytes32 one{};
  one[0] = 1;
  EXPECT_FALSE(crypto::X25519(out, priv, one));
}

// Keys of one handshake, made from a seed.
struct Parties {
  key::NodePrivate device, server;
  key::PresharedKey psk;
  Bytes32 ei, er;
  // The order of the draws fixes which key a seed gives; a draw put in between changes every later
  // key of that seed.
  explicit Parties(uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes32 d = randomKey(rng), s = randomKey(rng);
    crypto::Clamp(d);
    crypto::Clamp(s);
    device = key::NodePrivate::FromRaw32(d);
    server = key::NodePrivate::FromRaw32(s);
    psk = key::PresharedKey::FromRaw32(randomKey(rng));
    ei = randomKey(rng);
    er = randomKey(rng);
  }
  // Each call gives a fresh handshake with the same keys and the same ephemeral, so its messages
  // are byte for byte the same each time. The tests rely on this to use a message from one pair
  // with a new end.
  Handshake initiator() const { return Handshake::Initiator(device, server.Public(), psk, ei); }
  Handshake responder() const { return Handshake::Responder(server, psk, er); }
};

// The mask lies between 1 and 255, never 0, so the byte really changes. s must not be empty, since
// its size is the divisor.
void flip(std::string& s, std::mt19937_64& rng) {
  size_t at = rng() % s.size();
  s[at] = char(s[at] ^ uint8_t(1 + rng() % 255));
}

TEST(HandshakeTest, PropertiesOverSeeds) {
  for (uint64_t seed = 1; seed <= 1000; ++seed) {
    SCOPED_TRACE(seed);
    Parties p(seed);
    // A generator apart from the one in Parties, so that drawing test data does not change the
    // keys.
    std::mt19937_64 rng(seed * 7919);

    // Both ends agree: on the device key, the handshake hash and both ciphers.
    {
      Handshake i = p.initiator(), r = p.responder();
      auto m1 = i.WriteMessage1();
      ASSERT_TRUE(m1);
      ASSERT_EQ(m1->size(), kMessage1Size);
      ASSERT_TRUE(r.ReadMessage1(*m1));
      ASSERT_EQ(r.RemoteStatic(), p.device.Public());
      auto m2 = r.WriteMessage2();
      ASSERT_TRUE(m2);
      ASSERT_EQ(m2->size(), kMessage2Size);
      ASSERT_TRUE(i.ReadMessage2(*m2));
      ASSERT_EQ(i.HandshakeHash(), r.HandshakeHash());
      Transport ti = i.Split(), tr = r.Split();
      std::string pt = randomBytes(rng, 1 + rng() % 100), ct, back;
      ASSERT_FALSE(ti.Seal(pt, ct));
      ASSERT_FALSE(tr.Open(ct, back));
      ASSERT_EQ(back, pt);
      ASSERT_FALSE(tr.Seal(pt, ct));
      ASSERT_FALSE(ti.Open(ct, back));
      ASSERT_EQ(back, pt);
      // A replayed message is refused: the counter moved on.
      ASSERT_TRUE(base::Is(ti.Open(ct, back), ErrDecrypt));
    }

    // Any changed byte of message 1 fails the responder before it knows a
    // device key to ask about.
    {
      Handshake i = p.initiator(), r = p.responder();
      std::string m1 = *i.WriteMessage1();
      flip(m1, rng);
      ASSERT_FALSE(r.ReadMessage1(m1));
    }
    // Any changed byte of message 2 fails the initiator.
    {
      Handshake i = p.initiator(), r = p.responder();
      ASSERT_TRUE(r.ReadMessage1(*i.WriteMessage1()));
      std::string m2 = *r.WriteMessage2();
      flip(m2, rng);
      ASSERT_FALSE(i.ReadMessage2(m2));
    }
    // Any changed byte of the first transport message fails the responder.
    {
      Handshake i = p.initiator(), r = p.responder();
      ASSERT_TRUE(r.ReadMessage1(*i.WriteMessage1()));
      ASSERT_TRUE(i.ReadMessage2(*r.WriteMessage2()));
      Transport ti = i.Split(), tr = r.Split();
      std::string ct, back;
      // The length is given because the text starts with a zero byte. The two bytes are port 80
      // (0x0050) in big endian.
      ASSERT_FALSE(ti.Seal(std::string("\x00\x50", 2), ct));
      flip(ct, rng);
      ASSERT_TRUE(base::Is(tr.Open(ct, back), ErrDecrypt));
    }
    // A wrong pre-shared key: message 1 passes (the key enters later), and
    // the initiator refuses message 2.
    {
      // Built from the same seed, so q differs from p in the pre-shared key alone.
      Parties q(seed);
      q.psk = key::PresharedKey::FromRaw32(randomKey(rng));
      Handshake i = q.initiator(), r = p.responder();
      ASSERT_TRUE(r.ReadMessage1(*i.WriteMessage1()));
      ASSERT_FALSE(i.ReadMessage2(*r.WriteMessage2()));
    }
    // A wrong server key: message 1 does not authenticate at the server.
    {
      Bytes32 other = randomKey(rng);
      crypto::Clamp(other);
      Handshake i = Handshake::Initiator(p.device, key::NodePrivate::FromRaw32(other).Public(), p.psk, p.ei);
      Handshake r = p.responder();
      ASSERT_FALSE(r.ReadMessage1(*i.WriteMessage1()));
    }
  }
}

TEST(HandshakeTest, EveryByteOfEveryMessageIsAuthenticated) {
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    Parties p(seed);
    Handshake i0 = p.initiator(), r0 = p.responder();
    const std::string m1 = *i0.WriteMessage1();
    ASSERT_TRUE(r0.ReadMessage1(m1));
    const std::string m2 = *r0.WriteMessage2();
    for (size_t at = 0; at < m1.size(); ++at) {
      std::string bad = m1;
      bad[at] = char(bad[at] ^ 0x01);
      Handshake r = p.responder();
      EXPECT_FALSE(r.ReadMessage1(bad)) << "message 1 byte " << at;
    }
    for (size_t at = 0; at < m2.size(); ++at) {
      Handshake i = p.initiator();
      // The initiator must have written message 1 before it may read message 2. Its bytes equal
      // m1, so m2 fits this handshake until a byte is changed.
      ASSERT_TRUE(i.WriteMessage1());
      std::string bad = m2;
      // At byte 31 this flips the top bit of the ephemeral key, which X25519 ignores. The shared
      // secrets stay the same, and the refusal comes from the raw key bytes having gone into the
      // handshake state.
      bad[at] = char(bad[at] ^ 0x80);
      EXPECT_FALSE(i.ReadMessage2(bad)) << "message 2 byte " << at;
    }
    Handshake i = p.initiator(), r = p.responder();
    ASSERT_TRUE(r.ReadMessage1(*i.WriteMessage1()));
    ASSERT_TRUE(i.ReadMessage2(*r.WriteMessage2()));
    Transport ti = i.Split(), tr = r.Split();
    std::string ct;
    ASSERT_FALSE(ti.Seal(std::string("\x00\x50", 2), ct));
    for (size_t at = 0; at < ct.size(); ++at) {
      std::string bad = ct, back;
      bad[at] = char(bad[at] ^ 0x10);
      EXPECT_TRUE(base::Is(tr.Open(bad, back), ErrDecrypt)) << "transport byte " << at;
      // ct was sealed with counter 0, so the receiver goes back to 0 for each copy. Otherwise a
      // refusal could come from the wrong counter and not from the changed byte.
      tr.recv().SetNonce(0);
    }
  }
}

TEST(HandshakeTest, CounterAtItsEndClosesTheCipher) {
  Parties p(3);
  Handshake i = p.initiator(), r = p.responder();
  ASSERT_TRUE(r.ReadMessage1(*i.WriteMessage1()));
  ASSERT_TRUE(i.ReadMessage2(*r.WriteMessage2()));
  Transport ti = i.Split(), tr = r.Split();
  // UINT64_MAX - 1 is the last counter that may be used: one message passes, the counter becomes
  // UINT64_MAX, and from then on both directions refuse.
  ti.send().SetNonce(UINT64_MAX - 1);
  tr.recv().SetNonce(UINT64_MAX - 1);
  std::string ct, back;
  ASSERT_FALSE(ti.Seal("last", ct));
  ASSERT_FALSE(tr.Open(ct, back));
  EXPECT_EQ(back, "last");
  EXPECT_TRUE(base::Is(ti.Seal("one more", ct), ErrNonceExhausted));
  // The receiver's own counter is at its end, so the error is exhaustion and not ErrDecrypt,
  // whatever ct holds.
  EXPECT_TRUE(base::Is(tr.Open(ct, back), ErrNonceExhausted));
}

TEST(HandshakeTest, MessagesOutOfTurnAndShortAreRefused) {
  Parties p(9);
  Handshake i = p.initiator(), r = p.responder();
  EXPECT_FALSE(r.WriteMessage2());
  // The size is right, so the refusal tests the turn: this end has not written message 1 yet.
  EXPECT_FALSE(i.ReadMessage2(std::string(kMessage2Size, 'x')));
  auto m1 = *i.WriteMessage1();
  EXPECT_FALSE(i.WriteMessage1());
  EXPECT_FALSE(r.ReadMessage1(m1.substr(0, kMessage1Size - 1)));
  // A new responder, so the good message does not depend on what the refused calls did to r.
  Handshake r2 = p.responder();
  auto payload = r2.ReadMessage1(m1);
  ASSERT_TRUE(payload);
  EXPECT_TRUE(payload->empty());
}

}  // namespace
}  // namespace internal::pairing::relay
