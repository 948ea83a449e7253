/*
 * Asks the daemon one question per connection over its Unix socket and turns the JSON answer into
 * a who-is result or this host's own node. localGet carries the HTTP exchange on a non-blocking
 * socket, so waitFd can end a stalled one when the context is done; WhoIs and ReadSelf add the
 * path, check the status code and parse the body. DaemonUID asks the file system instead of the
 * daemon, and normalizeIP gives an address one spelling so that callers can compare addresses as
 * text.
 */
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/fs/fd.h"
#include "base/text/format.h"
#include "internal/tailscale/tailscaled/tailscaled.h"
#include "internal/tailscale/tailscaled/wire.h"

namespace internal::tailscale::tailscaled {
namespace {

namespace http = boost::beast::http;

// Waits for fd to be ready for events, in slices so a cancelled context ends
// the wait soon.
base::Error waitFd(const base::Context& ctx, int fd, short events) {
  for (;;) {
    if (ctx.IsDone()) return ctx.Err();
    pollfd p{fd, events, 0};
    // At most about 20 ms pass between looks at the context. A timeout or EINTR goes round again.
    // An error or hang-up on fd also counts as ready, and the caller's next send or recv then
    // reports it.
    int n = ::poll(&p, 1, 20);
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return base::Errorf("poll: {}", std::strerror(errno));
  }
}

// Keeps letters, digits and . - _ ~ and writes any other byte as % and two hex digits: "[::1]:80"
// becomes "%5B%3A%3A1%5D%3A80".
std::string escapeQuery(std::string_view s) {
  std::string out;
  // unsigned char keeps bytes above 0x7F from turning negative, which isalnum does not allow.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

base::Result<std::pair<int, std::string>> localGet(const base::Context& ctx, const std::string& socketPath,
                                                   std::string_view target) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, because the last byte must stay zero. addr
  // starts zeroed, so the copy below needs no terminator of its own.
  if (socketPath.size() >= sizeof addr.sun_path) {
    return base::Unexpected(base::Errorf("tailscaled socket path {} is too long", base::Quote(socketPath)));
  }
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return base::Unexpected(base::Errorf("socket: {}", std::strerror(errno)));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS &&
      errno != EAGAIN) {
    return base::Unexpected(
        base::Errorf("connecting to tailscaled at {}: {}", base::Quote(socketPath), std::strerror(errno)));
  }
  // Connection: close has the daemon end the stream after its answer, so the read loop below can
  // take the end of input as the end of the exchange.
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: local-tailscaled.sock\r\nUser-Agent: jov\r\n"
                                "Connection: close\r\n\r\n",
                                target);
  size_t sent = 0;
  while (sent < req.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal that
    // would end the process. send may take only part of the request; sent marks where the next
    // call goes on.
    ssize_t n = ::send(fd.get(), req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (auto err = waitFd(ctx, fd.get(), POLLOUT)) return base::Unexpected(base::Errorf("asking tailscaled: {}", err));
      continue;
    }
    return base::Unexpected(base::Errorf("asking tailscaled: {}", std::strerror(errno)));
  }

  http::response_parser<http::string_body> parser;
  // Without eager, put stops after the header even when the body is already in the buffer.
  parser.eager(true);
  // Past either limit put reports an error, so an endless answer fails the call instead of filling
  // memory.
  parser.body_limit(kMaxAnswerBytes);
  parser.header_limit(64 << 10);
  std::string buf;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (auto err = waitFd(ctx, fd.get(), POLLIN)) {
        return base::Unexpected(base::Errorf("reading tailscaled's answer: {}", err));
      }
      continue;
    }
    if (n < 0) return base::Unexpected(base::Errorf("reading tailscaled's answer: {}", std::strerror(errno)));
    boost::beast::error_code ec;
    // The daemon closed its end. Bytes the parser left unread get a last try, then put_eof says
    // that no more will come: this completes a body that runs to the end of the stream and fails
    // one that falls short of its declared length.
    if (n == 0) {
      if (!buf.empty()) {
        parser.put(boost::asio::buffer(buf), ec);
        if (ec && ec != http::error::need_more) break;
        buf.clear();
      }
      if (!parser.is_done()) parser.put_eof(ec);
      if (ec) return base::Unexpected(base::Errorf("reading tailscaled's answer: {}", ec.message()));
      break;
    }
    buf.append(chunk, size_t(n));
    // put may use only part of buf; that part is erased and the rest waits in front of the next
    // chunk. need_more is no failure here, and with used == 0 the parser cannot move until recv
    // brings more.
    while (!buf.empty() && !parser.is_done()) {
      size_t used = parser.put(boost::asio::buffer(buf), ec);
      if (ec == http::error::need_more) {
        ec = {};
        if (used == 0) break;
      }
      if (ec) return base::Unexpected(base::Errorf("reading tailscaled's answer: {}", ec.message()));
      buf.erase(0, used);
      if (used == 0) break;
    }
    if (parser.is_done()) break;
  }
  if (!parser.is_done()) return base::Unexpected(base::New("reading tailscaled's answer: the answer ended early"));
  auto res = parser.release();
  return std::pair<int, std::string>(int(res.result_int()), std::move(res.body()));
}

// A 404 becomes errTailscaledPeerNotFound, which callers test for with base::Is to tell an unknown
// peer from a lookup that failed.
base::Result<whois::Result> Client::WhoIs(const base::Context& ctx, std::string_view address) const {
  auto answer = localGet(ctx, path_, std::string(kWhoIsPathPrefix) + escapeQuery(address));
  if (!answer) return base::Unexpected(answer.error());
  auto& [code, body] = *answer;
  if (code == 404) return base::Unexpected(errTailscaledPeerNotFound);
  if (code != 200) {
    return base::Unexpected(base::Errorf("tailscaled who-is answered {}: {}", code, base::QuoteExcerpt(body)));
  }
  JOV_ASSIGN_OR_RETURN(auto response, parseWhoIs(body));
  return whois::FromResponse(&response);
}

base::Result<Self> Client::ReadSelf(const base::Context& ctx) const {
  auto answer = localGet(ctx, path_, kStatusPath);
  if (!answer) return base::Unexpected(answer.error());
  auto& [code, body] = *answer;
  if (code != 200) {
    return base::Unexpected(base::Errorf("tailscaled status answered {}: {}", code, base::QuoteExcerpt(body)));
  }
  JOV_ASSIGN_OR_RETURN(auto st, parseStatus(body));
  if (!st.Self) return base::Unexpected(base::New("tailscaled status has no self node"));
  Self s;
  // A zero user ID leaves s.UserID as it was constructed instead of turning 0 into text.
  if (st.Self->UserID != 0) s.UserID = whois::UserIDText(st.Self->UserID);
  if (st.Self->Tags) s.Tags = *st.Self->Tags;
  s.TailscaleIPs = st.TailscaleIPs;
  s.Hostname = st.Self->HostName;
  s.DNSName = st.Self->DNSName;
  // Drops the root dot of a full DNS name: "host.ts.net." becomes "host.ts.net".
  if (s.DNSName.ends_with('.')) s.DNSName.pop_back();
  s.BackendState = st.BackendState;
  s.NodeID = st.Self->ID;
  // Without a TUN device the daemon runs its own network stack, and tailnetListener::Listen then
  // binds the loopback address instead.
  s.UserspaceNetworking = !st.TUN;
  return s;
}

// Gives the owner of the socket file, which is the user that created it unless it was changed
// later. Forwarded mode compares the owner of each connecting socket with it.
base::Result<uid_t> Client::DaemonUID() const {
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0) {
    return base::Unexpected(base::Errorf("reading the owner of tailscaled's socket {}: {}", base::Quote(path_),
                                         std::strerror(errno)));
  }
  return st.st_uid;
}

// Strips brackets, port and zone, then lets inet_pton and inet_ntop rewrite what is left in the
// standard form. "[::1]:80" and "0:0:0:0:0:0:0:1" both give "::1"; anything that is not an IP
// address gives an empty string.
std::string normalizeIP(std::string_view address) {
  std::string host(address);
  if (host.starts_with('[')) {
    auto end = host.find(']');
    if (end == std::string::npos) return {};
    host = host.substr(1, end - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    // One colon means host:port. A bare IPv6 address has at least two and must not be cut at the
    // first.
    host = host.substr(0, host.find(':'));
  }
  // inet_pton refuses a zone, so "fe80::1%eth0" is cut to "fe80::1".
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    char text[INET_ADDRSTRLEN];
    return ::inet_ntop(AF_INET, &v4, text, sizeof text);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    char text[INET6_ADDRSTRLEN];
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    return ::inet_ntop(AF_INET6, &v6, text, sizeof text);
  }
  return {};
}

}  // namespace internal::tailscale::tailscaled
