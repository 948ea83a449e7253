// IP addresses with a port, as values (Go's netip.AddrPort).
//
// An AddrPort is an IPv4 or IPv6 address and a port; the zero value is
// invalid and means "none". Its text is "1.2.3.4:80" or "[::1]:80".
//
//   JOV_ASSIGN_OR_RETURN(auto ap, base::ParseAddrPort("127.0.0.1:0"));
//   sockaddr_storage ss; socklen_t len = ap.ToSockaddr(ss);
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class IPAddr {
 public:
  IPAddr() = default;
  static IPAddr V4(std::array<uint8_t, 4> b);
  static IPAddr V6(std::array<uint8_t, 16> b);
  // Parses dotted IPv4 or IPv6 text (no brackets, no zone).
  static Result<IPAddr> Parse(std::string_view text);

  bool IsValid() const { return kind_ != 0; }
  bool Is4() const { return kind_ == 4; }
  bool Is6() const { return kind_ == 6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address inside an IPv4-mapped IPv6 address; others unchanged.
  IPAddr Unmap() const;
  bool IsLoopback() const;
  const std::array<uint8_t, 16>& bytes16() const { return b_; }  // IPv4 in the first four bytes
  std::string String() const;
  bool operator==(const IPAddr&) const = default;

 private:
  uint8_t kind_ = 0;  // 0 invalid, 4, 6
  std::array<uint8_t, 16> b_{};
};

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(IPAddr addr, uint16_t port) : addr_(addr), port_(port) {}
  // Reads the address of an AF_INET or AF_INET6 socket; invalid otherwise.
  static AddrPort FromSockaddr(const sockaddr* sa, socklen_t len);

  bool IsValid() const { return addr_.IsValid(); }
  const IPAddr& Addr() const { return addr_; }
  uint16_t Port() const { return port_; }
  // Fills ss and returns the length to pass to bind or connect.
  socklen_t ToSockaddr(sockaddr_storage& ss) const;
  std::string String() const;
  bool operator==(const AddrPort&) const = default;

 private:
  IPAddr addr_;
  uint16_t port_ = 0;
};

// "host:port" with an IPv6 host in brackets; the host must be an address.
Result<AddrPort> ParseAddrPort(std::string_view text);
// Joins a host and port as dial text: "[::1]:22" for a host with a colon.
std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace base
