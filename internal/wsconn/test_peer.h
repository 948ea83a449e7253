// What the tests' hand-made peers write on a raw socket: frames, whole
// writes and the upgrade's accept key.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/wsconn/frames.h"

namespace internal::wsconn::testpeer {

// One frame as it goes on the wire; masked with key when mask is set (a
// client's frames are, a server's are not).
inline std::string Frame(uint8_t first, std::string_view payload, bool mask = false, uint32_t key = 0x9a3c51e7) {
  std::string f;
  f += char(first);
  const uint8_t m = mask ? 0x80 : 0;
  const size_t n = payload.size();
  if (n < 126) {
    f += char(m | n);
  } else if (n <= 0xffff) {
    f += char(m | 126);
    f += char(n >> 8);
    f += char(n);
  } else {
    f += char(m | 127);
    for (int k = 7; k >= 0; --k) f += char(uint64_t(n) >> (8 * k));
  }
  std::string p(payload);
  if (mask) {
    uint8_t kb[4] = {uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)};
    f.append(reinterpret_cast<char*>(kb), 4);
    for (size_t i = 0; i < p.size(); ++i) p[i] = char(uint8_t(p[i]) ^ kb[i & 3]);
  }
  return f + p;
}

// Takes the first whole frame off the front of in: its head and its
// payload, unmasked; nothing while in holds less than a whole frame.
inline std::optional<std::pair<detail::FrameHead, std::string>> TakeFrame(std::string& in) {
  detail::FrameHead h;
  if (detail::ParseFrameHead(reinterpret_cast<const uint8_t*>(in.data()), in.size(), h) != detail::HeadStatus::kOk ||
      in.size() < h.size + h.length) {
    return std::nullopt;
  }
  std::string p = in.substr(h.size, size_t(h.length));
  if (h.masked) {
    for (size_t i = 0; i < p.size(); ++i) p[i] = char(uint8_t(p[i]) ^ h.key[i & 3]);
  }
  in.erase(0, h.size + size_t(h.length));
  return std::pair{h, std::move(p)};
}

// Writes all of b, or up to where the socket fails.
inline void SendAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    b.remove_prefix(size_t(n));
  }
}

// Reads an upgrade request's head from fd: its Sec-WebSocket-Key, or empty
// when the socket ends first.
inline std::string ReadUpgradeKey(int fd) {
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    char tmp[4096];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return "";
    got.append(tmp, size_t(n));
  }
  const size_t k = got.find("Sec-WebSocket-Key: ");
  if (k == std::string::npos) return "";
  return got.substr(k + 19, got.find("\r\n", k) - k - 19);
}

// The Sec-WebSocket-Accept value for a request's key.
inline std::string AcceptKey(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, d, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), size_t(n));
}

}  // namespace internal::wsconn::testpeer
