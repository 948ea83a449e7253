/*
 * Decodes the daemon's JSON answers in two steps: into private structs whose field lists carry the
 * JSON names, then by moving the fields into the plain structs that callers see. A decoding
 * failure at either step returns an error and no partial result.
 */
#include "internal/tailscale/tailscaled/wire.h"

#include <map>

#include "base/json/json.h"

namespace internal::tailscale::tailscaled {
namespace {

// A key the daemon leaves out keeps the default given here, so a self node without an ID still
// parses.
struct wireSelf {
  std::string ID;
  std::string HostName;
  std::string DNSName;
  int64_t UserID = 0;
  std::optional<std::vector<std::string>> Tags;
  JOV_JSON_FIELDS(field(&wireSelf::ID, "ID"), field(&wireSelf::HostName, "HostName"),
                  field(&wireSelf::DNSName, "DNSName"), field(&wireSelf::UserID, "UserID"),
                  field(&wireSelf::Tags, "Tags"))
};

struct wireStatus {
  std::string BackendState;
  bool TUN = false;
  std::optional<std::vector<std::string>> TailscaleIPs;
  // Unset when the answer has no self node, which lets the caller tell that from a node with empty
  // fields.
  std::optional<wireSelf> Self;
  JOV_JSON_FIELDS(field(&wireStatus::BackendState, "BackendState"), field(&wireStatus::TUN, "TUN"),
                  field(&wireStatus::TailscaleIPs, "TailscaleIPs"), field(&wireStatus::Self, "Self"))
};

struct wireNode {
  int64_t ID = 0;
  std::string StableID;
  std::string Name;
  std::string ComputedName;
  std::optional<std::vector<std::string>> Tags;
  JOV_JSON_FIELDS(field(&wireNode::ID, "ID"), field(&wireNode::StableID, "StableID"), field(&wireNode::Name, "Name"),
                  field(&wireNode::ComputedName, "ComputedName"), field(&wireNode::Tags, "Tags"))
};

struct wireProfile {
  int64_t ID = 0;
  std::string LoginName;
  std::string DisplayName;
  JOV_JSON_FIELDS(field(&wireProfile::ID, "ID"), field(&wireProfile::LoginName, "LoginName"),
                  field(&wireProfile::DisplayName, "DisplayName"))
};

struct wireWhoIs {
  std::optional<wireNode> Node;
  std::optional<wireProfile> UserProfile;
  // Both the whole map and a single capability's list can be unset. Raw keeps each value as text,
  // to be parsed on its own later, and the map's ordering makes capabilities come out sorted by
  // name.
  std::optional<std::map<std::string, std::optional<std::vector<base::json::Raw>>>> CapMap;
  JOV_JSON_FIELDS(field(&wireWhoIs::Node, "Node"), field(&wireWhoIs::UserProfile, "UserProfile"),
                  field(&wireWhoIs::CapMap, "CapMap"))
};

}  // namespace

base::Result<status> parseStatus(std::string_view body) {
  wireStatus w;
  if (auto err = base::json::Unmarshal(body, w)) {
    return base::Unexpected(base::Errorf("decoding tailscaled status: {}", err));
  }
  status s;
  s.BackendState = std::move(w.BackendState);
  s.TUN = w.TUN;
  // An unset list becomes an empty one here, whereas Tags below stays optional.
  if (w.TailscaleIPs) s.TailscaleIPs = std::move(*w.TailscaleIPs);
  if (w.Self) {
    s.Self = statusSelf{.ID = std::move(w.Self->ID),
                        .HostName = std::move(w.Self->HostName),
                        .DNSName = std::move(w.Self->DNSName),
                        .UserID = w.Self->UserID,
                        .Tags = std::move(w.Self->Tags)};
  }
  return s;
}

// An answer without a node or profile is accepted here; whois::FromResponse is what rejects it.
base::Result<whois::Response> parseWhoIs(std::string_view body) {
  wireWhoIs w;
  if (auto err = base::json::Unmarshal(body, w)) {
    return base::Unexpected(base::Errorf("decoding tailscaled who-is answer: {}", err));
  }
  whois::Response r;
  if (w.Node) {
    r.Node = whois::Node{.StableID = std::move(w.Node->StableID),
                         .Name = std::move(w.Node->Name),
                         .ComputedName = std::move(w.Node->ComputedName),
                         .Tags = std::move(w.Node->Tags)};
  }
  if (w.UserProfile) {
    r.UserProfile = whois::UserProfile{.ID = w.UserProfile->ID,
                                       .LoginName = std::move(w.UserProfile->LoginName),
                                       .DisplayName = std::move(w.UserProfile->DisplayName)};
  }
  if (w.CapMap) {
    for (auto& [name, raws] : *w.CapMap) {
      std::vector<base::json::Value> values;
      // An unset list counts as empty, so the capability is still recorded, with no values. For
      // {"a": ["x", true]} the loop yields one entry "a" holding two values.
      for (const auto& raw : raws.value_or(std::vector<base::json::Raw>{})) {
        auto v = base::json::Parse(raw.text);
        // One bad value fails the whole answer, and the error names its capability.
        if (!v) return base::Unexpected(base::Errorf("decoding tailscaled who-is capability {}: {}", name, v.error()));
        values.push_back(std::move(*v));
      }
      r.CapMap.emplace_back(name, std::move(values));
    }
  }
  return r;
}

}  // namespace internal::tailscale::tailscaled
