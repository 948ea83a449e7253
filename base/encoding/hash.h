// Cryptographic hashes and hex text (libsodium's SHA-256 underneath).
//
//   std::string id = base::HexEncode(base::Sha256("text"));   // 64 hex digits
//   auto mac = base::HmacSha256(key, message);
//
//   base::Sha256Hasher h;                                        // in pieces
//   h.Write(part1); h.Write(part2);
//   std::string id = base::HexEncode(h.Sum());
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Sha1Digest = std::array<uint8_t, 20>;
using Sha256Digest = std::array<uint8_t, 32>;

Sha1Digest Sha1(std::string_view data);
Sha256Digest Sha256(std::string_view data);
Sha256Digest HmacSha256(std::string_view key, std::string_view message);

// Sha256Hasher digests bytes handed over piece by piece, so that data read
// in parts is hashed as it arrives, with no second pass.
//
//   base::Sha256Hasher h;  h.Write(header);  h.Write(body);
//   std::string hex = base::HexEncode(h.Sum());
class Sha256Hasher {
 public:
  Sha256Hasher();
  void Write(std::string_view data);
  // The digest of everything written so far; writing may go on afterwards.
  Sha256Digest Sum() const;

 private:
  // libsodium's crypto_hash_sha256_state, kept opaque so that this header
  // needs no sodium.h.
  alignas(8) unsigned char state_[112];
};

// HexEncode writes bytes as lower-case hexadecimal digits.
std::string HexEncode(std::span<const uint8_t> bytes);
inline std::string HexEncode(std::string_view bytes) {
  return HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
// HexValue is the value of one hexadecimal digit of either case, or -1.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// HexDecode reads hexadecimal digits of either case.
// Errors: "encoding/hex: odd length hex string", "encoding/hex: invalid byte: U+0067 'g'" (non-printable bytes without the quoted character).
Result<std::string> HexDecode(std::string_view text);

}  // namespace base
