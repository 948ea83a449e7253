// The built-in Tailscale node as the API shows it: its status, whose members
// the tailscale_status_changed event shares, with the account that signed it
// in and the state of its HTTPS listener. The status is compared by value, so
// that a change is announced only when there is one.
#pragma once

#include <string>
#include <vector>

#include "base/json/json.h"
#include "sdk/apitypes/enums.h"

namespace sdk::apitypes {

struct ServerTailscaleAccount {
  std::string LoginName;

  bool operator==(const ServerTailscaleAccount&) const = default;

  JOV_JSON_FIELDS(field(&ServerTailscaleAccount::LoginName, "login_name",
                        "The Tailscale login name, usually an email address. For display only, because it can "
                        "change."))
};

struct ServerTailscaleHTTPSStatus {
  TailscaleHTTPSState State;
  std::string URL;

  bool operator==(const ServerTailscaleHTTPSStatus&) const = default;

  JOV_JSON_FIELDS(
      field(&ServerTailscaleHTTPSStatus::State, "state",
            "'pending' until the HTTPS listener is ready, then 'available'. The server is reachable over the "
            "tailnet only when available. Treat a value you don't know as 'pending'."),
      field(&ServerTailscaleHTTPSStatus::URL, "url", omitempty,
            "The server's HTTPS address on the tailnet, such as https://studio.tail1234.ts.net. Present once "
            "HTTPS is available and the device's name is known."))
};

// The fields of the built-in Tailscale node's status, shared by the
// tailscale_status_changed event and ServerTailscaleStatus: declared once so
// the two cannot drift apart.
#define JOV_TAILSCALE_STATUS_FIELDS(T)                                                                          \
  field(&T::Error, "error", omitempty,                                                                          \
        "Why built-in Tailscale turned off after its HTTPS listener failed. The next enable clears it."),       \
      field(&T::State, "state",                                                                                 \
            "'disabled' (off), 'starting', 'needs_login' (see auth_url), 'needs_machine_approval' (a tailnet "  \
            "admin must approve the device), or 'running' (on the tailnet). Treat a value you don't know as "   \
            "'starting'."),                                                                                     \
      field(&T::DNSName, "dns_name", omitempty,                                                                 \
            "The device's MagicDNS name, such as studio.tail1234.ts.net. Left out until known."),               \
      field(&T::AuthURL, "auth_url", omitempty,                                                                 \
            "The link to open to sign the device in to Tailscale. Present while state is needs_login, once "    \
            "Tailscale has made the link."),                                                                    \
      field(&T::Account, "account", omitzero,                                                                   \
            "The Tailscale account that signed the device in. Left out until Tailscale reports it."),           \
      field(&T::TailnetName, "tailnet_name", omitempty,                                                         \
            "The tailnet's display name, or its domain if it has none. Left out until known."),                 \
      field(&T::AllowTailnetMembers, "allow_tailnet_members",                                                   \
            "True if anyone your tailnet's access rules allow may connect. False lets in only the Tailscale "   \
            "user who signed the device in."),                                                                  \
      field(&T::Tags, "tags", omitempty,                                                                        \
            "The Tailscale tags the device has, such as tag:jov. A tagged device has no owner. Left out when "  \
            "it has none."),                                                                                    \
      field(&T::HTTPS, "https", omitzero,                                                                       \
            "The state of the device's HTTPS listener. Left out while built-in Tailscale is off, and by older " \
            "servers."),                                                                                        \
      field(&T::ControlURL, "control_url", omitempty,                                                           \
            "The control server the device uses, such as a Headscale server. Left out for Tailscale's own, "    \
            "while built-in Tailscale is off, and by older servers.")

// ServerTailscaleStatus is the status of the built-in Tailscale node, with
// the members of the tailscale_status_changed event.
struct ServerTailscaleStatus {
  std::string Error;
  TailscaleState State;
  std::string DNSName;
  std::string AuthURL;
  ServerTailscaleAccount Account;
  std::string TailnetName;
  bool AllowTailnetMembers = false;
  std::vector<std::string> Tags;
  ServerTailscaleHTTPSStatus HTTPS;
  std::string ControlURL;

  bool operator==(const ServerTailscaleStatus&) const = default;
  bool Equal(const ServerTailscaleStatus& other) const { return *this == other; }
  bool IsZero() const;

  JOV_JSON_FIELDS(JOV_TAILSCALE_STATUS_FIELDS(ServerTailscaleStatus))
};

}  // namespace sdk::apitypes
