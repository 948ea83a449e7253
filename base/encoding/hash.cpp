#include "base/encoding/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

#include "base/text/utf8.h"

namespace base {
namespace {

template <size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, std::string_view data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    // Only a broken libcrypto fails here; a wrong digest would be worse than stopping.
    std::fprintf(stderr, "jov: libcrypto digest failed\n");
    std::abort();
  }
  return out;
}

}  // namespace

Sha1Digest Sha1(std::string_view data) { return Digest<20>(EVP_sha1(), data); }
Sha256Digest Sha256(std::string_view data) { return Digest<32>(EVP_sha256(), data); }

Sha256Digest HmacSha256(std::string_view key, std::string_view message) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len) == nullptr ||
      len != out.size()) {
    std::fprintf(stderr, "jov: libcrypto HMAC failed\n");
    std::abort();
  }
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
