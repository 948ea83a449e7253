// The checks made before the built-in node starts: the control server's URL,
// the advertised tags, the node directory's name, and a warning about
// network interfaces too small for the tailnet's packets.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace internal::tailscale {

// The node library's default tunnel MTU, and the most TS_DEBUG_MTU may set.
inline constexpr int kDefaultTunnelMTU = 1280;
inline constexpr int kMaxTunnelMTU = 1976;
// WireGuard and its outer headers.
inline constexpr int kTunnelOverhead = 80;
// The largest tunnel MTU the warning suggests.
inline constexpr int kMaxSuggestedMTU = 1200;

base::Error ValidateControlURL(std::string_view text);
base::Error ValidateAdvertiseTags(const std::vector<std::string>& tags);
// The node library's rule for one tag, with its messages.
base::Error checkTag(std::string_view tag);

// "node", or "node-" and 16 hex digits of the URL's SHA-256.
std::string controlDirName(std::string_view controlURL);

struct netInterface {
  std::string Name;
  int MTU = 0;
  bool Up = false;
  bool Loopback = false;
  bool PointToPoint = false;
};
using interfaceLister = std::function<base::Result<std::vector<netInterface>>()>;

// The host's interfaces, from getifaddrs and SIOCGIFMTU.
base::Result<std::vector<netInterface>> systemInterfaces();

// The tunnel MTU plus the overhead: 1360 unless TS_DEBUG_MTU (a value as
// the environment holds it, or empty) sets another tunnel MTU.
int mtuThreshold(std::string_view debugMTU);

// The warning for these interfaces, or empty when none is too small.
std::string smallMTUMessage(const std::vector<netInterface>& interfaces, int threshold);
void warnSmallMTU(const base::Logger& logger, const interfaceLister& list);

}  // namespace internal::tailscale
