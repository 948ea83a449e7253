#include "base/encoding/hash.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

#include "base/text/utf8.h"

namespace base {

// The digests go straight to libcrypto's block functions: the EVP interface
// would load the configuration and fetch an implementation from a provider on
// its first use, which costs a short process (the server's start, every
// client's machine key) more than all its hashing. The output is the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

Sha1Digest Sha1(std::string_view data) {
  Sha1Digest out{};
  SHA_CTX c;
  SHA1_Init(&c);
  SHA1_Update(&c, data.data(), data.size());
  SHA1_Final(out.data(), &c);
  return out;
}

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest out{};
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, data.data(), data.size());
  SHA256_Final(out.data(), &c);
  return out;
}

static_assert(sizeof(SHA256_CTX) <= sizeof(Sha256Hasher), "Sha256Hasher's state is too small");

Sha256Hasher::Sha256Hasher() { SHA256_Init(reinterpret_cast<SHA256_CTX*>(state_)); }

void Sha256Hasher::Write(std::string_view data) {
  SHA256_Update(reinterpret_cast<SHA256_CTX*>(state_), data.data(), data.size());
}

Sha256Digest Sha256Hasher::Sum() const {
  SHA256_CTX copy;
  std::memcpy(&copy, state_, sizeof copy);
  Sha256Digest out{};
  SHA256_Final(out.data(), &copy);
  return out;
}

Sha256Digest HmacSha256(std::string_view key, std::string_view message) {
  constexpr size_t kBlock = SHA256_CBLOCK;
  uint8_t block[kBlock] = {};
  if (key.size() > kBlock) {
    const Sha256Digest k = Sha256(key);
    std::memcpy(block, k.data(), k.size());
  } else {
    std::memcpy(block, key.data(), key.size());
  }
  uint8_t pad[kBlock];
  for (size_t i = 0; i < kBlock; i++) pad[i] = block[i] ^ 0x36;
  Sha256Digest inner{};
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, pad, kBlock);
  SHA256_Update(&c, message.data(), message.size());
  SHA256_Final(inner.data(), &c);
  for (size_t i = 0; i < kBlock; i++) pad[i] = block[i] ^ 0x5c;
  Sha256Digest out{};
  SHA256_Init(&c);
  SHA256_Update(&c, pad, kBlock);
  SHA256_Update(&c, inner.data(), inner.size());
  SHA256_Final(out.data(), &c);
  OPENSSL_cleanse(block, kBlock);
  OPENSSL_cleanse(pad, kBlock);
  return out;
}

#pragma GCC diagnostic pop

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
