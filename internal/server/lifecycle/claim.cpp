/*
 * Turns configured endpoints into open listeners, either by binding them or by taking over sockets
 * that systemd passed in. assignSockets pairs inherited sockets with endpoints; claimEndpoint then
 * locks and opens the primary endpoint, and bindListeners opens the others. Each listener kind
 * answers two questions later on: Accept may record something about a connection in its context,
 * and Identify turns that record or the request into a Principal. TCP sockets, bound or inherited,
 * all pass through adoptTCP. Whoever holds the results must close them, through release or
 * closeListeners.
 */
#include "internal/server/lifecycle/claim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/fs/files.h"
#include "base/text/format.h"
#include "internal/processlock/processlock.h"
#include "internal/server/identity/identity.h"
#include "internal/server/lifecycle/unixlisten.h"
#include "base/fs/path.h"
#include "base/net/url.h"
#include "internal/unixsocket/unixsocket.h"

namespace internal::server::lifecycle {
namespace {

// A TCP socket accepting through the same accept loop as a Unix socket.
class tcpNetListener final : public NetListener {
 public:
  // The address is stored as text at construction, so Addr() needs no descriptor and gives the
  // same answer after Close.
  tcpNetListener(std::unique_ptr<unixsocket::Listener> l, std::string addr) : l_(std::move(l)), addr_(std::move(addr)) {}
  base::Result<base::Fd> Accept(const base::Context& ctx) override { return l_->Accept(ctx); }
  base::Error Close() override { return l_->Close(); }
  std::string Addr() const override { return addr_; }

 private:
  std::unique_ptr<unixsocket::Listener> l_;
  std::string addr_;
};

// The caller must have checked the family: whatever is not AF_INET is read as IPv6. IPv6 hosts get
// brackets so that the port stays separable, as in [::1]:8080.
std::string sockaddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
}

base::Result<std::string> localAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return base::Unexpected(base::Wrap(base::Errno(errno), "getsockname"));
  }
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return base::Unexpected(base::New("not a TCP socket"));
  return sockaddrText(ss);
}

// The address has to be read before fd is moved into the listener. A TCP socket has no file on
// disk, hence the empty path and the zeroed stat.
base::Result<std::unique_ptr<NetListener>> adoptTCP(base::Fd fd) {
  JOV_ASSIGN_OR_RETURN(std::string addr, localAddr(fd.get()));
  struct stat none{};
  auto l = unixsocket::Listener::Adopt(std::move(fd), "", none);
  refuseAtLimit(*l);
  return std::make_unique<tcpNetListener>(std::move(l), std::move(addr));
}

// An IP address in 16 bytes, IPv4 as ::ffff:a.b.c.d; false when text is none.
bool parseIP(std::string_view text, in6_addr* out) {
  std::string t(text);
  if (size_t pct = t.find('%'); pct != std::string::npos) t.resize(pct);  // zones play no part
  in_addr v4{};
  if (::inet_pton(AF_INET, t.c_str(), &v4) == 1) {
    std::memset(out, 0, sizeof *out);
    out->s6_addr[10] = 0xff;
    out->s6_addr[11] = 0xff;
    std::memcpy(&out->s6_addr[12], &v4, 4);
    return true;
  }
  return ::inet_pton(AF_INET6, t.c_str(), out) == 1;
}

bool unspecified(const in6_addr& a) {
  static const in6_addr any6 = IN6ADDR_ANY_INIT;
  static const uint8_t any4[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  return std::memcmp(&a, &any6, 16) == 0 || std::memcmp(&a, any4, 16) == 0;
}

bool parsePort(std::string_view port, int* out) {
  if (port.empty()) return false;
  // A number must use up the whole text and lie in 0 to 65535; 70000 is refused here without a
  // name lookup. Text that is not entirely a number, such as http, is looked up as a TCP service
  // name.
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), *out);
  if (ec == std::errc() && p == port.data() + port.size()) return *out >= 0 && *out <= 65535;
  std::string name(port);
  servent result{};
  servent* found = nullptr;
  char buf[1024];
  if (::getservbyname_r(name.c_str(), "tcp", &result, buf, sizeof buf, &found) != 0 || !found) return false;
  *out = ntohs(static_cast<uint16_t>(found->s_port));
  return true;
}

// Closing twice can surface as either library's sentinel or as a bare EBADF. All three mean the
// work was already done, so the close paths below don't report them.
bool alreadyClosed(const base::Error& err) {
  return base::Is(err, base::ErrClosed) || base::Is(err, unixsocket::ErrClosed) || base::ErrnoOf(err) == EBADF;
}

// What Accept of a named-pipe listener records; there are no pipes here.
struct pipePeer {
  base::Error err;
};
const base::ContextKey<pipePeer> pipePeerKey("lifecycle.pipePeer");

}  // namespace

// --- Listener kinds ---

base::Context pipeListener::Accept(const base::Context& conn_ctx, const base::Fd&) {
  // Accept can't refuse a connection through its return value, so the error travels in the
  // connection's context and Identify returns it for the request.
  return base::WithValue(conn_ctx, pipePeerKey, pipePeer{base::Wrap(base::ErrUnsupported, "namedpipe: peer credentials")});
}

sdk::apitypes::ServerListenerAdmission pipeListener::Admission() const {
  return sdk::apitypes::ServerListenerAdmissionPeerCredentials;
}

base::Result<identity::Principal> pipeListener::Identify(const Request& r) const {
  const pipePeer* peer = r.Context.Value(pipePeerKey);
  if (!peer) return base::Unexpected(base::New("pipe peer credentials were not recorded"));
  return base::Unexpected(peer->err);
}

base::Result<std::unique_ptr<NetListener>> pipeListener::Listen(const base::Context& ctx, const base::Logger&) {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  return base::Unexpected(base::Errorf("listening on {}: {}", endpoint_.String(), base::ErrUnsupported));
}

sdk::apitypes::PrincipalTransport pipeListener::Transport() const {
  return sdk::apitypes::PrincipalTransportNamedPipe;
}

sdk::apitypes::ServerListenerAdmission anonymousListener::Admission() const {
  return sdk::apitypes::ServerListenerAdmissionAnonymous;
}

sdk::apitypes::PrincipalTransport anonymousListener::Transport() const { return sdk::apitypes::PrincipalTransportTCP; }

base::Result<identity::Principal> anonymousListener::Identify(const Request& r) const {
  return identity::Principal{.Transport = sdk::apitypes::PrincipalTransportTCP.String(),
                             .RemoteAddr = r.RemoteAddr,
                             .Display = "anonymous",
                             .Path = {},
                             .Identity = identity::Anonymous{}};
}

base::Result<std::unique_ptr<NetListener>> anonymousListener::Listen(const base::Context& ctx,
                                                                     const base::Logger& logger) {
  auto l = listenTCP(ctx, endpoint_.Address());
  if (!l) {
    // A cancelled start returns the context's error as it is, without the endpoint text, so that
    // cancellation isn't presented as a failure to listen. Both conditions are needed: a bind
    // error that merely coincides with cancellation is still reported in full.
    if (ctx.IsDone() && base::Is(l.error(), ctx.Err())) return base::Unexpected(l.error());
    return base::Unexpected(base::Errorf("listening on {}: {}", endpoint_.String(), l.error()));
  }
  logger.Warn("TCP listener admits every caller anonymously with full access", {"endpoint", endpoint_.String()},
              {"flag", "--allow-anonymous"});
  return l;
}

base::Result<std::unique_ptr<NetListener>> anonymousListener::ListenInherited(const base::Context& ctx,
                                                                              const base::Logger& logger,
                                                                              const sdlisten::Socket& socket) {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  // The listener works on its own duplicate, so closing it leaves the inherited descriptor open.
  // Close-on-exec is set in the same call, which leaves no moment in which a child process could
  // inherit the copy.
  int src = socket.File ? socket.File->get() : socket.FD;
  base::Fd fd(::fcntl(src, F_DUPFD_CLOEXEC, 0));
  if (!fd) return base::Unexpected(base::Wrap(base::Errno(errno), "inherited socket"));
  int type = 0, acc = 0;
  socklen_t tl = sizeof type, al = sizeof acc;
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  // Three things must hold: an IPv4 or IPv6 address, a stream type, and a socket already in the
  // listening state. A UDP socket fails on the type, a connected TCP socket on SO_ACCEPTCONN.
  bool tcp = ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &sl) == 0 &&
             (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) &&
             ::getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &tl) == 0 && type == SOCK_STREAM &&
             ::getsockopt(fd.get(), SOL_SOCKET, SO_ACCEPTCONN, &acc, &al) == 0 && acc != 0;
  if (!tcp) return base::Unexpected(base::Errorf("{} is not a TCP socket", endpoint_.String()));
  // Sockets bound by listenTCP are created non-blocking; an inherited one may not be. The flag
  // belongs to the open file description, so it also changes the descriptor this one was
  // duplicated from.
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl | O_NONBLOCK);
  JOV_ASSIGN_OR_RETURN(auto l, adoptTCP(std::move(fd)));
  logger.Warn("TCP listener admits every caller anonymously with full access", {"endpoint", endpoint_.String()},
              {"flag", "--allow-anonymous"});
  return l;
}

base::Context pairingListener::Accept(const base::Context& conn_ctx, const base::Fd& conn) {
  return srv_->ConnContext(conn_ctx, conn);
}

base::Result<identity::Principal> pairingListener::Identify(const Request& r) const {
  // The device is put into the context by the pairing server, not by this class. Its absence means
  // the request took another route, and it is refused instead of being given a default identity.
  const PairedDevice* d = r.Context.Value(pairingDeviceKey);
  if (!d) return base::Unexpected(base::New("pairing: request did not pass the pairing server's handler"));
  return devicePrincipal(*d);
}

base::Result<std::unique_ptr<NetListener>> pairingListener::Listen(const base::Context&, const base::Logger&) {
  return srv_->Listener();
}

sdk::apitypes::PrincipalTransport pairingListener::Transport() const {
  return sdk::apitypes::PrincipalTransportPairing;
}

identity::Principal devicePrincipal(const PairedDevice& device) {
  // Only the display falls back to a fixed text when the device has no name. The identity rests on
  // device.Key, so two unnamed devices still have different keys.
  return identity::Principal{.Transport = sdk::apitypes::PrincipalTransportPairing.String(),
                             .RemoteAddr = "",
                             .Display = device.Name.empty() ? "paired device" : device.Name,
                             .Path = {},
                             .Identity = identity::PairedDevice{device.Key}};
}

// Identification stays with the wrapped listener: where the socket came from doesn't change how
// its callers are told apart.
base::Result<identity::Principal> inheritingListener::Identify(const Request& r) const { return inner_->Identify(r); }

base::Result<std::unique_ptr<NetListener>> inheritingListener::Listen(const base::Context& ctx,
                                                                      const base::Logger& logger) {
  auto l = inner_->ListenInherited(ctx, logger, socket_);
  if (!l) return base::Unexpected(base::Errorf("using inherited {}: {}", describeSocket(socket_), l.error()));
  logger.Info("serving on an inherited socket", {"endpoint", inner_->Endpoint().String()}, {"fd", socket_.FD},
              {"fd_name", socket_.Name});
  return l;
}

std::shared_ptr<Listener> withInherited(std::shared_ptr<InheritedListener> listener, sdlisten::Socket socket) {
  return std::make_shared<inheritingListener>(std::move(listener), std::move(socket));
}

base::Error errAnonymousTCP(std::string_view flag, const Endpoint& endpoint) {
  return base::Errorf(
      "jov server run: {0} {1} is a TCP endpoint whose callers Jov cannot identify. Every connection would be admitted "
      "anonymously with full access. To serve it anyway: jov server run {0} {1} --{2}. For identified remote access: "
      "--extra-listen tailnet://:PORT (host tailscaled) or --tailscale (embedded node)",
      flag, endpoint.String(), "allow-anonymous");
}

base::Result<std::shared_ptr<Listener>> newEndpointListener(std::string_view flag, const Endpoint& endpoint,
                                                            const Config& cfg) {
  // The order decides the meaning. Once tailnet kinds, Unix sockets and named pipes are handled,
  // whatever remains is treated as anonymous TCP and needs AllowAnonymous. A SocketMode of 0
  // counts as unset and selects the default.
  if (endpoint.IsTailnet() || endpoint.IsTailnetServe() || endpoint.IsLoginServer()) {
    return base::Unexpected(base::Errorf("{} listeners are constructed by the CLI, not lifecycle", endpoint.String()));
  }
  if (endpoint.IsUnix()) {
    return std::make_shared<unixListener>(endpoint, cfg.SocketMode ? cfg.SocketMode : kDefaultSocketMode);
  }
  if (endpoint.IsNamedPipe()) return std::make_shared<pipeListener>(endpoint);
  if (!cfg.AllowAnonymous) return base::Unexpected(errAnonymousTCP(flag, endpoint));
  return std::make_shared<anonymousListener>(endpoint);
}

// --- Matching ---

bool sameSocketPath(std::string_view endpointPath, std::string_view socketPath) {
  // An unnamed or abstract socket has no file, so it can't match a path.
  if (socketPath.empty() || socketPath[0] == '@') return false;
  // Comparing the cleaned text first lets equal paths match even when the file is gone. Only then
  // are symbolic links resolved, which needs both paths to exist: /var/run/a.sock matches
  // /run/a.sock where /var/run links to /run.
  if (base::CleanPath(endpointPath) == base::CleanPath(socketPath)) return true;
  char a[PATH_MAX], b[PATH_MAX];
  std::string ea(endpointPath), sa(socketPath);
  if (!::realpath(ea.c_str(), a) || !::realpath(sa.c_str(), b)) return false;
  return std::strcmp(a, b) == 0;
}

bool sameTCPAddr(std::string_view hostPort, std::string_view tcpAddress) {
  auto ep = base::SplitHostPort(hostPort);
  auto sa = base::SplitHostPort(tcpAddress);
  if (!ep || !sa) return false;
  int want = 0, got = 0;
  if (!parsePort(ep->port, &want) || !parsePort(sa->port, &got) || want != got) return false;
  in6_addr sock{};
  if (!parseIP(sa->host, &sock)) return false;
  if (ep->host.empty()) return unspecified(sock);
  in6_addr host{};
  if (!parseIP(ep->host, &host)) return false;  // a host name never matches
  if (unspecified(host) && unspecified(sock)) return true;
  return std::memcmp(&host, &sock, 16) == 0;
}

bool matchesAddr(const Endpoint& endpoint, const sdlisten::Socket& socket) {
  if (endpoint.IsUnix() || endpoint.IsTailnetServe() || endpoint.IsLoginServer()) {
    return socket.Network == "unix" && sameSocketPath(endpoint.Address(), socket.Addr);
  }
  if (endpoint.kind() == endpointKind::kHTTP || endpoint.kind() == endpointKind::kTCP) {
    return socket.Network == "tcp" && sameTCPAddr(endpoint.Address(), socket.Addr);
  }
  return false;
}

// With an address, the descriptor moves into the notes: unix socket /run/a.sock (descriptor 3,
// name "api"). Without one it leads: descriptor 3 (name "api"), or just descriptor 3 when there is
// no name either.
std::string describeSocket(const sdlisten::Socket& socket) {
  std::string head;
  std::vector<std::string> notes;
  if (!socket.Addr.empty()) {
    head = socket.Network + " socket " + socket.Addr;
    notes.push_back(fmt::format("descriptor {}", socket.FD));
  } else {
    head = fmt::format("descriptor {}", socket.FD);
  }
  if (!socket.Name.empty()) notes.push_back("name " + base::Quote(socket.Name));
  if (notes.empty()) return head;
  std::string out = head + " (";
  for (size_t i = 0; i < notes.size(); i++) out += (i ? ", " : "") + notes[i];
  return out + ")";
}

base::Error errSocketNotListening(const sdlisten::Socket& socket) {
  return base::Errorf(
      "systemd passed {}, which is not listening for connections. Remove Accept=yes from the socket unit, because Jov "
      "accepts its own connections",
      describeSocket(socket));
}

base::Error errUnmatchedSocket(const sdlisten::Socket& socket) {
  std::string desc = describeSocket(socket);
  if (socket.Addr.empty()) {
    return base::Errorf("systemd passed {}, which is not a socket. Jov accepts only listening stream sockets (ListenStream=)",
                        desc);
  }
  auto unmatched = [&](const std::string& option, const std::string& hint) {
    return base::Errorf(
        "systemd passed {}, but no endpoint is configured to listen there. To serve it, add {}. The ListenStream= line "
        "in the socket unit and the --listen or --extra-listen option must name the same address.{}",
        desc, option, hint);
  };
  // The empty-address case has returned above, so reading Addr[0] is valid. Abstract sockets,
  // shown with a leading @, skip this branch and reach the last message, since no option could be
  // suggested for them.
  if (socket.Network == "unix" && socket.Addr[0] != '@') {
    const std::string& p = socket.Addr;
    return unmatched(fmt::format("--listen {0} or --extra-listen unix://{0}", p),
                     fmt::format(" If Tailscale Serve forwards to this socket, use --extra-listen tailnet-serve://{} "
                                 "instead. With unix://, every tailnet caller would be served as the user that runs "
                                 "tailscaled.",
                                 p));
  }
  if (socket.Network == "tcp") {
    return unmatched(fmt::format("--extra-listen {} --{}", socket.Addr, "allow-anonymous"),
                     " Use an IP address, not a host name.");
  }
  return base::Errorf(
      "systemd passed {}, which Jov cannot serve. Jov accepts only listening stream sockets on a path or a TCP port "
      "(ListenStream=)",
      desc);
}

// Element i of the result is the index of the endpoint that serves sockets[i]. Sockets [B, A] with
// endpoints [A, B] give [1, 0]. An endpoint is used at most once, so a second socket for the same
// address fails as unmatched. Every socket must find a place, but endpoints may be left over;
// those are not part of the result.
base::Result<std::vector<size_t>> matchSockets(const std::vector<sdlisten::Socket>& sockets,
                                               const std::vector<Endpoint>& endpoints) {
  std::vector<bool> taken(endpoints.size(), false);
  std::vector<size_t> out;
  for (const auto& s : sockets) {
    if (!s.Listening) return base::Unexpected(errSocketNotListening(s));
    bool placed = false;
    for (size_t i = 0; i < endpoints.size(); i++) {
      if (taken[i] || !matchesAddr(endpoints[i], s)) continue;
      taken[i] = true;
      out.push_back(i);
      placed = true;
      break;
    }
    if (!placed) return base::Unexpected(errUnmatchedSocket(s));
  }
  return out;
}

base::Result<socketAssignment> assignSockets(const std::vector<sdlisten::Socket>& sockets,
                                             const std::vector<std::shared_ptr<Listener>>& extraListeners,
                                             const Endpoint& primary) {
  std::vector<Endpoint> endpoints{primary};
  for (const auto& l : extraListeners) {
    // A listener that can't take over a socket still occupies a slot with an empty Endpoint.
    // Dropping it would shift the later indexes, and sockets would go to the wrong listener.
    endpoints.push_back(std::dynamic_pointer_cast<InheritedListener>(l) ? l->Endpoint() : Endpoint());
  }
  JOV_ASSIGN_OR_RETURN(auto matched, matchSockets(sockets, endpoints));
  socketAssignment out;
  for (size_t i = 0; i < matched.size(); i++) {
    // Index 0 is the primary endpoint and the extra listeners follow it, so matched index 3 is
    // extraListeners[2].
    if (matched[i] == 0) {
      out.primary = sockets[i];
    } else {
      out.extra.emplace(matched[i] - 1, sockets[i]);
    }
  }
  return out;
}

// --- Binding ---

sdk::apitypes::ServerListenerStatus boundListener::status(bool primary) const {
  sdk::apitypes::ServerListenerStatus st;
  st.Transport = source->Transport();
  st.Primary = primary;
  // A listener with several addresses reports them all; any other contributes its single address,
  // or none if that is empty.
  if (auto* multi = dynamic_cast<const MultiAddrListener*>(bound.get())) {
    st.Addresses = multi->Addrs();
  } else if (std::string a = bound->Addr(); !a.empty()) {
    st.Addresses.push_back(std::move(a));
  }
  st.Endpoint = source->Endpoint().String();
  // A listener without a configured endpoint is shown by the first address it is bound to.
  if (st.Endpoint.empty() && !st.Addresses.empty()) st.Endpoint = st.Addresses.front();
  st.Admission = source->Admission();
  return st;
}

base::Result<claimedEndpoint> claimEndpoint(const base::Context& ctx, const std::optional<sdlisten::Socket>& inherited,
                                            const base::Logger& logger, const Config& cfg, const Endpoint& endpoint) {
  JOV_ASSIGN_OR_RETURN(auto listener, newEndpointListener("--listen", endpoint, cfg));
  auto lock = std::make_shared<processlock::Lock>();
  // The lock is taken before the socket is touched, so that two servers can't both claim one path.
  // Other endpoint kinds keep the default-constructed lock, and the File() checks below skip
  // closing it.
  if (endpoint.IsUnix()) {
    std::string path = endpoint.Address() + ".lock";
    auto [lctx, stop] = base::WithTimeout(ctx, kClaimLockWait);
    auto got = processlock::Acquire(lctx, path, std::chrono::milliseconds(10));
    stop();
    if (!got) {
      // The caller's context is checked first, because its own deadline would otherwise look like
      // the lock wait running out. Only the latter means that another process holds the endpoint.
      if (ctx.IsDone()) return base::Unexpected(ctx.Err());
      if (base::Is(got.error(), base::ErrDeadlineExceeded)) {
        return base::Unexpected(base::Errorf("{} at {}", ErrEndpointInUse, endpoint.String()));
      }
      return base::Unexpected(base::Errorf("locking {}: {}", endpoint.String(), got.error()));
    }
    *lock = std::move(*got);
  }
  if (inherited) {
    auto inner = std::dynamic_pointer_cast<InheritedListener>(listener);
    if (!inner) {
      (void)lock->Close();
      return base::Unexpected(base::Errorf("{} cannot serve {}", endpoint.String(), describeSocket(*inherited)));
    }
    listener = withInherited(std::move(inner), *inherited);
  }
  auto bound = listener->Listen(ctx, logger);
  if (!bound) {
    if (lock->File() >= 0) (void)lock->Close();
    return base::Unexpected(bound.error());
  }
  claimedEndpoint out;
  out.listener = listener;
  out.bound = std::shared_ptr<NetListener>(std::move(*bound));
  out.commit = [](std::string_view) { return base::Error(); };
  // The listener is closed before the lock is given up; in the reverse order another process could
  // claim the path while this socket is still open. A listener that was already closed counts as
  // success, and the lock is released whatever Close returned.
  out.release = [bound = out.bound, lock] {
    base::Error err = bound->Close();
    if (err && alreadyClosed(err)) err = {};
    if (lock->File() >= 0) (void)lock->Close();
    return err;
  };
  return out;
}

std::pair<std::vector<boundListener>, base::Error> bindListeners(
    const base::Context& ctx, const base::Logger& logger, const std::vector<std::shared_ptr<Listener>>& listeners) {
  std::vector<boundListener> out;
  for (const auto& l : listeners) {
    auto b = l->Listen(ctx, logger);
    // On failure the listeners opened so far are returned along with the error, still open. The
    // caller has to pass them to closeListeners.
    if (!b) return {std::move(out), b.error()};
    out.push_back(boundListener{l, std::shared_ptr<NetListener>(std::move(*b))});
  }
  return {std::move(out), base::Error()};
}

base::Error closeListeners(const std::vector<boundListener>& bound) {
  std::vector<base::Error> errs;
  // Listeners are closed in the reverse of their opening order. One failure doesn't stop the rest;
  // the errors are collected and joined.
  for (auto it = bound.rbegin(); it != bound.rend(); ++it) {
    base::Error err = it->bound->Close();
    if (err && !alreadyClosed(err)) errs.push_back(err);
  }
  return base::Join(errs);
}

base::Result<std::unique_ptr<NetListener>> listenTCP(const base::Context& ctx, std::string_view hostPort) {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  JOV_ASSIGN_OR_RETURN(auto hp, base::SplitHostPort(hostPort));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string host = hp.host, port = hp.port;
  // A null host together with AI_PASSIVE yields the wildcard addresses; an empty string is not the
  // same thing, hence the conversion.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return base::Unexpected(base::Errorf("lookup {}: {}", hostPort, ::gai_strerror(rc)));
  // An empty host prefers the IPv6 wildcard, which also takes IPv4.
  addrinfo* pick = res;
  if (host.empty()) {
    for (addrinfo* a = res; a; a = a->ai_next) {
      if (a->ai_family == AF_INET6) {
        pick = a;
        break;
      }
    }
  }
  // Addresses are tried in turn and the first that can be bound and listened on wins. A failure
  // only moves on to the next one, so the error returned at the end is that of the last attempt.
  base::Error err;
  for (addrinfo* a = pick; a; a = a->ai_next) {
    base::Fd fd(::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
      err = base::Wrap(base::Errno(errno), "socket");
      continue;
    }
    // SO_REUSEADDR must be set before bind to have an effect. It lets a restarted server take its
    // port again while old connections linger in TIME_WAIT.
    int one = 1, zero = 0;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The system default may restrict IPv6 sockets to IPv6, so the restriction is lifted
    // explicitly for an empty host. With an explicit host such as [::] the system setting is left
    // in force.
    if (a->ai_family == AF_INET6 && host.empty()) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      err = base::Wrap(base::Errno(errno), "bind");
      continue;
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
      err = base::Wrap(base::Errno(errno), "listen");
      continue;
    }
    ::freeaddrinfo(res);
    return adoptTCP(std::move(fd));
  }
  ::freeaddrinfo(res);
  return base::Unexpected(err ? err : base::New("no address to listen on"));
}

}  // namespace internal::server::lifecycle
