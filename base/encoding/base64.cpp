/*
 * Packs three bytes into a 24-bit number and cuts it into four 6-bit alphabet indexes, and goes
 * back through a 256-entry reverse table. Encode allocates the string and leaves the work to
 * AppendEncode. Decode takes four data characters at a time on a short path, and falls to a
 * per-character loop for newlines, padding, bad characters and a short end. Calls share nothing
 * but the two reverse tables that MapFor builds once.
 */
#include "base/encoding/base64.h"

#include <fmt/format.h>

namespace base {
namespace {

constexpr uint8_t kInvalid = 0xFF;

// Inverts the alphabet: with kBase64Std, 'A' maps to 0 and '/' to 63, and bytes outside the
// alphabet stay kInvalid.
std::array<uint8_t, 256> DecodeMap(std::string_view alphabet) {
  std::array<uint8_t, 256> m;
  m.fill(kInvalid);
  for (size_t i = 0; i < alphabet.size(); ++i) m[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}

// The two built-in tables are made on first use, and C++ makes that initialisation thread-safe. A
// custom alphabet has its table rebuilt on every call.
std::array<uint8_t, 256> MapFor(std::string_view alphabet) {
  static const std::array<uint8_t, 256> std_map = DecodeMap(kBase64Std);
  static const std::array<uint8_t, 256> url_map = DecodeMap(kBase64URL);
  if (alphabet == kBase64Std) return std_map;
  if (alphabet == kBase64URL) return url_map;
  return DecodeMap(alphabet);
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

Error Corrupt(size_t offset) { return MakeError<CorruptBase64Error>(static_cast<int64_t>(offset)); }

}  // namespace

std::string CorruptBase64Error::message() const { return fmt::format("illegal base64 data at input byte {}", offset_); }

std::string Base64Encoding::Encode(std::string_view src) const {
  std::string out;
  out.reserve(EncodedLen(src.size()));
  AppendEncode(out, src);
  return out;
}

// src must not view out's own bytes, because the resize may move them.
void Base64Encoding::AppendEncode(std::string& out, std::string_view src) const {
  const size_t start = out.size();
  out.resize(start + EncodedLen(src.size()));
  // Taken after the resize, which may reallocate the buffer.
  char* o = out.data() + start;
  const auto* p = reinterpret_cast<const unsigned char*>(src.data());
  size_t n = src.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // "foo" is 0x666F6F, which splits into 25, 38, 61 and 47: "Zm9v".
    const uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    *o++ = alphabet_[v >> 18 & 0x3F];
    *o++ = alphabet_[v >> 12 & 0x3F];
    *o++ = alphabet_[v >> 6 & 0x3F];
    *o++ = alphabet_[v & 0x3F];
  }
  const size_t rem = n - i;
  if (rem == 0) return;
  // The missing bytes count as zero bits. A lone "f" gives 0x660000, so the indexes are 25 and 32:
  // "Zg".
  uint32_t v = uint32_t{p[i]} << 16;
  if (rem == 2) v |= uint32_t{p[i + 1]} << 8;
  *o++ = alphabet_[v >> 18 & 0x3F];
  *o++ = alphabet_[v >> 12 & 0x3F];
  if (rem == 2) {
    *o++ = alphabet_[v >> 6 & 0x3F];
    if (padded_) *o++ = '=';
  } else if (padded_) {
    *o++ = '=';
    *o++ = '=';
  }
}

Result<std::string> Base64Encoding::Decode(std::string_view src) const {
  const std::array<uint8_t, 256> map = MapFor(alphabet_);
  std::string out;
  out.reserve(DecodedLen(src.size()) + 3);
  size_t si = 0;
  while (si < src.size()) {
    // The common case first: four data characters in a row.
    if (si + 4 <= src.size()) {
      // The casts keep bytes above 0x7F from becoming negative indexes where char is signed.
      const uint8_t a = map[static_cast<unsigned char>(src[si])], b = map[static_cast<unsigned char>(src[si + 1])],
                    c = map[static_cast<unsigned char>(src[si + 2])], d = map[static_cast<unsigned char>(src[si + 3])];
      if ((a | b | c | d) < 64) {  // every valid value is below 64, kInvalid is not
        const uint32_t val = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
        const char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8), static_cast<char>(val)};
        out.append(bytes, 3);
        si += 4;
        continue;
      }
    }
    // One quantum: up to four characters, newlines skipped.
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool trailing = false;
    size_t trailing_at = 0;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;  // only newlines were left
        // One character carries only 6 bits, less than a byte, so it fails even without padding.
        // The offset is si less the characters held: "Zm9vY" ends with si 5 and j 1, giving 4.
        if (j == 1 || padded_) return Unexpected(Corrupt(si - j));
        dlen = j;
        break;
      }
      const char in = src[si++];
      const uint8_t v = map[static_cast<unsigned char>(in)];
      if (v != kInvalid) {
        dbuf[j] = v;
        continue;
      }
      if (IsNewline(in)) {
        // Cancels the loop's ++j so that the newline fills no slot. At j 0 the unsigned value
        // wraps round and the increment brings it back to 0.
        --j;
        continue;
      }
      if (!padded_ || in != '=') return Unexpected(Corrupt(si - 1));
      // Padding ends the data.
      if (j < 2) return Unexpected(Corrupt(si - 1));
      if (j == 2) {
        // "==" is expected; the first "=" is consumed.
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return Unexpected(Corrupt(src.size()));
        if (src[si] != '=') return Unexpected(Corrupt(si - 1));
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si < src.size()) {
        trailing = true;
        trailing_at = si;
      }
      // j data characters came before the padding, 2 or 3 here, and they yield j - 1 bytes.
      dlen = j;
      break;
    }
    const uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 | dbuf[3];
    const uint8_t b0 = static_cast<uint8_t>(val >> 16), b1 = static_cast<uint8_t>(val >> 8),
                  b2 = static_cast<uint8_t>(val);
    switch (dlen) {
      case 4:
        out.push_back(static_cast<char>(b0));
        out.push_back(static_cast<char>(b1));
        out.push_back(static_cast<char>(b2));
        break;
      case 3:
        // Three characters hold 18 bits for 16 bits of data, and the 2 spare ones land at the top
        // of b2. "Zm9" leaves 0x40 there.
        if (strict_ && b2 != 0) return Unexpected(Corrupt(si - 1));
        out.push_back(static_cast<char>(b0));
        out.push_back(static_cast<char>(b1));
        break;
      case 2:
        // Two characters hold 12 bits for 8 bits of data, so 4 spare ones land at the top of b1.
        // "Zh" leaves 0x10 there.
        if (strict_ && (b1 != 0 || b2 != 0)) return Unexpected(Corrupt(si - 2));
        out.push_back(static_cast<char>(b0));
        break;
      default:
        break;
    }
    // Checked after the switch, so in strict mode nonzero spare bits are reported ahead of
    // trailing input.
    if (trailing) return Unexpected(Corrupt(trailing_at));
    if (dlen < 4) break;
  }
  return out;
}

}  // namespace base
