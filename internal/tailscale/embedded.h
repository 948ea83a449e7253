// The embedded node library's two tailnet conditions the node listener
// needs, and their wording for a self-hosted control server.
#pragma once

#include <string_view>

#include "base/error.h"
#include "internal/tailscale/node.h"

namespace internal::tailscale {

inline constexpr std::string_view kAdminDNSPage = "https://login.tailscale.com/admin/dns";

inline constexpr base::Sentinel errMagicDNSOff{"MagicDNS is off for this tailnet. Turn it on under DNS → MagicDNS at https://login.tailscale.com/admin/dns, "
    "then turn Tailscale on again."};
inline constexpr base::Sentinel errHTTPSCertificatesOff{"HTTPS certificates are off for this tailnet. Turn them on (it's free) under DNS → HTTPS "
                   "Certificates at https://login.tailscale.com/admin/dns, then turn Tailscale on again."};

// With a control URL, the two conditions in words for that server; the
// result still tests as the condition.
base::Error customControlError(base::Error err, std::string_view controlURL);

}  // namespace internal::tailscale
