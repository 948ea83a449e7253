// Who a tailnet caller is, as a who-is lookup answers: every Tailscale
// listener builds its principals from this one record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace internal::tailscale::whois {

struct Result {
  std::string UserID;  // "userid:" and the decimal number
  std::string LoginName;
  std::string DisplayName;
  std::string Node;    // the device's short name
  std::string NodeID;  // its stable ID
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::map<std::string, std::vector<base::json::Value>>> CapMap;
  bool operator==(const Result&) const = default;
};

// The parts of a who-is answer the listeners read, as the daemon's local
// API and the embedded node both give them.
struct Node {
  std::string StableID;
  std::string Name;          // the full MagicDNS name, usually with a trailing dot
  std::string ComputedName;  // the short name; may be empty
  std::optional<std::vector<std::string>> Tags;
};

struct UserProfile {
  int64_t ID = 0;
  std::string LoginName;
  std::string DisplayName;
};

struct Response {
  std::optional<whois::Node> Node;
  std::optional<whois::UserProfile> UserProfile;
  // Capability name to its raw values, in order.
  std::vector<std::pair<std::string, std::vector<base::json::Value>>> CapMap;
};

// "userid:123".
std::string UserIDText(int64_t id);

// The result of an answer; "tailscale identity has no node" or "tailscale
// identity has no user profile" with an empty result when a part is missing.
base::Result<Result> FromResponse(const Response* answer);

}  // namespace internal::tailscale::whois
