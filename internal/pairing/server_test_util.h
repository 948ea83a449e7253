// What the pairing server's tests share: a device's HTTP requests over its
// tunnel connection, read back whole.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace internal::pairing::testutil {

inline void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(size_t(n));
  }
}

struct Response {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
  bool has(std::string_view line) const { return head.find(std::string(line) + "\r\n") != std::string::npos; }
};

// One answer: the head, then the body its Content-Length names (none for
// HEAD). A connection that ends first gives what came, status 0 when no head.
inline Response readResponse(int fd, bool head_only = false, std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::string buf;
  auto end = std::chrono::steady_clock::now() + limit;
  Response r;
  for (;;) {
    size_t he = buf.find("\r\n\r\n");
    if (he != std::string::npos) {
      size_t len = 0;
      size_t cl = buf.find("Content-Length: ");
      if (cl != std::string::npos && cl < he) len = std::stoul(buf.substr(cl + 16));
      if (head_only) len = 0;
      if (buf.size() >= he + 4 + len) {
        r.head = buf.substr(0, he + 2);
        r.body = buf.substr(he + 4, len);
        r.status = std::stoi(buf.substr(9, 3));
        return r;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return r;
    char tmp[8192];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) {
      r.head = buf;
      return r;
    }
    buf.append(tmp, size_t(n));
  }
}

inline std::string request(std::string_view method, std::string_view path, std::string_view body = {}) {
  std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: tunnel\r\n";
  if (method == "POST" || !body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  return req;
}

inline Response roundTrip(int fd, std::string_view method, std::string_view path, std::string_view body = {}) {
  sendAll(fd, request(method, path, body));
  return readResponse(fd, method == "HEAD");
}

// Everything the peer sends until it closes; "" and true for a connection
// closed without a byte. False when it stays open for limit.
inline bool readsToEnd(int fd, std::string* got, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
    if (got) got->append(tmp, size_t(n));
  }
}

// True when nothing arrives and the connection stays open for a moment.
inline bool staysOpen(int fd, std::chrono::milliseconds moment = std::chrono::milliseconds(100)) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, int(moment.count())) == 0;
}

inline std::string pairBody(std::string_view token, std::string_view name) {
  return "{\"token\":\"" + std::string(token) + "\",\"name\":\"" + std::string(name) + "\"}";
}

}  // namespace internal::pairing::testutil
