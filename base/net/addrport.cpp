/*
 * Converts IP addresses and ports between text, the socket API's structures and plain values. The
 * system's inet_pton and inet_ntop handle the address text, while the port and the brackets are
 * handled here. An address is a kind (4 or 6) plus sixteen bytes in network order, and kind 0 is
 * what failed conversions from a sockaddr return.
 */
#include "base/net/addrport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <fmt/format.h>

namespace base {

// The twelve bytes after the address stay zero, which the defaulted comparison relies on, as it
// compares all sixteen.
IPAddr IPAddr::V4(std::array<uint8_t, 4> b) {
  IPAddr a;
  a.kind_ = 4;
  std::memcpy(a.b_.data(), b.data(), 4);
  return a;
}

IPAddr IPAddr::V6(std::array<uint8_t, 16> b) {
  IPAddr a;
  a.kind_ = 6;
  a.b_ = b;
  return a;
}

Result<IPAddr> IPAddr::Parse(std::string_view text) {
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  std::string s(text);
  std::array<uint8_t, 16> buf{};
  if (::inet_pton(AF_INET, s.c_str(), buf.data()) == 1) return V4({buf[0], buf[1], buf[2], buf[3]});
  if (::inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) return V6(buf);
  return Unexpected(Errorf("ParseAddr(\"{}\"): not an IP address", s));
}

bool IPAddr::Is4In6() const {
  if (kind_ != 6) return false;
  // A mapped address is ten zero bytes, two 0xff bytes, then the four IPv4 bytes at 12 to 15.
  for (int i = 0; i < 10; i++) {
    if (b_[i] != 0) return false;
  }
  return b_[10] == 0xff && b_[11] == 0xff;
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4({b_[12], b_[13], b_[14], b_[15]});
}

bool IPAddr::IsLoopback() const {
  if (kind_ == 4) return b_[0] == 127;
  if (kind_ != 6) return false;
  if (Is4In6()) return b_[12] == 127;
  for (int i = 0; i < 15; i++) {
    if (b_[i] != 0) return false;
  }
  return b_[15] == 1;
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (kind_ == 4) return ::inet_ntop(AF_INET, b_.data(), buf, sizeof buf) ? buf : "";
  if (kind_ == 6) return ::inet_ntop(AF_INET6, b_.data(), buf, sizeof buf) ? buf : "";
  return "invalid IP";
}

AddrPort AddrPort::FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    // Copying into a local avoids reading through a pointer that may not be aligned for
    // sockaddr_in; the length check above makes sure the bytes are there.
    std::memcpy(&in, sa, sizeof in);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    return AddrPort(IPAddr::V4(b), ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return AddrPort(IPAddr::V6(b), ntohs(in6.sin6_port));
  }
  return {};
}

socklen_t AddrPort::ToSockaddr(sockaddr_storage& ss) const {
  // Clears the fields not set below, such as the IPv6 flow label and scope id.
  std::memset(&ss, 0, sizeof ss);
  if (addr_.Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port_);
    std::memcpy(&in->sin_addr, addr_.bytes16().data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port_);
  std::memcpy(&in6->sin6_addr, addr_.bytes16().data(), 16);
  return sizeof(sockaddr_in6);
}

std::string AddrPort::String() const {
  if (!IsValid()) return "invalid AddrPort";
  if (addr_.Is6()) return fmt::format("[{}]:{}", addr_.String(), port_);
  return fmt::format("{}:{}", addr_.String(), port_);
}

Result<AddrPort> ParseAddrPort(std::string_view text) {
  // The last colon splits off the port: "[::1]:80" gives "[::1]" and "80". "::1:22" would give
  // "::1", but without brackets the split is ambiguous, so it is refused below.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Unexpected(Errorf("ParseAddrPort(\"{}\"): missing port", text));
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Unexpected(Errorf("ParseAddrPort(\"{}\"): IPv6 address without brackets", text));
  }
  // Five digits reach at most 99999, so the sum cannot overflow, and the range check after the
  // loop makes the cast to uint16_t lossless.
  if (port.empty() || port.size() > 5) return Unexpected(Errorf("ParseAddrPort(\"{}\"): invalid port", text));
  uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Unexpected(Errorf("ParseAddrPort(\"{}\"): invalid port", text));
    p = p * 10 + static_cast<uint32_t>(c - '0');
  }
  if (p > 65535) return Unexpected(Errorf("ParseAddrPort(\"{}\"): invalid port", text));
  auto ip = IPAddr::Parse(host);
  if (!ip) return Unexpected(ip.error());
  return AddrPort(*ip, static_cast<uint16_t>(p));
}

// The host is not parsed, so names work as well as addresses.
std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace base
