// Base64 (RFC 4648) in the standard and URL-safe alphabets, with and without
// "=" padding.
//
//   std::string s = base::RawURLEncoding.Encode(bytes);   // 16 bytes -> 22 chars
//   auto bytes = base::StdEncoding.Decode(text);           // Result<std::string>
//
// Decoding skips '\r' and '\n' anywhere in the input. A bad character,
// missing or misplaced padding, or trailing input fails with
// "illegal base64 data at input byte N", N being the offset in the input.
// The unused low bits of the last character are ignored unless the
// encoding is Strict(), which requires them to be zero so that every value
// has exactly one text.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// CorruptBase64Error is the decoding failure; Offset() is the input byte.
class CorruptBase64Error : public ErrorNode {
 public:
  explicit CorruptBase64Error(int64_t offset) : offset_(offset) {}
  std::string message() const override;
  int64_t Offset() const { return offset_; }

 private:
  int64_t offset_;
};

class Base64Encoding {
 public:
  // alphabet: 64 distinct characters, none of them "=", "\r" or "\n".
  constexpr Base64Encoding(std::string_view alphabet, bool padded, bool strict = false)
      : alphabet_(alphabet), padded_(padded), strict_(strict) {}

  std::string Encode(std::string_view bytes) const;
  // Appends the text of bytes to dst (which the caller may have reserved).
  void AppendEncode(std::string& dst, std::string_view bytes) const;
  std::string Encode(std::span<const uint8_t> bytes) const {
    return Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  Result<std::string> Decode(std::string_view text) const;

  // Length of the text of n bytes, and the most bytes a text of n characters holds.
  size_t EncodedLen(size_t n) const { return padded_ ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6; }
  size_t DecodedLen(size_t n) const { return padded_ ? n / 4 * 3 : n * 6 / 8; }

  // The same encoding, requiring the unused bits to be zero.
  constexpr Base64Encoding Strict() const { return Base64Encoding(alphabet_, padded_, true); }

 private:
  std::string_view alphabet_;
  bool padded_;
  bool strict_;
};

inline constexpr std::string_view kBase64Std = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::string_view kBase64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

inline constexpr Base64Encoding StdEncoding{kBase64Std, true};
inline constexpr Base64Encoding URLEncoding{kBase64URL, true};
inline constexpr Base64Encoding RawStdEncoding{kBase64Std, false};
inline constexpr Base64Encoding RawURLEncoding{kBase64URL, false};

}  // namespace base
