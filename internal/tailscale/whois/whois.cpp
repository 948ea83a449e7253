/*
 * Flattens a who-is answer into one Result, refusing an answer without a node or a profile before
 * reading either.
 */
#include "internal/tailscale/whois/whois.h"

namespace internal::tailscale::whois {

std::string UserIDText(int64_t id) { return "userid:" + std::to_string(id); }

base::Result<Result> FromResponse(const Response* answer) {
  if (!answer || !answer->Node) return base::Unexpected(base::New("tailscale identity has no node"));
  if (!answer->UserProfile) return base::Unexpected(base::New("tailscale identity has no user profile"));
  const auto& node = *answer->Node;
  const auto& profile = *answer->UserProfile;
  Result r;
  r.UserID = UserIDText(profile.ID);
  r.LoginName = profile.LoginName;
  r.DisplayName = profile.DisplayName;
  r.Node = node.ComputedName;
  // Only an empty ComputedName falls back to Name, losing one trailing dot: "box.ts.net." becomes
  // "box.ts.net".
  if (r.Node.empty()) {
    r.Node = node.Name;
    if (r.Node.ends_with('.')) r.Node.pop_back();
  }
  r.NodeID = node.StableID;
  r.Tags = node.Tags;
  // Without capabilities the optional stays unset, so readers must check it first.
  if (!answer->CapMap.empty()) {
    r.CapMap.emplace();
    for (const auto& [name, values] : answer->CapMap) (*r.CapMap)[name] = values;
  }
  return r;
}

}  // namespace internal::tailscale::whois
