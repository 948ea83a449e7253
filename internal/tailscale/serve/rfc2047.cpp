/*
 * Turns a header that may carry RFC 2047 encoded words into UTF-8 and compares the result with a
 * login. DecodeHeader walks the text from left to right, hands the text of each word to decodeQ or
 * decodeB, passes the resulting bytes through toUTF8, and copies what lies outside words. Text
 * that does not have the shape of a word is kept as written, while a word with bad contents fails
 * the whole header. LoginMatches treats such a failure as no match.
 */
#include "internal/tailscale/serve/rfc2047.h"

#include <iconv.h>

#include <cerrno>
#include <optional>

#include "base/text/casefold.h"
#include "base/text/format.h"

namespace internal::tailscale::serve {
namespace {

// The longest header this decodes; longer ones are no login name.
constexpr size_t kMaxHeaderBytes = 64 << 10;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every escape needs two hex digits after the "=": in "cut=4" the "=" is at index 3 of 5 bytes, so
// 3 + 2 reaches the size and the text is refused. The result is raw bytes in the word's charset,
// not yet UTF-8.
base::Result<std::string> decodeQ(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=') {
      if (i + 2 >= s.size()) return base::Unexpected(base::New("truncated Q escape"));
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return base::Unexpected(base::New("invalid Q escape"));
      out += char(hi * 16 + lo);
      i += 2;
    } else if ((c >= ' ' && c <= '~') || c == '\n' || c == '\r' || c == '\t') {
      out += c;
    } else {
      return base::Unexpected(base::Errorf("invalid byte 0x{:02x} in Q text", (unsigned char)c));
    }
  }
  return out;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with its padding, as encoded words carry it.
base::Result<std::string> decodeB(std::string_view s) {
  // Empty text passes and decodes to an empty string.
  if (s.size() % 4 != 0) return base::Unexpected(base::New("B text is not a whole number of quads"));
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = s[i + k];
      // Padding counts only in the last two places of the last quad. In "a===" the second
      // character is therefore looked up as data and refused, and "ab=c" fails because data
      // follows the padding.
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        v[k] = 0;
        pad++;
        continue;
      }
      if (pad) return base::Unexpected(base::New("B text has data after padding"));
      v[k] = base64Value(c);
      if (v[k] < 0) return base::Unexpected(base::New("invalid character in B text"));
    }
    // Four 6-bit values make 24 bits, and each "=" takes one byte off the output. "Zw==" gives 25
    // and 48, so the top byte is 25 * 4 + 3 = 103, "g", and the other two are not written.
    uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    out += char(n >> 16);
    if (pad < 2) out += char(n >> 8 & 0xff);
    if (pad < 1) out += char(n & 0xff);
  }
  return out;
}

base::Result<std::string> toUTF8(std::string_view charset, const std::string& bytes) {
  std::string cs(charset);
  if (auto star = cs.find('*'); star != std::string::npos) cs.resize(star);  // an RFC 2231 language
  if (base::EqualFold(cs, "utf-8") || base::EqualFold(cs, "us-ascii")) return bytes;
  iconv_t cd = ::iconv_open("UTF-8", cs.c_str());
  if (cd == iconv_t(-1)) return base::Unexpected(base::Errorf("unknown charset {}", base::Quote(cs)));
  // Four output bytes for each input byte plus a small reserve; running out of room would make
  // iconv fail and be reported as invalid text.
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char* dst = out.data();
  size_t outLeft = out.size();
  size_t rc = ::iconv(cd, &in, &inLeft, &dst, &outLeft);
  // The call without input flushes what the converter still holds, so it must come before the
  // unused tail is cut off.
  if (rc != size_t(-1)) rc = ::iconv(cd, nullptr, nullptr, &dst, &outLeft);
  ::iconv_close(cd);
  if (rc == size_t(-1)) return base::Unexpected(base::Errorf("text is not valid {}", base::Quote(cs)));
  out.resize(out.size() - outLeft);
  return out;
}

// True for an empty text too, so two words with nothing between them count as adjacent.
bool onlySpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> DecodeHeader(std::string_view header) {
  if (header.size() > kMaxHeaderBytes) return base::Unexpected(base::New("header is too long"));
  std::string out;
  size_t pos = 0;
  bool afterWord = false;  // the last thing written was a decoded word
  while (pos < header.size()) {
    size_t start = header.find("=?", pos);
    if (start == std::string_view::npos) break;
    size_t cur = start + 2;
    size_t q1 = header.find('?', cur);
    // Each break in this loop means too little is left for a complete word, so no later one can be
    // decoded either; the append after the loop keeps the remainder.
    if (q1 == std::string_view::npos) break;
    std::string_view charset = header.substr(cur, q1 - cur);
    cur = q1 + 1;
    if (cur + 2 >= header.size()) break;
    char enc = header[cur];
    if (header[cur + 1] != '?') {
      // Only the text up to and including this "=?" is copied, so a real word further on is still
      // found.
      out.append(header.substr(pos, start + 2 - pos));
      pos = start + 2;
      afterWord = false;
      continue;
    }
    cur += 2;
    // Searching from the first byte of the text matters: in "?q?=C3" the "?" before the text and
    // the "=" of the first escape would otherwise be taken for the end of the word.
    size_t close = header.find("?=", cur);
    if (close == std::string_view::npos) break;
    std::string_view text = header.substr(cur, close - cur);
    // Empty means no decoder knows the encoding, which leaves the text as written; a held error
    // means a malformed word, which fails the header.
    std::optional<base::Result<std::string>> raw;
    if (enc == 'Q' || enc == 'q') {
      raw = decodeQ(text);
    } else if (enc == 'B' || enc == 'b') {
      raw = decodeB(text);
    }
    if (!raw || charset.empty()) {
      out.append(header.substr(pos, start + 2 - pos));
      pos = start + 2;
      afterWord = false;
      continue;
    }
    if (!*raw) return base::Unexpected(base::Errorf("decoding encoded word: {}", raw->error()));
    JOV_ASSIGN_OR_RETURN(auto decoded, toUTF8(charset, **raw));
    std::string_view between = header.substr(pos, start - pos);
    if (!(afterWord && onlySpace(between))) out.append(between);
    out += decoded;
    pos = close + 2;
    afterWord = true;
  }
  out.append(header.substr(pos));
  return out;
}

bool LoginMatches(std::string_view header, std::string_view login) {
  // Without this an empty header would match an empty login.
  if (login.empty()) return false;
  auto decoded = DecodeHeader(header);
  return decoded && base::EqualFold(*decoded, login);
}

}  // namespace internal::tailscale::serve
