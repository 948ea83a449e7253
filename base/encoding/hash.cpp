#include "base/encoding/hash.h"

#include <sodium.h>

#include <bit>
#include <cstring>

#include "base/text/utf8.h"

namespace base {

// These digests serve short commands and the server's start, which must not
// load OpenSSL (base/openssl opens it on first use): SHA-256 and its HMAC
// come from libsodium, which is linked in anyway, and SHA-1, which libsodium
// lacks, is done here.

namespace {

// One 64-byte block of SHA-1 (FIPS 180-4, 6.1.2) into the state h.
void sha1Block(uint32_t h[5], const uint8_t* p) {
  uint32_t w[80];
  for (int i = 0; i < 16; i++) {
    w[i] = uint32_t{p[4 * i]} << 24 | uint32_t{p[4 * i + 1]} << 16 | uint32_t{p[4 * i + 2]} << 8 | p[4 * i + 3];
  }
  for (int i = 16; i < 80; i++) w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; i++) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    const uint32_t t = std::rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = std::rotl(b, 30);
    b = a;
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

Sha1Digest Sha1(std::string_view data) {
  uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size();
  for (; n >= 64; n -= 64, p += 64) sha1Block(h, p);
  // The tail, the 0x80 marker and the length in bits fill one or two blocks.
  uint8_t tail[128] = {};
  if (n > 0) std::memcpy(tail, p, n);  // p is null for an empty view
  tail[n] = 0x80;
  const size_t tailLen = n < 56 ? 64 : 128;
  const uint64_t bits = uint64_t{data.size()} * 8;
  for (int i = 0; i < 8; i++) tail[tailLen - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  sha1Block(h, tail);
  if (tailLen == 128) sha1Block(h, tail + 64);
  Sha1Digest out{};
  for (int i = 0; i < 5; i++) {
    for (int j = 0; j < 4; j++) out[4 * i + j] = static_cast<uint8_t>(h[i] >> (24 - 8 * j));
  }
  return out;
}

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return out;
}

static_assert(sizeof(crypto_hash_sha256_state) <= sizeof(Sha256Hasher), "Sha256Hasher's state is too small");
static_assert(alignof(crypto_hash_sha256_state) <= 8, "Sha256Hasher's state is not aligned enough");

Sha256Hasher::Sha256Hasher() { crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_)); }

void Sha256Hasher::Write(std::string_view data) {
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

Sha256Digest Sha256Hasher::Sum() const {
  crypto_hash_sha256_state copy;
  std::memcpy(&copy, state_, sizeof copy);
  Sha256Digest out{};
  crypto_hash_sha256_final(&copy, out.data());
  return out;
}

Sha256Digest HmacSha256(std::string_view key, std::string_view message) {
  // libsodium's HMAC takes keys of any length, hashing one longer than a
  // block first, as RFC 2104 does.
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  Sha256Digest out{};
  crypto_auth_hmacsha256_final(&st, out.data());
  // The state holds the key's inner and outer pads.
  sodium_memzero(&st, sizeof st);
  return out;
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  auto invalid = [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    std::string msg = fmt::format("encoding/hex: invalid byte: U+{:04X}", c);
    // The byte is named as the code point of that number (U+0000 to U+00FF)
    // and shown as that character when it is printable: 0xE9 is U+00E9, an e
    // with an acute accent, written in UTF-8.
    if (IsPrint(c)) {
      msg += " '";
      AppendRune(msg, c);
      msg += '\'';
    }
    return Unexpected(New(std::move(msg)));
  };
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    const int hi = HexValue(text[i]);
    if (hi < 0) return invalid(text[i]);
    const int lo = HexValue(text[i + 1]);
    if (lo < 0) return invalid(text[i + 1]);
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (i < text.size()) {
    // A bad digit is the earlier problem than the missing one.
    if (HexValue(text[i]) < 0) return invalid(text[i]);
    return Unexpected(New("encoding/hex: odd length hex string"));
  }
  return out;
}

}  // namespace base
