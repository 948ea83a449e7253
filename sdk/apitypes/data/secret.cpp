#include "sdk/apitypes/data/secret.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sdk/apitypes/data/errors.h"

namespace sdk::apitypes::data {
namespace {

constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int DecodeChar(unsigned char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Decode reads base64 text in one alphabet, with or without padding, the way
// the peers that issue these values write and read it: line breaks are
// skipped, the unused low bits of the last character are not checked. It keeps
// at most the first 16 bytes in out and returns the total number decoded, or
// -1 when the text is not valid in this encoding.
long Decode(std::string_view s, bool url, bool padded, Secret::Bytes& out) {
  size_t si = 0;
  long n = 0;
  auto put = [&](uint8_t b) {
    if (size_t(n) < out.size()) out[size_t(n)] = b;
    ++n;
  };
  for (;;) {
    int quantum[4];
    int j = 0;
    bool ended = false;
    while (j < 4) {
      if (si == s.size()) {
        if (j == 0) return n;
        if (j == 1 || padded) return -1;
        ended = true;
        break;
      }
      unsigned char c = static_cast<unsigned char>(s[si++]);
      if (c == '\r' || c == '\n') continue;
      if (padded && c == '=') {
        if (j < 2) return -1;
        if (j == 2) {
          // "xx==": the second '=' must follow, line breaks aside.
          while (si < s.size() && (s[si] == '\r' || s[si] == '\n')) ++si;
          if (si == s.size() || s[si] != '=') return -1;
          ++si;
        }
        while (si < s.size() && (s[si] == '\r' || s[si] == '\n')) ++si;
        if (si < s.size()) return -1;  // nothing may follow the padding
        ended = true;
        break;
      }
      int v = DecodeChar(c, url);
      if (v < 0) return -1;
      quantum[j++] = v;
    }
    uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) bits = bits << 6 | uint32_t(k < j ? quantum[k] : 0);
    put(uint8_t(bits >> 16));
    if (j >= 3) put(uint8_t(bits >> 8));
    if (j == 4) put(uint8_t(bits));
    if (ended) return n;
  }
}

}  // namespace

bool Secret::IsZero() const {
  uint8_t acc = 0;
  for (uint8_t b : bytes_) acc |= b;
  return acc == 0;
}

std::string Secret::MarshalText() const {
  std::string out;
  out.reserve(kTextLen);
  size_t i = 0;
  for (; i + 3 <= kSize; i += 3) {
    uint32_t v = uint32_t(bytes_[i]) << 16 | uint32_t(bytes_[i + 1]) << 8 | bytes_[i + 2];
    out += kURLAlphabet[v >> 18 & 63];
    out += kURLAlphabet[v >> 12 & 63];
    out += kURLAlphabet[v >> 6 & 63];
    out += kURLAlphabet[v & 63];
  }
  // 16 = 5 × 3 + 1: one byte left, two characters, no padding.
  uint32_t v = uint32_t(bytes_[i]) << 16;
  out += kURLAlphabet[v >> 18 & 63];
  out += kURLAlphabet[v >> 12 & 63];
  return out;
}

base::Error Secret::UnmarshalText(std::string_view text) {
  static constexpr struct {
    bool url, padded;
  } kEncodings[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  for (auto e : kEncodings) {
    Bytes got{};
    long n = Decode(text, e.url, e.padded, got);
    if (n < 0) continue;
    // The first encoding that reads the text decides; a wrong length is final.
    if (n != long(kSize)) break;
    bytes_ = got;
    return {};
  }
  return base::Errorf("{}: invalid Secret text", ErrMalformed);
}

bool operator==(const Secret& a, const Secret& b) {
  // volatile keeps the compiler from stopping at the first difference.
  volatile uint8_t acc = 0;
  for (size_t i = 0; i < Secret::kSize; ++i) acc = acc | (a.bytes_[i] ^ b.bytes_[i]);
  return acc == 0;
}

Secret NewSecret() {
  Secret::Bytes b{};
  uint8_t* p = b.data();
  size_t n = b.size();
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "jov: reading random bytes for a secret: %s\n", std::strerror(errno));
      std::abort();
    }
    p += got;
    n -= size_t(got);
  }
  return Secret(b);
}

}  // namespace sdk::apitypes::data
