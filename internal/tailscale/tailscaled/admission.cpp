/*
 * Decides which tailnet callers may in and describes them as principals. By default only the
 * host's owner is admitted, found by comparing the caller's user ID with the one tailscaled
 * reports for the host; AllowIdentified lifts that rule. CheckHost serves both at startup and
 * within Decide, and Admit feeds Decide a freshly read host state.
 */
#include "base/text/format.h"
#include "internal/tailscale/tailscaled/tailscaled.h"

namespace internal::tailscale::tailscaled {
namespace {

std::string joinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (size_t i = 0; i < tags.size(); i++) {
    if (i) out += ", ";
    out += tags[i];
  }
  return out;
}

base::Error denial(std::string reason) { return base::MakeError<server::identity::Denial>(std::move(reason)); }

// An absent list and an empty one both count as untagged.
bool tagged(const whois::Result& r) { return r.Tags && !r.Tags->empty(); }

}  // namespace

sdk::apitypes::ServerListenerAdmission Admission::ListenerAdmission() const {
  return AllowIdentified ? sdk::apitypes::ServerListenerAdmissionTailscaleIdentified
                         : sdk::apitypes::ServerListenerAdmissionTailscaleOwner;
}

base::Error Admission::CheckHost(const Self& self) const {
  // A tagged host has no owning user to compare with, so the owner-only rule could admit nobody.
  if (!AllowIdentified && !self.Tags.empty()) {
    return base::Errorf("this host is tagged ({}); owner-only admission admits nobody; pass --{}",
                        joinTags(self.Tags), kAllowIdentifiedFlag);
  }
  return {};
}

base::Error Admission::Decide(const Self& self, const whois::Result& result) const {
  if (AllowIdentified) return {};
  // Checked again for each request, since the host may have been tagged after the listener
  // started; here the message is wrapped as a Denial.
  if (auto err = CheckHost(self)) return denial(err.message());
  if (!self.UserID.empty()) {
    // Reached only with a known owner, so two empty user IDs can never count as equal.
    if (!tagged(result) && result.UserID == self.UserID) return {};
    // A tagged device or one without a login is named by its node.
    std::string who = result.LoginName.empty() || tagged(result) ? result.Node : result.LoginName;
    return denial(fmt::format("{} is not this host's owner; pass --{} to admit every identified caller", who,
                              kAllowIdentifiedFlag));
  }
  return denial(fmt::format("tailscaled has not reported this host's owner yet (state {}); retry once Tailscale is "
                            "connected",
                            self.BackendState.empty() ? "unknown" : self.BackendState));
}

base::Error Admission::Admit(const base::Context& ctx, const Client& client, const whois::Result& result) const {
  if (AllowIdentified) return {};
  auto self = client.ReadSelf(ctx);
  // A failed read refuses the caller too, but as a plain error, not a Denial.
  if (!self) return base::Errorf("reading this host's Tailscale owner: {}", self.error());
  return Decide(*self, result);
}

server::identity::Principal tailnetPrincipal(const whois::Result& result, std::string remoteAddr, std::string path) {
  server::identity::Principal p;
  p.Transport = "tailscale";
  p.RemoteAddr = std::move(remoteAddr);
  // Taking the first tag is fine because tagged has ruled out an empty list.
  p.Display = tagged(result) ? (*result.Tags)[0] : result.LoginName;
  p.Path = {std::move(path)};
  server::identity::Tailscale id;
  id.UserID = result.UserID;
  id.LoginName = result.LoginName;
  id.Node = result.Node;
  if (result.Tags) id.Tags = *result.Tags;
  if (result.CapMap) {
    for (const auto& [name, values] : *result.CapMap) {
      auto& out = id.CapMap[name];
      for (const auto& v : values) {
        auto text = base::json::Write(v);
        // A value that cannot be written becomes "null" instead of being skipped, so the entries
        // keep their number and order.
        out.push_back(text ? *text : "null");
      }
    }
  }
  p.Identity = std::move(id);
  return p;
}

}  // namespace internal::tailscale::tailscaled
