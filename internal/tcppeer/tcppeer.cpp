/*
 * Finds the owner of the far end of a local TCP connection by asking the kernel over a netlink
 * socket. Ends reads both addresses of a connected socket, and PeerUID takes them in that order,
 * local first. PeerUID swaps them, because the peer's own socket has our remote address as its
 * source. It then reads the kernel's list of established sockets until one entry matches both
 * addresses and ports, and returns that entry's uid.
 */
#include "internal/tcppeer/tcppeer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs/fd.h"
#include "base/text/format.h"

namespace internal::tcppeer {
namespace {

// The address stays in network byte order, as the diagnostics use it. IPv4 fills only the first
// word and leaves the rest zero, so one 16-byte comparison serves both families.
struct parsedIP {
  int family = 0;
  uint32_t words[4] = {0, 0, 0, 0};
};

base::Result<parsedIP> parseIP(const std::string& text) {
  parsedIP p;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    p.family = AF_INET;
    std::memcpy(p.words, &v4, 4);
    return p;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    p.family = AF_INET6;
    std::memcpy(p.words, &v6, 16);
    return p;
  }
  return base::Unexpected(base::Errorf("{} is not an IP address", base::Quote(text)));
}

base::Result<Endpoint> fromSockaddr(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return Endpoint{text, ntohs(a.sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    return Endpoint{text, ntohs(a.sin6_port)};
  }
  return base::Unexpected(base::New("not an IP socket"));
}

}  // namespace

base::Result<std::pair<Endpoint, Endpoint>> Ends(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t ll = sizeof local, rl = sizeof remote;
  // If the first call fails the second is not made, so errno belongs to the call that failed.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) != 0) {
    return base::Unexpected(base::Errorf("reading the connection's addresses: {}", std::strerror(errno)));
  }
  JOV_ASSIGN_OR_RETURN(auto l, fromSockaddr(local));
  JOV_ASSIGN_OR_RETURN(auto r, fromSockaddr(remote));
  return std::pair{l, r};
}

base::Result<uid_t> PeerUID(const Endpoint& local, const Endpoint& remote) {
  JOV_ASSIGN_OR_RETURN(auto lip, parseIP(local.IP));
  JOV_ASSIGN_OR_RETURN(auto rip, parseIP(remote.IP));
  if (lip.family != rip.family) return base::Unexpected(base::New("the two ends have different address families"));
  base::Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl.valid()) return base::Unexpected(base::Errorf("opening socket diagnostics: {}", std::strerror(errno)));
  // Limits each recv to two seconds; when the time runs out, recv fails and the caller gets an
  // error instead of waiting on.
  timeval tv{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nh;
    inet_diag_req_v2 req;
  } msg{};
  // The request directly follows the header in the struct, so this length covers both.
  msg.nh.nlmsg_len = sizeof msg;
  msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // A dump makes the kernel send a list that ends with NLMSG_DONE, and the loop below picks the
  // entry.
  msg.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = uint8_t(lip.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // The field is a mask with one bit per TCP state number.
  msg.req.idiag_states = 1u << TCP_ESTABLISHED;
  // The socket we look for is the other end: its source is our remote.
  msg.req.id.idiag_sport = htons(remote.Port);
  msg.req.id.idiag_dport = htons(local.Port);
  std::memcpy(msg.req.id.idiag_src, rip.words, sizeof rip.words);
  std::memcpy(msg.req.id.idiag_dst, lip.words, sizeof lip.words);
  // Both halves must hold this value to say that no particular socket cookie is asked for.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // Port ID 0 addresses the kernel.
  sockaddr_nl kernel{.nl_family = AF_NETLINK, .nl_pad = 0, .nl_pid = 0, .nl_groups = 0};
  if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::Unexpected(base::Errorf("asking socket diagnostics: {}", std::strerror(errno)));
  }
  // The buffer is read through nlmsghdr pointers, so it needs that type's alignment.
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    ssize_t n = ::recv(nl.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(base::Errorf("reading socket diagnostics: {}", std::strerror(errno)));
    }
    int left = int(n);
    // One datagram can carry several messages; NLMSG_NEXT steps to the next and lowers left, and
    // NLMSG_OK ends the walk when no whole message remains.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      // The end of the list means that no entry passed the comparisons below.
      if (h->nlmsg_type == NLMSG_DONE) {
        return base::Unexpected(base::Errorf("no local socket at {}:{} connects to {}:{}", remote.IP, remote.Port,
                                             local.IP, local.Port));
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h));
        // The kernel sends the error number negated, hence the minus sign.
        return base::Unexpected(base::Errorf("socket diagnostics: {}", std::strerror(-e->error)));
      }
      // The length is checked before the payload is read as an inet_diag_msg, so a short message
      // is skipped rather than read past its end.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      auto* d = reinterpret_cast<inet_diag_msg*>(NLMSG_DATA(h));
      // Entries are compared again here, so the answer does not rest on the kernel having filtered
      // by address and port.
      if (ntohs(d->id.idiag_sport) != remote.Port || ntohs(d->id.idiag_dport) != local.Port) continue;
      if (std::memcmp(d->id.idiag_src, rip.words, sizeof rip.words) != 0 ||
          std::memcmp(d->id.idiag_dst, lip.words, sizeof lip.words) != 0) {
        continue;
      }
      return uid_t(d->idiag_uid);
    }
  }
}

}  // namespace internal::tcppeer
