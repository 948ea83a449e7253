/*
 * Holds who is calling: builds a principal from a unix socket's credentials, converts principals
 * to and from their API form, and carries them in a request context. The identity is a variant,
 * and the key, the kind and the conversion to the API form are each chosen by visiting it. An
 * unset identity gives empty texts there, while the conversion back accepts only the kinds it
 * knows and the fields they need.
 */
#include "internal/server/identity/identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/text/format.h"

namespace internal::server::identity {

namespace {
constexpr base::ContextKey<Principal> principalKey{"identity.principal"};
}  // namespace

// Only the uid makes the key, so processes of one user share it whatever their pid or groups: uid
// 1000 gives "peer:1000".
std::string Peer::Key() const { return "peer:" + std::to_string(UID); }

std::string KeyOf(const Identity& id) {
  return std::visit(
      [](const auto& v) -> std::string {
        // The unset alternative has no Key method, so it is split off at compile time and gives an
        // empty key.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
          return {};
        } else {
          return v.Key();
        }
      },
      id);
}

std::string KindOf(const Identity& id) {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
          return {};
        } else {
          return v.Kind();
        }
      },
      id);
}

// Gives the address without port or zone in one standard spelling, so equal addresses compare
// equal as text. An empty RemoteAddr, a socket path or a host name gives nullopt.
std::optional<std::string> Principal::RemoteIP() const {
  std::string_view a = RemoteAddr;
  std::string host;
  // In brackets the address ends at the closing one: "[::1]:80" gives "::1".
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(a.substr(1, close - 1));
  } else if (auto colon = a.rfind(':'); colon != std::string_view::npos && a.find(':') == colon) {
    host = std::string(a.substr(0, colon));  // v4:port
  } else {
    host = std::string(a);  // a bare address
  }
  // inet_pton takes no zone, so "fe80::1%eth0" is cut to "fe80::1" first.
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return std::string(buf);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&v4, v6.s6_addr + 12, 4);
      ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
      return std::string(buf);
    }
    ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    return std::string(buf);
  }
  return std::nullopt;
}

// Supplementary groups and the capability map are not copied, so a principal that goes through API
// and FromAPI comes back without them.
sdk::apitypes::Principal Principal::API() const {
  sdk::apitypes::Principal out;
  out.Transport = sdk::apitypes::PrincipalTransport(Transport);
  out.RemoteAddr = RemoteAddr;
  out.Display = Display;
  out.Path.assign(Path.begin(), Path.end());
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Peer>) {
          out.Kind = sdk::apitypes::PrincipalKindPeer;
          out.UID = v.UID;
          out.GID = v.GID;
          // A pid of 0 stands for unknown and is left out; FromAPI turns a missing pid back into
          // 0.
          if (v.PID != 0) out.PID = v.PID;
        } else if constexpr (std::is_same_v<T, WindowsPeer>) {
          out.Kind = sdk::apitypes::PrincipalKindWindowsPeer;
          out.SID = v.SID;
          if (v.PID != 0) out.PID = v.PID;
        } else if constexpr (std::is_same_v<T, Tailscale>) {
          out.Kind = sdk::apitypes::PrincipalKindTailscale;
          out.UserID = v.UserID;
          out.LoginName = v.LoginName;
          out.Node = v.Node;
          out.Tags = v.Tags;
        } else if constexpr (std::is_same_v<T, PairedDevice>) {
          // The key stays in the server: it would let another process pass as the device.
          out.Kind = sdk::apitypes::PrincipalKindPairedDevice;
        } else if constexpr (std::is_same_v<T, Anonymous>) {
          out.Kind = sdk::apitypes::PrincipalKindAnonymous;
        }
      },
      Identity);
  return out;
}

// Rebuilds a principal from its API form, and fails when the kind is unknown or lacks the fields
// that identify it.
base::Result<Principal> FromAPI(const sdk::apitypes::Principal& p) {
  Principal out;
  out.Transport = p.Transport.String();
  out.RemoteAddr = p.RemoteAddr;
  out.Display = p.Display;
  out.Path.assign(p.Path.begin(), p.Path.end());
  const std::string& kind = p.Kind.String();
  if (kind == "peer") {
    // Tests for presence, not for zero: uid 0 and gid 0 are valid values.
    if (!p.UID || !p.GID) return base::Unexpected(base::New("peer principal requires uid and gid"));
    out.Identity = Peer{.UID = *p.UID, .GID = *p.GID, .Groups = {}, .PID = p.PID.value_or(0)};
  } else if (kind == "windows_peer") {
    if (p.SID.empty()) return base::Unexpected(base::New("windows_peer principal requires sid"));
    out.Identity = WindowsPeer{.SID = p.SID, .PID = p.PID.value_or(0)};
  } else if (kind == "tailscale") {
    if (p.UserID.empty()) return base::Unexpected(base::New("tailscale principal requires user_id"));
    out.Identity = Tailscale{.UserID = p.UserID, .LoginName = p.LoginName, .Node = p.Node, .Tags = p.Tags, .CapMap = {}};
  } else if (kind == "anonymous") {
    out.Identity = Anonymous{};
  } else if (kind == "paired_device") {
    return base::Unexpected(base::New(
        "a paired device can reach the server only through the pairing tunnel, so it can't be passed on by another "
        "process"));
  } else {
    return base::Unexpected(base::Errorf("{} {}", ErrUnknownPrincipalKind, base::Quote(kind)));
  }
  return out;
}

base::Context WithPrincipal(const base::Context& ctx, Principal p) {
  return base::WithValue(ctx, principalKey, std::move(p));
}

std::optional<Principal> PrincipalFromContext(const base::Context& ctx) {
  if (const Principal* p = ctx.Value(principalKey)) return *p;
  return std::nullopt;
}

// Reads the credentials the kernel holds for the other end of a connected unix socket. Failing to
// read them is an error; failing to read the groups only leaves Groups empty.
base::Result<Peer> PeerFromSocket(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Unexpected(base::Errorf("reading unix peer credentials: {}", std::strerror(errno)));
  }
  Peer peer{.UID = int64_t(cred.uid), .GID = int64_t(cred.gid), .Groups = {}, .PID = int64_t(cred.pid)};
  std::vector<gid_t> groups(64);
  // Starts with room for 64 groups. When that is too small the kernel answers ERANGE and puts the
  // needed size in glen: 100 groups of 4 bytes give 400, so the next try has room for 101. The
  // number of tries is bounded, so the loop can't run on.
  for (int tries = 0; tries < 4; ++tries) {
    socklen_t glen = socklen_t(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      // On success glen is the size really filled, so the unused rest of the buffer is dropped.
      groups.resize(glen / sizeof(gid_t));
      peer.Groups.assign(groups.begin(), groups.end());
      break;
    }
    if (errno != ERANGE) break;  // the group list is extra; the uid decides
    groups.resize(glen / sizeof(gid_t) + 1);
  }
  return peer;
}

Principal UnixPrincipal(const Peer& peer, std::string remote_addr) {
  Principal p;
  p.Transport = "unix";
  // "@" is how the HTTP server names a peer whose socket has no name: that
  // is no address, and the wire form leaves an empty one out.
  if (remote_addr != "@") p.RemoteAddr = std::move(remote_addr);
  // Display is text for people and logs, such as "uid 1000"; the identity below is what Key and
  // Kind are taken from.
  p.Display = "uid " + std::to_string(peer.UID);
  p.Identity = peer;
  return p;
}

}  // namespace internal::server::identity
