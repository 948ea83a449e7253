// The host's own Tailscale daemon: a client of its local API (who-is and
// this node's status, two GETs of JSON over its Unix socket), the admission
// policy the tailnet and Serve listeners share, and the tailnet listener
// that serves the API on the host's tailnet addresses.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"
#include "internal/server/identity/identity.h"
#include "internal/tailscale/whois/whois.h"
#include "sdk/apitypes/enums.h"

namespace internal::tailscale::tailscaled {

// Where the daemon listens when no flag says otherwise: tailscale/tailscaled.sock
// in the system run directory.
inline constexpr std::string_view kDefaultSocketPath = "/run/tailscale/tailscaled.sock";
// The flag that admits every identified caller.
inline constexpr std::string_view kAllowIdentifiedFlag = "tailnet-allow-identified";
// The longest a who-is or status answer may take.
inline constexpr std::chrono::seconds kLookupTimeout{5};
// The largest answer read from the daemon.
inline constexpr size_t kMaxAnswerBytes = 4 << 20;

// WhoIs gives it when the daemon knows no node at the address.
inline constexpr base::Sentinel errTailscaledPeerNotFound{"tailscaled peer not found"};

// This host's node as the daemon reports it.
struct Self {
  std::string UserID;  // "userid:N"; empty when the daemon reports 0
  std::vector<std::string> Tags;
  std::vector<std::string> TailscaleIPs;  // address texts
  std::string Hostname;
  std::string DNSName;  // without the trailing dot
  std::string BackendState;
  std::string NodeID;
  bool UserspaceNetworking = false;
};

// The daemon's local API over one socket.
class Client {
 public:
  explicit Client(std::string socketPath) : path_(std::move(socketPath)) {}
  virtual ~Client() = default;

  const std::string& SocketPath() const { return path_; }
  // Who owns a TCP address ("100.64.0.1:443", or a bare IP address).
  virtual base::Result<whois::Result> WhoIs(const base::Context& ctx, std::string_view address) const;
  virtual base::Result<Self> ReadSelf(const base::Context& ctx) const;
  // The user that owns the daemon's socket file.
  virtual base::Result<uid_t> DaemonUID() const;

 private:
  std::string path_;
};

// One GET of the local API: the status code and the body.
base::Result<std::pair<int, std::string>> localGet(const base::Context& ctx, const std::string& socketPath,
                                                   std::string_view target);

// Which callers the tailnet and Serve listeners admit.
struct Admission {
  // False: only callers owned by this host's owner.
  bool AllowIdentified = false;

  sdk::apitypes::ServerListenerAdmission ListenerAdmission() const;
  // A tagged host has no owner, so owner-only admission would admit nobody.
  base::Error CheckHost(const Self& self) const;
  // Nil, a Denial, or a plain error when the daemon could not be asked.
  base::Error Admit(const base::Context& ctx, const Client& client, const whois::Result& result) const;
  // The owner decision with a Self already read: nil or a Denial.
  base::Error Decide(const Self& self, const whois::Result& result) const;
};

// The principal of a tailnet caller reached over the hop named path.
server::identity::Principal tailnetPrincipal(const whois::Result& result, std::string remoteAddr, std::string path);

// The address part of "host:port" or "[v6]:port" (or a bare address),
// IPv4-mapped IPv6 addresses unmapped; empty when it is no IP address.
std::string normalizeIP(std::string_view address);

}  // namespace internal::tailscale::tailscaled
