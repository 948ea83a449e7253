// The daemon's local API answers as this package reads them: status without
// peers and who-is. The mapping of JSON names lives here and only here, with
// fixtures of the daemon's answers beside the tests, since no test runs
// against a real daemon to confirm the names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/tailscale/whois/whois.h"

namespace internal::tailscale::tailscaled {

// The request paths.
inline constexpr std::string_view kStatusPath = "/localapi/v0/status?peers=false";
// Followed by the URL-escaped address.
inline constexpr std::string_view kWhoIsPathPrefix = "/localapi/v0/whois?proto=tcp&addr=";

// This node's entry of a status answer.
struct statusSelf {
  std::string ID;  // the stable node ID
  std::string HostName;
  std::string DNSName;
  int64_t UserID = 0;
  std::optional<std::vector<std::string>> Tags;
};

struct status {
  std::string BackendState;
  bool TUN = false;
  std::vector<std::string> TailscaleIPs;
  std::optional<statusSelf> Self;
};

base::Result<status> parseStatus(std::string_view body);
base::Result<whois::Response> parseWhoIs(std::string_view body);

}  // namespace internal::tailscale::tailscaled
